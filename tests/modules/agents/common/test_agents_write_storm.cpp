// Every agent of a velnor-host, beside the simulators, written to at random by several plain INDI clients over
// 127.0.0.1 at once: valid and invalid writes built from the definitions each client receives (devices chosen and
// let go, starts, pauses, aborts, uploads, downloads and deletes by listed and made-up names, numbers in and out of
// range, texts, switches by names the vector lacks, vectors of the wrong type, read-only properties). The host runs
// the test build's sanitizers, which end it at their first report; it must come through alive, with every agent
// still answering a write, and stop cleanly. The seed is printed; VELNOR_TEST_SEED=<n> repeats its writes.
//
// One client also walks the path a batch takes when its camera is let go mid-run and the run is then aborted: the
// abort ends the run, the run's end removes the properties of the run, among them the one whose write is being
// handled.

#include "contract/AgentNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace contract = velnor::contract;

namespace {

using namespace std::chrono_literals;

constexpr const char *kAgents[] = {"Imager Agent", "Guider Agent",    "Mount Agent",    "Astrometry Agent",
                                   "ASTAP Agent",  "Auxiliary Agent", "Scripting Agent"};

constexpr const char *kModules[] = {
        "velnor_ccd_simulator",      "velnor_dslr_simulator",     "velnor_shutter_simulator",
        "velnor_mount_simulator",    "velnor_dome_simulator",     "velnor_gps_simulator",
        "velnor_rotator_simulator",  "velnor_lightbox_simulator", "velnor_weather_simulator",
        "velnor_powerbox_simulator", "velnor_agent_imager",       "velnor_agent_guider",
        "velnor_agent_mount",        "velnor_agent_astrometry",   "velnor_agent_astap",
        "velnor_agent_auxiliary",    "velnor_agent_scripting"};

constexpr int kClients = 4;
constexpr int kWritesPerClient = 1000;

std::string unescape(const std::string &text)
{
    static const std::pair<const char *, char> kEntities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto &[entity, c] : kEntities)
                if (text.compare(i, std::strlen(entity), entity) == 0) {
                    out += c;
                    i += std::strlen(entity);
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// One start tag of the stream: its name and attributes.
struct Tag
{
    std::string name;
    std::map<std::string, std::string> attributes;

    std::string operator[](const std::string &key) const
    {
        auto it = attributes.find(key);
        return it == attributes.end() ? std::string() : it->second;
    }
};

// Start tags out of an INDI stream as it arrives, whatever lies between them (BLOB text, values): the stream has no
// root, and a reader of whole documents stops at the first thing it does not like.
class TagScanner
{
public:
    template<typename Each>
    void feed(const char *bytes, size_t size, Each each)
    {
        pending_.append(bytes, size);
        size_t at = 0;
        for (;;) {
            const size_t open = pending_.find('<', at);
            if (open == std::string::npos) {
                at = pending_.size();
                break;
            }
            const size_t close = pending_.find('>', open);
            if (close == std::string::npos) {
                at = open;
                break;
            }
            if (pending_[open + 1] != '/' && pending_[open + 1] != '?')
                each(parse(pending_.substr(open + 1, close - open - 1)));
            at = close + 1;
        }
        pending_.erase(0, at);
    }

private:
    static Tag parse(const std::string &inside)
    {
        Tag tag;
        size_t i = 0;
        while (i < inside.size() && !std::isspace(static_cast<unsigned char>(inside[i])) && inside[i] != '/')
            tag.name += inside[i++];
        while (i < inside.size()) {
            while (i < inside.size() && (std::isspace(static_cast<unsigned char>(inside[i])) || inside[i] == '/'))
                ++i;
            const size_t eq = inside.find('=', i);
            if (eq == std::string::npos || eq + 1 >= inside.size())
                break;
            const char quote = inside[eq + 1];
            const size_t end = inside.find(quote, eq + 2);
            if (end == std::string::npos)
                break;
            tag.attributes[inside.substr(i, eq - i)] = unescape(inside.substr(eq + 2, end - eq - 2));
            i = end + 1;
        }
        return tag;
    }

    std::string pending_;
};

// A property as a client learnt it from its definition.
struct Known
{
    std::string device, name;
    char type = 'T'; // T, N, S, L, B
    std::string perm;
    std::string rule;
    struct Item
    {
        std::string name;
        double min = 0, max = 0;
    };
    std::vector<Item> items;
};

// A plain INDI client on a socket of its own; what it learns of the agents' properties drives its writes.
class StormClient
{
public:
    StormClient(int port, uint64_t seed, int index)
        : port_(port)
        , index_(index)
        , random_(seed)
    {
        connect();
    }
    ~StormClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void run(int writes)
    {
        for (int step = 0; step < writes && !failed_; ++step) {
            pump(0);
            if (index_ == 0 && step % 25 == 0)
                abortWithTheCameraGone();
            else
                send(randomWrite());
            pump(int(random_() % 6));
        }
    }

    int writesTo(const std::string &device) const
    {
        auto it = writesTo_.find(device);
        return it == writesTo_.end() ? 0 : it->second;
    }
    int reconnects() const { return reconnects_; }
    int scenarios() const { return scenarios_; }
    bool failed() const { return failed_; }

    // Reads until `done` holds for a start tag (true), or `limit` passes or the peer closes (false).
    template<typename Done>
    bool readUntil(Done done, std::chrono::milliseconds limit)
    {
        bool found = false;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!found && std::chrono::steady_clock::now() < until) {
            if (!readOnce(100, [&](const Tag &tag) { found = found || done(tag); }))
                return false;
        }
        return found;
    }

    bool send(const std::string &xml)
    {
        size_t sent = 0;
        while (sent < xml.size()) {
            const ssize_t n = ::send(fd_, xml.data() + sent, xml.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                // Cut off by the server (a client that falls behind may be): start again as a new client.
                if (!reconnect())
                    return false;
                return true;
            }
            sent += size_t(n);
        }
        return true;
    }

    bool defined(const std::string &device, const std::string &name) const
    {
        return known_.count(device + "." + name) > 0;
    }

private:
    void connect()
    {
        fd_ = velnortools::connectLoopback(port_);
        scanner_ = TagScanner();
        known_.clear();
        if (fd_ < 0)
            return;
        // Half the clients speak INDI 1.7, the others our 2.0; one also takes the imager's BLOBs (frames and
        // downloads; the cameras' own frames would only cost time).
        send(index_ % 2 ? "<getProperties version=\"1.7\"/>\n" : "<getProperties version=\"2.0\"/>\n");
        if (index_ == 1)
            send("<enableBLOB device=\"Imager Agent\">Also</enableBLOB>\n");
    }

    bool reconnect()
    {
        ::close(fd_);
        fd_ = -1;
        ++reconnects_;
        connect();
        if (fd_ < 0)
            failed_ = true;
        return fd_ >= 0;
    }

    void pump(int waitMilliseconds)
    {
        readOnce(waitMilliseconds, [](const Tag &) {});
    }

    template<typename Each>
    bool readOnce(int waitMilliseconds, Each each)
    {
        pollfd p{fd_, POLLIN, 0};
        int wait = waitMilliseconds;
        while (::poll(&p, 1, wait) > 0) {
            char buffer[1 << 16];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                reconnect();
                return false;
            }
            scanner_.feed(buffer, size_t(n), [&](const Tag &tag) {
                learn(tag);
                each(tag);
            });
            wait = 0;
        }
        return true;
    }

    void learn(const Tag &tag)
    {
        const std::string &n = tag.name;
        if (n.rfind("def", 0) == 0 && n.size() > 9 && n.compare(n.size() - 6, 6, "Vector") == 0) {
            Known property;
            property.device = tag["device"];
            property.name = tag["name"];
            property.type = n[3];
            property.perm = tag["perm"];
            property.rule = tag["rule"];
            current_ = property.device + "." + property.name;
            known_[current_] = property;
        } else if (n == "defText" || n == "defNumber" || n == "defSwitch" || n == "defLight" || n == "defBLOB") {
            auto it = known_.find(current_);
            if (it == known_.end())
                return;
            Known::Item item;
            item.name = tag["name"];
            item.min = std::atof(tag["min"].c_str());
            item.max = std::atof(tag["max"].c_str());
            it->second.items.push_back(item);
        } else if (n == "delProperty") {
            const std::string device = tag["device"], name = tag["name"];
            for (auto it = known_.begin(); it != known_.end();)
                if (it->second.device == device && (name.empty() || it->second.name == name))
                    it = known_.erase(it);
                else
                    ++it;
        }
    }

    template<typename T>
    const T &pick(const std::vector<T> &from)
    {
        return from[random_() % from.size()];
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    std::string randomText()
    {
        static const std::vector<std::string> odd = {
                "",     " ",  "NONE", "..", "é°µ", "&<>\"'", std::string(300, 'x'), "Camera Simulator",
                "%s%n", "-1", "1e309"};
        if (chance(0.3))
            return pick(odd);
        // Names the agents list (files to download or delete, devices) as often as made-up ones.
        if (chance(0.4) && !listedNames_.empty())
            return pick(listedNames_);
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-. ";
        std::string text(random_() % 24, ' ');
        for (char &c : text)
            c = kLetters[random_() % (sizeof kLetters - 1)];
        return text;
    }

    std::string randomNumber(const Known::Item &item)
    {
        double value = 0;
        switch (random_() % 8) {
        case 0: value = item.min; break;
        case 1: value = item.max; break;
        case 2: value = std::numeric_limits<double>::quiet_NaN(); break;
        case 3: value = item.max + 1 + double(random_() % 1000); break;
        case 4: value = item.min - 1 - double(random_() % 1000); break;
        case 5: value = std::numeric_limits<double>::infinity(); break;
        default:
            // Within the range, near its low end: short exposures and delays keep the runs going.
            value = item.min +
                    std::min(item.max - item.min, 5.0) * std::uniform_real_distribution<double>(0, 1)(random_);
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.10g", value);
        return text;
    }

    std::string randomBlob()
    {
        static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text((random_() % 512) * 4, 'A');
        for (char &c : text)
            c = kBase64[random_() % 64];
        if (chance(0.03))
            text = "SIMPLE not base64 !!"; // refused by the server as damaged
        return text;
    }

    // A write to a property of an agent: mostly well formed, often not.
    std::string randomWrite()
    {
        std::vector<const Known *> agents;
        listedNames_.clear();
        for (const auto &[key, property] : known_) {
            if (property.device.find("Agent") == std::string::npos)
                continue;
            agents.push_back(&property);
            if (property.type == 'S')
                for (const Known::Item &item : property.items)
                    listedNames_.push_back(item.name);
        }
        if (agents.empty())
            return "<getProperties version=\"2.0\"/>\n";
        const Known &property = *pick(agents);
        ++writesTo_[property.device];

        char type = property.type;
        if (chance(0.06))
            type = "TNSB"[random_() % 4]; // a vector of another type
        if (type == 'L')
            type = 'S';
        const std::string vector = type == 'T' ? "Text" : type == 'N' ? "Number" : type == 'S' ? "Switch" : "BLOB";

        std::vector<std::string> names;
        for (const Known::Item &item : property.items)
            names.push_back(item.name);
        if (names.empty() || chance(0.08))
            names.push_back(chance(0.5) ? "NO_SUCH_ITEM" : randomText());

        std::string xml = "<new" + vector + "Vector device=\"" + escape(property.device) + "\" name=\"" +
                          escape(property.name) + "\">";
        auto one = [&](const std::string &name, const std::string &value, const Known::Item *item) {
            if (type == 'B') {
                const std::string bytes = randomBlob();
                const char *formats[] = {".fits", ".fit", ".jpg", ".xisf", ".fits.fz", ".zzz", ""};
                xml += "<oneBLOB name=\"" + escape(name) + "\" size=\"" + std::to_string(bytes.size() / 4 * 3) +
                       "\" format=\"" + formats[random_() % std::size(formats)] + "\">" + bytes + "</oneBLOB>";
                return;
            }
            (void)item;
            xml += "<one" + vector + " name=\"" + escape(name) + "\">" + escape(value) + "</one" + vector + ">";
        };
        if (type == 'S') {
            // One item on (a choice), at times off, at times several.
            const int count = chance(0.15) ? int(random_() % names.size()) + 1 : 1;
            for (int i = 0; i < count; ++i)
                one(pick(names), chance(0.8) ? "On" : "Off", nullptr);
        } else {
            for (const std::string &name : names) {
                if (chance(0.3) && names.size() > 1)
                    continue; // not every item
                const Known::Item *item = nullptr;
                for (const Known::Item &i : property.items)
                    if (i.name == name)
                        item = &i;
                const std::string value =
                        type == 'N' ? (item ? randomNumber(*item) : std::string(chance(0.5) ? "12" : "twelve"))
                                    : randomText();
                one(name, value, item);
            }
        }
        xml += "</new" + vector + "Vector>\n";
        return xml;
    }

    // A batch started, its camera let go while it runs, then aborted. The steps go as one burst behind each other;
    // until the run's properties are there the camera is chosen first.
    void abortWithTheCameraGone()
    {
        if (!defined("Imager Agent", contract::kStartProcess)) {
            send("<newSwitchVector device=\"Imager Agent\" name=\"FILTER_CCD_LIST\">"
                 "<oneSwitch name=\"Camera Simulator\">On</oneSwitch></newSwitchVector>\n");
            return;
        }
        ++scenarios_;
        send("<newNumberVector device=\"Imager Agent\" name=\"AGENT_IMAGER_BATCH\">"
             "<oneNumber name=\"EXPOSURE\">0.5</oneNumber><oneNumber name=\"COUNT\">3</oneNumber>"
             "<oneNumber name=\"DELAY\">0</oneNumber></newNumberVector>\n"
             "<newSwitchVector device=\"Imager Agent\" name=\"AGENT_START_PROCESS\">"
             "<oneSwitch name=\"EXPOSURE\">On</oneSwitch></newSwitchVector>\n");
        pump(int(random_() % 40));
        send("<newSwitchVector device=\"Imager Agent\" name=\"FILTER_CCD_LIST\">"
             "<oneSwitch name=\"NONE\">On</oneSwitch></newSwitchVector>\n"
             "<newSwitchVector device=\"Imager Agent\" name=\"AGENT_ABORT_PROCESS\">"
             "<oneSwitch name=\"ABORT\">On</oneSwitch></newSwitchVector>\n");
    }

    int port_;
    int index_;
    int fd_ = -1;
    std::mt19937_64 random_;
    TagScanner scanner_;
    std::map<std::string, Known> known_;
    std::string current_;
    std::vector<std::string> listedNames_;
    std::map<std::string, int> writesTo_;
    int reconnects_ = 0;
    int scenarios_ = 0;
    bool failed_ = false;
};

// Where a host that hangs is stuck: the stacks of its threads, taken with gdb, in the test's output.
void printStacks(pid_t pid)
{
    std::fflush(stdout);
    const std::string command = "timeout 60 gdb -batch -nx -iex 'set debuginfod enabled off' -ex 'set pagination off' "
                                "-ex 'thread apply all bt' -p " +
                                std::to_string(pid) + " 2>&1 | grep -v -e '^\\[New LWP' -e '^warning: .*debug'";
    if (std::system(command.c_str()) != 0)
        std::printf("gdb could not show the stacks of velnor-host\n");
}

uint64_t stormSeed()
{
    if (const char *given = std::getenv("VELNOR_TEST_SEED"); given && *given)
        return std::strtoull(given, nullptr, 10);
    return std::random_device()();
}

TEST(AgentsWriteStorm, EveryAgentComesThroughRandomWritesFromSeveralClientsAtOnce)
{
    const uint64_t seed = stormSeed();
    std::printf("seed %llu (VELNOR_TEST_SEED=%llu repeats the writes)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));

    const std::string base = bustest::scratchFolder("agents-write-storm");
    std::vector<std::string> args;
    for (const char *module : kModules) {
        args.push_back("--module");
        args.push_back(module);
    }
    bustest::Host host(args, {"VELNOR_CACHE_BASE=" + base});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";

    // Every agent is there before the storm begins.
    {
        StormClient first(host.port(), seed, 9);
        std::set<std::string> agents;
        ASSERT_TRUE(first.readUntil(
                [&](const Tag &tag) {
                    if (tag.name == "defTextVector" && tag["name"] == "INFO")
                        agents.insert(tag["device"]);
                    return std::all_of(std::begin(kAgents), std::end(kAgents),
                                       [&](const char *agent) { return agents.count(agent) > 0; });
                },
                60s))
                << "not every agent was defined";
    }

    std::vector<std::unique_ptr<StormClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<StormClient>(host.port(), seed + uint64_t(i), i));
    std::vector<std::thread> threads;
    for (auto &client : clients)
        threads.emplace_back([&client] { client->run(kWritesPerClient); });
    for (std::thread &thread : threads)
        thread.join();

    ASSERT_FALSE(host.process().waitForExit(0ms)) << "velnor-host ended during the writes (see its report above)";
    for (const auto &client : clients)
        EXPECT_FALSE(client->failed()) << "a client could no longer connect";
    for (const char *agent : kAgents) {
        int writes = 0;
        for (const auto &client : clients)
            writes += client->writesTo(agent);
        EXPECT_GT(writes, 50) << agent << " was hardly written to";
    }
    EXPECT_GT(clients[0]->scenarios(), 0) << "no batch was aborted with its camera gone";
    std::printf("aborted with the camera gone: %d; reconnects:", clients[0]->scenarios());
    for (const auto &client : clients)
        std::printf(" %d", client->reconnects());
    std::printf("\n");

    // Every agent still answers: a write to its read-only "INFO" comes back refused, from its strand.
    StormClient last(host.port(), seed, 8);
    ASSERT_TRUE(last.readUntil([](const Tag &tag) { return tag.name == "defTextVector"; }, 60s));
    for (const char *agent : kAgents) {
        SCOPED_TRACE(agent);
        ASSERT_TRUE(last.send(std::string("<newTextVector device=\"") + agent +
                              "\" name=\"INFO\"><oneText name=\"DEVICE_NAME\">x</oneText></newTextVector>\n"));
        const bool answered = last.readUntil(
                [&](const Tag &tag) {
                    return tag.name == "setTextVector" && tag["device"] == agent && tag["name"] == "INFO" &&
                           tag["state"] == "Alert";
                },
                120s);
        EXPECT_TRUE(answered) << "no answer: the agent hangs";
        if (!answered) {
            printStacks(host.process().pid());
            return;
        }
    }

    // And it stops as a user stops it, every module shut down, nothing reported on the way out. On two
    // loaded cores its exit, with the sanitizers' checks at exit, has taken over a minute and then ended
    // cleanly: the wait is for the exit, not a measure of it (the time is printed).
    const auto stopping = std::chrono::steady_clock::now();
    host.process().signal(SIGTERM);
    const auto status = host.process().waitForExit(180s);
    std::printf("velnor-host stopped after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count());
    if (!status)
        printStacks(host.process().pid());
    ASSERT_TRUE(status) << "velnor-host did not stop";
    EXPECT_EQ(*status, 0) << "velnor-host did not stop cleanly (see its report above)";
}

} // namespace
