#pragma once

// The base of every simulated device: its bus record, "CONNECTION" and "INFO", and the rules
// that INDI devices follow and clients rely on.
//
//  - "CONNECTION" ("CONNECTED", "DISCONNECTED") and "INFO" ("DEVICE_NAME", "DEVICE_VERSION",
//    "DEVICE_INTERFACE" with INDI's driver-interface bits) are always defined, and so are the
//    properties added with addAlwaysProperty (defined right after them, kept across disconnects,
//    writable while disconnected: controls that must work before a connect). Every other
//    property appears on connect and disappears on disconnect.
//  - A connect takes a moment, as a real device opening its port does: "CONNECTION" turns busy
//    with "CONNECTED" on, and kConnectDelaySeconds later either the properties are defined and
//    it turns ok, or (connectFailure) it turns alert with a message and "DISCONNECTED" on. A
//    client that waits for "CONNECTED" on must wait for ok too. A disconnect is at once, and a
//    device may lose its connection by itself (dropConnection): alert, "DISCONNECTED" on.
//  - "SIMULATOR_SPEED" (addSpeed), always defined: number "FACTOR", 1 to 100, default 1. Every
//    mechanical duration of the device (slews, moves, rotation, park, a dome's shutter) is
//    divided by it, so that a test runs a long slew in a moment; sidereal time, tracking and
//    exposures never are. A motion in progress is re-timed when it changes (onSpeedChange).
//  - "SIMULATOR_FAULTS" (addFaults), always defined: counters of simulated faults to come, whole
//    numbers that count down as the faults fire (takeFault); the value is what is left, the
//    target what was last written. "FAIL_CONNECT", which every device with faults has, makes that
//    many connects fail. A device may add an item that names what to break instead (a number
//    with its own maximum), which it clears once the fault has fired (clearFault).
//  - Every write is answered: with an update (busy or ok) when accepted, or with the alert state
//    and a message when refused. Values that did not change are not sent again unless a write
//    asked for them.
//
// Threads: all devices of one module share one mutex, the module's lock. The bus calls the
// device callbacks on the thread of the client that asked; they take the lock, do a little work
// and return. Timers (Scheduler) and long work (TaskQueue) take it too. Everything below that
// is protected is called with the lock held, and the bus calls made under it never wait for a
// client.

#include "modules/common/Property.h"
#include "modules/common/Scheduler.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor::devices {

// INDI's driver-interface bits, as "DEVICE_INTERFACE" reports them.
enum Interface : int {
    kTelescopeInterface = 1 << 0,
    kCcdInterface = 1 << 1,
    kGuiderInterface = 1 << 2,
    kFocuserInterface = 1 << 3,
    kFilterInterface = 1 << 4,
    kDomeInterface = 1 << 5,
    kGpsInterface = 1 << 6,
    kWeatherInterface = 1 << 7,
    kLightBoxInterface = 1 << 10,
    kRotatorInterface = 1 << 12,
    kAuxInterface = 1 << 15,
};

class Device
{
public:
    // How long a connect stays busy before it succeeds or fails: long enough that a client sees
    // the busy state and has to wait for the outcome, short enough to keep tests quick.
    static constexpr double kConnectDelaySeconds = 0.1;
    // The range of "SIMULATOR_SPEED".
    static constexpr double kMaxSpeedFactor = 100;
    // The most faults of one kind that a client may queue up.
    static constexpr double kMaxFaults = 1000;

    // A fault counter of "SIMULATOR_FAULTS": its item name and label, and the most it takes (an
    // item that names what to break, as an outlet number, takes fewer than kMaxFaults).
    struct Fault
    {
        const char *item;
        const char *label;
        double max = kMaxFaults;
    };

    // `scheduler` times the connect; the device's timers run on it.
    Device(std::mutex &lock, Scheduler &scheduler, std::string name, int interfaces);
    virtual ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Attaches to the bus; its "CONNECTION" and "INFO" are defined at once.
    velnor_result attach();
    // Deletes every property at every client and leaves the bus.
    void detach();

    const std::string &name() const { return name_; }

protected:
    // A property shown while connected; `shown` false keeps it back until setShown.
    void addProperty(Property &property, bool shown = true);
    // A property defined for as long as the device is attached, as "CONNECTION" and "INFO" are;
    // writes to it reach onChange also while disconnected. Not for setShown.
    void addAlwaysProperty(Property &property);
    // Adds "SIMULATOR_FAULTS" as an always-defined property: `faults` and then "FAIL_CONNECT".
    // Writes to it are checked and answered here (whole numbers from 0 to kMaxFaults), and the
    // default connectFailure takes "FAIL_CONNECT". Once, in the constructor.
    void addFaults(const std::vector<Fault> &faults = {});
    // Takes one fault of a counter, if any is left, and shows what remains.
    bool takeFault(const char *item);
    // The value of a fault item, and clearing it to 0 (shown), for an item that names what to
    // break rather than counting faults.
    double faultValue(const char *item) const;
    void clearFault(const char *item);
    // Adds "SIMULATOR_SPEED" as an always-defined property (group "Simulation"). Writes to it are
    // checked (1 to kMaxSpeedFactor) and answered here; onSpeedChange follows an accepted one.
    // Once, in the constructor.
    void addSpeed();
    // The factor of "SIMULATOR_SPEED"; 1 for a device without it.
    double speedFactor() const;
    // A mechanical duration, and a mechanical rate (degrees or steps a second), at that factor.
    double mechanicalSeconds(double seconds) const { return seconds / speedFactor(); }
    double mechanicalRate(double perSecond) const { return perSecond * speedFactor(); }
    // How long a connect stays busy, for devices whose connect takes longer than
    // kConnectDelaySeconds (not scaled by the speed factor: it is not mechanical). In the
    // constructor.
    void setConnectDelay(double seconds) { connectDelay_ = seconds; }
    // Shows or withdraws a property (defined or deleted at once while connected).
    void setShown(Property &property, bool shown);
    bool isShown(const Property &property) const;

    void update(Property &property, const char *message = nullptr);
    // Answers a refused write: the property turns alert with the message.
    void refuse(Property &property, const std::string &message);
    void message(const std::string &text);
    // A write of a choice (one switch on): switches the requested item on and answers ok, or
    // refuses an unknown item. True when accepted.
    bool acceptChoice(Property &property, const velnor_property &request);
    // A write of numbers that are only stored: every requested item must exist and lie within
    // its range, else nothing changes and the write is refused. True when accepted.
    bool acceptNumbers(Property &property, const velnor_property &request);
    // Why acceptNumbers would refuse the write (an unknown item, a value out of its range), or
    // nothing when it would take it.
    std::optional<std::string> numbersRefusal(const Property &property, const velnor_property &request) const;
    // Sends a shown property whose ranges have changed again: deleted, then defined, since a
    // client may keep what it holds when a property it has is defined once more. Values alone
    // change by update.
    void redefine(Property &property);
    // Sends a shown property whose labels have changed (the same items) again: defined once
    // more, which a client takes in place, then updated, for clients that announce a property
    // only once.
    void relabel(Property &property);

    bool connected() const { return connected_; }
    // The connection is lost by itself (a cable pulled): onDisconnect runs, the properties shown
    // while connected are deleted, and "CONNECTION" turns alert with `reason` and "DISCONNECTED"
    // on, until a client connects again. Nothing happens while not connected.
    void dropConnection(const std::string &reason);

    // Hooks, with the lock held. onConnect runs before the properties are defined: it sets
    // their values and starts timers, and sends nothing.
    virtual void onConnect() {}
    virtual void onDisconnect() {}
    // Asked when a connect has taken its time: a reason makes it fail with that message. By
    // default a connect fails while "FAIL_CONNECT" has faults left.
    virtual std::optional<std::string> connectFailure();
    // After "SIMULATOR_SPEED" took a new factor (`previous` was the old one), while connected or
    // not: a motion in progress re-times what is left of it.
    virtual void onSpeedChange(double previous) {}
    // A write to a shown property other than "CONNECTION", "SIMULATOR_FAULTS" and
    // "SIMULATOR_SPEED"; must answer it.
    virtual void onChange(Property &property, const velnor_property &request) = 0;

    std::mutex &lock_;

private:
    struct Entry
    {
        Property *property;
        bool shown;
        bool always; // addAlwaysProperty
    };

    static velnor_result attachCallback(velnor_device *self);
    static velnor_result enumerateCallback(velnor_device *self, velnor_client *client, velnor_property *asked);
    static velnor_result changeCallback(velnor_device *self, velnor_client *client, velnor_property *request);
    static velnor_result detachCallback(velnor_device *self);

    // Defines what is shown and matches `asked`; "CONNECTION" and "INFO" only `withMain`.
    void defineShown(velnor_property *asked, bool withMain = true);
    void changeConnection(const velnor_property &request);
    void changeFaults(const velnor_property &request);
    void changeSpeed(const velnor_property &request);
    void finishConnect();
    // Withdraws the properties shown while connected and leaves "CONNECTION" with "DISCONNECTED"
    // on in `state`.
    void disconnect(velnor_property_state state, const char *text);
    // Defined now: always, or shown while connected.
    bool isDefined(const Entry &entry) const { return entry.always || (entry.shown && connected_); }

    std::string name_;
    velnor_device record_{};
    Property connection_;
    Property info_;
    Property faults_; // "SIMULATOR_FAULTS", when addFaults made it
    Property speed_;  // "SIMULATOR_SPEED", when addSpeed made it
    double connectDelay_ = kConnectDelaySeconds;
    std::vector<Entry> entries_;
    Timer connectTimer_;
    bool connected_ = false;
    bool connecting_ = false; // "CONNECTION" busy until connectTimer_ ends it
    bool attached_ = false;
};

// A module of one device on a timer thread of its own, for runModule: the module's lock and
// scheduler, and the device made on them. At shutdown the scheduler stops before the device
// leaves the bus, so no timer of the device runs after its detach.
template<typename D>
class OneDeviceModule
{
public:
    velnor_result attach() { return device_.attach(); }
    void shutdown()
    {
        scheduler_.stop();
        device_.detach();
    }

private:
    std::mutex lock_;
    Scheduler scheduler_;
    D device_{lock_, scheduler_};
};

} // namespace velnor::devices
