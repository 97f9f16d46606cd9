// The object model built from records made by hand with the library's record functions, and the
// event handlers fed with them directly (no bus started).

#include "bus/Colors.h"
#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "platform/Bundle.h"
#include "tests/bus/BusFixture.h"
#include "tests/support/Record.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>
#include <QXmlStreamReader>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace bustest;

namespace {

// A device of the test: its properties refer back to it, so the cycle is broken at the end.
struct TestDevice
{
    std::shared_ptr<Device> d;
    explicit TestDevice(const char *name)
        : d(std::make_shared<Device>(QLatin1String(name)))
    {}
    ~TestDevice()
    {
        // The body runs before the member d is destroyed, so the device is still alive while its
        // properties let go of it.
        d->properties.clear();
        d->groups.clear();
    }
    Device *operator->() const { return d.get(); }
};

// Makes a two-item number property with the range 0 to 10, step 1 and the values 5 and 6. Each
// caller wraps the result in a Record.
velnor_property *numbers(const char *device, const char *name)
{
    velnor_property *p =
            velnor_init_number_property(device, name, "Main", "Numbers", VELNOR_STATE_OK, VELNOR_PERM_RW, 2);
    velnor_init_number_item(&p->items[0], "A", "First", "%.2f", 0, 10, 1, 5);
    velnor_init_number_item(&p->items[1], "B", "Second", "%.2f", 0, 10, 1, 6);
    return p;
}

TEST(Model, ItemsReadTheRecordLive)
{
    TestDevice device("Cam");
    Record record(numbers("Cam", "GAIN"));
    const std::shared_ptr<Property> property = device->addProperty(record.p);
    const auto a = property->item<NumberItem>(QStringLiteral("A"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value(), 5);
    // The fields are changed straight in the record, with no update handler called, and the item
    // must show them at once. Each field gets a number of its own, so an accessor reading the
    // wrong one is caught.
    record->items[0].number.value = 7.5;
    record->items[0].number.target = 8;
    record->items[0].number.min = -1;
    record->items[0].number.max = 99;
    record->items[0].number.step = 0.5;
    EXPECT_EQ(a->value(), 7.5);
    EXPECT_EQ(a->target(), 8);
    EXPECT_EQ(a->min(), -1);
    EXPECT_EQ(a->max(), 99);
    EXPECT_EQ(a->step(), 0.5);
    EXPECT_EQ(a->description(), QStringLiteral("First"));
    EXPECT_EQ(a->format(), QStringLiteral("%.2f"));
    record->state = VELNOR_STATE_BUSY;
    EXPECT_EQ(property->state(), VELNOR_STATE_BUSY);
    EXPECT_EQ(property->description(), QStringLiteral("Numbers"));
    EXPECT_EQ(property->group, QStringLiteral("Main"));
    EXPECT_EQ(property->itemNames, (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
}

// value() reads the record each time, while proposedValue is taken when the item is made and then
// stands by itself, so a change arriving in the record does not overwrite it.
TEST(Model, SwitchesKeepTheirProposedValue)
{
    TestDevice device("Cam");
    Record record(velnor_init_switch_property("Cam", "MODE", "Main", "Mode", VELNOR_STATE_OK, VELNOR_PERM_RW,
                                              VELNOR_RULE_ONE_OF_MANY, 2));
    velnor_init_switch_item(&record->items[0], "ON", "On", true);
    velnor_init_switch_item(&record->items[1], "OFF", "Off", false);
    const std::shared_ptr<Property> property = device->addProperty(record.p);
    const auto on = property->item<SwitchItem>(QStringLiteral("ON"));
    EXPECT_TRUE(on->proposedValue);
    // Under the one-of-many rule, turning OFF on also turns ON off in the record. So value()
    // becomes false while proposedValue stays true.
    velnor_set_switch(record.p, &record->items[1], true);
    EXPECT_FALSE(on->value());
    EXPECT_TRUE(on->proposedValue);
}

TEST(Model, ItemNamesFollowTheRecord)
{
    TestDevice device("Cam");
    Record twice(velnor_init_text_property("Cam", "TWICE", "Main", "Twice", VELNOR_STATE_OK, VELNOR_PERM_RO, 2));
    velnor_init_text_item(&twice->items[0], "X", "First", "one");
    velnor_init_text_item(&twice->items[1], "X", "Second", "two");
    const std::shared_ptr<Property> p = device->addProperty(twice.p);
    // The name list keeps one entry per record item, repeats included, whereas items is keyed by
    // name: the second X replaces the first, leaving one object with the description "Second" and
    // the text "two".
    EXPECT_EQ(p->itemNames, (QStringList{QStringLiteral("X"), QStringLiteral("X")}));
    ASSERT_EQ(p->items.size(), 1);
    EXPECT_EQ(p->item<TextItem>(QStringLiteral("X"))->description(), QStringLiteral("Second"));
    EXPECT_EQ(textValue(p, QStringLiteral("X")), QStringLiteral("two"));
    EXPECT_TRUE(p->isReadOnly());

    // An item of an unknown property type has a name but no object.
    Record odd(velnor_init_text_property("Cam", "ODD", "Main", "Odd", VELNOR_STATE_OK, VELNOR_PERM_WO, 1));
    velnor_init_text_item(&odd->items[0], "Y", "Y", "");
    const int unknownType = 9;
    // Changed before addProperty, which picks the item class by the record's type. The number is
    // copied in as raw bytes because it is not one of the library's types.
    std::memcpy(&odd->type, &unknownType, sizeof unknownType);
    const std::shared_ptr<Property> o = device->addProperty(odd.p);
    EXPECT_EQ(o->itemNames, QStringList{QStringLiteral("Y")});
    EXPECT_TRUE(o->items.isEmpty());
    // Write-only does not count as read-only, even though no item object was made.
    EXPECT_FALSE(o->isReadOnly());
    // The record goes back to the library as the text record it was made as.
    const int textType = VELNOR_TYPE_TEXT;
    std::memcpy(&odd->type, &textType, sizeof textType);
}

TEST(Model, StateImagesByState)
{
    const QImage none = imageForState(VELNOR_STATE_IDLE);
    // State numbers outside the known range, above or below, get the idle image instead of
    // failing, so callers can pass on whatever number a record holds.
    EXPECT_EQ(imageForState(7), none);
    EXPECT_EQ(imageForState(-1), none);
    EXPECT_NE(imageForState(VELNOR_STATE_OK), none);
    EXPECT_NE(imageForState(VELNOR_STATE_BUSY), imageForState(VELNOR_STATE_OK));
    EXPECT_NE(imageForState(VELNOR_STATE_ALERT), imageForState(VELNOR_STATE_BUSY));
}

// One case: the URL and format written into the record, and what the item's format() must then
// return.
struct BlobFormat
{
    const char *url;
    const char *format;
    const char *expected;
};

TEST(Model, BLOBFormatAndInlineData)
{
    TestDevice device("Cam");
    Record record(velnor_init_blob_property("Cam", "CCD1", "Main", "Image", VELNOR_STATE_OK, VELNOR_PERM_RO, 1));
    velnor_init_blob_item(&record->items[0], "CCD1", "Image", ".fits");
    const std::shared_ptr<Property> p = device->addProperty(record.p);
    const auto blob = p->item<BLOBItem>(QStringLiteral("CCD1"));
    // The extension of the last path segment of the URL wins; without one, the record's own format
    // is returned whole. So "v1.2/frame" gives ".fits", since the dot belongs to a directory,
    // "frame.fits.fz" gives only ".fz", and "not a url" leaves ".fits.gz" as it is.
    const BlobFormat cases[] = {
            {"", ".fits", ".fits"},
            {"http://127.0.0.1:7624/blob/frame.xisf", ".fits", ".xisf"},
            {"http://127.0.0.1:7624/blob/frame", ".fits", ".fits"},
            {"http://127.0.0.1:7624/v1.2/frame", ".fits", ".fits"},
            {"http://127.0.0.1:7624/v1.2/frame.fits.fz", ".fits", ".fz"},
            {"not a url", ".fits.gz", ".fits.gz"},
    };
    for (const BlobFormat &c : cases) {
        // strncpy fills the rest of the range with zeros, so nothing of a longer URL from the
        // previous case is left behind a shorter one.
        std::strncpy(record->items[0].blob.url, c.url, sizeof record->items[0].blob.url - 1);
        std::strncpy(record->items[0].blob.format, c.format, sizeof record->items[0].blob.format - 1);
        EXPECT_EQ(blob->format(), QLatin1String(c.expected)) << c.url;
    }
    // With the URL emptied, data() depends on the bytes held in the record alone.
    record->items[0].blob.url[0] = '\0';

    // No bytes and no URL: absent, and nothing is fetched.
    EXPECT_FALSE(blob->data());
    // The length is given because the data begins with a zero byte, at which a plain C string
    // would end: 4 bytes and the 6 of " frame" make 10.
    const QByteArray frame("\x00\x01\x02\x03 frame", 10);
    velnor_set_blob_item_value(&record->items[0], frame.constData(), frame.size(), ".fits");
    blob->newGeneration(); // an update arrived
    EXPECT_EQ(blob->data(), frame);
    // Asked a second time on purpose: reading the data does not use it up.
    EXPECT_EQ(blob->data(), frame);
    // Bytes changed in the record without an update are not seen until the next one.
    const QByteArray next("next frame");
    velnor_set_blob_item_value(&record->items[0], next.constData(), next.size(), ".fits");
    // data() answers from what it took in this generation, so a reader gets the same frame until
    // newGeneration() is called, even though the record already holds the next one.
    EXPECT_EQ(blob->data(), frame);
    blob->newGeneration();
    EXPECT_EQ(blob->data(), next);
}

// A file URL takes the place of a server, so the fetch needs no network. The record holds no
// inline bytes here, which means the data can only come from the URL.
TEST(Model, BLOBsAreFetchedByURL)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("frame.raw")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("fetched bytes");
    file.close();
    TestDevice device("Cam");
    Record record(velnor_init_blob_property("Cam", "CCD1", "Main", "Image", VELNOR_STATE_OK, VELNOR_PERM_RO, 1));
    velnor_init_blob_item(&record->items[0], "CCD1", "Image", ".fits");
    const std::shared_ptr<Property> p = device->addProperty(record.p);
    const auto blob = p->item<BLOBItem>(QStringLiteral("CCD1"));
    // The record stores the URL as plain characters, so it is written in its percent-encoded form.
    const QByteArray url = QUrl::fromLocalFile(file.fileName()).toEncoded();
    std::strncpy(record->items[0].blob.url, url.constData(), sizeof record->items[0].blob.url - 1);
    // The record says ".fits", but the URL ends in ".raw" and takes precedence.
    EXPECT_EQ(blob->format(), QStringLiteral(".raw"));
    EXPECT_EQ(blob->data(), QByteArray("fetched bytes"));
    // A URL that cannot be read gives nothing.
    const QByteArray missing = QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.raw"))).toEncoded();
    std::strncpy(record->items[0].blob.url, missing.constData(), sizeof record->items[0].blob.url - 1);
    // Starts a new generation so that the changed URL is tried, instead of the bytes already
    // fetched being returned again.
    blob->newGeneration();
    EXPECT_FALSE(blob->data());
}

TEST(Model, DevicesFileTheirPropertiesByGroup)
{
    TestDevice device("Cam");
    Record record(numbers("Cam", "GAIN"));
    const std::shared_ptr<Property> first = device->addProperty(record.p);
    // Adding the same record again returns the existing object and files nothing twice: there is
    // still one group with one property in it.
    EXPECT_EQ(device->addProperty(record.p), first);
    EXPECT_EQ(device->groups.size(), 1);
    EXPECT_EQ(device->groups.value(QStringLiteral("Main"))->properties.size(), 1);
    // The property holds its device, which is the reference back that TestDevice has to break.
    EXPECT_EQ(first->device, device.d);
    device->removeProperty(QStringLiteral("GAIN"));
    EXPECT_TRUE(device->properties.isEmpty());
    // A group goes with its last property, so no empty group is left behind.
    EXPECT_TRUE(device->groups.isEmpty());
}

// One case: the device name as it is on the bus, an optional alias for its server, and the texts
// expected from it.
struct DeviceName
{
    const char *name;
    const char *alias; // for "host" below, or null
    const char *description;
    const char *hostLabel;
    const char *suffix; // null: none
};

TEST(Model, RemoteDevicesShowTheirServersLabel)
{
    // The name is split at the first " @ ", and everything after it is the server: "A @ B @ host"
    // is device A on "B @ host". An alias changes the description and the host label only;
    // remoteSuffix() keeps the real " @ host". A name without a server is its own host label and
    // has no suffix.
    const DeviceName cases[] = {
            {"CCD Simulator", nullptr, "CCD Simulator", "CCD Simulator", nullptr},
            {"CCD Simulator @ host", nullptr, "CCD Simulator @ host", "host", " @ host"},
            {"CCD Simulator @ host", "Roof", "CCD Simulator @ Roof", "Roof", " @ host"},
            {"A @ B @ host", nullptr, "A @ B @ host", "B @ host", " @ B @ host"},
    };
    for (const DeviceName &c : cases) {
        if (c.alias)
            serverAliases().insert(QStringLiteral("host"), QLatin1String(c.alias));
        const Device device{QLatin1String(c.name)};
        EXPECT_EQ(device.description(), QLatin1String(c.description)) << c.name;
        EXPECT_EQ(device.hostLabel(), QLatin1String(c.hostLabel)) << c.name;
        EXPECT_EQ(device.remoteSuffix(), c.suffix ? std::optional<QString>(QLatin1String(c.suffix)) : std::nullopt);
        // The aliases are shared by the whole process, so they are emptied after each case;
        // otherwise "Roof" would still be set for cases and tests that follow.
        serverAliases().clear();
    }
}

TEST(Model, DriversLoadAndUnloadOnlyWhenTheStateChanges)
{
    // The last argument tells a module (true) from an executable (false). An executable has "
    // [INDI]" added to its description and its path looked up when it is made; if nothing is
    // found, path stays the bare name.
    Driver module(QStringLiteral("bus_model_module"), QStringLiteral("Module"), QStringLiteral("1"), true);
    Driver executable(QStringLiteral("indi_simulator_ccd"), QStringLiteral("CCD"), QStringLiteral("1"), false);
    Driver missing(QStringLiteral("no_such_driver"), QStringLiteral("None"), QStringLiteral("1"), false);
    EXPECT_EQ(module.description(), QStringLiteral("Module"));
    EXPECT_EQ(executable.description(), QStringLiteral("CCD [INDI]"));
    EXPECT_EQ(executable.path, QStringLiteral("/usr/bin/indi_simulator_ccd"));
    EXPECT_EQ(missing.path, QStringLiteral("no_such_driver"));
    // A name containing a path is refused, even where it would lead to a real file: from /usr/bin,
    // "../bin/sh" is the shell itself.
    EXPECT_TRUE(Driver::executablePath(QStringLiteral("../bin/sh")).isEmpty());

    // A loaded driver loads without asking the library; an unloaded one unloads without it; the
    // setting is left alone both times.
    const QString key = QStringLiteral("load_bus_model_module");
    // Removed first, so that contains() below shows whether load() or unload() wrote the setting.
    defaults().removeObject(key);
    // Set by hand to put the driver in the loaded state without loading anything; load() then has
    // nothing to do and reports success.
    module.state = true;
    EXPECT_TRUE(module.load());
    EXPECT_FALSE(defaults().contains(key));
    module.state = false;
    module.unload();
    EXPECT_FALSE(defaults().contains(key));
    // A module that is not there stays unloaded, and the setting says so.
    EXPECT_FALSE(module.load());
    // The default passed here is true, so a missing setting would read as true. Only a stored
    // false passes, which shows that the failed load() wrote it.
    EXPECT_FALSE(defaults().boolDefault(key, true));
}

// The event handlers, fed directly on the main thread.
class Handlers : public ::testing::Test
{
protected:
    // The recorder's notes are static and outlive each test. They are cleared before the delegate
    // is added, so that the counts given to settle() start from zero.
    void SetUp() override
    {
        Recorder::clear();
        m_wrapper.addDelegate(&m_recorder);
    }

    // Waits for the deliveries of everything handled so far.
    void settle(size_t notes)
    {
        // A failing ASSERT leaves only this function, not the test that called it, so the checks
        // after a settle() still run.
        ASSERT_TRUE(waitUntil([&] { return Recorder::notes().size() >= notes; }, std::chrono::seconds(10)));
        // One more turn of the event loop gives a surplus delivery the chance to arrive, so that
        // the exact count below can catch it.
        QCoreApplication::processEvents();
        EXPECT_EQ(Recorder::notes().size(), notes);
    }

    // The notes as strings such as "deleted Cam.GAIN", in the order they were recorded, which lets
    // tests compare positions.
    static QStringList kinds()
    {
        QStringList k;
        for (const Note &n : Recorder::notes())
            k.append(n.kind + QLatin1Char(' ') + n.name);
        return k;
    }

    VELNOR m_wrapper;
    Recorder m_recorder{0};
};

TEST_F(Handlers, RepeatedDefinitionsAndUnknownUpdatesAreDropped)
{
    Record record(numbers("Cam", "GAIN"));
    m_wrapper.handleDefine(record.p, std::nullopt, true);
    // The same definition again, now with the last argument false. It is dropped whole: no second
    // note comes, and legacy keeps the true of the first.
    m_wrapper.handleDefine(record.p, std::nullopt, false);
    settle(1);
    const std::shared_ptr<Property> p =
            m_wrapper.devices.value(QStringLiteral("Cam"))->properties.value(QStringLiteral("GAIN"));
    EXPECT_TRUE(p->legacy);

    m_wrapper.handleUpdate(record.p, std::nullopt);
    settle(2);
    // seq counts the updates delivered for a property; the definition itself does not count.
    EXPECT_EQ(p->seq, 1);

    Record unknown(numbers("Ghost", "GAIN"));
    // An update for an undefined property still creates the device entry, but no property, and no
    // delegate is told: the count stays at 2.
    m_wrapper.handleUpdate(unknown.p, std::nullopt);
    ASSERT_TRUE(m_wrapper.devices.contains(QStringLiteral("Ghost")));
    EXPECT_TRUE(m_wrapper.devices.value(QStringLiteral("Ghost"))->properties.isEmpty());
    settle(2);
}

TEST_F(Handlers, DeletionsChangeTheModelBeforeAnyoneIsTold)
{
    Record gain(numbers("Cam", "GAIN"));
    Record offset(numbers("Cam", "OFFSET"));
    Record other(numbers("Other", "GAIN"));
    for (velnor_property *r : {gain.p, offset.p, other.p})
        m_wrapper.handleDefine(r, std::nullopt, false);
    settle(3);

    // A whole device: its properties, groups and the device itself go at once.
    Record wholeDevice(velnor_init_text_property("Cam", "", "", "", VELNOR_STATE_IDLE, VELNOR_PERM_RO, 0));
    // An empty property name stands for the whole device. The model is checked straight after each
    // handler call, with no settle() between, because the handlers must change it before they
    // return; only the notes come later.
    m_wrapper.handleDelete(wholeDevice.p, std::nullopt);
    EXPECT_FALSE(m_wrapper.devices.contains(QStringLiteral("Cam")));
    // The last property of a device, by name: the device goes too, before the notification.
    m_wrapper.handleDelete(other.p, std::nullopt);
    EXPECT_FALSE(m_wrapper.devices.contains(QStringLiteral("Other")));
    // Defined again at once: a new property, not taken for a repeat.
    m_wrapper.handleDefine(other.p, std::nullopt, false);
    EXPECT_TRUE(m_wrapper.devices.value(QStringLiteral("Other"))->properties.contains(QStringLiteral("GAIN")));
    // Seven notes: three definitions, two deletions for Cam, one for Other, and the new definition
    // of Other.
    settle(7);
    const QStringList k = kinds();
    EXPECT_EQ(k.count(QStringLiteral("deleted Cam.GAIN")), 1);
    EXPECT_EQ(k.count(QStringLiteral("deleted Cam.OFFSET")), 1);
    // Other.GAIN was defined twice, so the last "defined" is the one that must come after the
    // deletion.
    EXPECT_LT(k.indexOf(QStringLiteral("deleted Other.GAIN")), k.lastIndexOf(QStringLiteral("defined Other.GAIN")));
    // Deleting what the model does not hold tells no one.
    m_wrapper.handleDelete(wholeDevice.p, std::nullopt);
    settle(7);
}

// What a delegate was told about one property name, with the update count it saw.
class TurnRecorder : public VELNORDelegate
{
public:
    // One call as the delegate got it. The pointer serves only to tell objects apart and is not
    // followed later.
    struct Told
    {
        QString kind;
        const Property *property;
        qint64 seq;
    };
    std::vector<Told> told;

    void propertyDefined(const std::shared_ptr<Property> &p) override
    {
        // seq is copied during the call, so it records the count visible to the delegate at that
        // moment rather than the final one.
        told.push_back({QStringLiteral("defined"), p.get(), p->seq});
    }
    void propertyChanged(const std::shared_ptr<Property> &p) override
    {
        told.push_back({QStringLiteral("changed"), p.get(), p->seq});
    }
    void propertyDeleted(const std::shared_ptr<Property> &p) override
    {
        told.push_back({QStringLiteral("deleted"), p.get(), p->seq});
    }
};

// Threads of this process, from /proc/self/status.
int threadCount()
{
    // Works on Linux only; elsewhere the file does not open and the result is -1, as it is when no
    // "Threads:" line is found.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Read in one go, because files under /proc report a size of 0 and their size cannot guide the
    // reading.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

TEST_F(Handlers, AFloodWhileTheMainThreadIsBlockedParksNoThreadPerEventAndArrivesInOrder)
{
    // The main thread is busy here the whole time, as a GUI that has fallen behind a fast device:
    // no delivery can finish. The events must wait without a thread each, and all of them arrive
    // in the order they came once the main thread runs again, also across a deletion and a new
    // definition of the same name.
    // Far more than the delivery workers, few enough that the waiting loop (a turn of the event
    // loop per delivery) sees them through in a few seconds.
    constexpr int updatesEach = 300;
    // The deliveries' workers, plus a few threads other parts of the process may start meanwhile.
    constexpr int maxExtraThreads = maxDeliveryWorkers + 8;
    // Told alongside the fixture's recorder: this one keeps object and count for each event, while
    // settle() goes on counting the recorder's notes.
    TurnRecorder turns;
    m_wrapper.addDelegate(&turns);
    const int threadsBefore = threadCount();
    Record gain(numbers("Fast", "GAIN"));
    int peakThreads = threadsBefore;
    for (int round = 0; round < 2; ++round) {
        m_wrapper.handleDefine(gain.p, std::nullopt, false);
        for (int i = 0; i < updatesEach; ++i) {
            m_wrapper.handleUpdate(gain.p, std::nullopt);
            // Sampled after each update, since a thread that comes and goes would not show in a
            // single count at the end.
            peakThreads = std::max(peakThreads, threadCount());
        }
        if (round == 0)
            m_wrapper.handleDelete(gain.p, std::nullopt);
    }
    // With a thread for each waiting event the growth would be near 600, far above this bound.
    EXPECT_LE(peakThreads - threadsBefore, maxExtraThreads);

    // Two rounds of 300 updates, two definitions and one deletion make 603 events. This longer
    // wait comes first because settle() allows only ten seconds.
    ASSERT_TRUE(waitUntil([&] { return turns.told.size() >= size_t(2 * updatesEach + 3); }, std::chrono::seconds(120)));
    settle(2 * updatesEach + 3);
    ASSERT_EQ(turns.told.size(), size_t(2 * updatesEach + 3));
    size_t at = 0;
    // Walks the events in order: 0 is the first definition, 1 to 300 its updates, 301 the
    // deletion, 302 the second definition, and 303 to 602 its updates.
    for (int round = 0; round < 2; ++round) {
        const Property *object = turns.told[at].property;
        EXPECT_EQ(turns.told[at].kind, QStringLiteral("defined")) << at;
        ++at;
        for (qint64 seq = 1; seq <= updatesEach; ++seq, ++at) {
            ASSERT_EQ(turns.told[at].kind, QStringLiteral("changed")) << at;
            ASSERT_EQ(turns.told[at].property, object) << at;
            // All updates were handled before the first delivery, yet each delivery sees its own
            // number: the count moves on with the deliveries, not with the handler calls. In the
            // second round it starts at 1 again, because the object is new.
            ASSERT_EQ(turns.told[at].seq, seq) << at;
        }
        if (round == 0) {
            EXPECT_EQ(turns.told[at].kind, QStringLiteral("deleted"));
            EXPECT_EQ(turns.told[at].property, object);
            ++at;
            // at already points to the next round's definition here; the size checked above
            // guarantees that this entry exists.
            EXPECT_NE(turns.told[at].property, object) << "a new definition is a new object";
        }
    }
}

TEST_F(Handlers, ConnectionFlagOfAnIndiDeviceFollowsItsConnectItem)
{
    Record connection(velnor_init_switch_property("CCD Simulator", "CONNECTION", "Main", "Connection", VELNOR_STATE_OK,
                                                  VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, 2));
    velnor_init_switch_item(&connection->items[0], "CONNECT", "Connect", true);
    velnor_init_switch_item(&connection->items[1], "DISCONNECT", "Disconnect", false);
    // Defined with the legacy argument true, the device names its switch CONNECT; the agent in the
    // next test passes false and uses CONNECTED. The flag has to follow either name.
    m_wrapper.handleDefine(connection.p, std::nullopt, true);
    settle(1);
    const std::shared_ptr<Device> device = m_wrapper.devices.value(QStringLiteral("CCD Simulator"));
    EXPECT_TRUE(device->connected);
    // Both switches are written by hand, so no library rule is involved. The flag is stored in the
    // device and is looked at only after the update has been delivered.
    connection->items[0].sw.value = false;
    connection->items[1].sw.value = true;
    m_wrapper.handleUpdate(connection.p, std::nullopt);
    settle(2);
    EXPECT_FALSE(device->connected);
}

TEST_F(Handlers, ConnectionFlagAndAgentMessages)
{
    Record connection(velnor_init_switch_property("Cam Agent", "CONNECTION", "Main", "Connection", VELNOR_STATE_OK,
                                                  VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, 2));
    velnor_init_switch_item(&connection->items[0], "CONNECTED", "Connect", true);
    velnor_init_switch_item(&connection->items[1], "DISCONNECTED", "Disconnect", false);
    m_wrapper.handleDefine(connection.p, QStringLiteral("device is ready"), false);
    settle(1);
    const std::shared_ptr<Device> device = m_wrapper.devices.value(QStringLiteral("Cam Agent"));
    EXPECT_TRUE(device->connected);
    // The CONNECTED switch stays on and only the state changes, yet the flag must fall: a
    // connection property in alert does not count as connected.
    connection->state = VELNOR_STATE_ALERT;
    m_wrapper.handleUpdate(connection.p, QStringLiteral("lost the camera"));
    settle(2);
    EXPECT_FALSE(device->connected);
    // Messages do not count as notes, so settle() says nothing about them and they need a wait of
    // their own.
    ASSERT_TRUE(waitUntil([] { return Recorder::messages().size() == 2; }));
    const std::vector<Message> messages = Recorder::messages();
    // The device name is put in front of the text, so that a reader of the log can tell which
    // agent spoke.
    EXPECT_EQ(messages[0].text, QStringLiteral("Cam Agent: device is ready"));
    EXPECT_EQ(messages[0].color, systemGreenColor());
    EXPECT_EQ(messages[1].color, systemRedColor());
    EXPECT_TRUE(messages[1].speak);

    // Devices without "Agent" in their name (case-sensitive) are not logged here.
    Record quiet(numbers("my agent", "GAIN"));
    m_wrapper.handleDefine(quiet.p, QStringLiteral("failed"), false);
    settle(3);
    // Shows that nothing was logged without waiting for a timeout: had "failed" been logged, it
    // would have come first as the third message, and the last one would not be "barrier".
    m_wrapper.logMessage(QStringLiteral("barrier"));
    ASSERT_TRUE(waitUntil([] { return Recorder::messages().size() == 3; }));
    EXPECT_EQ(Recorder::messages().back().text, QStringLiteral("barrier"));
}

} // namespace

namespace {

TEST(DriverList, EveryEntryOfTheBundlesListIsComplete)
{
    // The suite points VELNOR_BUNDLE_ROOT at the build tree, whose resources hold the real list.
    const QString path = Bundle::application().resourcePath(QStringLiteral("drivers"), QStringLiteral("xml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QXmlStreamReader xml(&file);
    QStringList names;
    while (!xml.atEnd()) {
        // readNext() stands on the left of the ||, so each pass moves on in the file, also when
        // the element is then skipped.
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("driver"))
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        const QString name = a.value(QLatin1String("name")).toString();
        EXPECT_FALSE(name.isEmpty());
        EXPECT_FALSE(a.value(QLatin1String("description")).isEmpty()) << name.toStdString();
        EXPECT_FALSE(a.value(QLatin1String("version")).isEmpty()) << name.toStdString();
        // Names must be unique: the name also forms a driver's setting key, such as
        // "load_bus_model_module", so two entries would share one setting.
        EXPECT_FALSE(names.contains(name)) << name.toStdString();
        names.append(name);
    }
    // atEnd() also becomes true on a parse error, so a broken list would end the loop quietly
    // after its first entries; this check tells the two apart.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // Debian's simulators are found where the application looks for INDI executables.
    for (const char *simulator :
         {"ccd", "telescope", "focus", "wheel", "guide", "dome", "gps", "rotator", "weather", "lightpanel"}) {
        // "ccd" becomes "indi_simulator_ccd", which must both be in the list and resolve to an
        // installed executable, so this part needs the simulators on the machine.
        const QString name = QStringLiteral("indi_simulator_") + QLatin1String(simulator);
        EXPECT_TRUE(names.contains(name)) << simulator;
        EXPECT_FALSE(Driver::executablePath(name).isEmpty()) << simulator;
    }
}

} // namespace
