#pragma once

// What the launch restores and the quit saves of a window: its toolbar's display mode, its
// background colour and its frame, and how a window is brought to the front.

#include <QColor>
#include <QString>

class QToolBar;
class QWidget;

// A toolbar's display mode as the settings store it: 0 default, 1 icon and label, 2 icon only,
// 3 label only.
int toolbarDisplayMode(const QToolBar *toolbar);
// Sets the display mode; a mode outside 0 to 3 gives icon only (2), the application's default.
void setToolbarDisplayMode(QToolBar *toolbar, qint64 mode);
// The first toolbar of a window, or null.
QToolBar *toolbarOf(const QWidget *window);

// The system's window background, and a window's own.
QColor systemWindowBackground();
QColor windowBackground(const QWidget *window);
void setWindowBackground(QWidget *window, const QColor &color);

// Shows the window, brings it to the front and makes it the active one.
void showWindow(QWidget *window);
// Shows the window (out of the dock when it was minimized) and brings it to the front, leaving the
// keyboard where it is.
void bringForward(QWidget *window);

// A window's frame kept in the settings under `key` from one run to the next; a stored frame that
// no screen shows any more is not used.
void restoreWindowFrame(QWidget *window, const QString &key);
void saveWindowFrame(const QWidget *window, const QString &key);
