#pragma once

// A file that appears under its final name only whole, and never in place of another one.
//
// The bytes go to a hidden temporary sibling (".velnor-<pid>-<n>.part" in the same folder, so that the final move
// is a rename on one file system). commit() makes them durable (fdatasync), then moves the temporary to the first
// candidate name that is free by a rename that never replaces: renameat2 with RENAME_NOREPLACE, or, where the file
// system refuses that flag, link + unlink (link fails on an existing name just the same). A name taken between the
// choice and the rename moves on to the next candidate. The folder is synced after the move, so the name is as
// durable as the bytes. On any failure, and when the object goes without a commit, the temporary is removed:
// no partial file is ever left under any name.
//
// Containers (SER, AVI) reserve a head at the start whose bytes they only know at the end (frame counts, sizes):
// reserveHead() writes zeros, finishHead() writes the head in place. The CRC-32 (zlib) of the whole file is kept
// as the bytes are written, without reading them back.
//
// Reasons name the folder: "storage: <folder>: <errno text>" ("storage: /data/images: No space left on device"). Not
// thread-safe: one thread uses a SafeFile at a time (the storage worker).

#include "modules/agents/imager/Naming.h"
#include "modules/agents/imager/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velnor::agents::imager {

// An open folder: the file operations of a save all go through one descriptor, so that a rename of the folder's
// path meanwhile cannot send half of them elsewhere.
class FolderHandle
{
public:
    static Result<std::shared_ptr<FolderHandle>> open(const std::string &path);
    ~FolderHandle();
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // True while the path still names this folder (it was not removed, or replaced by another one).
    bool atPath() const;

private:
    FolderHandle(int fd, std::string path)
        : fd_(fd)
        , path_(std::move(path))
    {}
    int fd_;
    std::string path_;
};

// What a commit may be told beyond the names.
struct CommitOptions
{
    // Called with each name just before the rename tries it (tests take the name there).
    std::function<void(const std::string &name)> beforeRename;
    // Behave as on a file system that refuses RENAME_NOREPLACE (tests of the link + unlink path).
    bool refuseRenameNoReplace = false;
};

class SafeFile
{
public:
    static Result<std::unique_ptr<SafeFile>> create(std::shared_ptr<FolderHandle> folder);
    ~SafeFile(); // removes the temporary unless committed
    SafeFile(const SafeFile &) = delete;
    SafeFile &operator=(const SafeFile &) = delete;

    // Writes `bytes` zero bytes at the start, to be replaced by finishHead(); only before any other write.
    Status reserveHead(size_t bytes);
    Status append(const void *data, size_t size);
    // Replaces the reserved head with `data`, of exactly the reserved size.
    Status finishHead(const void *data, size_t size);

    // Syncs, closes and moves the file to the first free candidate of `pattern`; returns the name. After a
    // failure the temporary is gone and the object can do nothing more.
    Result<std::string> commit(const NamePattern &pattern, const CommitOptions &options = {});
    // Removes the temporary now.
    void discard();

    int64_t size() const { return size_; }
    uint32_t crc32() const;
    const std::shared_ptr<FolderHandle> &folder() const { return folder_; }
    const std::string &temporaryName() const { return temporary_; }
    // The file's inode number: what tells the agent's own file from another under the same name after a crash.
    uint64_t inode() const { return inode_; }

private:
    SafeFile(std::shared_ptr<FolderHandle> folder, int fd, std::string temporary);
    Status fail(const std::string &reason);
    Status writeAll(int64_t offset, const void *data, size_t size);

    std::shared_ptr<FolderHandle> folder_;
    int fd_ = -1;
    std::string temporary_; // empty once committed or removed
    int64_t size_ = 0;
    size_t headSize_ = 0;
    bool headFinished_ = true;
    uint32_t headCrc_ = 0;
    uint32_t bodyCrc_ = 0; // of the bytes after the head
    uint64_t inode_ = 0;
};

// "storage: <errno text>" for `error`; with `folder`, "storage: <folder>: <errno text>".
std::string storageReason(int error);
std::string storageReason(int error, const std::string &folder);
// A file name of one component: not empty, not "." or "..", no "/" and no NUL.
bool isPlainName(std::string_view name);

} // namespace velnor::agents::imager
