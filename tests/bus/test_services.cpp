// The started wrapper with Bonjour browsing, against the suite's loopback-only avahi-daemon and
// Debian's indiserver announced as another instance's service.

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "platform/bonjour/Bonjour.h"
#include "tests/bus/BusFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace bustest;

namespace {

const QString ownName = QStringLiteral("bonjour-bus-%1").arg(::getpid());

class ServicesEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_bundle = std::make_unique<TestBundle>(QStringLiteral("<drivers/>"), QStringList{});
        defaults().setObject(QStringLiteral("velnorServiceName"), ownName);
        defaults().setObject(QStringLiteral("velnorLogLevel"), 1);
        startWrapper(true);
        ASSERT_TRUE(waitUntil([] { return velnor_get_server_tcp_port() != 0; }));
    }

private:
    std::unique_ptr<TestBundle> m_bundle;
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new ServicesEnvironment);

bool daemonRuns()
{
    return waitUntil([] { return bonjourAvailable(); }, std::chrono::seconds(3));
}

// The test runner says so when it started its loopback avahi-daemon (scripts/test-isolated.sh);
// a Bonjour test then fails when it cannot reach the daemon, and skips only where none was started.
bool runnerStartedDaemon()
{
    return !qEnvironmentVariableIsEmpty("VELNOR_TEST_AVAHI");
}

bool listed(const QString &name)
{
    for (const QPointer<BonjourService> &s : wrapper().services) {
        if (s && s->name() == name)
            return true;
    }
    return false;
}

bool connectedTo(const QString &name)
{
    for (const auto &[service, entry] : wrapper().servers) {
        if (service->name() == name && entry)
            return true;
    }
    return false;
}

TEST(Services, ClientLinesAppearAtLogLevelOne)
{
    // Started at level 1: the client's attach and the server's client count are logged in orange.
    const auto seen = [](const QString &text) {
        const std::optional<Message> m = Recorder::message(text);
        return m && m->color == systemOrangeColor() && !m->speak;
    };
    ASSERT_TRUE(waitUntil([&] { return seen(QStringLiteral("VELNOR Client attached...")); }));
    ASSERT_TRUE(waitUntil([&] { return seen(QStringLiteral("0 clients connected")); }));
}

TEST(Services, TheLocalServerIsPublishedAndItsOwnServiceIgnored)
{
    if (!daemonRuns()) {
        ASSERT_FALSE(runnerStartedDaemon()) << "the test runner's avahi-daemon does not answer";
        GTEST_SKIP() << "no avahi-daemon";
    }
    BonjourBrowser browser;
    BonjourService *own = nullptr;
    QObject::connect(&browser, &BonjourBrowser::serviceFound, [&](BonjourService *s) {
        if (s->name() == ownName)
            own = s;
    });
    browser.start(QStringLiteral("_velnor._tcp"), QStringLiteral("local."));
    ASSERT_TRUE(waitUntil([&] { return own != nullptr; }));
    bool resolved = false;
    QObject::connect(own, &BonjourService::resolved, [&] { resolved = true; });
    own->resolve(5000);
    ASSERT_TRUE(waitUntil([&] { return resolved; }));
    EXPECT_EQ(own->port(), velnor_get_server_tcp_port());
    // The wrapper's browser saw it too, and ignored it.
    EXPECT_FALSE(listed(ownName));
}

TEST(Services, AnotherInstancesServiceIsFoundConnectedAndLost)
{
    if (!daemonRuns()) {
        ASSERT_FALSE(runnerStartedDaemon()) << "the test runner's avahi-daemon does not answer";
        GTEST_SKIP() << "no avahi-daemon";
    }
    IndiServer server({QStringLiteral("indi_simulator_ccd")});
    ASSERT_TRUE(waitForListener(server.port()));
    const QString other = QStringLiteral("other-%1").arg(::getpid());
    const QString remote = QStringLiteral("CCD Simulator @ ") + other;

    // The same server announced under our own name is ignored under either type.
    BonjourPublication impostor;
    impostor.publish(ownName, QStringLiteral("_indi._tcp"), server.port());
    BonjourPublication announced;
    announced.publish(other, QStringLiteral("_indi._tcp"), server.port());

    ASSERT_TRUE(waitUntil([&] { return connectedTo(other); }));
    ASSERT_TRUE(waitUntil([&] { return findProperty(remote, QStringLiteral("CONNECTION")) != nullptr; }));
    EXPECT_EQ(wrapper().devices.value(remote)->remoteSuffix(), QStringLiteral(" @ ") + other);
    serverAliases().insert(other, QStringLiteral("Roof"));
    EXPECT_EQ(wrapper().devices.value(remote)->description(), QStringLiteral("CCD Simulator @ Roof"));
    serverAliases().remove(other);
    EXPECT_FALSE(listed(ownName));

    announced.stop();
    ASSERT_TRUE(waitUntil([&] { return !listed(other); }));
    EXPECT_FALSE(connectedTo(other));
    ASSERT_TRUE(waitUntil([&] { return !wrapper().devices.contains(remote); }));
    EXPECT_FALSE(wrapper().devices.contains(QStringLiteral("CCD Simulator @ ") + ownName));
}

TEST(Services, AServiceLostWhileConnectingIsDisconnectedOnceConnected)
{
    if (!daemonRuns()) {
        ASSERT_FALSE(runnerStartedDaemon()) << "the test runner's avahi-daemon does not answer";
        GTEST_SKIP() << "no avahi-daemon";
    }
    velnor_set_log_level(2);
    const int port = freePort();
    const QString late = QStringLiteral("late-%1").arg(::getpid());
    const QString retrying = QStringLiteral("Failed to connect service ") + late + QStringLiteral(" - retrying...");
    const auto retries = [&] {
        int n = 0;
        for (const Message &m : Recorder::messages())
            n += m.text == retrying;
        return n;
    };

    BonjourPublication announced;
    announced.publish(late, QStringLiteral("_indi._tcp"), port);
    // Nothing listens yet: the attempts fail and go on.
    ASSERT_TRUE(waitUntil([&] { return retries() >= 1; }));
    announced.stop();
    ASSERT_TRUE(waitUntil([&] { return !listed(late); }));

    // Now a server appears on that port: the next attempt connects, and the wrapper lets go at once.
    IndiServer server({QStringLiteral("indi_simulator_focus")}, port);
    ASSERT_TRUE(waitUntil([&] {
        const QString log = server.log();
        return log.contains(QLatin1String("new arrival")) && log.contains(QLatin1String("bye"));
    }));
    EXPECT_FALSE(connectedTo(late));
    velnor_set_log_level(0);
    for (const Message &m : Recorder::messages())
        EXPECT_NE(m.text, QStringLiteral("Failed to connect service ") + late);
}

} // namespace
