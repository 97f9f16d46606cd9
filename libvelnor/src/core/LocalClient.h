// A client record of this process (the application, an agent): its queue, its dispatcher
// thread, and its client-side records.
//
// Events are queued by Sink::deliver on whatever thread published them, and taken in order by
// the client's own dispatcher thread, which writes the values into the record (under the
// record's lock) and then calls the client back. A client that blocks in a callback therefore
// delays only itself. Every frame reaches it — an in-process agent may be saving each one —
// until the frames waiting for it hold more than maxLocalBlobBacklogBytes
// (VELNOR_MAX_LOCAL_BLOB_BACKLOG_BYTES); from then on a newer BLOB of a property replaces one of
// that property still waiting, so a client that stays behind skips frames instead of holding
// them all in memory.
#pragma once

#include "core/Bus.h"
#include "core/Record.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace velnor {

class LocalClient final : public Sink
{
public:
    explicit LocalClient(velnor_client *record);
    ~LocalClient() override;

    void start();
    // Ends the dispatcher (after the callback in progress) and releases the records. Not on
    // the dispatcher thread itself.
    void stop();
    bool onDispatcherThread() const { return std::this_thread::get_id() == threadId_.load(); }

    void deliver(const EventPtr &event) override;
    void setBlobDelivery(const std::string &device, const std::string &name, bool enabled);
    velnor_client *record() const { return record_; }

private:
    using Key = std::pair<std::string, std::string>;

    void run();
    void handle(const Event &event);
    void handleDefine(const Event &event, velnor_device *device, const char *message);
    void handleDelete(const Event &event, velnor_device *device, const char *message);
    void dropRecord(std::map<Key, Record *>::iterator it, velnor_device *device, const char *message);
    bool blobWanted(const std::string &device, const std::string &name) const;

    velnor_client *record_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<EventPtr> queue_;
    size_t queuedBlobBytes_ = 0;
    const size_t maxLocalBlobBacklogBytes_;
    bool stopping_ = false;
    std::map<Key, bool> blobDelivery_; // guarded by mutex_
    std::thread thread_;
    // Set by the dispatcher itself, first thing: its attach callback may already ask.
    std::atomic<std::thread::id> threadId_;
    // Touched by the dispatcher thread only (and by stop() once it has ended).
    std::map<Key, Record *> records_;
};

using LocalClientPtr = std::shared_ptr<LocalClient>;

// Clients attached with velnor_attach_client.
LocalClientPtr findLocalClient(const velnor_client *record);
std::vector<LocalClientPtr> localClients();

} // namespace velnor
