// BLOBs by URL: the local server keeps recent frames under unguessable names and serves them by
// plain HTTP GET on its own port; our client connections fetch them with a kept-alive
// connection, reading the bytes straight into the buffer clients will share.
#pragma once

#include "core/Snapshot.h"
#include "net/Socket.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velnor {

// Frames offered by URL. Stream frames are offered to everyone under one name: for each
// property the two newest stay, and beyond maxUrlStoreBytes in all the oldest go first; a peer
// that asks for one that has gone gets 404 and drops it, like a frame dropped from its queue.
// Every other frame (an exposure) is offered to one peer, its holder, under a name of its own,
// and stays until that peer has fetched it whole or has gone; the holder's outbox counts it as
// waiting (heldBytes), so a peer that never fetches is cut off by its own limit.
class BlobStore
{
public:
    static BlobStore &get();
    // A number to hold frames for, unique in this process.
    static uint64_t newHolder();
    // The path ("/blob/<id><format>") under which the frame is served. `holder` 0: a stream
    // frame, one name for every peer; else kept for that holder.
    std::string offer(const BlobPtr &blob, const std::string &device, const std::string &name,
                      const std::string &format, uint64_t holder = 0);
    BlobPtr find(std::string_view path);
    // The frame at `path` went out whole: a held frame is done with.
    void fetched(std::string_view path);
    size_t heldBytes(uint64_t holder);
    // The holder has gone: its frames go.
    void release(uint64_t holder);
    void clear();

private:
    BlobStore();
    struct Entry
    {
        BlobPtr blob;
        std::string key;
        std::string path;
        uint64_t holder = 0;
    };
    void evict(); // with mutex_ held
    std::mutex mutex_;
    std::deque<Entry> entries_;       // oldest first
    std::map<uint64_t, size_t> held_; // bytes held per holder
    size_t bytes_ = 0;
    size_t maxBytes_;
};

// Serves GET and HEAD of BLOB paths on one connection until the peer closes it. `initial`
// holds what was already read from it; `onRequest` runs when a whole request head has arrived.
void serveHttp(int fd, std::string initial, const std::function<void()> &onRequest = {});

bool looksLikeHttp(std::string_view firstBytes);

class HttpFetcher
{
public:
    HttpFetcher(std::string host, int port)
        : host_(std::move(host))
        , port_(port)
    {}
    // Fetches the path of `url`; false with `error` when it cannot be had.
    bool fetch(const std::string &url, BlobPtr &blob, std::string &error);
    // Unblocks a fetch in progress (from another thread) and closes the connection.
    void abort();

private:
    bool fetchOnce(const std::string &path, BlobPtr &blob, std::string &error);
    std::string host_;
    int port_;
    std::mutex mutex_;
    Fd fd_;
    bool aborted_ = false;
    std::string pending_; // bytes read past the last response
};

} // namespace velnor
