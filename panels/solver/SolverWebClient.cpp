// The web solving service's client: a login with the API key, a multipart upload of the prepared
// JPEG with the hints, the submission polled until it has a job, and the job polled until it
// succeeds or fails. Runs on a global worker; every status change goes through the status
// operations. The polls ask every fifth tick and look at the abort flag every tick; a reply that
// cannot be used waits for the next turn, never asks again at once.

#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "panels/solver/BlockingFetch.h"
#include "panels/solver/SolverClientSupport.h"
#include "panels/solver/SolverController.h"
#include "panels/solver/SolverServiceClients.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLineEdit>

#include <cmath>

// The key is escaped into a JSON string first and the whole text is percent-encoded afterwards.
// The "=" after request-json has to survive as the form's separator, while an "&" in the key
// becomes %26 and cannot start another field. A key abc gives
// request-json=%7B%20%22apikey%22:%20%22abc%22%20%7D.
QByteArray webLoginBody(const QString &apiKey)
{
    const QString text = QStringLiteral("request-json={ \"apikey\": \"") + jsonEscaped(apiKey) + QStringLiteral("\" }");
    // Letters, digits, "-._~", "=" and ":" stay; everything else becomes a percent escape.
    return text.toUtf8().toPercentEncoding("=:");
}

// Returns a fragment, not an object: every member begins with a comma, so the caller must place it
// after an existing member and close the brace itself. With no hints the text is empty. A
// parityTag of 1 alone gives , "parity": "1".
QString webUploadHints(const SolverHintTexts &hints)
{
    // The value is quoted without escaping, which holds because the calls below pass only the text
    // of numbers.
    const auto member = [](const char *name, const QString &value) {
        return QStringLiteral(", \"") + QLatin1String(name) + QStringLiteral("\": \"") + value + QLatin1Char('"');
    };
    QString text;
    // Right ascension, declination and radius go out together or not at all.
    if (const std::optional<SolverCentreHint> centre = solverCentreHint(hints)) {
        text += member("center_ra", roundTripNumberText(centre->raDegrees));
        text += member("center_dec", roundTripNumberText(centre->decDegrees));
        text += member("radius", roundTripNumberText(centre->radius));
    }
    if (!hints.downsample.isEmpty())
        text += member("downsample_factor", QString::number(leadingInteger(hints.downsample)));
    // Any other tag sends no parity member, such as the 2 that the window gives its "Any" entry.
    if (hints.parityTag == 0 || hints.parityTag == 1)
        text += member("parity", QString::number(hints.parityTag));
    return text;
}

namespace {

// The reply as the log shows it: the session key replaced.
void webLogReply(const QJsonObject &reply)
{
    // Changing the copy leaves the caller's reply alone, from which runWebSolve still has to read
    // the session.
    QJsonObject shown = reply;
    // Without this test insert() would add a session member to replies that have none.
    if (shown.contains(QLatin1String("session")))
        shown.insert(QLatin1String("session"), QStringLiteral("<redacted>"));
    qInfo().noquote() << QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact));
}

// None means that the member is missing or is not text; webPost hands that on to setFailed
// unchanged.
std::optional<QString> webErrorText(const QJsonObject &reply)
{
    const QJsonValue error = reply.value(QLatin1String("errormessage"));
    return error.isString() ? std::optional<QString>(error.toString()) : std::nullopt;
}

// An integer JSON number, or none.
std::optional<qint64> webInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The limit lies just below 2^53 (about 9.007e15), up to which a double holds every integer
    // exactly, and it keeps the cast below in range. So 12.0 gives 12, while 12.5 and 1e16 give
    // none.
    if (!std::isfinite(number) || number != std::trunc(number) || std::abs(number) >= 9.0e15)
        return std::nullopt;
    return qint64(number);
}

// Login or upload: POST and read the reply object. None when the solve ended (the reason shown).
std::optional<QJsonObject> webPost(SolverController &panel, quint64 run, const QUrl &url, const QByteArray &contentType,
                                   const QByteArray &body)
{
    BlockingFetchRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", contentType}};
    request.body = body;
    const BlockingFetchResult posted = blockingFetch(request, &panel.aborted);
    // Comes before any status change, so that a run which is no longer current leaves the panel to
    // its successor.
    if (!solverRunIsCurrent(run))
        return std::nullopt;
    // Tested before received, so that an abort is reported as an abort and not as a transfer
    // error.
    if (posted.cancelled) {
        solverFailAborted(panel, run);
        return std::nullopt;
    }
    if (!posted.received) {
        panel.running = false;
        panel.setFailed(posted.error);
        return std::nullopt;
    }
    const std::optional<SolverJsonReply> reply = parseSolverReply(posted.body);
    if (!reply) {
        panel.setFailed(QStringLiteral("The service's answer is not JSON"));
        return std::nullopt;
    }
    if (!reply->isObject) {
        panel.setFailed();
        return std::nullopt;
    }
    webLogReply(reply->object);
    // A missing or non-text status reads as an empty text and therefore counts as a failure too.
    if (reply->object.value(QLatin1String("status")).toString() != QLatin1String("success")) {
        panel.setFailed(webErrorText(reply->object));
        return std::nullopt;
    }
    return reply->object;
}

// Polls `url` every fifth tick until `take` accepts a reply object; false when aborted.
bool webPoll(SolverController &panel, quint64 run, const QUrl &url,
             const std::function<bool(const QJsonObject &)> &take)
{
    // Catches an abort made between two stages, before another request is sent.
    if (panel.aborted) {
        solverFailAborted(panel, run);
        return false;
    }
    BlockingFetchRequest request;
    request.url = url;
    int turn = 0;
    while (true) {
        // An outdated run also ends with false, but without touching the status.
        if (!solverRunIsCurrent(run))
            return false;
        // Turn 0 asks, turns 1 to 4 only sleep. With a tick of 1 second that is a request about
        // every 5 seconds plus the time of the fetch, the first one at once.
        if (turn == 0) {
            const BlockingFetchResult fetched = blockingFetch(request, &panel.aborted);
            // A failed transfer, a text that is not JSON and a reply refused by take all fall
            // through to the sleep. No count of attempts ends the loop.
            const std::optional<SolverJsonReply> reply =
                    fetched.received ? parseSolverReply(fetched.body) : std::optional<SolverJsonReply>();
            if (reply && reply->isObject && take(reply->object))
                return true;
        }
        turn = (turn + 1) % 5;
        if (!sleepUnlessCancelled(panel.pollTickSeconds, panel.aborted))
            break;
    }
    solverFailAborted(panel, run);
    return false;
}

} // namespace

// Each stage needs a value from the one before: the session for the upload, its subid for the
// submission address, the job number for the last address. After a webPost or webPoll without
// result a plain return is enough, since they have already dealt with the status.
void runWebSolve(SolverController &panel)
{
    const quint64 run = solverBeginRun();
    // Both settings are copied in one step, so later edits in the panel do not mix two services
    // within a run.
    const auto [base, key] = syncMain([&] { return std::pair(panel.baseURL, panel.apiKey); });
    const QUrl loginUrl = serviceUrl(base + QStringLiteral("/api/login"));
    if (loginUrl.isEmpty())
        return;
    panel.setBusy(QStringLiteral("Connecting..."));
    const std::optional<QJsonObject> login =
            webPost(panel, run, loginUrl, "application/x-www-form-urlencoded", webLoginBody(key));
    if (!login)
        return;
    const QJsonValue message = login->value(QLatin1String("message"));
    // Only the exact text with nothing after the colon and space is replaced; a message that goes
    // on with a name is shown as it came.
    if (message.isString())
        panel.setBusy(message.toString() == QLatin1String("authenticated user: ") ? QStringLiteral("Authenticated")
                                                                                  : message.toString());
    const QJsonValue session = login->value(QLatin1String("session"));
    // Stored even when there is none, so that the session of an earlier run does not stay behind.
    syncMain([&] {
        panel.currentSession = session.isString() ? std::optional<QString>(session.toString()) : std::nullopt;
    });
    if (!session.isString()) {
        panel.setFailed(QStringLiteral("No session in the service's answer"));
        return;
    }

    // The upload.
    if (panel.aborted) {
        solverFailAborted(panel, run);
        return;
    }
    const QUrl uploadUrl = serviceUrl(base + QStringLiteral("/api/upload"));
    if (uploadUrl.isEmpty())
        return;
    const QByteArray jpeg = panel.preparedJpeg();
    if (jpeg.isEmpty()) {
        panel.setFailed(QStringLiteral("No image"));
        return;
    }
    const QByteArray boundary = panel.boundary.toLatin1();
    // The object is left open here: the hints add their members, and the closing brace is written
    // with the body below.
    const QString requestJson = QStringLiteral("{ \"session\": \"") + jsonEscaped(session.toString()) +
                                QStringLiteral("\", \"allow_commercial_use\": \"d\", \"allow_modifications\": \"d\", "
                                               "\"publicly_visible\": \"n\"") +
                                webUploadHints(solverHintTexts(panel));
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Type: text/plain\r\n";
    body += "Content-Disposition: form-data; name=\"request-json\"\r\n\r\n";
    body += requestJson.toUtf8();
    body += " }\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"image.jpeg\"\r\n\r\n";
    body += jpeg;
    // The line break before the boundary belongs to the delimiter and not to the JPEG. The two
    // dashes after it mark the end of the last part.
    body += "\r\n--" + boundary + "--\r\n";
    const std::optional<QJsonObject> upload =
            webPost(panel, run, uploadUrl, "multipart/form-data; boundary=" + boundary, body);
    if (!upload)
        return;
    const std::optional<qint64> submission = webInteger(upload->value(QLatin1String("subid")));
    syncMain([&] { panel.currentSubmission = submission; });
    // Tests whether a number came at all; a subid of 0 would pass.
    if (!submission) {
        panel.setFailed(QStringLiteral("No submission in the service's answer"));
        return;
    }
    panel.setBusy(QStringLiteral("Image uploaded"));

    // The submission, until it has a job.
    const QUrl submissionUrl = serviceUrl(base + QStringLiteral("/api/submissions/") + QString::number(*submission));
    const bool hasJob = webPoll(panel, run, submissionUrl, [&](const QJsonObject &reply) {
        const QJsonValue jobs = reply.value(QLatin1String("jobs"));
        // first() of an empty array gives an undefined value, which webInteger refuses. So [] and
        // [null] keep the poll going, and [123] ends it with job 123.
        const std::optional<qint64> job = jobs.isArray() ? webInteger(jobs.toArray().first()) : std::nullopt;
        if (!job)
            return false;
        syncMain([&] { panel.currentJob = job; });
        webLogReply(reply);
        return true;
    });
    if (!hasJob)
        return;

    // The job, until it succeeds or fails.
    const bool converted = panel.convert;
    const qint64 job = syncMain([&] { return panel.currentJob.value_or(0); });
    const QUrl jobUrl =
            serviceUrl(base + QStringLiteral("/api/jobs/") + QString::number(job) + QStringLiteral("/info"));
    // The result is not needed: the callback or webPoll has set the final status by then. True
    // from the callback means only that the job is over, whether solved or failed; any other
    // status is asked for again.
    webPoll(panel, run, jobUrl, [&](const QJsonObject &reply) {
        const QString status = reply.value(QLatin1String("status")).toString();
        if (status == QLatin1String("success")) {
            webLogReply(reply);
            syncMain([&] {
                const std::optional<SolverCalibration> calibration = solverCalibration(reply);
                if (!calibration) {
                    panel.setFailed(QStringLiteral("No calibration in the service's answer"));
                    // Leaves only the inner function. The callback still returns true, so a
                    // success without calibration ends the polling.
                    return;
                }
                showSolverCalibration(panel, *calibration, converted);
                panel.setSolved(QStringLiteral("Job finished"));
            });
            return true;
        }
        if (status == QLatin1String("failure")) {
            webLogReply(reply);
            syncMain([&] {
                // Clears the earlier solution's numbers, so that they do not stand beside the
                // failure message. An outlet may be null and is then skipped.
                for (QLineEdit *field : {panel.raResultText.data(), panel.decResultText.data(),
                                         panel.orientationResultText.data(), panel.scaleResultText.data()})
                    if (field)
                        field->clear();
                panel.setFailed(QStringLiteral("Job failed"));
            });
            return true;
        }
        return false;
    });
}
