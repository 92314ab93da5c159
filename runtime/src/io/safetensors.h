#pragma once

// Reading safetensors weight files: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the data. Files are mapped, never copied; every
// length and offset is checked before a tensor is handed out.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <orvik/errors.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

class MappedFile;

// Failures here are WeightsError (orvik/errors.h): the text names the file (its name, never its
// folder) and, where there is one, the tensor.

enum class DType : uint8_t {
    U32,
    I8,
    U8,
    BF16,
    F16,
    F32,
    BOOL,
    I16,
    U16,
    I32,
    I64,
    U64,
    F64,
    F8_E4M3,
    F8_E5M2
};

size_t dtypeSize(DType type);
std::string_view dtypeName(DType type);
std::optional<DType> dtypeFromName(std::string_view name);

struct TensorView {
    std::string name;
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const void* data = nullptr; // inside the mapped file; not necessarily aligned
    size_t bytes = 0;
    std::string file; // the path of the file that holds it

    int64_t elements() const;
};

// The tensors of one parsed header, checked against a data section of `size` bytes at `data`.
// Throws ModelFormatError naming `fileName`.
std::vector<TensorView> parseSafetensors(const uint8_t* data, size_t size, const std::string& fileName);

// The tensors of a model folder, with their files kept mapped for as long as any copy lives.
class SafetensorsArchive {
public:
    SafetensorsArchive();

    // A single model.safetensors, the shards named by model.safetensors.index.json, or else every
    // *.safetensors file in the folder.
    static SafetensorsArchive openFolder(const std::string& folder);
    static SafetensorsArchive openFile(const std::string& path);

    const TensorView* find(std::string_view name) const;
    const std::vector<TensorView>& tensors() const;
    // The bytes of all tensors together.
    size_t totalBytes() const;
    // The files in the order they were read.
    std::vector<std::string> files() const;

    struct Data; // shared by every copy

private:
    std::shared_ptr<const Data> data_;
};

} // namespace orvik
