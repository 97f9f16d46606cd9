/*
 * Derives the application's folders from one root path by fixed suffixes and returns identifier
 * and versions from compile-time macros. Only resourcePath looks at the disk; the other folder
 * methods return a path whether or not it exists.
 */
#include "platform/Bundle.h"

#include "platform/Version.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

Bundle::Bundle(const QString &rootPath)
    : m_root(QDir::cleanPath(rootPath))
{}

Bundle Bundle::fromExecutable(const QString &executablePath)
{
    // <root>/bin/<executable>
    const QFileInfo exe(executablePath);
    // For /opt/app/bin/velnor-y2 this passes /opt/app/bin/.. on, which the constructor's cleanPath
    // shortens to /opt/app.
    return Bundle(exe.absoluteDir().absoluteFilePath(QStringLiteral("..")));
}

const Bundle &Bundle::application()
{
    // Never destroyed: workers of the bus still ask for it while the process exits.
    static const Bundle *bundle = [] {
        const QString root = qEnvironmentVariable("VELNOR_BUNDLE_ROOT");
        if (!root.isEmpty())
            return new Bundle(root);
        // The link has to be resolved to the real executable first; otherwise the root would be
        // sought beside /proc/self.
        return new Bundle(fromExecutable(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()));
    }();
    return *bundle;
}

QString Bundle::executableFolder() const
{
    return m_root + QStringLiteral("/bin");
}

QString Bundle::frameworksFolder() const
{
    return m_root + QStringLiteral("/lib/velnor-y2");
}

QString Bundle::resourceFolder() const
{
    return m_root + QStringLiteral("/share/velnor-y2");
}

QString Bundle::resourcePath(const QString &name, const QString &type) const
{
    QString path = resourceFolder() + QLatin1Char('/') + name;
    if (!type.isEmpty())
        path += QLatin1Char('.') + type;
    // A folder of that name also gives the empty text.
    return QFileInfo(path).isFile() ? path : QString();
}

QString Bundle::containerFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString Bundle::identifier()
{
    return QStringLiteral(VELNOR_BUNDLE_IDENTIFIER);
}

QString Bundle::defaultServiceName()
{
    // Section -1 counts from the end: org.example.app gives app.
    return identifier().section(QLatin1Char('.'), -1);
}

QString Bundle::shortVersion()
{
    return QStringLiteral(VELNOR_SHORT_VERSION);
}

QString Bundle::buildVersion()
{
    return QStringLiteral(VELNOR_BUILD_VERSION);
}
