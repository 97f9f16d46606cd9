// Solving through the solver agent. Every send goes out on the wrapper's send queue in the order of
// the steps; the panel does not wait for acknowledgements. The agent's answer arrives as a change of
// "AGENT_PLATESOLVER_WCS" on the GUI thread. A solve that could send nothing ends at once as failed,
// and a wait for the agent ends after the CPU limit plus a grace period, so that a crashed or removed
// agent never leaves the panel (and the own device's "SOLVER_CONTROL") busy.

#include "panels/solver/SolverAgentPath.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "imageview/ImageController.h"
#include "panels/solver/SolverController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace contract = velnor::contract;

namespace {

const QString agentPathRelatedList = QLatin1String(contract::kRelatedAgentList);
const QString agentPathImagerItem = QStringLiteral("Imager Agent");
// The serial of the panel's latest agent solve, kept on the panel: a late guard of an earlier solve
// finds another serial and does nothing.
const char *const agentPathSerialProperty = "velnorAgentSolveSerial";

std::atomic<double> agentPathGraceSeconds{60.0};

QString agentPathFieldText(const QLineEdit *field)
{
    return field ? field->text() : QString();
}

double agentPathFieldValue(const QLineEdit *field)
{
    const double value = leadingDouble(agentPathFieldText(field));
    return std::isfinite(value) ? value : 0;
}

// A value to 4 decimals, halves away from zero, in the shortest text.
void agentPathSetText(QLineEdit *field, const QString &text)
{
    if (field)
        field->setText(text);
}

// Step 3: the index sets, in the pop-up's order. The entry on show is the one that is on.
void agentPathSendIndexSets(SolverController &panel, VELNOR &bus)
{
    QComboBox *popUp = panel.indexRequestPopup;
    if (!popUp || popUp->count() == 0)
        return;
    const int selected = popUp->currentIndex();
    const bool hasAny = popUp->itemData(0).toInt() == 0;
    const QString &device = panel.agent->name;
    const QString property = QLatin1String(contract::kPlatesolverUseIndex);
    for (int i = hasAny ? 1 : 0; i < popUp->count(); ++i) {
        const bool on = i == selected;
        if (!hasAny) {
            if (on)
                bus.changeSwitchByName(device, property, popUp->itemText(i), true);
        } else {
            bus.changeSwitchByName(device, property, popUp->itemText(i), selected == 0 || on);
        }
    }
}

// The centre a solve searches around when the user typed none: where the related mount agent
// points, else where the frame to upload says it was taken; none (a blind solve) when no position
// is known. The fields show it, so that the panel says what it asked for: the agent's own stored
// hints (0:00:00 until a client sets them) are no position.
void agentPathChooseCentre(SolverController &panel, bool upload)
{
    if (panel.centreHintTyped())
        return;
    std::optional<SolverEquatorial> centre = panel.relatedMountPosition();
    if (!centre && upload && panel.imageController)
        if (const std::shared_ptr<Image> current = panel.imageController->current())
            centre = framePointing(*current);
    panel.showCentreHint(centre);
}

// Step 4: the eight hints.
void agentPathSendHints(SolverController &panel, VELNOR &bus)
{
    const int parityTag = panel.parityRequestPopup ? panel.parityRequestPopup->currentData().toInt() : 2;
    const double parity = parityTag == 0 ? 1.0 : parityTag == 1 ? -1.0 : 0.0;
    const QString raText = agentPathFieldText(panel.raRequestText);
    const QString decText = agentPathFieldText(panel.decRequestText);
    const auto sexagesimal = [](const QString &text) {
        const double value = parseSexagesimal(text);
        return std::isfinite(value) ? value : 0.0;
    };
    const double radius = raText.isEmpty() || decText.isEmpty() ? 0.0 : agentPathFieldValue(panel.radiusRequestText);
    bus.changeNumbersByName(panel.agent->name, QLatin1String(contract::kPlatesolverHints),
                            {{QStringLiteral("RA"), sexagesimal(raText)},
                             {QStringLiteral("DEC"), sexagesimal(decText)},
                             {QStringLiteral("SCALE"), agentPathFieldValue(panel.scaleRequestText) / 3600},
                             {QStringLiteral("DEPTH"), agentPathFieldValue(panel.depthRequestText)},
                             {QStringLiteral("PARITY"), parity},
                             {QStringLiteral("RADIUS"), radius},
                             {QStringLiteral("DOWNSAMPLE"), agentPathFieldValue(panel.downsampleRequestText)},
                             {QStringLiteral("CPULIMIT"), agentPathFieldValue(panel.cpuRequestText)}});
}

void agentPathRelateImager(SolverController &panel, bool on)
{
    VELNOR *bus = panel.velnor();
    if (bus && panel.agent)
        bus->changeSwitchByName(panel.agent->name, agentPathRelatedList, agentPathImagerItem, on);
}

// A solve that cannot go on: the waiting ends, the agent no longer takes the imager's frames.
void agentPathFail(SolverController &panel, const QString &reason)
{
    panel.waitingForWCS = false;
    panel.waitingForPA = false;
    agentPathRelateImager(panel, false);
    panel.setFailed(reason);
}

// The wait for the agent's answer ends after the CPU limit (or `stepSeconds` when longer) plus the
// grace period.
void agentPathArmAnswerGuard(SolverController &panel, double stepSeconds = 0)
{
    const quint64 serial = panel.property(agentPathSerialProperty).toULongLong() + 1;
    panel.setProperty(agentPathSerialProperty, QVariant::fromValue(serial));
    const double cpuLimit = std::max({agentPathFieldValue(panel.cpuRequestText), stepSeconds, 0.0});
    QPointer<SolverController> guard(&panel);
    asyncGlobalAfter(
            [guard, serial] {
                asyncMain([guard, serial] {
                    SolverController *p = guard.data();
                    if (!p || p->property(agentPathSerialProperty).toULongLong() != serial)
                        return;
                    if (!p->running || (!p->waitingForWCS && !p->waitingForPA))
                        return;
                    agentPathFail(*p, QStringLiteral("Solver agent did not answer"));
                });
            },
            cpuLimit + solverAgentAnswerGraceSeconds());
}

void agentPathShowSolution(SolverController &panel, const Property &wcs)
{
    if (const std::optional<double> ra = numberOf(wcs, QStringLiteral("RA")))
        setSexagesimal(panel.raResultText, *ra);
    if (const std::optional<double> dec = numberOf(wcs, QStringLiteral("DEC")))
        setSexagesimal(panel.decResultText, *dec);
    if (const std::optional<double> angle = numberOf(wcs, QStringLiteral("ANGLE")))
        agentPathSetText(panel.orientationResultText, fourDecimalsText(*angle));
    if (const std::optional<double> scale = numberOf(wcs, QStringLiteral("SCALE")))
        agentPathSetText(panel.scaleResultText, fourDecimalsText(*scale * 3600));
    if (const std::optional<double> parity = numberOf(wcs, QStringLiteral("PARITY")))
        agentPathSetText(panel.parityResultText, *parity == 1    ? QStringLiteral("positive")
                                                 : *parity == -1 ? QStringLiteral("negative")
                                                                 : QString());
    if (const std::optional<double> index = numberOf(wcs, QStringLiteral("INDEX")))
        agentPathSetText(panel.indexResultText, indexNumberText(*index));
}

void agentPathWcsAnswer(SolverController &panel, const Property &wcs)
{
    agentPathShowSolution(panel, wcs);
    if (!panel.waitingForWCS)
        return;
    switch (wcs.state()) {
    case VELNOR_STATE_OK:
        agentPathRelateImager(panel, false);
        panel.waitingForWCS = false;
        panel.setSolved(QStringLiteral("Done"));
        break;
    case VELNOR_STATE_BUSY: panel.setBusy(QStringLiteral("Processing frame")); break;
    case VELNOR_STATE_ALERT:
        agentPathRelateImager(panel, false);
        panel.waitingForWCS = false;
        panel.setFailed(QStringLiteral("Failed"));
        break;
    default: break;
    }
}

// The pop-up of index sets: "any" (tag 0) unless only one set may be on, then the sets with the
// tags 1, 2, …; the entry on show is the last set that is on, else the first entry.
void agentPathIndexList(SolverController &panel, const Property &sets)
{
    QComboBox *popUp = panel.indexRequestPopup;
    if (!popUp)
        return;
    const QSignalBlocker quiet(popUp);
    popUp->clear();
    if (sets.property->rule != VELNOR_RULE_ONE_OF_MANY)
        popUp->addItem(QStringLiteral("any"), 0);
    popUp->setCurrentIndex(popUp->count() - 1);
    int tag = 0;
    bool allOn = true;
    for (const QString &name : sets.itemNames) {
        const std::shared_ptr<SwitchItem> item = sets.item<SwitchItem>(name);
        if (!item)
            continue;
        popUp->addItem(name, ++tag);
        if (item->value())
            popUp->setCurrentIndex(popUp->count() - 1);
        else
            allOn = false;
    }
    if (allOn && popUp->count() > 0)
        popUp->setCurrentIndex(0);
}

void agentPathHintMirror(SolverController &panel, const Property &hints)
{
    // A centre the user typed stays the user's, also as the agent echoes it back after a solve;
    // otherwise the text is the panel's own, which the next solve replaces with a known position.
    const bool typed = panel.centreHintTyped();
    // With a "RADIUS" of 0 the solve is blind and "RA" and "DEC" are no centre (the agent starts
    // with 0 and 0): the fields are emptied rather than show 0:00:00, unless the user typed a centre.
    const std::optional<double> radius = numberOf(hints, QStringLiteral("RADIUS"));
    if (radius && *radius <= 0) {
        if (!typed)
            panel.showCentreHint(std::nullopt);
        return;
    }
    if (const std::optional<double> ra = numberOf(hints, QStringLiteral("RA")))
        setSexagesimal(panel.raRequestText, *ra);
    if (const std::optional<double> dec = numberOf(hints, QStringLiteral("DEC")))
        setSexagesimal(panel.decRequestText, *dec);
    if (!typed)
        panel.keepShownCentreHint();
}

// A FITS card's value without its quotes and blanks.
QString agentPathCardText(const QString &value)
{
    QString text = value.trimmed();
    if (text.size() >= 2 && text.startsWith(QLatin1Char('\'')) && text.endsWith(QLatin1Char('\'')))
        text = text.mid(1, text.size() - 2).trimmed();
    return text;
}

} // namespace

std::optional<SolverEquatorial> framePointing(const Image &frame)
{
    if (!frame.metadata())
        return std::nullopt;
    QHash<QString, QString> cards;
    for (const QStringList &row : *frame.metadata())
        if (row.size() >= 2 && !cards.contains(row[0]))
            cards.insert(row[0], agentPathCardText(row[1]));
    const auto number = [](const QString &text) -> std::optional<double> {
        bool ok = false;
        const double value = QLocale::c().toDouble(text, &ok);
        return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    };
    // RA and DEC in degrees, else OBJCTRA in hours and OBJCTDEC in degrees as sexagesimal text.
    std::optional<SolverEquatorial> centre;
    const std::optional<double> raDegrees = number(cards.value(QStringLiteral("RA")));
    const std::optional<double> decDegrees = number(cards.value(QStringLiteral("DEC")));
    if (raDegrees && decDegrees) {
        centre = SolverEquatorial{*raDegrees / 15.0, *decDegrees};
    } else if (cards.contains(QStringLiteral("OBJCTRA")) && cards.contains(QStringLiteral("OBJCTDEC"))) {
        const QString ra = cards.value(QStringLiteral("OBJCTRA"));
        const QString dec = cards.value(QStringLiteral("OBJCTDEC"));
        if (!ra.isEmpty() && !dec.isEmpty())
            centre = SolverEquatorial{parseSexagesimal(ra), parseSexagesimal(dec)};
    }
    if (!centre || !std::isfinite(centre->raHours) || !std::isfinite(centre->decDegrees) ||
        std::abs(centre->decDegrees) > 90)
        return std::nullopt;
    centre->raHours = std::fmod(centre->raHours, 24.0);
    if (centre->raHours < 0)
        centre->raHours += 24.0;
    return centre;
}

double solverAgentAnswerGraceSeconds()
{
    return agentPathGraceSeconds;
}

void setSolverAgentAnswerGraceSeconds(double seconds)
{
    agentPathGraceSeconds = seconds;
}

void restartSolverAgentAnswerWait(SolverController &panel, double stepSeconds)
{
    if (panel.running && (panel.waitingForWCS || panel.waitingForPA))
        agentPathArmAnswerGuard(panel, stepSeconds);
}

void startAgentSolve(SolverController &panel, const QString &mode)
{
    panel.polarAlignmentStatus = mode.contains(QLatin1String("PA_ERROR"));
    VELNOR *bus = panel.velnor();
    if (!panel.agent || !bus) {
        panel.setFailed(QStringLiteral("No astrometry agent detected"));
        return;
    }
    const bool upload = panel.uploadCurrentImage && panel.uploadCurrentImage->isChecked();
    const QComboBox *cameras = panel.imagerController ? panel.imagerController->cameraPopUp.data() : nullptr;
    if (!upload && (!cameras || cameras->currentIndex() < 1)) {
        panel.setFailed(QStringLiteral("No camera selected"));
        return;
    }
    agentPathSendIndexSets(panel, *bus);
    agentPathChooseCentre(panel, upload);
    agentPathSendHints(panel, *bus);
    bus->changeSwitchByName(panel.agent->name, QLatin1String(contract::kPlatesolverSync), mode, true);
    agentPathRelateImager(panel, true);
    if (mode.contains(QLatin1String("PA_ERROR")))
        panel.waitingForPA = true;
    else
        panel.waitingForWCS = true;

    if (upload) {
        panel.setBusy(QStringLiteral("Uploading frame"));
        const std::shared_ptr<Property> target = panel.agentProperty(QLatin1String(contract::kPlatesolverImage));
        const std::shared_ptr<Image> current = panel.imageController ? panel.imageController->current() : nullptr;
        if (!target || !current) {
            agentPathFail(panel, QStringLiteral("No image"));
            return;
        }
        bus->changeBLOBs(target, {{QStringLiteral("IMAGE"), current->data()}},
                         {{QStringLiteral("IMAGE"), current->format()}});
    } else {
        panel.setBusy(QStringLiteral("Capturing frame"));
        const QString exposureText = agentPathFieldText(panel.exposureTimeText);
        const std::optional<double> exposure =
                exposureText.isEmpty() ? std::nullopt
                                       : std::optional<double>(agentPathFieldValue(panel.exposureTimeText));
        const std::shared_ptr<Device> imagerAgent = panel.imagerController->agent;
        const std::shared_ptr<Property> formats =
                imagerAgent ? imagerAgent->properties.value(QStringLiteral("CCD_IMAGE_FORMAT")) : nullptr;
        std::optional<QString> format;
        for (const QString &name : {QStringLiteral("FITS"), QStringLiteral("NATIVE")})
            if (!format && formats && formats->itemNames.contains(name))
                format = name;
        if (!format) {
            agentPathFail(panel, QStringLiteral("No image format"));
            return;
        }
        panel.imagerController->takePreviewExposure(exposure, format);
    }
    agentPathArmAnswerGuard(panel);
}

void agentPathReported(SolverController &panel, const std::shared_ptr<Property> &property)
{
    if (!property)
        return;
    if (property->name == QLatin1String(contract::kPlatesolverWcs))
        agentPathWcsAnswer(panel, *property);
    else if (property->name == QLatin1String(contract::kPlatesolverUseIndex))
        agentPathIndexList(panel, *property);
    else if (property->name == QLatin1String(contract::kPlatesolverHints))
        agentPathHintMirror(panel, *property);
}
