#pragma once

// The agent's client on the whole bus: local devices and the "name @ suffix" devices of
// connected servers.
//
// It keeps a snapshot of every device it hears of (the properties with their items, labels,
// ranges, values and states; BLOB bytes once delivered) and classifies each by what it is
// (classify()). Listeners on the agent's strand hear of devices that become listed or stop being
// listed, and of every define, update and delete of a device's properties.
//
// The agent's own writes to devices go through one FIFO: a thread of their own, in the order
// they were asked for, so a format write reaches the camera before the exposure written after
// it, and the strand never waits for a device (a local device's change runs on the caller's
// thread). BLOB delivery is switched through the same FIFO, before the writes asked after it.
// A write to a device of another process (a driver executable, a connected server's device),
// which the library queues for its connection without waiting, is sent from the strand itself
// when nothing waits in the FIFO: the same order, one thread hand-over less (a guide pulse).
//
// Threads: everything but start(), stop(), drain() and writeGathered() belongs to the strand (and
// asserts it, Strand::assertCurrent). The client's callbacks run on the library's dispatcher
// thread: they copy what they are given and post it to the strand. stop() detaches the client; it
// never runs from the client's own callback. An agent stops its strand before it calls stop(), so
// nothing posted runs after it (what was queued is dropped).

#include "modules/agents/common/FrameBytes.h"
#include "modules/agents/common/Strand.h"
#include "modules/common/Scheduler.h"

#include <velnor.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velnor::agents {

// One item of a property as a device last sent it.
struct ItemSnapshot
{
    std::string name;
    std::string label;
    // Numbers.
    std::string format;
    double min = 0, max = 0, step = 0, value = 0, target = 0;
    // Switches.
    bool on = false;
    // Texts.
    std::string text;
    // Lights.
    velnor_property_state light = VELNOR_STATE_IDLE;
    // BLOBs: the bytes of the last update (the bus's own buffer, shared, never copied), the format with its dot.
    FrameBytesPtr bytes;
    std::string blobFormat;
};

// One property of a device as it was last defined or updated.
struct PropertySnapshot
{
    std::string device;
    std::string name;
    std::string group;
    std::string label;
    velnor_property_type type = VELNOR_TYPE_TEXT;
    velnor_property_perm perm = VELNOR_PERM_RW;
    velnor_switch_rule rule = VELNOR_RULE_ONE_OF_MANY;
    velnor_property_state state = VELNOR_STATE_IDLE;
    double timeout = 0;
    bool stream = false; // a frame of a stream (VELNOR_PROPERTY_STREAM)
    std::vector<ItemSnapshot> items;

    const ItemSnapshot *item(const std::string &name) const;
    // The first switch that is on, or "".
    std::string onItem() const;
    // Same names, labels, types, ranges, perm and rule: an update, not a re-definition.
    bool sameShape(const PropertySnapshot &other) const;
};

// What a device can serve as; a device may be several.
enum DeviceKind : unsigned {
    KindNone = 0,
    KindCamera = 1u << 0,
    KindGuider = 1u << 1,
    KindFocuser = 1u << 2,
    KindWheel = 1u << 3,
    KindAuxShutter = 1u << 4,
    KindMount = 1u << 5,
    KindDome = 1u << 6,
    KindGps = 1u << 7,
    KindRotator = 1u << 8,
    KindJoystick = 1u << 9,
    KindAuxiliary = 1u << 10, // power boxes, dew heaters, light boxes, USB hubs, GPIO boards, weather stations
    KindGuideHead = 1u << 11, // an INDI camera's second chip ("GUIDER_EXPOSURE"), while it is connected
};

// Which naming a device speaks: ours defines "INFO", an INDI driver "DRIVER_INFO" (every INDI
// driver does, before it is connected, even without its hardware).
enum class Dialect { Unknown, Ours, Indi };

struct DeviceSnapshot
{
    std::string name; // as this process sees it: "Camera Simulator", "Camera Simulator @ host:7624"
    bool remote = false;
    int version = 0; // below VELNOR_VERSION_2_0: a legacy peer
    std::map<std::string, PropertySnapshot> properties;
    unsigned kinds = KindNone; // classify() of what is known now
    // The text of the last message the device sent (with an update or on its own), as it came.
    std::string lastMessage;

    const PropertySnapshot *property(const std::string &name) const;
    // "CONNECTION" with "CONNECTED" on (an INDI driver's "CONNECT") and state OK; a device
    // without "CONNECTION" always is.
    bool connected() const;
    bool legacy() const { return version != 0 && version < VELNOR_VERSION_2_0; }
    // "DRIVER_INFO" makes it INDI, else "INFO" ours.
    Dialect dialect() const;
    bool indi() const { return dialect() == Dialect::Indi; }
    // The "CONNECTION" item that connects it: "CONNECT" for an INDI driver, else "CONNECTED".
    const char *connectItem() const;
};

// What a device can serve as, from what it has defined:
//  - never a device whose name contains "Agent", nor one that defines neither "INFO" nor
//    "DRIVER_INFO";
//  - an INDI driver (it defines "DRIVER_INFO") by the roles of its "DRIVER_INFO"
//    "DRIVER_INTERFACE", else by the properties that stand for a role (the INDI name tables say
//    which): camera a camera, guide port a guider, wheel, focuser, mount, dome, GPS and rotator
//    their kinds, light box and weather an auxiliary device, and a camera that defines
//    "GUIDER_EXPOSURE" a guide head too while it is connected. Drivers add bits when they
//    connect, so this is asked again on every update. A driver with the AUX bit alone is nothing;
//  - ours by "INFO" "DEVICE_INTERFACE" (the bits as text): CCD a camera, GUIDER a guider, FOCUSER a
//    focuser, FILTER a wheel, AUX with "CCD_EXPOSURE" an auxiliary shutter; an AUX device that is
//    not connected counts as a shutter too, since its properties come only with the connect;
//    TELESCOPE a mount, DOME a dome, GPS a GPS receiver, ROTATOR a rotator; AUX, LIGHTBOX or
//    WEATHER an auxiliary device (power box, dew heater, light box, USB hub, GPIO board, weather
//    station) for the auxiliary agent;
//  - without interface bits, by the properties: "CCD_EXPOSURE" a camera, "WHEEL_SLOT" a wheel,
//    "FOCUSER_POSITION" a focuser, "GUIDER_GUIDE_RA" a guider, "JOYSTICK_AXES" a joystick (no
//    INDI bit names one); a device with interface 0 that is not connected and has defined
//    nothing but "CONNECTION", "INFO" and "SIMULATOR_*" counts as a joystick too, since a
//    joystick's properties come only with the connect.
unsigned classify(const DeviceSnapshot &device);

class BusView
{
public:
    // Told on the strand. `device` is the snapshot after the event.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // The device's kinds became non-zero, or changed.
        virtual void deviceListed(const DeviceSnapshot &) {}
        // The device is gone, or serves as nothing any more.
        virtual void deviceUnlisted(const std::string & /*device*/) {}
        virtual void propertyDefined(const DeviceSnapshot &, const PropertySnapshot &) {}
        virtual void propertyUpdated(const DeviceSnapshot &, const PropertySnapshot &, const std::string & /*message*/)
        {}
        // `property` is the snapshot as it was last known.
        virtual void propertyDeleted(const DeviceSnapshot &, const PropertySnapshot &) {}
    };

    // A write to a device, as the FIFO sends it.
    struct Request
    {
        std::string device;
        std::string property;
        velnor_property_type type = VELNOR_TYPE_NUMBER;
        struct Item
        {
            std::string name;
            double number = 0;
            bool on = false;
            std::string text;
        };
        std::vector<Item> items;
        // The client the write is made as (one acting for a remote client, see velnor_client);
        // null: the view's own client. It must outlive the view's FIFO.
        velnor_client *as = nullptr;
        // Asked on the FIFO right before the write goes out; false drops it unsent (a guide pulse
        // that a stop of its axis has overtaken in the queue). Empty: always sent.
        std::function<bool()> stillWanted = nullptr;
    };
    // Told on the strand with the library's answer to a request (VELNOR_NOT_FOUND: no such device).
    using Done = std::function<void(velnor_result)>;

    // `clientName` names the client on the bus (the agent's device name is a good choice).
    BusView(Strand &strand, const std::string &clientName);
    ~BusView(); // stop()
    BusView(const BusView &) = delete;
    BusView &operator=(const BusView &) = delete;

    // Attaches the client: every property on the bus is defined to it. Not from a callback of
    // the client; may run on the strand.
    velnor_result start();
    // Ends the FIFO (writes still queued are dropped) and detaches the client. After the strand
    // has stopped.
    void stop();
    // Waits until the FIFO has sent every write queued so far (at most `seconds`): the last writes
    // of an agent that shuts down. After the strand has stopped, before stop(); never on the FIFO.
    void drain(double seconds = 5);

    void addListener(Listener *listener);
    void removeListener(Listener *listener);

    const DeviceSnapshot *device(const std::string &name) const;
    // The strand the view tells its listeners on (for their timers).
    Strand &strand() const { return strand_; }
    // Listed devices of a kind, in the order they were first heard of.
    std::vector<std::string> devices(DeviceKind kind) const;

    // Queues a write (or sends it at once, see above).
    void write(Request request, Done done = {});
    // Queues one task of the FIFO that, when it runs, sends the writes `take` gives, one after
    // the other in their order: a caller gathering many writes (a script writing in a loop) pays
    // one hand-over for all that gathered meanwhile. Unlike the writes above, this may be called
    // from any thread (it only queues; `take` runs on the FIFO), while the BusView exists.
    void writeGathered(std::function<std::vector<Request>()> take);
    void writeNumbers(const std::string &device, const std::string &property,
                      const std::vector<std::pair<std::string, double>> &items, Done done = {});
    // One switch on (a one-of-many device turns the others off itself).
    void writeSwitch(const std::string &device, const std::string &property, const std::string &item, bool on = true,
                     Done done = {});
    void writeTexts(const std::string &device, const std::string &property,
                    const std::vector<std::pair<std::string, std::string>> &items, Done done = {});

    // The last write of a device's property asked of this view (write(), writeNumbers(), ...;
    // not those of writeGathered()), whoever in the agent asked: the items as sent, and its place
    // among all the view's writes. What a device reports may not tell what it was asked (an INDI
    // camera asked for an exposure while it still sends the last frame may answer BUSY 0), so a
    // mirror reads the duration of an exposure the camera adapter wrote from here.
    struct Written
    {
        std::uint64_t serial = 0; // the view's writes are counted from 1
        std::vector<Request::Item> items;
    };
    // Null when nothing was written to it through this view.
    const Written *written(const std::string &device, const std::string &property) const;
    // The serial of the view's last write, 0 before the first.
    std::uint64_t writeCount() const;
    // Asks for the BLOBs of the device (property "": all of them) through the FIFO: mode
    // VELNOR_BLOB_ALSO, VELNOR_BLOB_ALSO_LEGACY for a legacy peer. Asked again for a device that
    // appears anew (after a module reload or a reconnect of its server).
    void enableBlobs(const std::string &device, const std::string &property = {});

private:
    struct Event
    {
        enum Kind { Define, Update, Delete, DeviceGone, Message } kind = Define;
        std::string device;
        bool remote = false;
        int version = 0;
        PropertySnapshot property;
        std::string message;
    };

    static velnor_result onDefine(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onUpdate(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onDelete(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onMessage(velnor_client *, velnor_device *, const char *);
    void post(Event::Kind kind, velnor_device *device, velnor_property *property, const char *message);
    void apply(const Event &event);
    void reclassify(DeviceSnapshot &device);
    void sendBlobRequest(const std::string &device, const std::string &property, bool legacy);
    // Sends one write; on the FIFO.
    velnor_result send(const Request &request);

    Strand &strand_;
    std::string clientName_;
    velnor_client client_{};
    bool attached_ = false;

    // Strand only.
    std::map<std::string, DeviceSnapshot> devices_;
    std::vector<std::string> order_; // device names as first heard of
    std::vector<Listener *> listeners_;
    std::map<std::string, std::vector<std::string>> blobs_;          // device -> properties asked ("" = all)
    std::map<std::pair<std::string, std::string>, Written> written_; // (device, property) -> its last write
    std::uint64_t writeCount_ = 0;

    // Queues a task of the FIFO, counted until it has run.
    void postFifo(std::function<void()> task);

    velnor::devices::TaskQueue fifo_;
    std::atomic<int> fifoTasks_{0}; // queued or running
};

// The items of a write by their kind, so that a request names what each item is:
// {numberItem("SLOT", 2)}, {switchOn("ABORT")}, {switchItem("OPEN", open)}, {textItem("UTC", utc)}.
inline BusView::Request::Item numberItem(std::string name, double value)
{
    return {std::move(name), value, false, {}};
}
inline BusView::Request::Item switchOn(std::string name)
{
    return {std::move(name), 0, true, {}};
}
inline BusView::Request::Item switchItem(std::string name, bool on)
{
    return {std::move(name), 0, on, {}};
}
inline BusView::Request::Item textItem(std::string name, std::string text)
{
    return {std::move(name), 0, false, std::move(text)};
}

} // namespace velnor::agents
