// The viewer's zoom ladder and fit, rotation, mirroring and corner inspection, and opening and
// saving image files.
#include "imageview/ImageController.h"

#include "bus/Dispatch.h"

#include "ui_ImageViewer.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QImageWriter>
#include <QMessageBox>
#include <QSaveFile>
#include <QScrollBar>
#include <QTimer>

namespace {

constexpr double minimumZoom = 0.25; // image pixels per point: four times enlarged
// At 8, one point covers eight image pixels in each direction.
constexpr double maximumZoom = 8;

// Which of the zoom-to-fit and actual-size buttons are on after a zoom action.
enum ZoomButtons { NeitherOn = 0, ActualSizeOn = 1, FitOn = 2 };

} // namespace

// Hands the canvas the picture it already holds, so that a changed zoom, turn or flip is applied
// without a new render.
void ImageController::updateCanvasTransform()
{
    showDisplayPicture(m_ui->clickableView->image());
}

double ImageController::fitZoom(QSize picture, double margin) const
{
    const QSizeF frame = m_ui->scrollView->size();
    double a = picture.width(), b = picture.height();
    // The rotation is 0, 90 or -90, so any turn swaps the sides.
    if (m_rotation != 0)
        std::swap(a, b);
    // The larger ratio wins so that both sides fit: 4000 x 3000 in a 1010 x 610 frame with margin
    // 10 gives 4 and 5, hence 5. The result is not held to the zoom limits above.
    return std::max(a / (frame.width() - margin), b / (frame.height() - margin));
}

// Also switches fit mode on, which lets windowDidResize fit again until zoomTo ends it.
void ImageController::fitImage(QSize picture, double margin)
{
    m_zoomToFit = true;
    m_zoom = fitZoom(picture, margin);
}

// On false the zoom and the fit mode are unchanged.
bool ImageController::fitShownImage()
{
    const auto image = current();
    const QImage display = image ? image->cachedDisplayImage() : QImage();
    if (display.isNull())
        return false;
    fitImage(display.size(), 10);
    return true;
}

void ImageController::setZoomButtonStates(int buttons)
{
    // Like the Bayer choice, the states follow 0.1 s after the action.
    QTimer::singleShot(100, this, [this, buttons] {
        m_ui->zoomToFitButton->setChecked(buttons & FitOn);
        m_ui->actualSizeButton->setChecked(buttons & ActualSizeOn);
    });
}

// Changes the zoom around a fixed image position. From zoom 2 to 1, a middle at canvas point (300,
// 200) is pixel (600, 400), which is then scrolled back to the middle as point (600, 400).
void ImageController::zoomTo(double newZoom, int buttons)
{
    ClickableView *canvas = m_ui->clickableView;
    QWidget *viewport = m_ui->scrollView->viewport();
    const QPointF middle(viewport->width() / 2.0, viewport->height() / 2.0);
    // The point to keep in the middle, in image pixels: the selected star, or what is in the
    // middle of the visible area now.
    const QPointF anchor =
            m_selectedStar ? *m_selectedStar : canvas->unrotatedPoint(canvas->mapFrom(viewport, middle)) * m_zoom;
    // The anchor had to be computed with the old zoom, before this assignment.
    m_zoom = newZoom;
    m_zoomToFit = false;
    // Must precede the scrolling: the target position and the scroll bar ranges depend on the
    // canvas at its new zoom. Near an edge the bars stop at their range, so the anchor may end up
    // off the middle.
    updateCanvasTransform();
    const QPointF target = canvas->toWidget(canvas->rotatedPoint(anchor / m_zoom));
    m_ui->scrollView->horizontalScrollBar()->setValue(int(std::lround(target.x() - middle.x())));
    m_ui->scrollView->verticalScrollBar()->setValue(int(std::lround(target.y() - middle.y())));
    setZoomButtonStates(buttons);
}

// Enlarging halves the number. Starting from a fitted zoom of 5 it gives 2.5, so the steps need
// not be powers of two.
void ImageController::zoomInAction()
{
    zoomTo(std::max(minimumZoom, m_zoom / 2), NeitherOn);
}

void ImageController::zoomOutAction()
{
    zoomTo(std::min(maximumZoom, m_zoom * 2), NeitherOn);
}

void ImageController::zoomActualSizeAction()
{
    zoomTo(1, ActualSizeOn);
}

void ImageController::zoomToFitAction()
{
    if (fitShownImage())
        updateCanvasTransform();
    // Set without an image as well, so the fit button still ends up on.
    setZoomButtonStates(FitOn);
}

// A zoom chosen by hand is left alone when the window changes size.
void ImageController::windowDidResize()
{
    if (m_zoomToFit && fitShownImage())
        updateCanvasTransform();
}

void ImageController::inspectCornersAction()
{
    const bool on = m_ui->inspectCornersButton->isChecked();
    // Corners are inspected at the fitted zoom, and disabling the buttons below keeps it there.
    // Leaving the mode does not bring back the earlier zoom.
    if (on)
        zoomToFitAction();
    enableZoomButtons(!on);
    m_ui->clickableView->inspectCornersState = on;
    updateCanvasTransform();
}

void ImageController::flipHorizontallyAction()
{
    m_flipHorizontally = m_ui->flipHorizontallyButton->isChecked();
    updateCanvasTransform();
}

void ImageController::flipVerticallyAction()
{
    m_flipVertically = m_ui->flipVerticallyButton->isChecked();
    updateCanvasTransform();
}

void ImageController::rotateCWAction()
{
    rotate(m_ui->rotateCWButton, m_ui->rotateCCWButton, -90);
}

void ImageController::rotateCCWAction()
{
    rotate(m_ui->rotateCCWButton, m_ui->rotateCWButton, 90);
}

// Turns do not add up: releasing the pressed button returns to 0, and switching from one button to
// the other goes straight from -90 to 90. The rotation must be set before the fit, because fitZoom
// swaps the sides by it.
void ImageController::rotate(QAbstractButton *pressed, QAbstractButton *other, int degrees)
{
    other->setChecked(false);
    m_rotation = pressed->isChecked() ? degrees : 0;
    // A fit first, so that the turned picture is made once.
    if (m_zoomToFit)
        fitShownImage();
    updateCanvasTransform();
}

// ---------------------------------------------------------------------------------------------
// Files

void ImageController::showAlert(const QString &informative)
{
    // open() returns at once, so the box lives on the heap and deletes itself when closed.
    auto *alert = new QMessageBox(QMessageBox::Critical, QStringLiteral("Failed"), QStringLiteral("Failed"),
                                  QMessageBox::Ok, m_window);
    alert->setInformativeText(informative);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

void ImageController::loadAction()
{
    auto *panel = new QFileDialog(m_window);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Select image"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // A cancelled dialog emits no fileSelected, so nothing is loaded.
    connect(panel, &QFileDialog::fileSelected, this, &ImageController::loadFile);
    panel->open();
}

void ImageController::loadFile(const QString &path)
{
    // Raised before the worker starts, so isBusy() is true as soon as this returns. It is a count
    // because loads and saves may overlap.
    ++m_fileJobs;
    runOffGui(
            this,
            [path]() -> std::optional<std::shared_ptr<Image>> {
                const std::optional<QByteArray> bytes = readWholeFile(path);
                if (!bytes)
                    return std::nullopt;
                // The format is the path's extension; a path without a "." gives itself.
                const qsizetype dot = path.lastIndexOf(u'.');
                // "m31.fits" gives ".fits".
                const QString format = QStringLiteral(".") + (dot < 0 ? path : path.mid(dot + 1));
                return std::make_shared<Image>(*bytes, format);
            },
            [this, path](std::optional<std::shared_ptr<Image>> image) {
                // Lowered before emitIfIdle, or this job would still count as running. setCurrent
                // also comes first, so a render it starts holds the signal back.
                --m_fileJobs;
                if (image)
                    setCurrent(*image);
                else
                    showAlert(QStringLiteral("Failed to load image from ") + path);
                emitIfIdle();
            });
}

void ImageController::saveAction()
{
    auto *panel = new QFileDialog(m_window);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Save image"));
    panel->setNameFilter(QStringLiteral("JPEG image (*.jpeg)"));
    // A typed name without an extension gets this one: "moon" becomes "moon.jpeg".
    panel->setDefaultSuffix(QStringLiteral("jpeg"));
    panel->selectFile(QStringLiteral("preview.jpeg"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &QFileDialog::fileSelected, this, &ImageController::saveFile);
    panel->open();
}

void ImageController::saveFile(const QString &path)
{
    // The displayed picture: stretched, debayered and balanced, without turns or markers.
    const auto image = current();
    const QImage display = image ? image->cachedDisplayImage() : QImage();
    if (display.isNull())
        return;
    enum class Outcome { Written, NoData, Failed };
    ++m_fileJobs;
    runOffGui(
            this,
            [display, path] {
                // Encoded in memory first, so a failed encoding never touches the target file.
                QByteArray bytes;
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::WriteOnly);
                if (!QImageWriter(&buffer, "jpeg").write(display) || bytes.isEmpty())
                    return Outcome::NoData;
                // QSaveFile replaces the target only on commit, so a failed write leaves an
                // existing file as it was.
                QSaveFile file(path);
                if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
                    return Outcome::Failed;
                return Outcome::Written;
            },
            [this, path](Outcome outcome) {
                --m_fileJobs;
                if (outcome == Outcome::Failed)
                    showAlert(QStringLiteral("Failed to save image to ") + path);
                emitIfIdle();
            });
}
