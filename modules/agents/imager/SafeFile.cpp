/*
 * Writes a stored file under a hidden temporary name and gives it its final name only when its
 * bytes are complete and synced. create() opens the temporary in a folder held by descriptor,
 * append() adds bytes at the running end, and a container brackets its appends with reserveHead()
 * and finishHead(). commit() syncs, closes, then tries candidate names until a rename that
 * replaces nothing succeeds. Failed writes, failed commits and the destructor go through
 * discard(), which closes the descriptor and removes the temporary, so later calls find the file
 * closed.
 */
#include "modules/agents/imager/SafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace velnor::agents::imager {

namespace {

// Shared by every SafeFile of the process and atomic, so two files created at once on different
// threads still get different temporary names.
std::atomic<uint64_t> temporaryCounter{0};

// zlib takes lengths as uInt: feed it a gibibyte at a time.
uint32_t crcOf(uint32_t crc, const void *data, size_t size)
{
    const auto *bytes = static_cast<const Bytef *>(data);
    while (size > 0) {
        // A plain cast would lose the high bits of a large size: 4 GiB would become 0 and the loop
        // would not advance. 2.5 GiB goes in as 1, 1 and 0.5 GiB, each call continuing from the
        // CRC of the one before.
        const uInt segment = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = static_cast<uint32_t>(::crc32(crc, bytes, segment));
        bytes += segment;
        size -= segment;
    }
    return crc;
}

// Every name in the folder now: one pass over it instead of one lookup per candidate.
std::unordered_set<std::string> namesIn(int folderFd)
{
    std::unordered_set<std::string> names;
    // The folder is opened anew because closedir() closes the descriptor it was given, and the
    // FolderHandle must keep its own. A duplicate would also share its read position with the
    // original.
    const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An unreadable folder gives an empty set, which costs speed but no file: the rename still
    // refuses a name that exists, and commit() then moves on.
    if (fd < 0)
        return names;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return names;
    }
    while (const dirent *entry = readdir(dir))
        names.insert(entry->d_name);
    closedir(dir);
    return names;
}

// 0, or the errno of a rename that would replace nothing.
int renameNoReplace(int folderFd, const std::string &from, const std::string &to, bool &renameRefused)
{
    // The flag belongs to the caller and stays set, so once the file system has refused
    // RENAME_NOREPLACE the later candidates go straight to the link.
    if (!renameRefused) {
        if (renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        // These three errors mean that the flag or the call is not supported. Others, EEXIST among
        // them, are real answers about this name and go back to commit().
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return errno;
        renameRefused = true;
    }
    if (linkat(folderFd, from.c_str(), folderFd, to.c_str(), 0) != 0)
        return errno;
    // The file now has its name; a temporary link left behind would only be a second name of the same bytes.
    unlinkat(folderFd, from.c_str(), 0);
    return 0;
}

} // namespace

std::string storageReason(int error)
{
    return "storage: " + std::string(std::strerror(error));
}

std::string storageReason(int error, const std::string &folder)
{
    return "storage: " + folder + ": " + std::string(std::strerror(error));
}

bool isPlainName(std::string_view name)
{
    // The search covers the whole view, so a NUL inside the name is found too; c_str() would end
    // the name there and a system call would see a shorter one.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<std::shared_ptr<FolderHandle>> FolderHandle::open(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Result<std::shared_ptr<FolderHandle>>::failure(storageReason(errno, path));
    return Result<std::shared_ptr<FolderHandle>>::success(std::shared_ptr<FolderHandle>(new FolderHandle(fd, path)));
}

bool FolderHandle::atPath() const
{
    struct stat open
    {
    }, named{};
    if (fstat(fd_, &open) != 0 || stat(path_.c_str(), &named) != 0)
        return false;
    // Device and inode together identify a folder. The link count also rules out one that was
    // removed while this descriptor keeps it open.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino && open.st_nlink > 0;
}

FolderHandle::~FolderHandle()
{
    close(fd_);
}

Result<std::unique_ptr<SafeFile>> SafeFile::create(std::shared_ptr<FolderHandle> folder)
{
    if (!folder)
        return Result<std::unique_ptr<SafeFile>>::failure("storage: no folder");
    // A name that is taken (left by a process of the same id that ended) moves on to the next.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".velnor-%ld-%llu.part", static_cast<long>(getpid()),
                      static_cast<unsigned long long>(temporaryCounter.fetch_add(1)));
        // O_EXCL makes creation fail on an existing name, so a leftover is never opened and
        // overwritten. Only EEXIST leads to another attempt; any other error would meet the next
        // name as well.
        const int fd = openat(folder->fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::unique_ptr<SafeFile> file(new SafeFile(std::move(folder), fd, name));
            struct stat status
            {
            };
            // If fstat() fails the file is still usable, and inode() stays 0.
            if (fstat(fd, &status) == 0)
                file->inode_ = static_cast<uint64_t>(status.st_ino);
            return Result<std::unique_ptr<SafeFile>>::success(std::move(file));
        }
        if (errno != EEXIST)
            return Result<std::unique_ptr<SafeFile>>::failure(storageReason(errno, folder->path()));
    }
    return Result<std::unique_ptr<SafeFile>>::failure(storageReason(EEXIST, folder->path()));
}

SafeFile::SafeFile(std::shared_ptr<FolderHandle> folder, int fd, std::string temporary)
    : folder_(std::move(folder))
    , fd_(fd)
    , temporary_(std::move(temporary))
{
    // zlib's starting value for a CRC. Both parts begin as the CRC of no bytes.
    headCrc_ = bodyCrc_ = static_cast<uint32_t>(::crc32(0, nullptr, 0));
}

SafeFile::~SafeFile()
{
    discard();
}

void SafeFile::discard()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // An empty name means there is nothing to remove. This makes repeated calls harmless and keeps
    // the destructor away from a file that commit() has already moved.
    if (!temporary_.empty()) {
        unlinkat(folder_->fd(), temporary_.c_str(), 0);
        temporary_.clear();
    }
}

Status SafeFile::fail(const std::string &reason)
{
    discard();
    return Status::failure(reason);
}

Status SafeFile::writeAll(int64_t offset, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        // The explicit offset lets finishHead() rewrite the start without moving the place where
        // append() goes on. A short write continues with the rest: 60 of 100 bytes written at
        // offset 0 leaves 40 for offset 60.
        const ssize_t written = pwrite(fd_, bytes, size, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(storageReason(errno, folder_->path()));
        }
        // No progress and no errno: reported as an I/O error, since trying again could loop
        // forever.
        if (written == 0)
            return fail(storageReason(EIO, folder_->path()));
        bytes += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return Status::success();
}

Status SafeFile::reserveHead(size_t bytes)
{
    if (fd_ < 0)
        return Status::failure("storage: the file is closed");
    if (size_ != 0)
        return Status::failure("storage: a head is reserved before any other bytes");
    // The zeros are left out of bodyCrc_, because finishHead() replaces them and computes the
    // head's own CRC. From here commit() refuses the file until finishHead() has succeeded, even
    // for a head of 0 bytes.
    const std::vector<char> zeros(bytes, 0);
    Status status = writeAll(0, zeros.data(), zeros.size());
    if (!status.ok())
        return status;
    size_ = static_cast<int64_t>(bytes);
    headSize_ = bytes;
    headFinished_ = false;
    return status;
}

Status SafeFile::append(const void *data, size_t size)
{
    if (fd_ < 0)
        return Status::failure("storage: the file is closed");
    Status status = writeAll(size_, data, size);
    if (!status.ok())
        return status;
    // The CRC and size_ advance only after the whole block is written, so they describe the same
    // bytes.
    bodyCrc_ = crcOf(bodyCrc_, data, size);
    size_ += static_cast<int64_t>(size);
    return status;
}

Status SafeFile::finishHead(const void *data, size_t size)
{
    if (fd_ < 0)
        return Status::failure("storage: the file is closed");
    // A longer head would overwrite the first body bytes and a shorter one would leave zeros
    // before them, so a mismatch discards the file.
    if (size != headSize_)
        return fail("storage: the head is " + std::to_string(size) + " bytes, " + std::to_string(headSize_) +
                    " were reserved");
    Status status = writeAll(0, data, size);
    if (!status.ok())
        return status;
    // Starts from a fresh CRC, so writing the head a second time replaces its checksum instead of
    // extending it.
    headCrc_ = crcOf(static_cast<uint32_t>(::crc32(0, nullptr, 0)), data, size);
    headFinished_ = true;
    return status;
}

uint32_t SafeFile::crc32() const
{
    if (headSize_ == 0)
        return bodyCrc_;
    // Joins the two checksums as if the head had been read first; zlib needs the length of the
    // second part for that. With 100 bytes reserved and 50 appended, size_ is 150 and the length
    // is 50. The head counts only once finishHead() has run.
    return static_cast<uint32_t>(crc32_combine(headCrc_, bodyCrc_, static_cast<z_off_t>(size_ - headSize_)));
}

Result<std::string> SafeFile::commit(const NamePattern &pattern, const CommitOptions &options)
{
    if (fd_ < 0 || temporary_.empty())
        return Result<std::string>::failure("storage: the file is closed");
    if (!headFinished_) {
        discard();
        return Result<std::string>::failure("storage: the file's head was never written");
    }
    // The bytes must be on disk before the final name exists, or a crash could leave that name on
    // an incomplete file. errno is saved before discard(), whose own calls may change it.
    if (fdatasync(fd_) != 0) {
        const int error = errno;
        discard();
        return Result<std::string>::failure(storageReason(error, folder_->path()));
    }
    // close() can report a write error that the file system kept back.
    const int fd = fd_;
    // Cleared before close(), so that discard() cannot close the same number again after an error,
    // when it may already belong to another file.
    fd_ = -1;
    if (close(fd) != 0) {
        const int error = errno;
        discard();
        return Result<std::string>::failure(storageReason(error, folder_->path()));
    }

    std::unordered_set<std::string> taken = namesIn(folder_->fd());
    bool renameRefused = options.refuseRenameNoReplace;
    // With x_001 and x_002 in the folder, k = 0 and 1 are skipped and k = 2 gives x_003. The loop
    // ends because candidate() returns an empty name past the last counter.
    for (uint64_t k = 0;; ++k) {
        const std::string name = pattern.candidate(k);
        if (name.empty()) {
            discard();
            return Result<std::string>::failure("storage: every file name of this prefix is taken");
        }
        if (taken.count(name))
            continue;
        if (name.size() > kMaxFileNameBytes) {
            discard();
            return Result<std::string>::failure("storage: the file name \"" + name + "\" is longer than " +
                                                std::to_string(kMaxFileNameBytes) + " bytes");
        }
        if (options.beforeRename)
            options.beforeRename(name);
        const int error = renameNoReplace(folder_->fd(), temporary_, name, renameRefused);
        // Someone took the name after the folder was listed. The temporary is untouched, so the
        // next candidate can be tried.
        if (error == EEXIST) {
            taken.insert(name);
            continue;
        }
        if (error != 0) {
            discard();
            return Result<std::string>::failure(storageReason(error, folder_->path()));
        }
        // The temporary name is gone after the move. Clearing it tells discard() and the
        // destructor that nothing is left to remove.
        temporary_.clear();
        // The name is durable only once the folder is: a folder that cannot be synced takes the file back, so
        // that no file stays that its caller was told failed.
        if (fsync(folder_->fd()) != 0) {
            const int syncError = errno;
            unlinkat(folder_->fd(), name.c_str(), 0);
            return Result<std::string>::failure(storageReason(syncError, folder_->path()));
        }
        return Result<std::string>::success(name);
    }
}

} // namespace velnor::agents::imager
