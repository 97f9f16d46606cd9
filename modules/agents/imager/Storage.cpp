#include "modules/agents/imager/Storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

namespace velnor::agents::imager {

namespace {

constexpr size_t kFitsCardBytes = 80;
constexpr size_t kMaxFitsHeaderBytes = 2880 * 100; // where a header without END is given up

// mkdir -p, each new folder with `mode`.
bool makeFolders(const std::string &path, mode_t mode)
{
    if (path.empty())
        return false;
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Temporaries of processes that ended (a crash, a power cut) are removed when a folder is taken into use; those of
// running processes (another agent writing into the same folder) are left alone.
void removeStaleTemporaries(int folderFd)
{
    const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        constexpr std::string_view head = ".velnor-", tail = ".part";
        if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
            name.substr(name.size() - tail.size()) != tail)
            continue;
        const std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
        const size_t dash = middle.find('-');
        if (dash == std::string_view::npos || !allDigits(middle.substr(0, dash)) ||
            !allDigits(middle.substr(dash + 1)) || dash > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(std::string(middle.substr(0, dash)).c_str()));
        if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
            stale.emplace_back(name);
    }
    closedir(dir);
    for (const std::string &name : stale)
        unlinkat(folderFd, name.c_str(), 0);
}

} // namespace

Storage::Storage(std::string dataFolder, std::string defaultDir)
    : dataFolder_(std::move(dataFolder))
{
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
    refresh();
}

std::string Storage::checkDir(const std::string &dir, bool isRemote, std::string *resolved)
{
    if (isRemote)
        return "the storage folder is chosen by a local client only";
    if (dir.empty() || dir.front() != '/')
        return "\"" + dir + "\" is not an absolute path";
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return "\"" + dir + "\": " + std::strerror(errno);
    struct stat status
    {
    };
    if (stat(real, &status) != 0)
        return "\"" + dir + "\": " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return "\"" + dir + "\" is not a folder";
    if (access(real, W_OK | X_OK) != 0)
        return "\"" + dir + "\": " + std::strerror(errno);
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
    Result<std::shared_ptr<FolderHandle>> handle = FolderHandle::open(resolved);
    if (!handle.ok())
        return Status::failure(handle.error);
    removeStaleTemporaries(handle.value->fd());
    {
        std::lock_guard lock(mutex_);
        folder_ = {resolved, handle.value};
    }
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
    std::lock_guard lock(mutex_);
    return folder_;
}

Result<std::shared_ptr<Journal>> Storage::openJournal() const
{
    return Journal::create(journalFolder());
}

Result<std::unique_ptr<SafeFile>> Storage::createFile() const
{
    const Folder current = folder();
    if (!current.handle)
        return Result<std::unique_ptr<SafeFile>>::failure("storage: no usable storage folder");
    return SafeFile::create(current.handle);
}

Result<StoredFile> Storage::store(const SaveRequest &request, Journal *journal, const CommitOptions &options)
{
    Result<std::unique_ptr<SafeFile>> created = createFile();
    if (!created.ok())
        return Result<StoredFile>::failure(created.error);
    SafeFile &file = *created.value;
    const Status written = file.append(request.bytes.constData(), static_cast<size_t>(request.bytes.size()));
    if (!written.ok())
        return Result<StoredFile>::failure(written.error);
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
    const NamePattern pattern(prefix, format, localTimeOf(startMs));
    Result<std::string> name = file.commit(pattern, options);
    if (!name.ok())
        return Result<StoredFile>::failure(name.error);
    StoredFile stored{
            name.value, file.folder()->path(), file.size(), file.crc32(), dateObs, utcTimestamp(unixMillisecondsNow())};
    if (journal) {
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
    if (file.dir != folder_.path)
        return;
    std::erase_if(files_, [&](const StoredFile &listed) { return listed.name == file.name; });
    files_.push_back(file);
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
    const Folder current = folder();
    std::vector<StoredFile> found;
    if (current.handle) {
        // name -> (record order, file); a later "saved" of the same name replaces an earlier one.
        std::map<std::string, std::pair<uint64_t, StoredFile>> byName;
        uint64_t order = 0;
        for (const std::string &path : journalFiles(journalFolder())) {
            for (const QJsonObject &record : readJournal(path)) {
                const std::string event = record.value("event").toString().toStdString();
                if (event != "saved" && event != "deleted")
                    continue;
                if (record.value("dir").toString().toStdString() != current.path)
                    continue;
                const std::string name = record.value("file").toString().toStdString();
                if (!isPlainName(name))
                    continue;
                if (event == "deleted") {
                    byName.erase(name);
                    continue;
                }
                StoredFile file{name,
                                current.path,
                                static_cast<int64_t>(record.value("bytes").toDouble(-1)),
                                static_cast<uint32_t>(record.value("crc32").toDouble()),
                                record.value("DATE-OBS").toString().toStdString(),
                                record.value("time").toString().toStdString()};
                byName[name] = {order++, std::move(file)};
            }
        }
        std::vector<std::pair<uint64_t, StoredFile>> present;
        for (auto &[name, entry] : byName) {
            struct stat status
            {
            };
            if (fstatat(current.handle->fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISREG(status.st_mode) || status.st_size != entry.second.bytes)
                continue;
            present.push_back(std::move(entry));
        }
        std::sort(present.begin(), present.end(), [](const auto &a, const auto &b) {
            return a.second.time != b.second.time ? a.second.time < b.second.time : a.first < b.first;
        });
        const size_t skip = present.size() > kMaxListedFiles ? present.size() - kMaxListedFiles : 0;
        for (size_t i = skip; i < present.size(); ++i)
            found.push_back(std::move(present[i].second));
    }
    std::lock_guard lock(mutex_);
    if (folder_.path == current.path)
        files_ = std::move(found);
}

Status Storage::checkListed(const std::string &name) const
{
    if (!isPlainName(name))
        return Status::failure("\"" + name + "\" is not a file name");
    if (!isListed(name))
        return Status::failure("\"" + name + "\" is not a listed file");
    return Status::success();
}

Result<QByteArray> Storage::read(const std::string &name, Journal *journal)
{
    const Status listed = checkListed(name);
    if (!listed.ok())
        return Result<QByteArray>::failure(listed.error);
    const Folder current = folder();
    if (!current.handle)
        return Result<QByteArray>::failure("storage: no usable storage folder");
    const int fd = openat(current.handle->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Result<QByteArray>::failure(storageReason(errno));
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return Result<QByteArray>::failure("\"" + name + "\" is not a regular file");
    }
    QByteArray bytes;
    bytes.resize(static_cast<qsizetype>(status.st_size));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            close(fd);
            return Result<QByteArray>::failure(storageReason(error));
        }
        if (got == 0)
            break;
        done += got;
    }
    close(fd);
    if (done != bytes.size())
        return Result<QByteArray>::failure("\"" + name + "\" changed while it was read");
    if (journal)
        journal->downloaded(name, current.path);
    return Result<QByteArray>::success(std::move(bytes));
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
        return Status::failure(storageReason(errno));
    if (journal)
        journal->deleted(name, current.path);
    std::lock_guard lock(mutex_);
    if (folder_.path == current.path)
        std::erase_if(files_, [&](const StoredFile &file) { return file.name == name; });
    return Status::success();
}

std::string Storage::fitsDateObs(const QByteArray &bytes)
{
    if (!bytes.startsWith("SIMPLE  ="))
        return {};
    const size_t limit = std::min(static_cast<size_t>(bytes.size()), kMaxFitsHeaderBytes);
    for (size_t at = 0; at + kFitsCardBytes <= limit; at += kFitsCardBytes) {
        const std::string_view card(bytes.constData() + at, kFitsCardBytes);
        if (card.substr(0, 8) == "END     ")
            return {};
        if (card.substr(0, 10) != "DATE-OBS= ")
            continue;
        const size_t open = card.find('\'', 10);
        const size_t close = open == std::string_view::npos ? open : card.find('\'', open + 1);
        if (close == std::string_view::npos)
            return {};
        const std::string_view value = card.substr(open + 1, close - open - 1);
        // "YYYY-MM-DDThh:mm:ss" and an optional fraction; trailing blanks are not significant in FITS strings.
        const std::string_view fixed = value.substr(0, std::min<size_t>(19, value.size()));
        static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd";
        if (fixed.size() != 19)
            return {};
        for (size_t i = 0; i < 19; ++i) {
            const bool digit = fixed[i] >= '0' && fixed[i] <= '9';
            if (shape[i] == 'd' ? !digit : fixed[i] != shape[i])
                return {};
        }
        std::string_view rest = value.substr(19);
        while (!rest.empty() && rest.back() == ' ')
            rest.remove_suffix(1);
        std::string fraction = "000";
        if (!rest.empty()) {
            if (rest.front() != '.' || !allDigits(rest.substr(1)))
                return {};
            const std::string_view digits = rest.substr(1);
            for (size_t i = 0; i < 3 && i < digits.size(); ++i)
                fraction[i] = digits[i];
        }
        return std::string(fixed) + "." + fraction;
    }
    return {};
}

} // namespace velnor::agents::imager
