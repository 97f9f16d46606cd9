/*
 * Implements cameras, auxiliary shutters, filter wheels, focusers and guide ports, each class
 * being both a device interface and a RoleFollower. Getters read the follower's records, and
 * reports arriving in changed() or gone() go on to whichever callbacks are set. The camera and the
 * shutter write native names straight to the bus; the wheel, focuser and guide port send through
 * the RoleReader they are given, so the same classes serve another dialect with another reader.
 * When such a move or pulse is refused on sending, the class itself reports ALERT, so the listener
 * still gets an answer. The factories at the end choose between native and INDI for each device.
 */
#include "modules/agents/roles/RoleDevices.h"
#include "modules/agents/roles/RoleFollower.h"
#include "modules/agents/roles/indi/IndiCamera.h"
#include "modules/agents/roles/indi/IndiRoleDevices.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

namespace velnor::agents {

namespace {

// Commands such as expose() only write, and their outcome shows in later reports. choose() is the
// exception: its callback waits in choices_ until changed() sees the camera's answer.
class NativeCamera final : public CameraDevice, public RoleFollower
{
public:
    NativeCamera(BusView &bus, const std::string &name)
        : RoleFollower(bus, name, makeNativeReader(bus, name))
    {}
    const std::string &name() const override { return name_; }
    void expose(double seconds) override { bus_.writeNumbers(name_, "CCD_EXPOSURE", {{"EXPOSURE", seconds}}); }
    void abort() override { bus_.writeSwitch(name_, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE"); }
    void stream(double seconds, int count) override
    {
        bus_.writeNumbers(name_, "CCD_STREAMING", {{"EXPOSURE", seconds}, {"COUNT", count}});
    }
    // Our cameras stop a stream as they stop an exposure.
    void stopStream() override { abort(); }
    void setFrame(int x, int y, int width, int height) override
    {
        bus_.writeNumbers(name_, "CCD_FRAME", {{"LEFT", x}, {"TOP", y}, {"WIDTH", width}, {"HEIGHT", height}});
    }
    void setBinning(int horizontal, int vertical) override
    {
        bus_.writeNumbers(name_, "CCD_BIN", {{"HORIZONTAL", horizontal}, {"VERTICAL", vertical}});
    }
    void setFormat(const std::string &format) override { bus_.writeSwitch(name_, "CCD_IMAGE_FORMAT", format); }
    std::vector<std::string> formats() const override
    {
        // Item names and not labels, because setFormat() writes the chosen one back as the item.
        std::vector<std::string> out;
        if (const PropertySnapshot *p = property("CCD_IMAGE_FORMAT"))
            for (const ItemSnapshot &i : p->items)
                out.push_back(i.name);
        return out;
    }
    std::string format() const override
    {
        const PropertySnapshot *p = property("CCD_IMAGE_FORMAT");
        return p ? p->onItem() : std::string();
    }
    Frame frameOf(const ItemSnapshot &blob, bool stream) const override
    {
        return {blob.bytes, blob.blobFormat, stream, {}};
    }
    bool bulb() const override
    {
        // Either property may hold the setting, so the second is tried when the first is missing,
        // has no item on or is on something else. The label decides and not the item's name, in
        // any mix of case: "Bulb" and "BULB" both count.
        for (const char *choice : {"DSLR_SHUTTER", "DSLR_PROGRAM"}) {
            const PropertySnapshot *p = property(choice);
            const ItemSnapshot *on = p ? p->item(p->onItem()) : nullptr;
            if (!on)
                continue;
            std::string label = on->label;
            // The lambda takes an unsigned char because std::tolower is undefined for negative
            // values, which a plain char can hold in a label beyond ASCII.
            std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
            if (label == "bulb")
                return true;
        }
        return false;
    }
    std::string geometry() const override
    {
        // Room enough: %g writes at most 13 characters for a finite number (as in -1.23457e-308),
        // so six of them with five separators come to 83.
        char text[120];
        // Binning, then the frame's corner, then its size: binning 2 by 2 with a 1920 by 1080
        // frame at 100, 50 gives "2x2 100,50 1920x1080". A camera without CCD_BIN counts as
        // unbinned, 1x1.
        std::snprintf(text, sizeof text, "%gx%g %g,%g %gx%g", number("CCD_BIN", "HORIZONTAL", 1),
                      number("CCD_BIN", "VERTICAL", 1), number("CCD_FRAME", "LEFT"), number("CCD_FRAME", "TOP"),
                      number("CCD_FRAME", "WIDTH"), number("CCD_FRAME", "HEIGHT"));
        return text;
    }
    Geometry frameGeometry() const override
    {
        Geometry g;
        // The sensor must be read before the frame, as its size stands in for a missing frame
        // size: with a 4000 by 3000 sensor and no CCD_FRAME the frame comes out as 4000 by 3000.
        g.sensorWidth = int(number("CCD_INFO", "WIDTH"));
        g.sensorHeight = int(number("CCD_INFO", "HEIGHT"));
        g.left = int(number("CCD_FRAME", "LEFT"));
        g.top = int(number("CCD_FRAME", "TOP"));
        g.width = int(number("CCD_FRAME", "WIDTH", g.sensorWidth));
        g.height = int(number("CCD_FRAME", "HEIGHT", g.sensorHeight));
        // At least 1, also when the camera reports 0, so the binning can be divided by.
        g.binX = std::max(1, int(number("CCD_BIN", "HORIZONTAL", 1)));
        g.binY = std::max(1, int(number("CCD_BIN", "VERTICAL", 1)));
        return g;
    }
    bool connected() const override
    {
        const DeviceSnapshot *device = bus_.device(name_);
        return device && device->connected();
    }
    void connect() override { bus_.writeSwitch(name_, "CONNECTION", "CONNECTED"); }
    // Only checks and writes nothing. choose() applies the same test, so asking first gives the
    // answer choose() would give against the same records.
    std::string choiceProblem(Choice choice, const std::string &value) const override
    {
        const PropertySnapshot *p = property(choiceProperty(choice));
        if (!p)
            return std::string("the camera has no ") + choiceWord(choice) + " choice";
        if (!findChoice(*p, value))
            return std::string(choiceWord(choice)) + " \"" + value + "\" is not a choice of the camera";
        return {};
    }
    void choose(Choice choice, const std::string &value, ChoiceDone done) override
    {
        const char *name = choiceProperty(choice);
        // A choice the camera does not offer is answered within this call, before choose()
        // returns, so the caller must be ready for `done` by then. Past this check both the
        // property and the item are known to exist, which the unchecked pointers below rely on.
        if (const std::string problem = choiceProblem(choice, value); !problem.empty()) {
            done(false, problem);
            return;
        }
        const PropertySnapshot *p = property(name);
        const ItemSnapshot *item = findChoice(*p, value);
        // Already on and settled: answered at once, without a write. If the property is in another
        // state, the item is written again even though it is on, and the camera's answer decides.
        if (item->on && p->state == VELNOR_STATE_OK) {
            done(true, {});
            return;
        }
        // A choice asked again before the camera answered the one before: the earlier asker hears no more.
        choices_[name] = std::move(done);
        // The item's name is written and not `value`, which may be a label or differ in case.
        bus_.writeSwitch(name_, name, item->name);
    }

private:
    // The name serves as the key in choices_ too, where changed() looks it up by the name of the
    // reported property.
    static const char *choiceProperty(Choice choice)
    {
        switch (choice) {
        case Choice::Mode: return "CCD_MODE";
        case Choice::Iso: return "DSLR_ISO";
        case Choice::Aperture: return "DSLR_APERTURE";
        case Choice::Shutter: return "DSLR_SHUTTER";
        }
        return "";
    }

    void changed(const PropertySnapshot &property, bool defined, const std::string &message) override
    {
        // Only a settled update answers a choice. A definition merely presents the record, and
        // BUSY means the camera is still at work, so in both cases the callback goes on waiting.
        if (const auto waiting = choices_.find(property.name);
            waiting != choices_.end() && !defined &&
            (property.state == VELNOR_STATE_OK || property.state == VELNOR_STATE_ALERT)) {
            // Taken out of the map before it is called: `done` may choose again for the same
            // property, and erasing afterwards would throw away that new callback.
            ChoiceDone done = std::move(waiting->second);
            choices_.erase(waiting);
            if (property.state == VELNOR_STATE_OK)
                done(true, {});
            else
                done(false, "camera: " + (message.empty() ? property.name + " refused" : message));
            return;
        }
        if (property.name == "CCD_EXPOSURE" && onExposure) {
            const ItemSnapshot *item = property.item("EXPOSURE");
            onExposure(property.state, item ? item->value : 0, message);
        } else if (property.name == "CONNECTION" && onConnection) {
            const ItemSnapshot *on = property.item("CONNECTED");
            // The switch must be on and settled, so a connect still under way (BUSY) counts as not
            // connected. Only a change is told; repeated reports of the same state are dropped.
            const bool now = property.state == VELNOR_STATE_OK && on && on->on;
            if (now != connected_) {
                connected_ = now;
                onConnection(now);
            }
        } else if (property.name == "CCD_STREAMING" && !defined && onStream) {
            onStream(property.state, message);
        } else if (property.name == "CCD_IMAGE" && !defined && onFrame) {
            // Definitions and replays to a new client carry no new frame; updates with bytes do.
            for (const ItemSnapshot &item : property.items)
                if (item.bytes && property.state == VELNOR_STATE_OK)
                    onFrame({item.bytes, item.blobFormat, property.stream, {}});
        }
    }

    // Starts from what the bus already knows, so a first report that changes nothing is not told.
    // The bases are built before this member, which is why connected() can be called here.
    bool connected_ = connected();              // as last told through onConnection
    std::map<std::string, ChoiceDone> choices_; // choices written and not yet answered, by property
};

// Uses the exposure property alone: no frames, choices or connection are followed.
class NativeAuxShutter final : public AuxShutterDevice, public RoleFollower
{
public:
    NativeAuxShutter(BusView &bus, const std::string &name)
        : RoleFollower(bus, name, makeNativeReader(bus, name))
    {}
    const std::string &name() const override { return name_; }
    void expose(double seconds) override { bus_.writeNumbers(name_, "CCD_EXPOSURE", {{"EXPOSURE", seconds}}); }

private:
    void changed(const PropertySnapshot &property, bool, const std::string &) override
    {
        if (property.name == "CCD_EXPOSURE" && onExposure) {
            const ItemSnapshot *item = property.item("EXPOSURE");
            onExposure(property.state, item ? item->value : 0);
        }
    }
};

class Wheel final : public WheelDevice, public RoleFollower
{
public:
    using RoleFollower::RoleFollower;
    const std::string &name() const override { return name_; }
    void moveTo(int slot) override
    {
        const std::string refusal = send("WHEEL_SLOT", {numberItem("SLOT", double(slot))});
        // A refusal comes back from send() and not through changed(), so it is told here, with the
        // slot last reported and not the one asked for.
        if (!refusal.empty() && onSlot)
            onSlot(VELNOR_STATE_ALERT, this->slot());
    }
    int slot() const override { return int(number("WHEEL_SLOT", "SLOT")); }
    std::vector<std::string> slotNames() const override
    {
        std::vector<std::string> out;
        if (const PropertySnapshot *p = property("WHEEL_SLOT_NAME"))
            for (const ItemSnapshot &i : p->items)
                out.push_back(i.text);
        return out;
    }

private:
    void changed(const PropertySnapshot &property, bool, const std::string &) override
    {
        if (property.name == "WHEEL_SLOT" && onSlot) {
            const ItemSnapshot *item = property.item("SLOT");
            onSlot(property.state, item ? int(item->value) : 0);
        } else if (property.name == "WHEEL_SLOT_NAME" && onSlotNames) {
            // slotNames() reads the follower's records and not the argument, so this counts on the
            // records already holding the update when changed() is called.
            onSlotNames(slotNames());
        }
    }
};

class Focuser final : public FocuserDevice, public RoleFollower
{
public:
    Focuser(BusView &bus, const std::string &name, std::unique_ptr<RoleReader> reader)
        : RoleFollower(bus, name, std::move(reader))
    {
        // Recorded here without a callback, so onAbilities tells only what changes after
        // construction.
        told_ = {hasPosition(), canAbort()};
    }
    const std::string &name() const override { return name_; }
    void moveTo(double position) override
    {
        const std::string refusal = send("FOCUSER_POSITION", {numberItem("POSITION", position)});
        // As for the wheel: a refused move is reported as ALERT at the position last known, not at
        // the target.
        if (!refusal.empty() && onPosition)
            onPosition(VELNOR_STATE_ALERT, this->position());
    }
    double position() const override { return number("FOCUSER_POSITION", "POSITION"); }
    bool moving() const override
    {
        const PropertySnapshot *p = property("FOCUSER_POSITION");
        return p && p->state == VELNOR_STATE_BUSY;
    }
    double minPosition() const override { return limit(false); }
    double maxPosition() const override { return limit(true); }
    // A focuser of ours can do all a focuser does; a driver says what it can by what it defines.
    bool canAbort() const override { return !reader_->definesAbilities() || reader_->offers("FOCUSER_ABORT_MOTION"); }
    void abort() override
    {
        // Quietly does nothing on a focuser that cannot abort, and a refusal is not told either. A
        // caller who needs to know beforehand asks canAbort().
        if (canAbort())
            send("FOCUSER_ABORT_MOTION", {switchOn("ABORT_MOTION")}, VELNOR_TYPE_SWITCH);
    }
    bool hasPosition() const override
    {
        // Where the reader does not go by definitions, the position counts as present even before
        // the property has appeared.
        return !reader_->definesAbilities() || property("FOCUSER_POSITION") != nullptr;
    }

private:
    double limit(bool upper) const
    {
        const PropertySnapshot *p = property("FOCUSER_POSITION");
        const ItemSnapshot *i = p ? p->item("POSITION") : nullptr;
        // Without the item both limits come out as 0, so an equal pair means that no range is
        // known.
        return i ? (upper ? i->max : i->min) : 0;
    }
    void changed(const PropertySnapshot &property, bool defined, const std::string &) override
    {
        if (property.name == "FOCUSER_POSITION" && onPosition) {
            const ItemSnapshot *item = property.item("POSITION");
            onPosition(property.state, item ? item->value : 0);
        }
        // A definition can bring a new ability, while a plain update leaves the set of properties
        // as it was and needs no check.
        if (defined)
            abilitiesMayHaveChanged();
    }
    // The opposite case: what went away may have taken an ability with it.
    void gone() override { abilitiesMayHaveChanged(); }
    void abilitiesMayHaveChanged()
    {
        const std::pair<bool, bool> now{hasPosition(), canAbort()};
        // For a reader that goes by definitions, FOCUSER_POSITION appearing turns {false, false}
        // into {true, false}, which is told once; a second definition of it compares equal and
        // stays silent.
        if (now == told_)
            return;
        // Stored before the callback, so a check made from within onAbilities does not tell the
        // same change again.
        told_ = now;
        if (onAbilities)
            onAbilities();
    }

    std::pair<bool, bool> told_{false, false}; // hasPosition(), canAbort() as last told
};

class GuidePort final : public GuidePortDevice, public RoleFollower
{
public:
    GuidePort(BusView &bus, const std::string &name, std::unique_ptr<RoleReader> reader)
        : RoleFollower(bus, name, std::move(reader))
    {
        // The starting state is not told; a listener asks ready() first and then hears of changes
        // through onReady.
        ready_ = ready();
    }
    const std::string &name() const override { return name_; }
    void pulseRa(double ms) override { pulse(true, ms); }
    void pulseDec(double ms) override { pulse(false, ms); }
    bool ready() const override
    {
        // Both axes are required: a port that has defined only one of them is not ready yet.
        return reader_->connected() && property("GUIDER_GUIDE_RA") != nullptr &&
               property("GUIDER_GUIDE_DEC") != nullptr;
    }

private:
    void pulse(bool ra, double ms)
    {
        // One signed duration becomes a pair of items, the unused one at 0. pulseRa(-250) sends
        // EAST 0 and WEST 250; pulseRa(0) sends 0 for both, which is the stop.
        const std::string property = ra ? "GUIDER_GUIDE_RA" : "GUIDER_GUIDE_DEC";
        const std::string plus = ra ? "EAST" : "NORTH";
        const std::string minus = ra ? "WEST" : "SOUTH";
        BusView::Request request{name_,
                                 property,
                                 VELNOR_TYPE_NUMBER,
                                 {numberItem(plus, ms > 0 ? ms : 0), numberItem(minus, ms < 0 ? -ms : 0)}};
        // A stop overtakes the pulses of its axis still queued for the port: once an abort has stopped
        // the axes, no pulse written before it starts.
        const std::shared_ptr<std::atomic<unsigned>> &stops = stops_[ra ? 0 : 1];
        // With the counter at 3, a queued pulse remembers 3. A stop raises it to 4, so that pulse
        // is no longer wanted when its turn comes, while one asked for after the stop remembers 4
        // and goes out. The stop itself carries no such condition. Each axis has its own counter,
        // so stopping RA leaves Dec pulses alone.
        if (ms == 0)
            stops->fetch_add(1);
        else
            request.stillWanted = [stops, seen = stops->load()] {
                // The lambda holds its own share of the counter, so a request still queued after
                // the port is destroyed can read it. It must not capture `this` for the same
                // reason.
                return stops->load() == seen;
            };
        const std::string refusal = reader_->send(std::move(request));
        // The listener gets the duration as asked, sign included, together with the reason.
        if (!refusal.empty() && onPulse)
            onPulse(ra, VELNOR_STATE_ALERT, ms, refusal);
    }
    void changed(const PropertySnapshot &property, bool, const std::string &message) override
    {
        const bool ra = property.name == "GUIDER_GUIDE_RA";
        if ((ra || property.name == "GUIDER_GUIDE_DEC") && onPulse) {
            const ItemSnapshot *plus = property.item(ra ? "EAST" : "NORTH");
            const ItemSnapshot *minus = property.item(ra ? "WEST" : "SOUTH");
            // Undoes the split made in pulse(): EAST 0 and WEST 250 are told as -250. A missing
            // item counts as 0.
            onPulse(ra, property.state, (plus ? plus->value : 0) - (minus ? minus->value : 0), message);
        }
        // Called for every property and not just the two pulse ones, because ready() depends on
        // the connection as well.
        tellReady();
    }
    void gone() override { tellReady(); }
    void tellReady()
    {
        const bool now = ready();
        if (now != ready_) {
            // Updated before the callback and also when no listener is set, so only real changes
            // are ever told.
            ready_ = now;
            if (onReady)
                onReady(now);
        }
    }

    bool ready_ = false; // as last told through onReady
    // Stops sent per axis (RA, Dec), read on the FIFO as pulses go out.
    const std::shared_ptr<std::atomic<unsigned>> stops_[2] = {std::make_shared<std::atomic<unsigned>>(0),
                                                              std::make_shared<std::atomic<unsigned>>(0)};
};

} // namespace

bool isIndiDevice(const BusView &bus, const std::string &name)
{
    const DeviceSnapshot *device = bus.device(name);
    // A device the bus does not know counts as not INDI, and the factories then build the native
    // class for it.
    return device && device->indi();
}

const ItemSnapshot *findChoice(const PropertySnapshot &property, const std::string &value)
{
    // Exact labels go first, in a pass of their own: with items labelled "Bulb" and "BULB", asking
    // for "BULB" must find the second, though the first would match once case is ignored. The
    // item's name is the last resort, and null means no match at all. The result points into
    // `property` and must not outlive it.
    for (const ItemSnapshot &i : property.items)
        if (i.label == value)
            return &i;
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    const std::string wanted = lower(value);
    for (const ItemSnapshot &i : property.items)
        if (lower(i.label) == wanted)
            return &i;
    return property.item(value);
}

const char *choiceWord(CameraDevice::Choice choice)
{
    using Choice = CameraDevice::Choice;
    switch (choice) {
    case Choice::Mode: return "mode";
    case Choice::Iso: return "ISO";
    case Choice::Aperture: return "aperture";
    case Choice::Shutter: return "shutter";
    }
    return "";
}

std::unique_ptr<CameraDevice> makeCamera(BusView &bus, const std::string &name, bool guideHead)
{
    // `guideHead` matters only to the INDI camera; a native one is built the same either way.
    return isIndiDevice(bus, name) ? makeIndiCamera(bus, name, guideHead) : makeNativeCamera(bus, name);
}

std::unique_ptr<WheelDevice> makeWheel(BusView &bus, const std::string &name)
{
    return isIndiDevice(bus, name) ? makeIndiWheel(bus, name) : makeNativeWheel(bus, name);
}

std::unique_ptr<FocuserDevice> makeFocuser(BusView &bus, const std::string &name)
{
    return isIndiDevice(bus, name) ? makeIndiFocuser(bus, name) : makeNativeFocuser(bus, name);
}

std::unique_ptr<GuidePortDevice> makeGuidePort(BusView &bus, const std::string &name)
{
    return isIndiDevice(bus, name) ? makeIndiGuidePort(bus, name) : makeNativeGuidePort(bus, name);
}

std::shared_ptr<PropertyTranslator> mirrorTranslator(const BusView &bus, const std::string &name, uint32_t roles)
{
    // Null tells the mirror to pass names through unchanged, which suits both an empty choice of
    // device and a native one.
    if (name.empty() || !isIndiDevice(bus, name))
        return nullptr;
    // `roles` is a set of bits. A device that is a camera among other things gets the camera's
    // translator, which is handed the whole set, so this test has to come before the general one.
    if (roles & indi::roleBit(indi::Role::Camera))
        return makeIndiCameraTranslator(bus, name, roles);
    return makeIndiTranslator(bus, name, roles);
}

std::unique_ptr<CameraDevice> makeNativeCamera(BusView &bus, const std::string &name)
{
    return std::make_unique<NativeCamera>(bus, name);
}

std::unique_ptr<WheelDevice> makeNativeWheel(BusView &bus, const std::string &name)
{
    // Native devices go through the same function as any other dialect; only the reader differs.
    return makeRoleWheel(bus, name, makeNativeReader(bus, name));
}

std::unique_ptr<FocuserDevice> makeNativeFocuser(BusView &bus, const std::string &name)
{
    return makeRoleFocuser(bus, name, makeNativeReader(bus, name));
}

std::unique_ptr<AuxShutterDevice> makeNativeAuxShutter(BusView &bus, const std::string &name)
{
    return std::make_unique<NativeAuxShutter>(bus, name);
}

std::unique_ptr<GuidePortDevice> makeNativeGuidePort(BusView &bus, const std::string &name)
{
    return makeRoleGuidePort(bus, name, makeNativeReader(bus, name));
}

// Takes over the reader, which decides how the names used in Wheel reach the device. The focuser
// and guide port functions below work the same way.
std::unique_ptr<WheelDevice> makeRoleWheel(BusView &bus, const std::string &name, std::unique_ptr<RoleReader> reader)
{
    return std::make_unique<Wheel>(bus, name, std::move(reader));
}

std::unique_ptr<FocuserDevice> makeRoleFocuser(BusView &bus, const std::string &name,
                                               std::unique_ptr<RoleReader> reader)
{
    return std::make_unique<Focuser>(bus, name, std::move(reader));
}

std::unique_ptr<GuidePortDevice> makeRoleGuidePort(BusView &bus, const std::string &name,
                                                   std::unique_ptr<RoleReader> reader)
{
    return std::make_unique<GuidePort>(bus, name, std::move(reader));
}

} // namespace velnor::agents
