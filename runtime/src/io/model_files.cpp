#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <orvik/model_files.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik {

namespace {

std::string megabytes(size_t bytes) {
    return std::to_string(bytes >> 20) + " MB";
}

[[noreturn]] void unreadable(const std::string& name, int error) {
    throw ModelFileError(name + " cannot be read: " + std::strerror(error));
}

// The resolved path, or empty when nothing is there (a dangling link included).
std::string resolved(const std::string& path, const std::string& name) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real)
        return real.get();
    if (errno == ENOENT || errno == ENOTDIR)
        return {};
    unreadable(name, errno);
}

} // namespace

int openModelFile(const std::string& folder, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw ModelFileError(name + " is not a file name");
    const std::string root = resolved(folder, name);
    if (root.empty())
        return -1;
    const std::string path = resolved(folder + "/" + name, name);
    if (path.empty())
        return -1;
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        (root != "/" && path[root.size()] != '/'))
        throw ModelFileError(name + " leads outside the model folder");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        unreadable(name, errno);
    if (!S_ISREG(info.st_mode))
        throw ModelFileError(name + " is not a regular file");
    // Without blocking, in case a FIFO took the file's place since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        unreadable(name, errno);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw ModelFileError(name + " is not a regular file");
    }
    return fd;
}

std::optional<size_t> readModelFileInto(const std::string& folder, const std::string& name, size_t maxBytes,
                                        const std::function<char*(size_t)>& storage) {
    const int fd = openModelFile(folder, name);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        unreadable(name, errno);
    if (uintmax_t(info.st_size) > maxBytes)
        throw ModelFileError(name + " is larger than " + megabytes(maxBytes));
    const size_t size = size_t(info.st_size);
    char* data = storage(size);
    size_t have = 0;
    // A file that grows while being read is cut at its size from fstat; one that shrinks, at its end.
    while (have < size) {
        const ssize_t n = ::read(fd, data + have, size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            unreadable(name, errno);
        if (n == 0)
            break;
        have += size_t(n);
    }
    return have;
}

std::optional<std::string> readModelFile(const std::string& folder, const std::string& name,
                                         size_t maxBytes) {
    std::string text;
    const auto have = readModelFileInto(folder, name, maxBytes, [&](size_t size) {
        text.resize(size);
        return text.data();
    });
    if (!have)
        return std::nullopt;
    text.resize(*have);
    return text;
}

} // namespace orvik
