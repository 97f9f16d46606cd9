// What one peer has still to receive, and who writes it.
//
// Events are queued as they are (shared snapshots) and turned into XML when they are written,
// in batches, so that publishing never waits for a socket and a frame is never copied per peer.
// Small messages are written at once by the thread that queued them (after the bus lock is
// released), as far as the socket takes them without waiting; frames, and whatever would have to
// wait, are left to the Outbox's own writer thread. One writer at a time, in queue order.
//
// Overload policy (the limits are per peer, in bytes of what waits to be written):
//   1. A newer BLOB of a property replaces an older one of the same property that has not
//      started to go out (the older frame is dropped).
//   2. While more than maxStreamBacklogBytes wait, new BLOBs are dropped: a slow peer gets the
//      frames it can take, not all of them.
//   3. Everything else is never dropped (it would leave the peer with wrong values); when more
//      than maxClientBacklogBytes of it wait, the peer is cut off.
// Drops are counted and written to the log by the writer thread with the reason; a cut is logged
// as an error. Nothing here calls out while the bus lock is held.
#pragma once

#include "core/Bus.h"
#include "protocol/IndiXml.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

namespace velnor {

struct OutboxLimits {
    size_t maxStreamBacklogBytes = size_t(8) << 20;
    size_t maxClientBacklogBytes = size_t(64) << 20;
    // From VELNOR_MAX_STREAM_BACKLOG_BYTES and VELNOR_MAX_CLIENT_BACKLOG_BYTES when set.
    static OutboxLimits fromEnvironment();
};

class Outbox {
public:
    using Serializer = std::function<void(const Event &event, OutBuffer &out)>;
    Outbox(int fd, std::string peer, Serializer serializer, OutboxLimits limits = {});
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    void start();
    // Ends the writer; what is still queued is dropped.
    void stop();

    // Queue and write what the peer takes at once.
    void pushText(std::string text);
    void pushBuffer(OutBuffer buffer);
    // Answers the peer's pingRequest.
    void pushPingReply(const XmlMessage &ping);
    // Queue only, with the overload policy; safe under the bus lock. flush() afterwards.
    void pushEvent(const EventPtr &event);
    // Writes what waits, as far as it goes without waiting, on the calling thread.
    void flush();
    bool failed() const;

private:
    struct Item {
        EventPtr event;
        OutBuffer buffer;
        size_t bytes = 0;
        bool blob = false;
    };
    void run();
    void cut(std::string reason);
    void push(Item item);
    void enqueue(Item item); // with mutex_ held
    // With writeMutex_ held: takes a batch and writes it; `wait` false stops at the first BLOB
    // and leaves what the peer does not take at once in unsent_.
    bool writeBatch(bool wait);
    void account(size_t written, size_t updates);

    const int fd_;
    const bool socket_;
    const std::string peer_;
    Serializer serializer_;
    OutboxLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    size_t backlogBytes_ = 0;
    size_t updateBacklogBytes_ = 0; // the part that is not BLOB
    size_t replacedFrames_ = 0;
    size_t droppedFrames_ = 0;
    std::string cutReason_;
    bool failed_ = false;
    bool stopping_ = false;
    bool unsentWaiting_ = false; // unsent_ holds bytes (mirrors it under mutex_)
    // Held by whoever writes: the writer thread or a flushing thread.
    std::mutex writeMutex_;
    OutBuffer unsent_;
    size_t unsentBytes_ = 0, unsentUpdates_ = 0; // backlog the unsent bytes stand for
    std::thread thread_;
};

// Writes an event as the message a client-side peer gets.
void writeEvent(OutBuffer &out, const Event &event, const WireOptions &options);

} // namespace velnor
