// BLOBs by URL: the local server keeps recent frames under unguessable names and serves them by
// plain HTTP GET on its own port; our client connections fetch them with a kept-alive
// connection, reading the bytes straight into the buffer clients will share.
#pragma once

#include "core/Snapshot.h"
#include "net/Socket.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace velnor {

// Frames offered by URL. For each property the two newest frames stay; beyond
// maxUrlStoreBytes in all, the oldest go first. A peer that asks for a frame that has gone gets
// 404 and drops it, like a frame dropped from its queue.
class BlobStore {
public:
    static BlobStore &get();
    // The path ("/blob/<id><format>") under which the frame is served. The same frame offered
    // to several peers gets one name.
    std::string offer(const BlobPtr &blob, const std::string &device, const std::string &name,
                      const std::string &format);
    BlobPtr find(std::string_view path);
    void clear();

private:
    BlobStore();
    struct Entry {
        BlobPtr blob;
        std::string key;
        std::string path;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_; // oldest first
    size_t bytes_ = 0;
    size_t maxBytes_;
};

// Serves GET and HEAD of BLOB paths on one connection until the peer closes it. `initial`
// holds what was already read from it.
void serveHttp(int fd, std::string initial);

bool looksLikeHttp(std::string_view firstBytes);

class HttpFetcher {
public:
    HttpFetcher(std::string host, int port) : host_(std::move(host)), port_(port) {}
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
