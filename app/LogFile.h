#pragma once

#include <QString>

#include <optional>

// The log file of one run of the application. It lives in a folder that only this user can enter
// ($XDG_RUNTIME_DIR/velnor-y2, else a "log" folder in the application's cache folder), never under
// a fixed name in the shared /tmp. The folder is made with mode 0700 (and put back to 0700 when it
// had more); a folder that is a link or belongs to someone else is refused. The file is made anew
// at each launch, without following links, with mode 0600.
namespace LogFile {

// The private folder of this user's log files.
QString privateFolder();

// Makes `folder`/`name` anew (an old file of that name is removed first) and returns its open
// descriptor (read and write, close-on-exec); absent with the reason in `error` when the folder or
// the file cannot be made safely.
std::optional<int> create(const QString &folder, const QString &name, QString *error);

} // namespace LogFile
