// The LX200 server's settings, and what it asks of the agent (Lx200Mount): the server's thread
// reads the position from the agent's copy and hands every command to the strand, where it takes
// the path a panel's write takes.
#include "modules/agents/mount/MountAgent.h"
#include "modules/agents/mount/MountConstants.h"

#include "contract/AgentNames.h"
#include "contract/MountNames.h"

#include <velnorcat.h>

#include <chrono>
#include <cmath>
#include <future>

namespace velnor::agents::mount {

namespace {

// How long the server's thread waits for the strand's answer to a goto or a sync.
constexpr auto kStrandAnswer = std::chrono::seconds(2);

} // namespace

// Shared by panel writes and by onLx200Configuration, which builds a write of its own to restart a
// running server. On success the switch shows what the server does and the choice is stored; a
// failed start returns early, leaving the stored choice as it was.
Answer MountAgent::onLx200Server(Property &property, const Write &write)
{
    const Write::Item *started = write.item("STARTED");
    const Write::Item *stopped = write.item("STOPPED");
    // STARTED decides when both items are present. STOPPED written off, alone, also means start,
    // and STARTED written off means stop.
    const bool start = started ? started->on : stopped && !stopped->on;
    if (!started && !stopped)
        return Answer::accept();
    if (start) {
        const Property *configuration = device_.find(contract::kLx200Configuration);
        // Switches kept as numbers: LAN holds 0 or 1, so 0.5 splits them.
        const bool lan = configuration->value("LAN") >= 0.5;
        const uint16_t port = uint16_t(configuration->value("PORT"));
        // Already listening where asked: the connections and the motion they started stay.
        if (lx200_->running() && lx200_->port() == port && (lx200_->address().rfind("0.0.0.0:", 0) == 0) == lan) {
            property.setOn("STARTED");
            property.setState(VELNOR_STATE_OK);
            return Answer::accept();
        }
        // The old listener goes first, since the port or the interface may differ from what it
        // holds. If the start below fails, no server is left running.
        lx200_->stop();
        const std::string error = lx200_->start(port, lan);
        if (!error.empty())
            return Answer::refuse("the LX200 server could not start: " + error);
        if (lan)
            warn("the LX200 server listens on every network interface, without authentication");
        property.setOn("STARTED");
    } else {
        lx200_->stop();
        property.setOn("STOPPED");
    }
    // Reached after a successful start or a stop, so a port that could not be opened does not
    // change the stored choice.
    config_->setValue("lx200Started", start);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer MountAgent::onLx200Configuration(Property &property, const Write &write)
{
    // The whole write is checked before any item is applied, so a refused one leaves the property
    // untouched.
    if (const std::string why = checkRanges(property, write); !why.empty())
        return Answer::refuse(why);
    // Both settings are whole numbers: a port written as 4030.4 is kept as 4030, a LAN of 0.6 as
    // 1. Names the property does not have are skipped.
    for (const Write::Item &w : write.items)
        if (property.item(w.name.c_str()))
            property.setValue(w.name.c_str(), std::round(w.number));
    config_->setValue("lx200", numbersToJson(property));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    // A running server moves to the new port or interface at once.
    Property *server = device_.find(contract::kLx200Server);
    if (lx200_->running()) {
        // The restart goes through the same handler as a client's write, which compares the new
        // settings with the running server and leaves it alone when neither port nor interface
        // changed.
        Write restart;
        restart.property = contract::kLx200Server;
        restart.type = VELNOR_TYPE_SWITCH;
        restart.items.push_back({"STARTED", 0, true, {}, {}, {}});
        const Answer answer = onLx200Server(*server, restart);
        // The new settings stay accepted and stored even when the server cannot start with them;
        // the failure shows on the server's own property instead.
        if (!answer.accepted) {
            server->setOn("STOPPED");
            server->setState(VELNOR_STATE_ALERT);
        }
        // The handler was called directly, so its result and message have to be published here.
        device_.update(*server, answer.message);
    }
    return Answer::accept();
}

// Runs the task on the strand and blocks the caller for its answer, where an empty string means
// success. It is meant for the server's thread: called on the strand, it would wait for a task
// queued behind itself.
std::string MountAgent::onStrand(const std::function<std::string()> &task)
{
    // Shared between the caller and the task, because the caller may give up first: the task can
    // still run after the timeout and needs a live promise to set.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = answer->get_future();
    if (!strand_.post([answer, task] { answer->set_value(task()); }))
        return "the agent is stopping";
    // Giving up does not withdraw the task, so "busy" means no answer yet, not that nothing will
    // happen.
    if (result.wait_for(kStrandAnswer) != std::future_status::ready)
        return "the agent is busy";
    try {
        return result.get();
    } catch (const std::future_error &) {
        // A task discarded without running destroys the last reference to the promise, and get()
        // then throws a broken promise.
        return "the agent is stopping";
    }
}

// Does not go through onStrand, so a client polling the position does not queue behind the
// strand's work.
bool MountAgent::positionOfDate(double &raHours, double &decDegrees)
{
    return positionOfDateNow(raHours, decDegrees);
}

// Takes coordinates of date and answers with the reason for a refusal, or an empty string once the
// goto is sent.
std::string MountAgent::slewTo(double raHours, double decDegrees)
{
    return onStrand([this, raHours, decDegrees]() -> std::string {
        if (!std::isfinite(raHours) || !std::isfinite(decDegrees) || std::fabs(decDegrees) > 90)
            return "Coordinates out of range";
        // Asked before anything is changed, so a refused goto leaves the coordinate set, the
        // target and the mount as they were.
        const std::string refusal = gotoRefusal(raHours, decDegrees, false);
        if (!refusal.empty())
            return refusal;
        mountDevice_->setCoordinateSet(MountDevice::CoordinateSet::Track);
        onCoordinatesSet_ = MountDevice::CoordinateSet::Track;
        gotoWritten(kLx200Clients, true); // never named
        if (Property *mine = device_.find(contract::kMountEquatorialCoordinates)) {
            // Copies, because the conversion works in place: the agent's own property shows J2000,
            // while the mount is sent the untouched values of date below.
            double ra = raHours, dec = decDegrees;
            velnorcat_jnow_to_j2k_at(&ra, &dec, now());
            // The conversion can carry the right ascension just outside the day: -0.01 h becomes
            // 23.99 h, and 24.01 h becomes 0.01 h.
            mine->setTarget("RA", std::fmod(ra + 24.0, 24.0));
            mine->setTarget("DEC", dec);
            mine->setState(VELNOR_STATE_BUSY);
            device_.update(*mine);
        }
        sendCoordinates(raHours, decDegrees, true);
        return {};
    });
}

// Unlike slewTo, this sets no target on the agent's property and does not consult gotoRefusal,
// hence its own check for a chosen mount.
std::string MountAgent::syncTo(double raHours, double decDegrees)
{
    return onStrand([this, raHours, decDegrees]() -> std::string {
        if (mount_.empty())
            return "no mount is chosen";
        if (!std::isfinite(raHours) || !std::isfinite(decDegrees) || std::fabs(decDegrees) > 90)
            return "Coordinates out of range";
        // A sync, then the choice a planetarium's next goto expects.
        mountDevice_->setCoordinateSet(MountDevice::CoordinateSet::Sync);
        sendCoordinates(raHours, decDegrees, false);
        mountDevice_->setCoordinateSet(MountDevice::CoordinateSet::Track);
        onCoordinatesSet_ = MountDevice::CoordinateSet::Track;
        return {};
    });
}

void MountAgent::stop(char direction)
{
    strand_.post([this, direction] {
        // Tested inside the task, since the mount can go away between the post and the run.
        if (!mountDevice_)
            return;
        switch (direction) {
        case 'n':
        // Either letter of a pair stops the whole axis, whichever way it moves.
        case 's': stopMotion(contract::kMountMotionDec, {}); break;
        case 'e':
        case 'w': stopMotion(contract::kMountMotionRa, {}); break;
        default:
            // Any other character stops everything and gives up the current target.
            mountDevice_->abort();
            leaveTarget();
            break;
        }
    });
}

void MountAgent::move(char direction, uint64_t client)
{
    strand_.post([this, direction, client] {
        if (!mountDevice_)
            return;
        using Direction = MountDevice::Direction;
        // West is what remains after the other three, so the caller has to pass one of n, s, e or
        // w.
        const Direction towards = direction == 'n'   ? Direction::North
                                  : direction == 's' ? Direction::South
                                  : direction == 'e' ? Direction::East
                                                     : Direction::West;
        const bool ra = towards == Direction::East || towards == Direction::West;
        mountDevice_->setMotion(towards, true);
        // The motion is recorded under the connection's own number, combined with the mark of
        // LX200 clients; clientGone builds the same value to find it again.
        motionStarted(ra ? contract::kMountMotionRa : contract::kMountMotionDec, motionItem(towards),
                      kLx200Clients | client, "an LX200 client");
    });
}

void MountAgent::setRate(const std::string &rate)
{
    strand_.post([this, rate] {
        using SlewRate = MountDevice::SlewRate;
        if (!mountDevice_)
            return;
        // A name outside these four leaves the mount's rate unchanged.
        if (rate == "GUIDE")
            mountDevice_->setSlewRate(SlewRate::Guide);
        else if (rate == "CENTERING")
            mountDevice_->setSlewRate(SlewRate::Centering);
        else if (rate == "FIND")
            mountDevice_->setSlewRate(SlewRate::Find);
        else if (rate == "MAX")
            mountDevice_->setSlewRate(SlewRate::Max);
    });
}

void MountAgent::clientGone(uint64_t client)
{
    // Must combine the bits exactly as move does, or the motions this connection started would not
    // be matched to it.
    strand_.post([this, client] { busClientGone(kLx200Clients | client); });
}

} // namespace velnor::agents::mount
