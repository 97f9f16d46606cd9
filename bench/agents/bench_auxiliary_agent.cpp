// The auxiliary agent against peers measured in the same run: the agent (velnor_agent_auxiliary) with the six
// auxiliary simulators chosen in its slots or present on the bus, in process and then over TCP through one
// velnor-host running the agent and the simulators; every peer is the same device reached directly. Prints ratios:
//   - relay: a write of "AUX_LIGHT_INTENSITY" sent to the light box directly, from the write to the mirror's update
//     ("AUX_1_AUX_LIGHT_INTENSITY" with the new value) at a client of the agent, against the same write to the
//     device's own update at a client of the device (goal <= 2). The light box answers an intensity write at once
//     with one update that carries the written value and nothing else changes it, so each round's update is told
//     apart from every other by its value, and the only difference between the two paths is the agent's hop. The
//     weather station's forced readings ("SIMULATOR_WEATHER") were left aside: the station re-publishes them with
//     its own periodic readings mixed in, which gives no clean pair of events to time. The hop alone (device update
//     to mirror update, both at one client) is printed beside it.
//   - forwarded write: "AUX_1_AUX_LIGHT_INTENSITY" and "AUX_2_AUX_POWER_OUTLET" written to the agent, until the
//     mirror's answer (the device's answer re-published) reaches the client, against the same writes sent to the
//     light box and the power box directly, until the device's answer (goal <= 2).
// The two sides take turns, round by round, so a machine whose load changes during the run weighs on both alike;
// the medians are compared. The four slots hold the light box, the power box, the weather station and the GPIO
// board, so the agent relays their periodic readings (currents every second, weather every 2 s) throughout.
//   bench_auxiliary_agent [--rounds N]   (N rounds a measurement, 300 by default)
#include "bench/libvelnor/BenchSupport.h"
#include "contract/AuxiliaryNames.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace bench;

namespace {

const std::string kAgent = "Auxiliary Agent";
const std::string kLightBox = "Light Box Simulator";
const std::string kPowerBox = "Power Box Simulator";
const std::string kWeather = "Weather Station Simulator";
const std::string kGpio = "GPIO Simulator";

const char *const kSimulatorModules[] = {"velnor_powerbox_simulator", "velnor_dewheater_simulator",
                                         "velnor_lightbox_simulator", "velnor_usbhub_simulator",
                                         "velnor_gpio_simulator",     "velnor_weather_simulator"};

// A client of the bus that records every definition and update with its arrival time and what tells one round's
// answer from another's: the first number item's value, or which switch items are on.
class Recorder
{
public:
    struct Seen
    {
        double time = 0;
        std::string device, property;
        velnor_property_state state = VELNOR_STATE_IDLE;
        double number = NAN;
        std::vector<std::string> on; // the switch items that are on
        std::vector<std::string> items;
    };

    Recorder()
    {
        std::snprintf(record_.name, sizeof record_.name, "bench auxiliary recorder");
        record_.version = VELNOR_VERSION_2_0;
        record_.define_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<Recorder *>(c->context)->seen(p);
            return VELNOR_OK;
        };
        record_.update_property = record_.define_property;
        record_.context = this;
        velnor_attach_client(&record_);
    }
    ~Recorder() { velnor_detach_client(&record_); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    size_t size()
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The first event from `from` on that `match` accepts; nothing after the timeout.
    bool waitFor(size_t from, const std::function<bool(const Seen &)> &match, Seen *found = nullptr,
                 int timeoutMs = 10000)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (match(events_[i])) {
                    if (found)
                        *found = events_[i];
                    return true;
                }
            return false;
        });
    }
    // The time of the first event from `from` on that `match` accepts; NaN after the timeout.
    double timeOf(size_t from, const std::function<bool(const Seen &)> &match, int timeoutMs = 10000)
    {
        Seen seen;
        return waitFor(from, match, &seen, timeoutMs) ? seen.time : NAN;
    }
    // The newest event of `device`'s `property`, if any.
    bool latest(const std::string &device, const std::string &property, Seen &out)
    {
        std::lock_guard lock(mutex_);
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->device == device && it->property == property) {
                out = *it;
                return true;
            }
        return false;
    }
    velnor_client *record() { return &record_; }

private:
    void seen(velnor_property *p)
    {
        Seen s{seconds(), p->device, p->name, p->state, NAN, {}, {}};
        for (int i = 0; i < p->count; ++i) {
            s.items.emplace_back(p->items[i].name);
            if (p->type == VELNOR_TYPE_NUMBER && std::isnan(s.number))
                s.number = p->items[i].number.value;
            else if (p->type == VELNOR_TYPE_SWITCH && p->items[i].sw.value)
                s.on.emplace_back(p->items[i].name);
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(s));
        changed_.notify_all();
    }

    velnor_client record_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> events_;
};

void writeSwitch(Recorder &r, const std::string &device, const std::string &property, const std::string &item,
                 bool on = true)
{
    const char *items[] = {item.c_str()};
    const bool values[] = {on};
    velnor_change_switch_property(r.record(), device.c_str(), property.c_str(), 1, items, values);
}

void writeNumber(Recorder &r, const std::string &device, const std::string &property, const char *item, double value)
{
    const char *items[] = {item};
    const double values[] = {value};
    velnor_change_number_property(r.record(), device.c_str(), property.c_str(), 1, items, values);
}

std::string slotList(int slot)
{
    return contract::kAuxListPrefix + std::to_string(slot) + "_LIST";
}

std::string mirror(int slot, const std::string &property)
{
    return "AUX_" + std::to_string(slot) + "_" + property;
}

bool hasItem(const Recorder::Seen &s, const std::string &item)
{
    return std::find(s.items.begin(), s.items.end(), item) != s.items.end();
}

bool isOn(const Recorder::Seen &s, const std::string &item)
{
    return std::find(s.on.begin(), s.on.end(), item) != s.on.end();
}

// Chooses `device` (the name the agent's lists give it) in `slot` of `agent`, once the list offers it, and waits
// for the mirror `probe` of it.
bool choose(Recorder &r, const std::string &agent, int slot, const std::string &device, const std::string &probe)
{
    const std::string list = slotList(slot);
    if (!r.waitFor(
                0,
                [&](const Recorder::Seen &s) { return s.device == agent && s.property == list && hasItem(s, device); },
                nullptr, 20000))
        return false;
    const size_t from = r.size();
    writeSwitch(r, agent, list, device);
    return r.waitFor(
            from, [&](const Recorder::Seen &s) { return s.device == agent && s.property == mirror(slot, probe); },
            nullptr, 20000);
}

struct Paths
{
    std::string agent, lightBox, powerBox; // the names this process's clients see
};

bool prepare(Recorder &r, const Paths &p)
{
    // The agent's lists name the devices as the agent sees them: without the host's suffix on its own server.
    return choose(r, p.agent, 1, kLightBox, "AUX_LIGHT_INTENSITY") &&
           choose(r, p.agent, 2, kPowerBox, "AUX_POWER_OUTLET") && choose(r, p.agent, 3, kWeather, "AUX_WEATHER") &&
           choose(r, p.agent, 4, kGpio, "AUX_GPIO_OUTLETS");
}

// A value of the light box's range that differs from the one before: 1 … 254 round and round.
double intensityOf(int round)
{
    return double(1 + round % 254);
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Medians
{
    double direct = NAN, through = NAN, hop = NAN;
};

// Relay: intensity writes to the light box directly; each round times the device's update and the mirror's update
// with the written value, from the write.
Medians relay(Recorder &r, const Paths &p, int rounds, int &valueRound)
{
    std::vector<double> direct, through, hop;
    for (int i = 0; i < rounds; ++i) {
        const double value = intensityOf(valueRound++);
        const size_t from = r.size();
        const double start = seconds();
        writeNumber(r, p.lightBox, "AUX_LIGHT_INTENSITY", "LIGHT_INTENSITY", value);
        const auto carries = [value](const std::string &device, const std::string &property) {
            return [=](const Recorder::Seen &s) {
                return s.device == device && s.property == property && s.number == value;
            };
        };
        const double atDevice = r.timeOf(from, carries(p.lightBox, "AUX_LIGHT_INTENSITY"));
        const double atMirror = r.timeOf(from, carries(p.agent, mirror(1, "AUX_LIGHT_INTENSITY")));
        if (std::isfinite(atDevice) && std::isfinite(atMirror)) {
            direct.push_back(atDevice - start);
            through.push_back(atMirror - start);
            hop.push_back(atMirror - atDevice);
        }
    }
    return {medianOf(direct), medianOf(through), medianOf(hop)};
}

// Forwarded intensity writes: to the device directly and to the agent's mirror, taking turns; each timed from the
// write to the answer with the written value at the same path's client. Both paths' updates reach the client in
// every round (a write to the device is mirrored, a write to the mirror reaches the device), so each round waits for
// both before the next write.
Medians forwardedIntensity(Recorder &r, const Paths &p, int rounds, int &valueRound)
{
    std::vector<double> direct, through;
    for (int i = 0; i < 2 * rounds; ++i) {
        const bool viaAgent = i % 2;
        const std::string device = viaAgent ? p.agent : p.lightBox;
        const std::string property = viaAgent ? mirror(1, "AUX_LIGHT_INTENSITY") : "AUX_LIGHT_INTENSITY";
        const double value = intensityOf(valueRound++);
        const size_t from = r.size();
        const double start = seconds();
        writeNumber(r, device, property, "LIGHT_INTENSITY", value);
        const double answered = r.timeOf(from, [&](const Recorder::Seen &s) {
            return s.device == device && s.property == property && s.number == value;
        });
        // The other path's copy, so that nothing of this round is still on its way at the next write.
        const std::string otherDevice = viaAgent ? p.lightBox : p.agent;
        const std::string otherProperty = viaAgent ? "AUX_LIGHT_INTENSITY" : mirror(1, "AUX_LIGHT_INTENSITY");
        r.timeOf(from, [&](const Recorder::Seen &s) {
            return s.device == otherDevice && s.property == otherProperty && s.number == value;
        });
        if (std::isfinite(answered))
            (viaAgent ? through : direct).push_back(answered - start);
    }
    return {medianOf(direct), medianOf(through), NAN};
}

// Forwarded outlet switches: outlet 8 of the power box on and off, to the device directly and to the agent's mirror
// in slot 2, taking turns, each timed from the write to the answer with the outlet in the written position.
Medians forwardedOutlet(Recorder &r, const Paths &p, int rounds)
{
    const std::string outlet = "OUTLET_8";
    std::vector<double> direct, through;
    bool on = true;
    for (int i = 0; i < 2 * rounds; ++i, on = !on) {
        const bool viaAgent = i % 2;
        const std::string device = viaAgent ? p.agent : p.powerBox;
        const std::string property = viaAgent ? mirror(2, "AUX_POWER_OUTLET") : "AUX_POWER_OUTLET";
        const std::string otherDevice = viaAgent ? p.powerBox : p.agent;
        const std::string otherProperty = viaAgent ? "AUX_POWER_OUTLET" : mirror(2, "AUX_POWER_OUTLET");
        const size_t from = r.size();
        const double start = seconds();
        writeSwitch(r, device, property, outlet, on);
        const auto inPlace = [&](const std::string &d, const std::string &n) {
            return [&, d, n](const Recorder::Seen &s) {
                return s.device == d && s.property == n && isOn(s, outlet) == on;
            };
        };
        const double answered = r.timeOf(from, inPlace(device, property));
        r.timeOf(from, inPlace(otherDevice, otherProperty));
        if (std::isfinite(answered))
            (viaAgent ? through : direct).push_back(answered - start);
    }
    return {medianOf(direct), medianOf(through), NAN};
}

void measureAll(Recorder &r, const Paths &p, int rounds, const char *where)
{
    int valueRound = 0;
    // A few rounds first, untimed: the first writes warm the caches and the threads of every path.
    relay(r, p, 10, valueRound);

    const Medians relayed = relay(r, p, rounds, valueRound);
    std::printf("Relay %s: a light box intensity write, to the device's update and to the mirror's:\n", where);
    printTime("write to the light box's update (direct)", relayed.direct);
    printTime("write to the mirror's update (through the agent)", relayed.through);
    printTime("the agent's hop: device update to mirror update", relayed.hop);
    printRatio((std::string("relay ") + where + ", agent / direct").c_str(), relayed.through / relayed.direct, "<=", 2);

    const Medians intensity = forwardedIntensity(r, p, rounds, valueRound);
    std::printf("Forwarded write %s, \"AUX_LIGHT_INTENSITY\":\n", where);
    printTime("to the light box, to its answer (direct)", intensity.direct);
    printTime("to \"AUX_1_AUX_LIGHT_INTENSITY\", to the mirror's answer", intensity.through);
    printRatio((std::string("intensity write ") + where + ", agent / direct").c_str(),
               intensity.through / intensity.direct, "<=", 2);

    const Medians outlet = forwardedOutlet(r, p, rounds);
    std::printf("Forwarded write %s, \"AUX_POWER_OUTLET\" \"OUTLET_8\" on and off:\n", where);
    printTime("to the power box, to its answer (direct)", outlet.direct);
    printTime("to \"AUX_2_AUX_POWER_OUTLET\", to the mirror's answer", outlet.through);
    printRatio((std::string("outlet write ") + where + ", agent / direct").c_str(), outlet.through / outlet.direct,
               "<=", 2);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 300;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(10, std::atoi(argv[++i]));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string base =
            (std::filesystem::temp_directory_path() / ("bench_auxiliary_agent_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(base + "/local");
    std::filesystem::create_directories(base + "/host");
    setenv("VELNOR_CACHE_BASE", (base + "/local").c_str(), 1);
    setenv("VELNOR_MODULE_PATH", buildPath("lib/velnor-y2").c_str(), 0);
    startLibrary();

    int result = 0;
    // ---- In process ---------------------------------------------------------------------------------------------
    {
        Recorder r;
        std::vector<velnor_driver_entry *> drivers;
        for (const char *module : kSimulatorModules) {
            velnor_driver_entry *entry = nullptr;
            if (velnor_load_driver(module, true, &entry) != VELNOR_OK) {
                std::fprintf(stderr, "%s did not load\n", module);
                return 1;
            }
            drivers.push_back(entry);
        }
        velnor_driver_entry *agent = nullptr;
        if (velnor_load_driver("velnor_agent_auxiliary", true, &agent) != VELNOR_OK) {
            std::fprintf(stderr, "the auxiliary agent did not load\n");
            return 1;
        }
        const Paths local{kAgent, kLightBox, kPowerBox};
        if (prepare(r, local)) {
            measureAll(r, local, rounds, "in process");
        } else {
            std::fprintf(stderr, "the agent did not take the simulators in its slots\n");
            result = 1;
        }
        velnor_remove_driver(agent);
        for (velnor_driver_entry *entry : drivers)
            velnor_remove_driver(entry);
    }

    // ---- Over TCP: the agent and the simulators in one velnor-host, this process a client of it ------------------
    if (result == 0) {
        std::vector<std::string> args;
        for (const char *module : kSimulatorModules)
            args.insert(args.end(), {"--module", module});
        args.insert(args.end(), {"--module", "velnor_agent_auxiliary"});
        velnortools::HostProcess host(buildPath("bin/velnor-host"), args, {"VELNOR_CACHE_BASE=" + base + "/host"});
        Recorder r;
        velnor_server_entry *server = nullptr;
        if (host.port() <= 0 || velnor_connect_server("", "127.0.0.1", host.port(), &server) != VELNOR_OK) {
            std::fprintf(stderr, "no server\n");
            result = 1;
        } else {
            const std::string suffix = " @ 127.0.0.1:" + std::to_string(host.port());
            const Paths remote{kAgent + suffix, kLightBox + suffix, kPowerBox + suffix};
            if (prepare(r, remote)) {
                measureAll(r, remote, rounds, "over TCP");
            } else {
                std::fprintf(stderr, "the remote agent did not take the simulators in its slots\n");
                result = 1;
            }
            velnor_disconnect_server(server);
        }
    }
    std::filesystem::remove_all(base);
    return result;
}
