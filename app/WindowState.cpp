#include "app/WindowState.h"

#include <QApplication>
#include <QPalette>
#include <QToolBar>
#include <QWidget>

int toolbarDisplayMode(const QToolBar *toolbar)
{
    switch (toolbar->toolButtonStyle()) {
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
