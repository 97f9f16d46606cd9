/*
 * Turns the bytes of one connection into HTTP requests through a small state machine. feed()
 * buffers bytes until parseHead() finds a whole head, then takeBody() hands body bytes to the sink
 * or to memory until the announced length is reached. Every refusal ends in refuse(), which
 * records whether the connection can go on. The caller looks at the state after each feed, may set
 * a sink or refuse once the head is read, and calls takeRequest() to move on to bytes already
 * buffered for the next request.
 */
#include "modules/agents/solver/tools/HttpRequestReader.h"

#include <algorithm>
#include <utility>

namespace velnor::solver::local {

namespace {

// Decides whether the text can be a method or header name: at least one character, no blanks,
// control or non-ASCII bytes, and no separators. "Content-Length" passes, "Content Length" does
// not.
bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || QByteArrayView("()<>@,;:\\\"/[]?={}").contains(c))
            return false;
    }
    return true;
}

} // namespace

QByteArray HttpRequest::path() const
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray &name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&name](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

HttpRequestReader::HttpRequestReader(qint64 maxHeaderBytes, qint64 maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes)
    , maxBodyBytes_(maxBodyBytes)
{}

HttpRequestReader::State HttpRequestReader::feed(const QByteArray &bytes)
{
    // Until takeRequest() is called, later bytes are only stored, so a finished request is not
    // altered by what follows it. After a refusal that must close, they are never parsed.
    if (state_ == State::Complete || (state_ == State::Refused && mustClose_)) {
        buffer_.append(bytes);
        return state_;
    }
    if (state_ == State::NeedHead) {
        buffer_.append(bytes);
        return parseHead();
    }
    // Bytes that run past the body's end take the slower way: with 10 still to come and 25
    // arriving, takeBody() takes 10 and leaves 15 buffered as the start of the next request.
    if (buffer_.isEmpty() && bytes.size() <= remaining_) {
        // The common case of a large upload: the bytes are the body's, taken without a copy
        // through the buffer.
        if (!discarding_ && !keepBody(bytes))
            return refuse(sinkFailureStatus_, sinkReason_, true);
        remaining_ -= bytes.size();
        return takeBody(); // completes the request when that was its last byte
    }
    buffer_.append(bytes);
    return takeBody();
}

HttpRequestReader::State HttpRequestReader::parseHead()
{
    // Blank lines before a request line are allowed.
    qsizetype start = 0;
    while (start < buffer_.size() && (buffer_.at(start) == '\r' || buffer_.at(start) == '\n'))
        ++start;
    if (start > 0)
        buffer_.remove(0, start);
    qsizetype end = buffer_.indexOf("\r\n\r\n");
    qsizetype endLength = 4;
    // Bare line feeds end a head too, and whichever blank line comes first wins; otherwise a
    // "\r\n\r\n" inside the body could be taken for the head's end.
    if (const qsizetype bare = buffer_.indexOf("\n\n"); bare >= 0 && (end < 0 || bare < end)) {
        end = bare;
        endLength = 2;
    }
    if (end < 0) {
        if (buffer_.size() > maxHeaderBytes_)
            return refuse(431, "Request header fields too large", true);
        return state_;
    }
    // The check above covers a head still growing; this one covers a head that came whole but is
    // too long, its blank line included.
    if (end + endLength > maxHeaderBytes_)
        return refuse(431, "Request header fields too large", true);

    const QByteArray head = buffer_.left(end);
    buffer_.remove(0, end + endLength);
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);

    request_ = HttpRequest{};
    const QList<QByteArray> parts = lines.at(0).split(' ');
    if (parts.size() != 3 || !isToken(parts.at(0)) || parts.at(1).isEmpty() || !parts.at(2).startsWith("HTTP/1."))
        return refuse(400, "Malformed request line", true);
    request_.method = parts.at(0);
    request_.target = parts.at(1);
    const bool http10 = parts.at(2) == "HTTP/1.0";
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon)))
            return refuse(400, "Malformed header line", true);
        request_.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }

    const QByteArray connection = request_.header("Connection").toLower();
    // HTTP/1.1 connections stay open unless told to close, HTTP/1.0 ones close unless told to
    // stay.
    request_.closeAfter = connection.contains("close") || (http10 && !connection.contains("keep-alive"));
    request_.expectContinue = request_.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0;
    if (request_.hasHeader("Transfer-Encoding"))
        return refuse(411, "Send the body with a Content-Length", true);
    if (request_.hasHeader("Content-Length")) {
        bool valid = false;
        const QByteArray text = request_.header("Content-Length");
        for (const auto &[name, value] : request_.headers)
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 && value != text)
                return refuse(400, "Conflicting Content-Length headers", true);
        const qint64 length = text.toLongLong(&valid);
        // toLongLong() also accepts a sign, so "+5" would pass without this check. An empty value
        // passes the digit test but has already failed the conversion.
        const bool digitsOnly = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!valid || !digitsOnly || length < 0)
            return refuse(400, "Malformed Content-Length", true);
        if (length > maxBodyBytes_)
            return refuse(413, "The upload is larger than " + QByteArray::number(maxBodyBytes_) + " bytes", true);
        request_.contentLength = length;
    }
    remaining_ = request_.contentLength;
    state_ = State::HeadRead;
    // Body bytes may have come along with the head, and a request without a body is complete right
    // here, so HeadRead may never be seen by the caller.
    return takeBody();
}

HttpRequestReader::State HttpRequestReader::takeBody()
{
    const qint64 take = std::min<qint64>(remaining_, buffer_.size());
    if (take > 0) {
        if (!discarding_ && !keepBody(QByteArrayView(buffer_.constData(), qsizetype(take))))
            return refuse(sinkFailureStatus_, sinkReason_, true);
        buffer_.remove(0, qsizetype(take));
        remaining_ -= take;
    }
    if (remaining_ > 0)
        return state_;
    // The refusal held back by refuseAfterHead() takes effect now that the body is skipped: the
    // buffer starts at the next request, so only the client's own wish closes the connection.
    if (discarding_) {
        discarding_ = false;
        return refuse(pendingStatus_, pendingReason_, request_.closeAfter);
    }
    state_ = State::Complete;
    return state_;
}

bool HttpRequestReader::keepBody(QByteArrayView bytes)
{
    if (!sink_) {
        request_.body.append(bytes);
        return true;
    }
    return sink_(bytes, sinkReason_);
}

HttpRequestReader::State HttpRequestReader::setBodySink(BodySink sink, int failureStatus)
{
    if (state_ != State::HeadRead && state_ != State::Complete)
        return state_;
    sink_ = std::move(sink);
    sinkFailureStatus_ = failureStatus;
    if (!request_.body.isEmpty()) {
        // Body bytes read before the sink was set go to it first, which keeps the body in order,
        // and they no longer use memory in the request.
        const QByteArray read = std::exchange(request_.body, QByteArray());
        if (!sink_(read, sinkReason_))
            return refuse(sinkFailureStatus_, sinkReason_, true);
    }
    return state_;
}

HttpRequestReader::State HttpRequestReader::refuseAfterHead(int status, const QByteArray &reason)
{
    if (state_ == State::Complete) {
        // The body came with the head: it is dropped as it is.
        request_.body.clear();
        return refuse(status, reason, request_.closeAfter);
    }
    if (state_ != State::HeadRead)
        return state_;
    discarding_ = true;
    pendingStatus_ = status;
    pendingReason_ = reason;
    request_.body.clear();
    request_.body.squeeze();
    return takeBody();
}

HttpRequestReader::State HttpRequestReader::refuse(int status, const QByteArray &reason, bool close)
{
    refusalStatus_ = status;
    refusalReason_ = reason;
    mustClose_ = close;
    state_ = State::Refused;
    return state_;
}

HttpRequest HttpRequestReader::takeRequest()
{
    HttpRequest done = std::move(request_);
    request_ = HttpRequest{};
    sink_ = nullptr;
    remaining_ = 0;
    refusalStatus_ = 0;
    refusalReason_.clear();
    // The state stays Refused here: the end of the body is unknown, so no next request can be
    // found in the buffer.
    if (state_ == State::Refused && mustClose_)
        return done;
    state_ = State::NeedHead;
    // The next head may be buffered whole already, and no further bytes need arrive to trigger a
    // feed. The caller must therefore read state() again after taking a request.
    if (!buffer_.isEmpty())
        parseHead();
    return done;
}

QByteArray httpReasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace velnor::solver::local
