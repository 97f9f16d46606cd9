// Sync, sync and centre, slew. Every send goes out on the wrapper's send queue; a completion runs on
// the GUI thread once its send has been handed to the bus library (not when the mount answered). The
// chains below send each step from the completion of the one before, so the mount agent receives
// them in order; the field of view is queued on its own. The solution is read from the result fields
// when a step is sent, as the user sees it.

#include "panels/solver/SolverMountActions.h"

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/MountNames.h"
#include "image/Image.h"
#include "imageview/ImageController.h"
#include "panels/solver/SolverController.h"

#include <QDebug>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <cmath>
#include <numbers>

namespace contract = velnor::contract;

namespace {

const QString mountActionsOnSet = QStringLiteral("MOUNT_ON_COORDINATES_SET");
const QString mountActionsCoordinates = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES");
const QString mountActionsFieldOfView = QLatin1String(contract::kMountFov);
constexpr double mountActionsDegree = std::numbers::pi / 180.0;

QString mountActionsText(const QLineEdit *field)
{
    return field ? field->text() : QString();
}

// A result field's number; text that does not read gives 0.
double mountActionsNumber(const QLineEdit *field)
{
    const double value = leadingDouble(mountActionsText(field));
    return std::isfinite(value) ? value : 0;
}

double mountActionsSexagesimal(const QLineEdit *field)
{
    const double value = parseSexagesimal(mountActionsText(field));
    return std::isfinite(value) ? value : 0;
}

// The solved centre as the result fields show it.
SolverEquatorial mountActionsSolvedCentre(const SolverController &panel)
{
    return {mountActionsSexagesimal(panel.raResultText), mountActionsSexagesimal(panel.decResultText)};
}

bool mountActionsAgentService(const SolverController &panel)
{
    return panel.astrometryAgentButton && panel.astrometryAgentButton->isChecked();
}

void mountActionsSendCoordinates(VELNOR &bus, const QString &mountAgent, const SolverEquatorial &position,
                                 Completion completion = {})
{
    bus.changeNumbersByName(mountAgent, mountActionsCoordinates,
                            {{QStringLiteral("RA"), position.raHours}, {QStringLiteral("DEC"), position.decDegrees}},
                            std::move(completion));
}

// The camera's field of view in degrees and its rotation, from the solution and the size of the image
// last handed to the web or local service. The scale result is already the original frame's (the
// services' answers for a converted image are scaled back), so the image's own size gives the field
// whether it was converted or not. Nothing without such an image.
void mountActionsSendFieldOfView(SolverController &panel, VELNOR &bus, const QString &mountAgent)
{
    const std::shared_ptr<Image> image = panel.solvedImage();
    if (!image)
        return;
    const double scale = mountActionsNumber(panel.scaleResultText);
    bus.changeNumbersByName(mountAgent, mountActionsFieldOfView,
                            {{QStringLiteral("WIDTH"), scale * double(image->width()) / 3600.0},
                             {QStringLiteral("HEIGHT"), scale * double(image->height()) / 3600.0},
                             {QStringLiteral("ANGLE"), mountActionsNumber(panel.orientationResultText)}});
}

// The agent service's form of sync and centre: an agent solve in `mode`; the agent moves the mount.
void mountActionsAgentSolve(SolverController &panel, const QString &mode)
{
    panel.startSolve(mode);
    for (QPushButton *button :
         {panel.solveButton.data(), panel.syncButton.data(), panel.syncCenterButton.data(), panel.slewButton.data(),
          panel.startAlignmentButton.data(), panel.recalculateErrorButton.data()})
        if (button)
            button->setEnabled(false);
}

} // namespace

std::optional<SolverSkyOffset> rotateImageOffset(double dx, double dy, double orientationDegrees, const QString &parity)
{
    if (parity.isEmpty())
        return std::nullopt;
    double theta = orientationDegrees;
    // A mirrored picture: the same turn half a turn on, with up and down exchanged.
    if (parity == QLatin1String("negative")) {
        theta += 180;
        dy = -dy;
    }
    const double c = std::cos(theta * mountActionsDegree), s = std::sin(theta * mountActionsDegree);
    return SolverSkyOffset{dx * c - dy * s, dx * s + dy * c};
}

SolverEquatorial tangentOffsetToRADec(double u, double v, double distance, const SolverEquatorial &centre)
{
    const double a0 = centre.raHours * 15 * mountActionsDegree, d0 = centre.decDegrees * mountActionsDegree;
    const double x = distance * std::cos(d0) * std::cos(a0) - v * std::sin(d0) * std::cos(a0) + u * std::sin(a0);
    const double y = distance * std::cos(d0) * std::sin(a0) - v * std::sin(d0) * std::sin(a0) - u * std::cos(a0);
    const double z = distance * std::sin(d0) + v * std::cos(d0);
    SolverEquatorial position;
    position.decDegrees = std::asin(z / std::sqrt(x * x + y * y + z * z)) / mountActionsDegree;
    position.raHours = std::atan2(y, x) / mountActionsDegree / 15;
    if (position.raHours < 0)
        position.raHours += 24;
    return position;
}

std::optional<SolverEquatorial> selectedStarPosition(QPointF star, double width, double height,
                                                     const SolverEquatorial &centre, double orientationDegrees,
                                                     const QString &parity, double scaleArcsecPerPixel)
{
    // The viewer counts y up from the bottom edge, and the solution's orientation is that of the
    // picture's up as shown: dy grows upward.
    const double dx = star.x() - width / 2;
    const double dy = star.y() - height / 2;
    const std::optional<SolverSkyOffset> offset = rotateImageOffset(dx, dy, orientationDegrees, parity);
    if (!offset)
        return std::nullopt;
    const double r = std::hypot(offset->u, offset->v);
    const double degreesPerPixel = scaleArcsecPerPixel / 3600;
    if (!(r > 0) || !(degreesPerPixel > 0))
        return std::nullopt;
    // The star lies r × scale from the centre: the tangent plane at the distance that makes the
    // half angle φ subtend r / 2.
    const double phi = degreesPerPixel * r * 0.5 * mountActionsDegree;
    const double distance = r * std::cos(phi) / (2 * std::sin(phi));
    return tangentOffsetToRADec(offset->u, offset->v, distance, centre);
}

void syncMountWithSolution(SolverController &panel)
{
    panel.saveSolverSettings();
    if (mountActionsAgentService(panel)) {
        mountActionsAgentSolve(panel, QStringLiteral("SYNC"));
        return;
    }
    VELNOR *bus = panel.velnor();
    const std::optional<QString> mount = panel.relatedMountAgent();
    if (!bus || !mount)
        return;
    QPointer<SolverController> guard(&panel);
    bus->changeSwitchByName(*mount, mountActionsOnSet, QStringLiteral("SYNC"), true, [guard, mount = *mount] {
        SolverController *p = guard.data();
        if (p && p->velnor())
            mountActionsSendCoordinates(*p->velnor(), mount, mountActionsSolvedCentre(*p));
    });
    mountActionsSendFieldOfView(panel, *bus, *mount);
}

void syncAndCenterWithSolution(SolverController &panel)
{
    panel.saveSolverSettings();
    if (mountActionsAgentService(panel)) {
        mountActionsAgentSolve(panel, QStringLiteral("CENTER"));
        return;
    }
    VELNOR *bus = panel.velnor();
    const std::optional<QString> mount = panel.relatedMountAgent();
    if (!bus || !mount)
        return;
    // The object the user went to: the mount's last goto target. A sync leaves it, whereas the
    // hint fields (which follow the mount's coordinates while a web or local service is chosen)
    // hold the synced position after a sync. Without a goto, where the mount believed it pointed.
    const SolverEquatorial target = panel.relatedMountTarget().value_or(SolverEquatorial{
            mountActionsSexagesimal(panel.raRequestText), mountActionsSexagesimal(panel.decRequestText)});
    QPointer<SolverController> guard(&panel);
    // Sync on the solved position, then slew back to the target; each send from the completion of
    // the one before.
    const auto slewBack = [guard, mount = *mount, target] {
        SolverController *p = guard.data();
        if (!p || !p->velnor())
            return;
        p->velnor()->changeSwitchByName(mount, mountActionsOnSet, QStringLiteral("TRACK"), true,
                                        [guard, mount, target] {
                                            SolverController *q = guard.data();
                                            if (q && q->velnor())
                                                mountActionsSendCoordinates(*q->velnor(), mount, target);
                                        });
    };
    bus->changeSwitchByName(*mount, mountActionsOnSet, QStringLiteral("SYNC"), true, [guard, mount = *mount, slewBack] {
        SolverController *p = guard.data();
        if (p && p->velnor())
            mountActionsSendCoordinates(*p->velnor(), mount, mountActionsSolvedCentre(*p), slewBack);
    });
    mountActionsSendFieldOfView(panel, *bus, *mount);
}

void slewMountToSolution(SolverController &panel)
{
    panel.saveSolverSettings();
    VELNOR *bus = panel.velnor();
    const std::optional<QString> mount = panel.relatedMountAgent();
    if (!bus || !mount)
        return;
    QPointer<SolverController> guard(&panel);
    bus->changeSwitchByName(*mount, mountActionsOnSet, QStringLiteral("TRACK"), true, [guard, mount = *mount] {
        if (SolverController *p = guard.data())
            sendSlewTarget(*p, mount);
    });
    if (!mountActionsAgentService(panel))
        mountActionsSendFieldOfView(panel, *bus, *mount);
}

namespace {

// A FITS frame whose first row is, by the FITS convention, its bottom: no ROWORDER = 'TOP-DOWN'.
// The viewer shows the first row at the top all the same.
bool mountActionsBottomUpFits(const Image &image)
{
    if (!image.data().startsWith("SIMPLE  ="))
        return false;
    if (const std::optional<MetadataRows> &rows = image.metadata())
        for (const QStringList &row : *rows)
            if (row.size() > 1 && row.at(0).trimmed() == QLatin1String("ROWORDER"))
                return row.at(1).trimmed().remove(QLatin1Char('\'')).trimmed().toUpper() != QLatin1String("TOP-DOWN");
    return true;
}

} // namespace

void sendSlewTarget(SolverController &panel, const QString &mountAgent)
{
    VELNOR *bus = panel.velnor();
    if (!bus)
        return;
    const std::shared_ptr<Image> current = panel.imageController ? panel.imageController->current() : nullptr;
    const std::optional<QPointF> star = panel.imageController ? panel.imageController->selectedStar() : std::nullopt;
    if (!current || !star) {
        mountActionsSendCoordinates(*bus, mountAgent, mountActionsSolvedCentre(panel));
        return;
    }
    qInfo().noquote() << QStringLiteral("%1 %2").arg(star->x()).arg(star->y());
    // A solution of the frame's own rows read bottom-up has its up at the bottom of the picture on
    // show: the star's height is counted from the top.
    QPointF selected = *star;
    if (panel.solvedStoredRows && mountActionsBottomUpFits(*current))
        selected.setY(double(current->height()) - selected.y());
    const std::optional<SolverEquatorial> position =
            selectedStarPosition(selected, double(current->width()), double(current->height()),
                                 mountActionsSolvedCentre(panel), mountActionsNumber(panel.orientationResultText),
                                 mountActionsText(panel.parityResultText), mountActionsNumber(panel.scaleResultText));
    // Without a solution, or with the star on the centre, the mount stays where it is.
    if (position)
        mountActionsSendCoordinates(*bus, mountAgent, *position);
}
