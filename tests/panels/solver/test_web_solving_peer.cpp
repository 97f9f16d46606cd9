// The web solving service's loopback peer in its solving mode, driven by a plain HTTP client in
// the test with the exchanges a client makes: form-encoded login, multipart upload of a JPEG with
// hints, submission polls ([] → [null] → [job]) and job polls ("solving" → "success" with the
// calibration of a real solve-field run, or "failure"), and its failure knobs.

#include "tests/panels/solver/support/SolvingPeerTestSupport.h"
#include "tests/panels/solver/support/WebSolvingPeer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

using namespace solvertest;
using velnor::solver::SolveOutcome;
using velnor::solver::test::drawSky;
using velnor::solver::test::storedTopDown;
using velnor::solver::test::viewAt;

namespace {

const QByteArray kWebBoundary = "Boundary-0F8C2A4E-7B1D-4E6A-9C3B-5D2E8F1A7C40";

// The login body as a client builds it: request-json={"apikey": "<key>"}, the key's JSON string
// escaped and the whole text percent-encoded except letters, digits, "-._~", "=" and ":".
QByteArray webLoginBody(const QString &key)
{
    const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("apikey"), key}}).toJson(QJsonDocument::Compact);
    return "request-json=" + json.toPercentEncoding("=:");
}

QByteArray webPost(const QByteArray &path, const QByteArray &contentType, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray webGet(const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QByteArray webUploadBody(const QJsonObject &requestJson, const QByteArray &jpeg)
{
    QByteArray body = "--" + kWebBoundary + "\r\n";
    body += "Content-Type: text/plain\r\n";
    body += "Content-Disposition: form-data; name=\"request-json\"\r\n\r\n";
    body += QJsonDocument(requestJson).toJson(QJsonDocument::Compact) + "\r\n";
    body += "--" + kWebBoundary + "\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"image.jpeg\"\r\n\r\n";
    body += jpeg;
    body += "\r\n--" + kWebBoundary + "--\r\n";
    return body;
}

// Waits until the engine answered for `job`; false after `limitMs` (a guard against a hang).
bool webPeerWaitForResult(const WebSolvingPeer &peer, int job, int limitMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!peer.resultOf(job)) {
        if (timer.elapsed() > limitMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

class WebSolvingPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(peerIndexFiles().size(), 6) << "the fixture's index is missing";
        peer = std::make_unique<WebSolvingPeer>(peerIndexFiles());
        ASSERT_TRUE(peer->isListening());
        socket.connectToHost(QHostAddress::LocalHost, peer->server().port());
        ASSERT_TRUE(socket.waitForConnected(10000));
    }

    QJsonObject exchange(const QByteArray &request)
    {
        const RawResponse response = rawExchange(socket, request);
        EXPECT_TRUE(response.complete);
        return response.json();
    }

    QString login(const QString &key)
    {
        const QJsonObject reply =
                exchange(webPost("/api/login", "application/x-www-form-urlencoded", webLoginBody(key)));
        return reply.value(QStringLiteral("status")).toString() == QLatin1String("success")
                       ? reply.value(QStringLiteral("session")).toString()
                       : QString();
    }

    QJsonObject upload(const QJsonObject &requestJson, const QByteArray &jpeg)
    {
        return exchange(webPost("/api/upload", "multipart/form-data; boundary=" + kWebBoundary,
                                webUploadBody(requestJson, jpeg)));
    }

    // Job info polls about every 200 ms while it says "solving"; `limitMs` only guards a hang.
    QJsonObject settledJob(int job, int limitMs = 120000)
    {
        QElapsedTimer timer;
        timer.start();
        QJsonObject info;
        while (timer.elapsed() < limitMs) {
            info = exchange(webGet("/api/jobs/" + QByteArray::number(job) + "/info"));
            if (info.value(QStringLiteral("status")).toString() != QLatin1String("solving"))
                break;
            QThread::msleep(200);
        }
        return info;
    }

    std::unique_ptr<WebSolvingPeer> peer;
    QTcpSocket socket;
};

// The whole exchange: a key with characters a form and JSON must escape logs in, the upload with
// hints starts a real solve, the submission shows no job, then a job being made, then the job,
// and the job's calibration is the engine's answer and the truth (within 2″ and 0.1 %).
TEST_F(WebSolvingPeerTest, FullExchangeSolvesTheUploadedJpeg)
{
    const QString key = QStringLiteral("k&+\"\\ y=1");
    peer->setApiKey(key);
    const QJsonObject refused =
            exchange(webPost("/api/login", "application/x-www-form-urlencoded", webLoginBody(QStringLiteral("wrong"))));
    EXPECT_EQ(refused.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    EXPECT_EQ(refused.value(QStringLiteral("errormessage")).toString(), QStringLiteral("bad apikey"));

    const QJsonObject accepted =
            exchange(webPost("/api/login", "application/x-www-form-urlencoded", webLoginBody(key)));
    EXPECT_EQ(accepted.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    EXPECT_EQ(accepted.value(QStringLiteral("message")).toString(), QStringLiteral("authenticated user: "));
    const QString session = accepted.value(QStringLiteral("session")).toString();
    ASSERT_FALSE(session.isEmpty());
    EXPECT_EQ(peer->loginKeys(), QStringList({QStringLiteral("wrong"), key}));

    const auto view = storedTopDown(viewAt(kPeerEquator.raDeg, kPeerEquator.decDeg, kPeerScaleDeg, 60, false));
    // Prepared as a client does: the frame at half size.
    const QByteArray jpeg = peerJpeg(drawSky(peerConeStars(kPeerEquator.cone), view), 0.5);
    const QJsonObject requestJson{{QStringLiteral("session"), session},
                                  {QStringLiteral("allow_commercial_use"), QStringLiteral("d")},
                                  {QStringLiteral("allow_modifications"), QStringLiteral("d")},
                                  {QStringLiteral("publicly_visible"), QStringLiteral("n")},
                                  {QStringLiteral("center_ra"), QStringLiteral("90.7")},
                                  {QStringLiteral("center_dec"), QStringLiteral("20.1")},
                                  {QStringLiteral("radius"), QStringLiteral("2.0")},
                                  {QStringLiteral("downsample_factor"), QStringLiteral("0")},
                                  {QStringLiteral("parity"), QStringLiteral("0")}};
    const QJsonObject uploaded = upload(requestJson, jpeg);
    ASSERT_EQ(uploaded.value(QStringLiteral("status")).toString(), QStringLiteral("success"))
            << QJsonDocument(uploaded).toJson().toStdString();
    const int subid = uploaded.value(QStringLiteral("subid")).toInt();
    ASSERT_GT(subid, 0);
    const QList<WebUpload> uploads = peer->uploads();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads.first().requestJson, requestJson);
    EXPECT_EQ(uploads.first().fileBytes, jpeg);
    EXPECT_EQ(uploads.first().fileName, QByteArray("image.jpeg"));

    QList<QJsonValue> jobLists;
    for (int poll = 0; poll < 3; ++poll)
        jobLists.append(
                exchange(webGet("/api/submissions/" + QByteArray::number(subid))).value(QStringLiteral("jobs")));
    EXPECT_EQ(jobLists.at(0).toArray(), QJsonArray());
    EXPECT_EQ(jobLists.at(1).toArray(), QJsonArray({QJsonValue::Null}));
    ASSERT_EQ(jobLists.at(2).toArray().size(), 1);
    const int job = jobLists.at(2).toArray().first().toInt();
    EXPECT_EQ(job, uploads.first().job);

    const QJsonObject info = settledJob(job);
    ASSERT_EQ(info.value(QStringLiteral("status")).toString(), QStringLiteral("success"))
            << QJsonDocument(info).toJson().toStdString();
    const QJsonObject calibration = info.value(QStringLiteral("calibration")).toObject();
    const auto engine = peer->resultOf(job);
    ASSERT_TRUE(engine && engine->outcome == SolveOutcome::Solved);
    EXPECT_NEAR(calibration.value(QStringLiteral("ra")).toDouble(), engine->raHours * 15, 1e-9);
    EXPECT_NEAR(calibration.value(QStringLiteral("dec")).toDouble(), engine->decDeg, 1e-9);
    EXPECT_NEAR(calibration.value(QStringLiteral("orientation")).toDouble(), engine->angleDeg, 1e-9);
    EXPECT_EQ(calibration.value(QStringLiteral("parity")).toDouble(), 1.0);
    EXPECT_LT(peerSeparationArcsec(calibration.value(QStringLiteral("ra")).toDouble(),
                                   calibration.value(QStringLiteral("dec")).toDouble(), view.raDeg, view.decDeg),
              2.0);
    // The half-size JPEG's pixels cover twice the sky.
    EXPECT_NEAR(calibration.value(QStringLiteral("pixscale")).toDouble() / (2 * kPeerScaleDeg * 3600), 1.0, 0.001);
    EXPECT_NEAR(calibration.value(QStringLiteral("radius")).toDouble(),
                0.5 * 2 * kPeerScaleDeg * std::hypot(640.0, 480.0), 0.001);
    // The centre hint and the parity reached solve-field.
    EXPECT_TRUE(engine->arguments.join(QLatin1Char(' ')).contains(QStringLiteral("--ra 90.7 --dec 20.1 --radius 2")))
            << engine->arguments.join(QLatin1Char(' ')).toStdString();
    // Positive parity of the picture as shown; solve-field reads a JPEG's top row as the bottom, so
    // it is asked for the other.
    const qsizetype parityAt = engine->arguments.indexOf(QStringLiteral("--parity"));
    ASSERT_GE(parityAt, 0);
    EXPECT_EQ(engine->arguments.value(parityAt + 1), QStringLiteral("neg"));
}

// The knobs and refusals: an upload without a session is refused; a job told to fail, and an
// image that does not solve, end in "failure" without a calibration; held jobs stay "solving"
// while the submission shows them.
TEST_F(WebSolvingPeerTest, FailuresAndKnobs)
{
    const QString session = login(QStringLiteral("test-api-key"));
    ASSERT_FALSE(session.isEmpty());
    const auto frame =
            drawSky(peerConeStars(kPeerPole.cone), viewAt(kPeerPole.raDeg, kPeerPole.decDeg, kPeerScaleDeg, 0, false));
    const QByteArray jpeg = peerJpeg(frame);

    const QJsonObject noSession = upload(QJsonObject{{QStringLiteral("session"), QStringLiteral("stale")}}, jpeg);
    EXPECT_EQ(noSession.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    EXPECT_TRUE(peer->uploads().isEmpty());

    velnor::sim::Frame empty;
    empty.width = 320;
    empty.height = 240;
    empty.pixels.assign(size_t(empty.width) * size_t(empty.height), 1000);
    const struct
    {
        const char *name;
        QByteArray image;
        bool failJobs;
    } cases[] = {
            {"a job told to fail", jpeg, true},
            {"an image without stars", peerJpeg(empty), false},
    };
    peer->setJobDelay(0, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer->setFailJobs(c.failJobs);
        const QJsonObject uploaded = upload(QJsonObject{{QStringLiteral("session"), session}}, c.image);
        ASSERT_EQ(uploaded.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
        const QJsonArray jobs = exchange(webGet("/api/submissions/" +
                                                QByteArray::number(uploaded.value(QStringLiteral("subid")).toInt())))
                                        .value(QStringLiteral("jobs"))
                                        .toArray();
        ASSERT_EQ(jobs.size(), 1);
        const QJsonObject info = settledJob(jobs.first().toInt());
        EXPECT_EQ(info.value(QStringLiteral("status")).toString(), QStringLiteral("failure"));
        EXPECT_FALSE(info.contains(QStringLiteral("calibration")));
    }

    peer->setFailJobs(false);
    peer->setHoldJobs(true);
    const QJsonObject held = upload(QJsonObject{{QStringLiteral("session"), session}}, jpeg);
    const int job = peer->uploads().last().job;
    ASSERT_TRUE(webPeerWaitForResult(*peer, job));
    EXPECT_EQ(exchange(webGet("/api/jobs/" + QByteArray::number(job) + "/info")).value(QStringLiteral("status")),
              QStringLiteral("solving"));
    peer->setHoldJobs(false);
    EXPECT_EQ(settledJob(job).value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    EXPECT_EQ(held.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
}

// The helpers the peer reads requests with, on the forms clients send.
TEST(WebSolvingPeerParsing, FormFieldsAndMultipartParts)
{
    EXPECT_EQ(formField("a=1&request-json=%7B%22apikey%22%3A%22x%2By%26%22%7D", "request-json"),
              QByteArray("{\"apikey\":\"x+y&\"}"));
    EXPECT_EQ(formField("request-json=a+b", "request-json"), QByteArray("a b"));
    EXPECT_TRUE(formField("other=1", "request-json").isNull());

    const QByteArray body =
            webUploadBody(QJsonObject{{QStringLiteral("session"), QStringLiteral("s")}}, "\r\n--JPEG\r\n");
    const QList<MultipartPart> parts = multipartParts(body, kWebBoundary);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts.at(0).name, QByteArray("request-json"));
    EXPECT_EQ(parts.at(0).body, QByteArray("{\"session\":\"s\"}"));
    EXPECT_EQ(parts.at(1).name, QByteArray("file"));
    EXPECT_EQ(parts.at(1).fileName, QByteArray("image.jpeg"));
    EXPECT_EQ(parts.at(1).body, QByteArray("\r\n--JPEG\r\n"));
    EXPECT_TRUE(multipartParts(body.chopped(8), kWebBoundary).isEmpty());
    EXPECT_TRUE(multipartParts(body, "Other").isEmpty());
}

} // namespace
