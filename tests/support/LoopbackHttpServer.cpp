/*
 * Answers HTTP requests on a loopback socket with replies scripted in a shared State, and records
 * each well-formed request there. Worker lives on the server's thread: it appends incoming bytes
 * to a buffer per connection, takes requests off its front with readRequest, records each one,
 * asks State::replyFor for the Reply and carries it out. The scripting and reading methods touch
 * only State, under its mutex, from the caller's thread; stopping goes to the worker as a blocking
 * queued call. The constructor listens before it hands the worker to the thread, and the
 * destructor closes the sockets on that thread before it ends the thread and deletes the worker.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <optional>
#include <utility>

namespace testhttp {

QByteArray Request::path() const
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

QByteArray Request::query() const
{
    const qsizetype mark = target.indexOf('?');
    // Only the first "?" splits the target, so "/a?b=1?2" gives "b=1?2".
    return mark < 0 ? QByteArray() : target.mid(mark + 1);
}

QByteArray Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

Reply Reply::ok(const QByteArray &body, const QByteArray &contentType)
{
    Reply reply;
    reply.body = body;
    reply.headers.append({"Content-Type", contentType});
    return reply;
}

Reply Reply::withStatus(int status, const QByteArray &body)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

// Status and headers keep their defaults and go unused: for this kind serve writes the body alone,
// so the bytes must hold their own status line and headers if the client is to see any.
Reply Reply::raw(const QByteArray &bytes)
{
    Reply reply;
    reply.kind = Kind::Raw;
    reply.body = bytes;
    return reply;
}

Reply Reply::neverAnswer()
{
    Reply reply;
    reply.kind = Kind::NeverAnswer;
    return reply;
}

Reply Reply::closeAtOnce()
{
    Reply reply;
    reply.kind = Kind::CloseAtOnce;
    return reply;
}

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A status not listed still gets a phrase, so 418 goes out as "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

// What reading a request from the front of a connection's buffer gave.
enum class ParseOutcome { Incomplete, Complete, Malformed };

// A default-made value means "wait for more bytes", which is why the readers return {} when the
// buffer ends too soon. `consumed` is set only with Complete and counts from the start of the
// buffer, so it covers skipped blank lines, the head and the body.
struct ParsedRequest
{
    ParseOutcome outcome = ParseOutcome::Incomplete;
    Request request;
    qsizetype consumed = 0;
};

// The end of the line starting at `from` (the index of its "\n"), or -1.
qsizetype lineEnd(const QByteArray &buffer, qsizetype from)
{
    return buffer.indexOf('\n', from);
}

// `end` is the index of the "\n", which is left out. One "\r" before it is dropped too, so lines
// ending in "\r\n" and in a bare "\n" read the same.
QByteArray lineAt(const QByteArray &buffer, qsizetype from, qsizetype end)
{
    QByteArray line = buffer.mid(from, end - from);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Removes the chunked transfer coding from the body starting at `from`.
ParsedRequest readChunkedBody(const QByteArray &buffer, qsizetype from, ParsedRequest parsed)
{
    // `at` is an index into the whole buffer. `parsed` is a copy, so a body decoded in part is
    // thrown away when the bytes run out, and decoding starts again from the first chunk when more
    // arrive.
    qsizetype at = from;
    for (;;) {
        const qsizetype end = lineEnd(buffer, at);
        if (end < 0)
            return {};
        // The size is hexadecimal and may carry an extension after a semicolon: "3;ext=1" is cut
        // to "3", and "1a" means 26 bytes.
        QByteArray sizeText = lineAt(buffer, at, end);
        if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0)
            sizeText.truncate(semicolon);
        bool valid = false;
        const qlonglong size = sizeText.trimmed().toLongLong(&valid, 16);
        if (!valid || size < 0) {
            parsed.outcome = ParseOutcome::Malformed;
            return parsed;
        }
        at = end + 1;
        // A chunk of size 0 ends the body. Trailer lines are consumed, so that they are not read
        // as the next request, but they are not added to the headers.
        if (size == 0) {
            // Trailer lines up to an empty one.
            for (;;) {
                const qsizetype trailerEnd = lineEnd(buffer, at);
                if (trailerEnd < 0)
                    return {};
                const bool empty = lineAt(buffer, at, trailerEnd).isEmpty();
                at = trailerEnd + 1;
                if (empty) {
                    parsed.outcome = ParseOutcome::Complete;
                    parsed.consumed = at;
                    return parsed;
                }
            }
        }
        // The chunk's data and two more bytes must be there, which keeps both reads of the line
        // end below within the buffer.
        if (buffer.size() < at + size + 2)
            return {};
        parsed.request.body.append(buffer.mid(at, size));
        at += size;
        // The "\r" is optional but the "\n" is not: any other byte here means that the stated size
        // and the data disagree.
        if (buffer.at(at) == '\r')
            ++at;
        if (buffer.at(at) != '\n') {
            parsed.outcome = ParseOutcome::Malformed;
            return parsed;
        }
        ++at;
    }
}

// Reads one request from the start of the buffer without changing it. It keeps no state between
// calls: a request that arrives in pieces is parsed from the beginning each time until all of it
// is there.
ParsedRequest readRequest(const QByteArray &buffer)
{
    ParsedRequest parsed;
    // Blank lines before a request line are allowed (RFC 9112, 2.2).
    qsizetype at = 0;
    while (at < buffer.size() && (buffer.at(at) == '\r' || buffer.at(at) == '\n'))
        ++at;
    const qsizetype requestLineEnd = lineEnd(buffer, at);
    if (requestLineEnd < 0)
        return parsed;
    const QList<QByteArray> parts = lineAt(buffer, at, requestLineEnd).split(' ');
    // Splitting at single spaces must give exactly method, target and version. A doubled space
    // makes an empty fourth part and so a malformed request.
    if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty() || !parts.at(2).startsWith("HTTP/1.")) {
        parsed.outcome = ParseOutcome::Malformed;
        return parsed;
    }
    parsed.request.method = parts.at(0);
    parsed.request.target = parts.at(1);
    at = requestLineEnd + 1;
    for (;;) {
        const qsizetype end = lineEnd(buffer, at);
        if (end < 0)
            return ParsedRequest{};
        const QByteArray line = lineAt(buffer, at, end);
        at = end + 1;
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(':');
        // -1 is a line without a colon and 0 a header with an empty name; both are refused.
        if (colon <= 0) {
            parsed.outcome = ParseOutcome::Malformed;
            return parsed;
        }
        parsed.request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // The chunked coding is looked at first, so a Content-Length sent beside it is ignored.
    if (parsed.request.header("Transfer-Encoding").toLower().contains("chunked"))
        return readChunkedBody(buffer, at, parsed);
    qlonglong length = 0;
    // Without a Content-Length the length stays 0: the request has no body, and whatever follows
    // the empty line belongs to the next request.
    if (const QByteArray lengthText = parsed.request.header("Content-Length"); !lengthText.isNull()) {
        bool valid = false;
        length = lengthText.toLongLong(&valid);
        if (!valid || length < 0) {
            parsed.outcome = ParseOutcome::Malformed;
            return parsed;
        }
    }
    // With a head of 50 bytes, a length of 20 and 60 bytes in the buffer, only 10 of the body are
    // there, so the request is incomplete.
    if (buffer.size() - at < length)
        return ParsedRequest{};
    parsed.request.body = buffer.mid(at, length);
    parsed.outcome = ParseOutcome::Complete;
    parsed.consumed = at + length;
    return parsed;
}

// Builds the bytes for a Reply of kind Respond. The length and connection headers are added here,
// so scripted headers need not carry them. A HEAD request gets the length of the body but not the
// body itself.
QByteArray responseBytes(const Request &request, const Reply &reply)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &[name, value] : reply.headers)
        bytes += name + ": " + value + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    bytes += reply.closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    bytes += "\r\n";
    if (request.method != "HEAD")
        bytes += reply.body;
    return bytes;
}

} // namespace

// Held jointly by the server object and its worker. `mutex` guards every other field, because
// tests script and read on their own threads while the worker serves.
struct LoopbackHttpServer::State
{
    // Holds either a list of replies or a function; a function, when set, is used and the list is
    // not looked at. `next` is the index of the reply the next request gets.
    struct Route
    {
        QList<Reply> replies;
        qsizetype next = 0;
        std::function<Reply(const Request &)> function;
    };

    mutable QMutex mutex;
    QHash<QByteArray, Route> routes;
    Reply defaultReply = Reply::withStatus(404);
    QList<Request> requests;
    int connections = 0;

    static QByteArray routeKey(const QByteArray &method, const QByteArray &path) { return method + ' ' + path; }

    // The reply for `request`: its route's next scripted reply, or the default.
    Reply replyFor(const Request &request)
    {
        // A copy of the route's function is called, so that it stays valid if the route is
        // replaced once the lock is released.
        std::function<Reply(const Request &)> function;
        {
            QMutexLocker lock(&mutex);
            const auto found = routes.find(routeKey(request.method, request.path()));
            if (found == routes.end())
                return defaultReply;
            Route &route = found.value();
            if (!route.function) {
                if (route.replies.isEmpty())
                    return defaultReply;
                const Reply reply = route.replies.at(route.next);
                // The index stops at the last reply: with three replies it goes 0, 1, 2 and then
                // stays at 2.
                if (route.next + 1 < route.replies.size())
                    ++route.next;
                return reply;
            }
            function = route.function;
        }
        // Outside the lock, so that the function may read the records.
        return function(request);
    }
};

// Lives on the server's thread: the listening socket and every connection.
class LoopbackHttpServer::Worker : public QObject
{
public:
    explicit Worker(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
        // As a child of the worker, the listening socket moves to the server's thread with it and
        // is deleted with it.
        m_server = new QTcpServer(this);
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    bool listen() { return m_server->listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server->serverPort(); }
    void stopListening() { m_server->close(); }

    // Closes every connection, the held ones too.
    void shutDown()
    {
        m_server->close();
        const auto sockets = findChildren<QTcpSocket *>();
        // The worker is disconnected from the socket first, so that aborting cannot lead back into
        // serve. The sockets are deleted here and now, since the thread's event loop is about to
        // end.
        for (QTcpSocket *socket : sockets) {
            socket->disconnect(this);
            socket->abort();
            delete socket;
        }
    }

private:
    void accept()
    {
        // One signal may stand for several waiting connections, so all of them are taken.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            int number = 0;
            {
                QMutexLocker lock(&m_state->mutex);
                number = ++m_state->connections;
            }
            // The buffer and the held flag belong to this connection alone and live as long as the
            // handler that captures them.
            auto buffer = std::make_shared<QByteArray>();
            auto held = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, held, number] {
                buffer->append(socket->readAll());
                if (!*held)
                    serve(socket, *buffer, *held, number);
            });
            // Deletion is deferred because the signal can come while serve is still using the
            // socket, for instance out of its own close().
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // Answers every complete request at the front of `buffer`, in order.
    void serve(QTcpSocket *socket, QByteArray &buffer, bool &held, int number)
    {
        QPointer<QTcpSocket> guard(socket);
        while (guard && !held) {
            ParsedRequest parsed = readRequest(buffer);
            if (parsed.outcome == ParseOutcome::Incomplete)
                return;
            if (parsed.outcome == ParseOutcome::Malformed) {
                buffer.clear();
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            // Taking the request off the buffer before answering lets the next pass start at a
            // request sent right behind it.
            buffer.remove(0, parsed.consumed);
            Request &request = parsed.request;
            request.arrival = std::chrono::steady_clock::now();
            request.connection = number;
            {
                // Recording comes before the reply is chosen, so a reply function finds its own
                // request in the records, and a client that has its answer can count on the
                // request being there.
                QMutexLocker lock(&m_state->mutex);
                m_state->requests.append(request);
            }
            const Reply reply = m_state->replyFor(request);
            switch (reply.kind) {
            case Reply::Kind::NeverAnswer:
                // The connection stays open and silent; later bytes on it are only kept.
                held = true;
                return;
            case Reply::Kind::CloseAtOnce:
                buffer.clear();
                socket->close();
                return;
            case Reply::Kind::Raw:
                // Nothing more is answered on this connection, so bytes that followed the request
                // are dropped. disconnectFromHost, unlike abort, still sends what was just written
                // before it closes.
                buffer.clear();
                socket->write(reply.body);
                socket->disconnectFromHost();
                return;
            case Reply::Kind::Respond:
                socket->write(responseBytes(request, reply));
                // Either side can end the connection: the reply by closeAfter or the client by its
                // header. Otherwise the loop goes on to the next buffered request.
                if (reply.closeAfter || request.header("Connection").toLower() == "close") {
                    buffer.clear();
                    socket->disconnectFromHost();
                    return;
                }
                break;
            }
        }
    }

    std::shared_ptr<State> m_state;
    QTcpServer *m_server = nullptr;
};

LoopbackHttpServer::LoopbackHttpServer()
    : m_state(std::make_shared<State>())
    , m_thread(std::make_unique<QThread>())
{
    // The worker has no parent, since Qt does not move an object that has one to another thread.
    m_worker = new Worker(m_state);
    // Listening here, before the thread starts, makes the port known when the constructor returns.
    // If it fails, the port stays 0.
    if (m_worker->listen())
        m_port = m_worker->port();
    m_worker->moveToThread(m_thread.get());
    m_thread->setObjectName(QStringLiteral("loopback http"));
    m_thread->start();
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The sockets must be closed on the thread they live on, and the blocking call waits for that.
    // Destroying the server from a reply function would deadlock, as that thread would wait for
    // itself.
    QMetaObject::invokeMethod(
            m_worker, [worker = m_worker] { worker->shutDown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
}

bool LoopbackHttpServer::isListening() const
{
    // The port is set once in the constructor, so this stays true after stopListening.
    return m_port != 0;
}

quint16 LoopbackHttpServer::port() const
{
    return m_port;
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    // The path goes in last, so that percent signs in it, as in "a%20b", are not taken for place
    // markers.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

void LoopbackHttpServer::setReply(const QByteArray &method, const QByteArray &path, const Reply &reply)
{
    setReplies(method, path, {reply});
}

void LoopbackHttpServer::setReplies(const QByteArray &method, const QByteArray &path, const QList<Reply> &replies)
{
    QMutexLocker lock(&m_state->mutex);
    // A new Route replaces the whole old one: the sequence starts again at its first reply, and a
    // function set earlier is gone.
    State::Route route;
    route.replies = replies;
    m_state->routes.insert(State::routeKey(method, path), route);
}

void LoopbackHttpServer::setReplyFunction(const QByteArray &method, const QByteArray &path,
                                          std::function<Reply(const Request &)> reply)
{
    QMutexLocker lock(&m_state->mutex);
    State::Route route;
    route.function = std::move(reply);
    m_state->routes.insert(State::routeKey(method, path), route);
}

void LoopbackHttpServer::setDefaultReply(const Reply &reply)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->defaultReply = reply;
}

void LoopbackHttpServer::stopListening()
{
    // The port is closed when this returns. As in the destructor, calling it from a reply function
    // would deadlock.
    QMetaObject::invokeMethod(
            m_worker, [worker = m_worker] { worker->stopListening(); }, Qt::BlockingQueuedConnection);
}

QList<Request> LoopbackHttpServer::requests() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->requests;
}

int LoopbackHttpServer::requestCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->requests.size());
}

int LoopbackHttpServer::connectionCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->connections;
}

} // namespace testhttp
