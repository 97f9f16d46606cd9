/*
 * Picks the log folder and creates the log file in it, working from an open descriptor of the
 * folder. Once the folder is open, its owner and mode are checked and the file is made through
 * that descriptor and not through the path, so a folder swapped in under the same path meanwhile
 * has no effect. Each failure closes what was opened and returns a text for the user.
 */
#include "app/LogFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LogFile {

namespace {

// Reads errno, so it must run before any other call that may change it.
QString reason(const QString &what, const QString &path)
{
    return what + QLatin1Char(' ') + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString privateFolder()
{
    // A relative value is ignored, since it would depend on the current directory.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return runtime + QStringLiteral("/velnor-y2");
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/log");
}

std::optional<int> create(const QString &folder, const QString &name, QString *error)
{
    const auto fail = [error](const QString &text) -> std::optional<int> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    // The name must be a single path component, or openat could leave the folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") || name == QLatin1String("."))
        return fail(QStringLiteral("Invalid log file name ") + name);

    const QByteArray folderPath = QFile::encodeName(folder);
    // The parents may be shared folders (the cache folder's); only the last one is ours alone.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    // An existing folder is accepted here; its owner and mode are checked below.
    if (::mkdir(folderPath.constData(), 0700) != 0 && errno != EEXIST)
        return fail(reason(QStringLiteral("Can't create the folder"), folder));

    const int dir = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return fail(reason(QStringLiteral("Can't open the folder"), folder));
    struct stat info = {};
    if (::fstat(dir, &info) != 0 || info.st_uid != ::geteuid()) {
        ::close(dir);
        return fail(QStringLiteral("The folder ") + folder + QStringLiteral(" belongs to someone else"));
    }
    // The mask 077 covers the rights of group and others: 0755 leaves 055 and is reset, 0700
    // leaves 0 and is kept.
    if ((info.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0) {
        // Built before close, which may overwrite errno.
        const QString text = reason(QStringLiteral("Can't make private the folder"), folder);
        ::close(dir);
        return fail(text);
    }

    // The result of the removal is not checked: if an old file is still there, O_EXCL makes openat
    // fail.
    const QByteArray fileName = QFile::encodeName(name);
    ::unlinkat(dir, fileName.constData(), 0);
    const int fd = ::openat(dir, fileName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const QString text =
            fd < 0 ? reason(QStringLiteral("Can't create the log file"), folder + QLatin1Char('/') + name) : QString();
    ::close(dir);
    if (fd < 0)
        return fail(text);
    // The caller owns the descriptor and must close it.
    return fd;
}

} // namespace LogFile
