#pragma once

// The local solving service: an HTTP/1.1 server that takes one image at a time and solves it with
// the solve engine (solve-field over the index files of the folders it was given).
//
//   PUT /api/upload   the body is the image; its file name (for its format) comes from the
//                     "Content-Disposition" header; the hints come as headers "ra_center",
//                     "dec_center", "radius" (degrees), "downsample_factor", "parity" ("pos",
//                     "neg"), "cpulimit" (seconds) and "depth". Answers {"status": "success"}, or
//                     an error status with {"status": "error", "errormessage": …}. A new upload
//                     replaces the solve that runs.
//   GET /api/status   {"status": "idle"|"busy"|"done"|"failed", "message": …} and, when done,
//                     "calibration": {"ra", "dec" (degrees), "orientation" (degrees), "pixscale"
//                     (arcseconds per pixel), "parity" (0 positive, 1 negative)}.
//
// Everything runs on the thread that made the service (its event loop); the engine answers on its
// worker, and the answer is posted back. Requests are bounded: headers to 64 KiB, bodies to
// `maxUploadBytes` (413 beyond), connections to kMaxConnections, each closed after
// `idleTimeoutMs` without a byte.

#include "modules/agents/solver/SolverEngine.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <memory>

class QTcpServer;
class QTcpSocket;

namespace velnor::solver::local {

class HttpRequestReader;
struct HttpRequest;

struct ServiceSettings
{
    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 port = 0;
    QStringList indexFolders;
    qint64 maxUploadBytes = qint64(1) << 30;
    // A connection that sends nothing for this long is closed (a half-sent request included), so
    // that silent clients cannot hold the connection slots.
    int idleTimeoutMs = 120000;
    EngineSettings engine;
};

class LocalSolverService : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 32;
    static constexpr qint64 kMaxHeaderBytes = 64 * 1024;
    static constexpr int kLingerMs = 5000;

    explicit LocalSolverService(ServiceSettings settings, QObject *parent = nullptr);
    ~LocalSolverService() override;

    // Starts listening; false with errorString() when the address or port cannot be had.
    bool listen();
    QString errorString() const { return error_; }
    quint16 port() const;
    // The index files found in the folders when the service started.
    const QStringList &indexFiles() const { return indexFiles_; }

signals:
    // A line for the service's log (stdout).
    void logLine(const QString &line);

private:
    struct Connection;
    enum class Phase { Idle, Busy, Done, Failed };

    void accept();
    void readFrom(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    void serve(QTcpSocket *socket, const HttpRequest &request);
    void reply(QTcpSocket *socket, int status, const QJsonObject &body, bool close);
    void closeGently(QTcpSocket *socket);
    void startSolve(QTcpSocket *socket, const HttpRequest &request, const SolveHints &hints);
    void finish(quint64 job, const SolveResult &result);
    QJsonObject statusObject() const;

    ServiceSettings settings_;
    QTcpServer *server_ = nullptr;
    QString error_;
    QStringList indexFiles_;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> connections_;
    std::unique_ptr<SolverEngine> engine_;

    quint64 job_ = 0; // the number of the latest upload's solve
    Phase phase_ = Phase::Idle;
    QString message_;
    QString fileName_;
    SolveResult result_;
};

// The hints of an upload's headers, or the reason they cannot be used (the text of a 400).
struct HintHeaders
{
    SolveHints hints;
    QString error;
};
HintHeaders hintsFromHeaders(const HttpRequest &request);
// The file name of a "Content-Disposition" value ('attachment; filename="image.jpeg"'), or empty.
QString dispositionFileName(const QByteArray &value);
// The frame format the engine is given for a file name: its suffixes from the first dot, lower
// case, with the dot (".fits.gz"), or empty.
QString formatOfFileName(const QString &fileName);

} // namespace velnor::solver::local
