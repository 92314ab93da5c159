#pragma once

#include <orvik/errors.h>

// Reading the files of a model folder. Anyone can publish a folder, so a file is read only when it
// is a regular file that stays inside the folder once links are resolved, and only when it is no
// larger than its kind allows; a FIFO, a device or a link out of the folder is refused unopened
// or opened without blocking.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik {

// A model-folder file that exists but may not be read. The text names the file, not its path.
class ModelFileError : public ModelError {
public:
    using ModelError::ModelError;
};

// Size limits by kind, checked before anything is read.
inline constexpr size_t kMaxConfigFileBytes = size_t(16) << 20;    // configs, templates, indexes
inline constexpr size_t kMaxTokenizerFileBytes = size_t(64) << 20; // tokenizer.json

// The contents of `name` (a plain file name) in `folder`; nullopt when there is no such file.
// Throws ModelFileError when it is not a regular file, leads outside the folder, is larger than
// `maxBytes` or cannot be read.
std::optional<std::string> readModelFile(const std::string& folder, const std::string& name, size_t maxBytes);

// The same checks, read into storage the caller provides, so a large file is not copied again:
// `storage(size)` returns at least `size` writable bytes for a file of that size. Returns the bytes
// read (fewer when the file shrank meanwhile), or nullopt when there is no such file.
std::optional<size_t> readModelFileInto(const std::string& folder, const std::string& name, size_t maxBytes,
                                        const std::function<char*(size_t)>& storage);

// The same checks without reading: an open descriptor of `name` for the caller to close, or -1
// when there is no such file.
int openModelFile(const std::string& folder, const std::string& name);

// Python's json module writes infinite numbers as bare Infinity and -Infinity (Mamba's
// "time_step_limit") and NaN, which JSON has not. `text` with those outside strings written as the
// largest finite numbers and null, as the runtime reads a config that fails to parse as it stands;
// strings are left as they are, and valid JSON comes back unchanged.
std::string jsonWithFiniteNumbers(std::string_view text);

} // namespace orvik
