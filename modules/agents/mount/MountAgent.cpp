/*
 * Ties the chosen mount, dome, GPS receiver, rotator and joystick together behind one agent
 * device, converting between the J2000 coordinates its clients use and the coordinates of date
 * that the horizon check and the LX200 server need. A choice in a device list arrives through a
 * role's onSelected in one of the "Chosen" methods, which builds the device object, hooks its
 * callbacks and points the mirror at it. From then on those callbacks bring in position, site,
 * clock and motion, while client writes come through the handlers registered in defineProperties()
 * or through the mount mirror's refuse hook. This state belongs to the strand, which most methods
 * assert; the position of date is also read from the LX200 server's thread and is therefore kept
 * under positionLock_. Motion is recorded per axis with the client that started it, so that it can
 * be switched off when that client, the joystick or the mount goes.
 */
#include "modules/agents/mount/MountAgent.h"
#include "modules/agents/mount/MountConstants.h"

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "image/Parallel.h"

#include <velnorcat.h>

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace velnor::agents::mount {

using velnor::devices::NumberItem;
using velnor::devices::Property;
using velnor::devices::SwitchItem;
using velnor::devices::TextItem;

namespace {

// The mount's properties the agent re-publishes as they are. "MOUNT_EQUATORIAL_COORDINATES" is
// the agent's own (J2000), and the mount's site becomes "MOUNT_GEOGRAPHIC_COORDINATES". Plain
// arrays: a module loaded on a worker while the process exits must find them still there.
constexpr const char *kMountMirrors[] = {contract::kMountOnCoordinatesSet,
                                         contract::kMountAbortMotion,
                                         contract::kMountMotionRa,
                                         contract::kMountMotionDec,
                                         contract::kMountSlewRate,
                                         contract::kMountTracking,
                                         contract::kMountTrackRate,
                                         contract::kMountCustomTrackRate,
                                         contract::kMountPark,
                                         contract::kMountHome,
                                         contract::kMountSideOfPier,
                                         contract::kMountAlignmentDeletePoints,
                                         contract::kMountHorizontalCoordinates};
constexpr const char *kDomeMirrors[] = {contract::kDomeHorizontalCoordinates, contract::kDomePark,
                                        contract::kDomeShutter, contract::kDomeAbortMotion};

double wrapHours(double hours)
{
    // fmod keeps the sign of its first argument, hence the correction: 25.5 gives 1.5, and -1.5
    // stays -1.5 until 24 is added to give 22.5. NaN passes through as NaN, so callers that care
    // test for it themselves.
    hours = std::fmod(hours, 24.0);
    return hours < 0 ? hours + 24.0 : hours;
}

// `text` without the white space around it.
std::string trimmed(const std::string &text)
{
    const char *space = " \t\n\r\f\v";
    // Text of nothing but white space gives npos here and an empty result. Otherwise the search
    // from the end must find something too: in "  M 31 " first is 2 and last is 5, so 5 - 2 + 1 =
    // 4 characters are kept, inner space included.
    const size_t first = text.find_first_not_of(space);
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The characters `text` takes in a FITS string value: one for each UTF-8 sequence, two for a quote (doubled
// there).
size_t fitsCharacters(const std::string &text)
{
    size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a sequence counts once,
    // by its lead byte. "Barnard's" counts 10 (eight letters and a doubled quote); "α Lyr" counts
    // 5 although it is 6 bytes long.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            count += c == '\'' ? 2 : 1;
    return count;
}

// Runs `task` on the strand every `seconds` until the strand stops.
void repeatEvery(Strand &strand, double seconds, std::function<void()> task)
{
    // The next run is posted after the task has returned, so runs of one task never overlap and
    // the period is `seconds` plus the time the task takes. The first run comes after `seconds`,
    // not at once. The strand is captured by reference and must outlive what is posted on it.
    strand.postAfter(seconds, [&strand, seconds, task] {
        task();
        repeatEvery(strand, seconds, task);
    });
}

} // namespace

MountAgent::MountAgent()
    : AgentBase({.deviceName = deviceName, .version = version, .dataName = "mount"})
    // An agent chosen before comes back on when it appears again.
    , related_(device_, "Main", [this](const std::string &agent, const Property *) {
        // config_ is read at each call and not copied here, so the answer follows the choices
        // stored by then.
        return config_->array("relatedAgents").contains(QString::fromStdString(agent));
    })
{}

MountAgent::~MountAgent()
{
    // Has to happen in this destructor and not in the base class's: by then the members below
    // would be destroyed, and virtual calls would no longer reach this class's overrides.
    shutdown();
}

void MountAgent::prepare()
{
    // Only built here, not listening yet: started() or a client's write to the server switch
    // starts it. The server keeps a reference to this object and calls it on its own thread, so it
    // has to be gone before the agent's members are.
    lx200_ = std::make_unique<Lx200Server>(static_cast<Lx200Mount &>(*this));
    // Motion and target names are recorded with the id of the client that wrote them; this is how
    // the agent learns that such an id is no longer in use.
    device_.onClientGone = [this](uint64_t client) {
        busClientGone(client);
    };
}

void MountAgent::started()
{
    // A server left running is started again by replaying a client's write of STARTED through the
    // same handler. No dispatcher stands behind this call, so the answer is turned into a state
    // and a message here: a refused start, for instance on a port in use, shows as ALERT with its
    // reason.
    if (config_->flag("lx200Started", false)) {
        Write start;
        start.property = contract::kLx200Server;
        start.type = VELNOR_TYPE_SWITCH;
        start.items.push_back({"STARTED", 0, true, {}, {}, {}});
        // Used without a check, so defineProperties() must have run before started().
        Property *server = device_.find(contract::kLx200Server);
        const Answer answer = onLx200Server(*server, start);
        if (!answer.accepted)
            server->setState(VELNOR_STATE_ALERT);
        device_.update(*server, answer.message);
    }
    // The samples of the limits, dome slaving and the time pushes run for the agent's life.
    repeatEvery(strand_, kLimitSeconds, [this] { sampleLimits(); });
    // Alt/az the agent computes changes while the mount tracks: refreshed as often as the dome is checked.
    repeatEvery(strand_, kDomeCheckSeconds, [this] {
        checkDome();
        updateHorizontal();
    });
    repeatEvery(strand_, kTimePushSeconds, [this] { pushTimes(); });
    // repeatEvery() waits a full period before its first run; this sample fills the values in at
    // once.
    sampleLimits();
}

void MountAgent::stopping()
{
    // The LX200 server first, so that nothing starts a motion any more; then (tearDown) motion the
    // agent's clients started is switched off at the mount, and the FIFO is drained before the client leaves.
    if (lx200_)
        lx200_->stop();
}

void MountAgent::stopWorkers()
{
    // The server's destructor stops it once more, which does nothing after stopping(), and the
    // thread that calls into this object is joined by the time the pointer is null.
    lx200_.reset();
}

void MountAgent::tearDown()
{
    // Comes before the resets because stopMotion() writes through mountDevice_ and does nothing
    // once that is null.
    if (!mount_.empty())
        stopAllMotion({});
    // Device objects, roles and mirrors were all built on *bus_, so they are let go while the bus
    // is still there.
    mountDevice_.reset();
    domeDevice_.reset();
    gpsDevice_.reset();
    rotatorDevice_.reset();
    mountRole_.reset();
    domeRole_.reset();
    gpsRole_.reset();
    joystickRole_.reset();
    rotatorRole_.reset();
    mountMirror_.reset();
    domeMirror_.reset();
    gpsMirror_.reset();
    rotatorMirror_.reset();
    if (bus_)
        bus_->removeListener(this);
}

// ---- The catalogue -----------------------------------------------------------------------------

void MountAgent::defineProperties()
{
    strand_.assertCurrent("MountAgent::defineProperties");
    const std::string name = deviceName;
    // Wraps a member function as the callable that device_.add() takes. The method pointer is
    // captured by value, since `handler` itself is gone when this function returns; `this` is
    // captured raw, so no write may be dispatched after the agent is destroyed.
    auto handler = [this](Answer (MountAgent::*method)(Property &, const Write &)) {
        return [this, method](Property &p, const Write &w) {
            return (this->*method)(p, w);
        };
    };

    Property hostTime = Property::texts(name, contract::kHostTime, "Site", "Host time", VELNOR_PERM_RW,
                                        {{"TIME", "Host time", ""}});
    hostTime.setState(VELNOR_STATE_OK);
    device_.add(std::move(hostTime), handler(&MountAgent::onHostTime));

    addDeviceLists();

    related_.add(handler(&MountAgent::onRelatedAgents));

    Property source = Property::switches(
            name, contract::kSiteDataSource, "Site", "Site and time from", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
            {{"HOST", "Host", true}, {"MOUNT", "Mount", false}, {"DOME", "Dome", false}, {"GPS", "GPS", false}});
    // A stored source other than the host waits for its device: the site stays as it is until then.
    const QString storedSource = config_->text("siteSource", "HOST");
    // A stored name that is not one of the four items is ignored and HOST stays on.
    if (source.item(storedSource.toUtf8().constData()))
        source.setOn(storedSource.toUtf8().constData());
    source.setState(VELNOR_STATE_OK);
    device_.add(std::move(source), handler(&MountAgent::onSiteSource));

    Property site = Property::numbers(name, contract::kGeographicCoordinates, "Site", "Location", VELNOR_PERM_RW,
                                      {{"LATITUDE", "Latitude (°)", "%9.6m", -90, 90, 0, kDefaultLatitude},
                                       {"LONGITUDE", "Longitude (° east)", "%10.6m", -180, 360, 0, kDefaultLongitude},
                                       {"ELEVATION", "Elevation (m)", "%g", -500, 10000, 0, kDefaultElevation}});
    numbersFromJson(site, config_->object("site"));
    // BUSY tells clients that the location shown is the stored one and that the chosen device has
    // yet to supply its own.
    site.setState(storedSource == "HOST" ? VELNOR_STATE_OK : VELNOR_STATE_BUSY);
    device_.add(std::move(site), handler(&MountAgent::onSite));

    Property setTime =
            Property::switches(name, contract::kSetHostTime, "Site", "Set host time", VELNOR_PERM_RW,
                               VELNOR_RULE_ANY_OF_MANY, {{"MOUNT", "Mount", false}, {"DOME", "Dome", false}});
    // A key that is missing or not a boolean reads as false, so time is pushed only to devices for
    // which that was stored as on.
    const QJsonObject pushes = config_->object("setHostTime");
    for (const char *item : {"MOUNT", "DOME"})
        setTime.setOn(item, pushes.value(item).toBool(false));
    setTime.setState(VELNOR_STATE_OK);
    device_.add(std::move(setTime), handler(&MountAgent::onSetHostTime));

    Property limits = Property::numbers(name, contract::kLimits, "Limits", "Limits", VELNOR_PERM_RW,
                                        {{"HA_TRACKING", "Hour angle (h)", "%.2f", -12, 12, 0, kNoHaLimit},
                                         {"LOCAL_TIME", "Local time (h)", "%.2f", 0, 24, 0, kNoTimeLimit}});
    const QJsonObject storedLimits = config_->object("limits");
    for (const char *item : {"HA_TRACKING", "LOCAL_TIME"}) {
        // Only a finite number replaces the default limit, and it is clamped to the range of its
        // item, told apart by the first letter: a stored HA_TRACKING of 14 becomes 12, a
        // LOCAL_TIME of -1 becomes 0.
        const QJsonValue stored = storedLimits.value(item);
        if (stored.isDouble() && std::isfinite(stored.toDouble()))
            limits.setTarget(item,
                             std::clamp(stored.toDouble(), item[0] == 'H' ? -12.0 : 0.0, item[0] == 'H' ? 12.0 : 24.0));
        // Sets the value alone, so that the limit just stored in the target survives; the current
        // hour angle and time come with the first sample.
        limits.setValueOnly(item, 0);
    }
    limits.setState(VELNOR_STATE_OK);
    // "AGENT_LIMITS" shows the hour angle and the time now as values and the limits as targets;
    // the limits alone as values, read-only, for a client that sees no targets.
    Property limitsSet = Property::numbers(name, contract::kLimitsSet, "Limits", "Limits set", VELNOR_PERM_RO,
                                           {{"HA_TRACKING", "Hour angle (h)", "%.2f", -12, 12, 0, kNoHaLimit},
                                            {"LOCAL_TIME", "Local time (h)", "%.2f", 0, 24, 0, kNoTimeLimit}});
    // Has to be done before `limits` is moved into device_ below, after which its record can no
    // longer be read here.
    for (int i = 0; i < 2; ++i)
        limitsSet.setValue(limits.record()->items[i].name, limits.record()->items[i].number.target);
    limitsSet.setState(VELNOR_STATE_OK);
    device_.add(std::move(limits), handler(&MountAgent::onLimits));
    device_.add(std::move(limitsSet));

    Property fov = Property::numbers(name, contract::kMountFov, "Main", "Field of view", VELNOR_PERM_RW,
                                     {{"WIDTH", "Width (°)", "%.3f", 0, 180, 0, 1},
                                      {"HEIGHT", "Height (°)", "%.3f", 0, 180, 0, 1},
                                      {"ANGLE", "Angle (°)", "%.2f", -360, 360, 0, 0}});
    numbersFromJson(fov, config_->object("fov"));
    fov.setState(VELNOR_STATE_OK);
    device_.add(std::move(fov), handler(&MountAgent::onFov));

    Property target = Property::texts(name, contract::kMountTarget, "Main", "Target", VELNOR_PERM_RW,
                                      {{"NAME", "Target name", ""}});
    target.setState(VELNOR_STATE_OK);
    device_.add(std::move(target), handler(&MountAgent::onTargetName));

    Property server =
            Property::switches(name, contract::kLx200Server, "LX200", "LX200 server", VELNOR_PERM_RW,
                               VELNOR_RULE_ONE_OF_MANY, {{"STARTED", "Started", false}, {"STOPPED", "Stopped", true}});
    server.setState(VELNOR_STATE_OK);
    device_.add(std::move(server), handler(&MountAgent::onLx200Server));

    Property configuration =
            Property::numbers(name, contract::kLx200Configuration, "LX200", "LX200 configuration", VELNOR_PERM_RW,
                              {{"PORT", "Port", "%.0f", 1, 65535, 1, kDefaultLx200Port},
                               {"LAN", "Listen on the network", "%.0f", 0, 1, 1, 0}});
    numbersFromJson(configuration, config_->object("lx200"));
    configuration.setState(VELNOR_STATE_OK);
    device_.add(std::move(configuration), handler(&MountAgent::onLx200Configuration));
}

void MountAgent::addDeviceLists()
{
    // Builds a role with its callbacks. The lambda borrows its surroundings by reference for this
    // call only; the callbacks stored in the role capture by value. `kind` is captured as a bare
    // pointer, so it must be a string literal or otherwise outlive the role.
    auto makeRole = [&](RoleSpec spec, const char *key, void (MountAgent::*chosen)(const std::string &),
                        const char *kind) {
        auto role = std::make_unique<DeviceRole>(strand_, *bus_, device_, std::move(spec));
        role->onSelected = [this, chosen](const std::string &device) {
            (this->*chosen)(device);
        };
        role->onLost = [this, kind](const std::string &device) {
            deviceLost(kind, device);
        };
        role->keepChoiceIn(*config_, key, [this] { saveConfig(); });
        return role;
    };
    mountRole_ = makeRole({contract::kMountList, "Mount", "Main", "No mount", KindMount, {.dropOnDisconnect = true}},
                          "mount", &MountAgent::mountChosen, "mount");
    domeRole_ = makeRole({contract::kDomeList, "Dome", "Main", "No dome", KindDome, {.dropOnDisconnect = true}}, "dome",
                         &MountAgent::domeChosen, "dome");
    gpsRole_ = makeRole({contract::kGpsList, "GPS", "Main", "No GPS", KindGps, {.dropOnDisconnect = true}}, "gps",
                        &MountAgent::gpsChosen, "GPS");
    joystickRole_ = makeRole(
            {contract::kJoystickList, "Joystick", "Main", "No joystick", KindJoystick, {.dropOnDisconnect = true}},
            "joystick", &MountAgent::joystickChosen, "joystick");
    rotatorRole_ =
            makeRole({contract::kRotatorList, "Rotator", "Main", "No rotator", KindRotator, {.dropOnDisconnect = true}},
                     "rotator", &MountAgent::rotatorChosen, "rotator");

    // The mirrors have no device yet: the "Chosen" methods give them one, and do so without
    // checking the pointers. All four must therefore exist before a role reports its first
    // selection.
    mountMirror_ = std::make_unique<Mirror>(
            *bus_, device_, MirrorOptions{{std::begin(kMountMirrors), std::end(kMountMirrors)}, {}, {}, {}, {}});
    // The hook is used to watch writes on their way to the mount: checkMountWrite() returns an
    // empty reason on every path, so it holds none of them back.
    mountMirror_->refuse = [this](const std::string &property, const Write &write) {
        return checkMountWrite(property, write);
    };
    domeMirror_ = std::make_unique<Mirror>(
            *bus_, device_, MirrorOptions{{std::begin(kDomeMirrors), std::end(kDomeMirrors)}, {}, {}, {}, {}});
    gpsMirror_ = std::make_unique<Mirror>(*bus_, device_, MirrorOptions{{contract::kGpsStatus}, {}, {}, {}, {}});
    rotatorMirror_ =
            std::make_unique<Mirror>(*bus_, device_, MirrorOptions{{contract::kRotatorPosition}, {}, {}, {}, {}});
    for (Mirror *mirror : {mountMirror_.get(), domeMirror_.get(), gpsMirror_.get(), rotatorMirror_.get()})
        mirror->setAnswerTimeout(kAnswerSeconds);

    // Comes last, so that what the listener methods touch is in place before the bus calls them.
    bus_->addListener(this);
}

void MountAgent::deviceLost(const std::string &kind, const std::string &device)
{
    strand_.assertCurrent("MountAgent::deviceLost");
    warn("the " + kind + " " + device + " is gone");
}

void MountAgent::mountChosen(const std::string &mount)
{
    strand_.assertCurrent("MountAgent::mountChosen");
    // Selecting the mount already in use skips this clean-up, so its motion records, target name
    // and published position survive; the mirror, site and time below are still set up again.
    // During the clean-up mount_ and mountDevice_ still mean the old mount, which is why
    // stopAllMotion() reaches the right one.
    if (mount.empty() || mount != mount_) {
        // Motion the agent's clients started stops with the mount they started it on (if it is still there).
        if (!mount_.empty() && bus_->device(mount_))
            stopAllMotion({});
        // stopMotion() erases the records it handles, but it is not called when the old mount has
        // left the bus, so the rest is dropped here.
        motions_.clear();
        leaveTarget();
        if (answerTimer_)
            strand_.cancel(answerTimer_);
        // Zero stands for "no timer armed" wherever answerTimer_ is tested.
        answerTimer_ = 0;
        {
            std::lock_guard lock(positionLock_);
            // From here positionOfDateNow() returns false, also on the LX200 server's thread,
            // until mountCoordinates() stores a finite position of the next mount.
            positionKnown_ = false;
        }
        // Removed and not just updated: mountCoordinates() takes group, label and permission from
        // the mount when it creates the property, and the next mount may have others.
        device_.remove(contract::kMountEquatorialCoordinates);
        device_.remove(contract::kMountGeographicCoordinates);
        // Before the mirror takes the next mount, whose own alt/az it may show.
        if (ownHorizontal_)
            device_.remove(contract::kMountHorizontalCoordinates);
        ownHorizontal_ = false;
    }
    mount_ = mount;
    if (mount.empty()) {
        mountDevice_.reset();
    } else if (!mountDevice_ || mountDevice_->name() != mount) {
        // Callbacks are hooked only on a new device object; one that already serves this mount
        // keeps its own. They capture `this`, which holds the object and so outlives it.
        mountDevice_ = makeMount(*bus_, mount);
        mountDevice_->onPosition = [this](const MountDevice::Position &position, const std::string &message) {
            mountCoordinates(position, message);
        };
        mountDevice_->onPositionGone = [this] {
            mountCoordinatesGone();
        };
        mountDevice_->onSite = [this](bool defined) {
            if (const std::optional<SiteReport> site = mountDevice_->site())
                mountSite(*site);
            siteEvent(mount_, contract::kGeographicCoordinates, defined);
        };
        mountDevice_->onSiteGone = [this] {
            device_.remove(contract::kMountGeographicCoordinates);
        };
        mountDevice_->onClock = [this](bool defined) {
            siteEvent(mount_, contract::kTimeUtc, defined);
        };
        mountDevice_->onMotion = [this](bool ra, std::optional<MountDevice::Direction> direction) {
            auto motion = motions_.find(ra ? contract::kMountMotionRa : contract::kMountMotionDec);
            // Only a report of the recorded item counts. With EAST recorded, a late report of WEST
            // leaves seenOn false, and busClientGone() then still treats the motion as on its way.
            if (motion != motions_.end() && direction && motionItem(*direction) == motion->second.item)
                motion->second.seenOn = true;
            // A motion's record stays when the mount reports the axis still: that report may answer
            // an earlier "off" and predate the client's last "on" (a mount in another process answers
            // later than its client writes). Its client going then switches off an item that may
            // already be off, which does no harm.
        };
    }
    // The translator goes in before the device, so that the mirror has the right names from the
    // first property it takes over. Without a translator the names are used as they are.
    mountMirror_->setTranslator(mountDevice_ ? mountDevice_->translator() : nullptr);
    mountMirror_->setDevice(mount);
    // What was remembered does not hold for this selection: the mode a client wrote last, the slew
    // in progress (left set, the first idle report would pass for the end of a slew) and the
    // previous hour angle.
    onCoordinatesSet_.reset();
    slewing_ = false;
    previousHa_ = NAN;
    if (mount.empty())
        return;
    // The callbacks were hooked after the device object was built, or the object is an older one,
    // so what it already knows is fetched here instead of waiting for its next report.
    if (const std::optional<MountDevice::Position> position = mountDevice_->position())
        mountCoordinates(*position, {});
    if (const std::optional<SiteReport> site = mountDevice_->site())
        mountSite(*site);
    // The order is site first, then time; both go to the new mount alone. followSite() then deals
    // with the site source now that the set of devices has changed.
    pushSite(mountDevice_.get());
    followSite();
    if (device_.find(contract::kSetHostTime)->isOn("MOUNT"))
        pushTime(mountDevice_.get());
}

void MountAgent::domeChosen(const std::string &dome)
{
    strand_.assertCurrent("MountAgent::domeChosen");
    dome_ = dome;
    if (dome.empty()) {
        domeDevice_.reset();
    } else if (!domeDevice_ || domeDevice_->name() != dome) {
        domeDevice_ = makeDome(*bus_, dome);
        domeDevice_->onRefusal = [this](const std::string &reason) {
            warn("Warning: " + reason);
        };
        // A dome that is also the mount is heard of through the mount.
        domeDevice_->onSite = [this](bool defined) {
            // Compared when the event arrives and not when the hook is set, because either choice
            // can change while this device object lives on.
            if (dome_ != mount_)
                siteEvent(dome_, contract::kGeographicCoordinates, defined);
        };
        domeDevice_->onClock = [this](bool defined) {
            if (dome_ != mount_)
                siteEvent(dome_, contract::kTimeUtc, defined);
        };
    }
    domeMirror_->setTranslator(domeDevice_ ? domeDevice_->translator() : nullptr);
    domeMirror_->setDevice(dome);
    // A dome the agent cannot turn (a roll-off roof, with no azimuth) is not slaved.
    if (dome.empty() || !domeDevice_->canSlave()) {
        if (device_.find(contract::kDomeSlaving))
            device_.remove(contract::kDomeSlaving);
        if (dome.empty())
            return;
    } else if (!device_.find(contract::kDomeSlaving)) {
        // Created with slaving on unless "OFF" was stored. When one dome that can be slaved
        // replaces another, the property stays and keeps the setting clients see.
        Property slaving =
                Property::switches(deviceName, contract::kDomeSlaving, "Dome", "Dome slaving", VELNOR_PERM_RW,
                                   VELNOR_RULE_ONE_OF_MANY, {{"ON", "On", true}, {"OFF", "Off", false}});
        if (config_->text("domeSlaving", "ON") == "OFF")
            slaving.setOn("OFF");
        slaving.setState(VELNOR_STATE_OK);
        device_.add(std::move(slaving), [this](Property &p, const Write &w) { return onDomeSlaving(p, w); });
    }
    // The switch may be older than the device object, for instance after a change of dome, so its
    // setting is handed over on every selection.
    if (const Property *slaving = device_.find(contract::kDomeSlaving))
        domeDevice_->setSlaving(slaving->isOn("ON"));
    pushSite(domeDevice_.get());
    followSite();
    if (device_.find(contract::kSetHostTime)->isOn("DOME"))
        pushTime(domeDevice_.get());
    // Checks the new dome at once instead of waiting up to kDomeCheckSeconds for the periodic
    // check.
    checkDome();
}

void MountAgent::gpsChosen(const std::string &gps)
{
    strand_.assertCurrent("MountAgent::gpsChosen");
    gps_ = gps;
    if (gps.empty()) {
        gpsDevice_.reset();
    } else if (!gpsDevice_ || gpsDevice_->name() != gps) {
        gpsDevice_ = makeGps(*bus_, gps);
        gpsDevice_->onRefusal = [this](const std::string &reason) {
            warn("Warning: " + reason);
        };
        // A receiver that is also the mount or the dome has its site and clock heard of through them.
        gpsDevice_->onSite = [this](bool defined) {
            if (gps_ != mount_ && gps_ != dome_)
                siteEvent(gps_, contract::kGeographicCoordinates, defined);
        };
        gpsDevice_->onClock = [this](bool defined) {
            if (gps_ != mount_ && gps_ != dome_)
                siteEvent(gps_, contract::kTimeUtc, defined);
        };
        // Unlike the two events above, a fix is passed on even when the receiver is also the mount
        // or the dome.
        gpsDevice_->onFix = [this](bool defined) {
            siteEvent(gps_, contract::kGpsStatus, defined);
        };
    }
    gpsMirror_->setTranslator(gpsDevice_ ? gpsDevice_->translator() : nullptr);
    gpsMirror_->setDevice(gps);
    // The source's receiver asked for a fresh site.
    if (gpsDevice_ && device_.find(contract::kSiteDataSource)->onItem() == "GPS")
        gpsDevice_->refresh();
    followSite();
}

void MountAgent::joystickChosen(const std::string &joystick)
{
    strand_.assertCurrent("MountAgent::joystickChosen");
    if (joystick != joystick_) {
        // Iterates over a copy because stopMotion() erases from motions_, which would invalidate
        // the iterator of the loop. Only motion recorded under kJoystickClient ends; what other
        // clients started goes on.
        for (const auto &[property, motion] : std::map<std::string, Motion>(motions_))
            if (motion.client == kJoystickClient)
                stopMotion(property, {});
        // The timer, the rate and the button states belong to the joystick before; kept, they
        // would be applied to the first reports of the new one. Selecting the same joystick again
        // leaves them alone.
        if (joystickTimer_)
            strand_.cancel(joystickTimer_);
        joystickTimer_ = 0;
        joystickRate_.reset();
        buttons_.clear();
    }
    joystick_ = joystick;
}

void MountAgent::rotatorChosen(const std::string &rotator)
{
    strand_.assertCurrent("MountAgent::rotatorChosen");
    rotator_ = rotator;
    if (rotator.empty())
        rotatorDevice_.reset();
    else if (!rotatorDevice_ || rotatorDevice_->name() != rotator)
        rotatorDevice_ = makeRotator(*bus_, rotator);
    rotatorMirror_->setTranslator(rotatorDevice_ ? rotatorDevice_->translator() : nullptr);
    rotatorMirror_->setDevice(rotator);
}

// ---- The mount's coordinates --------------------------------------------------------------------

bool MountAgent::mountIsJ2000() const
{
    // Also false when there is no mount, so callers then treat coordinates as being of date.
    return mountDevice_ && mountDevice_->j2000();
}

// Takes each position report of the mount and publishes it in J2000, target included. It also
// answers a pending coordinate write, refreshes the LX200 server's copy and notices the end of a
// slew. Exactly one of the two conversions runs, depending on the frame the mount reports in.
void MountAgent::mountCoordinates(const MountDevice::Position &coordinates, const std::string &message)
{
    strand_.assertCurrent("MountAgent::mountCoordinates");
    // One time for all conversions, so that position and target are carried over for the same
    // instant and their difference is not disturbed.
    const double when = now();
    const bool j2000 = mountIsJ2000();
    // The position and the target in J2000, and the position of date for the LX200 server.
    double raJ = coordinates.ra, decJ = coordinates.dec, raT = coordinates.raTarget, decT = coordinates.decTarget;
    double raD = coordinates.ra, decD = coordinates.dec;
    if (j2000) {
        velnorcat_j2k_to_jnow_pm_at(&raD, &decD, 0, 0, when);
    } else {
        velnorcat_jnow_to_j2k_at(&raJ, &decJ, when);
        velnorcat_jnow_to_j2k_at(&raT, &decT, when);
    }
    Property *mine = device_.find(contract::kMountEquatorialCoordinates);
    if (!mine) {
        Property record = Property::numbers(
                deviceName, contract::kMountEquatorialCoordinates, coordinates.group.c_str(), coordinates.label.c_str(),
                coordinates.perm,
                {{"RA", "RA (J2000, h)", "%10.6m", 0, 24, 0, 0}, {"DEC", "Dec (J2000, °)", "%9.6m", -90, 90, 0, 0}});
        // Created with the first position, so clients see the property only once there is
        // something to show; mountCoordinatesGone() and a change of mount remove it again.
        mine = &device_.add(std::move(record), [this](Property &p, const Write &w) { return onCoordinates(p, w); });
    }
    // Near 0 h a conversion may carry the right ascension across the day boundary; wrapped, -0.01
    // h becomes 23.99 h and stays within the property's range. Value and target are set apart, so
    // a slew shows where the mount is and where it is going.
    mine->setValueOnly("RA", wrapHours(raJ));
    mine->setValueOnly("DEC", decJ);
    mine->setTarget("RA", wrapHours(raT));
    mine->setTarget("DEC", decT);
    mine->setState(coordinates.state);
    // Any position report counts as the answer to a write, whatever its state, so the time-out
    // armed by sendCoordinates() is called off.
    if (answerTimer_) {
        strand_.cancel(answerTimer_);
        answerTimer_ = 0;
    }
    // The LX200 server's copy first: a client that has seen the update never reads an older position there.
    {
        std::lock_guard lock(positionLock_);
        // A position that is not finite counts as none, so the server's readers never receive NaN
        // as valid.
        positionKnown_ = std::isfinite(raD) && std::isfinite(decD);
        raOfDate_ = wrapHours(raD);
        decOfDate_ = decD;
    }
    device_.update(*mine, message);
    updateHorizontal();
    // slewing_ follows the mount's own reports, not client writes. For the states OK, BUSY, BUSY,
    // OK the dome is checked once, on the last report, without waiting for the periodic check.
    const bool wasSlewing = slewing_;
    slewing_ = coordinates.state == VELNOR_STATE_BUSY;
    if (wasSlewing && !slewing_)
        checkDome(); // the end of a slew
}

// Undoes what mountCoordinates() published while the mount itself stays chosen; its next position
// creates the property anew. A time-out still armed finds no property and does nothing.
void MountAgent::mountCoordinatesGone()
{
    strand_.assertCurrent("MountAgent::mountCoordinatesGone");
    {
        std::lock_guard lock(positionLock_);
        positionKnown_ = false;
    }
    device_.remove(contract::kMountEquatorialCoordinates);
    if (ownHorizontal_)
        device_.remove(contract::kMountHorizontalCoordinates);
    ownHorizontal_ = false;
}

bool MountAgent::mountOffersHorizontal() const
{
    const DeviceSnapshot *device = bus_->device(mount_);
    const std::shared_ptr<PropertyTranslator> translator = mountDevice_ ? mountDevice_->translator() : nullptr;
    // Without a translator the mount uses the agent's names and a plain lookup will do; with one,
    // each of its names has to be translated before it can be compared.
    if (!device || !translator)
        return device && device->property(contract::kMountHorizontalCoordinates);
    for (const auto &[name, property] : device->properties)
        if (translator->ourName(name) == contract::kMountHorizontalCoordinates)
            return true;
    return false;
}

void MountAgent::updateHorizontal()
{
    // Our own mounts report alt/az themselves, and their mirror shows it.
    if (!mountDevice_ || !mountDevice_->translator())
        return;
    // The property can come from the mirror or from here under the same name. ownHorizontal_ tells
    // which, so that a mirrored one is never overwritten.
    Property *mine = ownHorizontal_ ? device_.find(contract::kMountHorizontalCoordinates) : nullptr;
    // Nothing is computed when the mirror shows the property, or when the mount has it and the
    // mirror may still be about to show it: both would define the same name.
    if (!mine && (device_.find(contract::kMountHorizontalCoordinates) || mountOffersHorizontal()))
        return;
    const std::optional<MountDevice::AltAz> pointing = mountDevice_->horizontal();
    if (!pointing)
        return;
    // Adding 360 first brings small negative azimuths into range: -10 becomes 350, 365 becomes 5,
    // and 360 becomes 0.
    const double az = std::fmod(pointing->azimuth + 360.0, 360.0);
    if (!mine) {
        Property record = Property::numbers(deviceName, contract::kMountHorizontalCoordinates, "Main",
                                            "Horizontal coordinates", VELNOR_PERM_RO,
                                            {{"ALT", "Altitude (°)", "%9.6m", -90, 90, 0, pointing->altitude},
                                             {"AZ", "Azimuth (°)", "%10.6m", 0, 360, 0, az}});
        record.setState(VELNOR_STATE_OK);
        // Defining the property already carries the values just computed, so no update follows.
        device_.add(std::move(record));
        ownHorizontal_ = true;
        return;
    }
    mine->setValue("ALT", pointing->altitude);
    mine->setValue("AZ", az);
    mine->setState(VELNOR_STATE_OK);
    device_.update(*mine);
}

bool MountAgent::positionOfDateNow(double &ra, double &dec) const
{
    // No strand is asserted, as this may run on the server's thread. The lock makes both
    // coordinates come from the same report. They are written even when the result is false, so
    // the caller must look at the result before using them.
    std::lock_guard lock(positionLock_);
    ra = raOfDate_;
    dec = decOfDate_;
    return positionKnown_;
}

// Gives the reason why a goto or sync to coordinates of date cannot go ahead, or an empty string.
// A sync needs only a mount, since it moves nothing; a goto must also lie on or above the horizon
// of the agent's site at this moment.
std::string MountAgent::gotoRefusal(double raDate, double decDate, bool sync) const
{
    strand_.assertCurrent("MountAgent::gotoRefusal");
    if (mount_.empty())
        return "no mount is chosen";
    if (sync)
        return {};
    // find() is not available on a const device; the cast is for reading only, and nothing is
    // changed through the pointer.
    Property *site = const_cast<AgentDevice &>(device_).find(contract::kGeographicCoordinates);
    const double when = now();
    double alt = NAN;
    velnor_radec_to_altaz(raDate, decDate, &when, site->value("LATITUDE"), site->value("LONGITUDE"),
                          site->value("ELEVATION"), &alt, nullptr);
    // An altitude of -0.5° is refused and exactly 0° passes. If no finite altitude comes out, the
    // goto is let through and the decision is left to the mount.
    if (std::isfinite(alt) && alt < 0)
        return "Target below the horizon";
    return {};
}

// Takes coordinates of date, converts them to the mount's frame and waits a limited time for an
// answer. mountDevice_ is used unchecked, so the caller must have ruled out an empty mount, as
// onCoordinates() does through gotoRefusal(). `moves` is false for a sync.
void MountAgent::sendCoordinates(double raDate, double decDate, bool moves)
{
    strand_.assertCurrent("MountAgent::sendCoordinates");
    double ra = raDate, dec = decDate;
    if (mountIsJ2000())
        velnorcat_jnow_to_j2k_at(&ra, &dec, now());
    // At most one time-out is pending: a new write takes the place of the one before, and the next
    // report answers it.
    if (answerTimer_)
        strand_.cancel(answerTimer_);
    const std::string mount = mount_;
    // Armed before the write: a mount that refuses it at once ("Mount is parked") answers through
    // onPosition right away, which disarms it.
    answerTimer_ = strand_.postAfter(kAnswerSeconds, [this, mount] {
        // Cleared first, because the timer has now fired and its id must not be cancelled later.
        // The name copied above shows whether the mount was changed in the meantime.
        answerTimer_ = 0;
        Property *mine = device_.find(contract::kMountEquatorialCoordinates);
        if (!mine || mount != mount_)
            return;
        mine->setState(VELNOR_STATE_ALERT);
        device_.update(*mine, mount + " did not answer");
    });
    mountDevice_->setCoordinates(wrapHours(ra), dec, moves);
}

Answer MountAgent::onCoordinates(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onCoordinates");
    const Write::Item *raItem = write.item("RA");
    const Write::Item *decItem = write.item("DEC");
    if (!raItem && !decItem) {
        // Nothing the property has: answered with the mount's state (not the ALERT of an earlier
        // refusal), nothing forwarded.
        const std::optional<MountDevice::Position> position = mountDevice_ ? mountDevice_->position() : std::nullopt;
        property.setState(position ? position->state : VELNOR_STATE_OK);
        return Answer::accept();
    }
    // What a client wrote last wins over what the mount reports, because the report may lag
    // behind: a client that writes SYNC and then coordinates at once would otherwise start a goto.
    std::optional<MountDevice::CoordinateSet> mode = onCoordinatesSet_;
    if (!mode && mountDevice_)
        mode = mountDevice_->coordinateSet();
    // With neither source known the optional is empty and compares unequal, so the write is
    // handled as a goto, with the horizon check.
    const bool sync = mode == MountDevice::CoordinateSet::Sync;
    // A missing coordinate is taken from the target, not from the current position: writing RA
    // alone during a slew keeps the declination the mount is heading for. Items 0 and 1 are RA and
    // DEC in the order mountCoordinates() creates them.
    double ra = raItem ? raItem->number : property.record()->items[0].number.target;
    const double dec = decItem ? decItem->number : property.record()->items[1].number.target;
    double raDate = NAN, decDate = NAN;
    std::string refusal;
    // Tested first because NaN would slip through the declination test below, where a comparison
    // with it is false.
    if (!std::isfinite(ra) || !std::isfinite(dec))
        refusal = "coordinates must be numbers";
    else if (std::fabs(dec) > 90)
        refusal = "declination beyond ±90°";
    // A sync tells the mount where it points: a right ascension outside one day is a mistake, not
    // a position to take modulo 24 h as a goto does.
    else if (sync && !(ra >= 0 && ra < 24))
        refusal = "right ascension outside 0…24 h: a sync takes it as it is";
    if (refusal.empty()) {
        // A goto to 25.5 h goes to 1.5 h; a sync that got this far is already within the day and
        // is unchanged. The horizon check needs coordinates of date, so the J2000 input is
        // converted before it.
        ra = wrapHours(ra);
        raDate = ra;
        decDate = dec;
        velnorcat_j2k_to_jnow_pm_at(&raDate, &decDate, 0, 0, now());
        refusal = gotoRefusal(raDate, decDate, sync);
    }
    // A goto takes the name its client wrote for it; a refused one leaves the mount's target named as it was.
    if (!sync)
        gotoWritten(write.clientId, refusal.empty());
    if (!refusal.empty())
        return Answer::refuse(refusal);
    // BUSY is published before the write goes out. A mount that answers at once updates this same
    // property through mountCoordinates(), and setting BUSY afterwards would cover its answer.
    property.setTarget("RA", ra);
    property.setTarget("DEC", dec);
    property.setState(VELNOR_STATE_BUSY);
    device_.update(property);
    sendCoordinates(raDate, decDate, !sync);
    return Answer::forward(); // the mount's updates answer it
}

// ---- The target's name ---------------------------------------------------------------------------

Answer MountAgent::onTargetName(Property &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::onTargetName");
    const Write::Item *item = write.item("NAME");
    if (!item)
        return Answer::accept();
    // The length is measured after trimming, so white space around a name cannot make it too long.
    // An empty name is accepted as well.
    const std::string name = trimmed(item->text);
    if (fitsCharacters(name) > kMaxTargetNameCharacters)
        return Answer::refuse("the target name is longer than the " + std::to_string(kMaxTargetNameCharacters) +
                              " characters a FITS header's text holds");
    // The name waits, together with its writer, for that client's next goto; it replaces any name
    // still waiting, also one from another client. The property shows it at once, before any goto.
    nextTarget_ = NextTarget{write.clientId, name};
    property.setText("NAME", name);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

void MountAgent::gotoWritten(uint64_t client, bool carriedOut)
{
    strand_.assertCurrent("MountAgent::gotoWritten");
    // Moving from an optional leaves it engaged, so the reset below is what really clears it. The
    // waiting name is used up by any goto, carried out or refused.
    const std::optional<NextTarget> named = std::move(nextTarget_);
    nextTarget_.reset();
    // If client 5 wrote "M 31" and client 7 then sends a goto, the target gets no name and "M 31"
    // is dropped. After a refused goto targetName_ is unchanged, and showing it again replaces the
    // name onTargetName() had put on display.
    if (carriedOut)
        targetName_ = named && named->client == client ? named->name : std::string();
    showTargetName(targetName_);
}

void MountAgent::leaveTarget()
{
    strand_.assertCurrent("MountAgent::leaveTarget");
    // Forgets the waiting name as well as the current one, so a name written before a park, an
    // abort or manual motion does not turn up on a later goto.
    nextTarget_.reset();
    targetName_.clear();
    showTargetName({});
}

void MountAgent::showTargetName(const std::string &name)
{
    Property *target = device_.find(contract::kMountTarget);
    // Called after each goto and each start of motion, so clients hear of it only when the text or
    // the state really changes.
    if (!target || (target->text("NAME") == name && target->state() == VELNOR_STATE_OK))
        return;
    target->setText("NAME", name);
    target->setState(VELNOR_STATE_OK);
    device_.update(*target);
}

// ---- Motion -------------------------------------------------------------------------------------

std::string MountAgent::checkMountWrite(const std::string &property, const Write &write)
{
    strand_.assertCurrent("MountAgent::checkMountWrite");
    if (property == contract::kMountOnCoordinatesSet) {
        // Only items switched on matter, and the last of them wins. The mode is noted as the write
        // passes and not when the mount confirms it; see onCoordinates().
        for (const Write::Item &item : write.items)
            if (item.on && item.name == "TRACK")
                onCoordinatesSet_ = MountDevice::CoordinateSet::Track;
            else if (item.on && item.name == "SLEW")
                onCoordinatesSet_ = MountDevice::CoordinateSet::Slew;
            else if (item.on && item.name == "SYNC")
                onCoordinatesSet_ = MountDevice::CoordinateSet::Sync;
    } else if (property == contract::kMountPark || property == contract::kMountHome ||
               property == contract::kMountAbortMotion) {
        // Unparking leaves the mount where it is.
        for (const Write::Item &item : write.items)
            if (item.on && item.name != "UNPARKED") {
                leaveTarget();
                break;
            }
    } else if (property == contract::kMountMotionRa || property == contract::kMountMotionDec) {
        // The first item switched on decides: EAST on with WEST off starts EAST. A write with only
        // items off ends the record, so the client's later departure has nothing left to stop, and
        // a write without items changes nothing.
        const Write::Item *on = nullptr;
        bool off = false;
        for (const Write::Item &item : write.items) {
            if (item.on && !on)
                on = &item;
            off = off || !item.on;
        }
        if (on)
            motionStarted(property, on->name, write.clientId, write.client);
        else if (off)
            motions_.erase(property);
    }
    return {};
}

void MountAgent::motionStarted(const std::string &property, const std::string &item, uint64_t client,
                               const std::string &clientName)
{
    strand_.assertCurrent("MountAgent::motionStarted");
    // There is one record per axis. A second client moving the same axis takes the motion over,
    // and the first one's departure no longer stops it. The record is replaced as a whole, so
    // seenOn of the earlier motion does not carry over.
    motions_[property] = {item, client, clientName};
    leaveTarget();
}

void MountAgent::stopMotion(const std::string &property, const std::string &why)
{
    strand_.assertCurrent("MountAgent::stopMotion");
    auto found = motions_.find(property);
    // Copied out because the record is erased before the item is used. The erase comes before the
    // check for a device, so no record is left behind even without a mount.
    std::string item = found != motions_.end() ? found->second.item : std::string();
    if (found != motions_.end())
        motions_.erase(found);
    if (!mountDevice_)
        return;
    // Without a record, the mount is asked what moves on this axis, so motion that no client of
    // the agent started can be stopped too.
    if (item.empty())
        if (const std::optional<MountDevice::Direction> moving =
                    mountDevice_->motion(property == contract::kMountMotionRa))
            item = motionItem(*moving);
    const std::optional<MountDevice::Direction> direction = directionOf(property, item);
    // Reached with the axis still and nothing recorded: nothing is written to the mount, and `why`
    // is not reported either.
    if (!direction)
        return;
    mountDevice_->setMotion(*direction, false);
    if (!why.empty())
        warn(why);
}

std::optional<MountDevice::Direction> MountAgent::directionOf(const std::string &property, const std::string &item)
{
    using Direction = MountDevice::Direction;
    // East and west belong to the right ascension axis, north and south to declination. An item on
    // the wrong axis, such as NORTH on kMountMotionRa, gives no direction, and neither does an
    // empty one.
    const bool ra = property == contract::kMountMotionRa;
    for (Direction d : {Direction::North, Direction::South, Direction::East, Direction::West})
        if (item == motionItem(d) && ra == (d == Direction::East || d == Direction::West))
            return d;
    return std::nullopt;
}

const char *MountAgent::motionItem(MountDevice::Direction direction)
{
    switch (direction) {
    case MountDevice::Direction::North: return "NORTH";
    case MountDevice::Direction::South: return "SOUTH";
    case MountDevice::Direction::East: return "EAST";
    case MountDevice::Direction::West: return "WEST";
    }
    return "";
}

void MountAgent::stopAllMotion(const std::string &why)
{
    // Both axes are handled whether or not they have a record, because stopMotion() falls back on
    // what the mount reports.
    stopMotion(contract::kMountMotionRa, why);
    stopMotion(contract::kMountMotionDec, {});
}

void MountAgent::busClientGone(uint64_t client)
{
    strand_.assertCurrent("MountAgent::busClientGone");
    // Its name for a goto it never wrote; a later client may come with the same id.
    if (nextTarget_ && nextTarget_->client == client)
        nextTarget_.reset();
    // The copy is needed twice over: stopMotion() erases from motions_, and `property` and
    // `motion` refer to the entry it would erase.
    for (const auto &[property, motion] : std::map<std::string, Motion>(motions_))
        if (motion.client == client) {
            // Told when the mount still shows that motion, or has not shown it yet (the client's
            // write is still on its way); not when the mount ended it itself (an abort, a goto).
            const std::optional<MountDevice::Direction> shown =
                    mountDevice_ ? mountDevice_->motion(property == contract::kMountMotionRa) : std::nullopt;
            const std::string who = motion.clientName.empty() ? "its client" : motion.clientName;
            // The motion is switched off in either case; this only decides whether a warning is
            // given. With EAST recorded, it is given if the mount shows EAST or has not shown it
            // yet; if EAST was seen and the axis is now still, the stop is silent.
            const bool moving = (shown && motionItem(*shown) == motion.item) || !motion.seenOn;
            stopMotion(property, moving ? "motion stopped: " + who + " has gone" : std::string());
        }
}

// ---- What the agent follows on the bus ------------------------------------------------------------

void MountAgent::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    seen(device, property, {}, true);
}

void MountAgent::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                                 const std::string &message)
{
    seen(device, property, message, false);
}

void MountAgent::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    unseen(device, property);
}

void MountAgent::seen(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &, bool defined)
{
    strand_.assertCurrent("MountAgent::seen");
    // related_.seen() stands last, so it is asked only about the INFO property of a related agent,
    // and the list is published only when it returns true.
    if (property.name == "INFO" && defined && isRelatedAgent(device.name) && related_.seen(device.name, true))
        related_.publish();
    // joystick_ is empty while no joystick is chosen, and a device without a name would then match
    // it.
    if (device.name.empty())
        return;
    if (device.name == joystick_) {
        if (property.name == contract::kJoystickAxes)
            joystickAxes(property);
        else if (property.name == contract::kJoystickButtons)
            joystickButtons(property);
    }
}

void MountAgent::unseen(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("MountAgent::unseen");
    if (property.name == "INFO" && isRelatedAgent(device.name) && related_.seen(device.name, false))
        related_.publish();
    // Once the axes are gone, no further report can come to say that the stick was released, so
    // this is handled separately. Losing the buttons alone has no effect here.
    if (device.name == joystick_ && property.name == contract::kJoystickAxes)
        joystickSilent();
}

} // namespace velnor::agents::mount
