#pragma once

// Where the agent's frames go: the storage folder (DIR), safe saving under the PREFIX's names, and the list of the
// files this agent stored there.
//
// DIR is taken only from a local client, as an absolute path to an existing folder this process can write; the
// folder is kept resolved (no symbolic links, no trailing "/"). A remote client's DIR is refused: remote clients
// get the default folder.
//
// store() saves one frame through SafeFile (temporary sibling, fdatasync, a rename that never replaces) under the
// first free name of its PREFIX, bytes exactly as delivered, and journals it. DATE-OBS comes from the FITS header
// when the bytes are an uncompressed FITS file with one, else from the exposure start. Containers (SerWriter,
// AviWriter) write into a SafeFile from createFile() and are stored by commit().
//
// The folder is kept open, and each save checks first that the path still names it: a folder removed and made
// again (or replaced) under the same path is opened again by its path, and a save that fails opens it again
// before it gives up. Reasons name the folder.
//
// The file list: the files that the journals say were saved into the current folder and that are still there
// (a regular file of the journalled size), oldest first, the newest kMaxListedFiles of them. It is rebuilt from the
// journals by refresh() (so it survives a restart, and never names a file this agent did not write) and follows
// store(), commit() and remove(); prune() drops what vanished from outside. A name longer than kMaxFileNameBytes
// (only an older version could write one) is never listed: an item of the list could not hold it whole. open(),
// read() and remove() take listed plain names only: nothing a client names can reach another file.
//
// After a crash: when the agent starts, every frame that a process which has ended left between its "storing"
// record and its terminal one gets that record (recoverInterrupted): the file under the name it was taking is
// adopted ("saved", "recovered": true) when it is that process's file (same inode) of the journalled size and
// CRC-32, removed with a "failed" record saying so when it is that file but does not match, and otherwise the
// frame is "failed" (it never reached its name).
//
// Threads: store(), commit(), read() and remove() run on the storage worker; setDir(), refresh() and the getters
// on any thread. One lock guards the folder and the list; it is never held while writing a file.

#include "modules/agents/imager/Journal.h"
#include "modules/agents/imager/Result.h"
#include "modules/agents/imager/SafeFile.h"

#include <QByteArray>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::agents::imager {

constexpr size_t kMaxListedFiles = 1000;

// One frame to store.
struct SaveRequest
{
    QByteArray bytes;            // as delivered
    std::string format;          // the BLOB's format (".fits"); gives the extension
    std::string prefix;          // PREFIX as the client wrote it
    int64_t exposureStartMs = 0; // UTC, Unix milliseconds: templates and DATE-OBS fallback
    int64_t frame = 0;           // for the journal
    int batch = 0;               // for the journal (0: left out)
};

// A file's bytes in one buffer, asked for without throwing.
class FileBytes
{
public:
    // nullptr when the memory is not there.
    static std::shared_ptr<FileBytes> allocate(size_t size);
    ~FileBytes();
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    char *data() { return data_; }
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    FileBytes(char *data, size_t size)
        : data_(data)
        , size_(size)
    {}
    char *data_;
    size_t size_;
};

// A listed file opened for a download: the descriptor stays valid whatever happens to the name meanwhile.
class OpenedFile
{
public:
    OpenedFile(int fd, int64_t size, std::string name, std::string dir);
    ~OpenedFile();
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;
    int fd() const { return fd_; }
    int64_t size() const { return size_; }
    const std::string &name() const { return name_; }
    const std::string &dir() const { return dir_; }
    // Every byte, from the start; a failure when the memory is not there or the file changed size.
    Result<std::shared_ptr<const FileBytes>> readAll() const;

private:
    int fd_;
    int64_t size_;
    std::string name_, dir_;
};

class Storage
{
public:
    // `dataFolder` holds "journal/"; `defaultDir` is the storage folder until setDir() (created when missing).
    Storage(std::string dataFolder, std::string defaultDir);

    // Why `dir` cannot be the storage folder, or "" when it can; `resolved` gets the folder as kept.
    static std::string checkDir(const std::string &dir, bool isRemote, std::string *resolved = nullptr);
    // Makes `dir` the storage folder (and rebuilds the list), or gives the reason it cannot be.
    Status setDir(const std::string &dir, bool isRemote);
    std::string dir() const;
    std::string journalFolder() const { return dataFolder_ + "/journal"; }

    // A new journal file, one per process run.
    Result<std::shared_ptr<Journal>> openJournal() const;

    // Saves one frame into the current folder and journals it ("saved") when `journal` is given. On failure no
    // file is left and nothing is journalled: the caller records the frame failed with its attempts.
    Result<StoredFile> store(const SaveRequest &request, Journal *journal, const CommitOptions &options = {});

    // A temporary file in the current folder, for containers.
    Result<std::unique_ptr<SafeFile>> createFile();
    // Moves a finished container to the first free name of `prefix` with the extension of `format` (".ser") and
    // journals it like store(), DATE-OBS being `startMs`.
    Result<StoredFile> commit(SafeFile &file, const std::string &prefix, const std::string &format, int64_t startMs,
                              int64_t frame, int batch, Journal *journal, const CommitOptions &options = {});

    // The listed files, oldest first.
    std::vector<StoredFile> files() const;
    bool isListed(const std::string &name) const;
    // Rebuilds the list from the journals and the folder.
    void refresh();
    // Drops from the list the files that are no longer there as stored; true when it changed.
    bool prune();
    // Gives every frame that an ended process left without its terminal record that record (see above).
    void recoverInterrupted();

    // A listed file opened for reading; refused with a reason when it is larger than `maxBytes`.
    Result<std::shared_ptr<OpenedFile>> open(const std::string &name, int64_t maxBytes) const;
    // The bytes of a listed file ("downloaded" is journalled).
    Result<std::shared_ptr<const FileBytes>> read(const std::string &name, Journal *journal,
                                                  int64_t maxBytes = INT64_MAX);
    // Deletes a listed file and takes it off the list ("deleted" is journalled).
    Status remove(const std::string &name, Journal *journal);

private:
    struct Folder
    {
        std::string path;
        std::shared_ptr<FolderHandle> handle;
    };
    Folder folder() const;
    // The folder, opened again by its path when the path no longer names the one held; true when it was.
    bool reopenFolder();
    Result<StoredFile> storeOnce(const SaveRequest &request, Journal *journal, const CommitOptions &options);
    Result<StoredFile> commitFile(SafeFile &file, const std::string &prefix, const std::string &format, int64_t startMs,
                                  const std::string &dateObs, int64_t frame, int batch, Journal *journal,
                                  const CommitOptions &options);
    void listStored(const StoredFile &file);
    Status checkListed(const std::string &name) const;

    const std::string dataFolder_;
    mutable std::mutex mutex_; // guards folder_ and files_
    Folder folder_;
    std::vector<StoredFile> files_;
};

} // namespace velnor::agents::imager
