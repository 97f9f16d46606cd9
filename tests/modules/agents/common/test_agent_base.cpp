// The skeleton every agent starts and stops through, on the in-process bus and seen by real clients:
// its hooks in their order and on their threads, "INFO" defined first and deleted last around what the
// agent defines and tears down, and the settings file's warning (to the clients there now, in the
// agent's line style, and with "INFO" to a client that comes later) and a failed save's.
#include "modules/agents/common/AgentBase.h"

#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

using velnor::agents::AgentBase;
using velnor::devices::Property;

namespace agent_base_test {

const std::string agentName = "Probe Agent";

using testsupport::ScopedEnv;

// An agent with two properties of its own: "KEPT", left to the device's detach, and "TORN", deleted
// by its tearDown() as agents delete their lists. Each hook notes its name and whether it ran on
// the strand.
class ProbeAgent final : public AgentBase
{
public:
    struct Call
    {
        std::string hook;
        bool onStrand = false;
        bool operator==(const Call &) const = default;
    };

    explicit ProbeAgent(LineStyle lines)
        : AgentBase({.deviceName = agentName, .version = "1.0", .dataName = "probe", .lines = lines})
    {}
    ~ProbeAgent() override { shutdown(); }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    QString folder() const { return dataFolder(); }
    void saveOnStrand()
    {
        strand_.sync([this] { saveConfig(); });
    }

private:
    void note(const char *hook)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({hook, strand_.isCurrent()});
    }

    void prepare() override { note("prepare"); }
    void defineProperties() override
    {
        note("defineProperties");
        device_.add(Property::texts(agentName, "KEPT", "Main", "Kept", VELNOR_PERM_RO, {{"TEXT", "Text", ""}}));
        device_.add(Property::texts(agentName, "TORN", "Main", "Torn", VELNOR_PERM_RO, {{"TEXT", "Text", ""}}));
    }
    void announce(const std::string &settingsWarning) override
    {
        note("announce");
        AgentBase::announce(settingsWarning);
    }
    void started() override { note("started"); }
    void stopping() override { note("stopping"); }
    void tearDown() override
    {
        note("tearDown");
        device_.remove("TORN");
    }
    void stopWorkers() override { note("stopWorkers"); }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// What `client` saw of the agent of one kind ("define", "delete", "message"): names, or messages.
std::vector<std::string> namesOf(const bustest::TestClient &client, const std::string &kind)
{
    std::vector<std::string> out;
    for (const bustest::Seen &s : client.seen())
        if (s.device == agentName && s.kind == kind)
            out.push_back(kind == "message" ? s.message : s.name);
    return out;
}

std::optional<std::string> infoNotice(const bustest::TestClient &client)
{
    for (const bustest::Seen &s : client.seen())
        if (s.device == agentName && s.kind == "define" && s.name == "INFO")
            return s.message;
    return std::nullopt;
}

class AgentBaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bustest::startLibrary();
        ASSERT_TRUE(scratch_.isValid());
        cache_.emplace("VELNOR_CACHE_BASE", scratch_.path());
    }

    QString settingsFile() const { return scratch_.path() + QStringLiteral("/agents/probe/config.json"); }

    QTemporaryDir scratch_;
    std::optional<ScopedEnv> cache_;
};

} // namespace agent_base_test
using namespace agent_base_test;

// attach() runs prepare off the strand, then on it the agent's definitions, its start lines and, once
// the bus is seen, started(); shutdown() runs stopping off the strand, the last work on it, and the
// workers' stop after it, once. The clients see "INFO" first and last around the agent's own.
TEST_F(AgentBaseTest, StartsAndStopsInOneOrderWithInfoFirstAndLast)
{
    using Call = ProbeAgent::Call;
    bustest::TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    ProbeAgent agent(AgentBase::LineStyle::Named);
    ASSERT_EQ(agent.attach(), VELNOR_OK);
    EXPECT_EQ(agent.folder(), scratch_.path() + QStringLiteral("/agents/probe"));
    EXPECT_EQ(
            agent.calls(),
            (std::vector<Call>{{"prepare", false}, {"defineProperties", true}, {"announce", true}, {"started", true}}));
    ASSERT_TRUE(client.waitFor("define", agentName, "TORN"));
    EXPECT_EQ(namesOf(client, "define"), (std::vector<std::string>{"INFO", "KEPT", "TORN"}));
    EXPECT_EQ(infoNotice(client), "") << "a first start has nothing to say";
    EXPECT_EQ(namesOf(client, "message"), std::vector<std::string>{});

    agent.shutdown();
    agent.shutdown();
    EXPECT_EQ(agent.calls(), (std::vector<Call>{{"prepare", false},
                                                {"defineProperties", true},
                                                {"announce", true},
                                                {"started", true},
                                                {"stopping", false},
                                                {"tearDown", true},
                                                {"stopWorkers", false}}));
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice(agentName); }));
    EXPECT_EQ(namesOf(client, "delete"), (std::vector<std::string>{"TORN", "KEPT", "INFO"}));
}

// A damaged settings file: the agent starts from the defaults and says why, in its line style, to the
// clients there, and with every definition of "INFO" to those that come later. A save that fails is
// said in the same style.
TEST_F(AgentBaseTest, SaysWhyItsSettingsStartFromTheDefaultsAndWhyTheyWereNotSaved)
{
    struct Case
    {
        AgentBase::LineStyle lines;
        std::string prefix;      // before each line
        std::string notSavedTag; // before "settings not saved: "
    };
    const Case cases[] = {
            {AgentBase::LineStyle::Named, agentName + ": ", ""},
            {AgentBase::LineStyle::Plain, "", "Warning: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix.empty() ? "plain" : "named");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(settingsFile()).path()));
        QFile::remove(settingsFile());
        QFile::remove(settingsFile() + QStringLiteral(".bad"));
        {
            QFile damaged(settingsFile());
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
            damaged.write(R"({"mode": "LO)");
        }

        bustest::TestClient early;
        ASSERT_EQ(early.attach(), VELNOR_OK);
        ProbeAgent agent(c.lines);
        ASSERT_EQ(agent.attach(), VELNOR_OK);
        ASSERT_TRUE(early.waitFor("message", agentName));
        const std::vector<std::string> said = namesOf(early, "message");
        ASSERT_EQ(said.size(), 1u);
        const std::string warning = "Warning: settings start from their defaults: ";
        EXPECT_EQ(said[0].rfind(c.prefix + warning, 0), 0u) << said[0];
        EXPECT_NE(said[0].find("config.json.bad"), std::string::npos) << said[0];

        bustest::TestClient late("late client");
        ASSERT_EQ(late.attach(), VELNOR_OK);
        ASSERT_TRUE(late.waitFor("define", agentName, "INFO"));
        EXPECT_EQ(infoNotice(late), said[0].substr(c.prefix.size()));
        EXPECT_EQ(infoNotice(early), infoNotice(late));

        // A folder in the file's place: the rename over it fails.
        ASSERT_TRUE(QDir().mkpath(settingsFile() + QStringLiteral("/inside")));
        agent.saveOnStrand();
        ASSERT_TRUE(early.waitFor("message", agentName, "", 2));
        const std::string notSaved = namesOf(early, "message").back();
        EXPECT_EQ(notSaved.rfind(c.prefix + c.notSavedTag + "settings not saved: cannot write ", 0), 0u) << notSaved;
        agent.shutdown();
        ASSERT_TRUE(QDir(settingsFile()).removeRecursively());
    }
}
