/*
 * Queues what one peer is to get and writes it to a socket or pipe, either at once from the
 * calling thread or later from a writer thread. Items pass from the push methods through the queue
 * into batches, which the serializer turns into bytes. The flag writing_ is the claim to write:
 * whoever sets it under the mutex may use the descriptor, the serializer and the unsent rest with
 * the mutex released. The byte counters follow items from queueing until their batch is out, and
 * decide when frames are dropped, producers held back or the peer cut off. Per-peer filtering for
 * older clients is here as well.
 */
#include "net/Outbox.h"

#include "core/Log.h"
#include "net/Socket.h"
#include "protocol/Base64.h"
#include "protocol/Bytes.h"

#include <algorithm>
#include <csignal>
#include <sys/uio.h>

namespace velnor {

namespace {

// What an event will take on the wire, roughly; BLOB bytes are counted as they are.
size_t estimateBytes(const Event &event)
{
    // The estimate is stored with the item, and the same number is taken off again once it is
    // sent, so it need not match the real size for the counters to balance.
    size_t bytes = 160 + event.deviceKey().size() + event.propertyKey().size();
    if (event.message)
        bytes += event.message->size();
    if (event.prop) {
        for (const ItemSnap &item : event.prop->items) {
            bytes += 48 + item.name.size() + item.text.size();
            if (event.kind == EventKind::Define)
                bytes += item.label.size() + item.format.size() + 64;
        }
        bytes += event.prop->blobBytes();
    }
    return bytes;
}

// Both events must have a property. The caller compares only stream frames, which do.
bool sameProperty(const Event &a, const Event &b)
{
    return a.prop->name == b.prop->name && a.prop->device == b.prop->device;
}

// What is left of `out` after its first `written` bytes.
OutBuffer remainderOf(OutBuffer &out, size_t written)
{
    // With pieces of 10, 20 and 30 bytes and 15 written, the first is skipped, the second starts
    // at its byte 5 and the third is taken whole. Shared pieces keep their owner instead of being
    // copied; text is copied.
    OutBuffer rest;
    for (auto &piece : out.pieces()) {
        size_t length = piece.length();
        if (written >= length) {
            written -= length;
            continue;
        }
        if (piece.keep)
            rest.share(piece.keep, piece.data + written, length - written);
        else
            rest.text().append(piece.text, written, std::string::npos);
        written = 0;
    }
    return rest;
}

// Of a buffer without pieces made as they go out (OutBuffer::encodeLater).
std::vector<iovec> piecesOf(OutBuffer &out)
{
    // The entries point into `out`, which must stay alive and unchanged until they have been
    // written.
    std::vector<iovec> pieces;
    for (const auto &piece : out.pieces())
        if (piece.length() && piece.bytes())
            pieces.push_back(iovec{const_cast<char *>(piece.bytes()), piece.length()});
    return pieces;
}

// How much of a file's BLOB is read and encoded at a time: memory for one piece a peer, whatever
// the file's size (a multiple of 3: each piece is whole base64 groups).
constexpr size_t kFileChunkBytes = size_t(3) << 20;

} // namespace

OutboxLimits OutboxLimits::fromEnvironment()
{
    OutboxLimits limits;
    limits.maxStreamBacklogBytes = sizeFromEnvironment("VELNOR_MAX_STREAM_BACKLOG_BYTES", limits.maxStreamBacklogBytes);
    limits.maxClientBacklogBytes = sizeFromEnvironment("VELNOR_MAX_CLIENT_BACKLOG_BYTES", limits.maxClientBacklogBytes);
    limits.maxStallMilliseconds = sizeFromEnvironment("VELNOR_MAX_STALL_MILLISECONDS", limits.maxStallMilliseconds);
    limits.maxWriteBacklogBytes = sizeFromEnvironment("VELNOR_MAX_WRITE_BACKLOG_BYTES", limits.maxWriteBacklogBytes);
    limits.maxWriteBacklogChanges =
            sizeFromEnvironment("VELNOR_MAX_WRITE_BACKLOG_CHANGES", limits.maxWriteBacklogChanges);
    return limits;
}

ProducerGate &ProducerGate::get()
{
    // Allocated and not deleted, so threads that still run while the process exits can go on using
    // it.
    static auto *gate = new ProducerGate;
    return *gate;
}

// Each outbox is counted once by its address, however often it reports the same state. Waiters
// wake only when the last one has caught up.
void ProducerGate::setBehind(const void *who, bool behind)
{
    std::lock_guard lock(mutex_);
    if (behind)
        behind_.insert(who);
    else
        behind_.erase(who);
    behindCount_.store(behind_.size(), std::memory_order_release);
    if (behind_.empty())
        opened_.notify_all();
}

// False means that the limit ran out with some peer still behind; the caller decides whether to go
// on regardless.
bool ProducerGate::waitOpen(std::chrono::milliseconds limit)
{
    if (open())
        return true;
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return behind_.empty(); });
}

Outbox::Outbox(int fd, std::string peer, Serializer serializer, OutboxLimits limits)
    : fd_(fd)
    , socket_(isSocket(fd))
    , peer_(std::move(peer))
    , serializer_(std::move(serializer))
    , limits_(limits)
{
    if (!socket_)
        setNonBlocking(fd_); // a pipe to a driver: written only from here
}

// The thread uses the members, so it has to end before they go.
Outbox::~Outbox()
{
    stop();
}

void Outbox::start()
{
    thread_ = std::thread([this] { run(); });
}

// Throws away what is queued, without a goodbye. The lock is released before joining, because the
// writer needs it to see the flag and leave.
void Outbox::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        // With stopping_ set, this takes the outbox out of the gate; otherwise producers would go
        // on waiting for a peer that no longer exists.
        updateBehind();
        changesWaiting_.clear();
        changeBytes_ = 0;
    }
    wake_.notify_all();
    join();
}

void Outbox::join()
{
    // A thread cannot join itself, so a call from the writer thread returns without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void Outbox::close(std::string reason, bool logged)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        cut(std::move(reason), logged);
    }
    wake_.notify_all();
}

bool Outbox::failed() const
{
    std::lock_guard lock(mutex_);
    return failed_;
}

// The first reason stands and later calls change nothing.
void Outbox::cut(std::string reason, bool logged)
{
    // Called with mutex_ held: the writer thread logs it and says goodbye.
    if (failed_)
        return;
    failed_ = true;
    cutReason_ = std::move(reason);
    cutLogged_ = logged;
    queue_.clear();
    changesWaiting_.clear();
    changeBytes_ = 0;
    // A batch may still be on its way out; when it ends, account() subtracts its bytes from these
    // zeros, which is why it clamps.
    backlogBytes_ = keptBacklogBytes_ = 0;
    updateBehind();
    goodbyeDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kGoodbyeSeconds);
    // With nothing to tell the peer, shutting the socket down at once makes a write in progress
    // fail instead of waiting for the deadline.
    if (!tellWhy_)
        shutdownSocket(fd_);
}

// Call with mutex_ held. Example with a limit of 100: 80 bytes wait and 30 come, which makes 110.
// A peer that has stalled too long is cut off, while one that takes its bytes is let through up to
// 100 plus the size of the biggest BLOB. Items that are not kept skip this check.
void Outbox::enqueue(Item item)
{
    // Past the bound, only a peer that makes progress keeps what waits for it; one message
    // bigger than the bound (a whole BLOB) is let through to it, more than that is not.
    if (item.kept) {
        if (keptBacklogBytes_ == 0) {
            lastProgress_ = std::chrono::steady_clock::now(); // the stall is counted from now
            progressBytes_ = 0;
        }
        // Frames offered by URL and not fetched yet count as waiting too. The callback runs with
        // mutex_ held, so it must not call back into this outbox.
        const size_t waiting = keptBacklogBytes_ + (heldBytes_ ? heldBytes_() : 0);
        const size_t limit = limits_.maxClientBacklogBytes;
        // With nothing waiting, a single item of whatever size is accepted.
        if (waiting && waiting + item.bytes > limit) {
            const auto stalled = stalledFor();
            std::string reason;
            if (size_t(stalled.count()) >= limits_.maxStallMilliseconds)
                reason = "more than " + std::to_string(limit) +
                         " bytes of updates and frames waiting (maxClientBacklogBytes), and less than " +
                         std::to_string(kProgressBytes) + " bytes taken in " + std::to_string(stalled.count()) +
                         " ms (maxStallMilliseconds): the peer does not keep up";
            else if (waiting + item.bytes > limit + size_t(VELNOR_MAX_BLOB_BYTES))
                reason = "more than " + std::to_string(limit + size_t(VELNOR_MAX_BLOB_BYTES)) +
                         " bytes of updates and frames waiting (maxClientBacklogBytes and a whole BLOB): the peer "
                         "does not keep up";
            if (!reason.empty()) {
                // The new item is dropped along with the queue that cut() clears.
                cut(std::move(reason));
                wake_.notify_one();
                return;
            }
        }
        keptBacklogBytes_ += item.bytes;
    }
    backlogBytes_ += item.bytes;
    peakBacklogBytes_ = std::max(peakBacklogBytes_, backlogBytes_);
    queue_.push_back(std::move(item));
    updateBehind();
}

// A trickle does not reset the stall clock: written bytes add up until they reach kProgressBytes
// or cover all that is waiting. Call with mutex_ held.
void Outbox::noteProgress(size_t written)
{
    if (!written)
        return;
    progressBytes_ += written;
    if (progressBytes_ >= kProgressBytes || progressBytes_ >= keptBacklogBytes_) {
        lastProgress_ = std::chrono::steady_clock::now();
        progressBytes_ = 0;
    }
}

std::chrono::milliseconds Outbox::stalledFor() const
{
    if (keptBacklogBytes_ == 0)
        return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastProgress_);
}

// Tells the gate only when the state flips. It takes the gate's mutex while mutex_ is held, so the
// gate must not call an outbox under its own.
void Outbox::updateBehind()
{
    const bool behind = holdProducers_ && !failed_ && !stopping_ && keptBacklogBytes_ > limits_.behindBytes();
    if (behind == behind_)
        return;
    behind_ = behind;
    ProducerGate::get().setBehind(this, behind);
}

void Outbox::push(Item item)
{
    {
        std::lock_guard lock(mutex_);
        if (failed_ || stopping_)
            return;
        enqueue(std::move(item));
    }
    // After the lock has been released, since flush() takes it again.
    flush();
}

void Outbox::pushText(std::string text)
{
    Item item;
    item.bytes = text.size();
    item.buffer.text() = std::move(text);
    push(std::move(item));
}

void Outbox::pushBuffer(OutBuffer buffer)
{
    Item item;
    item.bytes = buffer.size();
    // Exactly 65536 bytes still count as small and may be written by the calling thread.
    item.big = item.bytes > (64 << 10); // a big change is the writer thread's
    item.kept = !item.big;              // a change the caller sent: its bytes wait, never more
    item.buffer = std::move(buffer);
    push(std::move(item));
}

// Called with mutex_ held when a change leaves the queue, whether sent or superseded. Items
// without a key, such as events, are not counted here.
void Outbox::forgetChange(const Item &item)
{
    if (item.change.empty())
        return;
    changesWaiting_.erase(item.change);
    changeBytes_ -= std::min(changeBytes_, item.bytes);
}

// Queues a change, replacing one of the same property that has not gone out yet. On a refusal
// `why` says which limit was met, and an older change stays queued as it was.
Outbox::ChangeQueued Outbox::pushChange(const std::string &device, const std::string &name, OutBuffer buffer,
                                        std::string &why)
{
    Item item;
    item.bytes = buffer.size();
    item.big = item.bytes > (64 << 10);
    item.kept = false; // bounded here, never a reason to cut the peer off
    item.change = device;
    // The zero byte keeps the two names apart: device "ab" with property "c" and device "a" with
    // "bc" get different keys.
    item.change.push_back('\0');
    item.change += name;
    item.buffer = std::move(buffer);
    ChangeQueued result = ChangeQueued::Queued;
    {
        std::lock_guard lock(mutex_);
        if (failed_ || stopping_)
            return ChangeQueued::Closed;
        auto older = queue_.end();
        if (changesWaiting_.count(item.change))
            older = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const Item &queued) { return queued.change == item.change; });
        const bool superseding = older != queue_.end();
        const size_t olderBytes = superseding ? older->bytes : 0;
        // Both sums leave out the change about to be replaced. With a limit of 3 and 3 changes
        // waiting, a new value for one of them counts 2 and is accepted; a change of a fourth
        // property counts 3 and is refused.
        const size_t count = changesWaiting_.size() - (superseding ? 1 : 0);
        const size_t bytes = changeBytes_ - olderBytes;
        // One change bigger than the limit alone is let through; what piles up is not.
        if (count >= limits_.maxWriteBacklogChanges) {
            why = std::to_string(count) + " changes wait to be sent already (maxWriteBacklogChanges)";
            return ChangeQueued::Refused;
        }
        if (bytes && bytes + item.bytes > limits_.maxWriteBacklogBytes) {
            why = std::to_string(bytes) + " bytes of changes wait to be sent already, at most " +
                  std::to_string(limits_.maxWriteBacklogBytes) + " may (maxWriteBacklogBytes)";
            return ChangeQueued::Refused;
        }
        if (superseding) {
            // Before the erase, which would destroy the item it reads. The new change goes to the
            // end of the queue, not to the place of the older one.
            forgetChange(*older);
            backlogBytes_ -= std::min(backlogBytes_, olderBytes);
            queue_.erase(older);
            result = ChangeQueued::Superseded;
        }
        changesWaiting_.insert(item.change);
        changeBytes_ += item.bytes;
        enqueue(std::move(item));
    }
    flush();
    // The flush may just have found the connection broken, so the state is read again.
    return failed() ? ChangeQueued::Closed : result;
}

void Outbox::pushPingReply(const XmlMessage &ping)
{
    std::string reply;
    writePingReply(reply, ping.attrOr("uid"));
    pushText(std::move(reply));
}

// Only queues: a flush() has to follow for the event to go out. Stream frames may be dropped or
// replaced here, while other events are kept and count towards cutting the peer off.
void Outbox::pushEvent(const EventPtr &event)
{
    Item item;
    item.event = event;
    item.bytes = estimateBytes(*event);
    item.big = event->isBlobUpdate() && event->prop->blobBytes() > 0;
    item.stream = item.big && event->prop->stream;
    item.kept = !item.stream;
    std::lock_guard lock(mutex_);
    if (failed_ || stopping_)
        return;
    if (item.stream) {
        // A frame that carries a message is not replaced, or its message would be lost.
        auto older = std::find_if(queue_.begin(), queue_.end(), [&](const Item &queued) {
            return queued.stream && !queued.event->message && sameProperty(*queued.event, *event);
        });
        const size_t olderBytes = older == queue_.end() ? 0 : older->bytes;
        // With a limit of 100 and 130 bytes waiting, an older frame of 40 leaves 90, so the new
        // frame takes over; without an older one the new frame is dropped. The size of the new
        // frame itself is not counted.
        if (backlogBytes_ - olderBytes > limits_.maxStreamBacklogBytes) {
            ++droppedFrames_; // the older frame, if any, still goes out
            wake_.notify_one();
            return;
        }
        if (older != queue_.end()) {
            backlogBytes_ -= olderBytes;
            queue_.erase(older);
            ++replacedFrames_;
        }
    }
    enqueue(std::move(item));
}

// Call with mutex_ held, once a batch is done, with the sums its items were queued with. Falling
// below the threshold lets producers go on.
void Outbox::account(size_t written, size_t kept)
{
    backlogBytes_ -= std::min(backlogBytes_, written);
    keptBacklogBytes_ -= std::min(keptBacklogBytes_, kept);
    updateBehind();
}

// Asked during a blocking write whether to continue. `written` counts from the start of the batch,
// so only the growth is progress: 4096 and then 10000 adds 5904.
bool Outbox::keepWriting(size_t written)
{
    std::unique_lock lock(mutex_);
    if (stopping_)
        return false;
    if (!failed_) {
        if (written > batchWritten_) {
            noteProgress(written - batchWritten_);
            batchWritten_ = written;
        }
        // A client that holds its sources back must keep taking what waits.
        const auto stalled = stalledFor();
        // Only a peer that holds producers back is cut off from here; for others the stall matters
        // when the next kept item is queued.
        if (!behind_ || size_t(stalled.count()) < limits_.maxStallMilliseconds)
            return true;
        cut("less than " + std::to_string(kProgressBytes) + " bytes taken in " + std::to_string(stalled.count()) +
            " ms (maxStallMilliseconds) with " + std::to_string(keptBacklogBytes_) +
            " bytes of updates and frames waiting: the peer does not keep up");
    }
    // Cut: the batch in progress may still go out whole, so that the reason can follow it.
    if (!tellWhy_ || std::chrono::steady_clock::now() >= goodbyeDeadline_)
        return false;
    // Logged here because the writer may stay in this write until the goodbye deadline; clearing
    // the flag keeps run() from logging it again. The lock is not held during logging.
    if (cutLogged_ && !cutReason_.empty()) {
        std::string reason = cutReason_;
        cutLogged_ = false;
        lock.unlock();
        logf(kLogError, "Cut off %s: %s", peer_.c_str(), reason.c_str());
    }
    return true;
}

// Writes a buffer in which some BLOBs are still to be read from their files. Ordinary pieces are
// gathered into a run, and each file piece is encoded just before it is sent.
bool Outbox::writeOut(OutBuffer &out, const std::function<bool(size_t)> &goOn)
{
    constexpr auto checkEvery = std::chrono::milliseconds(100);
    size_t done = 0; // of `out`, for goOn
    std::vector<iovec> run;
    auto writeRun = [&] {
        size_t bytes = 0;
        for (const iovec &piece : run)
            bytes += piece.iov_len;
        // `written` starts at 0 for each run, so what earlier runs sent is added to keep the count
        // rising over the whole batch.
        const bool ok = run.empty() || writeAllWhile(
                                               fd_, socket_, run.data(), int(run.size()),
                                               [&](size_t written) { return goOn(done + written); }, checkEvery);
        done += bytes;
        run.clear();
        return ok;
    };
    for (const auto &piece : out.pieces()) {
        if (!piece.base64Of) {
            if (piece.length())
                run.push_back(iovec{const_cast<char *>(piece.bytes()), piece.length()});
            continue;
        }
        // What comes before the BLOB has to be on the wire first.
        if (!writeRun())
            return false;
        const Blob &blob = *piece.base64Of;
        // The pieces are shared with the other peers that take the same file at the same time.
        for (size_t offset = 0; offset < blob.size; offset += kFileChunkBytes) {
            // 3 MiB become 4 MiB of base64. A file of 7 MiB goes out as 3, 3 and 1 MiB, and only
            // the last piece can need padding.
            const size_t length = std::min(kFileChunkBytes, blob.size - offset);
            const std::shared_ptr<const std::string> encoded = blob.base64Piece(offset, length);
            if (!encoded) {
                // What the message announced can no longer be sent whole: the peer would take the
                // rest for the next message.
                logf(kLogError, "%s: a BLOB's file gives fewer than its %zu bytes: closing the connection",
                     peer_.c_str(), blob.size);
                return false;
            }
            // `encoded` owns these bytes and has to live until writeRun() has returned.
            run.push_back(iovec{const_cast<char *>(encoded->data()), encoded->size()});
            if (!writeRun())
                return false;
        }
    }
    return writeRun();
}

// The caller must hold the claim (writing_) but not the mutex. With `wait` false it writes what
// the peer takes at once and stores the rest; with `wait` true it first finishes such a rest and
// then writes a batch to its end.
bool Outbox::writeBatch(bool wait)
{
    auto goOn = [this](size_t written) {
        return keepWriting(written);
    };
    constexpr auto checkEvery = std::chrono::milliseconds(100);
    if (!unsent_.empty()) {
        if (!wait)
            return true; // the writer thread finishes what a flush began
        std::vector<iovec> pieces = piecesOf(unsent_);
        const size_t total = unsent_.size();
        bool ok = writeAllWhile(fd_, socket_, pieces.data(), int(pieces.size()), goOn, checkEvery);
        // After a failed write the stream may have stopped inside a message, and sayGoodbye() must
        // then not add another.
        broken_ = !ok;
        unsent_.clear();
        std::lock_guard lock(mutex_);
        // keepWriting() has already noted part of these bytes; only the remainder is added.
        if (ok)
            noteProgress(total - std::min(total, batchWritten_));
        batchWritten_ = 0;
        unsentWaiting_ = false;
        account(std::exchange(unsentBytes_, 0), std::exchange(unsentKept_, 0));
        if (!ok)
            return false;
    }
    std::vector<Item> batch;
    {
        std::lock_guard lock(mutex_);
        while (!queue_.empty() && batch.size() < 512 && !failed_ && !stopping_) {
            // Stops at the first big item instead of passing over it, so the order of the queue is
            // kept.
            if (!wait && queue_.front().big)
                break;
            // From here on the change can no longer be superseded, and it stops counting against
            // the limits on waiting changes.
            forgetChange(queue_.front());
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    if (batch.empty())
        return true;
    OutBuffer out;
    size_t bytes = 0, kept = 0;
    for (Item &item : batch) {
        // Runs without the mutex but under the claim, so a serializer with state of its own sees
        // the events one at a time and in queue order.
        if (item.event)
            serializer_(*item.event, out);
        for (auto &piece : item.buffer.pieces())
            out.pieces().push_back(std::move(piece));
        bytes += item.bytes;
        if (item.kept)
            kept += item.bytes;
    }
    batch.clear();
    std::vector<iovec> pieces = piecesOf(out);
    size_t total = out.size();
    bool ok;
    if (wait) {
        ok = out.hasLaterPieces() ? writeOut(out, goOn)
                                  : writeAllWhile(fd_, socket_, pieces.data(), int(pieces.size()), goOn, checkEvery);
        broken_ = !ok;
    } else {
        ssize_t written = writeNowV(fd_, socket_, pieces.data(), int(pieces.size()));
        ok = written >= 0;
        if (ok && size_t(written) < total) {
            // The batch stays counted in full until its rest has gone: if 300 of 1000 bytes went
            // out, the whole estimate is taken off only after the other 700.
            unsent_ = remainderOf(out, size_t(written));
            std::lock_guard lock(mutex_);
            noteProgress(size_t(written));
            unsentWaiting_ = true;
            unsentBytes_ = bytes;
            unsentKept_ = kept;
            return true;
        }
    }
    out.clear(); // the last references to sent frames may go here
    std::lock_guard lock(mutex_);
    if (ok)
        noteProgress(total - std::min(total, batchWritten_));
    batchWritten_ = 0;
    account(bytes, kept);
    return ok;
}

// Writes from the calling thread unless another thread has the claim, and wakes the writer for
// what is left. A slow peer does not block the caller here.
void Outbox::flush()
{
    bool more = false;
    {
        std::unique_lock lock(mutex_);
        if (!writing_) {
            writing_ = true;
            lock.unlock();
            const bool ok = writeBatch(false);
            lock.lock();
            writing_ = false;
            if (!ok && !failed_ && !stopping_) {
                // No reason is set, so run() ends without a goodbye: the peer can no longer be
                // reached.
                failed_ = true;
                shutdownSocket(fd_);
            }
        }
        // The writer also waits here for the claim to come back.
        more = !queue_.empty() || unsentWaiting_ || failed_ || stopping_ || replacedFrames_ || droppedFrames_;
    }
    if (more)
        wake_.notify_one();
}

// Runs on the writer thread after a cut. It takes the claim for itself, so no flush can write in
// between, and shuts the socket down at the end whether or not the text went out.
void Outbox::sayGoodbye(const std::string &reason)
{
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !writing_; });
        writing_ = true;
    }
    // Only at a message boundary: after what a flush left half written, if the peer takes it.
    bool whole = !broken_;
    if (whole && !unsent_.empty()) {
        std::vector<iovec> pieces = piecesOf(unsent_);
        // With failed_ set, keepWriting(0) notes no progress and allows the write to go on until
        // the goodbye deadline.
        whole = writeAllWhile(
                fd_, socket_, pieces.data(), int(pieces.size()), [this](size_t) { return keepWriting(0); },
                std::chrono::milliseconds(100));
    }
    unsent_.clear();
    if (whole) {
        std::string text;
        writeMessage(text, {}, "Closing the connection: " + reason, nowSeconds());
        iovec piece{text.data(), text.size()};
        writeAllWhile(
                fd_, socket_, &piece, 1, [this](size_t) { return keepWriting(0); }, std::chrono::milliseconds(100));
    }
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
    }
    shutdownSocket(fd_);
}

void Outbox::run()
{
    // A peer that is a pipe (a driver's input) raises SIGPIPE when it is gone: keep it from
    // this thread, so that the write fails with EPIPE instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const auto idleBeforeTrim = std::chrono::seconds(1);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Never while a flush holds the claim to write: it wakes us when it gives it back.
        auto ready = [this] {
            return !writing_ &&
                   (stopping_ || failed_ || !queue_.empty() || unsentWaiting_ || replacedFrames_ || droppedFrames_);
        };
        if (peakBacklogBytes_ > kLargeBacklogBytes && backlogBytes_ == 0) {
            // A large queue has drained: once nothing more comes for a while, give the memory
            // it held back (a stream keeps coming, and keeps its buffers).
            if (!wake_.wait_for(lock, idleBeforeTrim, ready)) {
                // Reset so that the memory is given back once per large backlog; the next wait
                // then has no time limit until the queue has grown large again.
                peakBacklogBytes_ = 0;
                lock.unlock();
                returnFreeMemory();
                logf(kLogDebug, "%s: the queue has drained; memory given back", peer_.c_str());
                lock.lock();
                continue;
            }
        } else {
            wake_.wait(lock, ready);
        }
        // Counted under the lock and logged outside it, so pushEvent, which counts them, does not
        // wait for the log.
        size_t replaced = std::exchange(replacedFrames_, 0);
        size_t dropped = std::exchange(droppedFrames_, 0);
        if (replaced || dropped) {
            lock.unlock();
            if (replaced)
                logf(kLogDebug, "%s: %zu older stream frame(s) replaced by newer ones before they went out",
                     peer_.c_str(), replaced);
            if (dropped)
                logf(kLogDebug, "%s: %zu stream frame(s) dropped: more than %zu bytes waiting (maxStreamBacklogBytes)",
                     peer_.c_str(), dropped, limits_.maxStreamBacklogBytes);
            lock.lock();
            continue; // a flush may have taken the claim to write meanwhile
        }
        // Also reached after a cut during writeBatch(), which leaves failed_ set, so the loop
        // comes round to say goodbye.
        if (failed_) {
            std::string reason = cutReason_;
            bool logIt = cutLogged_;
            cutLogged_ = false;
            bool goodbye = tellWhy_ && !reason.empty() && !stopping_;
            lock.unlock();
            if (logIt && !reason.empty())
                logf(kLogError, "Cut off %s: %s", peer_.c_str(), reason.c_str());
            if (goodbye)
                sayGoodbye(reason);
            return;
        }
        if (stopping_)
            return;
        if (queue_.empty() && !unsentWaiting_)
            continue;
        writing_ = true;
        lock.unlock();
        const bool ok = writeBatch(true);
        lock.lock();
        writing_ = false;
        // Only for a connection that broke by itself; after a cut or a stop the next round deals
        // with it.
        if (!ok && !failed_ && !stopping_) {
            failed_ = true;
            shutdownSocket(fd_);
            lock.unlock();
            logf(kLogDebug, "%s: the connection is gone", peer_.c_str());
            return;
        }
    }
}

// Definitions and updates get the whole buffer, deletes and messages just its text. A message
// event without text is written as an empty message.
void writeEvent(OutBuffer &out, const Event &event, const WireOptions &options)
{
    switch (event.kind) {
    case EventKind::Define:
        writeDefinition(out, *event.prop, event.prop->device, event.message, event.timestamp, options);
        break;
    case EventKind::Update:
        writeUpdate(out, *event.prop, event.prop->device, event.message, event.timestamp, options);
        break;
    case EventKind::Delete:
        writeDelete(out.text(), event.deviceName, event.propertyName, event.message, event.timestamp);
        break;
    case EventKind::Message:
        writeMessage(out.text(), event.deviceName, event.message ? *event.message : std::string(), event.timestamp);
        break;
    }
}

// Keeps track of which properties this peer holds, so that it is not sent updates or deletes for
// ones it was never given. It needs one instance per peer and the events in order.
void LegacyEventWriter::write(OutBuffer &out, const Event &event, const WireOptions &options)
{
    switch (event.kind) {
    case EventKind::Define: {
        std::pair key(event.prop->device, event.prop->name);
        // A property without items is not shown: if the peer holds an earlier definition, it gets
        // a delete instead, else nothing.
        if (event.prop->items.empty()) {
            if (held_.erase(key))
                writeDelete(out.text(), key.first, key.second, event.message, event.timestamp);
            return;
        }
        held_.insert(std::move(key));
        break;
    }
    case EventKind::Update:
        if (event.prop->items.empty() || !held_.count({event.prop->device, event.prop->name}))
            return;
        break;
    case EventKind::Delete:
        // The delete of a whole device is passed on even if the peer holds none of its properties.
        if (event.propertyName.empty())
            std::erase_if(held_, [&](const auto &key) { return key.first == event.deviceName; });
        else if (!held_.erase({event.deviceName, event.propertyName}))
            return;
        break;
    case EventKind::Message: break;
    }
    writeEvent(out, event, options);
}

} // namespace velnor
