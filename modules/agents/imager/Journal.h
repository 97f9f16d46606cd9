#pragma once

// The journal: what became of every frame, one JSON object per line, one file per process run in the data
// folder's "journal/" ("<UTC start>-<pid>-<n>.jsonl", so that names sort by time).
//
// Every record has "time" (UTC, ISO 8601 with milliseconds and "Z") and "event". For every frame of a run exactly
// one terminal record:
//   "saved"      frame, file, dir, bytes, crc32, DATE-OBS (from the FITS header, else the exposure start; UTC, ms)
//   "published"  frame, bytes, crc32 (frames only published, upload mode CLIENT)
//   "failed"     frame, reason, attempts
// and besides: "settled" (seconds a dither took), "downloaded" and "deleted" (file, dir), and whatever else a
// caller appends. "batch" is added to frame records when not 0.
//
// Before a frame's file takes its final name, a "storing" record (frame, file: the name it is about to take, dir,
// bytes, crc32, DATE-OBS, inode) is synced: a process killed between the rename and its "saved" record leaves a
// file the next start can find, check and give its terminal record (Storage::recoverInterrupted: a "saved" with
// "recovered": true, or a "failed"). A journal of a process that ended is opened again for that (reopen()).
//
// A record is written by one write(2) on a file opened for appending, so lines of two threads never interleave;
// "saved" records are synced before the call returns (the file list is rebuilt from them after a restart). A
// reader skips lines that do not parse (the last line of a run that was cut off). Thread-safe.

#include "modules/agents/imager/Result.h"

#include <QJsonObject>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velnor::agents::imager {

// A file as the storage folder holds it.
struct StoredFile
{
    std::string name; // plain file name
    std::string dir;  // the storage folder, as Storage holds it (absolute, no trailing "/")
    int64_t bytes = 0;
    uint32_t crc32 = 0;
    std::string dateObs; // "2024-03-05T21:07:09.123", UTC
    std::string time;    // when it was saved, as the journal writes times
};

class Journal
{
public:
    // A new journal file in `folder` (created when missing, mode 0700).
    static Result<std::shared_ptr<Journal>> create(const std::string &folder);
    // An existing journal file, to append to (a record after a line cut short starts on a line of its own).
    static Result<std::shared_ptr<Journal>> reopen(const std::string &path);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    const std::string &path() const { return path_; }

    Status saved(int64_t frame, int batch, const StoredFile &file);
    // Synced: the file `file.name` is about to appear.
    Status storing(int64_t frame, int batch, const StoredFile &file, uint64_t inode);
    Status published(int64_t frame, int batch, int64_t bytes, uint32_t crc32);
    Status failed(int64_t frame, int batch, const std::string &reason, int attempts);
    Status settled(double seconds);
    Status downloaded(const std::string &file, const std::string &dir);
    Status deleted(const std::string &file, const std::string &dir);
    // Any record: "time" is added when missing. `sync`: durable before returning.
    Status append(QJsonObject record, bool sync = false);

private:
    Journal(int fd, std::string path)
        : fd_(fd)
        , path_(std::move(path))
    {}

    std::mutex mutex_; // one record at a time; held only for the write
    int fd_;
    bool lineCut_ = false; // the last write ended inside its line
    std::string path_;
};

// The records of one journal file, in file order; lines that do not parse are skipped.
std::vector<QJsonObject> readJournal(const std::string &path);
// The journal files of `folder`, oldest first.
std::vector<std::string> journalFiles(const std::string &folder);
// The process id in a journal file's name, or 0.
long journalProcess(const std::string &path);

// Times as the journal writes them.
std::string utcTimestamp(int64_t unixMilliseconds); // "2024-03-05T21:07:09.123Z"
std::string dateObsOf(int64_t unixMilliseconds);    // "2024-03-05T21:07:09.123"
int64_t unixMillisecondsNow();

} // namespace velnor::agents::imager
