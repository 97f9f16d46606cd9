/*
 * Checks on the real screen that an image viewer is in front and paints the frame it holds. The
 * full round takes a frame, waits for the controller to settle, closes the window, takes another
 * and reopens the viewer by its button. At both showings it grabs the window repeatedly and
 * correlates the grab with the image's display picture. The waits come before the checks because
 * frames and paints arrive asynchronously, and the last grab is saved whether or not it matched.
 */
#include "tests/imageview/ViewerScreen.h"

#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollArea>

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

namespace viewerscreen {

double canvasCorrelation(const QImage &shot, const ImageController &viewer, const QImage &picture)
{
    QWidget *window = viewer.window();
    const ClickableView *canvas = viewer.clickableView();
    const QWidget *viewport = viewer.scrollView()->viewport();
    // Everything is brought into window coordinates, which are also used as pixel positions in the
    // grab, so one shot pixel must correspond to one window point.
    const QRect canvasArea(canvas->mapTo(window, QPoint(0, 0)), canvas->frameSize().toSize());
    const QRect shown = canvasArea & QRect(viewport->mapTo(window, QPoint(0, 0)), viewport->size()) &
                        QRect(QPoint(0, 0), shot.size());
    if (shown.isEmpty() || picture.isNull())
        return 0;
    const QImage seen = shot.convertToFormat(QImage::Format_Grayscale8);
    // The picture drawn to the canvas's frame as a plain painter draws it: at the zooms of these
    // tests the canvas samples the picture without smoothing, so a noisy frame lines up pixel for
    // pixel.
    QImage drawn(canvasArea.size(), QImage::Format_RGB32);
    // A new QImage holds undefined pixels, and a fractional frame may leave the last row or column
    // partly uncovered.
    drawn.fill(Qt::black);
    {
        // The block ends the painter before the image is converted.
        QPainter painter(&drawn);
        const QSizeF frame = canvas->frameSize();
        painter.setTransform(QTransform::fromScale(frame.width() / picture.width(), frame.height() / picture.height()));
        painter.drawImage(QPointF(0, 0), picture);
    }
    const QImage expected = drawn.convertToFormat(QImage::Format_Grayscale8);
    // Pearson's correlation of the two grey levels over the shown part.
    double sumA = 0, sumB = 0, sumAA = 0, sumBB = 0, sumAB = 0;
    const double n = double(shown.width()) * shown.height();
    // QRect's bottom() and right() are the last row and column inside it, hence <= in both loops.
    for (int y = shown.top(); y <= shown.bottom(); ++y) {
        const uchar *a = seen.constScanLine(y);
        // A scrolled canvas begins above or left of the viewport, so its origin can be negative:
        // with top at -40, window row 10 is compared with canvas row 50.
        const uchar *b = expected.constScanLine(y - canvasArea.top());
        for (int x = shown.left(); x <= shown.right(); ++x) {
            const double va = a[x], vb = b[x - canvasArea.left()];
            sumA += va;
            sumB += vb;
            sumAA += va * va;
            sumBB += vb * vb;
            sumAB += va * vb;
        }
    }
    // Both terms lack the division by n, which cancels in the quotient. For greys {0, 10} against
    // {0, 20} the covariance is 200 - 10 * 20 / 2 = 100, the spread sqrt(50 * 200) = 100, and the
    // result 1.
    const double covariance = sumAB - sumA * sumB / n;
    const double spread = std::sqrt((sumAA - sumA * sumA / n) * (sumBB - sumB * sumB / n));
    // An evenly coloured area has no variance, so a blank canvas gives 0 instead of a division by
    // zero. A NaN from rounding below zero also fails the comparison and gives 0.
    return spread > 0 ? covariance / spread : 0;
}

double grabShownImage(ImageController &viewer, const QString &artifact)
{
    const std::shared_ptr<Image> image = viewer.current();
    // The picture is fetched once, so all grabs are measured against the same frame. With no
    // current image it stays null, the correlation stays 0 and the wait runs to its limit.
    const QImage picture = image ? image->displayImage() : QImage();
    QImage shot;
    double correlation = 0;
    testsupport::waitFor([&] {
        shot = testsupport::grabWindow(viewer.window());
        correlation = canvasCorrelation(shot, viewer, picture);
        return correlation > 0.9;
    });
    shot.save(testsupport::artifactFolder() + QLatin1Char('/') + artifact);
    return correlation;
}

bool inFront(QWidget *window)
{
    // Only the middle point is tested, so a window overlapping just a corner does not count as
    // covering it.
    return QApplication::topLevelAt(window->geometry().center()) == window;
}

std::shared_ptr<Image> checkViewerRound(ImageController &viewer, const std::function<void()> &takeFrame,
                                        QAbstractButton *viewerButton, const QString &name)
{
    takeFrame();
    // The viewer should hold no image when the round begins, since an earlier one would satisfy
    // this wait before the new frame arrives.
    if (!testsupport::waitFor([&] { return viewer.current() && !viewer.isBusy(); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "no frame reached the viewer";
        return nullptr;
    }
    // Holding the first image keeps its address from being reused, so the later pointer comparison
    // reliably tells the second frame from it.
    const std::shared_ptr<Image> first = viewer.current();
    EXPECT_TRUE(viewer.window()->isVisible());
    EXPECT_TRUE(testsupport::waitFor([&] { return inFront(viewer.window()); }))
            << "the viewer is behind another window";
    EXPECT_GT(grabShownImage(viewer, name + QStringLiteral("-viewer-first-frame.png")), 0.9)
            << "the screen does not show the frame";

    // The user closes the viewer: the next frame reaches it without opening it again.
    viewer.window()->close();
    takeFrame();
    if (!testsupport::waitFor([&] { return viewer.current() != first && !viewer.isBusy(); },
                              std::chrono::seconds(60))) {
        ADD_FAILURE() << "the second frame did not reach the viewer";
        return first;
    }
    // Checked only after the second frame has arrived and the viewer is idle, when a reopening
    // caused by it would show.
    EXPECT_FALSE(viewer.window()->isVisible()) << "a later frame reopened the viewer the user closed";

    // The panel's button shows it again, in front, with the latest frame.
    if (!viewerButton) {
        ADD_FAILURE() << "the panel has no viewer button";
        return first;
    }
    viewerButton->click();
    EXPECT_TRUE(viewer.window()->isVisible());
    EXPECT_TRUE(testsupport::waitFor([&] { return inFront(viewer.window()); }))
            << "the viewer is behind another window";
    EXPECT_GT(grabShownImage(viewer, name + QStringLiteral("-viewer-shown-again.png")), 0.9)
            << "the screen does not show the latest frame";
    return first;
}

} // namespace viewerscreen
