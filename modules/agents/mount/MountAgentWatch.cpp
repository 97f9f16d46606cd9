// What the mount agent watches over time: the tracking limits, dome slaving, the joystick, and
// the other agents it works with.
#include "modules/agents/mount/MountAgent.h"
#include "modules/agents/mount/MountConstants.h"

#include "contract/AgentNames.h"
#include "contract/MountNames.h"

#include <velnorcat.h>

#include <QDateTime>
#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace velnor::agents::mount {

namespace {

// The joystick's dead zone and the deflections where the next slew rate begins.
constexpr double kDeadZone = 0.2;
constexpr double kCenteringUpTo = 0.5;
constexpr double kFindUpTo = 0.9;

double angleBetween(double a, double b)
{
    return std::fabs(std::remainder(a - b, 360.0));
}

// The elapsed part of a day from `previous` to `current` (hours, modulo 24).
double hoursBetween(double previous, double current)
{
    const double elapsed = std::fmod(current - previous + 48.0, 24.0);
    return elapsed;
}

} // namespace

// ---- Limits -----------------------------------------------------------------------------------

Answer MountAgent::onLimits(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onLimits");
    if (const std::string why = checkRanges(property, write); !why.empty())
        return Answer::refuse(why);
    QJsonObject stored;
    for (const Write::Item &w : write.items)
        if (property.item(w.name.c_str()))
            property.setTarget(w.name.c_str(), w.number);
    for (const char *item : {"HA_TRACKING", "LOCAL_TIME"})
        stored.insert(item, property.record()->items[item[0] == 'H' ? 0 : 1].number.target);
    config_->setValue("limits", stored);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    if (Property *set = device_.find(contract::kLimitsSet)) {
        for (const char *item : {"HA_TRACKING", "LOCAL_TIME"})
            set->setValue(item, stored.value(item).toDouble());
        set->setState(VELNOR_STATE_OK);
        device_.update(*set);
    }
    return Answer::accept();
}

void MountAgent::sampleLimits()
{
    strand_.assertCurrent("MountAgent::sampleLimits");
    Property *limits = device_.find(contract::kLimits);
    if (!limits)
        return;
    const double when = now();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(qint64(when * 1000)).toLocalTime();
    const double localHours = local.time().msecsSinceStartOfDay() / 3600000.0;
    double ha = NAN;
    double ra = 0, dec = 0;
    if (positionOfDateNow(ra, dec)) {
        const double lst = velnor_lst(when, device_.find(contract::kGeographicCoordinates)->value("LONGITUDE"));
        ha = std::remainder(lst - ra, 24.0);
        if (ha >= 12)
            ha -= 24;
    }
    limits->setValueOnly("HA_TRACKING", std::isfinite(ha) ? ha : 0);
    limits->setValueOnly("LOCAL_TIME", localHours);
    device_.update(*limits);

    const double haLimit = limits->record()->items[0].number.target;
    const double timeLimit = limits->record()->items[1].number.target;
    // A limit acts on crossing, while the mount tracks and does not slew: a goto that lands past
    // it is the user's choice, and tracking switched on again past it is honoured.
    const std::optional<bool> tracking = mountDevice_ ? mountDevice_->tracking() : std::nullopt;
    const bool tracks = tracking.value_or(false) && !slewing_;
    if (tracks && haLimit < kNoHaLimit && std::isfinite(ha) && std::isfinite(previousHa_) && previousHa_ < haLimit &&
        ha >= haLimit && ha - previousHa_ < 1)
        limitCrossed("the hour angle limit was reached");
    if (tracks && timeLimit < kNoTimeLimit && std::isfinite(previousLocal_)) {
        const double elapsed = hoursBetween(previousLocal_, localHours);
        const double toLimit = hoursBetween(previousLocal_, timeLimit);
        if (toLimit > 0 && toLimit <= elapsed)
            limitCrossed("the local time limit was reached");
    }
    previousHa_ = tracks ? ha : NAN;
    previousLocal_ = localHours;
}

void MountAgent::limitCrossed(const std::string &why)
{
    if (mountDevice_)
        mountDevice_->setTracking(false);
    warn(why + ": tracking is off");
    // No frame is taken while the mount does not track.
    for (const std::string &agent : related_.allChosen())
        bus_->writeSwitch(agent, contract::kAbortProcess, contract::kAbortItem);
}

Answer MountAgent::onFov(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onFov");
    if (const std::string why = checkRanges(property, write); !why.empty())
        return Answer::refuse(why);
    applyWrite(property, write);
    config_->setValue("fov", numbersToJson(property));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// ---- Dome -------------------------------------------------------------------------------------

Answer MountAgent::onDomeSlaving(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onDomeSlaving");
    for (const Write::Item &item : write.items)
        if (item.on && property.item(item.name.c_str()))
            property.setOn(item.name.c_str());
    config_->setValue("domeSlaving", QString::fromStdString(property.onItem()));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    // Two controllers never drive one dome: a dome's own slaving is handed over while ours is on.
    if (domeDevice_)
        domeDevice_->setSlaving(property.isOn("ON"));
    if (property.isOn("ON"))
        strand_.post([this] { checkDome(); });
    return Answer::accept();
}

void MountAgent::checkDome()
{
    strand_.assertCurrent("MountAgent::checkDome");
    const Property *slaving = device_.find(contract::kDomeSlaving);
    if (!domeDevice_ || !mountDevice_ || !slaving || !slaving->isOn("ON"))
        return;
    const std::optional<MountDevice::AltAz> pointing = mountDevice_->horizontal();
    const std::optional<double> at = domeDevice_->azimuth();
    if (!pointing || !at || domeDevice_->rotating() || domeDevice_->parked().value_or(false))
        return;
    const double az = pointing->azimuth;
    if (!std::isfinite(az))
        return;
    if (angleBetween(az, *at) > kDomeToleranceDegrees)
        domeDevice_->rotateTo(std::fmod(az + 360.0, 360.0));
}

// ---- Joystick ---------------------------------------------------------------------------------

void MountAgent::joystickAxes(const PropertySnapshot &axes)
{
    if (!mountDevice_)
        return;
    const ItemSnapshot *x = axes.item("X");
    const ItemSnapshot *y = axes.item("Y");
    const double dx = x && std::isfinite(x->value) ? x->value : 0;
    const double dy = y && std::isfinite(y->value) ? y->value : 0;
    const double deflection = std::max(std::fabs(dx), std::fabs(dy));
    if (joystickTimer_)
        strand_.cancel(joystickTimer_);
    joystickTimer_ = 0;
    if (deflection <= kDeadZone) {
        joystickSilent();
        return;
    }
    using SlewRate = MountDevice::SlewRate;
    const SlewRate rate = deflection <= kCenteringUpTo ? SlewRate::Centering
                          : deflection <= kFindUpTo    ? SlewRate::Find
                                                       : SlewRate::Max;
    if (rate != joystickRate_) {
        mountDevice_->setSlewRate(rate);
        joystickRate_ = rate;
    }
    // X: east negative, west positive; Y: south negative, north positive.
    const std::pair<const char *, std::string> wanted[] = {
            {contract::kMountMotionRa, std::fabs(dx) > kDeadZone ? (dx > 0 ? "WEST" : "EAST") : ""},
            {contract::kMountMotionDec, std::fabs(dy) > kDeadZone ? (dy > 0 ? "NORTH" : "SOUTH") : ""}};
    for (const auto &[property, item] : wanted) {
        if (item == joystickMotion_[property])
            continue;
        if (item.empty()) {
            joystickStop(property);
            continue;
        }
        if (const std::optional<MountDevice::Direction> direction = directionOf(property, item))
            mountDevice_->setMotion(*direction, true);
        joystickMotion_[property] = item;
        motionStarted(property, item, kJoystickClient, "the joystick");
    }
    // A stick that stops reporting stops the mount.
    joystickTimer_ = strand_.postAfter(kJoystickSilenceSeconds, [this] {
        joystickTimer_ = 0;
        joystickSilent();
    });
}

void MountAgent::joystickSilent()
{
    strand_.assertCurrent("MountAgent::joystickSilent");
    if (joystickTimer_)
        strand_.cancel(joystickTimer_);
    joystickTimer_ = 0;
    joystickRate_.reset();
    for (const auto &[property, motion] : std::map<std::string, Motion>(motions_))
        if (motion.client == kJoystickClient)
            joystickStop(property);
    for (const auto &[property, item] : std::map<std::string, std::string>(joystickMotion_))
        joystickStop(property);
}

void MountAgent::joystickStop(const std::string &property)
{
    std::string item = joystickMotion_[property];
    joystickMotion_.erase(property);
    auto current = motions_.find(property);
    if (current != motions_.end() && current->second.client != kJoystickClient)
        return; // a client switched the axis since: its motion, not the joystick's
    if (current != motions_.end()) {
        if (item.empty())
            item = current->second.item;
        motions_.erase(current);
    }
    // Off at the mount even when its answer to an earlier write said nothing was on: that answer
    // may predate the joystick's last "on".
    if (mountDevice_)
        if (const std::optional<MountDevice::Direction> direction = directionOf(property, item))
            mountDevice_->setMotion(*direction, false);
}

void MountAgent::joystickButtons(const PropertySnapshot &buttons)
{
    for (const ItemSnapshot &button : buttons.items) {
        const bool was = buttons_[button.name];
        buttons_[button.name] = button.on;
        if (!button.on || was || !mountDevice_)
            continue;
        if (button.name == "BUTTON_1") {
            mountDevice_->abort();
            leaveTarget();
        } else if (button.name == "BUTTON_2") {
            if (const std::optional<bool> tracking = mountDevice_->tracking())
                mountDevice_->setTracking(!*tracking);
        }
    }
}

// ---- Related agents ---------------------------------------------------------------------------

Answer MountAgent::onRelatedAgents(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onRelatedAgents");
    // Any of its own items is taken; at most one imager and one guider stay on. Unknown names
    // are ignored, and a choice is never refused.
    applyOnePerKind(property, write, isImagerAgent);
    // Remembered by name, also for agents not seen now: they come back on when they appear. A
    // chosen imager (guider) replaces the remembered one of its kind.
    const QJsonArray before = config_->array("relatedAgents");
    QJsonArray chosen;
    for (const QJsonValue &value : before) {
        const std::string name = value.toString().toStdString();
        bool keep = !property.item(name.c_str());
        for (int i = 0; keep && i < property.record()->count; ++i)
            if (property.record()->items[i].sw.value &&
                isImagerAgent(property.record()->items[i].name) == isImagerAgent(name))
                keep = false;
        if (keep)
            chosen.append(value);
    }
    for (int i = 0; i < property.record()->count; ++i)
        if (property.record()->items[i].sw.value)
            chosen.append(QString::fromUtf8(property.record()->items[i].name));
    config_->setValue("relatedAgents", chosen);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

} // namespace velnor::agents::mount
