#include "support/FakeHub.h"

#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <map>

namespace {

constexpr qint64 kPieceBytes = 1 << 20;    // read from the body source at a time
constexpr qint64 kSocketBacklog = 4 << 20; // bytes queued in the socket before waiting
constexpr qsizetype kMaxHeaderBytes = 64 << 10;

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// "bytes=N-" or "bytes=N-M"; nullopt for anything else.
std::optional<std::pair<qint64, std::optional<qint64>>> parseRange(const QByteArray& value) {
    if (!value.startsWith("bytes="))
        return std::nullopt;
    const QByteArray span = value.mid(6).trimmed();
    const qsizetype dash = span.indexOf('-');
    if (dash <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 first = span.left(dash).toLongLong(&ok);
    if (!ok || first < 0)
        return std::nullopt;
    const QByteArray rest = span.mid(dash + 1);
    if (rest.isEmpty())
        return std::pair{first, std::optional<qint64>()};
    const qint64 last = rest.toLongLong(&ok);
    if (!ok || last < first)
        return std::nullopt;
    return std::pair{first, std::optional<qint64>(last)};
}

// Shapes a 200, 206 or 416 answer for a resource of `size` bytes; sets the body range.
FakeHub::Response rangedAnswer(const FakeHub::Request& request, qint64 size, qint64& from, qint64& length) {
    FakeHub::Response r;
    from = 0;
    length = size;
    if (!request.hasHeader("range"))
        return r;
    const auto range = parseRange(request.header("range"));
    if (!range || range->first >= size) {
        r.status = 416;
        r.headers.append(FakeHub::Header{"Content-Range", "bytes */" + QByteArray::number(size)});
        length = 0;
        return r;
    }
    from = range->first;
    const qint64 last = std::min(range->second.value_or(size - 1), size - 1);
    length = last - from + 1;
    r.status = 206;
    r.headers.append(FakeHub::Header{"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                                          QByteArray::number(last) + "/" +
                                                          QByteArray::number(size)});
    return r;
}

} // namespace

// ---- Request ----

bool FakeHub::Request::hasHeader(QByteArrayView name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

QByteArray FakeHub::Request::header(QByteArrayView name) const {
    for (const Header& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QList<QString> FakeHub::Request::queryNames() const {
    QList<QString> names;
    for (const auto& item : query)
        names.append(item.first);
    return names;
}

std::optional<QString> FakeHub::Request::queryValue(const QString& name) const {
    for (const auto& item : query)
        if (item.first == name)
            return item.second;
    return std::nullopt;
}

// ---- Response ----

FakeHub::Response FakeHub::Response::json(QByteArray body, int status) {
    Response r;
    r.status = status;
    r.headers.append(FakeHub::Header{"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

FakeHub::Response FakeHub::Response::withStatus(int status, QList<Header> headers) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

FakeHub::Response FakeHub::Response::redirect(const QUrl& location, int status) {
    return withStatus(status, {{"Location", location.toEncoded()}});
}

// ---- One connection: reads one request, sends one answer, closes ----

namespace {

class Connection : public QObject {
public:
    using Dispatch = std::function<FakeHub::Response(FakeHub::Request&)>;

    Connection(QTcpSocket* socket, QUrl listener, Dispatch dispatch, QObject* parent)
        : QObject(parent), m_socket(socket), m_listener(std::move(listener)),
          m_dispatch(std::move(dispatch)) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadable);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::pump);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(&m_throttle, &QTimer::timeout, this, &Connection::pump);
        m_throttle.setSingleShot(true);
    }

private:
    void onReadable() {
        if (m_answered) {
            m_socket->readAll();
            return;
        }
        m_buffer += m_socket->readAll();
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > kMaxHeaderBytes)
                m_socket->abort();
            return;
        }
        m_answered = true;
        FakeHub::Request request;
        if (!parse(m_buffer.left(end), request)) {
            m_socket->abort();
            return;
        }
        begin(m_dispatch(request));
    }

    bool parse(const QByteArray& head, FakeHub::Request& request) const {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() != 3)
            return false;
        request.method = first[0];
        request.target = first[1];
        request.listener = m_listener;
        const qsizetype q = request.target.indexOf('?');
        request.rawPath = q < 0 ? request.target : request.target.left(q);
        request.rawQuery = q < 0 ? QByteArray() : request.target.mid(q + 1);
        request.path = QUrl::fromPercentEncoding(request.rawPath);
        if (!request.rawQuery.isEmpty()) {
            for (const QByteArray& item : request.rawQuery.split('&')) {
                const qsizetype eq = item.indexOf('=');
                const QByteArray name = eq < 0 ? item : item.left(eq);
                const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
                request.query.append({QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value)});
            }
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            request.headers.append(
                FakeHub::Header{line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        return true;
    }

    void begin(FakeHub::Response response) {
        m_response = std::move(response);
        if (!m_response.raw.isEmpty()) {
            m_socket->write(m_response.raw);
            m_done = true;
            m_socket->disconnectFromHost();
            return;
        }
        qint64 bodyLength = m_response.body.size();
        if (!m_response.bodyFile.isEmpty()) {
            m_file.setFileName(m_response.bodyFile);
            if (!m_file.open(QIODevice::ReadOnly) || !m_file.seek(m_response.bodyFileOffset)) {
                m_socket->abort();
                return;
            }
            const qint64 available = m_file.size() - m_response.bodyFileOffset;
            bodyLength =
                m_response.bodyFileLength < 0 ? available : std::min(available, m_response.bodyFileLength);
        }
        m_bodyLeft = bodyLength;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_response.status) + " " +
                          reasonPhrase(m_response.status) + "\r\n";
        for (const auto& [name, value] : m_response.headers)
            head += name + ": " + value + "\r\n";
        head +=
            "Content-Length: " + QByteArray::number(m_response.contentLength.value_or(bodyLength)) + "\r\n";
        head += "Connection: close\r\n\r\n";
        m_socket->write(head);
        pump();
    }

    // Feeds the socket until the body is sent, the script says stop, or enough is queued.
    void pump() {
        if (m_done || !m_answered || m_throttle.isActive())
            return;
        while (m_socket->bytesToWrite() < kSocketBacklog) {
            qint64 limit = m_bodyLeft;
            if (m_response.dropAfter >= 0)
                limit = std::min(limit, m_response.dropAfter - m_sent);
            if (m_response.stallAfter >= 0)
                limit = std::min(limit, m_response.stallAfter - m_sent);
            if (limit <= 0)
                break;
            qint64 piece = std::min(limit, kPieceBytes);
            if (m_response.chunkBytes > 0)
                piece = std::min(piece, m_response.chunkBytes);
            QByteArray bytes = m_file.isOpen() ? m_file.read(piece) : m_response.body.mid(m_sent, piece);
            if (bytes.isEmpty()) {
                m_socket->abort();
                m_done = true;
                return;
            }
            m_socket->write(bytes);
            m_sent += bytes.size();
            m_bodyLeft -= bytes.size();
            if (m_response.chunkDelayMs > 0 && m_bodyLeft > 0) {
                m_throttle.start(m_response.chunkDelayMs);
                return;
            }
        }
        const bool dropped = m_response.dropAfter >= 0 && m_sent >= m_response.dropAfter;
        const bool stalled = m_response.stallAfter >= 0 && m_sent >= m_response.stallAfter;
        if (stalled && !dropped)
            return; // hold the connection open until the client or the hub gives up
        if (m_bodyLeft <= 0 || dropped) {
            m_done = true;
            m_socket->disconnectFromHost();
        }
    }

    QTcpSocket* m_socket;
    QUrl m_listener;
    Dispatch m_dispatch;
    QByteArray m_buffer;
    bool m_answered = false;
    bool m_done = false;
    FakeHub::Response m_response;
    QFile m_file;
    qint64 m_sent = 0;
    qint64 m_bodyLeft = 0;
    QTimer m_throttle;
};

} // namespace

// ---- The server: its sockets live on a thread of their own ----

class FakeHub::Server {
public:
    Server() {
        m_home->moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_home, [this] { listen(); }, Qt::BlockingQueuedConnection);
    }

    ~Server() {
        // Servers and open connections are children of m_home; end them on their own thread.
        QMetaObject::invokeMethod(
            m_home,
            [this] {
                const QObjectList children = m_home->children(); // a copy: deleting shrinks the list
                qDeleteAll(children);
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        delete m_home;
    }

    QUrl base;
    QUrl other;
    mutable QMutex mutex;
    std::map<QString, Handler> routes;
    QList<Request> log;

private:
    void listen() {
        auto* primary = new QTcpServer(m_home);
        auto* secondary = new QTcpServer(m_home);
        if (!primary->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0))
            qFatal("FakeHub: cannot listen on 127.0.0.1");
        base = listenerUrl(QStringLiteral("127.0.0.1"), primary->serverPort());
        QString otherHost = QStringLiteral("127.0.0.2");
        if (!secondary->listen(QHostAddress(otherHost), 0)) {
            otherHost = QStringLiteral("localhost");
            if (!secondary->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0))
                qFatal("FakeHub: cannot open a second listener");
        }
        other = listenerUrl(otherHost, secondary->serverPort());
        accept(primary, base);
        accept(secondary, other);
    }

    static QUrl listenerUrl(const QString& host, quint16 port) {
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(host);
        url.setPort(port);
        return url;
    }

    void accept(QTcpServer* server, const QUrl& listener) {
        QObject::connect(server, &QTcpServer::newConnection, m_home, [this, server, listener] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                new Connection(
                    socket, listener, [this](Request& r) { return dispatch(r); }, m_home);
        });
    }

    Response dispatch(const Request& request) {
        Handler handler;
        {
            QMutexLocker lock(&mutex);
            log.append(request);
            if (auto it = routes.find(request.path); it != routes.end())
                handler = it->second;
        }
        return handler ? handler(request) : Response::withStatus(404);
    }

    QThread m_thread;
    QObject* m_home = new QObject;
};

// ---- FakeHub ----

FakeHub::FakeHub() : d(std::make_unique<Server>()) {}
FakeHub::~FakeHub() = default;

QUrl FakeHub::baseUrl() const {
    return d->base;
}
QUrl FakeHub::otherUrl() const {
    return d->other;
}

QUrl FakeHub::at(const QUrl& base, const QByteArray& encodedPathAndQuery) {
    return QUrl::fromEncoded(base.toEncoded() + encodedPathAndQuery, QUrl::StrictMode);
}

void FakeHub::route(const QString& path, Handler handler) {
    QMutexLocker lock(&d->mutex);
    d->routes[path] = std::move(handler);
}

void FakeHub::route(const QString& path, Response response) {
    route(path, [response](const Request&) { return response; });
}

QList<FakeHub::Request> FakeHub::requests() const {
    QMutexLocker lock(&d->mutex);
    return d->log;
}

QList<FakeHub::Request> FakeHub::requests(const QString& path) const {
    QList<Request> matching;
    for (const Request& r : requests())
        if (r.path == path)
            matching.append(r);
    return matching;
}

void FakeHub::clearRequests() {
    QMutexLocker lock(&d->mutex);
    d->log.clear();
}

FakeHub::Response FakeHub::fileAnswer(const Request& request, const QByteArray& content) {
    qint64 from = 0, length = 0;
    Response r = rangedAnswer(request, content.size(), from, length);
    r.body = content.mid(from, length);
    return r;
}

FakeHub::Response FakeHub::fileAnswer(const Request& request, const QString& filePath) {
    qint64 from = 0, length = 0;
    Response r = rangedAnswer(request, QFile(filePath).size(), from, length);
    if (length > 0) {
        r.bodyFile = filePath;
        r.bodyFileOffset = from;
        r.bodyFileLength = length;
    }
    return r;
}

FakeHub::Handler FakeHub::serveBytes(QByteArray content) {
    return [content = std::move(content)](const Request& r) {
        return fileAnswer(r, content);
    };
}

FakeHub::Handler FakeHub::serveFile(QString filePath) {
    return [filePath = std::move(filePath)](const Request& r) {
        return fileAnswer(r, filePath);
    };
}

FakeHub::Handler FakeHub::servePages(QList<QByteArray> pages) {
    return [pages = std::move(pages)](const Request& r) {
        bool ok = true;
        const qsizetype index =
            r.queryValue(QStringLiteral("cursor")).value_or(QStringLiteral("0")).toLongLong(&ok);
        if (!ok || index < 0 || index >= pages.size())
            return Response::withStatus(404);
        Response answer = Response::json(pages[index]);
        if (index + 1 < pages.size()) {
            const QUrl next =
                at(r.listener, r.rawPath + "?recursive=true&cursor=" + QByteArray::number(index + 1));
            answer.headers.append(FakeHub::Header{"Link", "<" + next.toEncoded() + ">; rel=\"next\""});
        }
        return answer;
    };
}
