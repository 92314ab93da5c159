#include "Views/Chat/Attachment.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Attachment {

namespace {

QString cannotRead(const QString& fileName) {
    return QStringLiteral("Could not read ") + fileName + QStringLiteral(" as UTF-8 text (2 MB max).");
}

// Closes the descriptor however the read ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// At most `limit` bytes of an open regular file, or nothing on an error.
std::optional<QByteArray> readAtMost(int fd, qint64 limit) {
    QByteArray bytes;
    bytes.resize(limit);
    qint64 filled = 0;
    while (filled < limit) {
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(limit - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        filled += n;
    }
    bytes.truncate(filled);
    return bytes;
}

int longestBacktickRun(const QString& text) {
    int longest = 0;
    int run = 0;
    for (const QChar c : text) {
        run = c == u'`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

const QSet<QString>& allowedExtensions() {
    static const QSet<QString> extensions = {
        QStringLiteral("txt"), QStringLiteral("md"),   QStringLiteral("markdown"), QStringLiteral("swift"),
        QStringLiteral("py"),  QStringLiteral("js"),   QStringLiteral("ts"),       QStringLiteral("html"),
        QStringLiteral("css"), QStringLiteral("c"),    QStringLiteral("cpp"),      QStringLiteral("h"),
        QStringLiteral("m"),   QStringLiteral("rs"),   QStringLiteral("go"),       QStringLiteral("java"),
        QStringLiteral("kt"),  QStringLiteral("rb"),   QStringLiteral("sh"),       QStringLiteral("yaml"),
        QStringLiteral("yml"), QStringLiteral("toml"), QStringLiteral("json"),     QStringLiteral("csv"),
        QStringLiteral("xml"), QStringLiteral("sql"),  QStringLiteral("log"),
    };
    return extensions;
}

QStringList dialogNameFilters() {
    QStringList patterns;
    for (const QString& ext : allowedExtensions())
        patterns.append(QStringLiteral("*.") + ext);
    patterns.sort();
    return {QStringLiteral("Text files (") + patterns.join(u' ') + u')', QStringLiteral("All files (*)")};
}

QString extension(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return fileName.mid(dot + 1);
}

std::variant<QString, Failure> readText(const QString& path) {
    const QString fileName = QFileInfo(path).fileName();
    // Opened without waiting (a pipe would block here until a writer came) and checked on the
    // descriptor itself, so the file cannot be swapped between the check and the read.
    Descriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maximumBytes)
        return Failure{cannotRead(fileName)};
    // One byte past the limit shows a file that grew since the check.
    const std::optional<QByteArray> bytes = readAtMost(file.fd, maximumBytes + 1);
    if (!bytes || bytes->size() > maximumBytes)
        return Failure{cannotRead(fileName)};
    // Stateless, so a sequence cut off at the very end counts as an error too; a leading byte-order
    // mark is kept, the content stays as it is.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return Failure{cannotRead(fileName)};
    return text;
}

QString block(const QString& fileName, const QString& content) {
    const QString ext = extension(fileName).toLower();
    const QString language = ext == QLatin1String("md") ? QString() : ext;
    // A line of three backticks inside the file would otherwise end the block early.
    const QString fence(std::max(3, longestBacktickRun(content) + 1), u'`');
    return u'[' + fileName + QStringLiteral("]\n") + fence + language + u'\n' + content + u'\n' + fence +
           u'\n';
}

std::variant<QString, Failure> inject(const QString& text, const QString& path) {
    const QString fileName = QFileInfo(path).fileName();
    const QString ext = extension(fileName).toLower();
    if (!ext.isEmpty() && !allowedExtensions().contains(ext))
        return Failure{fileName + QStringLiteral(" is not a supported text file.")};
    std::variant<QString, Failure> content = readText(path);
    if (const auto* failure = std::get_if<Failure>(&content))
        return *failure;
    const QString added = block(fileName, std::get<QString>(content));
    return text.isEmpty() ? added : text + u'\n' + added;
}

} // namespace Attachment
