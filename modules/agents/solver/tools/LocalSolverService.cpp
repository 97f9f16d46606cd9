#include "modules/agents/solver/tools/LocalSolverService.h"

#include "modules/agents/solver/IndexFiles.h"
#include "modules/agents/solver/tools/HttpRequestReader.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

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

std::optional<double> wholeHeader(const QByteArray &value)
{
    static const QRegularExpression form(QStringLiteral("^[+-]?\\d{1,9}$"));
    if (!form.match(QString::fromLatin1(value)).hasMatch())
        return std::nullopt;
    return double(value.toLongLong());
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

struct LocalSolverService::Connection
{
    explicit Connection(qint64 maxBody)
        : reader(kMaxHeaderBytes, maxBody)
    {}
    HttpRequestReader reader;
    bool continueSent = false;
    bool closing = false; // answered for the last time; what still comes is dropped
};

HintHeaders hintsFromHeaders(const HttpRequest &request)
{
    HintHeaders out;
    auto number = [&](const char *name, double &target, bool whole) {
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
    if (request.hasHeader("ra_center") != request.hasHeader("dec_center")) {
        out.error = QStringLiteral("Bad headers: ra_center and dec_center go together");
        return out;
    }
    if (request.hasHeader("radius") && !request.hasHeader("ra_center")) {
        out.error = QStringLiteral("Bad headers: radius needs ra_center and dec_center");
        return out;
    }
    if (request.hasHeader("ra_center") && (raDeg < 0 || raDeg > 360)) {
        out.error = QStringLiteral("Bad header ra_center: must be between 0 and 360");
        return out;
    }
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
    if (const auto problem = checkHints(out.hints))
        out.error = QStringLiteral("Bad hint: %1").arg(*problem);
    return out;
}

QString dispositionFileName(const QByteArray &value)
{
    static const QRegularExpression quoted(QStringLiteral("filename\\s*=\\s*\"([^\"]*)\""),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bare(QStringLiteral("filename\\s*=\\s*([^;\\s]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromUtf8(value);
    QRegularExpressionMatch match = quoted.match(text);
    if (!match.hasMatch())
        match = bare.match(text);
    if (!match.hasMatch())
        return {};
    // Only the last path element: a name, never a place.
    return match.captured(1).section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
}

QString formatOfFileName(const QString &fileName)
{
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot).toLower();
}

LocalSolverService::LocalSolverService(ServiceSettings settings, QObject *parent)
    : QObject(parent)
    , settings_(std::move(settings))
{
    for (const IndexFile &file : findIndexFiles(settings_.indexFolders))
        indexFiles_ << file.path;
}

LocalSolverService::~LocalSolverService()
{
    // The engine stops its solve and joins its worker; an answer still posted to us is dropped
    // with this object.
    const bool solving = phase_ == Phase::Busy;
    engine_.reset();
    if (solving)
        emit logLine(QStringLiteral("solve %1 aborted: the service stopped").arg(job_));
}

bool LocalSolverService::listen()
{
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

quint16 LocalSolverService::port() const
{
    return server_ ? server_->serverPort() : 0;
}

void LocalSolverService::accept()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        if (connections_.size() >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connections_.insert(socket, std::make_shared<Connection>(settings_.maxUploadBytes));
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(settings_.idleTimeoutMs);
        connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        idle->start();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, idle] {
            idle->start();
            readFrom(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    }
}

void LocalSolverService::drop(QTcpSocket *socket)
{
    if (connections_.remove(socket))
        socket->deleteLater();
}

void LocalSolverService::readFrom(QTcpSocket *socket)
{
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    const std::shared_ptr<Connection> connection = it.value();
    if (connection->closing) {
        socket->readAll();
        return;
    }
    HttpRequestReader &reader = connection->reader;
    auto state = reader.feed(socket->readAll());
    for (;;) {
        if (state == HttpRequestReader::State::HeadRead) {
            if (reader.discarding())
                return; // the rest of a refused body is still to come
            const HttpRequest &head = reader.request();
            // Hints are checked before the body comes, so that a refused upload is answered
            // without holding its image: at once to a client waiting for "100 Continue" (which
            // then sends no body, and the connection ends), else once its body has been read and
            // dropped (the connection stays usable).
            const bool upload = head.path() == "/api/upload" && (head.method == "PUT" || head.method == "POST");
            if (upload) {
                const HintHeaders hints = hintsFromHeaders(head);
                if (!hints.error.isEmpty() && head.expectContinue && head.contentLength > 0) {
                    reply(socket, 400,
                          QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                      {QStringLiteral("errormessage"), hints.error}},
                          true);
                    return;
                }
                if (!hints.error.isEmpty()) {
                    state = reader.refuseAfterHead(400, hints.error.toUtf8());
                    continue;
                }
            }
            if (head.expectContinue && !connection->continueSent) {
                connection->continueSent = true;
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        if (state == HttpRequestReader::State::Refused) {
            const bool close = reader.mustClose();
            reply(socket, reader.refusalStatus(),
                  QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                              {QStringLiteral("errormessage"), QString::fromUtf8(reader.refusalReason())}},
                  close || reader.request().closeAfter);
            if (close || reader.request().closeAfter)
                return;
            connection->continueSent = false;
            reader.takeRequest();
            state = reader.state();
            continue;
        }
        if (state == HttpRequestReader::State::Complete) {
            const bool close = reader.request().closeAfter;
            const HttpRequest request = reader.takeRequest();
            connection->continueSent = false;
            serve(socket, request);
            if (close || !connections_.contains(socket))
                return;
            state = reader.state();
            continue;
        }
        return;
    }
}

void LocalSolverService::reply(QTcpSocket *socket, int status, const QJsonObject &body, bool close)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + "\r\n";
    head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + QByteArray::number(json.size()) + "\r\n";
    head += "Cache-Control: no-store\r\n";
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
    it.value()->closing = true;
    auto shutWhenWritten = [socket] {
        if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, shutWhenWritten);
    socket->flush();
    shutWhenWritten();
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(kLingerMs, this, [this, guard] {
        if (guard && connections_.contains(guard.data()))
            guard->abort();
        if (guard)
            drop(guard.data());
    });
}

void LocalSolverService::serve(QTcpSocket *socket, const HttpRequest &request)
{
    const bool close = request.closeAfter;
    const QByteArray path = request.path();
    auto error = [&](int status, const QString &text) {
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
        return reply(socket, 200, statusObject(), close);
    }
    if (path == "/api/upload") {
        if (request.method != "PUT" && request.method != "POST")
            return error(405, QStringLiteral("Use PUT for /api/upload"));
        const HintHeaders hints = hintsFromHeaders(request);
        if (!hints.error.isEmpty())
            return error(400, hints.error);
        if (request.body.isEmpty())
            return error(400, QStringLiteral("No image in the upload"));
        // Looked for again at every upload: index files added while the service runs are used.
        indexFiles_.clear();
        for (const IndexFile &file : findIndexFiles(settings_.indexFolders))
            indexFiles_ << file.path;
        if (indexFiles_.isEmpty())
            return error(503,
                         QStringLiteral("No index files in %1").arg(settings_.indexFolders.join(QLatin1Char(':'))));
        startSolve(socket, request, hints.hints);
        return reply(socket, 200, QJsonObject{{QStringLiteral("status"), QStringLiteral("success")}}, close);
    }
    error(404, QStringLiteral("No such path: %1").arg(QString::fromUtf8(path.left(200))));
}

void LocalSolverService::startSolve(QTcpSocket *, const HttpRequest &request, const SolveHints &hints)
{
    fileName_ = dispositionFileName(request.header("Content-Disposition"));
    SolveRequest solve;
    solve.bytes = request.body;
    solve.format = formatOfFileName(fileName_);
    solve.hints = hints;
    solve.indexFiles = indexFiles_;
    const quint64 job = ++job_;
    phase_ = Phase::Busy;
    const QString shown = fileName_.isEmpty() ? QStringLiteral("the image") : fileName_;
    message_ = QStringLiteral("Solving %1 (%2 bytes)").arg(shown).arg(request.body.size());
    emit logLine(QStringLiteral("upload %1: %2").arg(job).arg(message_));
    QPointer<LocalSolverService> self(this);
    engine_->solve(std::move(solve), [self, job](const SolveResult &result) {
        // On the engine's worker: the answer goes to the service's thread.
        QMetaObject::invokeMethod(
                self.data(),
                [self, job, result] {
                    if (self)
                        self->finish(job, result);
                },
                Qt::QueuedConnection);
    });
}

void LocalSolverService::finish(quint64 job, const SolveResult &result)
{
    emit logLine(QStringLiteral("solve %1 %2%3")
                         .arg(job)
                         .arg(outcomeText(result.outcome),
                              result.message.isEmpty() ? QString() : QStringLiteral(": ") + result.message));
    if (job != job_ || result.outcome == SolveOutcome::Replaced)
        return;
    result_ = result;
    if (result.outcome == SolveOutcome::Solved) {
        phase_ = Phase::Done;
        message_ = QStringLiteral("Solved");
    } else {
        phase_ = Phase::Failed;
        message_ = result.message.isEmpty() ? QStringLiteral("Did not solve") : result.message;
    }
}

QJsonObject LocalSolverService::statusObject() const
{
    QJsonObject object;
    switch (phase_) {
    case Phase::Idle:
        object.insert(QStringLiteral("status"), QStringLiteral("idle"));
        object.insert(QStringLiteral("message"), QStringLiteral("Waiting for an image"));
        break;
    case Phase::Busy:
        object.insert(QStringLiteral("status"), QStringLiteral("busy"));
        object.insert(QStringLiteral("message"), message_);
        break;
    case Phase::Failed:
        object.insert(QStringLiteral("status"), QStringLiteral("failed"));
        object.insert(QStringLiteral("message"), message_);
        break;
    case Phase::Done: {
        object.insert(QStringLiteral("status"), QStringLiteral("done"));
        object.insert(QStringLiteral("message"), message_);
        // The parity as the clients read it: 0 positive (the engine's +1, solve-field's "pos"),
        // 1 negative; 2 when the solver did not say.
        const int parity = result_.parity > 0 ? 0 : result_.parity < 0 ? 1 : 2;
        object.insert(QStringLiteral("calibration"),
                      QJsonObject{{QStringLiteral("ra"), result_.raHours * 15.0},
                                  {QStringLiteral("dec"), result_.decDeg},
                                  {QStringLiteral("orientation"), result_.angleDeg},
                                  {QStringLiteral("pixscale"), result_.scaleDegPerPixel * 3600.0},
                                  {QStringLiteral("parity"), parity}});
        object.insert(QStringLiteral("index"), result_.indexId);
        break;
    }
    }
    return object;
}

} // namespace velnor::solver::local
