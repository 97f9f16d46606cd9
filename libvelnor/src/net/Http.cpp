/*
 * Serves stored BLOBs over HTTP/1.1 and fetches them again from the other end of such a
 * connection. On the serving side, offer puts a BLOB in one process-wide list under a random path,
 * and serveHttp looks the path up and streams the bytes. Entries with a holder stay until their
 * GET completes or the holder is released, while the others are dropped by age and total size. On
 * the fetching side, HttpFetcher keeps one socket open between requests, together with the bytes
 * read past the last answer. Both sides share the head parsing, and each class guards its shared
 * state with its own mutex.
 */
#include "net/Http.h"

#include "core/Bus.h"
#include "core/Log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <sys/random.h>
#include <vector>

namespace velnor {

namespace {

// Checked before each read of up to 4096 bytes, so a buffer may pass this limit by one chunk
// before it is refused.
constexpr size_t kMaxHeadBytes = 8192;
constexpr size_t kMaxBodyBytes = size_t(1) << 30;

// Sixteen random bytes become 32 hex digits, high half first: 0xa7 gives "a7". getrandom may
// return fewer bytes than asked, hence the loop.
std::string randomName()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char b : bytes) {
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return name;
}

// Writes a BLOB's bytes; one kept in a file a piece at a time, so that memory does not grow with
// it. False when the peer is gone, or the file gives fewer bytes than it announced.
bool writeBlob(int fd, const Blob &blob)
{
    if (!blob.isFile())
        return writeAll(fd, reinterpret_cast<const char *>(blob.data.get()), blob.size);
    // At most 1 MiB is in memory at once: a file of 2.5 MiB goes out as 1, 1 and 0.5 MiB. An empty
    // BLOB gives an empty piece, and the loop is not entered.
    std::vector<char> piece(std::min<size_t>(blob.size, size_t(1) << 20));
    for (size_t offset = 0; offset < blob.size; offset += piece.size()) {
        const size_t length = std::min(piece.size(), blob.size - offset);
        if (!blob.read(offset, piece.data(), length)) {
            logf(kLogError, "HTTP: a BLOB's file gives fewer than its %zu bytes: closing the connection", blob.size);
            // The Content-Length has already been sent, so a short body can only be signalled by
            // ending the connection.
            return false;
        }
        if (!writeAll(fd, piece.data(), length))
            return false;
    }
    return true;
}

// Reads until the end of an HTTP head; the head goes to `head`, what follows stays in `buffer`.
bool readHead(int fd, std::string &buffer, std::string &head)
{
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes)
            return false;
        char chunk[4096];
        ssize_t n = readSome(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
    head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    return true;
}

// The value of a header (name in lower case), or empty.
std::string headerValue(const std::string &head, std::string_view name)
{
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        size_t colon = head.find(':', pos);
        size_t eol = head.find("\r\n", pos);
        if (colon == std::string::npos || (eol != std::string::npos && colon > eol))
            continue;
        std::string key = head.substr(pos, colon - pos);
        for (char &c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (key != name)
            continue;
        std::string value = head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
        size_t first = value.find_first_not_of(" \t");
        return first == std::string::npos ? std::string() : value.substr(first);
    }
    return {};
}

// `extra` must be whole header lines, each with its own "\r\n", because the one added after it is
// the blank line that ends the head.
bool sendResponse(int fd, const char *status, size_t length, bool keepAlive, const char *extra = "")
{
    std::string head =
            std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(length) +
            "\r\nContent-Type: application/octet-stream\r\nConnection: " + (keepAlive ? "keep-alive" : "close") +
            "\r\n" + extra + "\r\n";
    return writeAll(fd, head.data(), head.size());
}

} // namespace

BlobStore &BlobStore::get()
{
    // Never deleted, so no destructor runs at exit while a thread might still be using the store.
    static BlobStore *store = new BlobStore;
    return *store;
}

BlobStore::BlobStore()
    : maxBytes_(sizeFromEnvironment("VELNOR_MAX_URL_STORE_BYTES", size_t(512) << 20))
{}

uint64_t BlobStore::newHolder()
{
    // Starts at 1 because holder 0 means "no holder" throughout the store.
    static std::atomic<uint64_t> next{1};
    return next++;
}

std::string BlobStore::offer(const BlobPtr &blob, const std::string &device, const std::string &name,
                             const std::string &format, uint64_t holder)
{
    std::lock_guard lock(mutex_);
    // The same BLOB offered again without a holder gets its existing path, so many receivers share
    // one entry. With a holder each offer makes its own entry, since that one disappears when it
    // is fetched.
    if (!holder)
        for (const Entry &entry : entries_)
            if (entry.blob == blob && !entry.holder)
                return entry.path;
    Entry entry{blob, device + '\n' + name, "/blob/" + randomName(), holder};
    // The format keeps its dots so that the URL ends like a file of that kind.
    for (char c : format)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')
            entry.path.push_back(c);
    std::string path = entry.path;
    if (holder) {
        held_[holder] += blob->size;
    } else {
        // Of this property only the newest stream frame before this one stays.
        int older = 0;
        // Walks from newest to oldest before the new entry is added: with A and B stored and C
        // offered, B is counted first and stays, A goes. The path of B thus still works for a
        // receiver that has just been told of it.
        for (auto it = entries_.rbegin(); it != entries_.rend();) {
            if (!it->holder && it->key == entry.key && ++older > 1) {
                bytes_ -= it->blob->size;
                // A reverse iterator's base is one past its element, so the next one's base is the
                // element itself. Erasing returns the element after it, and reversing that
                // continues with the one before.
                it = std::make_reverse_iterator(entries_.erase(std::next(it).base()));
            } else {
                ++it;
            }
        }
    }
    bytes_ += blob->size;
    entries_.push_back(std::move(entry));
    evict();
    return path;
}

// Called with the mutex held. Held entries count towards bytes_ but are skipped, and so is the
// last entry, whose path offer is about to return; the total can therefore stay above maxBytes_.
void BlobStore::evict()
{
    // Held frames are bounded by their holders' limits, not here.
    for (auto it = entries_.begin(); bytes_ > maxBytes_ && it != entries_.end();) {
        if (it->holder || std::next(it) == entries_.end()) {
            ++it;
            continue;
        }
        bytes_ -= it->blob->size;
        it = entries_.erase(it);
    }
}

// Returns shared ownership, so a BLOB being sent survives the removal of its entry.
BlobPtr BlobStore::find(std::string_view path)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->path == path)
            return it->blob;
    return nullptr;
}

// Ends the life of a held entry once its body has been written; an entry without a holder stays
// for other receivers. The holder's count is lowered by the same size that offer added.
void BlobStore::fetched(std::string_view path)
{
    BlobPtr last; // freed after the lock
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->path != path)
            continue;
        if (it->holder) {
            if (auto held = held_.find(it->holder); held != held_.end() && (held->second -= it->blob->size) == 0)
                held_.erase(held);
            bytes_ -= it->blob->size;
            last = std::move(it->blob);
            entries_.erase(it);
        }
        return;
    }
}

size_t BlobStore::heldBytes(uint64_t holder)
{
    std::lock_guard lock(mutex_);
    auto it = held_.find(holder);
    return it == held_.end() ? 0 : it->second;
}

void BlobStore::release(uint64_t holder)
{
    std::vector<BlobPtr> gone; // freed after the lock
    std::lock_guard lock(mutex_);
    if (!held_.erase(holder))
        return;
    // Moving the pointers out first leaves the last references in `gone`, so large buffers are not
    // freed under the lock.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->holder == holder) {
            bytes_ -= it->blob->size;
            gone.push_back(std::move(it->blob));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void BlobStore::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    held_.clear();
    bytes_ = 0;
}

bool looksLikeHttp(std::string_view firstBytes)
{
    // substr shortens to what is there, so fewer than four bytes simply give false.
    return firstBytes.substr(0, 4) == "GET " || firstBytes.substr(0, 5) == "HEAD ";
}

// `buffer` carries what was already read from the socket, which is parsed before anything more is
// read. Each round handles one request, and pipelined ones wait in the buffer.
void serveHttp(int fd, std::string buffer, const std::function<void()> &onRequest)
{
    for (;;) {
        std::string head;
        if (!readHead(fd, buffer, head)) {
            if (buffer.size() > kMaxHeadBytes)
                sendResponse(fd, "431 Request Header Fields Too Large", 0, false);
            return;
        }
        if (onRequest)
            onRequest();
        size_t sp1 = head.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        size_t eol = head.find("\r\n");
        // Both spaces must lie in the first line: in "GET /x HTTP/1.1" they are at 3 and 6. A
        // second space beyond the line break belongs to a header.
        if (sp2 == std::string::npos || (eol != std::string::npos && sp2 > eol)) {
            sendResponse(fd, "400 Bad Request", 0, false);
            return;
        }
        std::string method = head.substr(0, sp1);
        std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string version = head.substr(sp2 + 1, (eol == std::string::npos ? head.size() : eol) - sp2 - 1);
        std::string connection = headerValue(head, "connection");
        for (char &c : connection)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // A request announcing a body also ends the connection, as the body is not read and would
        // otherwise be parsed as the next request.
        bool keepAlive = version == "HTTP/1.1" && connection != "close" && headerValue(head, "content-length").empty();
        if (method != "GET" && method != "HEAD") {
            sendResponse(fd, "405 Method Not Allowed", 0, false, "Allow: GET, HEAD\r\n");
            return;
        }
        BlobPtr blob = BlobStore::get().find(target);
        if (!blob) {
            logf(kLogDebug, "HTTP %s %s: not (or no longer) here", method.c_str(), target.c_str());
            if (!sendResponse(fd, "404 Not Found", 0, keepAlive) || !keepAlive)
                return;
            continue;
        }
        if (!sendResponse(fd, "200 OK", blob->size, keepAlive))
            return;
        // HEAD gets the same length but no body and does not count as fetched. A transfer that
        // breaks off does not either, so a held BLOB can be asked for again.
        if (method == "GET") {
            if (!writeBlob(fd, *blob))
                return;
            BlobStore::get().fetched(target);
        }
        if (!keepAlive)
            return;
    }
}

bool HttpFetcher::fetch(const std::string &url, BlobPtr &blob, std::string &error)
{
    // The path only: the host is the server this connection already talks to.
    std::string path = url;
    if (size_t scheme = url.find("://"); scheme != std::string::npos) {
        size_t slash = url.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : url.substr(slash);
    }
    // A kept connection may have been closed by the server since the last fetch, so its failure
    // earns one more try on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh;
        {
            std::lock_guard lock(mutex_);
            if (aborted_) {
                error = "the connection is closing";
                return false;
            }
            fresh = !fd_;
        }
        if (fetchOnce(path, blob, error))
            return true;
        std::lock_guard lock(mutex_);
        // Bytes left from a broken answer would be read as the start of the next, so pending_ goes
        // with the socket.
        fd_.reset();
        pending_.clear();
        if (fresh || error.rfind("HTTP ", 0) == 0)
            return false; // a new connection failed too, or the server said no
    }
    return false;
}

bool HttpFetcher::fetchOnce(const std::string &path, BlobPtr &blob, std::string &error)
{
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (!fd_) {
            fd_ = connectTcp(host_, port_, std::chrono::seconds(5), error);
            if (!fd_)
                return false;
        }
        // The descriptor is copied so that the mutex is free during the transfer, and abort can
        // take it while a read is blocked.
        fd = fd_.get();
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) + "\r\n\r\n";
    std::string head;
    if (!writeAll(fd, request.data(), request.size()) || !readHead(fd, pending_, head)) {
        error = "no answer";
        return false;
    }
    int status = 0;
    if (size_t sp = head.find(' '); sp != std::string::npos)
        std::from_chars(head.data() + sp + 1, head.data() + head.size(), status);
    size_t length = 0;
    // A missing header gives an empty text, which from_chars rejects. The length is checked before
    // allocating.
    std::string lengthText = headerValue(head, "content-length");
    if (std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length).ec != std::errc() ||
        length > kMaxBodyBytes) {
        error = "no usable Content-Length";
        return false;
    }
    Bytes body = allocateBytes(length);
    // Part of the body may have arrived with the head: of 10000 bytes with 3000 pending, 7000 are
    // still to be read.
    size_t have = std::min(length, pending_.size());
    std::memcpy(body.get(), pending_.data(), have);
    pending_.erase(0, have);
    while (have < length) {
        ssize_t n = readSome(fd, reinterpret_cast<char *>(body.get()) + have, length - have);
        if (n <= 0) {
            error = "the connection broke";
            return false;
        }
        have += size_t(n);
    }
    if (status != 200) {
        error = "HTTP " + std::to_string(status);
        return false;
    }
    blob = std::make_shared<Blob>(std::move(body), length);
    return true;
}

// The flag is not reset here, so later attempts are refused. fd_ stays set, and fetch drops it
// after the failed attempt.
void HttpFetcher::abort()
{
    std::lock_guard lock(mutex_);
    aborted_ = true;
    shutdownSocket(fd_.get());
}

} // namespace velnor
