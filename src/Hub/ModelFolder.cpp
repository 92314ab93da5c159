#include "Hub/ModelFolder.h"

#include <QFile>

#include <orvik/model_files.h>

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace ModelFolder {

std::optional<Json::Value> readConfigObject(const QString& directory) {
    // The runtime's reader: a FIFO, a device or a link out of the folder is refused, not waited on.
    std::optional<std::string> text;
    try {
        text = orvik::readModelFile(QFile::encodeName(directory).toStdString(), "config.json",
                                    orvik::kMaxConfigFileBytes);
    } catch (const orvik::ModelFileError&) {
        return std::nullopt;
    }
    if (!text)
        return std::nullopt;
    std::optional<Json::Value> root = Json::parse(QByteArray::fromStdString(*text));
    if (!root || root->type() != Json::Value::Type::Object)
        return std::nullopt;
    return root;
}

std::optional<qint64> integerField(const Json::Object& object, std::string_view key) {
    const Json::Value* value = object.find(key);
    if (!value || !value->isNumber())
        return std::nullopt;
    try {
        return value->toInt64();
    } catch (const Json::Error&) {
        return std::nullopt;
    }
}

} // namespace ModelFolder

qint64 allocatedSizeOfDirectory(const QString& directory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(directory.toStdString(), fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return 0;
    qint64 total = 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) // an unreadable sub-folder is passed over
            break;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            throw fs::filesystem_error("cannot read the size of an entry", it->path(),
                                       std::error_code(errno, std::generic_category()));
        if (S_ISREG(info.st_mode))
            total += qint64(info.st_blocks) * 512;
    }
    return total;
}
