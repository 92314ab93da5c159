#include "Services/DocumentFile.h"

#include "Models/Json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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
    void reset(int fd) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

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

// Writes the pieces one after another. A large document is sent on to the disk as it is
// written, so that its flush does not start from nothing.
bool writeAll(int fd, const QByteArray* pieces, qsizetype count) {
    constexpr qsizetype kSendEvery = qsizetype(16) << 20;
    constexpr int kVectors = 64;
    qsizetype piece = 0, offset = 0, unsent = 0; // `offset` bytes of `piece` are written
    for (;;) {
        while (piece < count && offset == pieces[piece].size()) {
            ++piece;
            offset = 0;
        }
        if (piece == count)
            return true;
        iovec vectors[kVectors];
        int used = 0;
        for (qsizetype p = piece, from = offset; p < count && used < kVectors; ++p, from = 0)
            if (pieces[p].size() > from)
                vectors[used++] = {const_cast<char*>(pieces[p].constData() + from),
                                   size_t(pieces[p].size() - from)};
        const ssize_t n = ::writev(fd, vectors, used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (qsizetype left = qsizetype(n); left > 0;) {
            const qsizetype step = std::min(left, pieces[piece].size() - offset);
            offset += step;
            left -= step;
            if (offset == pieces[piece].size()) {
                ++piece;
                offset = 0;
            }
        }
        unsent += qsizetype(n);
        if (unsent >= kSendEvery) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            unsent = 0;
        }
    }
}

// A temporary copy written beside its document, not yet renamed over it.
struct Copy {
    QByteArray name; // the document's
    QByteArray temporary;
    std::optional<InFlight> marked;
    Descriptor file{-1};
};

// Writes the pieces to a new temporary copy beside `name` in `folder` (`folderPath` its path with the
// slash), with the mode of the document it is to replace, and leaves the copy open. False, with
// no copy left, when `name` is anything but a regular file or missing, or when a write fails.
bool writeCopy(int folder, const QByteArray& folderPath, const QByteArray& name, const QByteArray* pieces,
               qsizetype count, Copy& copy) {
    // Only a regular file is replaced; the rename would replace a link by itself, never its
    // target, but the user's link is theirs to keep.
    struct stat existing {};
    const bool replacing = ::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing ? !S_ISREG(existing.st_mode) : errno != ENOENT)
        return false;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        copy.temporary = temporaryName(name);
        copy.marked.emplace(folderPath + copy.temporary);
        fd = ::openat(folder, copy.temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    copy.file.reset(fd);
    if (writeAll(fd, pieces, count) && (!replacing || ::fchmod(fd, existing.st_mode & 07777) == 0)) {
        copy.name = name;
        return true;
    }
    copy.file.reset(-1);
    ::unlinkat(folder, copy.temporary.constData(), 0);
    return false;
}

// Runs work(i) for every i below `count`, taken in order by up to `threads` threads.
void inParallel(qsizetype count, int threads, const std::function<void(qsizetype)>& work) {
    std::atomic<qsizetype> next{0};
    auto run = [&] {
        for (qsizetype i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::jthread> helpers;
    for (qsizetype t = 1; t < std::min<qsizetype>(threads, count); ++t)
        helpers.emplace_back(run);
    run();
}

// Lowers `at` to `i` unless it is lower already.
void lowerTo(std::atomic<qsizetype>& at, qsizetype i) {
    for (qsizetype seen = at.load(); i < seen && !at.compare_exchange_weak(seen, i);) {
    }
}

} // namespace

namespace DocumentFile {

bool writeAtomically(const QString& path, const QByteArray& bytes) {
    return writeAtomically(path, QList<QByteArray>{bytes});
}

bool writeAtomically(const QString& path, const QList<QByteArray>& pieces) {
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty())
        return false;
    const QByteArray folderPath = QFile::encodeName(info.absolutePath());
    Descriptor folder(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    Copy copy;
    if (!writeCopy(folder.get(), folderPath + '/', name, pieces.constData(), pieces.size(), copy))
        return false;
    const bool written =
        ::fsync(copy.file.get()) == 0 && ::close(copy.file.release()) == 0 &&
        ::renameat(folder.get(), copy.temporary.constData(), folder.get(), name.constData()) == 0;
    if (!written)
        ::unlinkat(folder.get(), copy.temporary.constData(), 0);
    return written;
}

qsizetype writeAllAtomically(const QString& folderName, qsizetype count,
                             const std::function<QString(qsizetype)>& nameOf,
                             const std::function<std::optional<QByteArray>(qsizetype)>& bytesOf,
                             int threads) {
    // Copies of a group exist on disk at once; past a kill, the next start removes them.
    constexpr qsizetype kGroup = 1024;
    const QByteArray folderPath = QFile::encodeName(QFileInfo(folderName).absoluteFilePath());
    Descriptor folder(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return 0;
    qsizetype placed = 0;
    while (placed < count) {
        const qsizetype group = std::min(kGroup, count - placed);
        std::vector<Copy> copies(static_cast<size_t>(group));
        std::atomic<qsizetype> failedAt{group};
        inParallel(group, threads, [&](qsizetype i) {
            if (i > failedAt)
                return;
            Copy& copy = copies[size_t(i)];
            const QByteArray name = QFile::encodeName(nameOf(placed + i));
            const std::optional<QByteArray> bytes = bytesOf(placed + i);
            if (!bytes || name.isEmpty() || name.contains('/') || name == "." || name == ".." ||
                !writeCopy(folder.get(), folderPath + '/', name, &*bytes, 1, copy)) {
                lowerTo(failedAt, i);
                return;
            }
            // On its way to the disk now: the flushes below then mostly find it there. The
            // descriptor goes, so a group never holds more than a few open at a time.
            ::sync_file_range(copy.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            if (::close(copy.file.release()) != 0)
                lowerTo(failedAt, i);
        });
        // Flushes made together are committed together: most of them wait on the same commit.
        inParallel(failedAt, threads, [&](qsizetype i) {
            const Copy& copy = copies[size_t(i)];
            Descriptor file(
                ::openat(folder.get(), copy.temporary.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (file.get() < 0 || ::fsync(file.get()) != 0)
                lowerTo(failedAt, i);
        });
        qsizetype renamed = 0;
        while (renamed < failedAt && ::renameat(folder.get(), copies[size_t(renamed)].temporary.constData(),
                                                folder.get(), copies[size_t(renamed)].name.constData()) == 0)
            ++renamed;
        for (qsizetype i = renamed; i < group; ++i)
            if (!copies[size_t(i)].name.isEmpty())
                ::unlinkat(folder.get(), copies[size_t(i)].temporary.constData(), 0);
        placed += renamed;
        // The renames last past a power cut only once the folder is flushed.
        if (::fsync(folder.get()) != 0 || renamed < group)
            return placed;
    }
    return placed;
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
