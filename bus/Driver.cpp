/*
 * Finds, starts and stops one driver, which is either a module loaded into this process or a
 * subprocess. The constructor settles the path once, and load() and unload() pick the library call
 * by kind, then pass through remember(), which stores the state and refreshes the driver list.
 * ended() handles a subprocess that stopped by itself and leaves the stored setting alone.
 */
#include "bus/Driver.h"

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"

#include <QFileInfo>

namespace {

// The path of an executable driver, or its bare name when neither folder holds it.
QString executableOrName(const QString &name)
{
    const QString path = Driver::executablePath(name);
    return path.isEmpty() ? name : path;
}

} // namespace

Driver::Driver(const QString &name, const QString &label, const QString &version, bool library)
    : name(name)
    , label(label)
    , version(version)
    , library(library)
    , path(library ? name : executableOrName(name))
{}

QString Driver::systemDriverFolder()
{
    return QStringLiteral("/usr/bin");
}

QString Driver::executablePath(const QString &name)
{
    // A name is one path component: anything else could leave the two folders.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") || name == QLatin1String("."))
        return {};
    const QString container = containerPath();
    // The per-user folder comes first, so its copy of a driver wins over the system's.
    const QStringList folders = {container.isEmpty() ? QString() : container + QStringLiteral("/Drivers"),
                                 systemDriverFolder()};
    for (const QString &folder : folders) {
        // Without a container the entry is empty, and joining it would look for "/name" in the
        // root folder.
        if (folder.isEmpty())
            continue;
        const QFileInfo file(folder + QLatin1Char('/') + name);
        if (file.isFile() && file.isExecutable())
            return file.filePath();
    }
    return {};
}

QString Driver::description() const
{
    return library ? label : label + QStringLiteral(" [INDI]");
}

bool Driver::load()
{
    if (state)
        return true;
    velnor_result result;
    if (library)
        result = velnor_load_driver(name.toUtf8().constData(), true, &driver);
    else
        result = velnor_start_subprocess(path.toUtf8().constData(), &subprocess);
    // A driver the library already holds counts as loaded, so only other results leave the state
    // false.
    state = result == VELNOR_OK || result == VELNOR_ALREADY_LOADED;
    VELNOR *velnor = VELNOR::sharedInstance();
    if (result == VELNOR_UNSUPPORTED_CPU && velnor)
        velnor->logMessage(
                QStringLiteral("Driver ") + name +
                        QStringLiteral(" is not supported on M1 processors, run the application in Rosetta to use it"),
                systemRedColor(), true);
    // Reached after a failure too: the setting then becomes false.
    remember();
    return state;
}

void Driver::unload()
{
    if (!state)
        return;
    const velnor_result result = library ? velnor_remove_driver(driver) : velnor_kill_subprocess(subprocess);
    if (result == VELNOR_OK) {
        state = false;
        if (library)
            driver = nullptr;
        else
            subprocess = nullptr;
    } else if (VELNOR *velnor = VELNOR::sharedInstance()) {
        velnor->logMessage(QStringLiteral("Can't unload driver ") + label, systemRedColor(), true);
    }
    // After a refusal the state is still true, so the setting stays true as well.
    remember();
}

void Driver::ended()
{
    velnor_subprocess_entry *const entry = subprocess;
    if (library || !state || !entry)
        return;
    // The process is gone, but its entry is still held by the library until this call.
    velnor_kill_subprocess(entry);
    subprocess = nullptr;
    state = false;
    // Refreshes directly, since remember() would store false over the user's choice.
    if (VELNOR *velnor = VELNOR::sharedInstance())
        velnor->refreshDriversProperty();
}

void Driver::remember()
{
    defaults().setBool(QStringLiteral("load_") + name, state);
    defaults().synchronize();
    if (VELNOR *velnor = VELNOR::sharedInstance())
        velnor->refreshDriversProperty();
}
