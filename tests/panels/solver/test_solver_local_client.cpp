// The panel's local solving service client against a scripted service on 127.0.0.1
// (velnor_test_http): the upload's hint headers and body byte for byte, the status replies and
// what each shows, the pause after every unusable reply, aborts that cancel the request in flight,
// and the conversion the solve action chose.

#include "tests/panels/solver/SolverPanelFixture.h"

#include "image/Image.h"
#include "panels/solver/SolverClientSupport.h"
#include "panels/solver/SolverServiceClients.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace solverpaneltest;
using testhttp::LoopbackHttpServer;
using testhttp::Reply;

namespace {

// A FITS file of 8 x 8 16-bit samples, a gradient.
QByteArray localTestFits()
{
    // A FITS file is built of 2880-byte blocks, and its header consists of 80-character cards. The
    // result is one header block followed by one data block, 5760 bytes in all.
    QByteArray header;
    const auto card = [&header](const QByteArray &text) {
        // Each card is padded to exactly 80 characters, because a reader finds the cards by
        // position and not by line ends.
        header += text.leftJustified(80, ' ');
    };
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    card("NAXIS1  =                    8");
    card("NAXIS2  =                    8");
    card("END");
    // Six cards make 480 bytes. The rest of the block is filled with spaces, so the samples start
    // at byte 2880, where a reader looks for them.
    header = header.leftJustified(2880, ' ');
    QByteArray data;
    for (int i = 0; i < 64; ++i) {
        // The largest sample is 63 * 300 = 18900, which stays below 32768, so no value turns
        // negative when it is read as a signed 16-bit number.
        const quint16 v = quint16(i * 300);
        // FITS samples are big-endian, so the high byte goes first: sample 1 is 300 = 0x012c and
        // is stored as 0x01, 0x2c.
        data += char(v >> 8);
        data += char(v & 0xff);
    }
    // The 64 samples take 128 bytes. Data is padded with zero bytes, unlike the header, which is
    // padded with spaces.
    return header + data.leftJustified(2880, '\0');
}

// The panel with the local service chosen at `server`, a FITS image on show, the hints cleared and
// a short poll tick.
SolverController &localPanel(const LoopbackHttpServer &server, bool convert = false)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    s.viewer->setCurrent(std::make_shared<Image>(localTestFits(), QStringLiteral(".fits")));
    // Polls come about 50 ms apart, which keeps the scripted solves short. A test that measures or
    // uses the gap between polls sets its own tick after this call.
    p.pollTickSeconds = 0.05;
    // A click on a disabled button does nothing in Qt, so the local cell has to be enabled before
    // it can be chosen.
    p.localServiceButton->setEnabled(true);
    p.localServiceButton->click();
    p.localURLText->setText(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    // Hints left from an earlier solve would add headers to the upload, so a test starts from
    // empty fields and fills in only what it needs.
    for (QLineEdit *field : {p.raRequestText.data(), p.decRequestText.data(), p.radiusRequestText.data(),
                             p.downsampleRequestText.data(), p.cpuRequestText.data(), p.depthRequestText.data()})
        field->clear();
    // The entry is looked up by its data and not by its position. The value 2 stands for either
    // parity and sends no header, while 0 sends "pos" and 1 sends "neg".
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
    p.convertButton->setChecked(convert);
    return p;
}

// This only says that no solve is running, which also holds before one has begun. A caller must
// first see that the solve started. The result is false when the wait gives up.
bool localSolveEnded(SolverController &p)
{
    return waitFor([&p] { return !p.running; });
}

// Starts a solve and waits until it is under way, then until it ends.
bool localSolve(SolverController &p)
{
    // The emptied text is the start signal: the first words shown after it come from this solve.
    // With an old text left in place, the first wait below would pass at once and the second could
    // pass before the solve had begun.
    p.statusText->clear();
    p.solve();
    // The order of the two waits matters: first a sign of the start, then the end of the run.
    return waitFor([&p] { return !p.statusText->text().isEmpty(); }) && localSolveEnded(p);
}

// This answer carries no id, so the polls that follow it go to the plain "/api/status" target
// without a query.
const QByteArray localUploaded = R"({"status": "success"})";

} // namespace

// Calls the header builder directly, without a server or the panel, so the rules for leaving a
// hint out are checked apart from the upload itself.
TEST(SolverLocalClient, HintHeadersAreSentOnlyWithValuesThatMeanSomething)
{
    struct Case
    {
        const char *what;
        // The texts stand in the order RA, declination, radius, downsample, CPU limit and depth,
        // followed by the parity as a number.
        SolverHintTexts hints;
        // A list and not a map, so the comparison covers the order of the headers as well as their
        // values.
        QList<QPair<QByteArray, QByteArray>> headers;
    };
    // RA is given in hours and sent in degrees: 6:00:00 becomes 6 * 15 = 90.0 and 1:30:00 becomes
    // 22.5. Declination stays in degrees, and its sign survives a zero degree part: -0:00:36 is
    // -36 / 3600 = -0.01. The centre and the radius go together or not at all, so a missing RA or
    // a radius of 0 drops all three. Whole numbers keep one decimal, as in "3.0".
    const QList<Case> cases{
            {"nothing", {}, {}},
            {"every hint",
             {QStringLiteral("6:00:00"), QStringLiteral("20:30:00"), QStringLiteral("3"), QStringLiteral("2"),
              QStringLiteral("30"), QStringLiteral("40"), 0},
             {{"ra_center", "90.0"},
              {"dec_center", "20.5"},
              {"radius", "3.0"},
              {"downsample_factor", "2"},
              {"parity", "pos"},
              {"cpulimit", "30"},
              {"depth", "40"}}},
            {"zeros and either parity send nothing",
             {{}, {}, {}, QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"), 2},
             {}},
            {"negative parity", {{}, {}, {}, {}, {}, {}, 1}, {{"parity", "neg"}}},
            {"no centre without RA", {{}, QStringLiteral("20"), QStringLiteral("3"), {}, {}, {}, 2}, {}},
            {"no centre with radius 0",
             {QStringLiteral("1"), QStringLiteral("20"), QStringLiteral("0"), {}, {}, {}, 2},
             {}},
            {"fractions keep their shortest form",
             {QStringLiteral("1:30:00"), QStringLiteral("-0:00:36"), QStringLiteral("0.25"), {}, {}, {}, 2},
             {{"ra_center", "22.5"}, {"dec_center", "-0.01"}, {"radius", "0.25"}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(localUploadHeaders(c.hints), c.headers) << c.what;
}

TEST(SolverLocalClient, TheUploadCarriesTheHeadersAndTheImageAsReceived)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.setReply("PUT", "/api/upload", Reply::ok(localUploaded, "application/json"));
    // A failure at the first poll ends the solve, so each solve here makes exactly two requests:
    // the upload and one status poll. The request positions used below depend on that.
    server.setReply("GET", "/api/status", Reply::ok(R"({"status": "failed", "message": "No solution"})"));
    SolverController &p = localPanel(server);
    p.raRequestText->setText(QStringLiteral("6:00:00"));
    p.decRequestText->setText(QStringLiteral("20:00:00"));
    p.radiusRequestText->setText(QStringLiteral("2.5"));
    // A downsample of 0 must send no header, just like the depth field, which stays empty. Both
    // are therefore absent from the expected list.
    p.downsampleRequestText->setText(QStringLiteral("0"));
    p.cpuRequestText->setText(QStringLiteral("60"));
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(1));
    ASSERT_TRUE(localSolve(p));

    const QList<testhttp::Request> requests = server.requests();
    // Guards the accesses to the first and second request below, which would be out of range if
    // the solve had stopped before polling.
    ASSERT_GE(requests.size(), 2);
    const testhttp::Request &upload = requests.first();
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.target, "/api/upload");
    // Without conversion the FITS bytes go as they came, named after the image's format.
    EXPECT_EQ(upload.body, localTestFits());
    EXPECT_EQ(upload.header("Content-Disposition"), "attachment; filename=\"image.fits\"");
    // No content type is set.
    EXPECT_TRUE(upload.header("Content-Type").isNull()) << upload.header("Content-Type").toStdString();
    // Only the hint headers are picked out, in the order received, because the network layer adds
    // headers of its own that are of no interest here.
    QList<QPair<QByteArray, QByteArray>> hints;
    for (const auto &[name, value] : upload.headers)
        if (QByteArrayList{"ra_center", "dec_center", "radius", "downsample_factor", "parity", "cpulimit", "depth"}
                    .contains(name))
            hints.append({name, value});
    const QList<QPair<QByteArray, QByteArray>> expected{
            {"ra_center", "90.0"}, {"dec_center", "20.0"}, {"radius", "2.5"}, {"parity", "neg"}, {"cpulimit", "60"}};
    EXPECT_EQ(hints, expected);
    EXPECT_EQ(requests.at(1).target, "/api/status");
    EXPECT_EQ(p.statusText->text(), QStringLiteral("No solution"));

    // With conversion the prepared JPEG goes, named image.jpeg.
    server.setReply("GET", "/api/status", Reply::ok(R"({"status": "failed"})"));
    // Only the conversion changes for the second solve. The image and the hints stay as they were.
    p.convertButton->setChecked(true);
    ASSERT_TRUE(localSolve(p));
    // Requests 0 and 1 are the upload and the poll of the first solve, so number 2 is the second
    // upload.
    const testhttp::Request converted = server.requests().at(2);
    EXPECT_EQ(converted.header("Content-Disposition"), "attachment; filename=\"image.jpeg\"");
    // The bytes ff d8 open every JPEG stream, which shows that the FITS bytes were not sent under
    // a JPEG name.
    EXPECT_TRUE(converted.body.startsWith("\xff\xd8"));
    EXPECT_EQ(converted.body, p.preparedJpeg());
}

// Each case scripts a whole conversation and compares the status text, the solved flag, the result
// fields and the number of requests. A failure reported by the service empties the result fields,
// whereas an answer that cannot be used leaves them alone, apart from the parity.
TEST(SolverLocalClient, StatusRepliesShowTheSolutionTheFailureOrTheReason)
{
    struct Case
    {
        const char *what;
        QList<QByteArray> upload;
        // Empty when the upload's answer already ends the solve, in which case no poll may follow.
        QList<QByteArray> statuses;
        QString status;
        bool solved;
        // The result fields after, from a start of "r" in each and "before" in the parity field (which
        // every start of a solve empties).
        QString ra, orientation, scale, parity, index;
    };
    // A field that still holds this text was not touched by the solve, which an empty field could
    // not show.
    const QString keep = QStringLiteral("r");
    // In the first case 90 degrees is shown as 90 / 15 = 6 hours, and the orientation 12.345678 is
    // cut to six significant digits, 12.3457. Parity 1 reads as negative, 0 as positive and any
    // other number tried here as unknown. The status "queued" keeps the polling going just as
    // "busy" does. An RA given as the string "1" does not count as a number, so that calibration
    // is refused.
    const QList<Case> cases{
            {"busy, then done with every member",
             {localUploaded},
             {R"({"status": "busy"})", R"({"status": "busy", "message": "Solving field"})", R"({"status": "queued"})",
              R"({"status": "done", "calibration": {"ra": 90, "dec": 20, "orientation": 12.345678,
                  "pixscale": 4.0, "parity": 1}})"},
             QStringLiteral("Done"),
             true,
             QStringLiteral("6:00:00.0"),
             QStringLiteral("12.3457"),
             QStringLiteral("4"),
             QStringLiteral("negative"),
             QString()},
            {"parity 0",
             {localUploaded},
             {R"({"status": "done", "calibration": {"ra": 0, "dec": 0, "orientation": 0, "pixscale": 1, "parity": 0}})"},
             QStringLiteral("Done"),
             true,
             QStringLiteral("0:00:00.0"),
             QStringLiteral("0"),
             QStringLiteral("1"),
             QStringLiteral("positive"),
             QString()},
            {"parity 2",
             {localUploaded},
             {R"({"status": "done", "calibration": {"ra": 0, "dec": 0, "orientation": 0, "pixscale": 1, "parity": 2}})"},
             QStringLiteral("Done"),
             true,
             QStringLiteral("0:00:00.0"),
             QStringLiteral("0"),
             QStringLiteral("1"),
             QStringLiteral("unknown"),
             QString()},
            {"no parity leaves the field emptied at the start",
             {localUploaded},
             {R"({"status": "done", "calibration": {"ra": 0, "dec": 0, "orientation": 0, "pixscale": 1}})"},
             QStringLiteral("Done"),
             true,
             QStringLiteral("0:00:00.0"),
             QStringLiteral("0"),
             QStringLiteral("1"),
             QString(),
             QString()},
            {"failed empties the fields",
             {localUploaded},
             {R"({"status": "failed", "message": "Could not solve"})"},
             QStringLiteral("Could not solve"),
             false,
             QString(),
             QString(),
             QString(),
             QString(),
             QString()},
            {"done without a calibration of numbers",
             {localUploaded},
             {R"({"status": "done", "calibration": {"ra": "1", "dec": 0, "orientation": 0, "pixscale": 1}})"},
             QStringLiteral("No calibration in the service's answer"),
             false,
             keep,
             keep,
             keep,
             QString(),
             keep},
            {"done lacking the scale",
             {localUploaded},
             {R"({"status": "done", "calibration": {"ra": 1, "dec": 0, "orientation": 0}})"},
             QStringLiteral("No calibration in the service's answer"),
             false,
             keep,
             keep,
             keep,
             QString(),
             keep},
            {"a status that is not an object",
             {localUploaded},
             {R"([1, 2])"},
             QStringLiteral("Failed to check status"),
             false,
             keep,
             keep,
             keep,
             QString(),
             keep},
            {"a status without a status text",
             {localUploaded},
             {R"({"status": 3})"},
             QStringLiteral("Failed to check status"),
             false,
             keep,
             keep,
             keep,
             QString(),
             keep},
            {"upload refused by the service",
             {R"({"status": "error", "errormessage": "Busy with another image"})"},
             {},
             QStringLiteral("Busy with another image"),
             false,
             keep,
             keep,
             keep,
             QString(),
             keep},
            {"upload answer not JSON",
             {"<html>oops</html>"},
             {},
             QStringLiteral("Failed to upload image"),
             false,
             keep,
             keep,
             keep,
             QString(),
             keep},
            {"upload answer without a status",
             {R"({"errormessage": "x"})"},
             {},
             QStringLiteral("Failed to upload image"),
             false,
             keep,
             keep,
             keep,
             QString(),
             keep},
    };
    for (const Case &c : cases) {
        // A new server for each case starts its request count at zero, so the count checked at the
        // end belongs to this case alone.
        LoopbackHttpServer server;
        ASSERT_TRUE(server.isListening());
        QList<Reply> uploads, statuses;
        for (const QByteArray &body : c.upload)
            uploads << Reply::ok(body, "application/json");
        for (const QByteArray &body : c.statuses)
            statuses << Reply::ok(body, "application/json");
        // The replies are handed out in the order listed, one for each request.
        server.setReplies("PUT", "/api/upload", uploads);
        if (!statuses.isEmpty())
            server.setReplies("GET", "/api/status", statuses);
        SolverController &p = localPanel(server);
        // The marker texts go in after the panel is set up and before the solve starts, so any
        // change seen later was made by the solve.
        for (QLineEdit *field : {p.raResultText.data(), p.decResultText.data(), p.orientationResultText.data(),
                                 p.scaleResultText.data(), p.indexResultText.data()})
            field->setText(keep);
        // A text other than the marker, since the start of a solve must empty this field even when
        // the solve then fails.
        p.parityResultText->setText(QStringLiteral("before"));
        clearLog();
        ASSERT_TRUE(localSolve(p)) << c.what;
        EXPECT_EQ(p.statusText->text(), c.status) << c.what;
        EXPECT_EQ(p.isSolved, c.solved) << c.what;
        EXPECT_EQ(p.raResultText->text(), c.ra) << c.what;
        EXPECT_EQ(p.orientationResultText->text(), c.orientation) << c.what;
        EXPECT_EQ(p.scaleResultText->text(), c.scale) << c.what;
        EXPECT_EQ(p.parityResultText->text(), c.parity) << c.what;
        EXPECT_EQ(p.indexResultText->text(), c.index) << c.what;
        // Every status that was scripted was asked for, and nothing after the end.
        EXPECT_EQ(server.requestCount(), 1 + int(c.statuses.size())) << c.what;
    }
}

TEST(SolverLocalClient, ABusyMessageIsShownAndLoggedOnEveryPoll)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.setReply("PUT", "/api/upload", Reply::ok(localUploaded));
    const Reply busy = Reply::ok(R"({"status": "busy", "message": "Extracting sources"})");
    // The first busy reply has no message and adds nothing to the count. The next three carry the
    // same message, hence the three log lines expected below: a repeated message is not
    // suppressed.
    server.setReplies("GET", "/api/status",
                      {Reply::ok(R"({"status": "busy"})"), busy, busy, busy, Reply::ok(R"({"status": "failed"})")});
    SolverController &p = localPanel(server);
    p.statusText->setText(QStringLiteral("before"));
    clearLog();
    ASSERT_TRUE(localSolve(p));
    // Log lines can arrive late, so the count is taken only after the barrier has made sure that
    // the earlier ones are in.
    logBarrier();
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: Extracting sources")), 3);
    // A failure without a message leaves the last message on show.
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Extracting sources"));
    EXPECT_FALSE(p.isSolved);
}

// A poll that gets no answer, or one that does not parse as JSON, is treated as a passing fault
// and tried again. This differs from valid JSON of the wrong shape, such as [1, 2], which ends the
// solve. Since such a solve does not end by itself, the test has to abort it.
TEST(SolverLocalClient, AnUnreachableOrGarbledStatusIsAskedForOncePerTickUntilAbort)
{
    for (const Reply &bad : {Reply::closeAtOnce(), Reply::ok("not json at all")}) {
        LoopbackHttpServer server;
        ASSERT_TRUE(server.isListening());
        server.setReply("PUT", "/api/upload", Reply::ok(localUploaded));
        server.setReply("GET", "/api/status", bad);
        SolverController &p = localPanel(server);
        // Longer than the tick set by localPanel, so that the gaps between polls can be told apart
        // from immediate repeats. It has to stay above the 190 ms limit used below.
        p.pollTickSeconds = 0.2;
        p.statusText->clear();
        p.solve();
        // Five requests are the upload and at least four polls, which gives several gaps to
        // measure.
        ASSERT_TRUE(waitFor([&server] { return server.requestCount() >= 5; }));
        p.abort();
        ASSERT_TRUE(localSolveEnded(p));
        EXPECT_EQ(p.statusText->text(), QStringLiteral("Aborted"));
        // The count is taken once the run has ended. The 500 ms that follow cover two and a half
        // ticks, enough for a poll that was still going on to show up.
        const int asked = server.requestCount();
        settle(500);
        EXPECT_EQ(server.requestCount(), asked) << "polling goes on after the abort";
        // Polls are at least one tick apart: never a loop that asks again at once. The network layer
        // itself sends a request once more when a kept-alive connection closes under it (the first
        // closed poll); that is the one quick repeat allowed.
        const QList<testhttp::Request> requests = server.requests();
        int quickRepeats = 0;
        // Request 0 is the upload and request 1 the first poll, so starting at 2 compares polls
        // only with polls. The gap between the upload and the first poll is not judged.
        for (qsizetype i = 2; i < requests.size(); ++i)
            if (requests[i].arrival - requests[i - 1].arrival < std::chrono::milliseconds(190))
                ++quickRepeats;
        EXPECT_LE(quickRepeats, 1);
    }
}

TEST(SolverLocalClient, AnAbortCancelsTheUploadInFlight)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    // The upload stays open without a reply, so only the abort can end the run within the time
    // allowed below.
    server.setReply("PUT", "/api/upload", Reply::neverAnswer());
    SolverController &p = localPanel(server);
    p.statusText->clear();
    p.solve();
    // Waiting until the server has seen the request makes sure that the abort meets an upload
    // already in flight and not one still being prepared.
    ASSERT_TRUE(waitFor([&server] { return server.requestCount() == 1; }));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Uploading..."));
    p.abort();
    // Well before the 60 s transfer timeout.
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(10)));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Aborted"));
}

TEST(SolverLocalClient, TheScaleFollowsTheConversionTheSolveChoseNotTheBoxAtTheEnd)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.setReply("PUT", "/api/upload", Reply::ok(localUploaded));
    // The busy reply puts a poll between the upload and the solution, so the solve is still under
    // way when the box is switched off.
    server.setReplies("GET", "/api/status",
                      {Reply::ok(R"({"status": "busy"})"),
                       Reply::ok(R"({"status": "done", "calibration": {"ra": 15, "dec": -30, "orientation": 90,
                                    "pixscale": 4.0}})")});
    SolverController &p = localPanel(server, true);
    // The scale is a percentage. The service measures the reduced image, where at 25 percent one
    // pixel spans four of the original, so its 4.0 becomes 4.0 * 25 / 100 = 1 for the image on
    // show. Had the box been read at the end, the field would show 4.
    p.scaleText->setText(QStringLiteral("25"));
    p.statusText->clear();
    p.solve();
    // The box goes off while the service works: the solve was a converted one.
    p.convertButton->setChecked(false);
    // The same two waits as in localSolve, written out here because the box has to change between
    // the start and the end.
    ASSERT_TRUE(waitFor([&p] { return !p.statusText->text().isEmpty(); }) && localSolveEnded(p));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Done"));
    EXPECT_EQ(p.scaleResultText->text(), QStringLiteral("1"));
    EXPECT_EQ(p.decResultText->text(), QStringLiteral("-30:00:00.0"));
    // 15 degrees of RA are one hour.
    EXPECT_EQ(p.raResultText->text(), QStringLiteral("1:00:00.0"));
}

TEST(SolverLocalClient, ASolveStartedRightAfterAnAbortGetsNoReportFromTheEarlierOne)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    // Both reply functions hold a share of this counter, so it lives as long as either of them. It
    // is atomic because the replies need not be made on the test's thread.
    auto uploads = std::make_shared<std::atomic<int>>(0);
    server.setReplyFunction("PUT", "/api/upload", [uploads](const testhttp::Request &) {
        ++*uploads;
        return Reply::ok(localUploaded);
    });
    // Busy until the second solve's upload, then done for whoever asks.
    server.setReplyFunction("GET", "/api/status", [uploads](const testhttp::Request &) {
        // From the second upload on, any poll is answered with "done". A leftover poll of the
        // first run would therefore get a solution too and report it, which is what the counts
        // below would reveal.
        return *uploads < 2 ? Reply::ok(R"({"status": "busy"})")
                            : Reply::ok(R"({"status": "done", "calibration": {"ra": 30, "dec": 10, "orientation": 5,
                                           "pixscale": 2}})");
    });
    SolverController &p = localPanel(server);
    // A long pause between polls leaves room for the abort and the new solve to fall inside it.
    p.pollTickSeconds = 0.3;
    p.statusText->clear();
    p.solve();
    // Two requests mean that the upload is over and the first poll has arrived, so the run is
    // about to wait for its next tick.
    ASSERT_TRUE(waitFor([&server] { return server.requestCount() >= 2; }));
    // Drops the first run's own "Uploading..." line, so the single one counted below belongs to
    // the second solve.
    clearLog();
    // The earlier run is between two polls when the abort and the new solve come together.
    p.abort();
    // Started without waiting for the first run to end, since that overlap is the case under test.
    p.solve();
    // The exact text is awaited because the status may still hold words from the first run, so a
    // text that is merely not empty would prove nothing.
    ASSERT_TRUE(waitFor([&p] { return p.statusText->text() == QLatin1String("Done"); }));
    ASSERT_TRUE(localSolveEnded(p));
    // More than two ticks of 0.3 s, so a first run that was still alive would have polled and
    // reported by then.
    settle(800);
    logBarrier();
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: Done")), 1);
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: Uploading...")), 1);
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Done"));
    EXPECT_FALSE(p.running.load());
}

// The token set for the service goes with the upload and every poll, and the polls name the
// upload by the id the service gave it; with neither, the requests are as they always were.
TEST(SolverLocalClient, TheTokenAndTheUploadsIdGoWithEveryRequest)
{
    const struct
    {
        const char *what;
        QString token;
        QByteArray uploaded;
        QByteArray authorization; // null: no such header
        QByteArray statusTarget;
    } cases[] = {
            {"a token and an id", QStringLiteral("s3cret token"), R"({"status": "success", "id": "7-a1b2"})",
             "Bearer s3cret token", "/api/status?id=7-a1b2"},
            {"neither", QString(), localUploaded, QByteArray(), "/api/status"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server;
        ASSERT_TRUE(server.isListening());
        server.setReply("PUT", "/api/upload", Reply::ok(c.uploaded, "application/json"));
        // Two polls, so that the token and the id are seen to be repeated and not sent on the
        // first poll only.
        server.setReplies("GET", "/api/status",
                          {Reply::ok(R"({"status": "busy", "message": "Solving"})"),
                           Reply::ok(R"({"status": "failed", "message": "No solution"})")});
        SolverController &p = localPanel(server);
        p.localTokenText->setText(c.token);
        ASSERT_TRUE(localSolve(p));
        EXPECT_EQ(p.statusText->text(), QStringLiteral("No solution"));
        const QList<testhttp::Request> requests = server.requests();
        // One upload and two polls. The exact number matters because the loops below check each
        // request.
        ASSERT_EQ(requests.size(), 3);
        EXPECT_EQ(requests.at(0).target, "/api/upload");
        for (const testhttp::Request &request : requests) {
            EXPECT_EQ(request.header("Authorization"), c.authorization) << request.target.toStdString();
            // QByteArray compares a null and an empty value as equal, so the check above would
            // accept an empty header. This one demands that the header be absent when no token is
            // set.
            EXPECT_EQ(request.header("Authorization").isNull(), c.authorization.isNull());
        }
        // Skips the upload, which is sent before the service has given an id.
        for (const testhttp::Request &poll : requests.mid(1))
            EXPECT_EQ(poll.target, c.statusTarget);
        // localPanel does not touch the token field, so it is emptied here to keep the token out
        // of later solves.
        p.localTokenText->clear();
    }
}
