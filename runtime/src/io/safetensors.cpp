#include "io/safetensors.h"

#include "core/buffer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <orvik/model_files.h>
#include <set>
#include <simdjson.h>
#include <unistd.h>

namespace orvik {

namespace {

constexpr uint64_t kMaxHeaderBytes = 100u << 20;
constexpr size_t kMaxDims = 8;

struct DTypeInfo {
    DType type;
    std::string_view name;
    size_t size;
};

constexpr DTypeInfo kDTypes[] = {
    {DType::U32, "U32", 4},   {DType::I8, "I8", 1},           {DType::U8, "U8", 1},
    {DType::BF16, "BF16", 2}, {DType::F16, "F16", 2},         {DType::F32, "F32", 4},
    {DType::BOOL, "BOOL", 1}, {DType::I16, "I16", 2},         {DType::U16, "U16", 2},
    {DType::I32, "I32", 4},   {DType::I64, "I64", 8},         {DType::U64, "U64", 8},
    {DType::F64, "F64", 8},   {DType::F8_E4M3, "F8_E4M3", 1}, {DType::F8_E5M2, "F8_E5M2", 1},
};

std::string baseName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

[[noreturn]] void fail(const std::string& file, const std::string& message) {
    throw ModelFormatError(baseName(file) + ": " + message);
}

[[noreturn]] void failTensor(const std::string& file, std::string_view tensor, const std::string& message) {
    throw ModelFormatError(baseName(file) + ": tensor \"" + std::string(tensor) + "\": " + message);
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

simdjson::dom::element parseJson(simdjson::dom::parser& parser, const char* text, size_t length,
                                 const std::string& file, const char* what) {
    simdjson::dom::element root;
    auto error = parser.parse(simdjson::padded_string(text, length)).get(root);
    if (error)
        fail(file, std::string(what) + " is not valid JSON (" + simdjson::error_message(error) + ")");
    return root;
}

} // namespace

size_t dtypeSize(DType type) {
    for (const auto& d : kDTypes)
        if (d.type == type)
            return d.size;
    return 0;
}

std::string_view dtypeName(DType type) {
    for (const auto& d : kDTypes)
        if (d.type == type)
            return d.name;
    return "?";
}

std::optional<DType> dtypeFromName(std::string_view name) {
    for (const auto& d : kDTypes)
        if (d.name == name)
            return d.type;
    return std::nullopt;
}

int64_t TensorView::elements() const {
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

std::vector<TensorView> parseSafetensors(const uint8_t* data, size_t size, const std::string& fileName) {
    if (size < 8)
        fail(fileName, "the file is too short for a safetensors header (" + std::to_string(size) + " bytes)");
    uint64_t headerBytes = 0;
    for (int i = 7; i >= 0; --i)
        headerBytes = (headerBytes << 8) | data[i];
    if (headerBytes < 2 || headerBytes > kMaxHeaderBytes || headerBytes > size - 8)
        fail(fileName, "the header length " + std::to_string(headerBytes) + " does not fit the file of " +
                           std::to_string(size) + " bytes");
    const uint8_t* section = data + 8 + headerBytes;
    const uint64_t sectionBytes = size - 8 - headerBytes;

    simdjson::dom::parser parser;
    auto root =
        parseJson(parser, reinterpret_cast<const char*>(data + 8), headerBytes, fileName, "the header");
    simdjson::dom::object entries;
    if (root.get_object().get(entries))
        fail(fileName, "the header is not a JSON object");

    std::vector<TensorView> tensors;
    std::set<std::string_view> names;
    std::vector<std::pair<uint64_t, uint64_t>> ranges; // begin, end; index in tensors
    for (auto [key, value] : entries) {
        if (key == "__metadata__")
            continue;
        if (!names.insert(key).second)
            failTensor(fileName, key, "appears twice in the header");
        simdjson::dom::object entry;
        if (value.get_object().get(entry))
            failTensor(fileName, key, "its entry is not a JSON object");
        TensorView view;
        view.name = std::string(key);
        view.file = fileName;

        std::string_view dtype;
        if (entry["dtype"].get_string().get(dtype))
            failTensor(fileName, key, "has no dtype");
        auto type = dtypeFromName(dtype);
        if (!type)
            failTensor(fileName, key, "has the unknown dtype \"" + std::string(dtype) + "\"");
        view.dtype = *type;

        simdjson::dom::array shape;
        if (entry["shape"].get_array().get(shape))
            failTensor(fileName, key, "has no shape");
        if (shape.size() > kMaxDims)
            failTensor(fileName, key, "has " + std::to_string(shape.size()) + " dimensions");
        uint64_t elements = 1;
        for (auto dim : shape) {
            uint64_t d = 0;
            if (dim.get_uint64().get(d) || d > (uint64_t(1) << 40))
                failTensor(fileName, key, "has a shape entry that is not a sensible size");
            if (__builtin_mul_overflow(elements, d, &elements) || elements > (uint64_t(1) << 48))
                failTensor(fileName, key, "has a shape too large to hold");
            view.shape.push_back(static_cast<int64_t>(d));
        }

        simdjson::dom::array offsets;
        if (entry["data_offsets"].get_array().get(offsets) || offsets.size() != 2)
            failTensor(fileName, key, "has no pair of data_offsets");
        uint64_t begin = 0, end = 0;
        if (offsets.at(0).get_uint64().get(begin) || offsets.at(1).get_uint64().get(end))
            failTensor(fileName, key, "has data_offsets that are not byte positions");
        if (begin > end)
            failTensor(fileName, key, "its data_offsets run backwards");
        if (end > sectionBytes)
            failTensor(fileName, key,
                       "its byte range " + std::to_string(begin) + ".." + std::to_string(end) +
                           " lies outside the " + std::to_string(sectionBytes) + " data bytes");
        const uint64_t expected = elements * dtypeSize(view.dtype);
        if (end - begin != expected)
            failTensor(fileName, key,
                       "shape " + shapeText(view.shape) + " of " + std::string(dtype) + " needs " +
                           std::to_string(expected) + " bytes but its range holds " +
                           std::to_string(end - begin));
        view.data = section + begin;
        view.bytes = static_cast<size_t>(end - begin);
        ranges.emplace_back(begin, end);
        tensors.push_back(std::move(view));
    }

    // Ranges may not share bytes; empty tensors hold none.
    std::vector<size_t> order(tensors.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a] < ranges[b]; });
    uint64_t reached = 0;
    std::string_view reachedBy;
    for (size_t i : order) {
        if (ranges[i].first == ranges[i].second)
            continue;
        if (ranges[i].first < reached)
            failTensor(fileName, tensors[i].name,
                       "its bytes overlap those of \"" + std::string(reachedBy) + "\"");
        reached = ranges[i].second;
        reachedBy = tensors[i].name;
    }
    return tensors;
}

struct SafetensorsArchive::Data {
    std::vector<std::shared_ptr<MappedFile>> files;
    std::vector<TensorView> tensors;
    std::map<std::string, size_t, std::less<>> index;
    size_t totalBytes = 0;
};

SafetensorsArchive::SafetensorsArchive() : data_(std::make_shared<Data>()) {}

namespace {

std::shared_ptr<MappedFile> mapFile(const std::string& path) {
    try {
        return MappedFile::open(path);
    } catch (const OutOfMemoryError&) {
        throw;
    } catch (const std::exception& e) {
        throw ModelFormatError(e.what());
    }
}

// Adds the tensors of one file; a name already present is an error.
void addFile(SafetensorsArchive::Data& data, const std::string& path) {
    auto file = mapFile(path);
    auto tensors = parseSafetensors(file->data(), file->size(), path);
    for (auto& t : tensors) {
        if (data.index.count(t.name))
            failTensor(path, t.name,
                       "is also in " + baseName(data.tensors[data.index.find(t.name)->second].file));
        data.index.emplace(t.name, data.tensors.size());
        data.totalBytes += t.bytes;
        data.tensors.push_back(std::move(t));
    }
    data.files.push_back(std::move(file));
}

// The path of `name` in `folder` once it is known to be a regular file that stays inside it.
std::string folderFile(const std::filesystem::path& folder, const std::string& name) {
    try {
        const int fd = openModelFile(folder.string(), name);
        if (fd < 0)
            throw ModelFormatError(name + " is missing from the model folder");
        ::close(fd);
    } catch (const ModelFileError& e) {
        throw ModelFormatError(e.what());
    }
    return (folder / name).string();
}

std::string readSmallFile(const std::string& path) {
    auto file = mapFile(path);
    if (file->size() > kMaxHeaderBytes)
        fail(path, "the file is too large for an index");
    return std::string(reinterpret_cast<const char*>(file->data()), file->size());
}

} // namespace

SafetensorsArchive SafetensorsArchive::openFile(const std::string& path) {
    auto data = std::make_shared<Data>();
    addFile(*data, path);
    SafetensorsArchive archive;
    archive.data_ = std::move(data);
    return archive;
}

SafetensorsArchive SafetensorsArchive::openFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path dir(folder);
    auto data = std::make_shared<Data>();
    const fs::path indexPath = dir / "model.safetensors.index.json";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(indexPath, ec))) {
        const std::string indexName = folderFile(dir, indexPath.filename().string());
        const std::string text = readSmallFile(indexName);
        simdjson::dom::parser parser;
        auto root = parseJson(parser, text.data(), text.size(), indexName, "the index");
        simdjson::dom::object weightMap;
        if (root["weight_map"].get_object().get(weightMap))
            fail(indexName, "has no weight_map object");
        std::vector<std::string> shards;
        std::vector<std::pair<std::string, std::string>> wanted; // tensor, shard
        for (auto [tensor, value] : weightMap) {
            std::string_view shard;
            if (value.get_string().get(shard))
                failTensor(indexName, tensor, "its shard is not a file name");
            // Shards are plain names inside the folder; anything else could read outside it.
            if (shard.empty() || shard == "." || shard == ".." || shard.find('/') != std::string_view::npos ||
                shard.find('\0') != std::string_view::npos)
                failTensor(indexName, tensor,
                           "names the shard \"" + std::string(shard) + "\" outside the folder");
            if (std::find(shards.begin(), shards.end(), shard) == shards.end())
                shards.emplace_back(shard);
            wanted.emplace_back(std::string(tensor), std::string(shard));
        }
        if (shards.empty())
            fail(indexName, "names no shards");
        for (const auto& shard : shards)
            addFile(*data, folderFile(dir, shard));
        for (const auto& [tensor, shard] : wanted) {
            auto it = data->index.find(tensor);
            if (it == data->index.end())
                failTensor(shard, tensor, "is listed in the index but missing from the shard");
            if (baseName(data->tensors[it->second].file) != shard)
                failTensor(shard, tensor,
                           "is listed for this shard but found in " +
                               baseName(data->tensors[it->second].file));
        }
    } else if (fs::exists(fs::symlink_status(dir / "model.safetensors", ec))) {
        addFile(*data, folderFile(dir, "model.safetensors"));
    } else {
        std::vector<std::string> found;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".safetensors")
                found.push_back(it->path().filename().string());
        std::sort(found.begin(), found.end());
        if (found.empty())
            throw ModelFormatError("the model folder holds no .safetensors weights");
        for (const auto& name : found)
            addFile(*data, folderFile(dir, name));
    }
    SafetensorsArchive archive;
    archive.data_ = std::move(data);
    return archive;
}

const TensorView* SafetensorsArchive::find(std::string_view name) const {
    auto it = data_->index.find(name);
    return it == data_->index.end() ? nullptr : &data_->tensors[it->second];
}

const std::vector<TensorView>& SafetensorsArchive::tensors() const {
    return data_->tensors;
}

size_t SafetensorsArchive::totalBytes() const {
    return data_->totalBytes;
}

std::vector<std::string> SafetensorsArchive::files() const {
    std::vector<std::string> paths;
    for (const auto& f : data_->files)
        paths.push_back(f->path());
    return paths;
}

} // namespace orvik
