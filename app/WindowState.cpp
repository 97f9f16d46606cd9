/*
 * Translates window and toolbar state between Qt and the values kept in the settings, and brings
 * windows to the front. toolbarDisplayMode and setToolbarDisplayMode convert in opposite
 * directions, as saveWindowFrame and restoreWindowFrame do for a window's geometry. Nothing is
 * cached: the functions read the widget, the application palette or defaults() at each call.
 */
#include "app/WindowState.h"

#include "bus/Settings.h"

#include <QApplication>
#include <QPalette>
#include <QScreen>
#include <QToolBar>
#include <QWidget>

int toolbarDisplayMode(const QToolBar *toolbar)
{
    switch (toolbar->toolButtonStyle()) {
    // Text beside the icon also counts as 1, so it comes back from the settings as text under the
    // icon.
    case Qt::ToolButtonTextUnderIcon:
    case Qt::ToolButtonTextBesideIcon: return 1;
    case Qt::ToolButtonIconOnly: return 2;
    case Qt::ToolButtonTextOnly: return 3;
    case Qt::ToolButtonFollowStyle: break;
    }
    return 0;
}

void setToolbarDisplayMode(QToolBar *toolbar, qint64 mode)
{
    static constexpr Qt::ToolButtonStyle styles[] = {Qt::ToolButtonFollowStyle, Qt::ToolButtonTextUnderIcon,
                                                     Qt::ToolButtonIconOnly, Qt::ToolButtonTextOnly};
    // Checked before indexing, as the number may be anything the settings hold: 3 gives text only,
    // 7 icon only.
    toolbar->setToolButtonStyle(mode >= 0 && mode <= 3 ? styles[mode] : Qt::ToolButtonIconOnly);
}

QToolBar *toolbarOf(const QWidget *window)
{
    return window ? window->findChild<QToolBar *>() : nullptr;
}

QColor systemWindowBackground()
{
    return QApplication::palette().color(QPalette::Window);
}

QColor windowBackground(const QWidget *window)
{
    return window->palette().color(QPalette::Window);
}

void setWindowBackground(QWidget *window, const QColor &color)
{
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, color);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

void showWindow(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

void bringForward(QWidget *window)
{
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
}

void restoreWindowFrame(QWidget *window, const QString &key)
{
    const QRect frame = defaults().object(key).toRect();
    if (!frame.isValid())
        return;
    for (const QScreen *screen : QGuiApplication::screens()) {
        // Any overlap is enough: beside a single screen 1920 wide at x = 0, a frame starting at x
        // = 1900 is used, and one starting at x = 1920 is not.
        if (screen->availableGeometry().intersects(frame)) {
            window->setGeometry(frame);
            return;
        }
    }
}

void saveWindowFrame(const QWidget *window, const QString &key)
{
    defaults().setObject(key, window->geometry());
}
