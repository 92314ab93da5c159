#include "Hub/ModelFolder.h"

#include <QFile>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <orvik/model_container.h>
#include <orvik/model_files.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (!root) // Written by Python with non-finite numbers, perhaps: read as the runtime reads it.
        root = Json::parse(QByteArray::fromStdString(orvik::jsonWithFiniteNumbers(*text)));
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

std::optional<qint64> contextWindow(const QString& directory) {
    return orvik::readContextWindow(QFile::encodeName(directory).toStdString());
}

} // namespace ModelFolder

namespace {

// Walks one folder through its descriptor, so the depth of the tree never makes a path too long.
// An entry that cannot be read or opened is passed over and the walk goes on.
qint64 allocatedSizeBelow(int folder, int depth) {
    DIR* listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return 0;
    }
    qint64 total = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            total += qint64(info.st_blocks) * 512;
        } else if (S_ISDIR(info.st_mode) && depth < 256) {
            const int child =
                ::openat(::dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                total += allocatedSizeBelow(child, depth + 1);
        }
    }
    ::closedir(listing);
    return total;
}

} // namespace

qint64 allocatedSizeOfDirectory(const QString& directory) {
    const int folder = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    return allocatedSizeBelow(folder, 0);
}
