#pragma once

// An agent's data folder and the settings it keeps there.
//
// The data folder is $VELNOR_CACHE_BASE/agents/<agent>/. The application sets VELNOR_CACHE_BASE
// to its support folder before it starts the bus; a process that does not (velnor-host) gets the
// same folder, ${XDG_DATA_HOME:-~/.local/share}/velnor/velnor-y2/support/. The agent's folders
// are made mode 0700: they hold the observer's frames and journals.
//
// AgentConfig is the settings file config.json in that folder: one JSON object whose members
// the agent reads with a default for each. A missing, unreadable or damaged file gives the
// defaults and a reason the agent can log, never a failure to start; a damaged file is kept
// beside it as config.json.bad so that the next save does not destroy what it held. save()
// writes a temporary sibling, flushes it to the disk and renames it over the file, so that a
// crash or a full disk leaves the old file or the new one, never a mix.
//
// Threads: an AgentConfig belongs to its agent's strand; it has no lock.

#include "modules/common/Property.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace velnor::agents {

// A folder, or the reason there is none.
struct FolderResult
{
    QString path; // absolute, without a trailing "/"
    QString error;
    explicit operator bool() const { return error.isEmpty(); }
};

// The folder agents' data folders live in: $VELNOR_CACHE_BASE when set (and absolute), else the
// application's support folder under ${XDG_DATA_HOME:-~/.local/share}. Not created here.
QString agentDataBase();

// Makes (when missing) and returns the data folder of the agent named `agent` ("imager"): a
// plain name of letters, digits, "_" and "-". The folders "agents" and "agents/<agent>" are made
// mode 0700; the base is made too when missing.
FolderResult agentDataFolder(const QString &agent);

class AgentConfig
{
public:
    static constexpr const char *fileName = "config.json";
    // Larger files are not read: a settings file never grows that big unless it is damaged.
    static constexpr qint64 maxFileBytes = 16 * 1024 * 1024;

    // The settings file in `folder`; nothing is read yet.
    explicit AgentConfig(const QString &folder);

    // Reads the file. Returns "" when it was read, else why the settings start from their
    // defaults ("no saved settings", "config.json is damaged (…), kept as config.json.bad", …).
    QString load();
    // Writes every value; "" on success, else the reason (the file on disk is then unchanged).
    QString save() const;

    QString filePath() const { return filePath_; }
    const QJsonObject &values() const { return values_; }
    void clear() { values_ = QJsonObject(); }

    bool contains(const QString &key) const { return values_.contains(key); }
    void setValue(const QString &key, const QJsonValue &value) { values_.insert(key, value); }
    void remove(const QString &key) { values_.remove(key); }

    // The member `key` when it is there with the right type; `fallback` otherwise (a value of
    // another type is what a damaged or older file holds, and must not reach the agent).
    double number(const QString &key, double fallback) const;
    QString text(const QString &key, const QString &fallback) const;
    bool flag(const QString &key, bool fallback) const;
    QJsonObject object(const QString &key) const;
    QJsonArray array(const QString &key) const;

private:
    QString filePath_;
    QJsonObject values_;
};

// An agent's settings as it attaches: its data folder made, its file read.
struct OpenedConfig
{
    std::unique_ptr<AgentConfig> config; // nullptr when the folder cannot be made
    QString folder;
    // For the agent to say once its device is there: why saved settings start from their defaults
    // ("Warning: settings start from their defaults: …"); "" when they were read or there were none.
    std::string warning;
};
// Makes the data folder of `agent` (agentDataFolder) and reads its settings. Without a folder there is
// no device yet to say it through: the line goes to the process's log with `deviceName`, and the
// agent's load fails.
OpenedConfig openAgentConfig(const QString &agent, const std::string &deviceName);

// Writes `bytes` to `path` through a temporary sibling: written, flushed to the disk, renamed
// over `path`, then the folder flushed. "" on success, else the reason; the temporary is removed
// on failure and `path` is left as it was. The file gets mode 0600.
QString writeFileAtomically(const QString &path, const QByteArray &bytes);

// The numbers of `property` as a JSON object of item name to value (only the items named in `only`, when given).
QJsonObject numbersToJson(const velnor::devices::Property &property, const std::vector<std::string> &only = {});
// Sets the items of `property` from `values` where they hold a number inside the item's range (an older or
// damaged file must not bring a value the agent would refuse from a client).
void numbersFromJson(velnor::devices::Property &property, const QJsonObject &values);

} // namespace velnor::agents
