#include "net/Outbox.h"

#include "core/Log.h"
#include "net/Socket.h"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>

namespace velnor {

namespace {

size_t sizeFromEnvironment(const char *name, size_t fallback)
{
    const char *text = std::getenv(name);
    size_t value = 0;
    if (!text || std::from_chars(text, text + std::strlen(text), value).ec != std::errc() || !value)
        return fallback;
    return value;
}

// What an event will take on the wire, roughly; BLOB bytes are counted as they are.
size_t estimateBytes(const Event &event)
{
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

bool sameProperty(const Event &a, const Event &b)
{
    return a.prop->name == b.prop->name && a.prop->device == b.prop->device;
}

} // namespace

OutboxLimits OutboxLimits::fromEnvironment()
{
    OutboxLimits limits;
    limits.maxStreamBacklogBytes = sizeFromEnvironment("VELNOR_MAX_STREAM_BACKLOG_BYTES", limits.maxStreamBacklogBytes);
    limits.maxClientBacklogBytes = sizeFromEnvironment("VELNOR_MAX_CLIENT_BACKLOG_BYTES", limits.maxClientBacklogBytes);
    return limits;
}

Outbox::Outbox(int fd, std::string peer, Serializer serializer, OutboxLimits limits)
    : fd_(fd), peer_(std::move(peer)), serializer_(std::move(serializer)), limits_(limits)
{
}

Outbox::~Outbox()
{
    stop();
}

void Outbox::start()
{
    thread_ = std::thread([this] { run(); });
}

void Outbox::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool Outbox::failed() const
{
    std::lock_guard lock(mutex_);
    return failed_;
}

size_t Outbox::backlogBytes() const
{
    std::lock_guard lock(mutex_);
    return backlogBytes_;
}

void Outbox::push(Item item)
{
    {
        std::lock_guard lock(mutex_);
        if (failed_ || stopping_)
            return;
        if (updateBacklogBytes_ + item.bytes > limits_.maxClientBacklogBytes && updateBacklogBytes_) {
            cut("more than " + std::to_string(limits_.maxClientBacklogBytes) +
                " bytes waiting (maxClientBacklogBytes): the peer stopped reading");
        } else {
            backlogBytes_ += item.bytes;
            updateBacklogBytes_ += item.bytes;
            queue_.push_back(std::move(item));
        }
    }
    wake_.notify_one();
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
    item.buffer = std::move(buffer);
    push(std::move(item));
}

void Outbox::cut(std::string reason)
{
    // Called with mutex_ held: the writer thread logs it.
    if (failed_)
        return;
    failed_ = true;
    cutReason_ = std::move(reason);
    queue_.clear();
    shutdownSocket(fd_);
}

void Outbox::pushEvent(const EventPtr &event)
{
    Item item;
    item.event = event;
    item.bytes = estimateBytes(*event);
    item.blob = event->isBlobUpdate() && event->prop->blobBytes() > 0;
    {
        std::lock_guard lock(mutex_);
        if (failed_ || stopping_)
            return;
        if (item.blob) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->blob && !it->event->message && sameProperty(*it->event, *event)) {
                    backlogBytes_ -= it->bytes;
                    queue_.erase(it);
                    ++replacedFrames_;
                    break;
                }
            }
            if (backlogBytes_ > limits_.maxStreamBacklogBytes) {
                ++droppedFrames_;
                wake_.notify_one();
                return;
            }
        } else if (updateBacklogBytes_ + item.bytes > limits_.maxClientBacklogBytes) {
            cut("more than " + std::to_string(limits_.maxClientBacklogBytes) +
                " bytes of updates waiting (maxClientBacklogBytes): the client stopped reading");
            wake_.notify_one();
            return;
        }
        backlogBytes_ += item.bytes;
        if (!item.blob)
            updateBacklogBytes_ += item.bytes;
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
}

void Outbox::run()
{
    // A peer that is a pipe (a driver's input) raises SIGPIPE when it is gone: keep it from
    // this thread, so that the write fails with EPIPE instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::vector<Item> batch;
    OutBuffer out;
    std::vector<iovec> pieces;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            return stopping_ || failed_ || !queue_.empty() || replacedFrames_ || droppedFrames_;
        });
        size_t replaced = std::exchange(replacedFrames_, 0);
        size_t dropped = std::exchange(droppedFrames_, 0);
        if (replaced || dropped) {
            lock.unlock();
            if (replaced)
                logf(kLogDebug, "%s: %zu older frame(s) replaced by newer ones before they went out", peer_.c_str(),
                     replaced);
            if (dropped)
                logf(kLogDebug, "%s: %zu frame(s) dropped: more than %zu bytes waiting (maxStreamBacklogBytes)",
                     peer_.c_str(), dropped, limits_.maxStreamBacklogBytes);
            lock.lock();
        }
        if (failed_) {
            std::string reason = cutReason_;
            lock.unlock();
            if (!reason.empty())
                logf(kLogError, "Cut off %s: %s", peer_.c_str(), reason.c_str());
            return;
        }
        if (stopping_)
            return;
        if (queue_.empty())
            continue;
        // Everything waiting goes out in one write.
        while (!queue_.empty() && batch.size() < 512) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        out.clear();
        for (Item &item : batch) {
            if (item.event)
                serializer_(*item.event, out);
            for (auto &piece : item.buffer.pieces())
                out.pieces().push_back(std::move(piece));
        }
        pieces.clear();
        for (const auto &piece : out.pieces())
            if (piece.length())
                pieces.push_back(iovec{const_cast<char *>(piece.bytes()), piece.length()});
        bool ok = pieces.empty() || writeAllV(fd_, pieces.data(), int(pieces.size()));
        size_t written = 0, updates = 0;
        for (const Item &item : batch) {
            written += item.bytes;
            if (!item.blob)
                updates += item.bytes;
        }
        batch.clear();
        out.clear(); // the last references to sent frames go here, outside the lock
        lock.lock();
        backlogBytes_ -= std::min(backlogBytes_, written);
        updateBacklogBytes_ -= std::min(updateBacklogBytes_, updates);
        if (!ok && !failed_ && !stopping_) {
            failed_ = true;
            shutdownSocket(fd_);
            lock.unlock();
            logf(kLogDebug, "%s: the connection is gone", peer_.c_str());
            return;
        }
    }
}

} // namespace velnor
