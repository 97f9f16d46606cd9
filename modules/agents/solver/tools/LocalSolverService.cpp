/*
 * Answers a small HTTP interface through which clients upload frames, have them solved one at a
 * time and poll for the outcome. Bytes go from readFrom() into the connection's request reader;
 * checkHead() judges a head before its body is stored, and serve() answers the whole request. An
 * accepted upload moves from the waiting queue to the single solving slot and on to a bounded list
 * of ended ones, driven by startNext() and finish(). heldBytes_ counts the bodies of connections
 * and uploads together, and each reservation passes on with its file. listen() has to succeed
 * before anything is served.
 */
#include "modules/agents/solver/tools/LocalSolverService.h"

#include "modules/agents/solver/IndexFiles.h"
#include "modules/agents/solver/tools/FrameProbe.h"
#include "modules/agents/solver/tools/HttpRequestReader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrlQuery>

#include <cmath>
#include <functional>
#include <limits>

#include <sys/socket.h>

namespace velnor::solver::local {

namespace {

// A number header: finite, written as a C number (no blanks, no hex).
std::optional<double> numberHeader(const QByteArray &value)
{
    static const QRegularExpression form(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
    if (!form.match(QString::fromLatin1(value)).hasMatch())
        return std::nullopt;
    bool valid = false;
    const double number = value.toDouble(&valid);
    if (!valid || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Any number of digits: a whole number too large for its hint is refused by the hints' range
// check, which names the range, not here as if it were no whole number.
std::optional<double> wholeHeader(const QByteArray &value)
{
    static const QRegularExpression form(QStringLiteral("^[+-]?\\d+$"));
    if (!form.match(QString::fromLatin1(value)).hasMatch())
        return std::nullopt;
    bool valid = false;
    const double number = value.toDouble(&valid);
    // A 400-digit number becomes the largest double, or the lowest with a minus sign, so it keeps
    // its sign and fails the later range check.
    if (!valid || !std::isfinite(number)) // more digits than a double holds
        return value.startsWith('-') ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max();
    return number;
}

QString outcomeText(SolveOutcome outcome)
{
    switch (outcome) {
    case SolveOutcome::Solved: return QStringLiteral("solved");
    case SolveOutcome::Failed: return QStringLiteral("failed");
    case SolveOutcome::TimedOut: return QStringLiteral("timed out");
    case SolveOutcome::Aborted: return QStringLiteral("aborted");
    case SolveOutcome::Replaced: return QStringLiteral("replaced");
    }
    return {};
}

} // namespace

// What the service knows about one client socket. It is shared so that readFrom() can go on using
// it after drop() has erased its map entry. While body is set, reserved is the part of heldBytes_
// that this connection answers for; releaseBody() gives up both together.
struct LocalSolverService::Connection
{
    explicit Connection(qint64 maxBody)
        : reader(kMaxHeaderBytes, maxBody)
    {}
    HttpRequestReader reader;
    bool headChecked = false; // the head of the request being read was looked at
    bool continueSent = false;
    bool closing = false;    // answered for the last time; what still comes is dropped
    qint64 waitingSince = 0; // since when it has sent no request: the start of its idleness or of its head
    bool inHead = false;     // bytes of a head have come, the head is not whole yet
    QTimer *headTimer = nullptr;
    // An upload's body on its way to a file (removed with it), and the bytes reserved for it.
    std::unique_ptr<QTemporaryFile> body;
    qint64 reserved = 0;
};

// One accepted frame from its upload until it is forgotten. It sits in exactly one place at a time
// between calls: waiting_, solving_ or ended_. The frame's file and its bytes are given up when
// the solve ends, while the phase, message and result stay for status requests.
struct LocalSolverService::Upload
{
    quint64 number = 0;
    QByteArray id;
    QHostAddress peer;
    QString fileName;
    std::unique_ptr<QTemporaryFile> file; // the body, until the solve ended (removed with it)
    qint64 bytes = 0;                     // its size, held in heldBytes_ until then
    QString unreadable;                   // why its frame's size could not be read: it fails without a solve
    SolveHints hints;
    QStringList indexFiles;
    Phase phase = Phase::Waiting;
    QString message;
    SolveResult result;
};

// Reads the solve hints out of the request's headers and stops at the first error, so the client
// is told of one problem at a time. Headers not sent leave the defaults of the hints as they are.
// It depends on the head alone, which is why checkHead() can call it before the body comes and
// serve() can call it again with the same result.
HintHeaders hintsFromHeaders(const HttpRequest &request)
{
    HintHeaders out;
    auto number = [&](const char *name, double &target, bool whole) {
        // Once an error is set, later calls do nothing, so the first bad header is the one
        // reported.
        if (!out.error.isEmpty() || !request.hasHeader(name))
            return;
        const QByteArray value = request.header(name);
        const auto parsed = whole ? wholeHeader(value) : numberHeader(value);
        if (!parsed)
            out.error = QStringLiteral("Bad header %1: \"%2\" is not a %3")
                                .arg(QLatin1String(name), QString::fromLatin1(value.left(64)),
                                     whole ? QStringLiteral("whole number") : QStringLiteral("number"));
        else
            target = *parsed;
    };
    double raDeg = 0;
    number("ra_center", raDeg, false);
    number("dec_center", out.hints.decDeg, false);
    number("radius", out.hints.radiusDeg, false);
    number("downsample_factor", out.hints.downsample, true);
    number("cpulimit", out.hints.cpuLimitSeconds, true);
    number("depth", out.hints.depth, true);
    if (!out.error.isEmpty())
        return out;
    // Half a position is no position: without this check a lone ra_center would be paired with the
    // default declination.
    if (request.hasHeader("ra_center") != request.hasHeader("dec_center")) {
        out.error = QStringLiteral("Bad headers: ra_center and dec_center go together");
        return out;
    }
    if (request.hasHeader("radius") && !request.hasHeader("ra_center")) {
        out.error = QStringLiteral("Bad headers: radius needs ra_center and dec_center");
        return out;
    }
    // Checked in degrees, before the conversion to hours, so that the message names the header and
    // the unit the client used.
    if (request.hasHeader("ra_center") && (raDeg < 0 || raDeg > 360)) {
        out.error = QStringLiteral("Bad header ra_center: must be between 0 and 360");
        return out;
    }
    // 15 degrees make one hour of right ascension: 180 degrees become 12 hours. statusObject()
    // converts back the same way.
    out.hints.raHours = raDeg / 15.0;
    if (request.hasHeader("parity")) {
        const QByteArray parity = request.header("parity").toLower();
        if (parity == "pos")
            out.hints.parity = 1;
        else if (parity == "neg")
            out.hints.parity = -1;
        else if (parity == "both")
            out.hints.parity = 0;
        else {
            out.error = QStringLiteral("Bad header parity: \"%1\" is not pos, neg or both")
                                .arg(QString::fromLatin1(request.header("parity").left(64)));
            return out;
        }
    }
    // The common range check runs last, on the converted values. Whole numbers that wholeHeader()
    // cut to the limits of a double are caught here.
    if (const auto problem = checkHints(out.hints))
        out.error = QStringLiteral("Bad hint: %1").arg(*problem);
    return out;
}

// Takes the client's file name from a Content-Disposition value, or returns an empty string when
// there is none. The name is used for messages and for the format, and the upload's own file on
// disk is not named after it.
QString dispositionFileName(const QByteArray &value)
{
    static const QRegularExpression quoted(QStringLiteral("filename\\s*=\\s*\"([^\"]*)\""),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bare(QStringLiteral("filename\\s*=\\s*([^;\\s]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromUtf8(value);
    // The quoted form is tried first, because the bare pattern stops at a blank: from filename="M
    // 31.fits" it would take only the quote and the M.
    QRegularExpressionMatch match = quoted.match(text);
    if (!match.hasMatch())
        match = bare.match(text);
    if (!match.hasMatch())
        return {};
    // Only the last path element: a name, never a place.
    return match.captured(1).section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
}

// Counts from the first dot, so a double ending stays whole: "m31.FITS.gz" gives ".fits.gz". A
// name without a dot gives an empty format.
QString formatOfFileName(const QString &fileName)
{
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot).toLower();
}

// Starts the clock and looks for index files, but opens no port and makes no engine; that is left
// to listen(), which can report a failure.
LocalSolverService::LocalSolverService(ServiceSettings settings, QObject *parent)
    : QObject(parent)
    , settings_(std::move(settings))
    , clock_(std::make_unique<QElapsedTimer>())
{
    clock_->start();
    for (const IndexFile &file : findIndexFiles(settings_.indexFolders))
        indexFiles_ << file.path;
}

LocalSolverService::~LocalSolverService()
{
    // The engine stops its solve and joins its worker; an answer still posted to us is dropped
    // with this object.
    const std::shared_ptr<Upload> solving = solving_;
    // The copy taken above keeps the upload alive, so that its phase can be looked at after the
    // engine has stopped. It is still Busy unless finish() ran for it, and then the log gets its
    // last line about this solve.
    engine_.reset();
    if (solving && solving->phase == Phase::Busy)
        emit logLine(QStringLiteral("solve %1 aborted: the service stopped").arg(solving->number));
}

// Sets up the upload folder, the listening socket and the engine in that order, and stops at the
// first failure with the reason in error_. The engine comes last, so it is not made when the port
// cannot be opened.
bool LocalSolverService::listen()
{
    const QString base = settings_.uploadBase.isEmpty() ? QDir::tempPath() : settings_.uploadBase;
    uploadFolder_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/velnor-local-solver-XXXXXX"));
    if (!uploadFolder_->isValid()) {
        error_ = QStringLiteral("cannot make a folder for the uploads in %1: %2")
                         .arg(base, uploadFolder_->errorString());
        return false;
    }
    server_ = new QTcpServer(this);
    server_->setMaxPendingConnections(kMaxConnections);
    if (!server_->listen(settings_.listenAddress, settings_.port)) {
        error_ = server_->errorString();
        return false;
    }
    connect(server_, &QTcpServer::newConnection, this, &LocalSolverService::accept);
    engine_ = std::make_unique<SolverEngine>(settings_.engine);
    return true;
}

// With port 0 in the settings the system picks a free port, and this tells which. It is 0 before
// listen().
quint16 LocalSolverService::port() const
{
    return server_ ? server_->serverPort() : 0;
}

// Milliseconds since the service was made, from a clock that only serves to compare waiting times
// with each other; it is not a time of day.
qint64 LocalSolverService::now() const
{
    return clock_->elapsed();
}

// Takes every pending connection in one go, since one signal may stand for several. Each gets two
// timers owned by its socket, so they end with it: one for silence and one for a head that takes
// too long.
void LocalSolverService::accept()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        // makeRoom() is tried only when the table is full, so idle clients are left alone while
        // there is space.
        if (connections_.size() >= kMaxConnections && !makeRoom()) {
            // Every connection is busy with a body or an answer: the newcomer is told so.
            const QByteArray json =
                    QJsonDocument(QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                              {QStringLiteral("errormessage"),
                                               QStringLiteral("The service is busy with %1 connections; "
                                                              "try again later")
                                                       .arg(kMaxConnections)}})
                            .toJson(QJsonDocument::Compact);
            socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // This socket was never put into connections_, so drop() does not know it and it has
            // to end on its own. As the timer's context is the socket, nothing fires once the
            // socket is deleted.
            QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
            continue;
        }
        // What Qt reads ahead of us stays small: the rest waits in the kernel until it is taken.
        socket->setReadBufferSize(kReadAheadBytes);
        auto connection = std::make_shared<Connection>(settings_.maxUploadBytes);
        connection->waitingSince = now();
        connections_.insert(socket, connection);
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(settings_.idleTimeoutMs);
        // abort() makes the socket report that it is disconnected, and that signal leads to
        // drop(), which cleans up the table.
        connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        idle->start();
        connection->headTimer = new QTimer(socket);
        connection->headTimer->setSingleShot(true);
        connection->headTimer->setInterval(settings_.headTimeoutMs);
        connect(connection->headTimer, &QTimer::timeout, this, [this, socket] {
            // The entry is looked up when the timer fires instead of being captured, because the
            // connection may have been dropped or may be closing by then.
            const auto it = connections_.find(socket);
            if (it == connections_.end() || it.value()->closing)
                return;
            emit logLine(QStringLiteral("closed a connection whose request head was not whole within %1 s")
                                 .arg(settings_.headTimeoutMs / 1000.0));
            reply(socket, 408,
                  QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                              {QStringLiteral("errormessage"),
                               QStringLiteral("The request's head did not come whole within %1 s")
                                       .arg(settings_.headTimeoutMs / 1000.0)}},
                  true);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, idle] {
            // Each arrival starts the idle time afresh, so a slow upload lives as long as bytes
            // keep coming. The head timer is left alone here.
            idle->start();
            readFrom(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    }
}

// Closes one connection to let a new one in, or returns false when none may be closed. It returns
// only after the victim is out of connections_, so the caller can insert at once.
bool LocalSolverService::makeRoom()
{
    // The connection that has gone longest without sending a request: one that is closing
    // anyway first, then the idle ones and those whose head is not whole yet, by the time they
    // have waited. One receiving a body or waiting for its answer is never chosen.
    QTcpSocket *victim = nullptr;
    qint64 oldest = std::numeric_limits<qint64>::max();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        const Connection &c = *it.value();
        const bool inBody = c.reader.state() == HttpRequestReader::State::HeadRead;
        if (!c.closing && inBody)
            continue;
        // -1 sorts before any clock value, so a closing connection goes first. With waiting times
        // since 500 and 200 and none closing, the one since 200 is chosen.
        const qint64 since = c.closing ? -1 : c.waitingSince;
        if (since < oldest) {
            oldest = since;
            victim = it.key();
        }
    }
    if (!victim)
        return false;
    emit logLine(QStringLiteral("closed the connection from %1 that waited longest without a request, to make "
                                "room for a new one")
                         .arg(victim->peerAddress().toString()));
    victim->abort();
    // abort() may already have led here through the disconnected signal; drop() then finds no
    // entry and returns. The pointer is still valid, because sockets are deleted later, from the
    // event loop.
    drop(victim);
    return true;
}

// Deletes the body file and returns its reserved bytes to the common count. Calling it twice does
// no harm: the reservation is 0 after the first call, and also after takeUpload() has moved the
// body on.
void LocalSolverService::releaseBody(Connection &connection)
{
    connection.body.reset();
    heldBytes_ -= connection.reserved;
    connection.reserved = 0;
}

// The one place where a connection leaves the table. The body is released before the entry goes,
// since the entry may hold the last reference to it; without that its bytes would stay counted in
// heldBytes_ for good.
void LocalSolverService::drop(QTcpSocket *socket)
{
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    releaseBody(*it.value());
    connections_.erase(it);
    // No more signals from this socket reach the service while it waits to be deleted.
    socket->disconnect(this);
    socket->deleteLater();
}

// True when no token is set, or when the header is exactly "Bearer " followed by the token, with
// the same case and spacing.
bool LocalSolverService::authorized(const HttpRequest &request) const
{
    if (settings_.token.isEmpty())
        return true;
    const QByteArray given = request.header("Authorization");
    const QByteArray wanted = "Bearer " + settings_.token;
    // Compared in a time that does not tell how much of it matched.
    unsigned difference = given.size() == wanted.size() ? 0u : 1u;
    // The loop runs over the whole expected text whatever was sent. Bytes missing from a short
    // value count as 0, and a different length has already set the difference, so a longer value
    // that begins with the right text fails as well.
    for (qsizetype i = 0; i < wanted.size(); ++i)
        difference |= unsigned(uchar(wanted.at(i)) ^ uchar(i < given.size() ? given.at(i) : 0));
    return difference == 0;
}

// Answers and closes without reading the body, for a client that has been told not to send it.
void LocalSolverService::refuseNow(QTcpSocket *socket, int status, const QString &path, const QString &text)
{
    // Status polls are answered "failed" so that a client polling ends; other requests "error".
    const bool statusPoll = path == QLatin1String("/api/status");
    reply(socket, status,
          statusPoll
                  ? QJsonObject{{QStringLiteral("status"), QStringLiteral("failed")}, {QStringLiteral("message"), text}}
                  : QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                {QStringLiteral("errormessage"), text}},
          true);
}

// Decides about a request from its head, before its body is stored. False means that an answer was
// sent and the connection is ending, so the caller must stop. True means go on with the reader's
// state, which may have changed: a refusal that skips the body also returns true and shows up as
// discarding or Refused.
bool LocalSolverService::checkHead(QTcpSocket *socket, Connection &connection)
{
    HttpRequestReader &reader = connection.reader;
    const HttpRequest &head = reader.request();
    const QString path = QString::fromUtf8(head.path());
    // A refusal before the body: at once to a client waiting for "100 Continue" (which then
    // sends no body, and the connection ends), else once its body has been read and dropped (the
    // connection stays usable).
    auto refuse = [&](int status, const QString &text) {
        if (head.expectContinue && head.contentLength > 0) {
            refuseNow(socket, status, path, text);
            return false;
        }
        reader.refuseAfterHead(status, text.toUtf8());
        return true;
    };
    // The token comes first, so a client without it learns nothing about hints, queue or space.
    if (!authorized(head))
        return refuse(401, head.hasHeader("Authorization") ? QStringLiteral("The token does not match the service's")
                                                           : QStringLiteral("The service wants a token"));
    // A header that may come once, given twice with different values, leaves the request unclear.
    static const char *const single[] = {
            "Content-Disposition", "Authorization", "Expect",   "Host", "ra_center", "dec_center", "radius",
            "downsample_factor",   "parity",        "cpulimit", "depth"};
    // The same value given twice is let through: two equal "radius" headers pass, 5 and 6 do not.
    for (const char *name : single) {
        const QByteArray first = head.header(name);
        for (const auto &[key, value] : head.headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0 && value != first)
                return refuse(400, QStringLiteral("Conflicting %1 headers").arg(QLatin1String(name)));
    }
    const bool upload = head.path() == "/api/upload" && (head.method == "PUT" || head.method == "POST");
    if (!upload) {
        // Nothing else takes a body: a large one is read and dropped, never kept.
        if (head.contentLength > kMaxHeaderBytes)
            return refuse(413, QStringLiteral("No body of %1 bytes is taken here").arg(head.contentLength));
        return true;
    }
    const HintHeaders hints = hintsFromHeaders(head);
    if (!hints.error.isEmpty())
        return refuse(400, hints.error);
    // The queue and the space are checked before a file is made, so a full service spends no disk
    // on the upload. The frame being solved is not in waiting_ and does not count.
    if (qint64(waiting_.size()) >= settings_.maxWaiting)
        return refuse(
                503,
                QStringLiteral("%1 images are waiting to be solved already; try again later").arg(waiting_.size()));
    // The announced length is counted in full before the first byte comes. With a limit of 100 and
    // 70 held, an upload of 30 fits exactly and one of 40 is refused.
    if (heldBytes_ + head.contentLength > settings_.maxHeldBytes)
        return refuse(503, QStringLiteral("The service holds as many uploads as it can (%1 bytes); try again "
                                          "later")
                                   .arg(settings_.maxHeldBytes));
    // An empty upload gets no file; serve() sees the missing body and answers 400.
    if (head.contentLength == 0)
        return true;
    // Unnamed where the file system allows it: what a crash leaves behind goes with the process.
    auto file = std::make_unique<QTemporaryFile>(uploadFolder_->path() + QStringLiteral("/upload-XXXXXX"));
    if (!file->open()) {
        const QString why = QStringLiteral("Cannot store the upload: %1").arg(file->errorString());
        emit logLine(why);
        return refuse(500, why);
    }
    // Reserved now, so that uploads arriving side by side cannot each pass the check above for the
    // same free space.
    connection.reserved = head.contentLength;
    heldBytes_ += connection.reserved;
    QFile *raw = file.get();
    connection.body = std::move(file);
    // The sink holds a bare pointer, while the connection owns the file. takeRequest() clears the
    // sink, so it has to run before the file is handed to an upload. Bytes that came with the head
    // are written during this call, and a failed write turns the reader Refused, which the caller
    // sees in its state.
    reader.setBodySink([raw](QByteArrayView bytes, QByteArray &reason) {
        // Written through at once: what came is on disk, not in a buffer of ours.
        if (raw->write(bytes.data(), bytes.size()) == bytes.size() && raw->flush())
            return true;
        reason = "Cannot store the upload: " + raw->errorString().toUtf8();
        return false;
    });
    return true;
}

// Feeds what has come to the reader and acts on its state until more bytes are needed. One read
// may hold the end of a body and several further requests, so the loop goes round once for each
// step: check the head, answer a refusal, or serve and take the next.
void LocalSolverService::readFrom(QTcpSocket *socket)
{
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    // A copy of the shared pointer, since drop() can erase the table entry in the middle of the
    // loop while the reader is still in use.
    const std::shared_ptr<Connection> connection = it.value();
    if (connection->closing) {
        socket->readAll();
        return;
    }
    HttpRequestReader &reader = connection->reader;
    const QByteArray bytes = socket->readAll();
    // Only the first bytes of a head start its timer. With a limit of 10 s, a client that sends
    // one byte at 0 s and another at 9 s is still answered 408 at 10 s.
    if (reader.state() == HttpRequestReader::State::NeedHead && !connection->inHead && !bytes.isEmpty()) {
        connection->inHead = true;
        connection->waitingSince = now();
        connection->headTimer->start();
    }
    auto state = reader.feed(bytes);
    for (;;) {
        if (state != HttpRequestReader::State::NeedHead && connection->inHead) {
            connection->inHead = false;
            connection->headTimer->stop();
        }
        // A request without a body, or one that came in a single read, is Complete at once; it has
        // to pass checkHead() here before it can be served below.
        if (state == HttpRequestReader::State::HeadRead ||
            (state == HttpRequestReader::State::Complete && !connection->headChecked)) {
            if (reader.discarding())
                return; // the rest of a refused body is still to come
            if (!connection->headChecked) {
                connection->headChecked = true;
                if (!checkHead(socket, *connection))
                    return;
                // checkHead() may have set a sink or refused the request, so the state from before
                // the call no longer holds.
                state = reader.state();
                continue;
            }
            // Reached only after the head was accepted and while body bytes are missing. The flag
            // keeps the line from being sent again with each later read.
            if (reader.request().expectContinue && !connection->continueSent) {
                connection->continueSent = true;
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        if (state == HttpRequestReader::State::Refused) {
            // Read before takeRequest(), which replaces the request and its refusal.
            const bool close = reader.mustClose() || reader.request().closeAfter;
            const int status = reader.refusalStatus();
            const QString text = QString::fromUtf8(reader.refusalReason());
            // A sink that failed leaves a partly written file and its full reservation behind;
            // both go before the answer is sent.
            releaseBody(*connection);
            // The same choice as in refuseNow(): a poll with a wrong token reads "failed" and
            // ends, instead of being repeated.
            if (status == 401 && reader.request().path() == "/api/status")
                reply(socket, status,
                      QJsonObject{{QStringLiteral("status"), QStringLiteral("failed")},
                                  {QStringLiteral("message"), text}},
                      close);
            else
                reply(socket, status,
                      QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                  {QStringLiteral("errormessage"), text}},
                      close);
            if (close)
                return;
            connection->continueSent = false;
            connection->headChecked = false;
            // Only the step to the next request matters here; the refused one is thrown away.
            reader.takeRequest();
            connection->waitingSince = now();
            state = reader.state();
            // The next head has begun in bytes already read, so no new arrival will start its
            // timer. Without this a client could leave half a head waiting under the longer idle
            // limit alone.
            if (state == HttpRequestReader::State::NeedHead && !connection->inHead && reader.holdsBytes()) {
                connection->inHead = true;
                connection->headTimer->start();
            }
            continue;
        }
        if (state == HttpRequestReader::State::Complete) {
            const bool close = reader.request().closeAfter;
            // Taken before serve(), so the sink is gone when takeUpload() moves the file away. The
            // reader may already hold the next head after this, and therefore both per-request
            // flags are reset as well.
            const HttpRequest request = reader.takeRequest();
            connection->continueSent = false;
            connection->headChecked = false;
            connection->waitingSince = now();
            serve(socket, *connection, request);
            // Requests behind one that closes the connection are not answered, and a socket
            // dropped while it was being served must not be touched again.
            if (close || !connections_.contains(socket))
                return;
            state = reader.state();
            if (state == HttpRequestReader::State::NeedHead && !connection->inHead && reader.holdsBytes()) {
                // Bytes of the next request came with this one.
                connection->inHead = true;
                connection->headTimer->start();
            }
            continue;
        }
        return;
    }
}

// Sends one JSON answer. With close set it also starts the end of the connection, which releases a
// body still held there; takeUpload() therefore moves the file out before it calls this.
void LocalSolverService::reply(QTcpSocket *socket, int status, const QJsonObject &body, bool close)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + "\r\n";
    head += "Content-Type: application/json\r\n";
    // The length is that of the UTF-8 bytes, not of the characters: an "é" in a message counts as
    // 2.
    head += "Content-Length: " + QByteArray::number(json.size()) + "\r\n";
    head += "Cache-Control: no-store\r\n";
    if (status == 401)
        head += "WWW-Authenticate: Bearer\r\n";
    if (close)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head + json);
    if (close)
        closeGently(socket);
}

void LocalSolverService::closeGently(QTcpSocket *socket)
{
    // Closing a socket with unread bytes resets the connection, and a client still sending (the
    // rest of a refused upload) may then lose the answer. So the sending side is shut once the
    // answer is out, and what the client still sends is read and dropped until it closes, for at
    // most kLingerMs.
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    // From here on readFrom() throws away what arrives, and makeRoom() takes this connection
    // first.
    it.value()->closing = true;
    it.value()->headTimer->stop();
    releaseBody(*it.value());
    auto shutWhenWritten = [socket] {
        // Shutting down while bytes wait in Qt's buffer would cut the answer short, so it happens
        // only when that buffer is empty. Reading goes on, since only the sending side is closed.
        if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, shutWhenWritten);
    socket->flush();
    // flush() may have written everything already, and then no later signal needs to come; this
    // call covers that case.
    shutWhenWritten();
    QPointer<QTcpSocket> guard(socket);
    // The guard turns null if the socket is deleted within the time, and drop() does nothing for
    // one that has left the table.
    QTimer::singleShot(kLingerMs, this, [this, guard] {
        if (guard && connections_.contains(guard.data()))
            guard->abort();
        if (guard)
            drop(guard.data());
    });
}

// Answers a whole request whose head has passed checkHead(), so the token is not looked at again.
// Each path ends in one answer. Only an upload that gets through all checks reaches takeUpload();
// errors release the body first, so its file and reservation do not stay with an open connection.
void LocalSolverService::serve(QTcpSocket *socket, Connection &connection, const HttpRequest &request)
{
    const bool close = request.closeAfter;
    const QByteArray path = request.path();
    auto error = [&](int status, const QString &text) {
        releaseBody(connection);
        reply(socket, status,
              QJsonObject{{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("errormessage"), text}},
              close);
    };
    if (request.method == "HEAD") {
        // An answer to HEAD carries no body, so not the JSON error either.
        socket->write(QByteArray("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n") +
                      (close ? "Connection: close\r\n\r\n" : "\r\n"));
        if (close)
            closeGently(socket);
        return;
    }
    if (path == "/api/status") {
        if (request.method != "GET")
            return error(405, QStringLiteral("Use GET for /api/status"));
        return reply(socket, 200, statusObject(request, socket->peerAddress()), close);
    }
    if (path == "/api/upload") {
        if (request.method != "PUT" && request.method != "POST")
            return error(405, QStringLiteral("Use PUT for /api/upload"));
        const HintHeaders hints = hintsFromHeaders(request);
        if (!hints.error.isEmpty())
            return error(400, hints.error);
        // There is no body file when the announced length was 0.
        if (!connection.body || connection.body->size() == 0)
            return error(400, QStringLiteral("No image in the upload"));
        // Looked for again at every upload: index files added while the service runs are used.
        indexFiles_.clear();
        for (const IndexFile &file : findIndexFiles(settings_.indexFolders))
            indexFiles_ << file.path;
        // Refused now, while the client is still listening, instead of being queued for a solve
        // that has nothing to match against.
        if (indexFiles_.isEmpty())
            return error(503,
                         QStringLiteral("No index files in %1").arg(settings_.indexFolders.join(QLatin1Char(':'))));
        return takeUpload(socket, connection, request, hints.hints);
    }
    error(404, QStringLiteral("No such path: %1").arg(QString::fromUtf8(path.left(200))));
}

// Turns a stored body into a queued upload and answers with its id. The size is probed before
// anything is queued, so a frame that is too large gets a 413 and leaves no trace among the
// uploads. serve() has made sure that the body is there and not empty.
void LocalSolverService::takeUpload(QTcpSocket *socket, Connection &connection, const HttpRequest &request,
                                    const SolveHints &hints)
{
    const bool close = request.closeAfter;
    const qint64 bytes = connection.body->size();
    // Read through the open file (which may have no name).
    const FrameSize size = probeFrameSize(QStringLiteral("/proc/self/fd/%1").arg(connection.body->handle()));
    // A frame whose size cannot be read is not refused here. It is accepted, gets an id and fails
    // in startNext(), so the client learns the reason from its status.
    if (size && size.pixels > settings_.maxPixels) {
        releaseBody(connection);
        emit logLine(QStringLiteral("refused an upload of %1 pixels").arg(size.pixels));
        return reply(socket, 413,
                     QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                 {QStringLiteral("errormessage"),
                                  QStringLiteral("The frame has %1 pixels; the service takes at most %2")
                                          .arg(size.pixels)
                                          .arg(settings_.maxPixels)}},
                     close);
    }
    // The file and its bytes now belong to the upload.
    auto upload = std::make_shared<Upload>();
    upload->number = ++uploadCount_;
    // The running number keeps ids distinct, and 128 random bits make them hard to guess. The
    // first upload's id starts with "1-".
    upload->id = QByteArray::number(upload->number) + '-' +
                 QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
                 QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    upload->peer = socket->peerAddress();
    upload->fileName = dispositionFileName(request.header("Content-Disposition"));
    upload->bytes = bytes;
    upload->hints = hints;
    // The upload keeps its own copy of the list, so a later upload that looks for index files
    // again does not change what this one is solved with.
    upload->indexFiles = indexFiles_;
    if (!size)
        upload->unreadable = size.error;
    // The reservation passes from the connection to the upload: when 5000 bytes were reserved and
    // 5000 came, the total does not move. From here finish() takes them off, no longer
    // releaseBody().
    heldBytes_ += bytes - connection.reserved;
    connection.reserved = 0;
    upload->file = std::move(connection.body);
    const QString shown = upload->fileName.isEmpty() ? QStringLiteral("the image") : upload->fileName;
    // With nothing ahead, the solve starts further down in this same call, so the text already
    // says so.
    upload->message = waiting_.empty() && !solving_ ? QStringLiteral("Solving %1 (%2 bytes)").arg(shown).arg(bytes)
                                                    : QStringLiteral("Waiting to solve %1").arg(shown);
    waiting_.push_back(upload);
    emit logLine(
            QStringLiteral("upload %1: %2 bytes from %3").arg(upload->number).arg(bytes).arg(upload->peer.toString()));
    // Answered before the solve starts, so the client gets its id even when the upload fails at
    // once. When the connection closes here, releaseBody() finds nothing left to release.
    reply(socket, 200,
          QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                      {QStringLiteral("id"), QString::fromLatin1(upload->id)}},
          close);
    startNext();
}

// Moves the oldest waiting upload into the solving slot, if that is free. Uploads that cannot be
// solved are finished on the spot and the loop looks for another. It is called after each new
// upload and after each end, so the queue keeps moving without a timer.
void LocalSolverService::startNext()
{
    while (!solving_ && !waiting_.empty()) {
        std::shared_ptr<Upload> upload = waiting_.front();
        waiting_.pop_front();
        solving_ = upload;
        const QString shown = upload->fileName.isEmpty() ? QStringLiteral("the image") : upload->fileName;
        upload->phase = Phase::Busy;
        upload->message = QStringLiteral("Solving %1 (%2 bytes)").arg(shown).arg(upload->bytes);
        SolveResult failure;
        failure.outcome = SolveOutcome::Failed;
        if (!upload->unreadable.isEmpty()) {
            // Nothing is decoded whose size is not known first.
            failure.message = QStringLiteral("Not an image: %1").arg(upload->unreadable);
            // finish() frees the slot and calls startNext() itself, so another upload may already
            // be solving when it returns; the loop's condition sees that and stops.
            finish(upload, failure);
            continue;
        }
        // Mapped instead of read, so a large frame is not copied into memory first.
        uchar *data = upload->file->map(0, upload->bytes);
        if (!data) {
            failure.message = QStringLiteral("Cannot read the upload: %1").arg(upload->file->errorString());
            finish(upload, failure);
            continue;
        }
        SolveRequest solve;
        // fromRawData() does not copy: the bytes are valid only while the file is open and mapped.
        // The callback below holds the upload, and through it the file, until finish() lets it go.
        solve.bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(upload->bytes));
        solve.format = formatOfFileName(upload->fileName);
        solve.hints = upload->hints;
        solve.indexFiles = upload->indexFiles;
        emit logLine(QStringLiteral("upload %1: %2").arg(upload->number).arg(upload->message));
        QPointer<LocalSolverService> self(this);
        // The slot stays taken until the answer arrives, which ends the loop. finish() must run on
        // the service's thread, because the queue, the counters and the connections have no lock.
        engine_->solve(std::move(solve), [self, upload](const SolveResult &result) {
            // On the engine's worker: the answer goes to the service's thread.
            QMetaObject::invokeMethod(
                    self.data(),
                    [self, upload, result] {
                        if (self)
                            self->finish(upload, result);
                    },
                    Qt::QueuedConnection);
        });
    }
}

// Records how a solve ended, gives back its space and starts the next one. It serves the engine's
// answers as well as uploads that never reached the engine.
void LocalSolverService::finish(const std::shared_ptr<Upload> &upload, const SolveResult &result)
{
    emit logLine(QStringLiteral("solve %1 %2%3")
                         .arg(upload->number)
                         .arg(outcomeText(result.outcome),
                              result.message.isEmpty() ? QString() : QStringLiteral(": ") + result.message));
    upload->result = result;
    if (result.outcome == SolveOutcome::Solved) {
        upload->phase = Phase::Done;
        upload->message = QStringLiteral("Solved");
    } else {
        upload->phase = Phase::Failed;
        upload->message = result.message.isEmpty() ? QStringLiteral("Did not solve") : result.message;
    }
    // The frame is not needed any more; what is said about it is kept a while.
    upload->file.reset();
    // Uses the size that takeUpload() counted, and the 0 that follows keeps it from being taken
    // off twice.
    heldBytes_ -= upload->bytes;
    upload->bytes = 0;
    ended_.push_back(upload);
    // The oldest results are forgotten first; asking for one of those ids then gives "No such
    // upload".
    while (qsizetype(ended_.size()) > kRememberedUploads)
        ended_.pop_front();
    // startNext() does nothing while the slot is taken, so it has to be emptied first.
    if (solving_ == upload)
        solving_.reset();
    startNext();
}

// Looks through the solving slot, the queue and the ended uploads, and returns null for an id that
// is in none of them, for example one already forgotten.
std::shared_ptr<LocalSolverService::Upload> LocalSolverService::findUpload(const QByteArray &id) const
{
    if (solving_ && solving_->id == id)
        return solving_;
    for (const auto &list : {std::cref(waiting_), std::cref(ended_)})
        for (const std::shared_ptr<Upload> &upload : list.get())
            if (upload->id == id)
                return upload;
    return nullptr;
}

// Builds the answer to a status request. With an id it speaks of that upload or says "failed";
// without one it picks the newest upload from the same address, or says "idle" when there is none.
QJsonObject LocalSolverService::statusObject(const HttpRequest &request, const QHostAddress &peer) const
{
    // "/api/status?id=3-ab" leaves "id=3-ab". Without a question mark the whole target is parsed,
    // and the test below keeps that from being used.
    const QUrlQuery query(QString::fromUtf8(request.target.mid(request.target.indexOf('?') + 1)));
    std::shared_ptr<Upload> upload;
    if (request.target.contains('?') && query.hasQueryItem(QStringLiteral("id"))) {
        upload = findUpload(query.queryItemValue(QStringLiteral("id")).toUtf8());
        if (!upload)
            return {{QStringLiteral("status"), QStringLiteral("failed")},
                    {QStringLiteral("message"), QStringLiteral("No such upload: its id is unknown, or it ended too "
                                                               "long ago")}};
    } else {
        // The latest upload from the asker's address.
        auto newer = [&peer](const std::shared_ptr<Upload> &candidate, const std::shared_ptr<Upload> &best) {
            // The highest number is the latest upload, whichever list it is in, so the order of
            // the searches does not matter. isEqual() also matches an IPv4 address with its form
            // mapped into IPv6.
            return candidate && candidate->peer.isEqual(peer) && (!best || candidate->number > best->number);
        };
        if (newer(solving_, upload))
            upload = solving_;
        for (const auto &list : {std::cref(waiting_), std::cref(ended_)})
            for (const std::shared_ptr<Upload> &candidate : list.get())
                if (newer(candidate, upload))
                    upload = candidate;
    }
    QJsonObject object;
    if (!upload) {
        object.insert(QStringLiteral("status"), QStringLiteral("idle"));
        object.insert(QStringLiteral("message"), QStringLiteral("Waiting for an image"));
        return object;
    }
    object.insert(QStringLiteral("id"), QString::fromLatin1(upload->id));
    switch (upload->phase) {
    case Phase::Waiting: {
        // The frame being solved counts as one. With one solving and two queued before this
        // upload, the message says 3 ahead of it.
        qsizetype ahead = solving_ ? 1 : 0;
        for (const std::shared_ptr<Upload> &other : waiting_) {
            if (other == upload)
                break;
            ++ahead;
        }
        object.insert(QStringLiteral("status"), QStringLiteral("busy"));
        object.insert(QStringLiteral("message"), QStringLiteral("%1 (%2 ahead of it)").arg(upload->message).arg(ahead));
        break;
    }
    case Phase::Busy:
        object.insert(QStringLiteral("status"), QStringLiteral("busy"));
        object.insert(QStringLiteral("message"), upload->message);
        break;
    case Phase::Failed:
        object.insert(QStringLiteral("status"), QStringLiteral("failed"));
        object.insert(QStringLiteral("message"), upload->message);
        break;
    case Phase::Done: {
        const SolveResult &result = upload->result;
        object.insert(QStringLiteral("status"), QStringLiteral("done"));
        object.insert(QStringLiteral("message"), upload->message);
        // The parity as the clients read it: 0 positive (the engine's +1, solve-field's "pos"),
        // 1 negative; 2 when the solver did not say.
        const int parity = result.parity > 0 ? 0 : result.parity < 0 ? 1 : 2;
        // The engine's units become those of the answer: 12 hours give 180 degrees, and 0.0005
        // degrees per pixel give 1.8 arcseconds per pixel.
        object.insert(QStringLiteral("calibration"),
                      QJsonObject{{QStringLiteral("ra"), result.raHours * 15.0},
                                  {QStringLiteral("dec"), result.decDeg},
                                  {QStringLiteral("orientation"), result.angleDeg},
                                  {QStringLiteral("pixscale"), result.scaleDegPerPixel * 3600.0},
                                  {QStringLiteral("parity"), parity}});
        object.insert(QStringLiteral("index"), result.indexId);
        break;
    }
    }
    return object;
}

} // namespace velnor::solver::local
