#pragma once

// An HTTP/1.1 server on 127.0.0.1 for tests of the application's web clients. It listens on a
// free port, answers each request with the reply scripted for its method and path, and records
// every request (method, target, headers, raw body, arrival time) in the order it was read.
//
// Threads: the server runs on a thread of its own with its own event loop, so that a test whose
// thread blocks (a fetch waiting on a worker, a busy GUI thread) is still answered. Scripting and
// reading the records may happen on any thread; each takes the server's lock. A reply function
// runs on the server's thread.
//
// Kinds of reply: an ordinary response (status, headers, body; "Content-Length" is added), raw
// bytes written as they are (to send a truncated or malformed response), "never answer" (the
// request is read and the connection held open without a byte until the server stops) and "close
// at once" (the request is read and the connection closed without a response).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class QThread;

namespace testhttp {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Request
{
    QByteArray method;
    // The request target as sent, with its query ("/simbad/sim-script?script=...").
    QByteArray target;
    // Header names and values in the order sent, names as sent.
    Headers headers;
    // The body after any chunked transfer coding was removed.
    QByteArray body;
    // When its last byte was read.
    std::chrono::steady_clock::time_point arrival;
    // The number of the connection that carried it (1 for the first accepted).
    int connection = 0;

    // The target without its query.
    QByteArray path() const;
    // The query without its "?", still percent-encoded.
    QByteArray query() const;
    // The value of the first header named `name` (without case), or a null array.
    QByteArray header(const QByteArray &name) const;
};

struct Reply
{
    enum class Kind { Respond, Raw, NeverAnswer, CloseAtOnce };
    Kind kind = Kind::Respond;
    int status = 200;
    Headers headers;
    // The body of a response, or the bytes of a raw reply.
    QByteArray body;
    // Closes the connection after the response ("Connection: close").
    bool closeAfter = false;

    static Reply ok(const QByteArray &body, const QByteArray &contentType = "text/plain; charset=utf-8");
    static Reply withStatus(int status, const QByteArray &body = {});
    // Bytes written as they are; the connection is closed after them.
    static Reply raw(const QByteArray &bytes);
    static Reply neverAnswer();
    static Reply closeAtOnce();
};

class LoopbackHttpServer
{
public:
    // Listens on 127.0.0.1 at a free port; `isListening` says whether it could.
    LoopbackHttpServer();
    // Stops the server: held and open connections are closed.
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    QUrl url(const QString &path = QStringLiteral("/")) const;

    // Scripts the replies to `method` at `path` (the target without its query): each request takes
    // the next reply; the last one answers every further request.
    void setReply(const QByteArray &method, const QByteArray &path, const Reply &reply);
    void setReplies(const QByteArray &method, const QByteArray &path, const QList<Reply> &replies);
    // Answers `method` at `path` with what `reply` makes of the request (on the server's thread).
    void setReplyFunction(const QByteArray &method, const QByteArray &path,
                          std::function<Reply(const Request &)> reply);
    // The reply to requests nothing above scripts: 404 with an empty body unless set.
    void setDefaultReply(const Reply &reply);

    // Stops listening: further connections are refused. Open connections stay.
    void stopListening();

    // Every request read so far, in order.
    QList<Request> requests() const;
    int requestCount() const;
    // Connections accepted so far.
    int connectionCount() const;

private:
    class Worker;
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr;
    quint16 m_port = 0;
};

} // namespace testhttp
