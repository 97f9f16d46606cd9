// The started wrapper over the real bus: the local test module, the own device "Server" seen by
// INDI's command-line clients, and Debian's indiserver with its CCD simulator.

#include "bus/Colors.h"
#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "image/Image.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "tests/bus/BusFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace bustest;

namespace {

const QString tester = QStringLiteral("Bus Tester");
const QString agent = QStringLiteral("Bus Test Agent");

// What the plate-solving panel does with the own device's callbacks, reduced to the least: it
// keeps "SOLVER_CONTROL" on the device, defines it when asked and answers its changes.
class SolverStandIn : public VELNORDelegate
{
public:
    std::atomic<int> solves{0};
    std::atomic<bool> attachedOnMain{true};

    void serverDeviceAttached(velnor_device *device) override
    {
        attachedOnMain = isMainThread();
        m_control = velnor_init_switch_property(device->name, "SOLVER_CONTROL", "Solver", "Solver control",
                                                VELNOR_STATE_OK, VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, 1);
        velnor_init_switch_item(&m_control->items[0], "SOLVE", "Solve", false);
    }
    void serverDeviceEnumerateProperties(velnor_device *device, velnor_client *, velnor_property *asked) override
    {
        if (m_control && velnor_property_match(m_control, asked))
            velnor_define_property(device, m_control, nullptr);
    }
    void serverDeviceChangeProperty(velnor_device *device, velnor_client *, velnor_property *asked) override
    {
        if (!m_control || !velnor_property_match(m_control, asked))
            return;
        velnor_property_copy_values(m_control, asked, false);
        if (m_control->items[0].sw.value) {
            velnor_set_switch(m_control, &m_control->items[0], false);
            m_control->state = VELNOR_STATE_BUSY;
            ++solves;
        }
        velnor_update_property(device, m_control, nullptr);
    }
    void serverDeviceDetached(velnor_device *) override
    {
        velnor_release_property(m_control);
        m_control = nullptr;
    }

private:
    velnor_property *m_control = nullptr;
};

SolverStandIn *solver = nullptr;

class WrapperEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_bundle = std::make_unique<TestBundle>(
                QStringLiteral(R"(<?xml version="1.0"?>
<drivers>
  <driver name="bus_test_simulator" description="b" version="1"/>
  <driver name="bus_test_other" description="a" version="1"/>
  <driver name="indi_simulator_ccd" description="a" version="1.0"/>
  <driver name="velnor_agent_bustest" description="Agent" version="1"/>
  <driver name="nothing_here" description="Missing" version="1"/>
  <driver name="bus_test_broken" description="No version"/>
</drivers>)"),
                QStringList{QStringLiteral("bus_test_simulator"), QStringLiteral("bus_test_other"),
                            QStringLiteral("bus_test_broken"), QStringLiteral("velnor_agent_bustest")});
        for (const QString &key : defaults().dictionaryRepresentation().keys()) {
            if (key.startsWith(QLatin1String("load_")))
                defaults().removeObject(key);
        }
        defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("bus-test-%1").arg(::getpid()));
        solver = new SolverStandIn;
        startWrapper(false, {solver});
        // Ready once the module and the own device are on the bus.
        ASSERT_TRUE(waitUntil([] {
            return findProperty(tester, QStringLiteral("RECEIVED")) &&
                   findProperty(QStringLiteral("Server"), QStringLiteral("DRIVERS"));
        }));
    }

private:
    std::unique_ptr<TestBundle> m_bundle;
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new WrapperEnvironment);

// The local server's port, once it listens.
bool serverListens()
{
    return waitUntil([] { return velnor_get_server_tcp_port() != 0; });
}

QStringList getprop(const QString &query)
{
    return runTool(QStringLiteral("indi_getprop"),
                   {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                    QString::number(velnor_get_server_tcp_port()), QStringLiteral("-t"), QStringLiteral("5"), query})
            .lines;
}

int setprop(const QString &assignment)
{
    return runTool(QStringLiteral("indi_setprop"),
                   {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                    QString::number(velnor_get_server_tcp_port()), assignment})
            .exitCode;
}

bool switchOn(const std::shared_ptr<Property> &property, const QString &item)
{
    const std::shared_ptr<SwitchItem> s = property ? property->item<SwitchItem>(item) : nullptr;
    return s && s->value();
}

TEST(Wrapper, StartsTheBusAndItsOwnDevice)
{
    // busStarted came first, on the main thread, to each delegate in registration order.
    const std::vector<Note> notes = Recorder::notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0].kind, QStringLiteral("started"));
    EXPECT_EQ(notes[0].delegate, 0);
    EXPECT_EQ(notes[1].kind, QStringLiteral("started"));
    EXPECT_EQ(notes[1].delegate, 1);
    EXPECT_TRUE(notes[0].onMainThread && notes[1].onMainThread);
    EXPECT_FALSE(solver->attachedOnMain);

    const std::shared_ptr<Property> info = findProperty(QStringLiteral("Server"), QStringLiteral("INFO"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->itemNames,
              (QStringList{QStringLiteral("DEVICE_NAME"), QStringLiteral("DEVICE_VERSION"),
                           QStringLiteral("DEVICE_INTERFACE"), QStringLiteral("VERSION"), QStringLiteral("SERVICE")}));
    EXPECT_EQ(textValue(info, QStringLiteral("DEVICE_NAME")), defaultServiceName());
    EXPECT_EQ(textValue(info, QStringLiteral("DEVICE_VERSION")), appVersion() + QLatin1Char('_') + appBuild());
    EXPECT_EQ(textValue(info, QStringLiteral("VERSION")), QStringLiteral("2.0-324"));
    EXPECT_EQ(textValue(info, QStringLiteral("SERVICE")), QStringLiteral("bus-test-%1").arg(::getpid()));
    EXPECT_TRUE(info->isReadOnly());
    EXPECT_EQ(info->description(), QStringLiteral("Device info"));

    // "DRIVERS" lists the non-agent drivers by label, each on while loaded.
    const std::shared_ptr<Property> drivers = findProperty(QStringLiteral("Server"), QStringLiteral("DRIVERS"));
    ASSERT_TRUE(drivers);
    EXPECT_EQ(drivers->itemNames, (QStringList{QStringLiteral("bus_test_other"), QStringLiteral("indi_simulator_ccd"),
                                               QStringLiteral("bus_test_simulator")}));
    EXPECT_TRUE(switchOn(drivers, QStringLiteral("bus_test_simulator")));
    EXPECT_FALSE(switchOn(drivers, QStringLiteral("bus_test_other")));
}

TEST(Wrapper, ReadsTheDriverList)
{
    VELNOR &w = wrapper();
    // Library "a", executable "a [INDI]", library "b"; the agent and the broken entries are not filed.
    EXPECT_EQ(w.driverNames, (QStringList{QStringLiteral("bus_test_other"), QStringLiteral("indi_simulator_ccd"),
                                          QStringLiteral("bus_test_simulator")}));
    EXPECT_EQ(w.drivers.size(), 3);
    const std::shared_ptr<Driver> ccd = w.drivers.value(QStringLiteral("indi_simulator_ccd"));
    ASSERT_TRUE(ccd);
    EXPECT_FALSE(ccd->library);
    EXPECT_EQ(ccd->description(), QStringLiteral("a [INDI]"));
    EXPECT_EQ(ccd->path, QStringLiteral("/usr/bin/indi_simulator_ccd"));
    EXPECT_EQ(w.drivers.value(QStringLiteral("bus_test_other"))->description(), QStringLiteral("a"));
    // A module named "simulator" loads by default; other modules and executables do not.
    EXPECT_TRUE(w.drivers.value(QStringLiteral("bus_test_simulator"))->state);
    EXPECT_FALSE(w.drivers.value(QStringLiteral("bus_test_other"))->state);
    EXPECT_FALSE(ccd->state);
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("load_bus_test_simulator"), false));

    // Every delegate heard of every driver and of the agent: modules on the reading worker,
    // executables on the main thread.
    QMap<QString, int> heard;
    for (const Note &n : Recorder::notes()) {
        if (n.kind != QLatin1String("driver"))
            continue;
        ++heard[n.name];
        EXPECT_EQ(n.onMainThread, n.name == QLatin1String("indi_simulator_ccd")) << n.name.toStdString();
    }
    EXPECT_EQ(heard, (QMap<QString, int>{{QStringLiteral("bus_test_simulator"), 2},
                                         {QStringLiteral("bus_test_other"), 2},
                                         {QStringLiteral("indi_simulator_ccd"), 2},
                                         {QStringLiteral("velnor_agent_bustest"), 2}}));
}

TEST(Wrapper, EventsReachEveryDelegateOnTheMainThreadInOrder)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Property> redefine = findProperty(tester, QStringLiteral("REDEFINE"));
    ASSERT_TRUE(redefine);
    const QString key = tester + QStringLiteral(".VOLATILE");
    const qint64 seq = redefine->seq;
    // The device deletes VOLATILE and defines it again at once: the new definition is not lost.
    w.changeSwitch(redefine, QStringLiteral("GO"), true);
    ASSERT_TRUE(waitUntil([&] { return redefine->seq > seq && Recorder::notesAbout(key).size() >= 6; }));
    ASSERT_TRUE(findProperty(tester, QStringLiteral("VOLATILE")));
    EXPECT_EQ(textValue(findProperty(tester, QStringLiteral("VOLATILE")), QStringLiteral("VALUE")),
              QStringLiteral("v1"));

    QStringList kinds;
    for (const Note &n : Recorder::notesAbout(key))
        kinds.append(n.kind);
    EXPECT_EQ(kinds, (QStringList{QStringLiteral("defined"), QStringLiteral("defined"), QStringLiteral("deleted"),
                                  QStringLiteral("deleted"), QStringLiteral("defined"), QStringLiteral("defined")}));

    // Every property notification ran on the main thread, the second delegate right after the first.
    const std::vector<Note> notes = Recorder::notes();
    std::vector<Note> events;
    for (const Note &n : notes) {
        if (n.kind == QLatin1String("defined") || n.kind == QLatin1String("changed") ||
            n.kind == QLatin1String("deleted"))
            events.push_back(n);
    }
    ASSERT_EQ(events.size() % 2, 0u);
    for (size_t i = 0; i < events.size(); i += 2) {
        EXPECT_TRUE(events[i].onMainThread && events[i + 1].onMainThread);
        EXPECT_EQ(events[i].delegate, 0);
        EXPECT_EQ(events[i + 1].delegate, 1);
        EXPECT_EQ(events[i].name, events[i + 1].name);
        EXPECT_EQ(events[i].kind, events[i + 1].kind);
    }
}

TEST(Wrapper, ConnectionFlagFollowsTheConnectionProperty)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Device> device = w.devices.value(tester);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->connected);
    w.changeSwitches(findProperty(tester, QStringLiteral("CONNECTION")),
                     {{QStringLiteral("CONNECTED"), true}, {QStringLiteral("DISCONNECTED"), false}});
    ASSERT_TRUE(waitUntil([&] { return device->connected; }));
    // An alert marks the device not connected whatever the items say.
    w.changeSwitch(findProperty(tester, QStringLiteral("FAULT")), QStringLiteral("ALARM"), true);
    ASSERT_TRUE(waitUntil([&] { return !device->connected; }));
    EXPECT_TRUE(switchOn(findProperty(tester, QStringLiteral("CONNECTION")), QStringLiteral("CONNECTED")));
}

TEST(Wrapper, ChangesReachTheDeviceInTheOrderSent)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Property> setting = findProperty(tester, QStringLiteral("SETTING"));
    const std::shared_ptr<Property> start = findProperty(tester, QStringLiteral("START"));
    const std::shared_ptr<Property> received = findProperty(tester, QStringLiteral("RECEIVED"));
    ASSERT_TRUE(setting && start && received);
    const QString before = textValue(received, QStringLiteral("LOG"));
    QString expected;
    int completions = 0;
    bool completionsOnMain = true;
    const auto completion = [&] {
        ++completions;
        completionsOnMain = completionsOnMain && isMainThread();
    };
    for (int i = 1; i <= 40; ++i) {
        w.changeNumbers(setting, {{QStringLiteral("VALUE"), double(i)}}, completion);
        w.changeSwitch(start, QStringLiteral("GO"), i % 2 == 1, completion);
        w.changeNumbersByName(tester, QStringLiteral("SETTING"), {{QStringLiteral("VALUE"), double(-i)}}, completion);
        w.changeSwitchByName(tester, QStringLiteral("START"), QStringLiteral("GO"), i % 2 == 0, completion);
        expected += QStringLiteral("N%1;S%2;N%3;S%4;").arg(i).arg(i % 2).arg(-i).arg(i % 2 == 0 ? 1 : 0);
    }
    ASSERT_TRUE(waitUntil([&] { return textValue(received, QStringLiteral("LOG")) == before + expected; }))
            << textValue(received, QStringLiteral("LOG")).toStdString();
    ASSERT_TRUE(waitUntil([&] { return completions == 160; }));
    EXPECT_TRUE(completionsOnMain);
}

TEST(Wrapper, BLOBsAreSentWithTheirFormats)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Property> upload = findProperty(tester, QStringLiteral("UPLOAD"));
    const std::shared_ptr<Property> received = findProperty(tester, QStringLiteral("RECEIVED"));
    ASSERT_TRUE(upload && received);
    const QString before = textValue(received, QStringLiteral("LOG"));
    // An item without a format keeps its place but is not sent.
    bool done = false;
    w.changeBLOBs(upload, {{QStringLiteral("OTHER"), QByteArray("zz")}, {QStringLiteral("FILE"), QByteArray("abcde")}},
                  {{QStringLiteral("FILE"), QStringLiteral(".txt")}}, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_TRUE(waitUntil([&] { return textValue(received, QStringLiteral("LOG")) != before; }));
    EXPECT_EQ(textValue(received, QStringLiteral("LOG")), before + QStringLiteral("BFILE:5.txt;"));
}

TEST(Wrapper, SendersIgnoreWhatTheyCannotSend)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Property> received = findProperty(tester, QStringLiteral("RECEIVED"));
    const QString before = textValue(received, QStringLiteral("LOG"));
    int completions = 0;
    w.changeSwitch(nullptr, QStringLiteral("GO"), true, [&] { ++completions; });
    w.changeSwitch(findProperty(tester, QStringLiteral("START")), QStringLiteral("NO_SUCH_ITEM"), true,
                   [&] { ++completions; });
    w.changeTexts(nullptr, {{QStringLiteral("A"), QStringLiteral("b")}}, [&] { ++completions; });
    // A marker sent after them: once it arrived, anything sent before would have too.
    w.changeNumbers(findProperty(tester, QStringLiteral("SETTING")), {{QStringLiteral("VALUE"), 777.0}},
                    [&] { ++completions; });
    ASSERT_TRUE(
            waitUntil([&] { return textValue(received, QStringLiteral("LOG")) == before + QStringLiteral("N777;"); }));
    ASSERT_TRUE(waitUntil([&] { return completions >= 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
}

TEST(Wrapper, ChangeSwitchAndWaitWaitsForTheAnswerWithALimit)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Property> slow = findProperty(tester, QStringLiteral("SLOW"));
    const std::shared_ptr<Property> never = findProperty(tester, QStringLiteral("NEVER"));
    ASSERT_TRUE(slow && never);
    std::atomic<int> answered{-1};
    std::atomic<int> timedOut{-1};
    std::thread waiter([&] {
        answered = w.changeSwitchAndWait(slow, QStringLiteral("GO"));
        timedOut = w.changeSwitchAndWait(never, QStringLiteral("GO"), {}, 0.3);
    });
    const bool done = waitUntil([&] { return timedOut != -1; });
    waiter.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(slow->state(), VELNOR_STATE_OK);
    EXPECT_EQ(timedOut, 0);
    ASSERT_TRUE(waitUntil([] {
        for (const Message &m : Recorder::messages()) {
            if (m.text.contains(QLatin1String("NEVER")) && m.color == systemRedColor())
                return true;
        }
        return false;
    }));
}

// How many lines so far tell of a wait that ran out.
size_t waitsRunOut()
{
    size_t n = 0;
    for (const Message &m : Recorder::messages())
        n += m.text.contains(QLatin1String("did not answer in time")) ? 1 : 0;
    return n;
}

// A wait whose property goes away ends with false at once, without the line of a wait that ran out, whether its
// device deletes it (here as the first half of a re-definition, as a change of the item set reaches us) or the device
// vanishes with its server. The limit is far beyond what a deletion takes to arrive: a wait that ran to it instead
// shows as its line in the log and fails the test.
TEST(Wrapper, ChangeSwitchAndWaitEndsWhenItsPropertyIsDeleted)
{
    VELNOR &w = wrapper();
    constexpr double limit = 30;
    struct Vanishing
    {
        std::shared_ptr<Property> property;
        QString item;
        // Makes the property go after its change was sent (none: the change itself makes it go).
        std::function<void()> vanish;
        std::function<void()> cleanUp;
    };
    std::unique_ptr<velnortools::HostProcess> host;
    velnor_server_entry *entry = nullptr;
    const struct
    {
        const char *what;
        std::function<Vanishing()> arrange;
    } cases[] = {
            {"the device deletes it and defines it again",
             [&] {
                 return Vanishing{findProperty(tester, QStringLiteral("RESHAPE")), QStringLiteral("GO"), {}, {}};
             }},
            {"its device vanishes with the server it came from",
             [&] {
                 // The test module in a velnor-host connected to this bus: its NEVER never answers.
                 host = std::make_unique<velnortools::HostProcess>(
                         VELNOR_BUILD_DIR "/bin/velnor-host",
                         std::vector<std::string>{"--module", "bus_test_simulator"});
                 if (host->port() <= 0)
                     return Vanishing{};
                 const QString remote = tester + QStringLiteral(" @ 127.0.0.1:%1").arg(host->port());
                 std::atomic<bool> connected{false};
                 asyncGlobal([&] {
                     velnor_connect_server(nullptr, "127.0.0.1", host->port(), &entry);
                     connected = true;
                 });
                 if (!waitUntil([&] { return connected.load(); }) || !entry ||
                     !waitUntil([&] { return findProperty(remote, QStringLiteral("NEVER")) != nullptr; }))
                     return Vanishing{};
                 return Vanishing{findProperty(remote, QStringLiteral("NEVER")), QStringLiteral("GO"),
                                  [&] { host->process().signal(SIGKILL); },
                                  [&] {
                                      // The library keeps the entry of a server that went; let it go.
                                      std::atomic<bool> done{false};
                                      asyncGlobal([&] {
                                          velnor_disconnect_server(entry);
                                          done = true;
                                      });
                                      EXPECT_TRUE(waitUntil([&] { return done.load(); }));
                                      host.reset();
                                  }};
             }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Vanishing v = c.arrange();
        ASSERT_TRUE(v.property);
        EXPECT_FALSE(v.property->deleted);
        const size_t runOutBefore = waitsRunOut();
        std::atomic<bool> waiting{false};
        std::atomic<int> answered{-1};
        std::thread waiter([&] {
            waiting = true;
            answered = w.changeSwitchAndWait(v.property, v.item, {}, limit);
        });
        const bool started = waitUntil([&] { return waiting.load(); });
        if (started && v.vanish)
            v.vanish();
        const bool ended = waitUntil([&] { return answered != -1; }, std::chrono::seconds(60));
        waiter.join();
        ASSERT_TRUE(started && ended);
        EXPECT_EQ(answered, 0);
        EXPECT_TRUE(v.property->deleted);
        // The model has let it go; what stands there now (a re-definition) is a new, live object.
        const std::shared_ptr<Property> now = findProperty(v.property->device->name, v.property->name);
        EXPECT_NE(now, v.property);
        if (now) {
            EXPECT_FALSE(now->deleted);
        }
        // Lines logged before the wait returned are delivered before this marker.
        bool flushed = false;
        QMetaObject::invokeMethod(
                &w, [&] { flushed = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(waitUntil([&] { return flushed; }));
        EXPECT_EQ(waitsRunOut(), runOutBefore);
        // A deleted property is not asked again: false at once, nothing sent.
        std::atomic<int> again{-1};
        std::thread([&] { again = w.changeSwitchAndWait(v.property, v.item, {}, limit); }).join();
        EXPECT_EQ(again, 0);
        if (v.cleanUp)
            v.cleanUp();
    }
}

// Decodes nothing: counts how often it is asked, and can hold its caller.
std::atomic<int> imagesMade{0};
std::atomic<bool> holdMaker{false};
std::atomic<bool> makerHeld{false};

TEST(Wrapper, BLOBsAreEnabledLoadedOncePerUpdateAndNeverStale)
{
    VELNOR &w = wrapper();
    setImageMaker([](const QByteArray &, const QString &format) -> std::shared_ptr<Image> {
        ++imagesMade;
        EXPECT_EQ(format, QStringLiteral(".bin"));
        makerHeld = true;
        while (holdMaker)
            QThread::msleep(1);
        makerHeld = false;
        // Any non-null pointer stands for an image; it is never dereferenced.
        return std::shared_ptr<Image>(reinterpret_cast<Image *>(new char),
                                      [](Image *p) { delete reinterpret_cast<char *>(p); });
    });
    const std::shared_ptr<Property> image = findProperty(tester, QStringLiteral("IMAGE"));
    const std::shared_ptr<Property> mode = findProperty(tester, QStringLiteral("BLOB_MODE"));
    const std::shared_ptr<Property> trigger = findProperty(tester, QStringLiteral("TRIGGER"));
    ASSERT_TRUE(image && mode && trigger);
    EXPECT_FALSE(image->legacy);

    int completions = 0;
    w.enableBLOB(image, true, [&] { ++completions; });
    w.enableBLOB(image, true, [&] { ++completions; });
    ASSERT_TRUE(waitUntil(
            [&] { return mode->item<NumberItem>(QStringLiteral("MODE"))->value() == double(VELNOR_BLOB_ALSO); }));
    ASSERT_TRUE(waitUntil([&] { return completions == 1; }));
    // On a property that is not a BLOB the flag follows, but nothing is sent.
    w.enableBLOB(trigger, true, [&] { ++completions; });
    EXPECT_TRUE(trigger->blobEnabled);

    const auto blob = image->item<BLOBItem>(QStringLiteral("FRAME"));
    const auto frame = [&](int n) {
        const qint64 seq = image->seq;
        w.changeSwitch(trigger, QStringLiteral("GO"), true);
        return waitUntil([&] { return image->seq > seq; }) && n > 0;
    };
    ASSERT_TRUE(frame(1));
    EXPECT_EQ(blob->data(), QByteArray("frame-1"));
    EXPECT_TRUE(blob->image());
    EXPECT_TRUE(blob->image());
    EXPECT_EQ(imagesMade, 1);

    ASSERT_TRUE(frame(2));
    EXPECT_EQ(blob->data(), QByteArray("frame-2"));
    EXPECT_TRUE(blob->image());
    EXPECT_EQ(imagesMade, 2);

    // A decode holds the item's lock while the next frame arrives: its caches stay, but they are
    // never handed out as the new frame.
    holdMaker = true;
    blob->dropCaches();
    std::thread decoder([&] { blob->image(); });
    ASSERT_TRUE(waitUntil([&] { return makerHeld.load(); }));
    EXPECT_FALSE(blob->image()); // busy: the current image is not there yet
    ASSERT_TRUE(frame(3));
    holdMaker = false;
    decoder.join();
    EXPECT_EQ(blob->data(), QByteArray("frame-3"));
    EXPECT_TRUE(blob->image());
    EXPECT_EQ(imagesMade, 4);

    w.enableBLOB(image, false);
    ASSERT_TRUE(waitUntil(
            [&] { return mode->item<NumberItem>(QStringLiteral("MODE"))->value() == double(VELNOR_BLOB_NEVER); }));
    setImageMaker({});
}

// A panel asks for an agent's frames by name as it binds the agent: the frame the agent sends right after defining
// its image arrives, although the panel learns of the image later; asked off by name, the next one's bytes stay
// away.
TEST(Wrapper, FramesAskedForByNameBeforeTheirPropertyIsDefinedArriveWithItsFirstUpdate)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Property> late = findProperty(tester, QStringLiteral("LATE"));
    ASSERT_TRUE(late);
    ASSERT_FALSE(findProperty(tester, QStringLiteral("LATE_IMAGE")));
    const auto sendLate = [&] {
        const qint64 seq = late->seq;
        w.changeSwitch(late, QStringLiteral("GO"), true);
        return waitUntil([&] { return late->seq > seq; });
    };
    const auto frameSeen = [&]() -> std::optional<QByteArray> {
        const std::shared_ptr<Property> image = findProperty(tester, QStringLiteral("LATE_IMAGE"));
        const std::shared_ptr<BLOBItem> blob = image ? image->item<BLOBItem>(QStringLiteral("FRAME")) : nullptr;
        return blob ? blob->data() : std::nullopt;
    };

    w.enableBLOBByName(tester, QStringLiteral("LATE_IMAGE"), true);
    ASSERT_TRUE(sendLate());
    ASSERT_TRUE(waitUntil([&] { return frameSeen().has_value(); }));
    EXPECT_EQ(frameSeen(), QByteArray("late-1"));

    w.enableBLOBByName(tester, QStringLiteral("LATE_IMAGE"), false);
    EXPECT_FALSE(findProperty(tester, QStringLiteral("LATE_IMAGE"))->blobEnabled);
    ASSERT_TRUE(sendLate());
    drainSendQueue();
    EXPECT_FALSE(frameSeen().value_or(QByteArray()).startsWith("late-2"));
}

// Reads the frame's bytes in every notification of its property, as a panel that saves every
// frame does.
class FrameReader : public VELNORDelegate
{
public:
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (property->name != QLatin1String("IMAGE"))
            return;
        if (const auto blob = property->item<BLOBItem>(QStringLiteral("FRAME")))
            if (const std::optional<QByteArray> bytes = blob->data())
                seen.push_back(*bytes);
    }
    std::vector<QByteArray> seen;
};

TEST(Wrapper, EveryBLOBUpdateIsToldWithItsOwnBytesHoweverLateItsDelivery)
{
    VELNOR &w = wrapper();
    static FrameReader reader; // delegates stay registered for the process
    w.addDelegate(&reader);
    const std::shared_ptr<Property> image = findProperty(tester, QStringLiteral("IMAGE"));
    const std::shared_ptr<Property> trigger = findProperty(tester, QStringLiteral("TRIGGER"));
    ASSERT_TRUE(image && trigger);
    w.enableBLOB(image, true);
    drainSendQueue();
    const auto recordHolds = [&](const QByteArray &expected) {
        velnor_property_lock(image->property);
        const velnor_item &item = image->property->items[0];
        const bool same = item.blob.value && QByteArray(static_cast<const char *>(item.blob.value),
                                                        static_cast<qsizetype>(item.blob.size)) == expected;
        velnor_property_unlock(image->property);
        return same;
    };
    // The deliveries are held back, as a busy main thread holds them, while three frames arrive:
    // the record holds only the last one by the time the first is told.
    image->lock();
    for (int i = 0; i < 3; ++i)
        w.changeSwitch(trigger, QStringLiteral("GO"), true);
    const bool arrived = waitUntil([&] { return recordHolds(QByteArray("frame-3")); });
    image->unlock();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(waitUntil([&] { return reader.seen.size() >= 3; }));
    EXPECT_EQ(reader.seen, (std::vector<QByteArray>{"frame-1", "frame-2", "frame-3"}));
    w.enableBLOB(image, false);
}

struct AgentMessage
{
    const char *message;
    const char *state;
    QColor color;
    bool speak;
};

TEST(Wrapper, AgentMessagesAreLoggedByTheirWords)
{
    VELNOR &w = wrapper();
    const std::shared_ptr<Property> say = findProperty(agent, QStringLiteral("SAY"));
    ASSERT_TRUE(say);
    const AgentMessage cases[] = {
            {"Exposure FAILED", "1", systemRedColor(), true},
            {"An error and a warning", "1", systemRedColor(), true},
            {"A Warning only", "1", systemOrangeColor(), false},
            {"Still busy", "2", systemOrangeColor(), false},
            {"Alert state", "3", systemRedColor(), true},
            {"All good", "1", systemGreenColor(), true},
    };
    for (const AgentMessage &c : cases) {
        const QString expected = agent + QStringLiteral(": ") + QLatin1String(c.message);
        w.changeTexts(say, {{QStringLiteral("MESSAGE"), QLatin1String(c.message)},
                            {QStringLiteral("STATE"), QLatin1String(c.state)}});
        ASSERT_TRUE(waitUntil([&] { return Recorder::message(expected).has_value(); })) << c.message;
        const Message m = *Recorder::message(expected);
        EXPECT_EQ(m.color, c.color) << c.message;
        EXPECT_EQ(m.speak, c.speak) << c.message;
    }
    // A long text travels whole.
    const QString longText = QStringLiteral("fine ") + QString(2000, QLatin1Char('x'));
    w.changeTexts(say, {{QStringLiteral("MESSAGE"), longText}, {QStringLiteral("STATE"), QStringLiteral("1")}});
    ASSERT_TRUE(waitUntil([&] { return textValue(say, QStringLiteral("MESSAGE")) == longText; }));

    // A device message of a local device carries the device's name.
    w.changeTextsByName(agent, QStringLiteral("NOTE"), {{QStringLiteral("MESSAGE"), QStringLiteral("it failed")}});
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<Message> m = Recorder::message(agent + QStringLiteral(": it failed"));
        return m && m->color == systemRedColor() && m->speak;
    }));
    // One that names its device already is named once, by device and by property message alike.
    const QString named = agent + QStringLiteral(": named failed");
    w.changeTextsByName(agent, QStringLiteral("NOTE"), {{QStringLiteral("MESSAGE"), named}});
    w.changeTexts(say, {{QStringLiteral("MESSAGE"), agent + QStringLiteral(": named fine")},
                        {QStringLiteral("STATE"), QStringLiteral("1")}});
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<Message> m = Recorder::message(named);
        return m && m->color == systemRedColor() && Recorder::message(agent + QStringLiteral(": named fine"));
    }));
    for (const Message &m : Recorder::messages())
        EXPECT_FALSE(m.text.startsWith(agent + QStringLiteral(": ") + agent)) << m.text.toStdString();
}

TEST(Wrapper, LogLinesReachTheDelegatesWhole)
{
    VELNOR &w = wrapper();
    w.logMessage(QStringLiteral("one\ntwo\nthree"));
    ASSERT_TRUE(waitUntil([] {
        const std::optional<Message> m = Recorder::message(QStringLiteral("one\ntwo\nthree"));
        return m && m->color == controlTextColor() && !m->speak;
    }));
    w.logDebug(QStringLiteral("debug at zero"));
    velnor_set_log_level(2);
    w.logDebug(QStringLiteral("debug at two"));
    velnor_set_log_level(0);
    w.logMessage(QStringLiteral("barrier"));
    ASSERT_TRUE(waitUntil([] { return Recorder::messages().back().text == QLatin1String("barrier"); }));
    bool zero = false;
    bool two = false;
    for (const Message &m : Recorder::messages()) {
        zero = zero || m.text == QLatin1String("debug at zero");
        two = two || m.text == QLatin1String("debug at two");
    }
    EXPECT_FALSE(zero);
    EXPECT_TRUE(two);
}

TEST(Wrapper, ARefusedDeviceNameIsLoggedInRed)
{
    // An INDI driver that defines a device of the test module's name: the library refuses it
    // and the refusal, one of its errors, reaches the log window in red.
    const QString folder = QString::fromLocal8Bit(qgetenv("VELNOR_DRIVERS_PATH"));
    ASSERT_FALSE(folder.isEmpty());
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/bus_test_twin");
    QFile script(path);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n"
                 "printf '%s\\n' \"<defSwitchVector device='Bus Tester' name='TWIN' perm='rw' "
                 "state='Idle' rule='OneOfMany'><defSwitch name='ON'>Off</defSwitch>"
                 "</defSwitchVector>\"\n"
                 "exec cat > /dev/null\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    velnor_subprocess_entry *entry = nullptr;
    ASSERT_EQ(velnor_start_subprocess(QFile::encodeName(path).constData(), &entry), VELNOR_OK);
    const QString refusal = QStringLiteral("Refused device \"Bus Tester\" of driver bus_test_twin: "
                                           "the name belongs to module bus_test_");
    std::optional<Message> line;
    ASSERT_TRUE(waitUntil([&] {
        for (const Message &m : Recorder::messages())
            if (m.text.startsWith(refusal))
                line = m;
        return line.has_value();
    }));
    EXPECT_EQ(line->color, systemRedColor());
    EXPECT_FALSE(line->speak);
    EXPECT_EQ(findProperty(tester, QStringLiteral("TWIN")), nullptr);
    EXPECT_EQ(velnor_kill_subprocess(entry), VELNOR_OK);
    QFile::remove(path);
}

TEST(Wrapper, AnIndiClientSeesAndSwitchesTheDriversProperty)
{
    VELNOR &w = wrapper();
    ASSERT_TRUE(serverListens());
    const QStringList info = getprop(QStringLiteral("Server.INFO.*"));
    EXPECT_TRUE(info.contains(QStringLiteral("Server.INFO.VERSION=2.0-324")))
            << info.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Server.INFO.DEVICE_NAME=") + defaultServiceName()));
    EXPECT_TRUE(getprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd"))
                        .contains(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=Off")));

    // With a master token set, a remote client without it may not load drivers.
    velnor_set_master_token(0x5eed);
    setprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=On"));
    EXPECT_TRUE(getprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd"))
                        .contains(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=Off")));
    EXPECT_FALSE(w.drivers.value(QStringLiteral("indi_simulator_ccd"))->state);
    velnor_set_master_token(0);

    // Switching an item on loads that driver; "DRIVERS" comes back updated, to every client.
    EXPECT_EQ(setprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=On")), 0);
    const std::shared_ptr<Driver> ccd = w.drivers.value(QStringLiteral("indi_simulator_ccd"));
    ASSERT_TRUE(waitUntil([&] { return w.devices.contains(QStringLiteral("CCD Simulator")); }));
    // The load returns on the library's thread after the devices may have come.
    ASSERT_TRUE(waitUntil(
            [&] { return ccd->state && defaults().boolDefault(QStringLiteral("load_indi_simulator_ccd"), false); }));
    ASSERT_TRUE(waitUntil([] {
        return switchOn(findProperty(QStringLiteral("Server"), QStringLiteral("DRIVERS")),
                        QStringLiteral("indi_simulator_ccd"));
    }));
    EXPECT_TRUE(getprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd"))
                        .contains(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=On")));
    // INDI devices of a subprocess are legacy.
    ASSERT_TRUE(waitUntil(
            [] { return findProperty(QStringLiteral("CCD Simulator"), QStringLiteral("CONNECTION")) != nullptr; }));
    ASSERT_TRUE(waitUntil(
            [] { return findProperty(QStringLiteral("CCD Simulator"), QStringLiteral("CONNECTION"))->legacy.load(); }));

    // And off again unloads it: its devices leave the model.
    EXPECT_EQ(setprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=Off")), 0);
    ASSERT_TRUE(waitUntil([&] { return !w.devices.contains(QStringLiteral("CCD Simulator")); }));
    ASSERT_TRUE(waitUntil(
            [&] { return !ccd->state && !defaults().boolDefault(QStringLiteral("load_indi_simulator_ccd"), true); }));

    // Both changes of the own device reached both delegates (the refused one never came to it).
    EXPECT_TRUE(waitUntil([] { return Recorder::count(QStringLiteral("change"), QStringLiteral("DRIVERS")) == 4; }));
}

TEST(Wrapper, AnExecutableThatKeepsDyingIsSwitchedOffAndStartsAgainWhenSwitchedOn)
{
    VELNOR &w = wrapper();
    ASSERT_TRUE(serverListens());
    const QString name = QStringLiteral("indi_simulator_ccd");
    const QString device = QStringLiteral("CCD Simulator");
    const std::shared_ptr<Driver> ccd = w.drivers.value(name);
    ASSERT_TRUE(ccd);
    const auto itemOn = [&] {
        return switchOn(findProperty(QStringLiteral("Server"), QStringLiteral("DRIVERS")), name);
    };
    // The driver's process once it runs with its devices defined, else 0.
    const auto runningPid = [&] {
        const velnor_subprocess_entry *entry = ccd->subprocess;
        const pid_t pid = ccd->state && entry ? velnor_get_subprocess_pid(entry) : 0;
        return findProperty(device, QStringLiteral("CONNECTION")) ? pid : 0;
    };
    const auto running = [&] {
        return runningPid() > 0;
    };
    EXPECT_EQ(setprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=On")), 0);
    ASSERT_TRUE(waitUntil(running));
    ASSERT_TRUE(waitUntil(itemOn));

    // Killed four times: the first three deaths are restarted and the item stays on meanwhile.
    pid_t last = 0;
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE(run);
        pid_t pid = 0;
        ASSERT_TRUE(waitUntil([&] {
            pid = runningPid();
            return pid > 0 && pid != last;
        }));
        last = pid;
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return !w.devices.contains(device); }));
        if (run < 4) {
            EXPECT_TRUE(ccd->state);
            EXPECT_TRUE(itemOn());
        }
    }
    // Then the library gives it up: the item goes off, to every client, and the log says why.
    ASSERT_TRUE(waitUntil([&] { return !ccd->state; }));
    ASSERT_TRUE(waitUntil([&] { return !itemOn(); }));
    EXPECT_TRUE(getprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd"))
                        .contains(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=Off")));
    const std::optional<Message> gaveUp = Recorder::message(
            QStringLiteral("Gave up on driver a [INDI]: it died of signal 9 (Killed) after 3 restarts"));
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(gaveUp->color, systemRedColor());
    EXPECT_TRUE(gaveUp->speak);
    // Its entry is freed; the user's choice stays for the next launch.
    EXPECT_EQ(ccd->subprocess, nullptr);
    for (const velnor_subprocess_entry &entry : velnor_available_subprocesses)
        EXPECT_FALSE(velnor_get_subprocess_started(&entry));
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("load_indi_simulator_ccd"), false));

    // Switched on again, it runs again.
    EXPECT_EQ(setprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=On")), 0);
    ASSERT_TRUE(waitUntil(running));
    ASSERT_TRUE(waitUntil(itemOn));
    EXPECT_TRUE(waitUntil([&] { return w.devices.contains(device); }));

    EXPECT_EQ(setprop(QStringLiteral("Server.DRIVERS.indi_simulator_ccd=Off")), 0);
    ASSERT_TRUE(waitUntil([&] { return !ccd->state && !w.devices.contains(device); }));
}

TEST(Wrapper, TheOwnDeviceServesThePlateSolvingProperties)
{
    ASSERT_TRUE(serverListens());
    const QStringList control = getprop(QStringLiteral("Server.SOLVER_CONTROL.SOLVE"));
    EXPECT_TRUE(control.contains(QStringLiteral("Server.SOLVER_CONTROL.SOLVE=Off")))
            << control.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(setprop(QStringLiteral("Server.SOLVER_CONTROL.SOLVE=On")), 0);
    ASSERT_TRUE(waitUntil([] { return solver->solves == 1; }));
    ASSERT_TRUE(waitUntil([] {
        const std::shared_ptr<Property> p = findProperty(QStringLiteral("Server"), QStringLiteral("SOLVER_CONTROL"));
        return p && p->state() == VELNOR_STATE_BUSY;
    }));
}

TEST(Wrapper, TheOwnDeviceLetsGoOfItsRecordsWhenDetached)
{
    VELNOR &w = wrapper();
    ASSERT_TRUE(findProperty(QStringLiteral("Server"), QStringLiteral("DRIVERS")));
    const size_t detachedNotes = Recorder::count(QStringLiteral("detached"));
    // The library calls back into the wrapper, which waits on the main thread: from a worker.
    const auto onWorker = [](const std::function<velnor_result()> &call) {
        std::atomic<bool> done{false};
        std::atomic<velnor_result> result{VELNOR_FAILED};
        asyncGlobal([&] {
            result = call();
            done = true;
        });
        return waitUntil([&] { return done.load(); }) ? result.load() : VELNOR_FAILED;
    };

    ASSERT_EQ(onWorker([&w] { return velnor_detach_device(w.device); }), VELNOR_OK);
    EXPECT_EQ(Recorder::count(QStringLiteral("detached")), detachedNotes + 2); // one per delegate
    {
        std::lock_guard lock(w.ownDeviceMutex);
        EXPECT_EQ(w.infoProperty, nullptr);
        EXPECT_EQ(w.driversProperty, nullptr);
    }
    ASSERT_TRUE(waitUntil([] { return !wrapper().devices.contains(QStringLiteral("Server")); }));
    // A driver loaded or unloaded now refreshes "DRIVERS": there is none to touch (a released
    // record would be a use after free under AddressSanitizer).
    w.refreshDriversProperty();

    // Attached again, the own device serves new records.
    ASSERT_EQ(onWorker([&w] { return velnor_attach_device(w.device); }), VELNOR_OK);
    ASSERT_TRUE(waitUntil([] {
        return findProperty(QStringLiteral("Server"), QStringLiteral("INFO")) &&
               findProperty(QStringLiteral("Server"), QStringLiteral("DRIVERS"));
    }));
    {
        std::lock_guard lock(w.ownDeviceMutex);
        EXPECT_NE(w.infoProperty, nullptr);
        EXPECT_NE(w.driversProperty, nullptr);
    }
    w.refreshDriversProperty();
    EXPECT_TRUE(switchOn(findProperty(QStringLiteral("Server"), QStringLiteral("DRIVERS")),
                         QStringLiteral("bus_test_simulator")));
}

TEST(Wrapper, MirrorsTheDevicesOfAnIndiServer)
{
    VELNOR &w = wrapper();
    IndiServer server({QStringLiteral("indi_simulator_ccd")});
    ASSERT_TRUE(waitForListener(server.port()));
    const QString suffix = QStringLiteral("127.0.0.1:%1").arg(server.port());
    const QString remote = QStringLiteral("CCD Simulator @ ") + suffix;

    // A server that refuses connections is not added, and nobody is told.
    const size_t serversNotes = Recorder::count(QStringLiteral("servers"));
    // connectServer blocks its caller and ends on the main thread: it is called from a worker, as
    // the server list does, while the main thread goes on.
    const auto connectFromWorker = [&](int port) {
        std::atomic<bool> done{false};
        asyncGlobal([&] {
            w.connectServer(QStringLiteral("127.0.0.1"), port);
            done = true;
        });
        return waitUntil([&] { return done.load(); });
    };
    ASSERT_TRUE(connectFromWorker(freePort()));
    EXPECT_TRUE(w.configuredServers.isEmpty());

    ASSERT_TRUE(connectFromWorker(server.port()));
    ASSERT_EQ(w.configuredServers.size(), 1);
    EXPECT_EQ(Recorder::count(QStringLiteral("servers")), serversNotes + 2); // one per delegate

    ASSERT_TRUE(waitUntil([&] { return findProperty(remote, QStringLiteral("CONNECTION")) != nullptr; }));
    const std::shared_ptr<Device> device = w.devices.value(remote);
    EXPECT_EQ(device->remoteSuffix(), QStringLiteral(" @ ") + suffix);
    EXPECT_EQ(device->description(), remote);
    serverAliases().insert(suffix, QStringLiteral("Observatory"));
    EXPECT_EQ(device->description(), QStringLiteral("CCD Simulator @ Observatory"));
    EXPECT_EQ(device->hostLabel(), QStringLiteral("Observatory"));
    serverAliases().remove(suffix);
    ASSERT_TRUE(waitUntil([&] { return findProperty(remote, QStringLiteral("CONNECTION"))->legacy.load(); }));

    // A change reaches the remote device, which answers with an update.
    const std::shared_ptr<Property> connection = findProperty(remote, QStringLiteral("CONNECTION"));
    w.changeSwitch(connection, QStringLiteral("CONNECT"), true);
    ASSERT_TRUE(waitUntil([&] { return switchOn(connection, QStringLiteral("CONNECT")); }));
    ASSERT_TRUE(waitUntil([&] {
        return findProperty(remote, QStringLiteral("CCD_EXPOSURE")) && findProperty(remote, QStringLiteral("CCD1"));
    }));

    // BLOBs of a legacy device: asked for with the legacy mode, they arrive and decode.
    const std::shared_ptr<Property> ccd1 = findProperty(remote, QStringLiteral("CCD1"));
    ASSERT_TRUE(waitUntil([&] { return ccd1->legacy.load(); }));
    bool enabled = false;
    w.enableBLOB(ccd1, true, [&] { enabled = true; });
    ASSERT_TRUE(waitUntil([&] { return enabled; }));
    w.changeNumbers(findProperty(remote, QStringLiteral("CCD_EXPOSURE")),
                    {{QStringLiteral("CCD_EXPOSURE_VALUE"), 0.1}});
    ASSERT_TRUE(waitUntil([&] { return ccd1->seq > 0; }, std::chrono::seconds(60)));
    const auto frame = ccd1->item<BLOBItem>(QStringLiteral("CCD1"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->format(), QStringLiteral(".fits"));
    const std::optional<QByteArray> bytes = frame->data();
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->startsWith("SIMPLE"));
    const std::shared_ptr<Image> decoded = frame->image();
    ASSERT_TRUE(decoded);
    EXPECT_GT(decoded->width(), 0);

    velnor_server_entry *entry = w.configuredServers.first();
    std::atomic<bool> disconnected{false};
    asyncGlobal([&] {
        velnor_disconnect_server(entry);
        disconnected = true;
    });
    ASSERT_TRUE(waitUntil([&] { return disconnected.load(); }));
    w.disconnectServer(entry);
    EXPECT_TRUE(w.configuredServers.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !w.devices.contains(remote); }));
    // An entry that is not there changes nothing.
    w.disconnectServer(entry);
}

} // namespace
