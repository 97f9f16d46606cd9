/*
 * Saves frames into the current folder, keeps the list of what was saved there, and brings the
 * journals of ended processes to a close at startup. A save runs from store() through storeOnce()
 * to commitFile(), which journals the name, renames the temporary, journals the result and updates
 * the list; a finished container enters at commit() and shares that last step. The journals are
 * the lasting record: refresh() replays them against the folder to rebuild the list in memory. The
 * folder's path and its open handle are copied together under the lock and then used without it,
 * so slow file work does not block the getters, and a method that changes the list after such work
 * first checks that the path is still the same.
 */
#include "modules/agents/imager/Storage.h"

#include "modules/agents/common/FitsCards.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace velnor::agents::imager {

namespace {

// mkdir -p, each new folder with `mode`.
bool makeFolders(const std::string &path, mode_t mode)
{
    // An empty path is refused here because the loop would otherwise search from position 1 of a
    // string without characters.
    if (path.empty())
        return false;
    // The search starts at 1 so that a leading "/" does not give an empty first part. "/a/b" makes
    // "/a", then, with no slash left, substr(0, npos) gives the whole "/a/b" and the loop ends.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // A part that already exists counts as made and keeps the mode it has, so calling this
        // again on a finished path succeeds.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool allDigits(std::string_view text)
{
    // Empty text is refused explicitly, since all_of is true for an empty range and a name without
    // a process number would pass.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Temporaries of processes that ended (a crash, a power cut) are removed when a folder is taken into use; those of
// running processes (another agent writing into the same folder) are left alone.
void removeStaleTemporaries(int folderFd)
{
    // Opening "." gives a second descriptor with its own read position. closedir() closes that
    // one, and the caller's folderFd stays open for the unlinkat calls below.
    const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    // Names are gathered first and removed after the reading ends, because POSIX leaves open what
    // readdir() returns for entries changed during a scan.
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        constexpr std::string_view head = ".velnor-", tail = ".part";
        // The size must exceed head plus tail (8 + 5 = 13), so the two cannot overlap and the
        // middle has at least one character. ".velnor-1234-7.part" has 19 and leaves "1234-7".
        if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
            name.substr(name.size() - tail.size()) != tail)
            continue;
        const std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
        const size_t dash = middle.find('-');
        // Both halves must be digits, and the process number may have nine at most: 999999999
        // still fits a 32-bit pid_t, so the conversion below cannot wrap round to another process.
        if (dash == std::string_view::npos || !allDigits(middle.substr(0, dash)) ||
            !allDigits(middle.substr(dash + 1)) || dash > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(std::string(middle.substr(0, dash)).c_str()));
        // Signal 0 sends nothing and just asks whether the process exists. ESRCH alone marks the
        // temporary as stale; EPERM means a live process of another user, whose file stays.
        if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
            stale.emplace_back(name);
    }
    closedir(dir);
    for (const std::string &name : stale)
        unlinkat(folderFd, name.c_str(), 0);
}

// The CRC-32 of a whole file, read a block at a time; false when it cannot be read.
bool crcOfFile(int fd, uint32_t &crc)
{
    // One block of 1 MiB is reused for the whole file, so memory use does not grow with the file,
    // and each count passed to zlib fits its uInt.
    std::vector<unsigned char> block(1 << 20);
    uLong sum = ::crc32(0, nullptr, 0);
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, block.data(), block.size(), at);
        // A read interrupted by a signal is tried again at the same offset; nothing was added to
        // the sum.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        sum = ::crc32(sum, block.data(), uInt(got));
        at += got;
    }
    crc = uint32_t(sum);
    return true;
}

bool processRuns(long pid)
{
    // A refusal other than ESRCH, such as EPERM, still proves that the process exists. A number
    // since taken by another process also counts as running, so the caller leaves that journal for
    // a later start.
    return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

} // namespace

// The returned object owns the buffer and frees it in its destructor. Null stands for a failed
// allocation of the buffer or of the object, and readAll() turns it into a reason.
std::shared_ptr<FileBytes> FileBytes::allocate(size_t size)
{
    // malloc, not new: a size the process cannot have is an answer to give, never an exception.
    char *data = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    // A size of 0 asks for one byte, because malloc(0) may return null and an empty file would
    // then look like a lack of memory.
    if (!data)
        return nullptr;
    FileBytes *bytes = new (std::nothrow) FileBytes(data, size);
    if (!bytes) {
        // No object owns the buffer yet, so it has to be released by hand.
        std::free(data);
        return nullptr;
    }
    return std::shared_ptr<FileBytes>(bytes);
}

FileBytes::~FileBytes()
{
    std::free(data_);
}

// Takes over the descriptor: from here on the destructor closes it, and the caller must not.
OpenedFile::OpenedFile(int fd, int64_t size, std::string name, std::string dir)
    : fd_(fd)
    , size_(size)
    , name_(std::move(name))
    , dir_(std::move(dir))
{}

OpenedFile::~OpenedFile()
{
    if (fd_ >= 0)
        close(fd_);
}

Result<std::shared_ptr<const FileBytes>> OpenedFile::readAll() const
{
    using Bytes = Result<std::shared_ptr<const FileBytes>>;
    std::shared_ptr<FileBytes> bytes = FileBytes::allocate(size_t(size_));
    if (!bytes)
        return Bytes::failure("not enough memory to read \"" + name_ + "\" (" + std::to_string(size_) + " bytes)");
    size_t done = 0;
    while (done < bytes->size()) {
        // pread() takes its offset from `done` and leaves the descriptor's own position alone, so
        // a second readAll() starts at the first byte again.
        const ssize_t got = pread(fd_, bytes->data() + done, bytes->size() - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Bytes::failure(storageReason(errno, dir_));
        // End of file before the expected size leaves the loop with `done` short, which the check
        // below reports as a change.
        if (got == 0)
            break;
        done += size_t(got);
    }
    struct stat status
    {
    };
    // The second size check catches growth as well: a file opened at 100 bytes and now 120 fills
    // the buffer with 100, yet is refused because fstat() gives 120.
    if (done != bytes->size() || fstat(fd_, &status) != 0 || status.st_size != size_)
        return Bytes::failure("\"" + name_ + "\" changed while it was read");
    return Bytes::success(std::move(bytes));
}

Storage::Storage(std::string dataFolder, std::string defaultDir)
    : dataFolder_(std::move(dataFolder))
{
    // The results are not looked at: checkDir() below decides whether the folder is usable. If it
    // is not, folder_ stays empty and saves fail with a reason until setDir() succeeds.
    makeFolders(dataFolder_, 0700);
    makeFolders(defaultDir, 0700);
    std::string resolved;
    if (checkDir(defaultDir, false, &resolved).empty()) {
        Result<std::shared_ptr<FolderHandle>> handle = FolderHandle::open(resolved);
        if (handle.ok()) {
            removeStaleTemporaries(handle.value->fd());
            folder_ = {resolved, handle.value};
        }
    }
    // Recovery comes before refresh(), so a file it adopts has its "saved" record in time to be
    // listed. It goes by the folder named in each record, so it runs even without a usable current
    // folder.
    recoverInterrupted();
    refresh();
}

std::string Storage::checkDir(const std::string &dir, bool isRemote, std::string *resolved)
{
    // The remote test comes before any look at the path, so the answer tells a remote client
    // nothing about which folders exist.
    if (isRemote)
        return "the storage folder is chosen by a local client only";
    if (dir.empty() || dir.front() != '/')
        return "\"" + dir + "\" is not an absolute path";
    char real[PATH_MAX];
    // realpath() removes links, "..", and doubled or trailing slashes. The text it gives is what
    // folder_ keeps and what refresh() compares with the "dir" of the journal records.
    if (!realpath(dir.c_str(), real))
        return "\"" + dir + "\": " + std::strerror(errno);
    struct stat status
    {
    };
    if (stat(real, &status) != 0)
        return "\"" + dir + "\": " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return "\"" + dir + "\" is not a folder";
    // Creating, renaming and deleting entries needs both write and search permission on the
    // folder.
    if (access(real, W_OK | X_OK) != 0)
        return "\"" + dir + "\": " + std::strerror(errno);
    // Written on success alone, so a caller's string is unchanged when a reason is returned.
    if (resolved)
        *resolved = real;
    return {};
}

Status Storage::setDir(const std::string &dir, bool isRemote)
{
    std::string resolved;
    const std::string reason = checkDir(dir, isRemote, &resolved);
    if (!reason.empty())
        return Status::failure(reason);
    // The folder is opened and cleared of old temporaries before the lock is taken. Until that has
    // worked folder_ is untouched, so a refused DIR leaves the previous one in use.
    Result<std::shared_ptr<FolderHandle>> handle = FolderHandle::open(resolved);
    if (!handle.ok())
        return Status::failure(handle.error);
    removeStaleTemporaries(handle.value->fd());
    {
        std::lock_guard lock(mutex_);
        folder_ = {resolved, handle.value};
    }
    // Called after the lock's scope has closed, because refresh() locks the same mutex, which is
    // not recursive.
    refresh();
    return Status::success();
}

std::string Storage::dir() const
{
    std::lock_guard lock(mutex_);
    return folder_.path;
}

Storage::Folder Storage::folder() const
{
    // Path and handle are copied in one step, so they belong together. The copy shares ownership
    // of the handle, which keeps the folder open for its user even if setDir() replaces it
    // meanwhile.
    std::lock_guard lock(mutex_);
    return folder_;
}

bool Storage::reopenFolder()
{
    const Folder current = folder();
    // False covers two cases here: no folder was ever set, or the path still names the folder that
    // is held. Neither gives store() a reason to try again.
    if (current.path.empty() || (current.handle && current.handle->atPath()))
        return false;
    // Only what the path itself still names, as a folder checked like a new DIR: not a link put in its place.
    std::string resolved;
    if (!checkDir(current.path, false, &resolved).empty() || resolved != current.path)
        return false;
    Result<std::shared_ptr<FolderHandle>> handle = FolderHandle::open(resolved);
    if (!handle.ok())
        return false;
    removeStaleTemporaries(handle.value->fd());
    {
        std::lock_guard lock(mutex_);
        // Another thread may have chosen a different DIR while this one was opening the folder.
        // That choice stands, and the new handle is dropped.
        if (folder_.path != current.path)
            return false;
        folder_.handle = handle.value;
    }
    refresh();
    return true;
}

Result<std::shared_ptr<Journal>> Storage::openJournal() const
{
    return Journal::create(journalFolder());
}

Result<std::unique_ptr<SafeFile>> Storage::createFile()
{
    // The result is not needed: whether or not the folder was opened again, the handle read next
    // is the best one there is.
    reopenFolder();
    const Folder current = folder();
    if (!current.handle)
        return Result<std::unique_ptr<SafeFile>>::failure("storage: no usable storage folder");
    return SafeFile::create(current.handle);
}

Result<StoredFile> Storage::store(const SaveRequest &request, Journal *journal, const CommitOptions &options)
{
    Result<StoredFile> stored = storeOnce(request, journal, options);
    // A folder removed and made again under its path fails the save: the new one is opened and tried once.
    if (stored.ok() || !reopenFolder())
        return stored;
    return storeOnce(request, journal, options);
}

Result<StoredFile> Storage::storeOnce(const SaveRequest &request, Journal *journal, const CommitOptions &options)
{
    // Each attempt makes its own temporary and writes the frame from the beginning, so the retry
    // in store() takes nothing over from the first attempt.
    Result<std::unique_ptr<SafeFile>> created = createFile();
    if (!created.ok())
        return Result<StoredFile>::failure(created.error);
    SafeFile &file = *created.value;
    const Status written = file.append(request.bytes.constData(), static_cast<size_t>(request.bytes.size()));
    if (!written.ok())
        return Result<StoredFile>::failure(written.error);
    // A date found in the frame's own header comes first, so the journal agrees with the file. The
    // exposure start fills in when fitsDateObs() gives an empty string.
    std::string dateObs = fitsDateObs(request.bytes);
    if (dateObs.empty())
        dateObs = dateObsOf(request.exposureStartMs);
    return commitFile(file, request.prefix, request.format, request.exposureStartMs, dateObs, request.frame,
                      request.batch, journal, options);
}

Result<StoredFile> Storage::commit(SafeFile &file, const std::string &prefix, const std::string &format,
                                   int64_t startMs, int64_t frame, int batch, Journal *journal,
                                   const CommitOptions &options)
{
    return commitFile(file, prefix, format, startMs, dateObsOf(startMs), frame, batch, journal, options);
}

Result<StoredFile> Storage::commitFile(SafeFile &file, const std::string &prefix, const std::string &format,
                                       int64_t startMs, const std::string &dateObs, int64_t frame, int batch,
                                       Journal *journal, const CommitOptions &options)
{
    // Names are built from local time, whereas `dateObs` is passed in separately, so the hour in a
    // file name can differ from the one in the journal.
    const NamePattern pattern(prefix, format, localTimeOf(startMs));
    CommitOptions withIntent = options;
    if (journal) {
        // The name about to be taken goes to the journal first, so that a crash right after the rename leaves a
        // file the next start can find.
        withIntent.beforeRename = [&](const std::string &candidate) {
            // The size, CRC-32 and inode written here are what recoverInterrupted() compares with
            // the file after a crash. The time is left empty, since the file is not stored yet.
            const StoredFile intent{candidate, file.folder()->path(), file.size(), file.crc32(), dateObs, {}};
            journal->storing(frame, batch, intent, file.inode());
            // The caller's own hook still runs, after the intent has been journalled. The lambda
            // captures locals by reference and so must not outlive this call.
            if (options.beforeRename)
                options.beforeRename(candidate);
        };
    }
    Result<std::string> name = file.commit(pattern, withIntent);
    if (!name.ok())
        return Result<StoredFile>::failure(name.error);
    StoredFile stored{
            name.value, file.folder()->path(), file.size(), file.crc32(), dateObs, utcTimestamp(unixMillisecondsNow())};
    if (journal) {
        // This record ends the "storing" one. It is written before the file is listed, so a listed
        // file is also one that refresh() can find again from the journal.
        const Status journalled = journal->saved(frame, batch, stored);
        if (!journalled.ok()) {
            // A file the journal does not know would be one the agent never lists: take it back.
            unlinkat(file.folder()->fd(), stored.name.c_str(), 0);
            return Result<StoredFile>::failure(journalled.error);
        }
    }
    listStored(stored);
    return Result<StoredFile>::success(std::move(stored));
}

void Storage::listStored(const StoredFile &file)
{
    std::lock_guard lock(mutex_);
    // The folder may have been changed while the file was being written. Such a file stays saved
    // and journalled in its own folder but does not belong in the current list.
    if (file.dir != folder_.path || file.name.size() > kMaxFileNameBytes)
        return;
    // An older entry of the same name goes first, so a name is listed once and its newest save
    // stands at the end.
    std::erase_if(files_, [&](const StoredFile &listed) { return listed.name == file.name; });
    files_.push_back(file);
    // The oldest entries are at the front: with 1001 files and a limit of 1000, the first one is
    // dropped. The files themselves stay on disk.
    if (files_.size() > kMaxListedFiles)
        files_.erase(files_.begin(), files_.begin() + static_cast<long>(files_.size() - kMaxListedFiles));
}

std::vector<StoredFile> Storage::files() const
{
    std::lock_guard lock(mutex_);
    return files_;
}

bool Storage::isListed(const std::string &name) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(files_.begin(), files_.end(), [&](const StoredFile &file) { return file.name == name; });
}

void Storage::refresh()
{
    // The list is built in a local vector from a copy of the folder, because reading journals and
    // checking files may take long. The lock is taken for the final swap alone.
    const Folder current = folder();
    std::vector<StoredFile> found;
    if (current.handle) {
        // name -> (record order, file); a later "saved" of the same name replaces an earlier one.
        std::map<std::string, std::pair<uint64_t, StoredFile>> byName;
        uint64_t order = 0;
        // Records are replayed in the order read, so the last event for a name counts: saved,
        // deleted and saved again leaves it listed, saved and then deleted does not.
        for (const std::string &path : journalFiles(journalFolder())) {
            for (const QJsonObject &record : readJournal(path)) {
                const std::string event = record.value("event").toString().toStdString();
                if (event != "saved" && event != "deleted")
                    continue;
                if (record.value("dir").toString().toStdString() != current.path)
                    continue;
                const std::string name = record.value("file").toString().toStdString();
                // The name comes from a file on disk and is used below relative to the folder's
                // descriptor, so one that is not a plain name is skipped.
                if (!isPlainName(name) || name.size() > kMaxFileNameBytes)
                    continue;
                if (event == "deleted") {
                    byName.erase(name);
                    continue;
                }
                // A record without "bytes" gets -1, which no file size equals, so the check
                // against the folder drops it.
                StoredFile file{name,
                                current.path,
                                static_cast<int64_t>(record.value("bytes").toDouble(-1)),
                                static_cast<uint32_t>(record.value("crc32").toDouble()),
                                record.value("DATE-OBS").toString().toStdString(),
                                record.value("time").toString().toStdString()};
                // `order` grows across all journals and settles the sort below between files with
                // the same time.
                byName[name] = {order++, std::move(file)};
            }
        }
        std::vector<std::pair<uint64_t, StoredFile>> present;
        for (auto &[name, entry] : byName) {
            struct stat status
            {
            };
            // Links are not followed: a link put under a listed name is seen as a link, fails the
            // regular-file test and is left out.
            if (fstatat(current.handle->fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISREG(status.st_mode) || status.st_size != entry.second.bytes)
                continue;
            present.push_back(std::move(entry));
        }
        // Times are compared as text, and equal ones fall back to the order of their records.
        std::sort(present.begin(), present.end(), [](const auto &a, const auto &b) {
            return a.second.time != b.second.time ? a.second.time < b.second.time : a.first < b.first;
        });
        // The newest are kept: 1003 files give skip = 3, and the three oldest are passed over.
        const size_t skip = present.size() > kMaxListedFiles ? present.size() - kMaxListedFiles : 0;
        for (size_t i = skip; i < present.size(); ++i)
            found.push_back(std::move(present[i].second));
    }
    std::lock_guard lock(mutex_);
    // If the folder changed during the rebuild, the result describes the wrong one and is thrown
    // away.
    if (folder_.path == current.path)
        files_ = std::move(found);
}

void Storage::recoverInterrupted()
{
    for (const std::string &path : journalFiles(journalFolder())) {
        // A process that still runs (another agent on the same data folder) finishes its own frames.
        const long pid = journalProcess(path);
        // A journal that yields no process number, this process's own journal and those of live
        // processes are left alone, since their open frames may still be finished by their writer.
        if (pid == 0 || pid == long(getpid()) || processRuns(pid))
            continue;
        // (batch, frame) -> its last "storing" record without a terminal record after it.
        std::map<std::pair<int64_t, int64_t>, QJsonObject> open;
        for (const QJsonObject &record : readJournal(path)) {
            // The key joins batch and frame, so frame 3 of batch 1 and frame 3 of batch 2 stay
            // apart. A record without a batch counts as batch 0, and one without a frame as -1.
            const std::string event = record.value("event").toString().toStdString();
            const std::pair<int64_t, int64_t> key{record.value("batch").toInteger(0),
                                                  record.value("frame").toInteger(-1)};
            if (event == "storing")
                open[key] = record;
            else if (event == "saved" || event == "published" || event == "failed")
                open.erase(key);
        }
        if (open.empty())
            continue;
        // The closing records go into the ended process's own journal. The next start then finds
        // them after the "storing" records and does not handle those frames again.
        Result<std::shared_ptr<Journal>> journal = Journal::reopen(path);
        if (!journal.ok())
            continue;
        for (const auto &[key, intent] : open) {
            const auto [batch, frame] = key;
            StoredFile file{intent.value("file").toString().toStdString(),
                            intent.value("dir").toString().toStdString(),
                            static_cast<int64_t>(intent.value("bytes").toDouble(-1)),
                            static_cast<uint32_t>(intent.value("crc32").toDouble()),
                            intent.value("DATE-OBS").toString().toStdString(),
                            intent.value("time").toString().toStdString()};
            // The inode is kept as text because a JSON number read as a double is exact only up to
            // 2^53. A missing or unreadable value becomes 0, which the test below treats as no
            // match.
            const uint64_t inode = intent.value("inode").toString().toULongLong();
            std::string failure = "the agent ended before the frame was stored";
            const std::string full = file.dir + "/" + file.name;
            // O_NONBLOCK keeps the start from hanging if a named pipe now has this name, and
            // O_NOFOLLOW refuses a link in the last part of the path.
            const int fd = isPlainName(file.name) && !file.dir.empty()
                                   ? ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                   : -1;
            struct stat status
            {
            };
            // The inode shows whether the rename took place. A different file under this name
            // belongs to someone else: it is neither adopted nor removed, and the frame is
            // recorded as failed.
            if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && inode != 0 &&
                uint64_t(status.st_ino) == inode) {
                uint32_t crc = 0;
                // The size is compared first, so a file of the wrong length is turned down without
                // being read through for its CRC-32.
                const bool whole = status.st_size == file.bytes && crcOfFile(fd, crc) && crc == file.crc32;
                if (whole) {
                    QJsonObject record{{"event", "saved"},
                                       {"frame", static_cast<qint64>(frame)},
                                       {"file", QString::fromStdString(file.name)},
                                       {"dir", QString::fromStdString(file.dir)},
                                       {"bytes", static_cast<qint64>(file.bytes)},
                                       {"crc32", static_cast<qint64>(file.crc32)},
                                       {"DATE-OBS", QString::fromStdString(file.dateObs)},
                                       {"recovered", true}};
                    if (batch != 0)
                        record.insert("batch", static_cast<qint64>(batch));
                    if (!file.time.empty())
                        record.insert("time", QString::fromStdString(file.time));
                    // The `continue` below skips the shared close at the end of the loop, so the
                    // descriptor is closed here.
                    close(fd);
                    journal.value->append(record, true);
                    continue;
                }
                // The process's own file, but not what it meant to store: it goes, and the record says so.
                unlink(full.c_str());
                failure = "removed when the agent started again: \"" + file.name + "\" did not hold the " +
                          std::to_string(file.bytes) + " bytes the agent was storing";
            }
            if (fd >= 0)
                close(fd);
            journal.value->failed(frame, int(batch), failure, 1);
        }
    }
}

Status Storage::checkListed(const std::string &name) const
{
    // The form of the name is tested before the list, so the reason given tells a malformed name
    // from an unknown one.
    if (!isPlainName(name))
        return Status::failure("\"" + name + "\" is not a file name");
    if (!isListed(name))
        return Status::failure("\"" + name + "\" is not a listed file");
    return Status::success();
}

Result<std::shared_ptr<OpenedFile>> Storage::open(const std::string &name, int64_t maxBytes) const
{
    using Opened = Result<std::shared_ptr<OpenedFile>>;
    const Status listed = checkListed(name);
    if (!listed.ok())
        return Opened::failure(listed.error);
    const Folder current = folder();
    if (!current.handle)
        return Opened::failure("storage: no usable storage folder");
    // Not blocking: whatever was put under a listed name must not hold the storage thread.
    const int fd = openat(current.handle->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Opened::failure(storageReason(errno, current.path));
    struct stat status
    {
    };
    // No OpenedFile owns the descriptor yet, so this path closes it itself.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return Opened::failure("\"" + name + "\" is not a regular file");
    }
    // Ownership of the descriptor passes to `opened` here. The size refusal below needs no close:
    // leaving the function destroys the object, which closes it.
    auto opened = std::make_shared<OpenedFile>(fd, int64_t(status.st_size), name, current.path);
    if (status.st_size > maxBytes)
        return Opened::failure("\"" + name + "\" is " + std::to_string(status.st_size) + " bytes, more than the " +
                               std::to_string(maxBytes) + " bytes a download can carry");
    return Opened::success(std::move(opened));
}

Result<std::shared_ptr<const FileBytes>> Storage::read(const std::string &name, Journal *journal, int64_t maxBytes)
{
    const Result<std::shared_ptr<OpenedFile>> opened = open(name, maxBytes);
    if (!opened.ok())
        return Result<std::shared_ptr<const FileBytes>>::failure(opened.error);
    Result<std::shared_ptr<const FileBytes>> bytes = opened.value->readAll();
    // A download is journalled once all bytes have been read, and under the folder the file was
    // opened in, which may no longer be the current one.
    if (bytes.ok() && journal)
        journal->downloaded(name, opened.value->dir());
    return bytes;
}

bool Storage::prune()
{
    reopenFolder();
    const Folder current = folder();
    if (!current.handle)
        return false;
    std::vector<std::string> gone;
    // files() returns a copy, so the checks on disk run without the lock. A file whose size has
    // changed counts as gone, by the same test as in refresh().
    for (const StoredFile &file : files()) {
        struct stat status
        {
        };
        if (fstatat(current.handle->fd(), file.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_size != file.bytes)
            gone.push_back(file.name);
    }
    if (gone.empty())
        return false;
    std::lock_guard lock(mutex_);
    // The names were checked in the earlier folder. After a change of DIR the same names could
    // stand for other files, so the new list is left as it is.
    if (folder_.path != current.path)
        return false;
    std::erase_if(files_,
                  [&](const StoredFile &file) { return std::find(gone.begin(), gone.end(), file.name) != gone.end(); });
    return true;
}

Status Storage::remove(const std::string &name, Journal *journal)
{
    const Status listed = checkListed(name);
    if (!listed.ok())
        return listed;
    const Folder current = folder();
    if (!current.handle)
        return Status::failure("storage: no usable storage folder");
    // A file already gone is what was asked for; only a file that stays is a failure.
    if (unlinkat(current.handle->fd(), name.c_str(), 0) != 0 && errno != ENOENT)
        return Status::failure(storageReason(errno, current.path));
    // The record follows the deletion. If the process ends between the two, the journal still says
    // "saved", but refresh() finds no such file and leaves it out.
    if (journal)
        journal->deleted(name, current.path);
    std::lock_guard lock(mutex_);
    if (folder_.path == current.path)
        std::erase_if(files_, [&](const StoredFile &file) { return file.name == name; });
    return Status::success();
}

} // namespace velnor::agents::imager
