#pragma once

// The mount agent: its device "Mount Agent" on the bus, the device lists of the mount, dome, GPS,
// joystick and rotator it works with, the mirrors of their properties, and what it does on its
// own: the J2000 coordinates of the mount, the site and the time, the tracking limits, dome
// slaving, the joystick, and the LX200 server for planetarium programs.
//
// State lives on the agent's strand (see modules/agents/common/README.md). The LX200 server runs
// on its own thread and reaches the agent through Lx200Mount: it reads the position of date from a
// copy kept under a lock, and hands every command to the strand.
//
// Devices: the agent reaches the chosen mount, dome, GPS and rotator only through their role
// interfaces (MountDevice, DomeDevice, GpsDevice, RotatorDevice); each one's translator goes to
// the Mirror of its properties, so a device naming things otherwise fits in without a change here.
// The joystick is read through the bus as it is.
//
// Coordinates: "MOUNT_EQUATORIAL_COORDINATES" of the agent is J2000. The mount's own position is
// in the epoch it declares (MountDevice::j2000(), of date otherwise); the agent converts both
// ways at its own time (the system clock plus the offset a client set through "HOST_TIME").
//
// The target's name ("AGENT_MOUNT_TARGET"): a client writes it right before the coordinates of a
// goto, and the goto it writes next takes it; the name then stays while the mount stays on that
// target. Anything else that moves the mount off it empties the name: a goto without a name of its
// own (an LX200 client's included), manual motion (a client's, the joystick's, an LX200 client's),
// a park, a home, an abort, another mount. A sync leaves it as it is. The imager agents put it into
// the OBJECT of the frames they save.
//
// Manual motion latches: an item switched on moves the mount until it is switched off, an abort,
// a park, a goto or a limit. The agent notes the client that switched it on and stops the motion
// when that client goes (AgentDevice::onClientGone), so a crashed panel or a dropped connection
// cannot leave the mount slewing.

#include "modules/agents/common/AgentBase.h"
#include "modules/agents/common/Mirror.h"
#include "modules/agents/common/RelatedAgents.h"
#include "modules/agents/mount/Lx200Server.h"
#include "modules/agents/roles/DeviceRole.h"
#include "modules/agents/roles/MountDevices.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velnor::agents::mount {

class MountAgent final : public AgentBase, private Lx200Mount, private BusView::Listener
{
public:
    using Property = velnor::devices::Property;

    static constexpr const char *deviceName = "Mount Agent";
    static constexpr const char *version = "2.0";

    // Sampling of the limits, of dome slaving and of the time pushes.
    static constexpr double kLimitSeconds = 5;
    static constexpr double kDomeCheckSeconds = 2;
    static constexpr double kTimePushSeconds = 600;
    // The dome follows when it is further than this from the mount's azimuth.
    static constexpr double kDomeToleranceDegrees = 4;
    // A joystick held without an update this long stops the motion it drives.
    static constexpr double kJoystickSilenceSeconds = 1;
    // How long a device may take to answer a write the agent forwarded.
    static constexpr double kAnswerSeconds = 5;

    // attach() (AgentBase) reads the settings and attaches the device; shutdown() stops the LX200
    // server, motion the agent's clients started, the strand, then leaves the bus.
    MountAgent();
    ~MountAgent() override; // shutdown()

private:
    struct Motion
    {
        std::string item;       // on at the device, "" when none
        uint64_t client = 0;    // who switched it on (a bus client, an LX200 connection, the joystick)
        std::string clientName; // for the message
        bool seenOn = false;    // the mount has shown the item on since
    };

    // ---- AgentBase (MountAgent.cpp) ----
    // The LX200 server (not listening yet) and the watch for clients that go.
    void prepare() override;
    // The catalogue, its device lists among it.
    void defineProperties() override;
    // The LX200 server started again when it was left running; the limits, dome slaving and time
    // pushes begin.
    void started() override;
    // The LX200 server stopped, so that nothing starts a motion any more.
    void stopping() override;
    // Motion the agent's clients started switched off at the mount (the FIFO is drained before the
    // client leaves); the devices, lists and mirrors deleted.
    void tearDown() override;
    // The LX200 server freed.
    void stopWorkers() override;

    // ---- Catalogue and lists (MountAgent.cpp) ----
    void addDeviceLists();
    void mountChosen(const std::string &mount);
    void domeChosen(const std::string &dome);
    void gpsChosen(const std::string &gps);
    void joystickChosen(const std::string &joystick);
    void rotatorChosen(const std::string &rotator);
    // A device the agent used is gone or let go: a message, once.
    void deviceLost(const std::string &kind, const std::string &device);

    // ---- The mount's coordinates (MountAgent.cpp) ----
    // The mount's position changed (defined or updated, or its epoch): the agent's J2000 copy follows.
    void mountCoordinates(const MountDevice::Position &coordinates, const std::string &message);
    void mountCoordinatesGone();
    bool mountIsJ2000() const;
    Answer onCoordinates(Property &property, const Write &write);
    // Why a goto (or a sync) to `raDate`/`decDate` of date is refused now, or "".
    std::string gotoRefusal(double raDate, double decDate, bool sync) const;
    // Sends coordinates of date to the mount (converted to its epoch); `moves` for a goto rather than a sync.
    void sendCoordinates(double raDate, double decDate, bool moves);
    // The position of date the mount reports; false while none.
    bool positionOfDateNow(double &ra, double &dec) const;
    // "MOUNT_HORIZONTAL_COORDINATES" of a mount that has no alt/az of its own (an INDI telescope
    // without "HORIZONTAL_COORD"): the agent publishes the one its MountDevice computes, read-only;
    // one that has it is mirrored as it is.
    void updateHorizontal();
    bool mountOffersHorizontal() const;

    // ---- The target's name (MountAgent.cpp) ----
    Answer onTargetName(Property &property, const Write &write);
    // A goto `client` wrote was carried out (`carriedOut`) or refused: a carried-out one takes the name that
    // client wrote for it, or none; a refused one leaves the name of the target the mount is on.
    void gotoWritten(uint64_t client, bool carriedOut);
    // The mount leaves its target in any other way than a goto or a sync.
    void leaveTarget();
    void showTargetName(const std::string &name);

    // ---- Motion (MountAgent.cpp) ----
    std::string checkMountWrite(const std::string &property, const Write &write);
    void motionStarted(const std::string &property, const std::string &item, uint64_t client,
                       const std::string &clientName);
    // Switches the motion of `property` off at the mount (with a message when `why` is given).
    void stopMotion(const std::string &property, const std::string &why);
    void stopAllMotion(const std::string &why);
    // The mount's direction for a motion item of ours ("NORTH") on `property` ("MOUNT_MOTION_DEC"); none when the
    // item is not one of that axis.
    static std::optional<MountDevice::Direction> directionOf(const std::string &property, const std::string &item);
    static const char *motionItem(MountDevice::Direction direction);
    // A client of the bus that wrote to the agent has gone.
    void busClientGone(uint64_t client);

    // ---- Site and time (MountAgentSite.cpp) ----
    Answer onHostTime(Property &property, const Write &write);
    Answer onSiteSource(Property &property, const Write &write);
    Answer onSite(Property &property, const Write &write);
    Answer onSetHostTime(Property &property, const Write &write);
    // The agent's clock: the system clock plus the "HOST_TIME" offset (seconds since 1970 UTC).
    double now() const;
    // The device the site comes from now ("" for "HOST").
    std::string siteDevice() const;
    // The role interface of that device, nullptr for "HOST" or while it is not chosen.
    SiteDevice *siteSource() const;
    // The site (`property` kGeographicCoordinates), clock (kTimeUtc) or fix (kGpsStatus) of the chosen device
    // `device` was defined or updated: the pushes it waited for, and the site in use when it is the source.
    void siteEvent(const std::string &device, const char *property, bool defined);
    // The site device's coordinates changed, or its fix: the site in use follows.
    void followSite();
    // The stored site to the mount and the dome (source "HOST").
    void pushSite(SiteDevice *device);
    void pushTime(SiteDevice *device);
    void pushTimes();
    // The mount's or the dome's site or clock is defined (it connected, or the agent took it while
    // its properties were still arriving): the pushes that could not be made at the choice.
    void siteOrClockDefined(const std::string &device, const std::string &property);
    // "MOUNT_GEOGRAPHIC_COORDINATES": the mount's own site.
    void mountSite(const SiteReport &site);

    // ---- Watching: limits, dome, joystick, related agents (MountAgentWatch.cpp) ----
    Answer onLimits(Property &property, const Write &write);
    Answer onFov(Property &property, const Write &write);
    Answer onDomeSlaving(Property &property, const Write &write);
    Answer onRelatedAgents(Property &property, const Write &write);
    void sampleLimits();
    void limitCrossed(const std::string &why);
    void checkDome();
    void joystickAxes(const PropertySnapshot &axes);
    void joystickButtons(const PropertySnapshot &buttons);
    void joystickSilent();
    // Switches off the motion of `property` the joystick switched on, unless a client took it over.
    void joystickStop(const std::string &property);

    // ---- LX200 (MountAgentLx200.cpp) ----
    Answer onLx200Server(Property &property, const Write &write);
    Answer onLx200Configuration(Property &property, const Write &write);
    // Lx200Mount, on the server's thread.
    bool positionOfDate(double &raHours, double &decDegrees) override;
    std::string slewTo(double raHours, double decDegrees) override;
    std::string syncTo(double raHours, double decDegrees) override;
    void stop(char direction) override;
    void move(char direction, uint64_t client) override;
    void setRate(const std::string &rate) override;
    void clientGone(uint64_t client) override;
    // Runs `task` on the strand and waits for its answer (bounded); for the server's thread.
    std::string onStrand(const std::function<std::string()> &task);

    // BusView::Listener: what the agent follows besides its chosen devices and the mirrors, the
    // other agents and the joystick.
    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override;
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void seen(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &message, bool defined);
    void unseen(const DeviceSnapshot &device, const PropertySnapshot &property);

    std::unique_ptr<DeviceRole> mountRole_, domeRole_, gpsRole_, joystickRole_, rotatorRole_;
    std::unique_ptr<Mirror> mountMirror_, domeMirror_, gpsMirror_, rotatorMirror_;
    // The chosen devices (null while none), made on the choice and dropped with it.
    std::unique_ptr<MountDevice> mountDevice_;
    std::unique_ptr<DomeDevice> domeDevice_;
    std::unique_ptr<GpsDevice> gpsDevice_;
    std::unique_ptr<RotatorDevice> rotatorDevice_;
    std::unique_ptr<Lx200Server> lx200_;

    // Strand only.
    std::string mount_, dome_, gps_, joystick_, rotator_; // the devices in use
    double hostOffset_ = 0;                               // "HOST_TIME" minus the system clock, seconds
    std::map<std::string, Motion> motions_;               // "MOUNT_MOTION_RA" / "_DEC"
    Strand::TimerId answerTimer_ = 0;                     // a forwarded coordinates write
    bool slewing_ = false;                                // the mount's coordinates are BUSY
    bool ownHorizontal_ = false;                          // "MOUNT_HORIZONTAL_COORDINATES" is the agent's
    double previousHa_ = NAN, previousLocal_ = NAN;       // the last samples of the limits
    RelatedAgents related_; // "FILTER_RELATED_AGENT_LIST" and the imager and guider agents seen
    Strand::TimerId joystickTimer_ = 0;
    std::optional<MountDevice::SlewRate> joystickRate_;          // the slew rate the joystick asked for last
    std::optional<MountDevice::CoordinateSet> onCoordinatesSet_; // the last choice forwarded to the mount
    std::map<std::string, bool> buttons_;                        // the joystick's buttons as last seen
    // The motion item the joystick last switched on per property: the mount's answers to earlier
    // writes can clear motions_ after the joystick switched the item on again.
    std::map<std::string, std::string> joystickMotion_;
    // The name a client wrote for its next goto, and the name of the target the mount was last sent to ("" once
    // it left it).
    struct NextTarget
    {
        uint64_t client = 0;
        std::string name;
    };
    std::optional<NextTarget> nextTarget_;
    std::string targetName_;

    // The position of date, for the LX200 server's thread.
    mutable std::mutex positionLock_;
    bool positionKnown_ = false;
    double raOfDate_ = 0, decOfDate_ = 0;
};

} // namespace velnor::agents::mount
