/*
 * Carries the agent's property reports onto the mount panel. `changed` and `deleted` choose a
 * branch by property name, and their result tells the caller whether the name was handled. The
 * panel's state lives in the controller `p`: the current position entry, whether a slew is running
 * and what that motion is called. The site lives in the settings, where `site` writes it and the
 * position code reads it back, so a new site takes effect at the next calculation.
 * `updateMountPosition` works out the sky position again from the last entry, without a new
 * report.
 */
#include "panels/mount/MountUpdates.h"

#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/MountNames.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/MountMoveButton.h"
#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyGeometry.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

#include <cmath>

namespace contract = velnor::contract;

namespace {

// `site` writes these settings and `mountStoredSite` and `markerHourAngle` read them. Under a
// renamed key, a site stored earlier would read as 0.
const QString mountLatitudeKey = QStringLiteral("latitude");
const QString mountLongitudeKey = QStringLiteral("longitude");
const QString mountElevationKey = QStringLiteral("elevation");
const QString mountNoValue = QStringLiteral("--");

// Null both when the item is absent and when it is of another kind, so callers need a single test.
// `property` itself must not be null.
template<typename T>
std::shared_ptr<T> mountItem(const std::shared_ptr<Property> &property, const char *name)
{
    return std::dynamic_pointer_cast<T>(property->items.value(QLatin1String(name)));
}

// Null entries are skipped, so callers can list outlets without testing them.
void mountEnable(std::initializer_list<QWidget *> controls, bool on)
{
    for (QWidget *control : controls)
        if (control)
            control->setEnabled(on);
}

// `setChecked` emits `toggled` but not `clicked`, so showing a report does not look like a user's
// click to a handler of `clicked`.
void mountSetChecked(QAbstractButton *button, bool on)
{
    if (button)
        button->setChecked(on);
}

// The member order matters, because `mountStoredSite` fills the struct by position.
struct MountSite
{
    double latitude;
    double longitude;
    double elevation;
};

MountSite mountStoredSite()
{
    return {defaults().doubleDefault(mountLatitudeKey, 0), defaults().doubleDefault(mountLongitudeKey, 0),
            defaults().doubleDefault(mountElevationKey, 0)};
}

} // namespace

// The result is used as a divisor in `mountQuantised`, so a step of 0, an infinity or a NaN
// becomes 1.
double mountRotatorStep(double step)
{
    return step == 0 || !std::isfinite(step) ? 1 : step;
}

// Rounds to the nearest multiple of `step`, which must not be 0: 12.34 with step 0.5 gives 24.68,
// rounded to 25, so 12.5. A value halfway between two multiples goes away from zero.
double mountQuantised(double value, double step)
{
    return std::round(value / step) * step;
}

// Ten significant digits without trailing zeros hide the binary remainder of a calculation: 0.1 *
// 3 shows as "0.3".
QString mountPlainNumber(double value)
{
    return QString::number(value, 'g', 10);
}

QString mountMotionEndLine(const QString &agentName, const QString &motion)
{
    const QString what = motion.isEmpty() ? QStringLiteral("slew") : motion;
    const QString who = agentName.isEmpty() ? QStringLiteral("Mount") : agentName;
    return who + QLatin1Char(' ') + what + QStringLiteral(": Operation complete...");
}

MountUpdates::MountUpdates(MountAgentController &panel)
    : p(panel)
{}

// Returns true for a known name even when the items it looks for are missing. A branch that
// enables controls needs its counterpart in `deleted`, or they would stay enabled after the
// property is gone.
bool MountUpdates::changed(const std::shared_ptr<Property> &property)
{
    const QString &name = property->name;
    if (name == QLatin1String("MOUNT_ON_COORDINATES_SET")) {
        // Presence counts, the values do not.
        if (property->items.contains(QStringLiteral("TRACK")))
            mountEnable({p.slewButton}, true);
        if (property->items.contains(QStringLiteral("SYNC")))
            mountEnable({p.syncButton}, true);
    } else if (name == QLatin1String("MOUNT_ABORT_MOTION")) {
        mountEnable({p.stopButton}, true);
    } else if (name == QLatin1String("MOUNT_MOTION_RA")) {
        mountEnable({p.leftButton, p.rightButton, p.leftButton2, p.rightButton2}, true);
    } else if (name == QLatin1String("MOUNT_MOTION_DEC")) {
        mountEnable({p.upButton, p.downButton, p.upButton2, p.downButton2}, true);
    } else if (name == QLatin1String("MOUNT_SLEW_RATE")) {
        slewRate(property);
    } else if (name == QLatin1String("MOUNT_TRACKING")) {
        mountEnable({p.trackingButton}, true);
        const auto on = mountItem<SwitchItem>(property, "ON");
        // A report without "ON" unchecks the button, whereas the server branch below leaves its
        // button as it was when "STARTED" is missing.
        mountSetChecked(p.trackingButton, on && on->value());
    } else if (name == QLatin1String("MOUNT_PARK")) {
        mountEnable({p.parkButton, p.parkButton2}, true);
        // Outside a slew nothing needs noting, because `equatorialCoordinates` looks up this
        // property's state itself when a slew starts.
        if (p.slewing && property->state() == VELNOR_STATE_BUSY)
            p.slewMotion = QStringLiteral("park");
    } else if (name == QLatin1String("MOUNT_HOME")) {
        mountEnable({p.homeButton, p.homeButton2}, true);
        if (p.slewing && property->state() == VELNOR_STATE_BUSY)
            p.slewMotion = QStringLiteral("homing");
    } else if (name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES")) {
        equatorialCoordinates(property);
    } else if (name == QLatin1String(contract::kSiteDataSource)) {
        siteSource(property);
    } else if (name == QLatin1String(contract::kSetHostTime)) {
        hostTimeTargets(property);
    } else if (name == QLatin1String("GEOGRAPHIC_COORDINATES")) {
        site(property);
    } else if (name == QLatin1String(contract::kLimits)) {
        limits(property);
    } else if (name == QLatin1String(contract::kMountFov)) {
        fieldOfView(property);
    } else if (name == QLatin1String("DOME_HORIZONTAL_COORDINATES")) {
        if (const auto az = mountItem<NumberItem>(property, "AZ"); az && p.azDomeText)
            setAzimuth(p.azDomeText, az->value());
    } else if (name == QLatin1String(contract::kLx200Server)) {
        mountEnable({p.serverButton}, true);
        if (const auto started = mountItem<SwitchItem>(property, "STARTED"))
            mountSetChecked(p.serverButton, started->value());
    } else if (name == QLatin1String("GPS_STATUS")) {
        gpsStatus(property);
    } else if (name == QLatin1String("ROTATOR_POSITION")) {
        rotatorPosition(property);
    } else {
        return false;
    }
    return true;
}

// Shows the agent's rate in both button sets. Row i of `pairs` belongs to entry i of `slewRates`,
// so the two orders must agree. If the third rate is the one that is on, i = 0 and i = 1 pass and
// i = 2 checks both fast buttons and ends the search.
void MountUpdates::slewRate(const std::shared_ptr<Property> &property)
{
    QAbstractButton *const pairs[4][2] = {{p.minSpeedButton, p.minSpeedButton2},
                                          {p.slowSpeedButton, p.slowSpeedButton2},
                                          {p.fastSpeedButton, p.fastSpeedButton2},
                                          {p.maxSpeedButton, p.maxSpeedButton2}};
    for (const auto &pair : pairs)
        for (QAbstractButton *button : pair)
            if (button) {
                button->setEnabled(true);
                button->setChecked(false);
            }
    // The first rate that is on lights its pair; without the slowest rate nothing is lit.
    for (int i = 0; i < 4 && i < p.slewRates.size(); ++i) {
        const auto rate = std::dynamic_pointer_cast<SwitchItem>(property->items.value(p.slewRates.at(i)));
        if (i == 0 && !rate)
            return;
        // A missing rate after the first is passed over and the search goes on.
        if (rate && rate->value()) {
            mountSetChecked(pairs[i][0], true);
            mountSetChecked(pairs[i][1], true);
            return;
        }
    }
}

// Both callers have a position when they call this; the 0 only avoids reading through a null
// pointer.
double MountUpdates::markerHourAngle() const
{
    const double lst = p.siderealTime(defaults().doubleDefault(mountLongitudeKey, 0));
    return skygeometry::hourAngleHours(lst, p.position ? p.position->ra : 0);
}

// Replaces the position entry, refreshes the texts and the map from it, then uses the property's
// state to follow the start and end of a slew.
void MountUpdates::equatorialCoordinates(const std::shared_ptr<Property> &property)
{
    const auto raItem = mountItem<NumberItem>(property, "RA");
    const auto decItem = mountItem<NumberItem>(property, "DEC");
    // The agent reports J2000; the marker's place of date follows from it.
    const double ra = raItem ? raItem->value() : 0;
    // A missing coordinate counts as 0 in the entry, but its own text is left unchanged.
    const double dec = decItem ? decItem->value() : 0;
    const MountSite site = mountStoredSite();
    p.position = std::make_shared<MapEntry>(ra, dec);
    // Must come before `alt` and `az` are read for the texts below.
    p.position->updateHorizontalCoordinates(site.latitude, site.longitude, site.elevation);
    if (raItem) {
        if (p.raMountText)
            setSexagesimal(p.raMountText, ra);
        // The hour angle of the apparent place, as the periodic refresh shows it, so that it does
        // not jump by the precession at the next refresh.
        if (p.haMountText)
            setSexagesimal(p.haMountText, markerHourAngle());
    }
    if (decItem && p.decMountText)
        setSexagesimal(p.decMountText, dec);
    if (p.altMountText)
        setSexagesimal(p.altMountText, p.position->alt);
    if (p.azMountText)
        setAzimuth(p.azMountText, p.position->az);
    if (p.mapView)
        p.mapView->setPositionEntry(p.position);

    // A slew ends at the first OK after a BUSY; an ALERT between them changes nothing.
    const int state = property->state();
    // `slewing` remembers the start between reports. For BUSY, BUSY, ALERT, OK, OK the first BUSY
    // sets it, the first OK logs one line and clears it, and the last OK does nothing. An OK with
    // no BUSY before it logs nothing either.
    if (!p.slewing && state == VELNOR_STATE_BUSY) {
        p.slewing = true;
        // A park or a homing reported before the motion began names it; one reported later does too.
        const auto busy = [this](const char *name) {
            const std::shared_ptr<Property> motion = p.agentProperty(QLatin1String(name));
            return motion && motion->state() == VELNOR_STATE_BUSY;
        };
        // Parking wins if both properties are busy. With neither busy the name stays empty, which
        // `mountMotionEndLine` words as "slew".
        p.slewMotion = busy("MOUNT_PARK")   ? QStringLiteral("park")
                       : busy("MOUNT_HOME") ? QStringLiteral("homing")
                                            : QString();
    }
    if (p.slewing && state == VELNOR_STATE_OK) {
        p.slewing = false;
        // Without a `velnor()` no line is logged, but the slew still ends.
        if (p.velnor())
            p.velnor()->logMessage(mountMotionEndLine(p.agent ? p.agent->name : QString(), p.slewMotion), std::nullopt,
                                   true);
        p.slewMotion.clear();
    }
}

void MountUpdates::siteSource(const std::shared_ptr<Property> &property)
{
    const std::pair<const char *, QAbstractButton *> sources[] = {{"HOST", p.agentCoordinatesButton},
                                                                  {"MOUNT", p.mountCoordinatesButton},
                                                                  {"DOME", p.domeCoordinatesButton},
                                                                  {"GPS", p.gpsCoordinatesButton}};
    // The radio buttons are one exclusive group, which would keep one on: the group lets go while
    // they are set, so that a report with none on shows none.
    QButtonGroup *group = p.agentCoordinatesButton ? p.agentCoordinatesButton->group() : nullptr;
    if (group)
        group->setExclusive(false);
    // All four are cleared before any is set, so the result depends on this report alone; a
    // missing item counts as off.
    for (const auto &[item, button] : sources)
        mountSetChecked(button, false);
    for (const auto &[item, button] : sources)
        if (const auto source = mountItem<SwitchItem>(property, item); source && source->value())
            mountSetChecked(button, true);
    // Switching the rule back on changes no button by itself; it makes the user's next choice
    // clear the others again.
    if (group)
        group->setExclusive(true);
}

// The two boxes are independent: both, one or neither may end up checked, and a missing item
// counts as off.
void MountUpdates::hostTimeTargets(const std::shared_ptr<Property> &property)
{
    mountSetChecked(p.setMountTimeButton, false);
    mountSetChecked(p.setDomeTimeButton, false);
    if (const auto mount = mountItem<SwitchItem>(property, "MOUNT"); mount && mount->value())
        mountSetChecked(p.setMountTimeButton, true);
    if (const auto dome = mountItem<SwitchItem>(property, "DOME"); dome && dome->value())
        mountSetChecked(p.setDomeTimeButton, true);
}

// Stores and shows whatever part of the site the report contains. The marker and the map are
// recalculated here only after a large move in latitude or longitude.
void MountUpdates::site(const std::shared_ptr<Property> &property)
{
    mountEnable({p.setupButton}, true);
    bool changed = false;
    // A coordinate that moves by more than a degree changes the site; the value is stored anyway.
    const auto coordinate = [&](const char *item, const QString &key, QLineEdit *field) {
        const auto number = mountItem<NumberItem>(property, item);
        if (!number)
            return;
        const double value = number->value();
        // Must be compared before the store below overwrites the old value, or the difference
        // would always be 0. With 48.0 stored, a report of 49.5 differs by 1.5 and counts as a
        // change, while 48.4 is only stored.
        if (std::fabs(value - defaults().doubleDefault(key, 0)) > siteChangeDegrees)
            changed = true;
        defaults().setObject(key, value);
        if (field)
            field->setText(colonSexagesimalString(value));
    };
    coordinate("LATITUDE", mountLatitudeKey, p.latitudeText);
    coordinate("LONGITUDE", mountLongitudeKey, p.longitudeText);
    // A new elevation alone starts no refresh; the next position report or `updateMountPosition`
    // picks it up from the settings.
    if (const auto elevation = mountItem<NumberItem>(property, "ELEVATION")) {
        defaults().setObject(mountElevationKey, elevation->value());
        if (p.elevationText)
            p.elevationText->setText(mountPlainNumber(elevation->value()));
    }
    if (!changed)
        return;
    // Read back after all the stores, so a coordinate missing from this report keeps its earlier
    // value.
    const MountSite site = mountStoredSite();
    if (p.position)
        p.position->updateHorizontalCoordinates(site.latitude, site.longitude, site.elevation);
    if (p.mapView)
        p.mapView->refreshMap(site.latitude, site.longitude, site.elevation);
}

// Each limit has two numbers: the item's value goes to the label and its target to the field the
// user edits.
void MountUpdates::limits(const std::shared_ptr<Property> &property)
{
    // A limit the user is typing in the open sheet is not overwritten.
    const bool sheetOpen = p.setupPanel && p.setupPanel->isVisible();
    const auto limit = [&](const char *item, QLabel *valueText, QLineEdit *limitText) {
        const auto number = mountItem<NumberItem>(property, item);
        if (!number)
            return;
        if (valueText)
            setSexagesimal(valueText, number->value());
        // A closed sheet has its field written, and so does an open sheet with an empty field; an
        // open sheet whose field holds text keeps that text.
        if (limitText && !(sheetOpen && !limitText->text().isEmpty()))
            setSexagesimal(limitText, number->target());
    };
    limit("HA_TRACKING", p.haTrackingValueText, p.haTrackingLimitText);
    limit("LOCAL_TIME", p.timeValueText, p.timeLimitText);
}

void MountUpdates::fieldOfView(const std::shared_ptr<Property> &property)
{
    // `mapField` selects which of the map's numbers to write, so one lambda serves all three
    // items. A missing item leaves both the field and the map unchanged.
    const auto show = [&](const char *item, QLineEdit *field, double MapView::*mapField) {
        const auto number = mountItem<NumberItem>(property, item);
        if (!number)
            return;
        if (field)
            field->setText(mountPlainNumber(number->value()));
        if (p.mapView)
            p.mapView.data()->*mapField = number->value();
    };
    show("WIDTH", p.fovWidthText, &MapView::fovWidth);
    show("HEIGHT", p.fovHeightText, &MapView::fovHeight);
    show("ANGLE", p.fovAngleText, &MapView::fovAngle);
    // Assigning the map's plain members repaints nothing, so one repaint is requested after all
    // three.
    if (p.mapView && p.mapView->overlay())
        p.mapView->overlay()->update();
}

void MountUpdates::showGpsFix(int fix)
{
    static const char *const texts[] = {"No GPS fix", "2D GPS fix", "3D GPS fix"};
    // The picture follows the light's meaning: no fix the ALERT one, 2D the BUSY one, 3D the OK one.
    static const int states[] = {VELNOR_STATE_ALERT, VELNOR_STATE_BUSY, VELNOR_STATE_OK};
    // `fix` indexes both tables, so its range is settled before either is read: 2 gives "3D GPS
    // fix" with the OK picture, while -1 or 3 gives "No GPS" with the IDLE one.
    const bool known = fix >= 0 && fix < 3;
    if (p.gpsFix)
        p.gpsFix->setPixmap(QPixmap::fromImage(imageForState(known ? states[fix] : VELNOR_STATE_IDLE)));
    if (p.gpsFixText)
        p.gpsFixText->setText(known ? QLatin1String(texts[fix]) : QStringLiteral("No GPS"));
}

void MountUpdates::gpsStatus(const std::shared_ptr<Property> &property)
{
    // Every lit light sets the display, so the last lit one wins; none lit leaves it as it was.
    const char *const lights[] = {"NO_FIX", "2D_FIX", "3D_FIX"};
    // Runs from no fix up to 3D, so the better fix wins: with "2D_FIX" and "3D_FIX" both lit,
    // `showGpsFix` gets 1, then 2.
    for (int fix = 0; fix < 3; ++fix)
        if (const auto light = mountItem<LightItem>(property, lights[fix]);
            light && light->value() != VELNOR_STATE_IDLE)
            showGpsFix(fix);
}

// Without "POSITION" nothing is touched, not even whether the controls are enabled.
void MountUpdates::rotatorPosition(const std::shared_ptr<Property> &property)
{
    const auto position = mountItem<NumberItem>(property, "POSITION");
    if (!position)
        return;
    const double step = mountRotatorStep(position->step());
    if (p.rotationSlider) {
        // The range goes first, since the new value may lie outside the old one.
        p.rotationSlider->setRange(position->min(), position->max(), step);
        p.rotationSlider->setDoubleValue(position->value());
    }
    if (p.rotationStepper) {
        p.rotationStepper->setRange(position->min(), position->max());
        p.rotationStepper->setIncrement(step);
        p.rotationStepper->setValue(position->value());
    }
    // Taken from the slider when there is one, after it was set above, so that text and slider
    // agree. Without a slider, a reported step of 0 becomes 1 and a position of 41.6 shows as
    // "42".
    if (p.rotationField)
        p.rotationField->setText(mountPlainNumber(
                mountQuantised(p.rotationSlider ? p.rotationSlider->doubleValue() : position->value(), step)));
    // A read-only position is still shown, but the slider and stepper cannot be used to change it.
    mountEnable({p.rotationSlider, p.rotationStepper}, !property->isReadOnly());
}

// Mostly disables what `changed` enabled; check marks and stored settings stay as they were.
// Properties that enable no controls there, such as the limits or the GPS status, give false here.
bool MountUpdates::deleted(const std::shared_ptr<Property> &property)
{
    const QString &name = property->name;
    if (name == QLatin1String("MOUNT_PARK")) {
        mountEnable({p.parkButton, p.parkButton2}, false);
    } else if (name == QLatin1String("MOUNT_HOME")) {
        mountEnable({p.homeButton, p.homeButton2}, false);
    } else if (name == QLatin1String("MOUNT_ON_COORDINATES_SET")) {
        // Both buttons go together, although `changed` enables each by its own item.
        mountEnable({p.slewButton, p.syncButton}, false);
    } else if (name == QLatin1String("MOUNT_ABORT_MOTION")) {
        mountEnable({p.stopButton}, false);
    } else if (name == QLatin1String("MOUNT_MOTION_RA")) {
        mountEnable({p.leftButton, p.rightButton, p.leftButton2, p.rightButton2}, false);
    } else if (name == QLatin1String("MOUNT_MOTION_DEC")) {
        mountEnable({p.upButton, p.downButton, p.upButton2, p.downButton2}, false);
    } else if (name == QLatin1String("MOUNT_SLEW_RATE")) {
        mountEnable({p.minSpeedButton, p.slowSpeedButton, p.fastSpeedButton, p.maxSpeedButton, p.minSpeedButton2,
                     p.slowSpeedButton2, p.fastSpeedButton2, p.maxSpeedButton2},
                    false);
    } else if (name == QLatin1String("MOUNT_TRACKING")) {
        mountEnable({p.trackingButton}, false);
    } else if (name == QLatin1String("GEOGRAPHIC_COORDINATES")) {
        mountEnable({p.setupButton}, false);
    } else if (name == QLatin1String(contract::kLx200Server)) {
        mountEnable({p.serverButton}, false);
    } else if (name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES")) {
        for (QLabel *text : {p.raMountText.data(), p.decMountText.data(), p.altMountText.data(), p.azMountText.data(),
                             p.haMountText.data()})
            if (text)
                text->setText(mountNoValue);
        // With the entry gone, `updateMountPosition` keeps showing the dashes; otherwise it would
        // write the old position back.
        p.position = nullptr;
        if (p.mapView)
            p.mapView->setPositionEntry(nullptr);
    } else if (name == QLatin1String("ROTATOR_POSITION")) {
        // The rotator went with its position: its list is emptied too.
        if (p.rotatorPopUp) {
            p.rotatorPopUp->clear();
            p.rotatorPopUp->setEnabled(false);
        }
        mountEnable({p.rotationSlider, p.rotationStepper}, false);
    } else {
        return false;
    }
    return true;
}

// For fixed right ascension and declination, the altitude, azimuth and hour angle still change as
// the Earth turns, so they are worked out again between reports.
void MountUpdates::updateMountPosition()
{
    if (!p.position) {
        for (QLabel *text : {p.raMountText.data(), p.decMountText.data(), p.altMountText.data(), p.azMountText.data(),
                             p.haMountText.data()})
            if (text)
                text->setText(mountNoValue);
    } else {
        const MountSite site = mountStoredSite();
        // Must precede the table below, which copies the numbers out of the entry.
        p.position->updateHorizontalCoordinates(site.latitude, site.longitude, site.elevation);
        const std::pair<QLabel *, double> texts[] = {{p.raMountText, p.position->ra},
                                                     {p.decMountText, p.position->dec},
                                                     {p.altMountText, p.position->alt},
                                                     {p.haMountText, markerHourAngle()}};
        for (const auto &[text, value] : texts)
            if (text)
                setSexagesimal(text, value);
        if (p.azMountText)
            setAzimuth(p.azMountText, p.position->az);
    }
    // Runs in both cases: without a position the map gets null, just as `deleted` gives it.
    if (p.mapView)
        p.mapView->setPositionEntry(p.position);
}
