// The local solving service's client: one PUT of the image to "/api/upload" with the hints as
// headers, then a poll of "/api/status" every tick until the service reports the solution or a
// failure. Runs on a global worker; every status change goes through the status operations. The
// polls name the upload by the id the service gave it ("?id=…"), so that the answers are about this
// panel's image even when others use the same service; a token set for the service goes with every
// request ("Authorization: Bearer …").

#include "panels/solver/SolverServiceClients.h"

#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "image/Image.h"
#include "panels/solver/BlockingFetch.h"
#include "panels/solver/SolverClientSupport.h"
#include "panels/solver/SolverController.h"

#include <QJsonValue>
#include <QLineEdit>
#include <QUrlQuery>

QList<QPair<QByteArray, QByteArray>> localUploadHeaders(const SolverHintTexts &hints)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    if (const std::optional<SolverCentreHint> centre = solverCentreHint(hints)) {
        headers.append(qMakePair(QByteArray("ra_center"), roundTripNumberText(centre->raDegrees).toLatin1()));
        headers.append(qMakePair(QByteArray("dec_center"), roundTripNumberText(centre->decDegrees).toLatin1()));
        headers.append(qMakePair(QByteArray("radius"), roundTripNumberText(centre->radius).toLatin1()));
    }
    if (const qint64 downsample = leadingInteger(hints.downsample); !hints.downsample.isEmpty() && downsample != 0)
        headers.append(qMakePair(QByteArray("downsample_factor"), QByteArray::number(downsample)));
    if (hints.parityTag == 0 || hints.parityTag == 1)
        headers.append(qMakePair(QByteArray("parity"), hints.parityTag == 0 ? QByteArray("pos") : QByteArray("neg")));
    if (const qint64 cpu = leadingInteger(hints.cpu); cpu != 0)
        headers.append(qMakePair(QByteArray("cpulimit"), QByteArray::number(cpu)));
    if (const qint64 depth = leadingInteger(hints.depth); depth != 0)
        headers.append(qMakePair(QByteArray("depth"), QByteArray::number(depth)));
    return headers;
}

namespace {

// The result of a "done" status (GUI thread); false when the calibration is unusable.
bool localShowResult(SolverController &panel, const QJsonObject &reply, bool converted)
{
    const std::optional<SolverCalibration> calibration = solverCalibration(reply);
    if (!calibration)
        return false;
    showSolverCalibration(panel, *calibration, converted);
    if (calibration->parity && panel.parityResultText) {
        const double parity = *calibration->parity;
        panel.parityResultText->setText(parity == 0   ? QStringLiteral("positive")
                                        : parity == 1 ? QStringLiteral("negative")
                                                      : QStringLiteral("unknown"));
    }
    if (panel.indexResultText)
        panel.indexResultText->clear();
    panel.setSolved(QStringLiteral("Done"));
    return true;
}

void localShowFailure(SolverController &panel, const QJsonObject &reply)
{
    // The parity keeps its text.
    for (QLineEdit *field : {panel.raResultText.data(), panel.decResultText.data(), panel.orientationResultText.data(),
                             panel.scaleResultText.data(), panel.indexResultText.data()})
        if (field)
            field->clear();
    const QJsonValue message = reply.value(QLatin1String("message"));
    panel.setFailed(message.isString() ? std::optional<QString>(message.toString()) : std::nullopt);
}

void localPollStatus(SolverController &panel, const QUrl &statusUrl, const QByteArray &token, bool converted,
                     quint64 run)
{
    if (panel.aborted) {
        solverFailAborted(panel, run);
        return;
    }
    BlockingFetchRequest request;
    request.url = statusUrl;
    if (!token.isEmpty())
        request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token));
    while (!panel.aborted) {
        if (!solverRunIsCurrent(run))
            return;
        const BlockingFetchResult fetched = blockingFetch(request, &panel.aborted);
        if (!solverRunIsCurrent(run))
            return;
        const std::optional<SolverJsonReply> reply =
                fetched.received ? parseSolverReply(fetched.body) : std::optional<SolverJsonReply>();
        // A service that cannot be reached, or a reply that is not JSON, is asked again after
        // the tick, never at once.
        if (reply) {
            const QJsonValue status = reply->object.value(QLatin1String("status"));
            if (!reply->isObject || !status.isString()) {
                panel.setFailed(QStringLiteral("Failed to check status"));
                return;
            }
            const QString state = status.toString();
            if (state == QLatin1String("busy")) {
                const QJsonValue message = reply->object.value(QLatin1String("message"));
                panel.setBusy(message.isString() ? std::optional<QString>(message.toString()) : std::nullopt);
            } else if (state == QLatin1String("done")) {
                const bool shown = syncMain([&] { return localShowResult(panel, reply->object, converted); });
                if (!shown)
                    panel.setFailed(QStringLiteral("No calibration in the service's answer"));
                return;
            } else if (state == QLatin1String("failed")) {
                syncMain([&] { localShowFailure(panel, reply->object); });
                return;
            }
        }
        if (!sleepUnlessCancelled(panel.pollTickSeconds, panel.aborted))
            break;
    }
    solverFailAborted(panel, run);
}

} // namespace

void runLocalSolve(SolverController &panel)
{
    const quint64 run = solverBeginRun();
    if (panel.aborted) {
        panel.setFailed(QStringLiteral("Aborted"));
        return;
    }
    const QString base = syncMain([&] { return panel.baseURL; });
    const QByteArray token = syncMain([&] { return panel.localToken; }).toUtf8();
    const QUrl uploadUrl = serviceUrl(base + QStringLiteral("/api/upload"));
    QUrl statusUrl = serviceUrl(base + QStringLiteral("/api/status"));
    if (uploadUrl.isEmpty())
        return;
    // The conversion the solve action chose holds for the whole solve, also for the result.
    const bool converted = panel.convert;
    panel.setBusy(QStringLiteral("Uploading..."));

    BlockingFetchRequest request;
    request.method = "PUT";
    request.url = uploadUrl;
    request.headers = localUploadHeaders(solverHintTexts(panel));
    if (!token.isEmpty())
        request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token));
    if (converted) {
        request.body = panel.preparedJpeg();
        if (!request.body.isEmpty())
            request.headers.append(
                    qMakePair(QByteArray("Content-Disposition"), QByteArray("attachment; filename=\"image.jpeg\"")));
    } else if (const std::shared_ptr<Image> image = panel.solvedImage()) {
        request.body = image->data();
        request.headers.append(qMakePair(QByteArray("Content-Disposition"),
                                         "attachment; filename=\"image" + image->format().toUtf8() + '"'));
    }
    const BlockingFetchResult uploaded = blockingFetch(request, &panel.aborted);
    if (!solverRunIsCurrent(run))
        return;
    if (uploaded.cancelled) {
        solverFailAborted(panel, run);
        return;
    }
    const std::optional<SolverJsonReply> reply =
            uploaded.received ? parseSolverReply(uploaded.body) : std::optional<SolverJsonReply>();
    const QJsonValue status = reply ? reply->object.value(QLatin1String("status")) : QJsonValue();
    if (!reply || !reply->isObject || !status.isString()) {
        panel.setFailed(QStringLiteral("Failed to upload image"));
        return;
    }
    if (status.toString() != QLatin1String("success")) {
        const QJsonValue error = reply->object.value(QLatin1String("errormessage"));
        panel.setFailed(error.isString() ? std::optional<QString>(error.toString()) : std::nullopt);
        return;
    }
    // The upload's id, when the service gave one, names it in the polls.
    if (const QJsonValue id = reply->object.value(QLatin1String("id")); id.isString() && !id.toString().isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("id"), id.toString());
        statusUrl.setQuery(query);
    }
    panel.setBusy(QStringLiteral("Image uploaded"));
    if (!sleepUnlessCancelled(panel.pollTickSeconds, panel.aborted)) {
        solverFailAborted(panel, run);
        return;
    }
    localPollStatus(panel, statusUrl, token, converted, run);
}
