#pragma once

// A small HTTP/1.1 server on loopback that stands in for the Hugging Face Hub in tests and
// benchmarks. It serves on a thread of its own, so the code under test may run its own event
// loop, or block, on the main thread while the server answers.
//
//     FakeHub hub;                                   // listens on 127.0.0.1:<ephemeral port>
//     hub.route("/api/models", [](const FakeHub::Request&) { return FakeHub::Response::json("[]"); });
//     hub.route("/owner/name/resolve/main/a.bin", FakeHub::serveBytes(content));   // honours Range
//     hub.route("/api/models/owner/name/tree/main", FakeHub::servePages({page1, page2}));
//     HubService client(token, hub.baseUrl());
//     ...
//     hub.requests()                                 // every request received, in arrival order
//
// A route's handler runs on the server thread and returns one Response; its knobs script the
// awkward answers (a status, extra headers, a body cut off, stalled or throttled, a wrong
// Content-Length, bytes that are not HTTP). State a handler keeps between requests (an attempt
// counter, say) is touched from the server thread: make it atomic. Unrouted paths get 404. Every answer
// carries "Connection: close" and the connection is closed once it has been sent.
//
// A second listener on another loopback address (otherUrl(), 127.0.0.2, or "localhost" where
// that address cannot be bound) shares the routes, so a redirect there changes the host.
// Request::listener tells which listener a request reached.
//
// The hub stops in its destructor; connections still open (a stalled body) are dropped then.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class FakeHub {
public:
    using Header = std::pair<QByteArray, QByteArray>;

    struct Request {
        QByteArray method;
        QByteArray target;                        // path and query exactly as sent, still percent-encoded
        QByteArray rawPath;                       // the target's path, still percent-encoded
        QString path;                             // the path, percent-decoded
        QByteArray rawQuery;                      // the target's query without "?", still percent-encoded
        QList<std::pair<QString, QString>> query; // items in order, percent-decoded ('+' stays '+')
        QList<Header> headers;                    // in the order sent
        QUrl listener;                            // scheme, host and port of the listener reached

        // Header lookups ignore the case of the name.
        bool hasHeader(QByteArrayView name) const;
        QByteArray header(QByteArrayView name) const;
        QList<QString> queryNames() const;
        std::optional<QString> queryValue(const QString& name) const;
    };

    struct Response {
        int status = 200;
        QList<Header> headers;
        QByteArray body;
        // Serve the body from a file instead: `bodyFileLength` bytes from `bodyFileOffset`
        // (-1: to the end).
        QString bodyFile;
        qint64 bodyFileOffset = 0;
        qint64 bodyFileLength = -1;
        // The Content-Length announced; the body's real length when absent.
        std::optional<qint64> contentLength;
        // Close the connection after this many body bytes (-1: never).
        qint64 dropAfter = -1;
        // Stop sending after this many body bytes and hold the connection open (-1: never).
        qint64 stallAfter = -1;
        // Throttling: send the body in pieces of `chunkBytes`, `chunkDelayMs` apart (0: at once).
        qint64 chunkBytes = 0;
        int chunkDelayMs = 0;
        // Sent verbatim in place of an HTTP answer when not empty.
        QByteArray raw;

        static Response json(QByteArray body, int status = 200);
        static Response withStatus(int status, QList<Header> headers = {});
        static Response redirect(const QUrl& location, int status = 302);
    };

    using Handler = std::function<Response(const Request&)>;

    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // "http://127.0.0.1:<port>" and the second listener's address.
    QUrl baseUrl() const;
    QUrl otherUrl() const;
    // An address on one listener: `base` plus the encoded path and query.
    static QUrl at(const QUrl& base, const QByteArray& encodedPathAndQuery);

    // Routes a percent-decoded path to a handler, replacing an earlier route for it.
    void route(const QString& path, Handler handler);
    // The same answer to every request of a path.
    void route(const QString& path, Response response);

    QList<Request> requests() const;
    QList<Request> requests(const QString& path) const;
    void clearRequests();

    // A file's content with byte ranges: 200 with the whole content without Range;
    // "bytes=N-" and "bytes=N-M" give 206 with Content-Range; a start past the end gives 416.
    static Response fileAnswer(const Request& request, const QByteArray& content);
    // The same for a file on disk, read as it is sent.
    static Response fileAnswer(const Request& request, const QString& filePath);
    static Handler serveBytes(QByteArray content);
    static Handler serveFile(QString filePath);

    // A paged JSON listing: page i answers the query item "cursor" = i (no cursor: page 0);
    // every page but the last carries Link: <same path, recursive=true&cursor=i+1>; rel="next".
    static Handler servePages(QList<QByteArray> pages);

private:
    class Server;
    std::unique_ptr<Server> d;
};
