/*
 * Appends events as JSON lines to a journal file and reads such files back. The event methods
 * build a record, with frameRecord() and fileRecord() where a frame or a file is concerned, and
 * hand it to append(), the one place that stamps, writes and syncs. The descriptor belongs to the
 * Journal from create() or reopen() until the destructor closes it. Threads share it and lineCut_,
 * and append() uses both under mutex_. The free functions for reading need only a path, not an
 * open Journal.
 */
#include "modules/agents/imager/Journal.h"

#include "modules/agents/imager/SafeFile.h"

#include <QJsonDocument>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace velnor::agents::imager {

namespace {

// Gives UTC fields and 0 to 999 milliseconds. Division rounds toward zero, so times before 1970
// need a borrow: -1 gives second 0 and -1 ms, which becomes second -1 and 999 ms, shown as
// 23:59:59.999.
std::tm utcOf(int64_t unixMilliseconds, int &milliseconds)
{
    int64_t seconds = unixMilliseconds / 1000;
    milliseconds = static_cast<int>(unixMilliseconds % 1000);
    if (milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

QJsonObject frameRecord(const char *event, int64_t frame, int batch)
{
    QJsonObject record{{"event", event}, {"frame", static_cast<qint64>(frame)}};
    if (batch != 0)
        record.insert("batch", batch);
    return record;
}

} // namespace

int64_t unixMillisecondsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

std::string dateObsOf(int64_t unixMilliseconds)
{
    int milliseconds = 0;
    const std::tm utc = utcOf(unixMilliseconds, milliseconds);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
    return text;
}

std::string utcTimestamp(int64_t unixMilliseconds)
{
    return dateObsOf(unixMilliseconds) + "Z";
}

// Builds names such as 20240305-210709-123-4711-001.jsonl. journalFiles() relies on the
// fixed-width date and time for its order and journalProcess() on the place of the process id, so
// a change of layout concerns all three.
Result<std::shared_ptr<Journal>> Journal::create(const std::string &folder)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Result<std::shared_ptr<Journal>>::failure(storageReason(errno, folder));
    int milliseconds = 0;
    const std::tm utc = utcOf(unixMillisecondsNow(), milliseconds);
    char stem[64];
    std::snprintf(stem, sizeof stem, "%04d%02d%02d-%02d%02d%02d-%03d-%ld", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds, static_cast<long>(getpid()));
    // Two runs of one process in the same millisecond take the next number.
    for (int attempt = 1; attempt < 1000; ++attempt) {
        char number[16];
        std::snprintf(number, sizeof number, "-%03d", attempt);
        const std::string path = folder + "/" + stem + number + ".jsonl";
        // O_EXCL refuses a name that exists, so no earlier run's file is taken over. Only that
        // failure moves on to the next number; any other ends the search.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0)
            return Result<std::shared_ptr<Journal>>::success(std::shared_ptr<Journal>(new Journal(fd, path)));
        if (errno != EEXIST)
            return Result<std::shared_ptr<Journal>>::failure(storageReason(errno, folder));
    }
    return Result<std::shared_ptr<Journal>>::failure(storageReason(EEXIST, folder));
}

// Fails when the file is missing, as O_CREAT is not given, or when the last path component is a
// symbolic link. Reading is allowed too because the last byte is checked below.
Result<std::shared_ptr<Journal>> Journal::reopen(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Result<std::shared_ptr<Journal>>::failure(storageReason(errno, path));
    std::shared_ptr<Journal> journal(new Journal(fd, path));
    struct stat status
    {
    };
    // Preset to a newline so that an empty file, or one whose end cannot be read, counts as having
    // no cut line.
    char last = '\n';
    if (fstat(fd, &status) == 0 && status.st_size > 0 && pread(fd, &last, 1, status.st_size - 1) == 1)
        journal->lineCut_ = last != '\n';
    return Result<std::shared_ptr<Journal>>::success(std::move(journal));
}

Journal::~Journal()
{
    close(fd_);
}

// A time the caller has set is kept. Compact JSON puts no line break inside a record, which
// readJournal() needs to split the file by lines.
Status Journal::append(QJsonObject record, bool sync)
{
    if (!record.contains("time"))
        record.insert("time", QString::fromStdString(utcTimestamp(unixMillisecondsNow())));
    QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
    line += '\n';
    std::lock_guard lock(mutex_);
    // After a line was cut short, the next record starts on a line of its own, so that only the cut one is lost.
    if (lineCut_)
        line.prepend('\n');
    const ssize_t written = write(fd_, line.constData(), static_cast<size_t>(line.size()));
    if (written < 0) {
        // What the failed write left behind is not assumed: at worst an empty line comes before
        // the next record, and readJournal() skips it.
        lineCut_ = true;
        return Status::failure(storageReason(errno, path_));
    }
    // A short write is reported, not continued. It sets no errno, so a full disk is given as the
    // reason.
    lineCut_ = written != line.size();
    if (lineCut_)
        return Status::failure(storageReason(ENOSPC, path_));
    // The line is already written here, so a failed sync does not mean that the record is absent
    // from the file.
    if (sync && fdatasync(fd_) != 0)
        return Status::failure(storageReason(errno, path_));
    return Status::success();
}

namespace {

// A frame's record that describes its file: name, folder, size, CRC-32 and DATE-OBS.
QJsonObject fileRecord(QJsonObject record, const StoredFile &file)
{
    record.insert("file", QString::fromStdString(file.name));
    record.insert("dir", QString::fromStdString(file.dir));
    record.insert("bytes", static_cast<qint64>(file.bytes));
    // Widened to 64 bits because a CRC-32 can reach 4294967295, beyond a signed 32-bit int.
    record.insert("crc32", static_cast<qint64>(file.crc32));
    record.insert("DATE-OBS", QString::fromStdString(file.dateObs));
    return record;
}

} // namespace

Status Journal::saved(int64_t frame, int batch, const StoredFile &file)
{
    QJsonObject record = fileRecord(frameRecord("saved", frame, batch), file);
    // Keeps the time the file already carries; otherwise append() would stamp the moment of
    // writing.
    if (!file.time.empty())
        record.insert("time", QString::fromStdString(file.time));
    return append(record, true);
}

Status Journal::storing(int64_t frame, int batch, const StoredFile &file, uint64_t inode)
{
    QJsonObject record = fileRecord(frameRecord("storing", frame, batch), file);
    // Kept as text, since a JSON number read as a double is exact only up to 2^53 and an inode may
    // need all 64 bits.
    record.insert("inode", QString::number(static_cast<qulonglong>(inode)));
    return append(record, true);
}

Status Journal::published(int64_t frame, int batch, int64_t bytes, uint32_t crc32)
{
    QJsonObject record = frameRecord("published", frame, batch);
    record.insert("bytes", static_cast<qint64>(bytes));
    record.insert("crc32", static_cast<qint64>(crc32));
    return append(record);
}

Status Journal::failed(int64_t frame, int batch, const std::string &reason, int attempts)
{
    QJsonObject record = frameRecord("failed", frame, batch);
    record.insert("reason", QString::fromStdString(reason));
    record.insert("attempts", attempts);
    return append(record);
}

// Covers only a dither that settled. ImagerAgent::betweenFrames() writes a timeout through
// append() under the same event name, so a reader must check "timedOut" too.
Status Journal::settled(double seconds)
{
    return append(QJsonObject{{"event", "settled"}, {"seconds", seconds}});
}

Status Journal::downloaded(const std::string &file, const std::string &dir)
{
    return append(QJsonObject{
            {"event", "downloaded"}, {"file", QString::fromStdString(file)}, {"dir", QString::fromStdString(dir)}});
}

Status Journal::deleted(const std::string &file, const std::string &dir)
{
    return append(QJsonObject{{"event", "deleted"},
                              {"file", QString::fromStdString(file)},
                              {"dir", QString::fromStdString(dir)}},
                  true);
}

long journalProcess(const std::string &path)
{
    // "<date>-<time>-<ms>-<pid>-<n>.jsonl"
    const std::string name = path.substr(path.rfind('/') + 1);
    const size_t last = name.rfind('-');
    if (last == std::string::npos || last == 0)
        return 0;
    const size_t before = name.rfind('-', last - 1);
    if (before == std::string::npos)
        return 0;
    const std::string digits = name.substr(before + 1, last - before - 1);
    // At most nine digits, so std::stol cannot overflow even where long has 32 bits.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stol(digits);
}

// A file that cannot be opened gives an empty list, just as an empty file does.
std::vector<QJsonObject> readJournal(const std::string &path)
{
    std::vector<QJsonObject> records;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(
                QByteArray::fromRawData(line.data(), static_cast<qsizetype>(line.size())), &error);
        if (error.error == QJsonParseError::NoError && document.isObject())
            records.push_back(document.object());
    }
    return records;
}

std::vector<std::string> journalFiles(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0 && name.front() != '.')
            names.push_back(name);
    }
    closedir(dir);
    // Text order is time order down to the millisecond; within one millisecond the process id
    // decides, compared as text.
    std::sort(names.begin(), names.end());
    for (std::string &name : names)
        name = folder + "/" + name;
    return names;
}

} // namespace velnor::agents::imager
