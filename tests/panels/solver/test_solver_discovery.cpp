// Local solving services found by Bonjour: with the test runner's loopback-only avahi-daemon, a
// service published as "_astrometry._tcp" fills the local address with the resolved IP address,
// enables the local cell and swaps the solver agents (then the panel follows the imager agent
// again); its removal empties the address, moves a chosen local cell to the web cell and swaps
// back. Without a daemon nothing fails.

#include "tests/panels/solver/SolverPanelFixture.h"

#include "platform/bonjour/Bonjour.h"

#include <QLineEdit>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace solverpaneltest;

namespace {

// This program's session browses (the others' do not).
[[maybe_unused]] const bool discoverySessionBrowses = (solverSessionBrowses = true);

bool solverDaemonRuns()
{
    return waitFor([] { return bonjourAvailable(); }, std::chrono::seconds(3));
}

} // namespace

TEST(SolverDiscovery, APublishedServiceIsUsedUntilItGoes)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    if (!solverDaemonRuns()) {
        ASSERT_TRUE(qEnvironmentVariableIsEmpty("VELNOR_TEST_AVAHI")) << "the runner's avahi-daemon does not answer";
        // Browsing without a daemon: nothing found, nothing fails.
        settle(300);
        EXPECT_TRUE(p.localURLText->text().isEmpty());
        EXPECT_FALSE(p.localServiceButton->isEnabled());
        GTEST_SKIP() << "no avahi-daemon";
    }
    ASSERT_TRUE(p.browser);
    const int port = 40000 + int(::getpid() % 20000);
    const QString expected = QStringLiteral("http://127.0.0.1:%1").arg(port);
    clearLog();
    const auto followed = [] {
        return loggedCount(QStringLiteral("No imager agent"));
    };
    const int level = velnor_get_log_level();
    velnor_set_log_level(2);
    bindImagerAgent(nullptr);
    logBarrier();
    const int before = followed();

    auto *publication = new BonjourPublication;
    publication->publish(QStringLiteral("solver-test-%1").arg(::getpid()), QStringLiteral("_astrometry._tcp"), port);
    ASSERT_TRUE(waitFor([&] { return p.localURLText->text() == expected; })) << p.localURLText->text().toStdString();
    EXPECT_TRUE(p.localServiceButton->isEnabled());
    // The swap ends with the panel following the imager agent again.
    ASSERT_TRUE(waitFor([&] {
        logBarrier();
        return followed() > before;
    }));
    bool detected = false;
    for (const LogLine &line : logLines())
        detected = detected || (line.text.startsWith(QLatin1String("Astrometry service ")) &&
                                line.text.endsWith(QLatin1String(" detected at ") + expected));
    EXPECT_TRUE(detected);

    // The local cell chosen, then the service goes.
    p.localServiceButton->click();
    ASSERT_TRUE(p.localServiceButton->isChecked());
    const int afterFound = followed();
    publication->stop();
    delete publication;
    ASSERT_TRUE(waitFor([&] { return p.localURLText->text().isEmpty(); }));
    EXPECT_FALSE(p.localServiceButton->isEnabled());
    EXPECT_TRUE(p.webServiceButton->isChecked());
    EXPECT_TRUE(p.services.isEmpty());
    ASSERT_TRUE(waitFor([&] {
        logBarrier();
        return followed() > afterFound;
    }));
    velnor_set_log_level(level);
}
