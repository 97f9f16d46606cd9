// The local solving service velnor-local-solver as a process on 127.0.0.1, driven with raw HTTP:
// uploads of simulated frames with hints solved by the real solve-field over the fixture's index
// (the calibration equal to the engine's own answer for the same bytes), failures, refused
// requests, uploads waiting their turn with each status about its own upload, a clean stop; and
// the service under peers that try to exhaust or confuse it: half-sent uploads, slow heads, frame
// bombs, conflicting headers, requests without the token.

#include "modules/agents/solver/SolverEngine.h"
#include "modules/agents/solver/tools/HttpRequestReader.h"
#include "tests/panels/solver/support/SolvingPeerTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

using namespace solvertest;
using velnor::solver::SolveOutcome;
using velnor::solver::SolveResult;
using velnor::solver::test::drawSky;
using velnor::solver::test::storedTopDown;
using velnor::solver::test::viewAt;

namespace {

// velnor-local-solver as a child process.
class LocalSolverProcess
{
public:
    ~LocalSolverProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(20000))
                process.kill();
            process.waitForFinished(5000);
        }
    }

    // Starts it on a free port with the fixture's index and waits for its "listening on" line.
    bool start(const QStringList &extra = {}, const QProcessEnvironment &environment = {})
    {
        if (!environment.isEmpty())
            process.setProcessEnvironment(environment);
        QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--index"),
                              peerIndexFolder()};
        arguments << extra;
        if (!extra.contains(QStringLiteral("--name")))
            arguments << QStringLiteral("--no-publish");
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(VELNOR_LOCAL_SOLVER), arguments);
        if (!process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on http://\\S*:(\\d+)"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            const auto match = listening.match(QString::fromUtf8(output()));
            if (match.hasMatch()) {
                port = quint16(match.captured(1).toUInt());
                return port != 0;
            }
            if (process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(1000);
        }
        return false;
    }

    QByteArray output()
    {
        stdoutText += process.readAllStandardOutput();
        return stdoutText;
    }

    // Waits until its output holds `text` (`times` times); false when it ended or 60 s passed first.
    bool waitForText(const char *text, int times = 1)
    {
        QElapsedTimer timer;
        timer.start();
        while (output().count(text) < times) {
            if (process.state() == QProcess::NotRunning || timer.elapsed() > 60000)
                return false;
            process.waitForReadyRead(1000);
        }
        return true;
    }

    // SIGTERM; the exit code, or -1 when it did not end.
    int stop()
    {
        process.terminate();
        if (!process.waitForFinished(30000))
            return -1;
        output();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QProcess process;
    QByteArray stdoutText;
    quint16 port = 0;
};

QByteArray localUploadRequest(const QByteArray &body, const QByteArray &fileName, const testhttp::Headers &hints)
{
    QByteArray request = "PUT /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto &[name, value] : hints)
        request += name + ": " + value + "\r\n";
    if (!fileName.isEmpty())
        request += "Content-Disposition: attachment; filename=\"" + fileName + "\"\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    return request + body;
}

QByteArray localStatusRequest(const QByteArray &id = {})
{
    return "GET /api/status" + (id.isEmpty() ? QByteArray() : "?id=" + id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Polls the status (of the upload `id`, else the asker's latest) about every 200 ms while it says
// "busy", collecting what it said; `limitMs` only guards against a hang.
QList<QJsonObject> pollUntilSettled(QTcpSocket &socket, int limitMs = 120000, const QByteArray &id = {})
{
    QList<QJsonObject> seen;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limitMs) {
        const RawResponse response = rawExchange(socket, localStatusRequest(id));
        if (!response.complete)
            break;
        seen.append(response.json());
        if (seen.last().value(QStringLiteral("status")).toString() != QLatin1String("busy"))
            break;
        QThread::msleep(200);
    }
    return seen;
}

SolveResult engineAnswer(const QByteArray &bytes, const QString &format, const velnor::solver::SolveHints &hints)
{
    velnor::solver::SolverEngine engine;
    velnor::solver::SolveRequest request;
    request.bytes = bytes;
    request.format = format;
    request.hints = hints;
    request.indexFiles = peerIndexFiles();
    std::promise<SolveResult> promise;
    auto future = promise.get_future();
    engine.solve(std::move(request), [&promise](const SolveResult &r) { promise.set_value(r); });
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        engine.abort();
        ADD_FAILURE() << "the engine did not answer";
    }
    return future.get();
}

class LocalSolverTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(peerIndexFiles().size(), 6) << "the fixture's index is missing"; }
    void connectTo(QTcpSocket &socket, quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(socket.waitForConnected(10000)) << socket.errorString().toStdString();
    }
};

// A frame with hints as FITS, and a mirrored, rotated one as a blind JPEG: the upload is taken,
// the status says busy with the file's name, then done with the calibration the engine itself
// gives for the same bytes and hints (centre in degrees, orientation, pixel scale in ″/px, parity
// 0 for solve-field's "pos" and 1 for "neg"), which is the truth within 2″ and 0.1 %. The hint
// headers reach solve-field as its options.
TEST_F(LocalSolverTest, UploadIsSolvedBusyThenDoneWithTheEnginesCalibration)
{
    struct Case
    {
        const char *name;
        PeerPointing pointing;
        double angleDeg;
        bool mirrored;
        bool jpeg;
        testhttp::Headers hints;
        velnor::solver::SolveHints engineHints;
        QStringList expectedArguments;
        int parity;
    };
    velnor::solver::SolveHints near;
    near.raHours = 90.7 / 15.0;
    near.decDeg = 20.1;
    near.radiusDeg = 2;
    near.parity = 1;
    near.cpuLimitSeconds = 40;
    near.downsample = 2;
    near.depth = 40;
    const Case cases[] = {
            {"fits with hints",
             kPeerEquator,
             30,
             false,
             false,
             {{"ra_center", "90.7"},
              {"dec_center", "20.1"},
              {"radius", "2"},
              {"downsample_factor", "2"},
              {"parity", "pos"},
              {"cpulimit", "40"},
              {"depth", "40"}},
             near,
             {QStringLiteral("--ra 90.7 --dec 20.1 --radius 2"), QStringLiteral("--depth 40"),
              QStringLiteral("--parity pos"), QStringLiteral("--downsample 2"), QStringLiteral("--cpulimit 40")},
             0},
            {"blind mirrored jpeg", kPeerPole, 135, true, true, {}, {}, {}, 1},
    };
    LocalSolverProcess service;
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    QTcpSocket socket;
    connectTo(socket, service.port);

    const RawResponse idle = rawExchange(socket, localStatusRequest());
    ASSERT_EQ(idle.status, 200);
    EXPECT_EQ(idle.json().value(QStringLiteral("status")).toString(), QStringLiteral("idle"));
    EXPECT_EQ(idle.header("Content-Type"), QByteArray("application/json"));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto view = viewAt(c.pointing.raDeg, c.pointing.decDeg, kPeerScaleDeg, c.angleDeg, c.mirrored);
        if (c.jpeg)
            view = storedTopDown(view);
        const auto frame = drawSky(peerConeStars(c.pointing.cone), view);
        const QByteArray bytes = c.jpeg ? peerJpeg(frame) : peerFits(frame);
        const QByteArray fileName = c.jpeg ? "image.jpeg" : "image.fits";

        const RawResponse uploaded = rawExchange(socket, localUploadRequest(bytes, fileName, c.hints));
        ASSERT_EQ(uploaded.status, 200) << uploaded.body.toStdString();
        EXPECT_EQ(uploaded.json().value(QStringLiteral("status")).toString(), QStringLiteral("success"));
        EXPECT_FALSE(uploaded.json().value(QStringLiteral("id")).toString().isEmpty());

        const QList<QJsonObject> seen = pollUntilSettled(socket);
        ASSERT_GE(seen.size(), 2);
        // The solve is under way when the upload is answered.
        EXPECT_EQ(seen.first().value(QStringLiteral("status")).toString(), QStringLiteral("busy"));
        EXPECT_TRUE(seen.first().value(QStringLiteral("message")).toString().contains(QString::fromLatin1(fileName)))
                << seen.first().value(QStringLiteral("message")).toString().toStdString();
        const QJsonObject last = seen.last();
        ASSERT_EQ(last.value(QStringLiteral("status")).toString(), QStringLiteral("done"))
                << QJsonDocument(last).toJson().toStdString() << service.output().toStdString();
        const QJsonObject calibration = last.value(QStringLiteral("calibration")).toObject();
        for (const char *member : {"ra", "dec", "orientation", "pixscale", "parity"})
            EXPECT_TRUE(calibration.value(QLatin1String(member)).isDouble()) << member;

        const SolveResult engine = engineAnswer(bytes, QString::fromLatin1(fileName.mid(5)), c.engineHints);
        ASSERT_EQ(engine.outcome, SolveOutcome::Solved) << engine.message.toStdString();
        EXPECT_NEAR(calibration.value(QStringLiteral("ra")).toDouble(), engine.raHours * 15, 1e-9);
        EXPECT_NEAR(calibration.value(QStringLiteral("dec")).toDouble(), engine.decDeg, 1e-9);
        EXPECT_NEAR(calibration.value(QStringLiteral("orientation")).toDouble(), engine.angleDeg, 1e-9);
        EXPECT_NEAR(calibration.value(QStringLiteral("pixscale")).toDouble(), engine.scaleDegPerPixel * 3600, 1e-9);
        EXPECT_EQ(calibration.value(QStringLiteral("parity")).toInt(-1), c.parity);
        EXPECT_EQ(engine.parity, c.mirrored ? -1 : 1);
        EXPECT_LT(peerSeparationArcsec(calibration.value(QStringLiteral("ra")).toDouble(),
                                       calibration.value(QStringLiteral("dec")).toDouble(), view.raDeg, view.decDeg),
                  2.0);
        EXPECT_NEAR(calibration.value(QStringLiteral("pixscale")).toDouble() / (kPeerScaleDeg * 3600), 1.0, 0.001);

        // The hints as solve-field's options, on the service's log of the argument list.
        ASSERT_TRUE(service.waitForText("running: ", int(&c - cases) + 1));
        const QString log = QString::fromUtf8(service.output());
        const QString running = log.section(QStringLiteral("running: "), -1).section(QLatin1Char('\n'), 0, 0);
        for (const QString &expected : c.expectedArguments)
            EXPECT_TRUE(running.contains(expected)) << expected.toStdString() << " in " << running.toStdString();
        if (c.hints.isEmpty()) {
            for (const char *absent : {"--ra", "--parity", "--depth"})
                EXPECT_FALSE(running.contains(QLatin1String(absent))) << absent;
        }
    }
    EXPECT_EQ(service.stop(), 0);
    EXPECT_TRUE(service.output().endsWith("stopped\n"));
}

// What cannot be solved ends in "failed" with the engine's reason.
TEST_F(LocalSolverTest, UnsolvableUploadsEndFailedWithTheReason)
{
    velnor::sim::Frame empty;
    empty.width = 640;
    empty.height = 480;
    empty.pixels.assign(size_t(empty.width) * size_t(empty.height), 1000);
    const struct
    {
        const char *name;
        QByteArray bytes;
        QByteArray fileName;
        QString reason;
    } cases[] = {
            {"not an image", "hello, this is text", "notes.fits", QStringLiteral("Not an image")},
            {"a starless frame", peerFits(empty), "flat.fits", QStringLiteral("Did not solve")},
    };
    LocalSolverProcess service;
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    QTcpSocket socket;
    connectTo(socket, service.port);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse uploaded = rawExchange(socket, localUploadRequest(c.bytes, c.fileName, {{"cpulimit", "20"}}));
        ASSERT_EQ(uploaded.status, 200);
        const QList<QJsonObject> seen = pollUntilSettled(socket);
        ASSERT_FALSE(seen.isEmpty());
        const QJsonObject last = seen.last();
        EXPECT_EQ(last.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
        EXPECT_TRUE(last.value(QStringLiteral("message")).toString().startsWith(c.reason))
                << last.value(QStringLiteral("message")).toString().toStdString();
        EXPECT_FALSE(last.contains(QStringLiteral("calibration")));
    }
}

// Requests that cannot be served are answered with a JSON error and the right status, start no
// solve, and (where the body was read) leave the connection usable for the next request.
TEST_F(LocalSolverTest, BadRequestsAreRefusedWithAJsonError)
{
    const QByteArray body = "SIMPLE  =                    T";
    const struct
    {
        const char *name;
        QByteArray request;
        int status;
        QString reason; // part of "errormessage"
        bool closes;
    } cases[] = {
            {"ra not a number", localUploadRequest(body, "a.fits", {{"ra_center", "abc"}, {"dec_center", "1"}}), 400,
             QStringLiteral("ra_center"), false},
            {"ra with blanks inside", localUploadRequest(body, "a.fits", {{"ra_center", "1 2"}, {"dec_center", "1"}}),
             400, QStringLiteral("ra_center"), false},
            {"ra without dec", localUploadRequest(body, "a.fits", {{"ra_center", "10"}, {"radius", "2"}}), 400,
             QStringLiteral("dec_center"), false},
            {"radius without centre", localUploadRequest(body, "a.fits", {{"radius", "2"}}), 400,
             QStringLiteral("radius"), false},
            {"ra out of range", localUploadRequest(body, "a.fits", {{"ra_center", "400"}, {"dec_center", "1"}}), 400,
             QStringLiteral("ra_center"), false},
            {"dec out of range",
             localUploadRequest(body, "a.fits", {{"ra_center", "10"}, {"dec_center", "95"}, {"radius", "1"}}), 400,
             QStringLiteral("DEC"), false},
            {"negative radius",
             localUploadRequest(body, "a.fits", {{"ra_center", "10"}, {"dec_center", "5"}, {"radius", "-1"}}), 400,
             QStringLiteral("RADIUS"), false},
            {"parity word", localUploadRequest(body, "a.fits", {{"parity", "up"}}), 400, QStringLiteral("parity"),
             false},
            {"cpulimit fraction", localUploadRequest(body, "a.fits", {{"cpulimit", "1.5"}}), 400,
             QStringLiteral("cpulimit"), false},
            // Too large for its range, however many digits: the range is named.
            {"cpulimit too large", localUploadRequest(body, "a.fits", {{"cpulimit", "3601"}}), 400,
             QStringLiteral("CPULIMIT must be between 0 and 3600"), false},
            {"cpulimit of ten digits", localUploadRequest(body, "a.fits", {{"cpulimit", "9999999999"}}), 400,
             QStringLiteral("CPULIMIT must be between 0 and 3600"), false},
            {"cpulimit of 400 digits", localUploadRequest(body, "a.fits", {{"cpulimit", QByteArray(400, '9')}}), 400,
             QStringLiteral("CPULIMIT must be between 0 and 3600"), false},
            {"depth far below zero", localUploadRequest(body, "a.fits", {{"depth", "-123456789012"}}), 400,
             QStringLiteral("DEPTH must be between 0 and 1000"), false},
            {"downsample too large", localUploadRequest(body, "a.fits", {{"downsample_factor", "99"}}), 400,
             QStringLiteral("DOWNSAMPLE"), false},
            {"depth not a number", localUploadRequest(body, "a.fits", {{"depth", "deep"}}), 400,
             QStringLiteral("depth"), false},
            {"no image", localUploadRequest({}, "a.fits", {}), 400, QStringLiteral("No image"), false},
            {"unknown path", "GET /api/other HTTP/1.1\r\nHost: x\r\n\r\n", 404, QStringLiteral("/api/other"), false},
            {"wrong method", "GET /api/upload HTTP/1.1\r\nHost: x\r\n\r\n", 405, QStringLiteral("PUT"), false},
            {"wrong method for the status", "POST /api/status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405,
             QStringLiteral("GET"), false},
            {"header line without colon", "PUT /api/upload HTTP/1.1\r\nra_center 10\r\nContent-Length: 0\r\n\r\n", 400,
             QStringLiteral("header"), true},
            {"malformed length", "PUT /api/upload HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400,
             QStringLiteral("Content-Length"), true},
            {"chunked body", "PUT /api/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
             QStringLiteral("Content-Length"), true},
            {"larger than the limit",
             "PUT /api/upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1000001\r\n\r\n", 413,
             QStringLiteral("1000000"), true},
            {"headers too large", "GET /api/status HTTP/1.1\r\nX-Filler: " + QByteArray(70000, 'a') + "\r\n\r\n", 431,
             QStringLiteral("too large"), true},
            {"two different lengths", "PUT /api/upload HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc",
             400, QStringLiteral("Conflicting Content-Length"), true},
            {"two different centres",
             "PUT /api/upload HTTP/1.1\r\nra_center: 10\r\ndec_center: 5\r\nradius: 2\r\nra_center: 200\r\n"
             "Content-Length: 3\r\n\r\nabc",
             400, QStringLiteral("Conflicting ra_center"), false},
            {"two different file names",
             "PUT /api/upload HTTP/1.1\r\nContent-Disposition: attachment; filename=\"a.fits\"\r\n"
             "Content-Disposition: attachment; filename=\"b.jpeg\"\r\nContent-Length: 3\r\n\r\nabc",
             400, QStringLiteral("Conflicting Content-Disposition"), false},
            {"a large body where none is taken",
             "GET /api/status HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + QByteArray(200000, 's'), 413,
             QStringLiteral("200000"), false},
    };
    LocalSolverProcess service;
    ASSERT_TRUE(service.start({QStringLiteral("--max-upload"), QStringLiteral("1000000")}))
            << service.output().toStdString();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        connectTo(socket, service.port);
        const RawResponse refused = rawExchange(socket, c.request);
        ASSERT_TRUE(refused.complete);
        EXPECT_EQ(refused.status, c.status);
        const QJsonObject json = refused.json();
        EXPECT_EQ(json.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        EXPECT_TRUE(json.value(QStringLiteral("errormessage")).toString().contains(c.reason))
                << json.value(QStringLiteral("errormessage")).toString().toStdString();
        EXPECT_EQ(refused.header("Connection") == "close", c.closes);
        if (!c.closes) {
            // The same connection carries the next request.
            const RawResponse status = rawExchange(socket, localStatusRequest());
            EXPECT_EQ(status.status, 200);
            EXPECT_EQ(status.json().value(QStringLiteral("status")).toString(), QStringLiteral("idle"));
        }
    }
    // The head of an upload with a bad hint first and its body later: refused once the body has
    // been read, the connection still usable; and refused at once, without a body, to a client
    // that waits for "100 Continue".
    {
        QTcpSocket split;
        connectTo(split, service.port);
        const QByteArray request = localUploadRequest(QByteArray(200000, 'b'), "a.fits", {{"ra_center", "x"}});
        const qsizetype headEnd = request.indexOf("\r\n\r\n") + 4;
        split.write(request.left(headEnd));
        split.flush();
        EXPECT_FALSE(split.waitForReadyRead(300)) << "answered before the body came";
        const RawResponse refused = rawExchange(split, request.mid(headEnd));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(rawExchange(split, localStatusRequest()).status, 200);

        QTcpSocket waiting;
        connectTo(waiting, service.port);
        const RawResponse early = rawExchange(waiting, "PUT /api/upload HTTP/1.1\r\nra_center: x\r\n"
                                                       "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
        EXPECT_EQ(early.status, 400);
        EXPECT_EQ(early.header("Connection"), QByteArray("close"));
    }
    // An upload just within the limit is read whole (and fails as no image, in its time).
    QTcpSocket socket;
    connectTo(socket, service.port);
    const RawResponse within = rawExchange(socket, localUploadRequest(QByteArray(1000000, 'x'), "big.fits", {}));
    EXPECT_EQ(within.status, 200) << within.body.toStdString();
    EXPECT_EQ(service.stop(), 0);
    EXPECT_FALSE(service.output().contains("upload 2")) << "only the last upload started a solve";
}

// Connections that fall silent, before a request or in the middle of one, are closed, so that
// they cannot hold the service's connection slots; a connection in use stays open.
TEST_F(LocalSolverTest, SilentConnectionsAreClosed)
{
    LocalSolverProcess service;
    ASSERT_TRUE(service.start({QStringLiteral("--idle-timeout"), QStringLiteral("1")}))
            << service.output().toStdString();
    const struct
    {
        const char *name;
        QByteArray sent;
    } cases[] = {
            {"nothing sent", {}},
            {"half a head", "PUT /api/upload HTTP/1.1\r\nContent-Len"},
            {"half a body", "PUT /api/upload HTTP/1.1\r\nContent-Length: 100\r\n\r\nSIMPLE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        connectTo(socket, service.port);
        socket.write(c.sent);
        socket.flush();
        // The wait only guards against a hang; the service closes after about a second.
        EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(30000));
        EXPECT_EQ(socket.bytesAvailable(), 0);
    }
    // The service still serves.
    QTcpSocket socket;
    connectTo(socket, service.port);
    EXPECT_EQ(rawExchange(socket, localStatusRequest()).status, 200);
    EXPECT_EQ(service.stop(), 0);
}

// Two clients upload at once (from the same address, told apart by the ids their uploads were
// given): the second waits its turn and never takes the first's place. Each client's status polls
// tell of its own upload only: the first ends with the first frame's calibration, the second with
// the second's. A status without an id tells of the address's latest upload; an id the service
// never gave is answered "failed", so that a client polling it ends.
TEST_F(LocalSolverTest, UploadsWaitTheirTurnAndEachStatusTellsOfItsOwn)
{
    LocalSolverProcess service;
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    QTcpSocket first, second;
    connectTo(first, service.port);
    connectTo(second, service.port);
    const auto equator = drawSky(peerConeStars(kPeerEquator.cone),
                                 viewAt(kPeerEquator.raDeg, kPeerEquator.decDeg, kPeerScaleDeg, 0, false));
    const auto pole =
            drawSky(peerConeStars(kPeerPole.cone), viewAt(kPeerPole.raDeg, kPeerPole.decDeg, kPeerScaleDeg, 0, false));
    const RawResponse firstUpload = rawExchange(first, localUploadRequest(peerFits(equator), "first.fits", {}));
    const RawResponse secondUpload = rawExchange(second, localUploadRequest(peerFits(pole), "second.fits", {}));
    ASSERT_EQ(firstUpload.status, 200) << firstUpload.body.toStdString();
    ASSERT_EQ(secondUpload.status, 200) << secondUpload.body.toStdString();
    const QByteArray firstId = firstUpload.json().value(QStringLiteral("id")).toString().toLatin1();
    const QByteArray secondId = secondUpload.json().value(QStringLiteral("id")).toString().toLatin1();
    ASSERT_FALSE(firstId.isEmpty());
    ASSERT_NE(firstId, secondId);

    // Without an id: the address's latest upload, the second, waiting behind the first.
    const QJsonObject latest = rawExchange(second, localStatusRequest()).json();
    EXPECT_EQ(latest.value(QStringLiteral("id")).toString().toLatin1(), secondId);

    const struct
    {
        const char *name;
        QTcpSocket &socket;
        QByteArray id;
        const char *fileName;
        PeerPointing pointing;
    } clients[] = {{"first", first, firstId, "first.fits", kPeerEquator},
                   {"second", second, secondId, "second.fits", kPeerPole}};
    for (const auto &c : clients) {
        SCOPED_TRACE(c.name);
        const QList<QJsonObject> seen = pollUntilSettled(c.socket, 180000, c.id);
        ASSERT_FALSE(seen.isEmpty());
        for (const QJsonObject &status : seen) {
            EXPECT_EQ(status.value(QStringLiteral("id")).toString().toLatin1(), c.id);
            if (status.value(QStringLiteral("status")).toString() == QLatin1String("busy")) {
                EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QLatin1String(c.fileName)))
                        << status.value(QStringLiteral("message")).toString().toStdString();
            }
        }
        ASSERT_EQ(seen.last().value(QStringLiteral("status")).toString(), QStringLiteral("done"))
                << QJsonDocument(seen.last()).toJson().toStdString() << service.output().toStdString();
        const QJsonObject calibration = seen.last().value(QStringLiteral("calibration")).toObject();
        EXPECT_LT(peerSeparationArcsec(calibration.value(QStringLiteral("ra")).toDouble(),
                                       calibration.value(QStringLiteral("dec")).toDouble(), c.pointing.raDeg,
                                       c.pointing.decDeg),
                  2.0);
    }
    // Both were solved, one after the other, neither replaced.
    EXPECT_TRUE(service.waitForText("solve 1 solved")) << service.output().toStdString();
    EXPECT_TRUE(service.waitForText("solve 2 solved")) << service.output().toStdString();
    EXPECT_FALSE(service.output().contains("replaced")) << service.output().toStdString();

    const QJsonObject unknown = rawExchange(first, localStatusRequest("3-0123456789abcdef")).json();
    EXPECT_EQ(unknown.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_TRUE(unknown.value(QStringLiteral("message")).toString().contains(QStringLiteral("No such upload")));
}

// Qt's own HTTP client, as the panel's local client uses it: a PUT with the hint headers and the
// file name, then status polls on its kept-alive connection, ends with the calibration.
TEST_F(LocalSolverTest, QtNetworkClientUploadsAndPolls)
{
    LocalSolverProcess service;
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(service.port);
    QNetworkAccessManager manager;
    auto fetch = [&manager](QNetworkRequest request, const QByteArray &verb, const QByteArray &body) {
        request.setTransferTimeout(60000);
        QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray bytes = reply->readAll();
        reply->deleteLater();
        return QJsonDocument::fromJson(bytes).object();
    };
    const auto view = storedTopDown(viewAt(kPeerEquator.raDeg, kPeerEquator.decDeg, kPeerScaleDeg, 250, false));
    QNetworkRequest upload(QUrl(base + QStringLiteral("/api/upload")));
    upload.setRawHeader("ra_center", "90.1");
    upload.setRawHeader("dec_center", "20.5");
    upload.setRawHeader("radius", "3");
    upload.setRawHeader("parity", "pos");
    upload.setRawHeader("Content-Disposition", "attachment; filename=\"image.jpeg\"");
    const QJsonObject uploaded = fetch(upload, "PUT", peerJpeg(drawSky(peerConeStars(kPeerEquator.cone), view)));
    ASSERT_EQ(uploaded.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    QJsonObject status;
    QElapsedTimer timer;
    timer.start();
    do {
        status = fetch(QNetworkRequest(QUrl(base + QStringLiteral("/api/status"))), "GET", {});
        if (status.value(QStringLiteral("status")).toString() != QLatin1String("busy"))
            break;
        QThread::msleep(200);
    } while (timer.elapsed() < 120000);
    ASSERT_EQ(status.value(QStringLiteral("status")).toString(), QStringLiteral("done"))
            << QJsonDocument(status).toJson().toStdString();
    const QJsonObject calibration = status.value(QStringLiteral("calibration")).toObject();
    EXPECT_LT(peerSeparationArcsec(calibration.value(QStringLiteral("ra")).toDouble(),
                                   calibration.value(QStringLiteral("dec")).toDouble(), view.raDeg, view.decDeg),
              2.0);
    EXPECT_NEAR(std::remainder(calibration.value(QStringLiteral("orientation")).toDouble() - 250.0, 360.0), 0.0, 0.1);
    EXPECT_EQ(calibration.value(QStringLiteral("parity")).toInt(-1), 0);
}

// ---- Peers that try to exhaust or confuse the service --------------------------------------------

// The sizes of the upload files the service `pid` holds open in its folder under `base` (they may
// have no name there).
QList<qint64> uploadFiles(qint64 pid, const QString &base)
{
    QList<qint64> sizes;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString path = fds + QLatin1Char('/') + fd;
        if (!QFileInfo(path).symLinkTarget().startsWith(base + QStringLiteral("/velnor-local-solver-")))
            continue;
        struct stat status = {};
        if (::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode))
            sizes.append(qint64(status.st_size));
    }
    return sizes;
}

// Waits (a hang guard only) until `done` holds.
template<typename Condition>
bool eventually(Condition done, int limitMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Half-sent uploads are written to files as their bytes come, never held whole in memory, and the
// bytes they announce are bounded together, across connections: a head that would pass the bound
// is refused with the reason, and a dropped upload gives its room (and its file) back.
TEST_F(LocalSolverTest, HalfSentUploadsGoToFilesWithinABoundAcrossConnections)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    LocalSolverProcess service;
    ASSERT_TRUE(service.start({QStringLiteral("--max-upload"), QStringLiteral("4000000"), QStringLiteral("--max-held"),
                               QStringLiteral("6000000")},
                              environment))
            << service.output().toStdString();
    const QByteArray bigHead = "PUT /api/upload HTTP/1.1\r\nContent-Disposition: attachment; filename=\"a.fits\"\r\n"
                               "Content-Length: 4000000\r\n\r\n";

    // A sends a quarter of its 4 MB and stops: the quarter is on disk.
    QTcpSocket a;
    connectTo(a, service.port);
    a.write(bigHead + QByteArray(1000000, 'a'));
    a.flush();
    ASSERT_TRUE(eventually([&] {
        a.waitForBytesWritten(10);
        return uploadFiles(service.process.processId(), temporary.path()) == QList<qint64>{1000000};
    })) << "no upload file holds the bytes sent";

    // B announces 4 MB more: beyond the bound of 6 MB held, refused at once.
    QTcpSocket b;
    connectTo(b, service.port);
    const QByteArray waitingHead =
            "PUT /api/upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4000000\r\n\r\n";
    const RawResponse refused = rawExchange(b, waitingHead);
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.json().value(QStringLiteral("errormessage")).toString().contains(QStringLiteral("6000000")))
            << refused.body.toStdString();

    // C's 2 MB still fit beside A's 4.
    QTcpSocket c;
    connectTo(c, service.port);
    EXPECT_EQ(rawExchange(c, localUploadRequest(QByteArray(2000000, 'c'), "c.fits", {})).status, 200);

    // A goes away: its file with it, and B's upload fits now.
    a.abort();
    ASSERT_TRUE(eventually([&] { return uploadFiles(service.process.processId(), temporary.path()).isEmpty(); }))
            << "an upload file is left";
    QTcpSocket again;
    connectTo(again, service.port);
    again.write(waitingHead);
    again.flush();
    QByteArray proceed;
    while (!proceed.contains("\r\n\r\n") && again.waitForReadyRead(30000))
        proceed += again.readAll();
    EXPECT_TRUE(proceed.startsWith("HTTP/1.1 100 Continue")) << proceed.toStdString();
    EXPECT_EQ(service.stop(), 0);
}

// Peers that trickle bytes cannot hold the connection slots: with every slot taken by a head
// that never ends, each new request is still served (the connection that has waited longest
// without a request makes room), and a head that is not whole within its time is answered 408 and
// closed, however often its bytes come; a connection idle between requests has no such deadline.
TEST_F(LocalSolverTest, SlowHeadsCannotHoldTheSlots)
{
    {
        LocalSolverProcess service;
        ASSERT_TRUE(service.start()) << service.output().toStdString();
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < 32; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            connectTo(*socket, service.port);
            socket->write("GET /api/sta");
            socket->flush();
            slow.push_back(std::move(socket));
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            QTcpSocket client;
            connectTo(client, service.port);
            const RawResponse status = rawExchange(client, localStatusRequest());
            ASSERT_TRUE(status.complete) << service.output().toStdString();
            EXPECT_EQ(status.status, 200);
        }
        EXPECT_EQ(service.stop(), 0);
    }

    LocalSolverProcess service;
    ASSERT_TRUE(service.start({QStringLiteral("--head-timeout"), QStringLiteral("2")}))
            << service.output().toStdString();
    // A connection kept alive after its request waits for the next one without a deadline.
    QTcpSocket kept;
    connectTo(kept, service.port);
    ASSERT_EQ(rawExchange(kept, localStatusRequest()).status, 200);

    // A head that grows by a byte every quarter second is still cut off at its deadline.
    QTcpSocket trickle;
    connectTo(trickle, service.port);
    trickle.write("GET /api/status HTTP/1.1\r\nX-Slow: ");
    QByteArray answer;
    QElapsedTimer guard;
    guard.start();
    while (trickle.state() == QAbstractSocket::ConnectedState && guard.elapsed() < 60000) {
        trickle.write("x");
        trickle.flush();
        if (trickle.waitForReadyRead(250))
            answer += trickle.readAll();
    }
    answer += trickle.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 408")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("did not come whole")) << answer.toStdString();
    // The kept connection, idle longer than that deadline, was neither answered nor closed.
    EXPECT_EQ(kept.state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(kept.waitForReadyRead(0) || kept.bytesAvailable() > 0) << kept.readAll().toStdString();
    EXPECT_EQ(rawExchange(kept, localStatusRequest()).status, 200);
    EXPECT_EQ(service.stop(), 0);
}

namespace {

QByteArray fitsCard(const QByteArray &text)
{
    return text.leftJustified(80, ' ', true);
}

QByteArray fitsHead(qint64 width, qint64 height)
{
    QByteArray head = fitsCard("SIMPLE  =                    T") + fitsCard("BITPIX  =                    8") +
                      fitsCard("NAXIS   =                    2") +
                      fitsCard("NAXIS1  = " + QByteArray::number(width).rightJustified(20)) +
                      fitsCard("NAXIS2  = " + QByteArray::number(height).rightJustified(20)) + fitsCard("END");
    return head.leftJustified(2880, ' ');
}

// A FITS frame of zeros, gzip-compressed as it is made (never whole in memory).
QByteArray gzipFitsOfZeros(qint64 width, qint64 height)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    QByteArray out;
    QByteArray chunk(1 << 20, '\0');
    auto deflateSome = [&](QByteArray input, int flush) {
        stream.next_in = reinterpret_cast<Bytef *>(input.data());
        stream.avail_in = uInt(input.size());
        do {
            char buffer[65536];
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    deflateSome(fitsHead(width, height), Z_NO_FLUSH);
    for (qint64 left = width * height; left > 0; left -= chunk.size())
        deflateSome(left >= chunk.size() ? chunk : chunk.left(qsizetype(left)), Z_NO_FLUSH);
    deflateSome({}, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

QByteArray littleEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xff);
    return bytes;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[3 - i] = char((value >> (8 * i)) & 0xff);
    return bytes;
}

// A PNG's signature and header chunk for width x height, and a first data chunk of nothing.
QByteArray pngHead(quint32 width, quint32 height)
{
    auto chunk = [](const QByteArray &type, const QByteArray &data) {
        const QByteArray typed = type + data;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()));
        return bigEndian32(quint32(data.size())) + typed + bigEndian32(quint32(crc));
    };
    const QByteArray header = bigEndian32(width) + bigEndian32(height) + QByteArray("\x08\x00\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", QByteArray(16, '\0'));
}

} // namespace

// Frames that would decode to more pixels than the service takes (160 million unless told) are
// refused when their upload is answered, from their header alone, whatever their name says:
// nothing is decoded or inflated whole, and no solver is started.
TEST_F(LocalSolverTest, FrameBombsAreRefusedFromTheirHeader)
{
    const QByteArray xisfHeader = R"(<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0">)"
                                  R"(<Image geometry="20000:20000:1" sampleFormat="UInt16" )"
                                  R"(location="attachment:4096:800000000"/></xisf>)";
    const struct
    {
        const char *name;
        QByteArray bytes;
        QByteArray fileName;
        qint64 pixels;
    } cases[] = {
            {"compressed FITS of 16384 x 16384", gzipFitsOfZeros(16384, 16384), "image.fits.gz", 16384LL * 16384},
            {"FITS header of 13000 x 13000, data cut short", fitsHead(13000, 13000) + QByteArray(2880, '\0'),
             "image.fits", 13000LL * 13000},
            {"compressed FITS under another name", gzipFitsOfZeros(13000, 13000), "image.jpeg", 13000LL * 13000},
            {"XISF geometry of 20000 x 20000",
             "XISF0100" + littleEndian32(quint32(xisfHeader.size())) + QByteArray(4, '\0') + xisfHeader, "image.xisf",
             20000LL * 20000},
            {"bus RAW of 20000 x 20000", "RAW2" + littleEndian32(20000) + littleEndian32(20000) + QByteArray(64, '\0'),
             "image.raw", 20000LL * 20000},
            {"PNG of 30000 x 30000", pngHead(30000, 30000), "image.png", 30000LL * 30000},
    };
    LocalSolverProcess service;
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    QTcpSocket socket;
    connectTo(socket, service.port);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 2 * 1024 * 1024) << "the bomb is no bomb";
        const RawResponse refused = rawExchange(socket, localUploadRequest(c.bytes, c.fileName, {}));
        EXPECT_EQ(refused.status, 413) << refused.body.toStdString();
        const QString reason = refused.json().value(QStringLiteral("errormessage")).toString();
        EXPECT_TRUE(reason.contains(QString::number(c.pixels)) && reason.contains(QStringLiteral("160000000")))
                << reason.toStdString();
        // The status never speaks of it.
        EXPECT_EQ(rawExchange(socket, localStatusRequest()).json().value(QStringLiteral("status")).toString(),
                  QStringLiteral("idle"));
    }
    EXPECT_EQ(service.stop(), 0);
    EXPECT_FALSE(service.output().contains("running: ")) << service.output().toStdString();
}

// Beyond loopback the service does not start without a token; with one, every request must carry
// it, and one without it or with another is answered 401 (a status poll "failed", so that a
// polling client ends; an upload "error", its body never kept).
TEST_F(LocalSolverTest, BeyondLoopbackEveryRequestNeedsTheToken)
{
    {
        QProcess bare;
        bare.start(QStringLiteral(VELNOR_LOCAL_SOLVER),
                   {QStringLiteral("--listen"), QStringLiteral("0.0.0.0"), QStringLiteral("--port"),
                    QStringLiteral("0"), QStringLiteral("--no-publish"), QStringLiteral("--index"), peerIndexFolder()});
        ASSERT_TRUE(bare.waitForFinished(30000));
        EXPECT_EQ(bare.exitCode(), 2);
        EXPECT_TRUE(bare.readAllStandardError().contains("needs a token"));
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile tokenFile(folder.filePath(QStringLiteral("token")));
    ASSERT_TRUE(tokenFile.open(QIODevice::WriteOnly));
    tokenFile.write("s3cret-token\n");
    tokenFile.close();
    LocalSolverProcess service;
    ASSERT_TRUE(service.start({QStringLiteral("--listen"), QStringLiteral("0.0.0.0"), QStringLiteral("--token-file"),
                               tokenFile.fileName()}))
            << service.output().toStdString();

    const QByteArray status = "GET /api/status HTTP/1.1\r\nHost: x\r\n";
    const QByteArray upload = "PUT /api/upload HTTP/1.1\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n";
    const struct
    {
        const char *name;
        QByteArray request;
        int status;
        const char *statusText;
        const char *reason;
    } cases[] = {
            {"status without token", status + "\r\n", 401, "failed", "wants a token"},
            {"status with another token", status + "Authorization: Bearer s3cret\r\n\r\n", 401, "failed",
             "does not match"},
            {"status with a longer token", status + "Authorization: Bearer s3cret-token-and-more\r\n\r\n", 401,
             "failed", "does not match"},
            {"upload without token", upload + "Content-Length: 5\r\n\r\nhello", 401, "error", "wants a token"},
            {"upload without token waiting to send", upload + "Expect: 100-continue\r\nContent-Length: 5000000\r\n\r\n",
             401, "error", "wants a token"},
            {"status with the token", status + "Authorization: Bearer s3cret-token\r\n\r\n", 200, "idle", ""},
            {"upload with the token", upload + "Authorization: Bearer s3cret-token\r\nContent-Length: 5\r\n\r\nhello",
             200, "success", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTcpSocket socket;
        connectTo(socket, service.port);
        const RawResponse answer = rawExchange(socket, c.request);
        ASSERT_TRUE(answer.complete);
        EXPECT_EQ(answer.status, c.status);
        const QJsonObject json = answer.json();
        EXPECT_EQ(json.value(QStringLiteral("status")).toString(), QLatin1String(c.statusText));
        const QString reason = json.value(QStringLiteral("message")).toString() +
                               json.value(QStringLiteral("errormessage")).toString();
        EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << reason.toStdString();
    }
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(service.output().count("upload "), 1) << service.output().toStdString();
}

// The service's request reader on the same bytes cut into pieces of every size a connection may
// deliver: three pipelined requests come out the same each time. The second is refused from its
// head whenever its body is still to come (as the service refuses bad hints), its body then read
// and dropped; when it arrived whole it is complete with its body.
TEST(LocalSolverRequestReader, PipelinedRequestsInAnyPiecesReadTheSame)
{
    using velnor::solver::local::HttpRequest;
    using velnor::solver::local::HttpRequestReader;
    const QByteArray body(3000, 'z');
    const QByteArray first = "PUT /api/upload HTTP/1.1\r\nra_center: 10\r\nContent-Length: 3000\r\n\r\n" + body;
    const QByteArray refused = "PUT /api/upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde";
    const QByteArray second = "GET /api/status?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n";
    const QByteArray stream = first + refused + second;
    for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(1000), stream.size()}) {
        SCOPED_TRACE(piece);
        HttpRequestReader reader(4096, 10000);
        QList<HttpRequest> read;
        QList<bool> wasRefused;
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            auto state = reader.feed(stream.mid(at, piece));
            for (;;) {
                if (state == HttpRequestReader::State::HeadRead && !reader.discarding() && read.size() == 1) {
                    state = reader.refuseAfterHead(400, "bad");
                    continue;
                }
                if (state == HttpRequestReader::State::Refused) {
                    EXPECT_EQ(reader.refusalStatus(), 400);
                    EXPECT_FALSE(reader.mustClose());
                    read.append(reader.takeRequest());
                    wasRefused.append(true);
                    state = reader.state();
                    continue;
                }
                if (state == HttpRequestReader::State::Complete) {
                    read.append(reader.takeRequest());
                    wasRefused.append(false);
                    state = reader.state();
                    continue;
                }
                break;
            }
        }
        ASSERT_EQ(read.size(), 3);
        EXPECT_FALSE(wasRefused.at(0));
        EXPECT_EQ(read.at(0).method, QByteArray("PUT"));
        EXPECT_EQ(read.at(0).header("RA_CENTER"), QByteArray("10"));
        EXPECT_EQ(read.at(0).body, body);
        // Refused exactly when its head came before its last byte; its body is never kept then.
        EXPECT_EQ(read.at(1).body, wasRefused.at(1) ? QByteArray() : QByteArray("abcde"));
        EXPECT_EQ(wasRefused.at(1), piece < 1000);
        EXPECT_FALSE(wasRefused.at(2));
        EXPECT_EQ(read.at(2).method, QByteArray("GET"));
        EXPECT_EQ(read.at(2).path(), QByteArray("/api/status"));
        EXPECT_TRUE(read.at(2).closeAfter);
        EXPECT_TRUE(read.at(2).body.isEmpty());
    }
}

// SIGTERM while a solver that ignores SIGTERM runs: the service ends the solve (its process group
// killed) and exits cleanly.
TEST_F(LocalSolverTest, StopsCleanlyWhileSolving)
{
    LocalSolverProcess service;
    ASSERT_TRUE(service.start({QStringLiteral("--solve-field"),
                               QStringLiteral(VELNOR_SOURCE_DIR "/tests/modules/agents/solver/stubborn-solver.sh")}))
            << service.output().toStdString();
    QTcpSocket socket;
    connectTo(socket, service.port);
    const auto frame = drawSky(peerConeStars(kPeerEquator.cone),
                               viewAt(kPeerEquator.raDeg, kPeerEquator.decDeg, kPeerScaleDeg, 0, false));
    ASSERT_EQ(rawExchange(socket, localUploadRequest(peerFits(frame), "image.fits", {})).status, 200);
    ASSERT_TRUE(service.waitForText("running: "));
    EXPECT_EQ(rawExchange(socket, localStatusRequest()).json().value(QStringLiteral("status")).toString(),
              QStringLiteral("busy"));
    EXPECT_EQ(service.stop(), 0);
    const QByteArray log = service.output();
    EXPECT_TRUE(log.contains("solve 1 aborted")) << log.toStdString();
    EXPECT_TRUE(log.endsWith("stopped\n")) << log.toStdString();
}

} // namespace
