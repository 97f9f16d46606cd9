#pragma once

// An agent's own device on the bus: the record, "INFO", the agent-own properties, and the rules
// every agent follows for writes to them.
//
//  - The device carries a non-zero access token, so a remote client changes its properties only
//    with the process's master token (velnor_set_master_token).
//  - "INFO" ("DEVICE_NAME", "DEVICE_VERSION", "DEVICE_INTERFACE" "0") is defined first when the
//    device attaches and deleted last when it detaches: the panels bind to an agent on the
//    definition of "INFO" and let go on its deletion.
//  - Every accepted write is answered with an update of that property; a refused one with its
//    current values in ALERT and a message saying why. A property without a handler, or a
//    read-only one, refuses every write. Item names a property does not have are ignored
//    (applyWrite skips them).
//  - A write of another type than the property's (numbers to a switch) is refused the same way.
//  - Item-set and label changes are a delete followed by a define (replace); values and states
//    change by update.
//  - A handler never outlives its property: a property removed or replaced while a handler runs
//    (the handler's own, or another it holds) goes at the clients at once, but its record and its
//    handler are freed only when the handler has returned. Until then the handler may still read
//    and write it; updates of a removed property are not sent, nor is the answer to a write whose
//    property went during its handler (its deletion answers the client).
//
// Threads: the records belong to the agent's strand. attach() runs on the strand (the agent's
// INIT calls it through Strand::sync); change requests arrive on the library's threads, are
// copied and posted to the strand, where the handler runs and the answer is sent. Clients that
// ask for the definitions (enumerate_properties, on the asker's thread) get a copy made of each
// record when the strand last sent it, so they never read a record the strand is changing, and
// nothing waits on the strand (an asker waits at most for one send in progress). detach() runs
// after the strand has stopped (or on it).

#include "modules/agents/common/Strand.h"
#include "modules/common/Property.h"

#include <velnor.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velnor::agents {

// One write as a client sent it: the property, the items it named and their values.
struct Write
{
    struct Item
    {
        std::string name;
        double number = 0;
        bool on = false;
        std::string text;
        // BLOBs: the bytes as sent (copied) and their format with its dot (".fits").
        std::string bytes;
        std::string format;
    };
    std::string property;
    velnor_property_type type = VELNOR_TYPE_TEXT;
    std::vector<Item> items;
    bool remote = false; // from a client of another process (through the server)
    // From a client on this machine: one of this process, or one of the server whose connection comes from
    // loopback (velnor_client_is_local). What only this machine's user may choose (a folder) asks this.
    bool local = true;
    std::string client; // the client's name
    // Tells the writing client from others while it is there (the library's client record); 0 for
    // a write the agent makes itself. Never dereferenced: the record may be gone.
    uint64_t clientId = 0;

    const Item *item(const std::string &name) const;
};

// A handler's verdict on a write.
struct Answer
{
    bool accepted = false;
    std::string message; // sent with the answer; for a refusal, why
    // Accepted and passed on to a device, whose own updates answer it: no update now, which
    // would show the values and state from before the write.
    bool forwarded = false;

    static Answer accept(std::string message = {}) { return {true, std::move(message)}; }
    static Answer refuse(std::string why) { return {false, std::move(why)}; }
    static Answer forward() { return {true, {}, true}; }
};

// Copies the values of the items `write` names into `property` (numbers: value and target;
// texts; switches by the property's rule: one-of-many and at-most-one turn the others off when
// one goes on, any-of-many take exactly what is written). Items the property lacks are ignored.
// True when a value changed.
bool applyWrite(velnor::devices::Property &property, const Write &write);
// Why `write` cannot go into the number property `property`: an item it names is not a finite number
// within that item's range ("Exposure (s) must lie between 0 and 3600"); "" when every named item
// takes its value. Items the property lacks are ignored, as applyWrite ignores them.
std::string checkRanges(const velnor::devices::Property &property, const Write &write);
// Applies a write of an any-of-many list of related agents that keeps at most one agent of each of
// two kinds on: an item switched on turns off the other items of its kind (`firstKind` tells the
// kinds apart). Items the property lacks are ignored; a choice is never refused.
void applyOnePerKind(velnor::devices::Property &property, const Write &write,
                     const std::function<bool(const std::string &name)> &firstKind);

class AgentDevice
{
public:
    using Property = velnor::devices::Property;
    // Runs on the strand; changes the record (values, state) and says whether it accepted.
    using Handler = std::function<Answer(Property &property, const Write &write)>;

    // A non-zero token: remote changes need the master token. Its value is not compared.
    static constexpr uint64_t accessToken = 1;

    AgentDevice(Strand &strand, const std::string &name, const std::string &version);
    ~AgentDevice(); // detach() if still attached
    AgentDevice(const AgentDevice &) = delete;
    AgentDevice &operator=(const AgentDevice &) = delete;

    const std::string &name() const { return name_; }
    Strand &strand() { return strand_; }

    // Adds an agent-own property (after the ones before it), defined at once when attached.
    // The record's device name must be this device's. Returns the handle, which stays valid
    // until remove() of that name (until the running handler returns, when it is removed from a
    // handler); replace() keeps the handle and gives it the new record.
    Property &add(Property property, Handler handler = {});
    // Deletes the property at the clients and drops it.
    void remove(const std::string &property);
    // A delete of the old record followed by a define of `property` (same name, same place):
    // how clients learn of other items or labels. The handler stays.
    Property &replace(Property property);
    // Defines the property again as it is now, without deleting it first: for a new label of
    // the property or of its items (same items), which clients take in place, so that what a
    // client shows of it (an editor holding its text) is not emptied by a deletion.
    void redefine(Property &property);
    // A line that goes with every definition of "INFO", so that a client that connects later still reads it
    // (why the saved settings could not be read). Set before attach().
    void setNotice(std::string text) { notice_ = std::move(text); }
    Property *find(const std::string &property);
    void setHandler(const std::string &property, Handler handler);

    // Sends the record's values and state (with an optional message).
    void update(Property &property, const std::string &message = {});
    void sendMessage(const std::string &text);
    // Sends `size` bytes as the BLOB item `item` of `property`, OK, with the stream mark when `stream` (a slow
    // client is thinned, not cut off). The bytes are not kept: the update copies them before it returns.
    void sendBlob(Property &property, const char *item, const void *bytes, long size, const std::string &format,
                  bool stream = false, const std::string &message = {});
    // The same from an open regular file of `size` bytes, which the bus reads as each client takes
    // it (it keeps its own descriptor; the file must not shrink meanwhile). The bus's answer.
    velnor_result sendBlobFromFile(Property &property, const char *item, int fd, long size, const std::string &format,
                                   const std::string &message = {});

    // A client that wrote to this device has gone (its remote connection closed, or it detached),
    // by its Write::clientId; told once per client, on the strand, after every write it made has
    // been handled. Set before attach().
    std::function<void(uint64_t clientId)> onClientGone;

    // Attaches the device: "INFO" first, then the properties in the order they were added.
    // On the strand.
    velnor_result attach();
    // Deletes every property, "INFO" last, and leaves the bus.
    void detach();
    bool attached() const { return attached_; }

private:
    struct Entry
    {
        std::unique_ptr<Property> property;
        Handler handler;
    };
    using EntryPtr = std::shared_ptr<Entry>;
    // A copy of a record as it was last sent, for clients that ask for the definitions.
    using Published = std::shared_ptr<velnor_property>;

    static velnor_result attachCallback(velnor_device *self);
    static velnor_result enumerateCallback(velnor_device *self, velnor_client *client, velnor_property *asked);
    static velnor_result changeCallback(velnor_device *self, velnor_client *client, velnor_property *request);
    static velnor_result clientGoneCallback(velnor_device *self, velnor_client *client);

    EntryPtr entry(const std::string &property);
    // Keeps what was removed or replaced while a handler runs until the outermost one returns.
    void retire(EntryPtr entry);
    void retire(Property record);
    bool retired(const Property &property) const;
    void define(Property &property);
    void defineLocked(Property &property);
    // The copies served to askers; with sendLock_ held.
    void publish(const Property &property);
    Published unpublish(const std::string &property);
    void handle(const Write &write);

    Strand &strand_;
    std::string name_;
    velnor_device record_{};
    Property info_;
    // Strand only. Shared, so that the entry whose handler runs stays whole while the handler
    // adds or removes others.
    std::vector<EntryPtr> entries_;
    int handling_ = 0;                 // handlers running (a handler may write to this device)
    std::vector<EntryPtr> retired_;    // removed while a handler ran
    std::vector<Property> oldRecords_; // the records replaced while a handler ran
    std::atomic<bool> attached_{false};

    // Held while the strand sends a property to the bus and records the copy it sent, and while an asker is
    // served the copies, so that both see the definitions in one order. The library calls back into no device
    // while it defines, updates or deletes (it only queues for its clients), so holding it there is safe.
    mutable std::mutex sendLock_;
    std::string notice_; // setNotice(); read by the library's threads once attached, never changed then
    std::map<std::string, Published> published_;
    std::vector<std::string> order_; // "INFO" first
};

} // namespace velnor::agents
