#pragma once

// The local solving service: an HTTP/1.1 server that solves the images uploaded to it, one at a
// time, with the solve engine (solve-field over the index files of the folders it was given).
//
//   PUT /api/upload   the body is the image; its file name (for its format) comes from the
//                     "Content-Disposition" header; the hints come as headers "ra_center",
//                     "dec_center", "radius" (degrees), "downsample_factor", "parity" ("pos",
//                     "neg"), "cpulimit" (seconds) and "depth". Answers {"status": "success",
//                     "id": …}, or an error status with {"status": "error", "errormessage": …}.
//                     An upload that comes while another is solved waits for its turn (at most
//                     `maxWaiting` wait; beyond, the upload is refused with the reason): no upload
//                     ever takes another's place.
//   GET /api/status   {"status": "idle"|"busy"|"done"|"failed", "message": …} and, when done,
//                     "calibration": {"ra", "dec" (degrees), "orientation" (degrees), "pixscale"
//                     (arcseconds per pixel), "parity" (0 positive, 1 negative)}. Always about the
//                     asker's own upload: the one whose id the query names ("?id=…"), else the
//                     latest from the asker's address ("idle" when it made none). An id the
//                     service does not know (never given, or forgotten among the oldest
//                     kRememberedUploads) is answered "failed".
//
// With a token set (required when the service listens beyond loopback), every request carries
// "Authorization: Bearer <token>"; others are answered 401.
//
// Everything runs on the thread that made the service (its event loop); the engine answers on its
// worker, and the answer is posted back. Requests are bounded: headers to 64 KiB, a whole head to
// `headTimeoutMs` from its first byte, bodies to `maxUploadBytes` (413 beyond), the bodies being
// received and the uploads held (waiting or solving) together to `maxHeldBytes` (503 beyond), the
// frame an upload decodes to `maxPixels` (413 beyond, read from the file's header before anything
// is decoded), connections to kMaxConnections, each closed after `idleTimeoutMs` without a byte. A
// connection beyond the limit makes room by closing the one that has waited longest without
// sending a request (idle, or its head still incomplete); when every one is busy with a body or an
// answer, the newcomer is answered 503. Upload bodies go to files in a private folder as they
// arrive, never whole into memory.

#include "modules/agents/solver/SolverEngine.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <deque>
#include <memory>

class QElapsedTimer;
class QTemporaryDir;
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
    // The bodies being received and the uploads waiting or solving, together.
    qint64 maxHeldBytes = qint64(2) << 30;
    // The most samples a frame may decode to (width x height x planes or colours).
    qint64 maxPixels = 160'000'000;
    // Uploads that may wait while another is solved.
    int maxWaiting = 4;
    // A connection that sends nothing for this long is closed (a half-sent request included), so
    // that silent clients cannot hold the connection slots.
    int idleTimeoutMs = 120000;
    // A request's head (its line and headers) must be whole this long after its first byte.
    int headTimeoutMs = 30000;
    // Required of every request when not empty ("Authorization: Bearer <token>").
    QByteArray token;
    // Where the private folder of the uploads is made; empty: the system's temporary folder.
    QString uploadBase;
    EngineSettings engine;
};

class LocalSolverService : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 32;
    static constexpr qint64 kMaxHeaderBytes = 64 * 1024;
    static constexpr int kLingerMs = 5000;
    static constexpr int kRememberedUploads = 32;
    static constexpr qint64 kReadAheadBytes = 1024 * 1024;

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
    struct Upload;
    enum class Phase { Waiting, Busy, Done, Failed };

    void accept();
    bool makeRoom();
    void readFrom(QTcpSocket *socket);
    // The head of `connection`'s request was read: checked, and an upload's body sent to a file.
    // False when the request was answered and the connection is to be left alone.
    bool checkHead(QTcpSocket *socket, Connection &connection);
    void drop(QTcpSocket *socket);
    void releaseBody(Connection &connection);
    void serve(QTcpSocket *socket, Connection &connection, const HttpRequest &request);
    void reply(QTcpSocket *socket, int status, const QJsonObject &body, bool close);
    void refuseNow(QTcpSocket *socket, int status, const QString &path, const QString &text);
    void closeGently(QTcpSocket *socket);
    void takeUpload(QTcpSocket *socket, Connection &connection, const HttpRequest &request, const SolveHints &hints);
    void startNext();
    void finish(const std::shared_ptr<Upload> &upload, const SolveResult &result);
    void forget(const std::shared_ptr<Upload> &upload);
    std::shared_ptr<Upload> findUpload(const QByteArray &id) const;
    QJsonObject statusObject(const HttpRequest &request, const QHostAddress &peer) const;
    bool authorized(const HttpRequest &request) const;
    qint64 now() const;

    ServiceSettings settings_;
    QTcpServer *server_ = nullptr;
    QString error_;
    QStringList indexFiles_;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> connections_;
    std::unique_ptr<SolverEngine> engine_;
    std::unique_ptr<QTemporaryDir> uploadFolder_;
    std::unique_ptr<QElapsedTimer> clock_;

    quint64 uploadCount_ = 0; // the number of the latest upload
    qint64 heldBytes_ = 0;    // reserved by bodies being received, and held by uploads kept
    std::deque<std::shared_ptr<Upload>> waiting_;
    std::shared_ptr<Upload> solving_;
    std::deque<std::shared_ptr<Upload>> ended_; // the newest last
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
