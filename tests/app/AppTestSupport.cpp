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
QStringList pages;

} // namespace

void PageRecorder::open(const QUrl &url)
{
    pages.append(url.toString());
}

void isolateProcess()
{
    if (home)
        return;
    home = new QTemporaryDir;
    for (const char *folder : {"config", "data", "cache", "runtime"})
        QDir(home->path()).mkpath(QLatin1String(folder));
    QFile::setPermissions(home->filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home->filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home->filePath(QStringLiteral("data"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home->filePath(QStringLiteral("cache"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home->filePath(QStringLiteral("runtime"))));
    configureApplication(*qApp);
    // The recording speech engine of the tests; Qt lists the engines once, at the first look.
    QCoreApplication::addLibraryPath(QStringLiteral(VELNOR_BUILD_DIR "/tests/plugins"));
    static PageRecorder recorder;
    for (const char *scheme : {"http", "https"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &recorder, "open");
}

QString homeFolder()
{
    return home ? home->path() : QString();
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
