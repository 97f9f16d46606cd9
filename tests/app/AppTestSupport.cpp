#include "tests/app/AppTestSupport.h"

#include "app/Application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>

namespace apptest {

namespace {

QTemporaryDir *home = nullptr;
QString homePath;
QStringList pages;

} // namespace

void PageRecorder::open(const QUrl &url)
{
    pages.append(url.toString());
}

void isolateProcess(const QString &existingHome)
{
    if (!homePath.isEmpty())
        return;
    if (existingHome.isEmpty()) {
        home = new QTemporaryDir;
        homePath = home->path();
    } else {
        homePath = existingHome;
    }
    const QDir root(homePath);
    for (const char *folder : {"config", "data", "cache", "runtime"})
        root.mkpath(QLatin1String(folder));
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root.filePath(QStringLiteral("cache"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.filePath(QStringLiteral("runtime"))));
    // One observer's machine alone: the suite's other test programs publish their servers on the
    // one loopback avahi-daemon, and the application connects to every server it finds, so their
    // devices would reach these panels and their frames this process. Without a system bus the
    // application neither browses nor publishes.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/application-tests-have-no-system-bus");
    configureApplication(*qApp);
    // The recording speech engine of the tests; Qt lists the engines once, at the first look.
    QCoreApplication::addLibraryPath(QStringLiteral(VELNOR_BUILD_DIR "/tests/plugins"));
    static PageRecorder recorder;
    for (const char *scheme : {"http", "https"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &recorder, "open");
}

QString homeFolder()
{
    return homePath;
}

QStringList openedPages()
{
    return pages;
}

QMessageBox *visibleAlert(const QString &text)
{
    for (QWidget *widget : QApplication::allWidgets()) {
        auto *alert = qobject_cast<QMessageBox *>(widget);
        if (alert && alert->isVisible() && alert->text() == text)
            return alert;
    }
    return nullptr;
}

bool clickButton(QMessageBox *alert, const QString &title)
{
    for (QAbstractButton *button : alert->buttons()) {
        if (button->text() == title) {
            button->click();
            return true;
        }
    }
    return false;
}

} // namespace apptest
