/*
 * Holds the steps a solving client needs around its network calls. The hint fields are copied in
 * one go on the GUI thread and turned into a centre and number texts, and a reply body is parsed,
 * its calibration checked and then shown in the result fields. The parsing and text helpers keep
 * no state. What runs share is an atomic counter: a client takes a number with solverBeginRun, and
 * solverFailAborted ends a solve just while that number is still the latest.
 */
#include "panels/solver/SolverClientSupport.h"

#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "panels/solver/SolverController.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLineEdit>
#include <QLocale>

#include <atomic>
#include <cmath>

SolverHintTexts solverHintTexts(SolverController &panel)
{
    SolverHintTexts hints;
    syncMain([&] {
        // A field that does not exist reads as empty text, which solverCentreHint takes as no
        // hint.
        const auto textOf = [](const QLineEdit *field) {
            return field ? field->text() : QString();
        };
        hints.ra = textOf(panel.raRequestText);
        hints.dec = textOf(panel.decRequestText);
        hints.radius = textOf(panel.radiusRequestText);
        hints.downsample = textOf(panel.downsampleRequestText);
        hints.cpu = textOf(panel.cpuRequestText);
        hints.depth = textOf(panel.depthRequestText);
        if (panel.parityRequestPopup && panel.parityRequestPopup->currentIndex() >= 0)
            hints.parityTag = panel.parityRequestPopup->currentData().toInt();
    });
    return hints;
}

std::optional<SolverCentreHint> solverCentreHint(const SolverHintTexts &hints)
{
    const double radius = leadingDouble(hints.radius);
    // Written as !(radius > 0) so that NaN is refused along with 0 and negative values.
    if (hints.ra.isEmpty() || hints.dec.isEmpty() || !(radius > 0))
        return std::nullopt;
    // The RA text counts hours, and 24 hours make 360 degrees: 5.5 hours become 82.5.
    return SolverCentreHint{parseSexagesimal(hints.ra) * 15, parseSexagesimal(hints.dec), radius};
}

QString roundTripNumberText(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // 180 arrives as "180" and gets ".0"; "0.5" and "1e-05" already read as floating point, and
    // "inf" or "nan" must stay bare.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString jsonEscaped(const QString &value)
{
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '"': escaped += QStringLiteral("\\\""); break;
        case '\\': escaped += QStringLiteral("\\\\"); break;
        case '\n': escaped += QStringLiteral("\\n"); break;
        case '\r': escaped += QStringLiteral("\\r"); break;
        case '\t': escaped += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                escaped += c;
        }
    }
    return escaped;
}

std::optional<SolverCalibration> solverCalibration(const QJsonObject &reply)
{
    const QJsonValue value = reply.value(QLatin1String("calibration"));
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject calibration = value.toObject();
    for (auto it = calibration.begin(); it != calibration.end(); ++it)
        if (!it.value().isDouble())
            return std::nullopt;
    for (const char *member : {"ra", "dec", "orientation", "pixscale"})
        if (!calibration.contains(QLatin1String(member)))
            return std::nullopt;
    SolverCalibration c;
    c.ra = calibration.value(QLatin1String("ra")).toDouble();
    c.dec = calibration.value(QLatin1String("dec")).toDouble();
    c.orientation = calibration.value(QLatin1String("orientation")).toDouble();
    c.pixscale = calibration.value(QLatin1String("pixscale")).toDouble();
    if (calibration.contains(QLatin1String("parity")))
        c.parity = calibration.value(QLatin1String("parity")).toDouble();
    return c;
}

void showSolverCalibration(SolverController &panel, const SolverCalibration &calibration, bool converted)
{
    setSexagesimal(panel.raResultText, calibration.ra / 15);
    setSexagesimal(panel.decResultText, calibration.dec);
    if (panel.orientationResultText)
        panel.orientationResultText->setText(fourDecimalsText(calibration.orientation));
    // Solving an image reduced to half size gives twice the angle per pixel: 2.0 at `scale` 0.5
    // shows as 1.0 for the original.
    const double pixelScale = calibration.pixscale * (converted ? double(panel.scale) : 1.0);
    if (panel.scaleResultText)
        panel.scaleResultText->setText(fourDecimalsText(pixelScale));
}

std::optional<SolverJsonReply> parseSolverReply(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return std::nullopt;
    SolverJsonReply reply;
    reply.isObject = document.isObject();
    reply.object = document.object();
    return reply;
}

namespace {
std::atomic<quint64> solverLatestRun{0};
} // namespace

quint64 solverBeginRun()
{
    return ++solverLatestRun;
}

bool solverRunIsCurrent(quint64 run)
{
    return solverLatestRun == run;
}

void solverFailAborted(SolverController &panel, quint64 run)
{
    syncMain([&] {
        // Tested on the GUI thread, where the status calls change `running`, so no such change can
        // come between the test and setFailed.
        if (panel.running && solverRunIsCurrent(run))
            panel.setFailed(QStringLiteral("Aborted"));
    });
}
