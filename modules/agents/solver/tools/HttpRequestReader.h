#pragma once

// Reads HTTP/1.1 requests from a connection's bytes for the local solving service, within limits:
// a request line and headers of at most `maxHeaderBytes`, a body of at most `maxBodyBytes` given
// by "Content-Length" (no chunked coding: such a request is answered 411). The reader is fed the
// bytes as they arrive and says, after each feed, whether it holds a whole request's head, a whole
// request, or a reason to refuse it. A body is kept in memory unless a sink takes it (an upload's
// goes to a file as it arrives). A request with two different "Content-Length" values is refused. A refused request's
// answer is the caller's; the reader can skip the body of a request that was refused after its head was read, so that
// the connection stays usable.

#include <QByteArray>
#include <QList>
#include <QPair>

#include <functional>

namespace velnor::solver::local {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent, with any query
    HeaderList headers;
    QByteArray body; // empty when a sink took it
    qint64 contentLength = 0;
    bool expectContinue = false; // "Expect: 100-continue"
    bool closeAfter = false;     // "Connection: close" or HTTP/1.0 without keep-alive

    QByteArray path() const;
    // The value of the first header named `name` (without case), or a null array.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

class HttpRequestReader
{
public:
    enum class State {
        NeedHead, // more bytes are needed for the request line and headers
        HeadRead, // the head is complete; the body is being read (see expectContinue)
        Complete, // a whole request: take it with takeRequest()
        Refused,  // the request cannot be served: refusalStatus() and refusalReason() say why
    };

    HttpRequestReader(qint64 maxHeaderBytes, qint64 maxBodyBytes);

    // Adds bytes from the connection; returns the state after them. Bytes beyond a complete
    // request stay buffered for the next one.
    State feed(const QByteArray &bytes);
    State state() const { return state_; }
    // Bytes of a request not taken yet are held (the start of the next head, while NeedHead).
    bool holdsBytes() const { return !buffer_.isEmpty(); }
    // The request read so far (its head once HeadRead).
    const HttpRequest &request() const { return request_; }
    // Hands out the complete request and starts reading the next one from the buffered bytes.
    HttpRequest takeRequest();

    int refusalStatus() const { return refusalStatus_; }
    QByteArray refusalReason() const { return refusalReason_; }
    // True when the connection cannot carry a further request after the refusal (the body's end
    // is unknown or too far away to skip).
    bool mustClose() const { return mustClose_; }

    // Refuses the request whose head was read: its body is read and dropped, and state() turns
    // Refused once it has been (at once when it has none, or came whole with the head). Used for hints that do not
    // parse.
    State refuseAfterHead(int status, const QByteArray &reason);
    // True while a refused request's body is being read to be dropped (state() is HeadRead).
    bool discarding() const { return discarding_; }

    // From now until the request is taken, its body goes to `sink` (what was read of it already
    // first) instead of request().body. A sink that returns false refuses the request with
    // `failureStatus` and its reason, and the connection is to be closed.
    using BodySink = std::function<bool(QByteArrayView bytes, QByteArray &reason)>;
    State setBodySink(BodySink sink, int failureStatus = 500);

private:
    State parseHead();
    State takeBody();
    State refuse(int status, const QByteArray &reason, bool close);
    bool keepBody(QByteArrayView bytes);

    qint64 maxHeaderBytes_;
    qint64 maxBodyBytes_;
    QByteArray buffer_;
    HttpRequest request_;
    State state_ = State::NeedHead;
    bool discarding_ = false; // reading a refused request's body only to drop it
    qint64 remaining_ = 0;    // body bytes still to come
    int refusalStatus_ = 0;
    QByteArray refusalReason_;
    bool mustClose_ = false;
    int pendingStatus_ = 0;
    QByteArray pendingReason_;
    BodySink sink_;
    int sinkFailureStatus_ = 500;
    QByteArray sinkReason_;
};

// The reason phrase of the status codes the service answers with.
QByteArray httpReasonPhrase(int status);

} // namespace velnor::solver::local
