// Bonjour over avahi-client against the suite's loopback-only avahi-daemon. Without a daemon the
// objects work and stay quiet, and the tests that need one skip.

#include "platform/bonjour/Bonjour.h"

#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// A service type of this process alone, so that parallel tests never see each other's services.
QString uniqueType()
{
    return QStringLiteral("_vt%1._tcp").arg(::getpid());
}

bool daemonRuns()
{
    // The client connects to a running daemon within moments.
    return testsupport::waitFor([] { return bonjourAvailable(); }, std::chrono::seconds(3));
}

// The suite's runner says so when it started its loopback avahi-daemon: then a daemon that does
// not answer is a failure, not a reason to skip.
bool runnerStartedDaemon()
{
    return !qEnvironmentVariableIsEmpty("VELNOR_TEST_AVAHI");
}

TEST(Bonjour, WithoutADaemonNothingFails)
{
    BonjourBrowser browser;
    QSignalSpy found(&browser, &BonjourBrowser::serviceFound);
    browser.start(uniqueType(), QStringLiteral("local."));
    BonjourPublication publication;
    QSignalSpy failed(&publication, &BonjourPublication::didNotPublish);
    publication.publish(QStringLiteral("quiet-%1").arg(::getpid()), uniqueType(), 4000);
    EXPECT_TRUE(publication.isActive());
    if (daemonRuns())
        GTEST_SKIP() << "an avahi-daemon runs here";
    QCoreApplication::processEvents();
    EXPECT_EQ(found.count(), 0);
    EXPECT_EQ(failed.count(), 0);
    publication.stop();
    EXPECT_FALSE(publication.isActive());
}

TEST(Bonjour, PublishedServiceIsFoundOnceResolvedAndRemoved)
{
    if (!daemonRuns()) {
        ASSERT_FALSE(runnerStartedDaemon()) << "the test runner's avahi-daemon does not answer";
        GTEST_SKIP() << "no avahi-daemon";
    }
    const QString type = uniqueType();
    const QString name = QStringLiteral("bonjour-test-%1").arg(::getpid());

    BonjourBrowser browser;
    QList<BonjourService *> found;
    QStringList removed;
    QObject::connect(&browser, &BonjourBrowser::serviceFound, [&](BonjourService *s) { found.append(s); });
    QObject::connect(&browser, &BonjourBrowser::serviceRemoved, [&](BonjourService *s) { removed.append(s->name()); });
    browser.start(type, QStringLiteral("local."));

    BonjourPublication publication;
    QSignalSpy published(&publication, &BonjourPublication::published);
    QSignalSpy willPublish(&publication, &BonjourPublication::willPublish);
    publication.publish(name, type, 4321);
    ASSERT_TRUE(testsupport::waitFor([&] { return published.count() == 1; }));
    EXPECT_EQ(willPublish.count(), 1);

    ASSERT_TRUE(testsupport::waitFor([&] { return !found.isEmpty(); }));
    BonjourService *service = found.first();
    EXPECT_EQ(service->name(), name);
    EXPECT_EQ(service->type(), type);

    QSignalSpy resolved(service, &BonjourService::resolved);
    service->resolve(5000);
    ASSERT_TRUE(testsupport::waitFor([&] { return resolved.count() == 1; }));
    EXPECT_EQ(service->port(), 4321);
    // Resolution may answer with either loopback address.
    EXPECT_TRUE(service->address() == QStringLiteral("127.0.0.1") || service->address() == QStringLiteral("::1"))
            << service->address().toStdString();
    EXPECT_FALSE(service->hostName().isEmpty());

    publication.stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return removed.size() == 1; }));
    EXPECT_EQ(removed.first(), name);
    // One announcement per interface and protocol, one service.
    EXPECT_EQ(found.size(), 1);
}

TEST(Bonjour, ATakenNameIsReportedAsNotPublished)
{
    if (!daemonRuns()) {
        ASSERT_FALSE(runnerStartedDaemon()) << "the test runner's avahi-daemon does not answer";
        GTEST_SKIP() << "no avahi-daemon";
    }
    const QString type = uniqueType();
    const QString name = QStringLiteral("taken-%1").arg(::getpid());
    BonjourPublication first;
    QSignalSpy firstPublished(&first, &BonjourPublication::published);
    first.publish(name, type, 1111);
    ASSERT_TRUE(testsupport::waitFor([&] { return firstPublished.count() == 1; }));

    BonjourPublication second;
    QSignalSpy failed(&second, &BonjourPublication::didNotPublish);
    second.publish(name, type, 2222);
    ASSERT_TRUE(testsupport::waitFor([&] { return failed.count() == 1; }));
    EXPECT_FALSE(failed.first().first().toString().isEmpty());
}

} // namespace
