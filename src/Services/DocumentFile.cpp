#include "Services/DocumentFile.h"

#include "Models/Json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

QByteArray temporaryName(const QByteArray& name) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(6, '\0');
    for (char& c : suffix)
        c = alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))];
    return name + '.' + suffix;
}

// The temporary copies this process is writing now: the removal of leftovers, which may run on
// another thread, never takes one of them for the remains of a killed save.
struct CopiesInFlight {
    QMutex mutex;
    QSet<QByteArray> paths;
};

CopiesInFlight& copiesInFlight() {
    static CopiesInFlight copies;
    return copies;
}

class InFlight {
public:
    explicit InFlight(QByteArray path) : m_path(std::move(path)) {
        const QMutexLocker lock(&copiesInFlight().mutex);
        copiesInFlight().paths.insert(m_path);
    }
    ~InFlight() {
        const QMutexLocker lock(&copiesInFlight().mutex);
        copiesInFlight().paths.remove(m_path);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    QByteArray m_path;
};

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += qsizetype(n);
    }
    return true;
}

} // namespace

namespace DocumentFile {

bool writeAtomically(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty())
        return false;
    Descriptor folder(
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    // Only a regular file is replaced; the rename below would replace a link by itself, never
    // its target, but the user's link is theirs to keep.
    struct stat existing {};
    const bool replacing = ::fstatat(folder.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing ? !S_ISREG(existing.st_mode) : errno != ENOENT)
        return false;

    const QByteArray folderPath = QFile::encodeName(info.absolutePath()) + '/';
    QByteArray temporary;
    std::optional<InFlight> marked;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(name);
        marked.emplace(folderPath + temporary);
        fd = ::openat(folder.get(), temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    Descriptor file(fd);
    if (file.get() < 0)
        return false;
    const bool written = writeAll(file.get(), bytes) &&
                         (!replacing || ::fchmod(file.get(), existing.st_mode & 07777) == 0) &&
                         ::fsync(file.get()) == 0 && ::close(file.release()) == 0 &&
                         ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) == 0;
    if (!written)
        ::unlinkat(folder.get(), temporary.constData(), 0);
    return written;
}

bool read(const QString& path, qint64 limit, QByteArray& buffer) {
    // Not blocking: a pipe in the file's place would otherwise hold the open until a writer came.
    Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit)
        return false;
    QFile file;
    if (!file.open(fd.release(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        return false;
    return Json::readForParsing(file, buffer, limit);
}

int removeLeftoverCopies(const QString& folder) {
    static const QRegularExpression copy(QStringLiteral("^.+\\.json\\.[A-Za-z0-9]{6}$"));
    int removed = 0;
    const QDir dir(folder);
    const QByteArray base = QFile::encodeName(dir.absolutePath());
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        if (!copy.match(entry).hasMatch())
            continue;
        const QByteArray full = base + '/' + QFile::encodeName(entry);
        const QMutexLocker lock(&copiesInFlight().mutex);
        if (copiesInFlight().paths.contains(full))
            continue;
        struct stat st {};
        if (::lstat(full.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.constData()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace DocumentFile
