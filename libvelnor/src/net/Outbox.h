// What one peer has still to receive, and who writes it.
//
// Events are queued as they are (shared snapshots) and turned into XML when they are written,
// in batches, so that publishing never waits for a socket and a frame is never copied per peer.
// Small messages are written at once by the thread that queued them (after the bus lock is
// released), as far as the socket takes them without waiting; frames, and whatever would have to
// wait, are left to the Outbox's own writer thread. One writer at a time, in queue order.
//
// Overload policy (the limits are per peer, in bytes of what waits to be written):
//   1. Frames of a stream (PropSnap::stream) may be thinned: a newer stream frame of a property
//      replaces an older one that has not started to go out, and while more than
//      maxStreamBacklogBytes wait, new stream frames are dropped. A slow peer gets the frames it
//      can take, not all of them.
//   2. Everything else, exposures included, is never dropped (a lost exposure is the user's data
//      lost; a lost update leaves the peer with wrong values). A peer that keeps taking what it
//      is sent is never cut off for being slower than its sources: while more than a quarter of
//      maxClientBacklogBytes of it waits for a client (holdProducers), the client is "behind",
//      and the sources that can wait do (see ProducerGate: a driver executable's output is not
//      read, a module's exposure waits to be published), so that what waits stays near that
//      bound. A peer is cut off when it makes no progress: less than kProgressBytes taken in
//      maxStallMilliseconds while it is behind, or while more than maxClientBacklogBytes would
//      wait (with what it has still to fetch by URL, see setHeldBytes). One message bigger than
//      the bound is let through to a peer that takes it; past maxClientBacklogBytes plus
//      VELNOR_MAX_BLOB_BYTES the peer is cut off at once, progress or not.
// Drops are counted and written to the log by the writer thread with the reason; a cut is logged
// as an error. A peer that is told why (tellWhy) gets an INDI <message> with the reason before
// the connection closes: the writer finishes the message in progress and writes it, if the peer
// takes them within kGoodbyeSeconds. Nothing here calls out while the bus lock is held, and no
// lock of the Outbox is held while it logs: who writes holds a claim (writing_), not a lock,
// taken and given back under mutex_, so that the writer can log while it waits for a slow peer.
//
// Changes we send to a peer that owns devices (a driver executable, a server we connected) have
// a bound of their own (pushChange): a newer change of a property supersedes one that has not
// started to go out, and a change that would make more than maxWriteBacklogChanges changes, or
// more than maxWriteBacklogBytes bytes of them, wait is refused (nothing is queued) with the
// reason, which the caller answers. A change is never cut off for the peer's slowness.
//
// Memory: once a queue that held more than kLargeBacklogBytes has drained and stayed empty for a
// second, the writer gives the freed frame buffers back to the system.
#pragma once

#include "core/Bus.h"
#include "protocol/IndiXml.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <thread>

namespace velnor {

struct OutboxLimits
{
    size_t maxStreamBacklogBytes = size_t(8) << 20;
    size_t maxClientBacklogBytes = size_t(256) << 20; // four 24-megapixel 16-bit frames, base64 or not
    size_t maxStallMilliseconds = 30000;              // without progress while behind: cut off
    // Changes waiting to go to a peer that owns devices (see pushChange).
    size_t maxWriteBacklogBytes = size_t(64) << 20;
    size_t maxWriteBacklogChanges = 1024;
    // From VELNOR_MAX_STREAM_BACKLOG_BYTES, VELNOR_MAX_CLIENT_BACKLOG_BYTES,
    // VELNOR_MAX_STALL_MILLISECONDS, VELNOR_MAX_WRITE_BACKLOG_BYTES and
    // VELNOR_MAX_WRITE_BACKLOG_CHANGES when set.
    static OutboxLimits fromEnvironment();
    // Past this a client is behind, and holds back the sources that can wait.
    size_t behindBytes() const { return std::max<size_t>(maxClientBacklogBytes / 4, 1); }
};

// Where exposures wait at their source while a client is behind. The Outbox of each client
// says when it falls behind and when it has caught up; the reader of a driver executable asks
// before it reads more of the driver's output, and a module's exposure waits here before it is
// published. A client that makes no progress is cut off (see Outbox), which opens the gate again,
// so no wait outlasts maxStallMilliseconds by much. No lock of the gate is held while anyone
// waits for something else, and it calls nobody.
class ProducerGate
{
public:
    static ProducerGate &get();
    // `who` is behind, or no longer; the waiters are woken once no one is.
    void setBehind(const void *who, bool behind);
    // True when no client is behind.
    bool open() const { return behindCount_.load(std::memory_order_acquire) == 0; }
    // Waits until no client is behind, at most `limit`; true when none is.
    bool waitOpen(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    std::set<const void *> behind_;
    std::atomic<size_t> behindCount_{0};
};

class Outbox
{
public:
    // How long a cut peer is given to take the message in progress and the reason.
    static constexpr int kGoodbyeSeconds = 5;
    // What a peer must take within maxStallMilliseconds to count as making progress (or all that
    // waits, when that is less).
    static constexpr size_t kProgressBytes = size_t(64) << 10;
    // A queue that held more than this gives the memory back once it has drained.
    static constexpr size_t kLargeBacklogBytes = size_t(16) << 20;

    using Serializer = std::function<void(const Event &event, OutBuffer &out)>;
    Outbox(int fd, std::string peer, Serializer serializer, OutboxLimits limits = {});
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Before start(): the peer is told why before a cut (an INDI client).
    void tellWhy() { tellWhy_ = true; }
    // Before start(): the peer is a client whose sources wait while it is behind (ProducerGate).
    void holdProducers() { holdProducers_ = true; }
    // Before start(): what else the peer has still to take (frames offered to it by URL), counted
    // with the backlog. Called with the Outbox's lock held; must not call out.
    void setHeldBytes(std::function<size_t()> heldBytes) { heldBytes_ = std::move(heldBytes); }

    void start();
    // Ends the writer; what is still queued is dropped.
    void stop();
    // Closes the connection for `reason`, which is logged (as an error when `logged`) and told
    // to the peer when it is told why; returns at once, the writer thread does it.
    void close(std::string reason, bool logged = true);
    // Waits until the writer thread has ended (after close(), or a cut, or a broken connection).
    void join();

    // Queue and write what the peer takes at once.
    void pushText(std::string text);
    void pushBuffer(OutBuffer buffer);
    // A change of device/name for the peer, with the bound on changes (see the top): Queued,
    // Superseded (an older change of the property that had not gone out is dropped for it),
    // Refused (nothing queued; `why` says why) or Closed (the connection has failed).
    enum class ChangeQueued { Queued, Superseded, Refused, Closed };
    ChangeQueued pushChange(const std::string &device, const std::string &name, OutBuffer buffer, std::string &why);
    // Answers the peer's pingRequest.
    void pushPingReply(const XmlMessage &ping);
    // Queue only, with the overload policy; safe under the bus lock. flush() afterwards.
    void pushEvent(const EventPtr &event);
    // Writes what waits, as far as it goes without waiting, on the calling thread.
    void flush();
    bool failed() const;

private:
    struct Item
    {
        EventPtr event;
        OutBuffer buffer;
        size_t bytes = 0;
        bool big = false;    // a frame or a big change: the writer thread's
        bool stream = false; // a stream frame: may be replaced or dropped
        bool kept = true;    // counted against maxClientBacklogBytes
        std::string change;  // a change (pushChange): its device and name, else empty
    };
    // With mutex_ held: an item leaves the queue (written, superseded or dropped).
    void forgetChange(const Item &item);
    void run();
    // With mutex_ held.
    void cut(std::string reason, bool logged = true);
    void push(Item item);
    void enqueue(Item item); // with mutex_ held
    // With the claim to write held: takes a batch and writes it; `wait` false stops at the first
    // big item and leaves what the peer does not take at once in unsent_.
    bool writeBatch(bool wait);
    // Writes all of `out`, waiting, making the pieces that are made as they go out (a BLOB kept in
    // a file, in base64) a piece at a time; false when the peer is gone or `goOn` gives up.
    bool writeOut(OutBuffer &out, const std::function<bool(size_t written)> &goOn);
    void account(size_t written, size_t kept);
    // With mutex_ held: `written` more bytes reached the peer.
    void noteProgress(size_t written);
    // With mutex_ held: tells the ProducerGate whether the peer is behind now.
    void updateBehind();
    // With mutex_ held: how long the peer has gone without progress while something waited.
    std::chrono::milliseconds stalledFor() const;
    // While the writer waits for the socket (`written`: bytes of the batch written so far): false
    // once it is to give up.
    bool keepWriting(size_t written);
    // The writer thread's end after a cut: the <message> with the reason, then the close.
    void sayGoodbye(const std::string &reason);

    const int fd_;
    const bool socket_;
    const std::string peer_;
    Serializer serializer_;
    OutboxLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool tellWhy_ = false;
    bool holdProducers_ = false;
    bool behind_ = false; // told to the ProducerGate
    std::chrono::steady_clock::time_point lastProgress_;
    size_t progressBytes_ = 0; // taken since lastProgress_
    size_t batchWritten_ = 0;  // of the batch in progress, counted as progress already
    std::function<size_t()> heldBytes_;
    size_t backlogBytes_ = 0;
    size_t keptBacklogBytes_ = 0;          // the part that is not stream frames
    size_t peakBacklogBytes_ = 0;          // since the memory was last given back
    size_t changeBytes_ = 0;               // changes that wait (pushChange), in bytes
    std::set<std::string> changesWaiting_; // device and name of each change that waits
    size_t replacedFrames_ = 0;
    size_t droppedFrames_ = 0;
    std::string cutReason_;
    bool cutLogged_ = true;
    bool failed_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point goodbyeDeadline_;
    bool unsentWaiting_ = false; // unsent_ holds bytes (mirrors it under mutex_)
    // The claim to write, held by the writer thread or a flushing thread, one at a time. Taken
    // and given back under mutex_; a flush that finds it taken leaves the writing to its holder,
    // and only the writer thread waits for it (until a flush in progress gives it back, which
    // then wakes it), so a log handler that re-enters the library on the writer thread cannot
    // block on it.
    bool writing_ = false;
    // The claim's holder only.
    bool broken_ = false; // a batch was left half written
    OutBuffer unsent_;
    size_t unsentBytes_ = 0, unsentKept_ = 0; // backlog the unsent bytes stand for (under mutex_)
    std::thread thread_;
};

// Writes an event as the message a client-side peer gets.
void writeEvent(OutBuffer &out, const Event &event, const WireOptions &options);

// What an INDI 1.7 peer gets of an event. Its DTD wants at least one member in every vector, so a
// property without items is left out there (definition, updates and deletion), and one that is
// defined again without items is deleted at the peer. Remembers the properties the peer holds:
// one per peer, used by the one thread at a time that writes for it.
class LegacyEventWriter
{
public:
    void write(OutBuffer &out, const Event &event, const WireOptions &options);

private:
    std::set<std::pair<std::string, std::string>> held_; // (device, property) defined with items
};

} // namespace velnor
