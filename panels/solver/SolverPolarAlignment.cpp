// The polar alignment runs in the solver agent: it takes and solves frames, turns the mount in hour
// angle between them, and reports how far the mount's axis is off the pole. The panel only sends
// the procedure's settings, starts a measurement through the agent path (which sends the mode and
// the first frame), and shows the agent's answer as one line telling the user which way to turn
// the adjusters. It exists only with the agent service.

#include "panels/solver/SolverPolarAlignment.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "panels/solver/SolverAgentPath.h"
#include "panels/solver/SolverController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <velnor.h>

#include <algorithm>
#include <cmath>

namespace contract = velnor::contract;

namespace {

const QString polarSettingsProperty = QLatin1String(contract::kPlatesolverPaSettings);
const QString polarStateProperty = QLatin1String(contract::kPlatesolverPaState);
constexpr double polarSuggestedMoveDegrees = 20;
// The longest step of the agent's procedure that is not a frame: a mount move, for which the agent
// waits up to 10 s for each of the mount's answers and 180 s for the slew, then settles 2 s.
constexpr double polarMoveStepSeconds = 202;
// What the agent allows a frame beyond its exposure before it gives up on it.
constexpr double polarFrameMarginSeconds = 60;

bool polarAgentServiceChosen(const SolverController &panel)
{
    return panel.astrometryAgentButton && panel.astrometryAgentButton->isChecked();
}

double polarFieldValue(const QLineEdit *field)
{
    const double value = field ? leadingDouble(field->text()) : 0;
    return std::isfinite(value) ? value : 0;
}

// The exposure of the procedure's frames: the panel's own field, else the imager panel's.
double polarExposureSeconds(const SolverController &panel)
{
    if (panel.exposureTimeText && !panel.exposureTimeText->text().isEmpty())
        return polarFieldValue(panel.exposureTimeText);
    const QComboBox *combo = panel.imagerController ? panel.imagerController->exposureCombo.data() : nullptr;
    const double value = combo ? leadingDouble(combo->currentText()) : 0;
    return std::isfinite(value) ? value : 0;
}

// `value` (finite, not negative) to 2 decimals with halves away from zero, taken on the shortest
// decimal that reads back as `value` (so 2.675 gives 2.68, as written, not the 2.67 of its binary
// neighbour), written with at least one and at most two fractional digits.
QString polarTwoDecimals(double value)
{
    // Beyond what a whole number of hundredths holds exactly: no rounding to speak of.
    if (!(value < 1e15))
        return QString::number(value, 'f', 1);
    const QString shortest = QString::number(value, 'f', QLocale::FloatingPointShortest);
    const qsizetype dot = shortest.indexOf(QLatin1Char('.'));
    const QString whole = dot < 0 ? shortest : shortest.left(dot);
    const QString fraction = dot < 0 ? QString() : shortest.mid(dot + 1);
    qint64 hundredths = whole.toLongLong() * 100 + (fraction + QStringLiteral("00")).left(2).toLongLong();
    if (fraction.size() > 2 && fraction.at(2) >= QLatin1Char('5'))
        ++hundredths;
    QString text = QString::number(hundredths / 100) + QLatin1Char('.') +
                   QString::number(hundredths % 100).rightJustified(2, QLatin1Char('0'));
    if (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    return text;
}

void polarRelateImager(SolverController &panel, bool on)
{
    VELNOR *bus = panel.velnor();
    if (bus && panel.agent)
        bus->changeSwitchByName(panel.agent->name, QLatin1String(contract::kRelatedAgentList),
                                QStringLiteral("Imager Agent"), on);
}

// The four numbers of an answer, when all are there as numbers.
struct PolarAnswer
{
    double altError, azError;
    bool up, clockwise;
};

std::optional<PolarAnswer> polarAnswerOf(const Property &state)
{
    const std::optional<double> alt = numberOf(state, QStringLiteral("ALT_POLAR_ERROR"));
    const std::optional<double> az = numberOf(state, QStringLiteral("AZ_POLAR_ERROR"));
    const std::optional<double> up = numberOf(state, QStringLiteral("ALT_CORRECTION_UP"));
    const std::optional<double> clockwise = numberOf(state, QStringLiteral("AZ_CORRECTION_CW"));
    if (!alt || !az || !up || !clockwise)
        return std::nullopt;
    // A value that is no number says nothing either.
    for (double v : {*alt, *az, *up, *clockwise})
        if (!std::isfinite(v))
            return std::nullopt;
    return PolarAnswer{*alt, *az, *up == 1, *clockwise == 1};
}

} // namespace

double suggestedPolarMoveDegrees(double hourAngleHours)
{
    double hours = std::fmod(hourAngleHours, 24.0);
    if (hours < 0)
        hours += 24.0;
    // fmod of a tiny negative number plus 24 can give 24 itself.
    if (hours >= 24.0)
        hours = 0;
    const bool positive = (hours >= 0 && hours < 6) || (hours >= 12 && hours < 18);
    return positive ? polarSuggestedMoveDegrees : -polarSuggestedMoveDegrees;
}

QString polarErrorText(double errorDegrees)
{
    if (errorDegrees < 1)
        return polarTwoDecimals(std::abs(errorDegrees) * 60) + QLatin1Char('\'');
    return polarTwoDecimals(errorDegrees) + QStringLiteral("°");
}

QString polarAlignmentInstruction(double altErrorDegrees, bool altCorrectionUp, double azErrorDegrees,
                                  bool azCorrectionClockwise)
{
    return QStringLiteral("Move ") + polarErrorText(altErrorDegrees) + QLatin1Char(' ') +
           (altCorrectionUp ? QStringLiteral("UP") : QStringLiteral("DOWN")) +
           QStringLiteral(" to correct the altitude and ") + polarErrorText(azErrorDegrees) + QLatin1Char(' ') +
           (azCorrectionClockwise ? QStringLiteral("CW") : QStringLiteral("CCW")) +
           QStringLiteral(" to correct the azimuth");
}

void sendPolarAlignmentSettings(SolverController &panel, const QString &mode)
{
    panel.saveSolverSettings();
    VELNOR *bus = panel.velnor();
    if (!polarAgentServiceChosen(panel) || !panel.agent || !bus)
        return;
    // An empty field takes the suggested move its placeholder shows.
    QString move = panel.haMove ? panel.haMove->text() : QString();
    if (move.isEmpty() && panel.haMove)
        move = panel.haMove->placeholderText();
    const double haMove = parseSexagesimal(move);
    const double exposure = polarExposureSeconds(panel);
    const bool refraction = panel.compensateRefractionButton && panel.compensateRefractionButton->isChecked();
    QPointer<SolverController> guard(&panel);
    // The measurement starts once the settings are on their way, so the agent has them before the
    // mode arrives.
    bus->changeNumbersByName(panel.agent->name, polarSettingsProperty,
                             {{QStringLiteral("HA_MOVE"), std::isfinite(haMove) ? haMove : 0.0},
                              {QStringLiteral("EXPOSURE"), exposure},
                              {QStringLiteral("COMPENSATE_REFRACTION"), refraction ? 1.0 : 0.0}},
                             [guard, mode] {
                                 if (guard)
                                     guard->startSolve(mode);
                             });
    for (QPushButton *button :
         {panel.solveButton.data(), panel.syncButton.data(), panel.syncCenterButton.data(), panel.slewButton.data(),
          panel.startAlignmentButton.data(), panel.recalculateErrorButton.data()})
        if (button)
            button->setEnabled(false);
}

void polarAlignmentMountReported(SolverController &panel, const std::shared_ptr<Property> &property)
{
    if (!property || !polarAgentServiceChosen(panel))
        return;
    if (property->name == QLatin1String("MOUNT_GEOGRAPHIC_COORDINATES")) {
        if (const std::optional<double> longitude = numberOf(*property, QStringLiteral("LONGITUDE"));
            longitude && std::isfinite(*longitude))
            panel.longitude = *longitude;
        return;
    }
    if (property->name != QLatin1String("MOUNT_EQUATORIAL_COORDINATES"))
        return;
    const std::optional<double> ra = numberOf(*property, QStringLiteral("RA"));
    if (!ra || !std::isfinite(*ra))
        return;
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    const double hourAngle = velnor_lst(now, panel.longitude) - *ra;
    if (!std::isfinite(hourAngle) || !panel.haMove)
        return;
    panel.haMove->setPlaceholderText(
            sexagesimalString(suggestedPolarMoveDegrees(hourAngle), QStringLiteral(":"), QStringLiteral(":")));
}

void polarAlignmentReported(SolverController &panel, const std::shared_ptr<Property> &property)
{
    if (!property || property->name != polarStateProperty || !panel.waitingForPA)
        return;
    panel.polarAlignmentStatus = true;
    switch (property->state()) {
    case VELNOR_STATE_OK: {
        const std::optional<PolarAnswer> answer = polarAnswerOf(*property);
        if (!answer)
            return; // not all there yet: the panel keeps waiting
        polarRelateImager(panel, false);
        panel.waitingForPA = false;
        panel.setSolved(polarAlignmentInstruction(answer->altError, answer->up, answer->azError, answer->clockwise));
        break;
    }
    case VELNOR_STATE_BUSY:
        // Each step the agent begins is bounded on its side; the wait for its answer covers that step.
        restartSolverAgentAnswerWait(
                panel, std::max(polarMoveStepSeconds, polarExposureSeconds(panel) + polarFrameMarginSeconds +
                                                              polarFieldValue(panel.cpuRequestText)));
        panel.setBusy(QStringLiteral("Polar alignment in progress"));
        break;
    case VELNOR_STATE_ALERT:
        polarRelateImager(panel, false);
        panel.waitingForPA = false;
        panel.setFailed(QStringLiteral("Failed"));
        break;
    default: break;
    }
}
