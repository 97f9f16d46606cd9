/*
 * Locates and creates an agent's private data folder, reads its JSON settings into memory and
 * writes them back. openAgentConfig() ties the start together: it gets the folder, builds an
 * AgentConfig on it and calls load(), which fills values_. The typed getters then read values_,
 * and save() writes it whole through writeFileAtomically(). Failures travel as text, an empty
 * string meaning success. The last two functions carry a property's numbers to and from such JSON
 * objects.
 */
#include "modules/agents/common/AgentConfig.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <velnor.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor::agents {

namespace {

QString errnoText(int error)
{
    return qt_error_string(error);
}

// Makes `path` mode 0700 when it is missing; fine when it is there as a folder.
QString makePrivateFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have taken bits away; the folder must still be the owner's to use.
        ::chmod(native.constData(), 0700);
        return {};
    }
    // Saved at once, because the stat() below may overwrite errno.
    const int error = errno;
    struct stat info
    {
    };
    // An existing folder is accepted with the mode it has. stat() follows links, so a link to a
    // folder passes too.
    if (error == EEXIST && ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return {};
    return QStringLiteral("cannot make the folder %1: %2")
            .arg(path, error == EEXIST ? QStringLiteral("a file of that name is in the way") : errnoText(error));
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("another kind of file");
}

// A line in the log of the process the agent runs in (velnor-host writes it to its standard error), whatever
// its log level: what the observer must see once, at the agent's start.
void logLine(const std::string &line)
{
    // Read once into a local, so the test and the call use the same pointer even if another thread
    // changes the handler in between.
    void (*handler)(int, const char *) = __atomic_load_n(&velnor_log_message_handler, __ATOMIC_ACQUIRE);
    if (handler)
        handler(VELNOR_LOG_ERROR, line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// On false, errno still holds the reason, so the caller must read it before any other system call.
bool writeAll(int fd, const char *data, qint64 size)
{
    // write() may take only part: of 10 bytes it may accept 4, and the next turn offers the
    // remaining 6 from data + 4.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

QString agentDataBase()
{
    // This override is the base itself, with nothing appended; a relative value is resolved
    // against the current directory.
    const QByteArray cache = qgetenv("VELNOR_CACHE_BASE");
    if (!cache.isEmpty())
        return QDir::cleanPath(QFileInfo(QFile::decodeName(cache)).absoluteFilePath());
    // The XDG base directory rules: a relative XDG_DATA_HOME is ignored.
    const QString xdg = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    // An unset variable reads as empty, fails the same test and gives ~/.local/share as well.
    const QString data = xdg.startsWith(u'/') ? xdg : QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data + QStringLiteral("/velnor/velnor-y2/support"));
}

FolderResult agentDataFolder(const QString &agent)
{
    // The name becomes a single path component, so an empty name, "a/b" or "../x" is refused
    // before anything is created.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!plainName.match(agent).hasMatch())
        return {{}, QStringLiteral("\"%1\" is not a plain agent name").arg(agent)};
    const QString base = agentDataBase();
    if (!QDir().mkpath(base))
        return {{}, QStringLiteral("cannot make the folder %1").arg(base)};
    const QString agents = base + QStringLiteral("/agents");
    const QString folder = agents + u'/' + agent;
    // Parent first, since mkdir() makes one level only. These two levels are made private; the
    // base above them gets ordinary permissions from mkpath().
    for (const QString &path : {agents, folder}) {
        if (const QString error = makePrivateFolder(path); !error.isEmpty())
            return {{}, error};
    }
    return {folder, {}};
}

OpenedConfig openAgentConfig(const QString &agent, const std::string &deviceName)
{
    OpenedConfig opened;
    const FolderResult folder = agentDataFolder(agent);
    // The config stays null here, which AgentBase::attach() turns into a failed load.
    if (!folder) {
        logLine(deviceName + ": no data folder: " + folder.error.toStdString());
        return opened;
    }
    opened.folder = folder.path;
    opened.config = std::make_unique<AgentConfig>(folder.path);
    // A missing file is a first start; a damaged one is worth a warning once the device is there.
    const bool hadSettings = QFile::exists(opened.config->filePath());
    // Existence has to be asked before this call: load() moves a damaged file away, and it also
    // returns text for a missing one, so neither the text nor a later check could tell the two
    // cases apart.
    const QString loaded = opened.config->load();
    if (hadSettings && !loaded.isEmpty()) {
        opened.warning = "Warning: settings start from their defaults: " + loaded.toStdString();
        logLine(deviceName + ": " + opened.warning);
    }
    return opened;
}

// Replaces the file in one step: a reader finds either the old content or the new, not a
// half-written mix. Returns an empty string on success.
QString writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    const QByteArray target = QFile::encodeName(path);
    // Placed beside the target so that rename() stays within one file system. mkostemp() fills in
    // the X's in this buffer and creates the file readable and writable by its owner only.
    QByteArray temporary = target + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot write %1: %2").arg(path, errnoText(errno));
    int error = 0;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (!writeAll(fd, bytes.constData(), bytes.size()) || ::fsync(fd) != 0)
        error = errno;
    // Closed in either case, but the first error is the one reported.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // Reached with an error, this step is skipped and the previous file stays as it was.
    if (error == 0 && ::rename(temporary.constData(), target.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        return QStringLiteral("cannot write %1: %2").arg(path, errnoText(error));
    }
    // The rename is durable once the folder's entry is on the disk too.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return {};
}

AgentConfig::AgentConfig(const QString &folder)
    : filePath_(folder + u'/' + QLatin1String(fileName))
{}

QString AgentConfig::load()
{
    // Cleared first and filled only after a complete parse, so after any failure the getters
    // return their fallbacks.
    values_ = QJsonObject();
    // Opened without blocking and read only as a regular file of bounded size: a FIFO or a device put in its
    // place must neither hold the agent's start nor fill its memory.
    const QByteArray native = QFile::encodeName(filePath_);
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return QStringLiteral("no saved settings yet (%1)").arg(filePath_);
        // A file that cannot be opened is left in place; only one that was opened and found
        // damaged is moved aside below.
        return QStringLiteral("cannot read %1: %2; settings start from their defaults")
                .arg(filePath_, errnoText(error));
    }
    QString damage;
    struct stat info
    {
    };
    // Asked of the open descriptor, not the path, so the checks apply to the very file that is
    // read.
    if (::fstat(fd, &info) != 0) {
        damage = errnoText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        damage = QStringLiteral("not a regular file but %1").arg(kindOf(info.st_mode));
    } else if (info.st_size > maxFileBytes) {
        damage = QStringLiteral("%1 bytes, more than a settings file holds").arg(qint64(info.st_size));
    } else {
        // One byte more than fstat said tells a file that grew meanwhile.
        QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized);
        qint64 done = 0;
        // For a 100-byte file the buffer holds 101: normally 100 arrive and the next read returns
        // 0, while a file that has grown fills all 101 and is refused below. An empty file passes
        // this loop but fails the parse, so it counts as damaged.
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got < 0)
                    damage = errnoText(errno);
                break;
            }
            done += got;
        }
        bytes.resize(qsizetype(done));
        if (damage.isEmpty() && done > info.st_size)
            damage = QStringLiteral("it grew while it was read");
        if (damage.isEmpty()) {
            QJsonParseError parse{};
            const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
            if (parse.error != QJsonParseError::NoError)
                damage = QStringLiteral("%1 at byte %2").arg(parse.errorString()).arg(parse.offset);
            else if (!document.isObject())
                damage = QStringLiteral("not a JSON object");
            else
                values_ = document.object();
        }
    }
    ::close(fd);
    if (damage.isEmpty())
        return {};
    // Kept for the observer to look at; the next save would replace it.
    const QString kept = filePath_ + QStringLiteral(".bad");
    // QFile::rename() does not overwrite, so an earlier kept copy must go first; only the latest
    // damaged file survives.
    QFile::remove(kept);
    const bool moved = QFile::rename(filePath_, kept);
    return QStringLiteral("%1 is damaged (%2)%3; settings start from their defaults")
            .arg(filePath_, damage, moved ? QStringLiteral(", kept as ") + kept : QString());
}

QString AgentConfig::save() const
{
    return writeFileAtomically(filePath_, QJsonDocument(values_).toJson(QJsonDocument::Indented));
}

// No conversion between types: a number stored as the string "5" yields the fallback, as a missing
// key does.
double AgentConfig::number(const QString &key, double fallback) const
{
    const QJsonValue v = values_.value(key);
    return v.isDouble() ? v.toDouble() : fallback;
}

QString AgentConfig::text(const QString &key, const QString &fallback) const
{
    const QJsonValue v = values_.value(key);
    return v.isString() ? v.toString() : fallback;
}

bool AgentConfig::flag(const QString &key, bool fallback) const
{
    const QJsonValue v = values_.value(key);
    return v.isBool() ? v.toBool() : fallback;
}

// A missing key or a value of another type gives an empty object.
QJsonObject AgentConfig::object(const QString &key) const
{
    return values_.value(key).toObject();
}

QJsonArray AgentConfig::array(const QString &key) const
{
    return values_.value(key).toArray();
}

// An empty `only` selects every item; names in it that the property lacks are ignored. The
// property must hold numbers, as the items' type is not checked.
QJsonObject numbersToJson(const velnor::devices::Property &property, const std::vector<std::string> &only)
{
    QJsonObject values;
    const velnor_property *record = property.record();
    for (int i = 0; i < record->count; ++i) {
        const char *name = record->items[i].name;
        if (only.empty() || std::find(only.begin(), only.end(), name) != only.end())
            values.insert(name, record->items[i].number.value);
    }
    return values;
}

void numbersFromJson(velnor::devices::Property &property, const QJsonObject &values)
{
    velnor_property *record = property.record();
    for (int i = 0; i < record->count; ++i) {
        velnor_item &item = record->items[i];
        const QJsonValue value = values.value(item.name);
        // Items without a saved number keep their present value, and saved names the property does
        // not have are passed over.
        if (!value.isDouble())
            continue;
        const double number = value.toDouble();
        // Both bounds are included, and a value outside is dropped, not clamped: with a range of 0
        // to 100, 100 is set while 100.5 leaves the item unchanged.
        if (number >= item.number.min && number <= item.number.max)
            property.setValue(item.name, number);
    }
}

} // namespace velnor::agents
