// The panel's web solving service client against a scripted service on 127.0.0.1
// (velnor_test_http): the login and multipart upload byte for byte, unsafe keys encoded, the
// polls of the submission and the job with a pause after every unusable reply, what each outcome
// shows, the session key kept out of the log, aborts that cancel the request in flight and the
// overall limit.

#include "tests/panels/solver/SolverPanelFixture.h"

#include "bus/Settings.h"
#include "image/Image.h"
#include "panels/solver/BlockingFetch.h"
#include "panels/solver/SolverClientSupport.h"
#include "panels/solver/SolverServiceClients.h"
#include "tests/panels/solver/support/WebSolvingPeer.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <mutex>

using namespace solverpaneltest;
using testhttp::LoopbackHttpServer;
using testhttp::Reply;

namespace {

// Lines the client wrote to the system log (qInfo), collected while a test runs.
std::mutex webLogMutex;
// Read and written only under webLogMutex, since Qt runs a message handler on whichever thread
// logs.
QStringList webLogLines;
QtMessageHandler webPreviousHandler = nullptr;

// Installed with qInstallMessageHandler for the length of one solve. It keeps a copy of each
// message and then passes it on, so the test's output still shows what the client logged.
void webCollectLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard lock(webLogMutex);
        webLogLines << message;
    }
    // The inner block has released the mutex by now, so the previous handler's work never runs
    // under it.
    if (webPreviousHandler)
        webPreviousHandler(type, context, message);
}

// Returns a copy taken under the lock, which a test can filter while other threads go on logging.
QStringList webLogged()
{
    std::lock_guard lock(webLogMutex);
    return webLogLines;
}

// A grey 200 x 100 picture on show, the web service chosen at `server` with `key`, conversion at
// 80 % and 50 %, the hints cleared and a short poll tick.
SolverController &webPanel(const LoopbackHttpServer &server, const QString &key = QStringLiteral("test-key"))
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::darkGray);
    // The picture is encoded to PNG in memory because Image is built from file bytes and an
    // extension, not from a QImage.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    s.viewer->setCurrent(std::make_shared<Image>(png, QStringLiteral(".png")));
    // The submission and the job are asked every fifth tick, so a tick of 0.04 s gives 200 ms
    // between polls. The arrival checks and the settling time in the tests below rest on this
    // number.
    p.pollTickSeconds = 0.04;
    p.webServiceButton->click();
    p.publicURLText->setText(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    p.apiKeyText->setText(key);
    // Tests type hints here and don't take them back, so each setup empties the fields. A leftover
    // hint would add members to the next upload.
    for (QLineEdit *field : {p.raRequestText.data(), p.decRequestText.data(), p.radiusRequestText.data(),
                             p.downsampleRequestText.data(), p.cpuRequestText.data(), p.depthRequestText.data()})
        field->clear();
    // Picked by its data, not by its position in the list. The value 2 adds no parity member to
    // the upload, while 0 and 1 do.
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
    p.convertButton->setChecked(true);
    // Together with the 50 % below this sets the uploaded size: 200 x 100 cut to 80 % is 160 x 80,
    // and half of that is 80 x 40.
    p.cropText->setText(QStringLiteral("80"));
    p.scaleText->setText(QStringLiteral("50"));
    return p;
}

// Runs one solve to its end and returns false if either wait gives up. Callers that changed global
// state keep the result, restore the state and only then assert.
bool webSolve(SolverController &p)
{
    // The status must be empty before the start, as the first wait takes any text for a sign that
    // this solve is under way. Text left by the previous solve would end that wait at once.
    p.statusText->clear();
    p.solve();
    return waitFor([&p] { return !p.statusText->text().isEmpty(); }) && waitFor([&p] { return !p.running; });
}

// The service's replies for one solve: login, upload, submission 123 and job 456.
void scriptWebService(LoopbackHttpServer &server, const QList<Reply> &submission, const QList<Reply> &job)
{
    server.setReply("POST", "/api/login",
                    Reply::ok(R"({"status": "success", "message": "authenticated user: ", "session": "S3cr3tSess"})",
                              "application/json"));
    // The number 123 has to match the submission path below. The job number 456 comes from the
    // caller's submission replies, which must name it for the job path to be asked.
    server.setReply("POST", "/api/upload", Reply::ok(R"({"status": "success", "subid": 123, "hash": "x"})"));
    server.setReplies("GET", "/api/submissions/123", submission);
    server.setReplies("GET", "/api/jobs/456/info", job);
}

// The values are picked for their conversions: 90 degrees is 6 hours, the orientation has more
// decimals than the panel shows, and the scale belongs to the reduced picture. The parity is in
// the reply, yet the solve test expects the parity field to stay empty.
const QByteArray webCalibration = R"({"status": "success", "calibration": {"ra": 90, "dec": 20,
    "orientation": 179.123456, "pixscale": 2.0, "radius": 0.5, "parity": 1.0}})";

} // namespace

TEST(SolverWebClient, TheLoginBodyIsTheKeyInJsonPercentEncoded)
{
    // Decoded, the value is { "apikey": "test-key" } with its inner spaces. Braces, quotes and
    // spaces are encoded, the colon is not.
    EXPECT_EQ(webLoginBody(QStringLiteral("test-key")),
              QByteArray("request-json=%7B%20%22apikey%22:%20%22test-key%22%20%7D"));
    // An empty key still gives a complete JSON object with an empty string as its member.
    EXPECT_EQ(webLoginBody(QString()), QByteArray("request-json=%7B%20%22apikey%22:%20%22%22%20%7D"));
    // Keys that would break the form or the JSON arrive as they are.
    for (const QString &key : {QStringLiteral(R"(a&b+"c\d)"), QStringLiteral("x=y%z ü"), QStringLiteral("l\ni")}) {
        const QByteArray body = webLoginBody(key);
        // A bare & would end the request-json field and start another one.
        EXPECT_FALSE(body.contains('&')) << key.toStdString();
        // A form decoder reads a bare + as a space, so a plus sign in the key must be sent as %2B.
        EXPECT_FALSE(body.contains('+')) << key.toStdString();
        // Undoes both layers in turn, first the percent encoding and then the JSON escapes, so a
        // mistake in either one changes the key compared below.
        const QJsonObject json = QJsonDocument::fromJson(solvertest::formField(body, "request-json")).object();
        EXPECT_EQ(json.value(QStringLiteral("apikey")).toString(), key);
    }
}

TEST(SolverWebClient, HintMembersFollowTheirRules)
{
    struct Case
    {
        const char *what;
        // Filled by position: RA, Dec, radius, downsample, CPU limit, depth, parity.
        SolverHintTexts hints;
        // Text to append behind members already written, so it starts with a comma, and it is
        // empty when no hint applies.
        QString members;
    };
    // RA is typed in hours and sent in degrees: 6:00:00 times 15 is 90.0, and a Dec of -20:30:00
    // becomes -20.5. RA, Dec and radius go together or not at all, so a missing Dec or a radius of
    // 0 drops all three.
    const QList<Case> cases{
            {"nothing", {}, QString()},
            {"centre, downsample and parity",
             {QStringLiteral("6:00:00"),
              QStringLiteral("-20:30:00"),
              QStringLiteral("2"),
              QStringLiteral("4"),
              {},
              {},
              1},
             QStringLiteral(R"(, "center_ra": "90.0", "center_dec": "-20.5", "radius": "2.0", )"
                            R"("downsample_factor": "4", "parity": "1")")},
            {"downsample 0 is sent",
             {{}, {}, {}, QStringLiteral("0"), {}, {}, 2},
             QStringLiteral(R"(, "downsample_factor": "0")")},
            {"positive parity", {{}, {}, {}, {}, {}, {}, 0}, QStringLiteral(R"(, "parity": "0")")},
            {"no centre without Dec", {QStringLiteral("1"), {}, QStringLiteral("2"), {}, {}, {}, 2}, QString()},
            {"no centre with radius 0",
             {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("0"), {}, {}, {}, 2},
             QString()},
            {"CPU limit and depth are not sent",
             {{}, {}, {}, {}, QStringLiteral("30"), QStringLiteral("20"), 2},
             QString()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(webUploadHints(c.hints), c.members) << c.what;
}

TEST(SolverWebClient, ASolveLogsInUploadsPollsAndShowsTheCalibration)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    // Every unusable submission reply waits for the next turn, as an empty or still-null job list does.
    scriptWebService(
            server,
            {Reply::ok(R"({"jobs": []})"), Reply::ok("not json"), Reply::ok(R"([1])"), Reply::ok(R"({"nojobs": 1})"),
             Reply::ok(R"({"jobs": [null]})"), Reply::ok(R"({"jobs": [456]})")},
            {Reply::ok(R"({"status": "solving"})"), Reply::ok(R"({"nostatus": 1})"), Reply::ok(webCalibration)});
    SolverController &p = webPanel(server, QStringLiteral("my-key"));
    // These hints replace the cleared ones from webPanel and come back as members of the request
    // JSON checked below.
    p.raRequestText->setText(QStringLiteral("6:00:00"));
    p.decRequestText->setText(QStringLiteral("20:00:00"));
    p.radiusRequestText->setText(QStringLiteral("1.5"));
    p.downsampleRequestText->setText(QStringLiteral("0"));
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(0));
    // Two marker texts tell apart what a solve touches: the start empties the parity field, while
    // the index field is left alone.
    p.parityResultText->setText(QStringLiteral("kept"));
    p.indexResultText->setText(QStringLiteral("kept"));
    {
        // Emptied first because the log checks at the end count exact lines, and a repeated run in
        // the same process would add to the old ones.
        std::lock_guard lock(webLogMutex);
        webLogLines.clear();
    }
    webPreviousHandler = qInstallMessageHandler(webCollectLog);
    clearLog();
    const bool ended = webSolve(p);
    // Put back before the assertion, since a failing ASSERT leaves the test at once and would
    // leave the collector installed.
    qInstallMessageHandler(webPreviousHandler);
    ASSERT_TRUE(ended);
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Job finished"));
    EXPECT_TRUE(p.isSolved);
    EXPECT_EQ(p.raResultText->text(), QStringLiteral("6:00:00.0"));
    EXPECT_EQ(p.decResultText->text(), QStringLiteral("20:00:00.0"));
    // 179.123456 rounded to four decimals.
    EXPECT_EQ(p.orientationResultText->text(), QStringLiteral("179.1235"));
    // 2.0″ per pixel of an image at 50 % is 1.0″ per pixel of the original.
    EXPECT_EQ(p.scaleResultText->text(), QStringLiteral("1"));
    // The web service tells no parity: the field the start of the solve emptied stays empty.
    EXPECT_TRUE(p.parityResultText->text().isEmpty());
    EXPECT_EQ(p.indexResultText->text(), QStringLiteral("kept"));
    EXPECT_EQ(p.currentSession, QStringLiteral("S3cr3tSess"));
    EXPECT_EQ(p.currentSubmission, 123);
    EXPECT_EQ(p.currentJob, 456);
    logBarrier();
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: Connecting...")), 1);
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: Authenticated")), 1);
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: Image uploaded")), 1);

    const QList<testhttp::Request> requests = server.requests();
    // Login and upload, six submission polls, three job polls. The indexes used below follow from
    // it: 0, 1, 2 to 7 and 8 to 10. It is an ASSERT because a shorter list would be read past its
    // end.
    ASSERT_EQ(requests.size(), 2 + 6 + 3);
    const testhttp::Request &login = requests[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/api/login");
    EXPECT_EQ(login.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(login.body, "request-json=%7B%20%22apikey%22:%20%22my-key%22%20%7D");

    const testhttp::Request &upload = requests[1];
    EXPECT_EQ(upload.target, "/api/upload");
    // Taken from the panel, as the test can't know the boundary in advance. Only its form is
    // checked: the nine characters of the prefix, then a rest without lower case letters.
    const QByteArray boundary = p.boundary.toLatin1();
    EXPECT_TRUE(boundary.startsWith("Boundary-"));
    EXPECT_EQ(boundary.mid(9), boundary.mid(9).toUpper());
    EXPECT_EQ(upload.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    // Compared as bytes, so the order of the members and the spaces count. The hints stand between
    // the fixed members and the closing brace.
    const QByteArray requestJson =
            R"({ "session": "S3cr3tSess", "allow_commercial_use": "d", )"
            R"("allow_modifications": "d", "publicly_visible": "n", "center_ra": "90.0", )"
            R"("center_dec": "20.0", "radius": "1.5", "downsample_factor": "0", "parity": "0" })";
    // The panel's own JPEG fills the expected body, so the comparison proves the framing and that
    // these bytes were sent. The picture itself is checked by its decoded size further down.
    const QByteArray jpeg = p.preparedJpeg();
    const QByteArray expected = "--" + boundary + "\r\nContent-Type: text/plain\r\n" +
                                "Content-Disposition: form-data; name=\"request-json\"\r\n\r\n" + requestJson +
                                "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" +
                                "Content-Disposition: form-data; name=\"file\"; filename=\"image.jpeg\"\r\n\r\n" +
                                jpeg + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(upload.body, expected);
    const QList<solvertest::MultipartPart> parts = solvertest::multipartParts(upload.body, boundary);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].body, requestJson);
    // 200 x 100 cropped to 80 % and scaled to 50 %.
    EXPECT_EQ(QImage::fromData(parts[1].body, "JPEG").size(), QSize(80, 40));

    // The submission: asked every fifth tick, never again at once after an unusable reply.
    for (int i = 3; i < 8; ++i) {
        EXPECT_EQ(requests[i].target, "/api/submissions/123");
        // Five ticks of 40 ms are 200 ms, and 10 ms are left for timer and arrival jitter. The
        // loop starts at 3 because each gap is measured from the poll before, the first of which
        // is request 2.
        EXPECT_GE(requests[i].arrival - requests[i - 1].arrival, std::chrono::milliseconds(190)) << i;
    }
    for (int i = 8; i < 11; ++i)
        EXPECT_EQ(requests[i].target, "/api/jobs/456/info");
    // The same pause follows a job that is still solving and, in the next line, a reply without a
    // status.
    EXPECT_GE(requests[9].arrival - requests[8].arrival, std::chrono::milliseconds(190));
    EXPECT_GE(requests[10].arrival - requests[9].arrival, std::chrono::milliseconds(190));

    // The replies reached the system log, the session key never.
    const QStringList lines = webLogged();
    // This text and the session key come in the same login reply, so finding one and not the other
    // shows that the reply was logged with the key taken out.
    EXPECT_TRUE(lines.filter(QStringLiteral("authenticated user")).size() == 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("S3cr3tSess")).isEmpty()) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("calibration")).size(), 1);
}

TEST(SolverWebClient, EveryOutcomeEndsTheSolveWithItsText)
{
    struct Case
    {
        const char *what;
        // Path and reply for each step up to the one that ends the solve, in the order the client
        // asks. The number of entries is therefore also the number of requests expected.
        QList<QPair<QByteArray, Reply>> script;
        QString status;
        // The result fields are emptied (they start as "r").
        bool emptied;
    };
    // The message differs from the usual "authenticated user: " so that its way into the panel's
    // log can be counted.
    const Reply session = Reply::ok(R"({"status": "success", "message": "Welcome back", "session": "s"})");
    const Reply uploaded = Reply::ok(R"({"status": "success", "subid": 123})");
    const Reply jobs = Reply::ok(R"({"jobs": [456]})");
    // Types matter as well as presence: a submission number sent as the string "7" counts as
    // missing, and a null orientation voids the whole calibration although the job reports
    // success. Only the failed job empties the result fields.
    const QList<Case> cases{
            {"bad key",
             {{"/api/login", Reply::ok(R"({"status": "error", "errormessage": "bad apikey"})")}},
             QStringLiteral("bad apikey"),
             false},
            {"login not JSON",
             {{"/api/login", Reply::ok("<html>")}},
             QStringLiteral("The service's answer is not JSON"),
             false},
            {"login without a session",
             {{"/api/login", Reply::ok(R"({"status": "success"})")}},
             QStringLiteral("No session in the service's answer"),
             false},
            {"upload refused",
             {{"/api/login", session}, {"/api/upload", Reply::ok(R"({"status": "error", "errormessage": "too big"})")}},
             QStringLiteral("too big"),
             false},
            {"upload without a submission number",
             {{"/api/login", session}, {"/api/upload", Reply::ok(R"({"status": "success", "subid": "7"})")}},
             QStringLiteral("No submission in the service's answer"),
             false},
            {"job failure",
             {{"/api/login", session},
              {"/api/upload", uploaded},
              {"/api/submissions/123", jobs},
              {"/api/jobs/456/info", Reply::ok(R"({"status": "failure"})")}},
             QStringLiteral("Job failed"),
             true},
            {"success without a calibration of numbers",
             {{"/api/login", session},
              {"/api/upload", uploaded},
              {"/api/submissions/123", jobs},
              {"/api/jobs/456/info",
               Reply::ok(R"({"status": "success", "calibration": {"ra": 1, "dec": 2, "orientation": null,
                            "pixscale": 1}})")}},
             QStringLiteral("No calibration in the service's answer"),
             false},
    };
    for (const Case &c : cases) {
        // A new server for each case starts with no replies and a request count of zero, and
        // webPanel then points the panel at its port.
        LoopbackHttpServer server;
        ASSERT_TRUE(server.isListening());
        for (const auto &[path, reply] : c.script)
            server.setReply(path.startsWith("/api/submissions") || path.startsWith("/api/jobs") ? "GET" : "POST", path,
                            reply);
        SolverController &p = webPanel(server);
        // The marker shows whether a case left the results untouched or emptied them.
        for (QLineEdit *field :
             {p.raResultText.data(), p.decResultText.data(), p.orientationResultText.data(), p.scaleResultText.data()})
            field->setText(QStringLiteral("r"));
        clearLog();
        ASSERT_TRUE(webSolve(p)) << c.what;
        EXPECT_EQ(p.statusText->text(), c.status) << c.what;
        // A login message other than the usual one is shown as it is.
        logBarrier();
        // A script with more than one entry got past the login, so its welcome message was logged
        // once. The scripts that end at the login carry no such message.
        EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: Welcome back")), c.script.size() > 1 ? 1 : 0) << c.what;
        EXPECT_FALSE(p.isSolved) << c.what;
        EXPECT_EQ(p.raResultText->text(), c.emptied ? QString() : QStringLiteral("r")) << c.what;
        EXPECT_EQ(p.scaleResultText->text(), c.emptied ? QString() : QStringLiteral("r")) << c.what;
        // Neither a further step nor a retry may follow the reply that ended the solve.
        EXPECT_EQ(server.requestCount(), int(c.script.size())) << c.what;
    }
}

// Sends the key from the panel's text field over the wire, where the login body test calls the
// encoding function directly. The scripted refusal ends the solve after the one request that
// matters.
TEST(SolverWebClient, AnUnsafeKeyArrivesIntact)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.setReply("POST", "/api/login", Reply::ok(R"({"status": "error", "errormessage": "bad apikey"})"));
    const QString key = QStringLiteral(R"(k&e+y"\)");
    SolverController &p = webPanel(server, key);
    ASSERT_TRUE(webSolve(p));
    ASSERT_EQ(server.requestCount(), 1);
    const QJsonObject json =
            QJsonDocument::fromJson(solvertest::formField(server.requests().first().body, "request-json")).object();
    EXPECT_EQ(json.value(QStringLiteral("apikey")).toString(), key);
    EXPECT_EQ(p.statusText->text(), QStringLiteral("bad apikey"));
}

TEST(SolverWebClient, AnAbortDuringTheLoginEndsTheSolveAtOnce)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.setReply("POST", "/api/login", Reply::neverAnswer());
    SolverController &p = webPanel(server);
    // Not done through webSolve, which would wait for an end that comes only after the abort.
    p.statusText->clear();
    p.solve();
    // The abort has to meet a request in flight, so it waits until the server has received the
    // login.
    ASSERT_TRUE(waitFor([&server] { return server.requestCount() == 1; }));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Connecting..."));
    p.abort();
    // Well before the 60 s transfer timeout.
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(10)));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Aborted"));
}

TEST(SolverWebClient, AJobThatNeverEndsTimesOut)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    // The job is found at the first submission poll and then stays "solving", which leaves the
    // overall limit as the only way out.
    scriptWebService(server, {Reply::ok(R"({"jobs": [456]})")}, {Reply::ok(R"({"status": "solving"})")});
    SolverController &p = webPanel(server);
    // One second is long enough for a few polls 200 ms apart and keeps the test short.
    defaults().setObject(QStringLiteral("astrometry.webTimeout"), 1);
    const bool ended = webSolve(p);
    // Restored before the assertion, so a failure here doesn't leave later tests with a limit of
    // one second.
    defaults().setObject(QStringLiteral("astrometry.webTimeout"), 900);
    ASSERT_TRUE(ended);
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Timed out"));
    // The polling stopped with it.
    const int asked = server.requestCount();
    // Longer than two poll intervals of 200 ms, so polling that went on would raise the count.
    settle(500);
    EXPECT_EQ(server.requestCount(), asked);
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Timed out"));
}

TEST(SolverWebClient, TheDefaultAddressTakesTheServicePathsAsTheyAre)
{
    // The paths are appended to the address as text: the default must not end in the API's own path.
    EXPECT_EQ(serviceUrl(SolverController::defaultWebServiceURL + QStringLiteral("/api/login")),
              QUrl(QStringLiteral("https://nova.astrometry.net/api/login")));
    // Text that gives no usable address yields an empty URL, which a caller can test for before
    // sending anything.
    EXPECT_TRUE(serviceUrl(QStringLiteral("not an address/api/login")).isEmpty());
    // This is what remains when the address field is empty: a path without scheme or host.
    EXPECT_TRUE(serviceUrl(QStringLiteral("/api/login")).isEmpty());
}
