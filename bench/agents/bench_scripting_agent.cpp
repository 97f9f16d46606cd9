// The scripting agent against a peer measured in the same run, on one in-process bus; prints
// the ratio:
//   - a script setting a number property 10,000 times (velnor.setNumbers in a loop, from the
//     execute write until the device has taken the last value), against the same loop in C++
//     through the bus library's client interface (velnor_change_number_property) to the same
//     device, timed the same way.
// The device answers every change with an update, as a driver does. Rounds take turns, the
// median of each side is compared.
//   bench_scripting_agent [--rounds N] [--writes N]
#include "bench/libvelnor/BenchSupport.h"
#include "contract/ScriptingNames.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace bench;

namespace {

constexpr const char *kAgent = "Scripting Agent";
constexpr const char *kSink = "Bench Sink";

// A device with one number, "VALUE" "X", that counts the changes it takes and answers each.
class Sink
{
public:
    Sink()
    {
        std::snprintf(device_.name, sizeof device_.name, "%s", kSink);
        device_.version = VELNOR_VERSION_2_0;
        device_.attach = [](velnor_device *self) {
            velnor_define_property(self, static_cast<Sink *>(self->context)->value_, nullptr);
            return VELNOR_OK;
        };
        device_.change_property = [](velnor_device *self, velnor_client *, velnor_property *request) {
            static_cast<Sink *>(self->context)->take(*request);
            return VELNOR_OK;
        };
        device_.context = this;
        value_ = velnor_init_number_property(kSink, "VALUE", "Main", "Value", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 1);
        velnor_init_number_item(&value_->items[0], "X", "X", "%.0f", 0, 1e9, 1, 0);
        velnor_attach_device(&device_);
    }
    ~Sink()
    {
        velnor_detach_device(&device_);
        velnor_release_property(value_);
    }

    uint64_t count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits until `count` changes have been taken in all; false after two minutes.
    bool waitCount(uint64_t count)
    {
        std::unique_lock lock(mutex_);
        return taken_.wait_for(lock, std::chrono::minutes(2), [&] { return count_ >= count; });
    }

private:
    void take(const velnor_property &request)
    {
        velnor_property_lock(value_);
        for (int i = 0; i < request.count; ++i)
            if (std::strcmp(request.items[i].name, "X") == 0)
                value_->items[0].number.value = request.items[i].number.value;
        value_->state = VELNOR_STATE_OK;
        velnor_property_unlock(value_);
        velnor_update_property(&device_, value_, nullptr);
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        taken_.notify_all();
    }

    velnor_device device_{};
    velnor_property *value_ = nullptr;
    std::mutex mutex_;
    std::condition_variable taken_;
    uint64_t count_ = 0;
};

velnor_client makeClient()
{
    velnor_client client{};
    std::snprintf(client.name, sizeof client.name, "bench client");
    client.version = VELNOR_VERSION_2_0;
    client.define_property = [](velnor_client *, velnor_device *, velnor_property *, const char *) {
        return VELNOR_OK;
    };
    client.update_property = [](velnor_client *, velnor_device *, velnor_property *, const char *) {
        return VELNOR_OK;
    };
    client.delete_property = [](velnor_client *, velnor_device *, velnor_property *, const char *) {
        return VELNOR_OK;
    };
    return client;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5, writes = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--writes") == 0)
            writes = std::max(1, std::atoi(argv[++i]));
    }

    const std::string base =
            (std::filesystem::temp_directory_path() / ("bench_scripting_agent_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(base);
    setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
    setenv("VELNOR_MODULE_PATH", buildPath("lib/velnor-y2").c_str(), 0);
    startLibrary();

    Sink sink;
    velnor_client client = makeClient();
    velnor_attach_client(&client);
    velnor_driver_entry *agent = nullptr;
    if (velnor_load_driver("velnor_agent_scripting", true, &agent) != VELNOR_OK) {
        std::fprintf(stderr, "the scripting agent did not load\n");
        return 1;
    }
    const std::string script = "for (var i = 1; i <= " + std::to_string(writes) +
                               "; ++i)\n    velnor.setNumbers('Bench Sink', 'VALUE', {X: i});\n";
    {
        const char *items[] = {"NAME", "SCRIPT"};
        const char *values[] = {"bench", script.c_str()};
        // The agent may still be attaching: the write is repeated until the script is there.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (velnor_change_text_property(&client, kAgent, contract::kScriptingAddScript, 2, items, values) ==
                VELNOR_OK)
                break;
            usleep(50000);
        }
        usleep(200000);
    }

    std::vector<double> scripted, direct;
    for (int round = 0; round < rounds; ++round) {
        uint64_t target = sink.count() + uint64_t(writes);
        double start = seconds();
        const char *item = "AGENT_SCRIPTING_SCRIPT_1";
        const bool on = true;
        velnor_change_switch_property(&client, kAgent, contract::kScriptingExecuteScript, 1, &item, &on);
        if (!sink.waitCount(target)) {
            std::fprintf(stderr, "the script's writes did not all arrive\n");
            return 1;
        }
        scripted.push_back(seconds() - start);
        usleep(100000); // the run's end reported before the next round

        target = sink.count() + uint64_t(writes);
        start = seconds();
        const char *x = "X";
        for (int i = 1; i <= writes; ++i) {
            const double value = i;
            velnor_change_number_property(&client, kSink, "VALUE", 1, &x, &value);
        }
        if (!sink.waitCount(target)) {
            std::fprintf(stderr, "the C++ loop's writes did not all arrive\n");
            return 1;
        }
        direct.push_back(seconds() - start);
    }
    const double s = median(scripted), d = median(direct);
    std::printf("%d writes, median of %d rounds\n", writes, rounds);
    printTime("script loop (execute to last value taken)", s);
    printTime("C++ loop through the client interface", d);
    printRatio("script / C++ loop", s / d, "<=", 3);

    velnor_remove_driver(agent);
    velnor_detach_client(&client);
    std::filesystem::remove_all(base);
    return 0;
}
