#pragma once

#include "tests/support/Wait.h" // waitFor, which tests of Qt code take from here

#include <QImage>
#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace testsupport {

// Where tests put what a person may want to look at afterwards (screenshots, logs):
// $VELNOR_TEST_LOGS when set, else <build>/test-logs.
QString artifactFolder();

// Number of distinct colours in an image (capped at `cap`): a blank picture has one.
int distinctColours(const QImage &image, int cap = 64);

// A window's picture as the screen shows it now (an X display: the suite's Xvfb).
QImage grabWindow(QWidget *window);
// A shown window's picture: shows and raises it, grabs it until it has at least `colours` distinct
// colours (or `timeout` passed) and saves the last grab as `artifact` in artifactFolder(). Whether
// the picture was painted (the colour count reached).
struct Screenshot
{
    QImage image;
    bool painted = false;
};
Screenshot showAndGrab(QWidget *window, const QString &artifact, int colours = 24,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The part of a window's picture `shot` that `widget`, inside `window`, covers.
QImage windowPart(const QImage &shot, QWidget *widget, QWidget *window);

// Number of open file descriptors of this process.
int openFileDescriptors();

} // namespace testsupport
