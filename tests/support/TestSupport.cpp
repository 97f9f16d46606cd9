/*
 * Takes pictures of widgets for tests, measures and stores them, and counts the process's open
 * file descriptors. showAndGrab joins most of it: it shows a window, repeats grabWindow and
 * distinctColours through waitFor until enough colours appear, and saves the last picture in
 * artifactFolder.
 */
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QWidget>

namespace testsupport {

QString artifactFolder()
{
    QString folder = qEnvironmentVariable("VELNOR_TEST_LOGS");
    if (folder.isEmpty())
        folder = QStringLiteral(VELNOR_BUILD_DIR "/test-logs");
    QDir().mkpath(folder);
    return folder;
}

QImage grabWindow(QWidget *window)
{
    return QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
}

Screenshot showAndGrab(QWidget *window, const QString &artifact, int colours, std::chrono::milliseconds timeout)
{
    window->show();
    window->raise();
    window->activateWindow();
    Screenshot shot;
    shot.painted = waitFor(
            [&] {
                shot.image = grabWindow(window);
                return distinctColours(shot.image, colours) >= colours;
            },
            timeout);
    // The picture is saved even when the wait ran out, so a failed test leaves something to look
    // at.
    shot.image.save(artifactFolder() + QLatin1Char('/') + artifact);
    return shot;
}

QImage windowPart(const QImage &shot, QWidget *widget, QWidget *window)
{
    const qreal ratio = window->devicePixelRatio();
    // Widget geometry is in logical pixels, the picture in device pixels: at a ratio of 2, a
    // widget of 30x20 at (10, 5) is cut out as 60x40 at (20, 10).
    return shot.copy(QRect(widget->mapTo(window, QPoint(0, 0)) * ratio, widget->size() * ratio));
}

int distinctColours(const QImage &image, int cap)
{
    QSet<QRgb> colours;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            colours.insert(line[x]);
            if (colours.size() >= cap)
                return cap;
        }
    }
    return colours.size();
}

int openFileDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}

} // namespace testsupport
