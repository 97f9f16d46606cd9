#pragma once

// Re-publishes a chosen device's properties under the agent's device: same names (or renamed
// with a prefix, "AUX_1_" gives "AUX_1_CCD_EXPOSURE"), items, labels, ranges, perm, rule and
// states. The mirrors show only the device's own states: each update of the device is sent as
// it came, with its message (save the answer to a stop a client asked for: expectStop).
//
//  - With a translator (a device that names things otherwise), the mirrors are the translated
//    records under our names, and only the properties it offers; one property of the device may
//    give several mirrors. A client's write is translated back and sent under the device's own
//    property and items. The translator also says which message an update carries (an INDI
//    driver's ALERT explained without its level tag, its other messages left to the log). The
//    rules below hold for both: the never-mirrored names are the device's, the wanted names, the
//    prefix and the agent's own names are ours. A translated record may read through other
//    properties of the device (a maximum, a custom rate): when the device defines another
//    property, every mirror that reads otherwise now is shown again (re-defined when its shape
//    changed), and one that no longer stands on its property is deleted. A write the translator
//    keeps itself (a choice the device has no property for) is shown at once; nothing is sent.
//
//  - Client writes to a mirror go to the device through the BusView's FIFO, in order with the
//    agent's own writes, under the device's own property name. A device that sends nothing of
//    that property within kAnswerTimeoutSeconds leaves the mirror in ALERT with "<device> did
//    not answer", so no client waits on it for ever. Items the device's property does not hold
//    are dropped, and a write of none of them is refused. The agent may refuse one
//    (`refuse` gives a reason): the answer is the mirror's current values in ALERT with it.
//  - One name may be intercepted ("CCD_IMAGE"): it is not mirrored, and the agent is told of its
//    definitions and updates instead (onIntercepted), to publish what it decides itself.
//  - Never mirrored: "CONNECTION", "INFO", "DEVICE_PORT", "DEVICE_PORTS", "CONFIG", "HOST_TIME",
//    "SIMULATOR_*", and any name the agent's device has of its own (the agent's wins).
//  - A re-definition with other items, labels or ranges is a delete followed by a define at the
//    clients; a device's delete deletes the mirror; choosing another device or none deletes
//    every mirror of the previous one.
//
// Threads: the strand's. Destroy it while the agent's device is still attached, or after its
// strand has stopped.

#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/PropertyTranslator.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velnor::agents {

struct MirrorOptions
{
    // The properties to mirror, by our name; empty: every one that may be mirrored.
    std::vector<std::string> names;
    // Put before each mirrored name.
    std::string prefix;
    // The device's property handed to the agent instead of mirrored; "" for none.
    std::string intercept;
    // The group every mirror is shown in; "" keeps the device's groups.
    std::string group;
    // How the device's properties read in our names; none: as they are.
    std::shared_ptr<PropertyTranslator> translator;
};

class Mirror : public BusView::Listener
{
public:
    Mirror(BusView &bus, AgentDevice &device, MirrorOptions options);
    ~Mirror() override; // deletes the mirrors
    Mirror(const Mirror &) = delete;
    Mirror &operator=(const Mirror &) = delete;

    // Mirrors `device` from now on ("" for none), deleting the mirrors of the previous one.
    void setDevice(const std::string &device);
    const std::string &device() const { return source_; }
    // The group of the mirrors defined from now on ("" keeps the device's groups); set it before setDevice.
    void setGroup(std::string group) { options_.group = std::move(group); }
    // The translator of the device chosen from now on (none: names as they are); set it before setDevice.
    void setTranslator(std::shared_ptr<PropertyTranslator> translator) { options_.translator = std::move(translator); }
    // The agent-side names of the mirrors defined now.
    std::vector<std::string> mirrored() const { return {mirrored_.begin(), mirrored_.end()}; }

    // Sends the agent's own write of a mirrored property (`ours`: our name without the prefix, and the
    // items) to the device, translated as a client's write would be; "" when sent, else why not
    // (not mirrored now, or the translator refused it). Nobody waits for the answer.
    std::string send(BusView::Request ours);

    // A client asked the device to stop what `ours` (our name without the prefix) shows: its next end, the first
    // update that is not BUSY, answers that stop. An ALERT then is shown IDLE, without the device's message (our
    // simulators answer an abort "Aborted" in ALERT, INDI drivers in IDLE): a stop asked for is no failure. An OK
    // or IDLE end is shown as it came, and so is the end of a request a client writes to it after the stop.
    void expectStop(const std::string &ours);

    // How long a device may take to answer a forwarded write.
    static constexpr double kAnswerTimeoutSeconds = 5;
    void setAnswerTimeout(double seconds) { answerTimeout_ = seconds; }

    // False for the names that are never mirrored.
    static bool mirrorable(const std::string &property);

    // Asked for each client write to a mirror (our name of the property without the prefix, the
    // write): a reason refuses it, "" forwards it.
    std::function<std::string(const std::string &property, const Write &write)> refuse;
    // The intercepted property of the device: its definitions (`defined`) and updates.
    std::function<void(const PropertySnapshot &property, const std::string &message, bool defined)> onIntercepted;

    // BusView::Listener
    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override;
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;

private:
    // Our names for the device's property, none when not offered.
    std::vector<std::string> ourNames(const std::string &deviceProperty) const;
    bool wanted(const std::string &deviceProperty, const std::string &ours) const;
    // `lastMessage`: the last message the device sent, for a translator that explains an ALERT with it.
    void show(const PropertySnapshot &property, const std::string &message, const std::string &lastMessage,
              bool defined);
    void showAs(const PropertySnapshot &property, const std::string &ours, const std::string &message,
                const std::string &lastMessage);
    void drop(const std::string &mirrorName);
    // Shows again every other mirror whose record reads otherwise now that `defined` is defined.
    void retranslate(const DeviceSnapshot &device, const std::string &defined);
    Answer forward(const std::string &ours, const Write &write);
    // A forwarded write to `mirrorName` waits for the device's next word on it.
    void awaitAnswer(const std::string &mirrorName);
    void answered(const std::string &mirrorName);

    struct Wait
    {
        Strand::TimerId timer = 0;
        uint64_t token = 0;
    };

    BusView &bus_;
    AgentDevice &device_;
    MirrorOptions options_;
    std::string source_;
    std::set<std::string> mirrored_;                 // agent-side names
    std::map<std::string, PropertySnapshot> shapes_; // agent-side name -> the device's last definition, as ours
    std::map<std::string, std::string> sources_;     // agent-side name -> the device's property it comes from now
    std::map<std::string, Wait> waits_;              // forwarded writes not answered yet
    std::set<std::string> stopsAsked_;               // agent-side names whose next end answers a client's stop
    uint64_t waitToken_ = 0;
    double answerTimeout_ = kAnswerTimeoutSeconds;
    std::shared_ptr<int> alive_ = std::make_shared<int>();
};

} // namespace velnor::agents
