// The in-process bus: clients, devices, records, changes, BLOB delivery, driver modules, log.
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <set>
#include <thread>

using namespace bustest;

// Drives the bus through its C interface and checks what clients, devices, modules and the log
// handler see. Changes travel from a client record to the device, whose definitions, updates and
// deletes come back to the clients as recorded events. Those arrive later than the call that
// caused them, so the tests wait for a running total of events and then compare records. As events
// keep their order, waiting for a later one also shows that an earlier one was never sent. Log
// level, log contents and environment variables belong to the process, so the fixture starts the
// library and empties the log before a test.
class BusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startLibrary();
        clearLog();
    }
};

namespace {

// Index of the first event of that kind and name, or -1.
int indexOf(const std::vector<Seen> &seen, const std::string &kind, const std::string &name)
{
    // Compares kind and name but not the device, so with several devices the first match may
    // belong to another one. The result becomes an index or one side of an order check, and -1
    // would pass as "earlier"; callers therefore wait for the event first.
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].kind == kind && seen[i].name == name)
            return int(i);
    return -1;
}

} // namespace

TEST_F(BusTest, EveryClientSeesDefinesUpdatesAndDeletesInOrder)
{
    // One client is there before the device and one comes after it, which covers both ways to
    // learn a property: by the device's own definition and by the catch-up at attach. From then on
    // both have to see the same events.
    TestClient early("early");
    ASSERT_EQ(early.attach(), VELNOR_OK);
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient late("late"); // learns the existing properties when it attaches
    ASSERT_EQ(late.attach(), VELNOR_OK);

    for (TestClient *client : {&early, &late}) {
        // An empty name counts definitions of any property of the device, and a TestDevice defines
        // five. Waiting for the full set makes sure that the client holds NUMBERS before the
        // change is sent.
        ASSERT_TRUE(client->waitFor("define", "Test Device", "", 5));
        changeNumber(client->record(), "Test Device", "NUMBERS", "A", 12.5);
    }
    for (TestClient *client : {&early, &late}) {
        // A change of NUMBERS leads to two updates, the first with the message "moving" and a
        // later one that ends in the OK state. Two clients changed it once each, so every client
        // receives 2 x 2 = 4 updates, whoever asked.
        ASSERT_TRUE(client->waitFor("update", "Test Device", "NUMBERS", 4));
        EXPECT_EQ(client->number("Test Device", "NUMBERS", "A"), 12.5);
        // The last argument selects the target instead of the current value; after the final
        // update both stand at 12.5.
        EXPECT_EQ(client->number("Test Device", "NUMBERS", "A", true), 12.5);
        EXPECT_EQ(client->state("Test Device", "NUMBERS"), VELNOR_STATE_OK);
        auto seen = client->seen();
        EXPECT_LT(indexOf(seen, "define", "NUMBERS"), indexOf(seen, "update", "NUMBERS"));
        // The cast would turn -1 into a huge index. The wait for four updates above guarantees
        // that there is one to find.
        EXPECT_EQ(seen[size_t(indexOf(seen, "update", "NUMBERS"))].message, "moving");
        EXPECT_FALSE(seen[0].deviceRemote);
        EXPECT_EQ(seen[0].deviceVersion, VELNOR_VERSION_2_0);
    }

    // Withdraws a single property: the client drops TEXTS but keeps NUMBERS, unlike the detach
    // further down, which takes the whole device away.
    velnor_delete_property(device.record(), device.texts, "gone");
    ASSERT_TRUE(late.waitFor("delete", "Test Device", "TEXTS"));
    EXPECT_EQ(late.find("Test Device", "TEXTS"), nullptr);
    EXPECT_NE(late.find("Test Device", "NUMBERS"), nullptr);

    ASSERT_EQ(device.detach(), VELNOR_OK);
    for (TestClient *client : {&early, &late}) {
        // The wait is on the client's knowledge of the device and not on a number of deletes, so
        // it holds however many delete events a detach produces. The last of them has an empty
        // name.
        ASSERT_TRUE(client->waitFor([&] { return !client->knowsDevice("Test Device"); }));
        auto seen = client->seen();
        EXPECT_EQ(seen.back().kind, "delete");
        EXPECT_EQ(seen.back().name, ""); // the whole device
    }
    // Changes to a detached device go nowhere.
    EXPECT_EQ(changeNumber(early.record(), "Test Device", "NUMBERS", "A", 1), VELNOR_NOT_FOUND);
}

TEST_F(BusTest, RecordIdentityFollowsDefineAndDelete)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient asking("asking"), other("other");
    ASSERT_EQ(asking.attach(), VELNOR_OK);
    ASSERT_EQ(other.attach(), VELNOR_OK);
    ASSERT_TRUE(asking.waitFor("define", "Test Device", "", 5));
    ASSERT_TRUE(other.waitFor("define", "Test Device", "", 5));
    // Kept as a plain pointer to compare identities: the same address later means that the record
    // was updated in place.
    velnor_property *numbers = asking.find("Test Device", "NUMBERS");

    // A repeated definition passes the same record, updated in place, to the asking client only.
    device.numbers->items[0].number.value = 77;
    ASSERT_EQ(velnor_enumerate_properties(asking.record(), VELNOR_ALL_PROPERTIES), VELNOR_OK);
    // Counts run from the attach: the first definition of NUMBERS came then, the second answers
    // this request. The value 77 was written into the device's record without an update, so it can
    // reach the client only through the repeated definition.
    ASSERT_TRUE(asking.waitFor("define", "Test Device", "NUMBERS", 2));
    EXPECT_EQ(asking.find("Test Device", "NUMBERS"), numbers);
    EXPECT_EQ(asking.number("Test Device", "NUMBERS", "A"), 77);
    // Zeroed first, so that the fields not filled in stay empty; the device and the name alone
    // pick the property.
    velnor_property one{};
    std::strcpy(one.device, "Test Device");
    std::strcpy(one.name, "MODE");
    ASSERT_EQ(velnor_enumerate_properties(asking.record(), &one), VELNOR_OK);
    ASSERT_TRUE(asking.waitFor("define", "Test Device", "MODE", 3)); // attach, everything, this one
    // TEXTS stays at two definitions, one from the attach and one from the request for everything,
    // which shows that the request for MODE brought nothing else. The other client asked for
    // nothing and still has its single definition of NUMBERS.
    EXPECT_EQ(asking.count("define", "Test Device", "TEXTS"), 2u);
    EXPECT_EQ(other.count("define", "Test Device", "NUMBERS"), 1u);

    // After a delete, a new definition comes with a new record.
    velnor_property_retain(numbers); // read after the delete: still valid memory
    velnor_delete_property(device.record(), device.numbers, nullptr);
    ASSERT_TRUE(asking.waitFor("delete", "Test Device", "NUMBERS"));
    velnor_define_property(device.record(), device.numbers, nullptr);
    // The third definition of NUMBERS for this client: attach, request for everything, and now the
    // one after the delete.
    ASSERT_TRUE(asking.waitFor("define", "Test Device", "NUMBERS", 3));
    // The old record is no longer the client's, but the reference taken above keeps its name and
    // last value readable. The release that follows must balance that retain, and the pointer must
    // not be used after it.
    EXPECT_STREQ(numbers->name, "NUMBERS");
    EXPECT_EQ(numbers->items[0].number.value, 77);
    velnor_property_release_ref(numbers);

    // Defined again with other items and no delete: delete, then define with a new record.
    velnor_property *before = asking.find("Test Device", "MODE");
    ASSERT_NE(before, nullptr);
    velnor_property_retain(before); // so that the new record cannot take its address
    velnor_property *mode = velnor_init_switch_property("Test Device", "MODE", "Main", "Mode", VELNOR_STATE_OK,
                                                        VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, 3);
    velnor_init_switch_item(&mode->items[0], "FAST", "Fast", false);
    velnor_init_switch_item(&mode->items[1], "SLOW", "Slow", true);
    velnor_init_switch_item(&mode->items[2], "TURBO", "Turbo", false);
    velnor_define_property(device.record(), mode, nullptr);
    // Two for this client, attach and redefinition, but four for the asking one, which had also
    // requested MODE twice. The delete between them is counted on the client that made no
    // requests.
    ASSERT_TRUE(other.waitFor("define", "Test Device", "MODE", 2));
    EXPECT_EQ(other.count("delete", "Test Device", "MODE"), 1u);
    ASSERT_TRUE(asking.waitFor("define", "Test Device", "MODE", 4));
    velnor_property *after = asking.find("Test Device", "MODE");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    // Three items, with SLOW on, come from the new definition; a record merged with the old one
    // could not be told from it by name alone, hence the checks on address, count and value.
    EXPECT_EQ(after->count, 3);
    EXPECT_TRUE(asking.sw("Test Device", "MODE", "SLOW"));
    velnor_property_release_ref(before);
    velnor_release_property(mode);
}

TEST_F(BusTest, ZeroItemsAndLabelChangesAreDefinitionsToo)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_property *empty =
            velnor_init_text_property("Test Device", "EMPTY", "Main", "Nothing", VELNOR_STATE_OK, VELNOR_PERM_RO, 0);
    ASSERT_EQ(velnor_define_property(device.record(), empty, nullptr), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Test Device", "EMPTY"));
    // A property without items is still announced and still gets a record, so code that walks the
    // items must accept a count of 0.
    EXPECT_EQ(client.find("Test Device", "EMPTY")->count, 0);
    // The same items with another label: the record is updated in place.
    velnor_property *numbers = client.find("Test Device", "NUMBERS");
    std::strcpy(device.numbers->items[0].label, "Alpha");
    velnor_define_property(device.record(), device.numbers, nullptr);
    ASSERT_TRUE(client.waitFor("define", "Test Device", "NUMBERS", 2));
    // Item names and count did not change, so the definition keeps the address and rewrites the
    // label. Compare EMPTY below, where going from 0 items to 1 costs a delete and a new record.
    EXPECT_EQ(client.find("Test Device", "NUMBERS"), numbers);
    EXPECT_STREQ(numbers->items[0].label, "Alpha");
    // Releasing a defined record withdraws it, unless another record has defined that property
    // since: releasing the older one then leaves the newer one defined.
    velnor_property *wider =
            velnor_init_text_property("Test Device", "EMPTY", "Main", "Something", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_text_item(&wider->items[0], "TEXT", "Text", "here");
    ASSERT_EQ(velnor_define_property(device.record(), wider, nullptr), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Test Device", "EMPTY", 2));
    EXPECT_EQ(client.count("delete", "Test Device", "EMPTY"), 1u); // other items: delete, then define
    velnor_release_property(empty);
    // Serves as a marker: had the release of the older record sent a delete, that delete would
    // reach the client before this update. When the update is there and the count of deletes is
    // still 1, none was sent.
    ASSERT_EQ(velnor_update_property(device.record(), wider, nullptr), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("update", "Test Device", "EMPTY"));
    EXPECT_EQ(client.count("delete", "Test Device", "EMPTY"), 1u);
    ASSERT_NE(client.find("Test Device", "EMPTY"), nullptr);
    velnor_release_property(wider);
    // The second delete: the first came with the change of items, this one with the release of the
    // record that currently defines the property.
    ASSERT_TRUE(client.waitFor("delete", "Test Device", "EMPTY", 2));
}

TEST_F(BusTest, ABlockedClientHoldsUpNoOneElse)
{
    // Gate and flag are declared before the clients, so they are destroyed after them and remain
    // valid for a callback that is still running.
    std::binary_semaphore gate(0);
    std::atomic<bool> blocked{false};
    TestClient slow("slow"), quick("quick");
    slow.onEvent = [&](const Seen &seen) {
        // The exchange returns the previous value, so the first update of NUMBERS alone waits at
        // the gate. Later ones pass straight through, and a single release is enough to let the
        // client catch up.
        if (seen.kind == "update" && seen.name == "NUMBERS" && !blocked.exchange(true))
            gate.acquire();
    };
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    ASSERT_EQ(slow.attach(), VELNOR_OK);
    ASSERT_EQ(quick.attach(), VELNOR_OK);
    ASSERT_TRUE(slow.waitFor("define", "Test Device", "", 5));
    for (int i = 1; i <= 20; ++i)
        changeNumber(quick.record(), "Test Device", "NUMBERS", "A", i);
    // Twenty changes with two updates each give 40. The quick client receives them all while the
    // slow one is still inside its first callback.
    ASSERT_TRUE(quick.waitFor("update", "Test Device", "NUMBERS", 40));
    ASSERT_TRUE(waitUntil([&] { return blocked.load(); }));
    // The event handed to onEvent is not counted until that callback returns, so the client stuck
    // in its first update still shows 0.
    EXPECT_EQ(slow.count("update", "Test Device", "NUMBERS"), 0u);
    gate.release();
    // Nothing was dropped or merged while the client was blocked: all 40 updates arrive
    // afterwards, and the value ends at the last change, 20.
    ASSERT_TRUE(slow.waitFor("update", "Test Device", "NUMBERS", 40));
    EXPECT_EQ(slow.number("Test Device", "NUMBERS", "A"), 20);
}

TEST_F(BusTest, DeviceCallbacksReenterTheLibraryWhileClientsWait)
{
    // The client waits in every callback until this thread lets it go, like the application's
    // client waits for its main thread. Everything below must finish while it waits.
    std::atomic<bool> open{false};
    TestClient gui("gui");
    gui.onEvent = [&](const Seen &) {
        waitUntil([&] { return open.load(); });
    };
    ASSERT_EQ(gui.attach(), VELNOR_OK);

    velnor_driver_entry *entry = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_test_module", true, &entry), VELNOR_OK);
    const char *item = "OTHER";
    bool on = true;
    // Switching OTHER on makes the module bring in Second Device from within its change callback,
    // and switching it off takes that device away again. Both calls have to return although the
    // client has not finished its first callback.
    ASSERT_EQ(velnor_change_switch_property(gui.record(), "Module Device", "LOAD", 1, &item, &on), VELNOR_OK);
    on = false;
    ASSERT_EQ(velnor_change_switch_property(gui.record(), "Module Device", "LOAD", 1, &item, &on), VELNOR_OK);
    ASSERT_EQ(velnor_remove_driver(entry), VELNOR_OK);
    // Still 0 because the client is held in its first event. This proves that the load, both
    // changes and the removal above finished without waiting for it.
    EXPECT_EQ(gui.count("define"), 0u);

    open = true;
    ASSERT_TRUE(gui.waitFor("define", "Second Device", "INFO"));
    ASSERT_TRUE(gui.waitFor([&] { return gui.devices().empty(); }));
    auto seen = gui.seen();
    // The queued events come out in the order they were made: Second Device is defined before the
    // first removal of a whole device, although both had happened before the client saw either.
    EXPECT_LT(indexOf(seen, "define", "INFO"), indexOf(seen, "delete", ""));
}

TEST_F(BusTest, AnAgentModuleSeesLocalDevicesAndChangesThem)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_driver_entry *entry = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_test_module", true, &entry), VELNOR_OK);
    // The module makes the change itself, as this test sends none; the client sees 42 through the
    // usual update.
    ASSERT_TRUE(client.waitFor([&] { return client.number("Test Device", "NUMBERS", "A") == 42; }));
    // Test Device defines five properties, so the module must have seen at least that many. The
    // comparison leaves room for further definitions that it may count.
    ASSERT_TRUE(client.waitFor([&] { return client.number("Module Device", "SEEN", "COUNT") >= 5; }));
    ASSERT_EQ(velnor_remove_driver(entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice("Module Device"); }));
}

TEST_F(BusTest, ChangesAreCopiedAndPassedOnAsGiven)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Test Device", "", 5));

    // The caller frees its buffers as soon as the call returns.
    std::string longText(2000, 'x');
    std::vector<char *> names = {strdup("NAME"), strdup("UNKNOWN")};
    std::vector<char *> values = {strdup(longText.c_str()), strdup("kept")};
    device.onChange = [&](velnor_property *request) {
        // The request reaches the device with both entries, though TEXTS has no item called
        // UNKNOWN. Sorting out unknown names is left to the receiver and not done on the way.
        ASSERT_EQ(request->count, 2);
        EXPECT_STREQ(request->items[1].name, "UNKNOWN");
    };
    ASSERT_EQ(velnor_change_text_property(client.record(), "Test Device", "TEXTS", 2,
                                          const_cast<const char **>(names.data()),
                                          const_cast<const char **>(values.data())),
              VELNOR_OK);
    for (char *p : names)
        std::free(p);
    for (char *p : values)
        std::free(p);
    device.onChange = nullptr;
    ASSERT_TRUE(client.waitFor("update", "Test Device", "TEXTS"));
    // All 2000 characters come back, so the text is neither cut to a fixed length nor read from
    // the buffers freed above.
    EXPECT_EQ(client.text("Test Device", "TEXTS", "NAME"), longText);

    // A switch of a one-of-many property, and an empty change.
    const char *slow = "SLOW";
    bool on = true;
    velnor_change_switch_property(client.record(), "Test Device", "MODE", 1, &slow, &on);
    ASSERT_TRUE(client.waitFor("update", "Test Device", "MODE"));
    EXPECT_TRUE(client.sw("Test Device", "MODE", "SLOW"));
    EXPECT_FALSE(client.sw("Test Device", "MODE", "FAST"));
    // With a count of 0 the arrays may be null. The device is still called, with a request that
    // has no items, which is why the recorded change below is the bare property name.
    EXPECT_EQ(velnor_change_switch_property(client.record(), "Test Device", "MODE", 0, nullptr, nullptr), VELNOR_OK);
    EXPECT_EQ(device.lastChange(), "Test Device.MODE");

    // BLOB entries: an all-empty one is skipped, the bytes are copied.
    std::vector<uint8_t> bytes(1000, 7);
    const char *blobNames[] = {nullptr, "DATA"};
    void *blobValues[] = {nullptr, bytes.data()};
    long sizes[] = {0, 1000};
    const char *formats[] = {nullptr, ".raw"};
    const char *urls[] = {nullptr, nullptr};
    EXPECT_EQ(velnor_change_blob_property(client.record(), "Test Device", "FRAME", 2, blobNames, blobValues, sizes,
                                          formats, urls),
              VELNOR_OK);
    // Checked without a wait: the device's change callback has finished by the time the call
    // returns. Of the two entries given, just DATA with its 1000 bytes and format is left.
    EXPECT_EQ(device.lastChange(), "Test Device.FRAME DATA=1000.raw");

    // A null device name is a wrong argument, while a well-formed name that no attached device has
    // is reported as not found.
    EXPECT_EQ(velnor_change_text_property(client.record(), nullptr, "X", 0, nullptr, nullptr), VELNOR_INVALID_ARGUMENT);
    EXPECT_EQ(velnor_change_switch_property(client.record(), "No Such Device", "X", 0, nullptr, nullptr),
              VELNOR_NOT_FOUND);
}

TEST_F(BusTest, BlobsFlowOnlyWhenEnabledAndOnlyAClientFarBehindSkipsFrames)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    std::binary_semaphore gate(0);
    std::atomic<int> holding{0};
    // Both stall on the first frame. The saver has the default budget and must get every frame
    // (an agent may be saving them); the skimmer's budget holds two frames, so beyond that a
    // newer frame replaces an older one still waiting.
    // Declared before the clients, so that it outlives their callbacks.
    std::atomic<bool> saverHeld{false}, skimmerHeld{false};
    auto holdFirstFrame = [&](const Seen &seen, std::atomic<bool> &held) {
        // Each client has a flag of its own, so each stops on its own first frame and lets later
        // ones through. The counter tells the test when both have stopped.
        if (seen.kind == "update" && seen.name == "FRAME" && !held.exchange(true)) {
            ++holding;
            gate.acquire();
        }
    };
    TestClient saver("saver"), skimmer("skimmer"), blind("blind");
    saver.onEvent = [&](const Seen &seen) {
        holdFirstFrame(seen, saverHeld);
    };
    skimmer.onEvent = [&](const Seen &seen) {
        holdFirstFrame(seen, skimmerHeld);
    };
    ASSERT_EQ(saver.attach(), VELNOR_OK);
    ::setenv("VELNOR_MAX_LOCAL_BLOB_BACKLOG_BYTES", "2500", 1); // read when a client attaches
    ASSERT_EQ(skimmer.attach(), VELNOR_OK);
    ::unsetenv("VELNOR_MAX_LOCAL_BLOB_BACKLOG_BYTES");
    ASSERT_EQ(blind.attach(), VELNOR_OK);
    for (TestClient *client : {&saver, &skimmer, &blind})
        ASSERT_TRUE(client->waitFor("define", "Test Device", "FRAME"));
    // Enabling takes the client's own record of the property, so the definition must have arrived
    // before. The client called blind is left out on purpose and serves as the comparison.
    for (TestClient *client : {&saver, &skimmer})
        ASSERT_EQ(velnor_enable_blob(client->record(), client->find("Test Device", "FRAME"), VELNOR_BLOB_ALSO),
                  VELNOR_OK);

    device.sendFrame(1000, 1); // both hold this one in their callback
    // Both clients must have taken frame 1 off their queues before more are sent, or it would
    // still be waiting and count towards the skimmer's budget.
    ASSERT_TRUE(waitUntil([&] { return holding.load() == 2; }));
    // Sizes are 1002 to 1006 bytes. For the skimmer, frames 2 and 3 wait with 2005 bytes, below
    // 2500; frame 4 would make 3009, so frame 2 goes. Frames 5 and 6 push out 3 and 4 in the same
    // way, leaving 5 and 6 with 2011 bytes.
    for (uint8_t seed = 2; seed <= 6; ++seed)
        device.sendFrame(1000 + seed, seed);
    velnor_update_property(device.record(), device.numbers, nullptr); // after the frames
    gate.release();
    gate.release();
    for (TestClient *client : {&saver, &skimmer}) {
        // NUMBERS was updated after the last frame, so once it arrives the frames that were going
        // to be delivered have been, and the counts below are final.
        ASSERT_TRUE(client->waitFor("update", "Test Device", "NUMBERS"));
        std::string format;
        auto bytes = client->blob("Test Device", "FRAME", "DATA", &format);
        ASSERT_EQ(bytes.size(), 1006u);
        EXPECT_EQ(bytes[0], 6);
        // Byte i of a frame is i plus the seed, cut to eight bits: 1005 + 6 = 1011, which leaves
        // 243. Checking the first and the last byte shows that the newest frame arrived whole.
        EXPECT_EQ(bytes[1005], uint8_t(1005 + 6));
        EXPECT_EQ(format, ".fits");
    }
    EXPECT_EQ(saver.count("update", "Test Device", "FRAME"), 6u);
    // Frames 2 and 3 waited within the budget; 4, 5 and 6 each replaced the oldest waiting one.
    EXPECT_EQ(skimmer.count("update", "Test Device", "FRAME"), 3u);

    // Without asking, no BLOB; switched off again, none either.
    ASSERT_TRUE(blind.waitFor("update", "Test Device", "NUMBERS"));
    EXPECT_EQ(blind.count("update", "Test Device", "FRAME"), 0u);
    velnor_enable_blob(saver.record(), saver.find("Test Device", "FRAME"), VELNOR_BLOB_NEVER);
    device.sendFrame(10, 9);
    velnor_update_property(device.record(), device.numbers, nullptr);
    // The second update of NUMBERS is again the marker. If the small frame had been sent to the
    // saver, it would have been counted before this.
    ASSERT_TRUE(saver.waitFor("update", "Test Device", "NUMBERS", 2));
    EXPECT_EQ(saver.count("update", "Test Device", "FRAME"), 6u);
}

TEST_F(BusTest, HeldBlobBytesAreTheRecordsOwnAndOutliveItsUpdatesAndDelete)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Test Device", "FRAME"));
    velnor_property *frame = client.find("Test Device", "FRAME");
    ASSERT_EQ(velnor_enable_blob(client.record(), frame, VELNOR_BLOB_ALSO), VELNOR_OK);

    // Nothing to hold: a definition brings no bytes, the device's own record is the device's, an
    // item out of range.
    velnor_property_lock(frame);
    EXPECT_EQ(velnor_blob_retain(frame, 0), nullptr);
    EXPECT_EQ(velnor_blob_retain(frame, 1), nullptr);
    EXPECT_EQ(velnor_blob_retain(frame, -1), nullptr);
    velnor_property_unlock(frame);
    EXPECT_EQ(velnor_blob_retain(device.frame, 0), nullptr);

    // Frames big enough for the library's buffer pool: bytes it took back would be handed out for
    // the next frame of that size and overwritten.
    constexpr size_t size = size_t(3) << 20;
    auto matches = [&](const void *at, uint8_t seed) {
        const auto *bytes = static_cast<const uint8_t *>(at);
        // Samples 768 places instead of comparing three million bytes. The step of 4099 is 3 more
        // than a multiple of 256, so the expected value shifts by 3 from one sample to the next,
        // and a frame with another seed fails at the first one.
        for (size_t i = 0; i < size; i += 4099)
            if (bytes[i] != uint8_t(i + seed))
                return false;
        return bytes[size - 1] == uint8_t(size - 1 + seed);
    };
    device.sendFrame(size, 1);
    ASSERT_TRUE(client.waitFor("update", "Test Device", "FRAME"));
    velnor_property_lock(frame);
    // The reference and the raw pointer are taken under one lock, so they belong to the same
    // frame. Without the reference, the pointer would be good only until the next update.
    velnor_blob *held = velnor_blob_retain(frame, 0);
    const void *first = frame->items[0].blob.value;
    const long firstSize = frame->items[0].blob.size;
    velnor_property_unlock(frame);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(firstSize, long(size));
    // Three more frames of the same size give the pool several chances to hand out the memory of
    // the first one, if it had been taken back.
    for (uint8_t seed = 2; seed <= 4; ++seed)
        device.sendFrame(size, seed);
    ASSERT_TRUE(client.waitFor("update", "Test Device", "FRAME", 4));
    velnor_property_lock(frame);
    // The addresses must differ because the first buffer is still in use; the record has moved on
    // to other memory, which holds frame 4.
    EXPECT_NE(frame->items[0].blob.value, first);
    EXPECT_TRUE(matches(frame->items[0].blob.value, 4));
    velnor_property_unlock(frame);
    // Read without the record's lock: updates no longer touch these bytes, and the reference alone
    // keeps them alive.
    EXPECT_TRUE(matches(first, 1));

    // The property goes, with the record; the held bytes stay until they are released.
    ASSERT_EQ(device.detach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice("Test Device"); }));
    EXPECT_TRUE(matches(first, 1));
    velnor_blob_release(held);
    // Releasing null is allowed and does nothing, so a caller can pass on the result of a failed
    // retain.
    velnor_blob_release(nullptr);
}

TEST_F(BusTest, ReadersUnderTheRecordLockNeverSeeATextHalfWritten)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Test Device", "TEXTS"));
    velnor_property *texts = client.find("Test Device", "TEXTS");
    // The reader thread goes on using this record after the device has gone, so it needs a
    // reference of its own, given back at the very end.
    velnor_property_retain(texts);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            velnor_property_lock(texts);
            std::string copy = velnor_get_text_item_value(&texts->items[0]);
            velnor_property_unlock(texts);
            // A whole text is empty, the initial "first", or one letter repeated. A mixture such
            // as "aabbb" can only come from reading in the middle of a write, and is counted. The
            // copy is checked after unlocking, which keeps the lock short.
            if (!copy.empty() && copy != "first" && copy != std::string(copy.size(), copy[0]))
                ++bad;
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Length runs from 1 to 97 and the letter from a to z, so neighbouring values differ in
        // both. A text put together from two of them would therefore show two letters.
        std::string value(size_t(1 + i % 97), char('a' + i % 26));
        velnor_set_text_item_value(&device.texts->items[0], value.c_str());
        velnor_update_property(device.record(), device.texts, nullptr);
    }
    // One update for each of the 300 rounds: text updates are not merged, however fast they follow
    // each other.
    ASSERT_TRUE(client.waitFor("update", "Test Device", "TEXTS", 300));
    // The device goes; the retained record stays readable until released.
    ASSERT_EQ(device.detach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor([&] { return !client.knowsDevice("Test Device"); }));
    // Set only after the device is gone, so the reader also runs across the delete. The join comes
    // before the counter is judged and before the record is read without a lock.
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    // The last round is i = 299: 299 % 97 = 8 gives nine characters, and 299 % 26 = 13 gives the
    // letter n. The retained record still holds that text after the delete.
    EXPECT_EQ(std::string(velnor_get_text_item_value(&texts->items[0])),
              std::string(size_t(1 + 299 % 97), char('a' + 299 % 26)));
    velnor_property_release_ref(texts);
}

TEST_F(BusTest, LegacyAndZeroVersionDevices)
{
    TestDevice legacy("Legacy Device", VELNOR_VERSION_INDI_1_7);
    TestDevice zero("Zero Device", 0);
    legacy.numbers->items[0].number.target = 99; // a legacy device has no targets
    ASSERT_EQ(legacy.attach(), VELNOR_OK);
    ASSERT_EQ(zero.attach(), VELNOR_OK);
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Legacy Device", "", 5));
    ASSERT_TRUE(client.waitFor("define", "Zero Device", "", 5));
    // A device that states version 0 is presented to clients as 2.0, while the legacy version is
    // passed through unchanged.
    for (const Seen &seen : client.seen())
        EXPECT_EQ(seen.deviceVersion, seen.device == "Legacy Device" ? VELNOR_VERSION_INDI_1_7 : VELNOR_VERSION_2_0);
    // The 99 set in the device's record does not get through; the client finds 10 as the target.
    EXPECT_EQ(client.number("Legacy Device", "NUMBERS", "A", true), 10);
    EXPECT_EQ(client.find("Legacy Device", "NUMBERS")->version, VELNOR_VERSION_INDI_1_7);
}

TEST_F(BusTest, ClientsCannotDetachFromTheirOwnCallbacks)
{
    TestDevice device("Test Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    std::atomic<int> result{-1}; // before the client, so that it outlives the client's callbacks
    TestClient client;
    client.onEvent = [&](const Seen &) {
        // -1 stands for "not tried yet", as results are not negative. The attempt is made in the
        // first callback and not repeated in later ones.
        if (result < 0)
            result = velnor_detach_client(client.record());
    };
    ASSERT_EQ(client.attach(), VELNOR_OK);
    ASSERT_TRUE(waitUntil([&] { return result >= 0; }));
    EXPECT_EQ(result, VELNOR_INVALID_ARGUMENT);
    // The refused attempt left the client attached, so detaching from the test's thread succeeds.
    // Once it is detached, another attempt finds nothing.
    EXPECT_EQ(client.detach(), VELNOR_OK);
    EXPECT_EQ(velnor_detach_client(client.record()), VELNOR_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Record helpers

TEST_F(BusTest, MatchTable)
{
    velnor_property *record = velnor_init_text_property("Dev", "PROP", "G", "L", VELNOR_STATE_OK, VELNOR_PERM_RO, 0);
    struct Case
    {
        const char *device, *name;
        // An empty device or name matches anything, and a filled one must be equal. So an empty
        // device with "PROP" matches, while "Other" with an empty name fails on the device alone.
        bool match;
    } cases[] = {{"", "", true},       {"Dev", "", true},  {"Dev", "PROP", true}, {"Dev", "OTHER", false},
                 {"Other", "", false}, {"", "PROP", true}, {"", "OTHER", false}};
    EXPECT_TRUE(velnor_property_match(record, nullptr));
    EXPECT_TRUE(velnor_property_match(record, VELNOR_ALL_PROPERTIES));
    for (const Case &c : cases) {
        velnor_property asked{};
        std::strcpy(asked.device, c.device);
        std::strcpy(asked.name, c.name);
        EXPECT_EQ(velnor_property_match(record, &asked), c.match) << c.device << "." << c.name;
    }
    velnor_release_property(record);
}

TEST_F(BusTest, SortSwitchAndCopyTable)
{
    velnor_property *p = velnor_init_switch_property("Dev", "DRIVERS", "Main", "Drivers", VELNOR_STATE_OK,
                                                     VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, 5);
    const char *rows[][2] = {{"first", "Zeta"}, {"c", "beta"}, {"a", "Alpha"}, {"b", "Alpha"}, {"d", "Beta"}};
    for (int i = 0; i < 5; ++i)
        velnor_init_switch_item(&p->items[i], rows[i][0], rows[i][1], false);
    // The second argument is the first index to sort, which keeps a leading item in place. In byte
    // order capitals come before small letters, so "Beta" (d) precedes "beta" (c), and the two
    // items labelled "Alpha" are ordered by their names a and b.
    velnor_property_sort_items(p, 1);
    std::string order;
    for (int i = 0; i < 5; ++i)
        order += std::string(p->items[i].name) + " ";
    EXPECT_EQ(order, "first a b d c "); // by label in byte order, then by name; item 0 stays

    velnor_set_switch(p, &p->items[1], true);
    velnor_set_switch(p, &p->items[2], true);
    EXPECT_TRUE(p->items[1].sw.value && p->items[2].sw.value); // any of many
    p->rule = VELNOR_RULE_ONE_OF_MANY;
    // The rule is looked at when a switch is set, not when it is changed: both earlier switches
    // stayed on until this call turned them off.
    velnor_set_switch(p, &p->items[3], true);
    EXPECT_FALSE(p->items[1].sw.value || p->items[2].sw.value);
    EXPECT_TRUE(p->items[3].sw.value);
    // Switching the active item off is accepted under one-of-many too and picks no replacement, so
    // all items can be off.
    velnor_set_switch(p, &p->items[3], false);
    EXPECT_FALSE(p->items[3].sw.value);

    // Copy by item name; unknown items are ignored; the state only when asked.
    velnor_property *request = velnor_init_switch_property("Dev", "DRIVERS", "", "", VELNOR_STATE_ALERT, VELNOR_PERM_RW,
                                                           VELNOR_RULE_ANY_OF_MANY, 2);
    velnor_init_switch_item(&request->items[0], "d", "", true);
    velnor_init_switch_item(&request->items[1], "nope", "", true);
    // Item d was switched off just above, so its value afterwards can come only from this copy.
    // The request's ALERT state stays behind until the second call asks for it.
    velnor_property_copy_values(p, request, false);
    EXPECT_TRUE(velnor_find_item(p, "d")->sw.value);
    EXPECT_EQ(p->state, VELNOR_STATE_OK);
    velnor_property_copy_values(p, request, true);
    EXPECT_EQ(p->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(velnor_find_item(p, "nope"), nullptr);

    velnor_property *texts = velnor_init_text_property("Dev", "T", "", "", VELNOR_STATE_OK, VELNOR_PERM_RW, 1);
    // With null for label and text, the label falls back to the item's name and the text reads as
    // an empty string, never as null.
    velnor_init_text_item(&texts->items[0], "X", nullptr, nullptr);
    EXPECT_STREQ(velnor_get_text_item_value(&texts->items[0]), "");
    EXPECT_STREQ(texts->items[0].label, "X");
    EXPECT_STREQ(velnor_get_text_item_value(nullptr), "");
    velnor_property *textRequest = velnor_init_text_property("Dev", "T", "", "", VELNOR_STATE_OK, VELNOR_PERM_RW, 1);
    velnor_init_text_item(&textRequest->items[0], "X", "", "copied");
    velnor_property_copy_values(texts, textRequest, false);
    // Released before the text is read, to show that the copy owns its characters and does not
    // point into the request.
    velnor_release_property(textRequest);
    EXPECT_STREQ(velnor_get_text_item_value(&texts->items[0]), "copied");

    for (velnor_property *r : {p, request, texts})
        velnor_release_property(r);
    // A negative count yields no record, in contrast to 0, which is a valid property without
    // items.
    EXPECT_EQ(velnor_init_text_property("Dev", "T", "", "", VELNOR_STATE_OK, VELNOR_PERM_RW, -1), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Driver modules

TEST_F(BusTest, DriverModulesLoadOnceAndUnloadWithTheirDevices)
{
    TestClient client;
    ASSERT_EQ(client.attach(), VELNOR_OK);
    velnor_driver_entry *entry = nullptr, *again = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_test_second", true, &entry), VELNOR_OK);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(velnor_driver_name(entry), "velnor_test_second");
    ASSERT_TRUE(client.waitFor("define", "Second Device", "INFO"));
    EXPECT_EQ(client.text("Second Device", "INFO", "TEXT"), "hello");
    // A second load is refused but still reports the entry of the loaded module, so the caller can
    // go on with it.
    EXPECT_EQ(velnor_load_driver("velnor_test_second", true, &again), VELNOR_ALREADY_LOADED);
    EXPECT_EQ(again, entry);
    ASSERT_EQ(velnor_remove_driver(entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("delete", "Second Device"));
    // The entry was removed a moment ago. Such an old pointer, like null, gives an ordinary result
    // and no crash.
    EXPECT_EQ(velnor_remove_driver(entry), VELNOR_NOT_FOUND);
    EXPECT_EQ(velnor_remove_driver(nullptr), VELNOR_NOT_FOUND);

    // A module that leaves its device attached has it detached before its code goes.
    ASSERT_EQ(velnor_load_driver("velnor_test_leaky", true, &entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Leaky Device", "INFO"));
    // This module does not detach its device itself. The client must still get the delete, and the
    // log names the device that was left behind.
    ASSERT_EQ(velnor_remove_driver(entry), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("delete", "Leaky Device"));
    EXPECT_TRUE(logContains("left device \"Leaky Device\" attached"));
}

TEST_F(BusTest, DriverModulesThatCannotRunAreRefused)
{
    // A file for another processor: the ELF header of an AArch64 (or x86-64) library.
    std::string folder = buildPath("tests/modules/foreign");
    std::system(("mkdir -p '" + folder + "'").c_str());
    // The start of an ELF header: the magic bytes, then 64-bit class, little-endian order and
    // format version. File type and processor follow at offsets 16 and 18; as the order is
    // little-endian and the values are below 256, setting the low byte is enough. The rest stays
    // zero.
    unsigned char elf[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    elf[16] = 3; // ET_DYN
#if defined(__aarch64__)
    elf[18] = 62; // x86-64
#else
    elf[18] = 183; // AArch64
#endif
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before a load is tried.
    std::ofstream(folder + "/velnor_test_foreign.so", std::ios::binary)
            .write(reinterpret_cast<char *>(elf), sizeof elf);
    std::ofstream(folder + "/velnor_test_text.so") << "not a library\n";
    // The folder goes in front and the existing path is kept, because the module with the wrong
    // interface is looked up there. The variable must already be set, since a null pointer cannot
    // be appended to a string. The library was started in SetUp, so it has to read the path at
    // load time.
    std::string path = folder + ":" + std::getenv("VELNOR_MODULE_PATH");
    setenv("VELNOR_MODULE_PATH", path.c_str(), 1);

    struct Case
    {
        const char *name;
        velnor_result result;
        const char *log;
    } cases[] = {
            {"velnor_test_foreign", VELNOR_UNSUPPORTED_CPU, "built for another processor"},
            {"velnor_test_badabi", VELNOR_INCOMPATIBLE_ABI, "driver interface"},
            {"velnor_test_text", VELNOR_FAILED, "is not a shared library"},
            {"velnor_no_such_module", VELNOR_NOT_FOUND, "no module"},
            {"../escape", VELNOR_INVALID_ARGUMENT, nullptr},
            {"", VELNOR_INVALID_ARGUMENT, nullptr},
    };
    for (const Case &c : cases) {
        velnor_driver_entry *entry = nullptr;
        EXPECT_EQ(velnor_load_driver(c.name, true, &entry), c.result) << c.name;
        // Every refusal leaves the caller's entry null, so it cannot be mistaken for a loaded
        // module.
        EXPECT_EQ(entry, nullptr) << c.name;
        if (c.log) {
            EXPECT_TRUE(logContains(c.log)) << c.name;
        }
    }
}

// Every result has a text of its own for log lines; a value outside the enumeration has one too.
TEST_F(BusTest, ResultsHaveTexts)
{
    std::set<std::string> texts;
    for (int r = VELNOR_OK; r <= VELNOR_NOT_RUNNING; ++r) {
        const std::string text = velnor_result_string(velnor_result(r));
        EXPECT_FALSE(text.empty()) << r;
        EXPECT_NE(text, "unknown result") << r;
        texts.insert(text);
    }
    // The set drops duplicates, so its size equals the number of results only if no two share a
    // text. A new result placed before the last one is covered by the loop without a change here;
    // one added behind it would need both bounds moved.
    EXPECT_EQ(texts.size(), size_t(VELNOR_NOT_RUNNING + 1));
    EXPECT_STREQ(velnor_result_string(VELNOR_ACCESS_DENIED), "access denied");
    EXPECT_STREQ(velnor_result_string(velnor_result(VELNOR_NOT_RUNNING + 1)), "unknown result");
    EXPECT_STREQ(velnor_result_string(velnor_result(-1)), "unknown result");
}

// ---------------------------------------------------------------------------------------------
// Log

TEST_F(BusTest, LogLevelsAndTraceDumps)
{
    velnor_set_log_level(0);
    EXPECT_EQ(velnor_get_log_level(), 0);
    velnor_driver_entry *entry = nullptr;
    velnor_load_driver("velnor_no_such_module", true, &entry); // an error: written at every level
    TestDevice device("Quiet Device");
    ASSERT_EQ(device.attach(), VELNOR_OK); // debug detail: not written at level 0
    EXPECT_TRUE(logContains("no module"));
    EXPECT_FALSE(logContains("Quiet Device"));
    device.detach();

    clearLog();
    // Works on a record whose device is detached already, and writes although the level is 0.
    // Three lines are expected: one for the property and one for each of its two items.
    velnor_trace_property("Info", nullptr, device.texts, true, true);
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"Quiet Device\".\"TEXTS\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"first\""), std::string::npos);
    // The second item's text must not appear in the log; asterisks stand in its place, while the
    // first item's text is written out.
    EXPECT_EQ(lines[2].find("secret"), std::string::npos);
    EXPECT_NE(lines[2].find("****"), std::string::npos);
    velnor_set_log_level(VELNOR_LOG_DEBUG);

    // Invalid UTF-8 is replaced before it reaches the handler.
    clearLog();
    velnor_set_text_item_value(&device.texts->items[0], "bad \xff\xfe byte");
    velnor_trace_property(nullptr, nullptr, device.texts, false, true);
    // Each of the two invalid bytes becomes its own replacement character, U+FFFD, which is EF BF
    // BD in UTF-8. The valid text around them is kept.
    EXPECT_TRUE(logContains("bad \xEF\xBF\xBD\xEF\xBF\xBD byte"));
}

// The library holds no lock of its own while it calls the log handler: a handler that calls back
// into the library on the line it is told (here on the same record that the line is about) does
// not deadlock, and the line reaches it.
TEST_F(BusTest, TheLogHandlerMayCallBackIntoTheLibrary)
{
    TestDevice device("Logged Device");
    ASSERT_EQ(device.attach(), VELNOR_OK);
    TestClient client("logged client");
    ASSERT_EQ(client.attach(), VELNOR_OK);
    ASSERT_TRUE(client.waitFor("define", "Logged Device", "NUMBERS"));
    struct Case
    {
        const char *what;
        std::function<velnor_result()> refused; // said in the log while the library looks it up
        std::string line;
        std::function<velnor_result()> callBack; // what the handler does on that line
    } cases[] = {
            {"a client attached twice", [&] { return velnor_attach_client(client.record()); },
             "Client \"logged client\" is attached already",
             [&] {
                 return velnor_enumerate_properties(client.record(), nullptr);
             }},
            {"a device attached twice", [&] { return velnor_attach_device(device.record()); },
             "Device \"Logged Device\" is attached already",
             [&] {
                 return velnor_define_property(device.record(), device.numbers, nullptr);
             }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // -1 shows that the handler never saw the line, which is different from a call that was
        // made and failed.
        std::atomic<int> calledBack{-1}; // the result of the handler's call
        setLogHook([&](const std::string &line) {
            // An exact match also keeps the hook from calling itself without end: lines written
            // during the call back have other text and are ignored.
            if (line == c.line)
                calledBack = c.callBack();
        });
        velnor_result refused = VELNOR_OK;
        // Runs the call with a time limit, so that a deadlock shows up as a failed check and not
        // as a test that never ends.
        const bool returned = returnsWithin([&] { refused = c.refused(); });
        // The hook refers to variables of this round of the loop, so it is taken out before they
        // go.
        setLogHook({});
        ASSERT_TRUE(returned) << "deadlocked in the log handler";
        EXPECT_EQ(refused, VELNOR_FAILED);
        EXPECT_EQ(calledBack, VELNOR_OK);
        EXPECT_TRUE(logContains(c.line));
    }
    // The definitions the handler asked for arrived.
    EXPECT_TRUE(client.waitFor("define", "Logged Device", "NUMBERS", 3));
}
