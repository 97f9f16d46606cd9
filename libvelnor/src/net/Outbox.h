// What one peer has still to receive, and the thread that writes it.
//
// Events are queued as they are (shared snapshots) and turned into XML on the writer thread, in
// batches, so that publishing never waits for a socket and a frame is never copied per peer.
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

    void pushText(std::string text);
    void pushBuffer(OutBuffer buffer);
    // With the overload policy; safe under the bus lock.
    void pushEvent(const EventPtr &event);
    bool failed() const;
    size_t backlogBytes() const;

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

    const int fd_;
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
    std::thread thread_;
};

} // namespace velnor
