// The desktop services of the shell settle quietly where the session has none: the sleep
// inhibitor without logind, the keyring without a session bus.

#include "platform/Keyring.h"
#include "platform/SleepInhibitor.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QObject>

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Desktop, TheSleepInhibitorSettles)
{
    SleepInhibitor inhibitor(QStringLiteral("VELNOR Y2 tests"), QStringLiteral("Testing"));
    // Active on a desktop with logind; unavailable in the test namespace, without complaint.
    EXPECT_TRUE(testsupport::waitFor([&] { return inhibitor.state() != SleepInhibitor::State::Pending; }));
}

TEST(Desktop, WithoutASessionBusTheKeyringKeepsNothingAndAnswersLater)
{
    apptest::isolateProcess();
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(Keyring::sessionBusPresent());

    QObject context;
    std::optional<bool> written;
    std::optional<Keyring::Answer> read;
    Keyring::write(QStringLiteral("test-secret"), QStringLiteral("42"), &context,
                   [&](bool stored) { written = stored; });
    Keyring::read(QStringLiteral("test-secret"), &context, [&](Keyring::Answer answer) { read = answer; });
    EXPECT_FALSE(written) << "the answer comes from the event loop, as the keyring's own would";
    ASSERT_TRUE(testsupport::waitFor([&] { return written && read; }));
    EXPECT_FALSE(*written);
    // Not "no such entry": a keyring that cannot be asked does not know.
    EXPECT_EQ(read->outcome, Keyring::Answer::Outcome::Failed);
    EXPECT_FALSE(read->error.isEmpty());
    if (!address.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
}

} // namespace
