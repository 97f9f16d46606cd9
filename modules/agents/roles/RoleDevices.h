#pragma once

// What an agent asks of the device it chose for a role, one small interface per kind of device,
// so that an agent never names a device's properties itself. The native implementations
// (makeNative*) speak this bus's property names and pass through; implementations for other
// naming schemes go behind the same interfaces without a change to the agents. The wheel, focuser
// and guide port are one implementation each for every naming, over a reader of the device's
// records (RoleFollower.h).
//
// Threads: the strand's. Writes go through the BusView's FIFO, in the order asked; the
// callbacks are told on the strand as the device reports.

#include "modules/agents/common/BusView.h"
#include "modules/agents/common/PropertyTranslator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velnor::agents {

class CameraDevice
{
public:
    struct Frame
    {
        FrameBytesPtr bytes;
        std::string format;  // with its dot: ".fits"
        bool stream = false; // a frame of a stream, not of an exposure
        // The camera sent a frame that cannot be used (a format no agent takes): why; `bytes` is then empty.
        // Our cameras never send one; a translated camera reports a failed exposure frame through onExposure
        // (ALERT with this text) and a failed stream frame here.
        std::string error;
    };
    virtual ~CameraDevice() = default;
    virtual const std::string &name() const = 0;

    // Starts an exposure of `seconds` (0 arms a camera that waits for an external shutter).
    virtual void expose(double seconds) = 0;
    virtual void abort() = 0;
    // Streams `count` frames of `seconds` each (frames come with Frame::stream set); stopStream() ends a stream.
    virtual void stream(double seconds, int count) = 0;
    virtual void stopStream() = 0;
    // The subframe, in unbinned pixels.
    virtual void setFrame(int x, int y, int width, int height) = 0;
    virtual void setBinning(int horizontal, int vertical) = 0;
    // One of formats() (by item name).
    virtual void setFormat(const std::string &format) = 0;
    virtual std::vector<std::string> formats() const = 0;
    // The format chosen now (its item name), "" when unknown.
    virtual std::string format() const = 0;
    // The shutter is set to bulb (the camera's shutter or program choice reads "Bulb"): a timed exposure then
    // needs an external shutter, the camera armed with expose(0).
    virtual bool bulb() const = 0;
    // Binning and subframe as one text ("1x1 0,0 640x480"): frames of equal geometry take equally long to read.
    virtual std::string geometry() const = 0;
    // The sensor, the subframe (unbinned pixels) and the binning as the camera reports them; zeros while unknown.
    struct Geometry
    {
        int sensorWidth = 0, sensorHeight = 0;
        int left = 0, top = 0, width = 0, height = 0;
        int binX = 1, binY = 1;
    };
    virtual Geometry frameGeometry() const = 0;
    // The camera is connected (its driver answers), and connect() asks it to be.
    virtual bool connected() const = 0;
    virtual void connect() = 0;

    // The camera's choices a user names by what the camera shows for them.
    enum class Choice { Mode, Iso, Aperture, Shutter };
    using ChoiceDone = std::function<void(bool ok, const std::string &reason)>;
    // Selects the item of `choice` whose label is `value`, else the one whose label equals it ignoring case, else
    // the one named `value`, and tells `done` once the camera answered: true with its OK, false with the reason
    // (no such choice or item, the camera's ALERT). An item already on with the choice OK is told at once, without
    // a write. Told at most once, on the strand; never when the camera goes away first (the caller bounds the wait).
    virtual void choose(Choice choice, const std::string &value, ChoiceDone done) = 0;
    // Why choose() could not select `value` now (the camera has no such choice, or no such item); empty when it
    // could. Writes nothing.
    virtual std::string choiceProblem(Choice choice, const std::string &value) const = 0;

    // The frame in an image update of the camera that reached the agent another way (its mirror's "CCD_IMAGE"), in
    // the form onFrame gives: ours as they came, a translated camera's converted (or with `error` set).
    virtual Frame frameOf(const ItemSnapshot &blob, bool stream) const = 0;

    // The exposure's state and the seconds left, as the camera reports them, with the update's message.
    std::function<void(velnor_property_state state, double secondsLeft, const std::string &message)> onExposure;
    // The stream's state as the camera reports it (BUSY while streaming, OK at the end, ALERT when cut short or
    // refused), with the update's message.
    std::function<void(velnor_property_state state, const std::string &message)> onStream;
    // Every frame update carrying bytes.
    std::function<void(const Frame &frame)> onFrame;
    // The connection was made (true) or lost.
    std::function<void(bool connected)> onConnection;
    // Something the implementation did on its own that the user should know of (a setting of the camera put
    // back so that frames reach the agent, a write the camera cannot take), for the agent's log.
    std::function<void(const std::string &message)> onWarning;
};

class WheelDevice
{
public:
    virtual ~WheelDevice() = default;
    virtual const std::string &name() const = 0;
    // Slots count from 1.
    virtual void moveTo(int slot) = 0;
    virtual int slot() const = 0;
    virtual std::vector<std::string> slotNames() const = 0;

    std::function<void(velnor_property_state state, int slot)> onSlot;
    std::function<void(const std::vector<std::string> &names)> onSlotNames;
};

class FocuserDevice
{
public:
    virtual ~FocuserDevice() = default;
    virtual const std::string &name() const = 0;
    virtual void moveTo(double position) = 0;
    virtual double position() const = 0;
    // Whether it reports a move under way ("FOCUSER_POSITION" BUSY): position() is not where it stops.
    virtual bool moving() const { return false; }
    // The positions it can reach, steps: the range its absolute position takes ({0, 0} while unknown).
    virtual double minPosition() const = 0;
    virtual double maxPosition() const = 0;
    virtual void abort() = 0;
    // Whether abort() stops a move; a focuser that cannot abort lets a running move end by itself.
    virtual bool canAbort() const { return true; }
    // Whether it reports an absolute position (moveTo(), position() and the range mean something); a focuser
    // that moves only by steps or for a time has none.
    virtual bool hasPosition() const { return true; }

    std::function<void(velnor_property_state state, double position)> onPosition;
    // Told when hasPosition() or canAbort() may have changed: a driver defines its properties once connected.
    std::function<void()> onAbilities;
};

class AuxShutterDevice
{
public:
    virtual ~AuxShutterDevice() = default;
    virtual const std::string &name() const = 0;
    virtual void expose(double seconds) = 0;

    std::function<void(velnor_property_state state, double secondsLeft)> onExposure;
};

class GuidePortDevice
{
public:
    virtual ~GuidePortDevice() = default;
    virtual const std::string &name() const = 0;
    // One pulse on an axis, in milliseconds: RA > 0 east, < 0 west; Dec > 0 north, < 0 south. A pulse
    // replaces the one running on that axis; 0 stops it.
    virtual void pulseRa(double milliseconds) = 0;
    virtual void pulseDec(double milliseconds) = 0;
    // The port takes pulses (it has both guide properties) and is connected.
    virtual bool ready() const = 0;

    // An axis' pulse state as the port reports it: BUSY while a pulse runs, OK when it has ended, ALERT when the
    // port refused or failed it; `milliseconds` signed as above (0 when idle), with the update's message.
    std::function<void(bool ra, velnor_property_state state, double milliseconds, const std::string &message)> onPulse;
    // The port became ready (true) or stopped being ready.
    std::function<void(bool ready)> onReady;
};

// Native implementations for the device `name` as `bus` knows it. They follow the device while
// they live; destroy them before the BusView.
std::unique_ptr<CameraDevice> makeNativeCamera(BusView &bus, const std::string &name);
std::unique_ptr<WheelDevice> makeNativeWheel(BusView &bus, const std::string &name);
std::unique_ptr<FocuserDevice> makeNativeFocuser(BusView &bus, const std::string &name);
std::unique_ptr<AuxShutterDevice> makeNativeAuxShutter(BusView &bus, const std::string &name);
std::unique_ptr<GuidePortDevice> makeNativeGuidePort(BusView &bus, const std::string &name);

// The role device for the chosen device `name` by its dialect: a device of ours (it defines "INFO")
// gets the native implementation, an INDI driver's (it defines "DRIVER_INFO") the INDI adapter of
// the role (indi/). A camera's `guideHead` is its second chip (INDI cameras only).
bool isIndiDevice(const BusView &bus, const std::string &name);
// The item of a choice (a camera's mode, ISO …) that `value` names: by label as shown, then by
// label in any case, then by item name; nullptr for none.
const ItemSnapshot *findChoice(const PropertySnapshot &property, const std::string &value);
// How a camera's choice is named in a refusal: "mode", "ISO", "aperture", "shutter".
const char *choiceWord(CameraDevice::Choice choice);
std::unique_ptr<CameraDevice> makeCamera(BusView &bus, const std::string &name, bool guideHead = false);
std::unique_ptr<WheelDevice> makeWheel(BusView &bus, const std::string &name);
std::unique_ptr<FocuserDevice> makeFocuser(BusView &bus, const std::string &name);
std::unique_ptr<GuidePortDevice> makeGuidePort(BusView &bus, const std::string &name);
// What a mirror of the chosen device `name` re-publishes it through: nothing for a device of ours
// (its names as they are), the INDI translator of `roles` (velnor::indi::RoleSet) for an INDI driver.
std::shared_ptr<PropertyTranslator> mirrorTranslator(const BusView &bus, const std::string &name, uint32_t roles);

} // namespace velnor::agents
