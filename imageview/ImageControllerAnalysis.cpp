// The viewer's star selection, the pixel readout, following the selected star from frame to frame,
// and the analysis views: star detail, FWHM/HFD/peak history, drift graph and Bahtinov panel.
#include "imageview/ImageController.h"

#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "imageview/ViewerPictures.h"
#include "ui/HideOnDeactivate.h"

#include "ui_BahtinovPanel.h"
#include "ui_DriftPanel.h"
#include "ui_ImageViewer.h"

#include <QLocale>

#include <cmath>

namespace {

// The trim runs before the new value is pushed, so a list holds at most 101 values.
constexpr size_t maxMetrics = 101; // FWHM, HFD and peak values kept
constexpr size_t maxDrift = 201;   // star positions kept

// Zero and negative measurements read "N/A"; updateStarMetrics keeps 0 as the shown number for the
// same case.
QString measurement(double v)
{
    return v > 0 ? QLocale().toString(v, 'f', 2) : QStringLiteral("N/A");
}

// Turns canvas points into image pixels, as the zoom counts image pixels per point: at zoom 2 the
// point (100, 50) becomes the pixel position (200, 100).
QPointF scaled(QPointF p, double zoom)
{
    return {p.x() * zoom, p.y() * zoom};
}

} // namespace

// The model's probes take a position whose row is counted from its top edge; the pixel under a
// position y (counted up from the bottom) is the one whose top edge lies at floor(y) + 1.
std::optional<PixelValue> ImageController::pixelUnder(const Image &image, QPointF imagePixels) const
{
    // A position y of 10.4 lies in the row whose top edge is at 11, so 11.4 is passed on.
    return image.pixelValue(imagePixels.x(), imagePixels.y() + 1);
}

// The FWHM, HFD and peak lists must be emptied together: updateStarMetrics trims all three by the
// length of the first.
void ImageController::resetHistories()
{
    m_driftHistory.clear();
    m_fwhmHistory.clear();
    m_hfdHistory.clear();
    m_peakHistory.clear();
}

void ImageController::selectStar(QPointF point)
{
    const auto image = current();
    if (!image)
        return;
    resetHistories();
    const QPointF p = scaled(point, m_zoom);
    // What frameDigest finds replaces the clicked point. Finding nothing drops the earlier
    // selection too, instead of leaving its marker on a star that was not clicked.
    m_selectedStar = image->frameDigest(p.x(), p.y());
    if (!m_selectedStar) {
        clearSelection();
    } else {
        m_ui->clickableView->pointMarker = m_selectedStar;
        m_ui->clickableView->frameMarker.reset();
        // Metrics come before the detail, which takes m_shownFwhm and m_shownHfd from them. The
        // drift history gets no entry here; its first comes with the next followed frame.
        updateStarMetrics();
        updateStarDetail();
    }
    m_ui->clickableView->update();
}

// Runs for each report of a drag, finished or not. Removing the point marker is what makes
// followSelectedStar give up the star at the next frame, since it starts from that marker.
void ImageController::selectFrame(bool finished, QRectF rect)
{
    if (!current())
        return;
    resetHistories();
    // The marker is kept in image pixels, so it stays valid when the zoom changes: at zoom 0.5 a
    // rectangle 80 points wide is stored as 40 pixels.
    const QRectF r(scaled(rect.topLeft(), m_zoom), QSizeF(rect.width() * m_zoom, rect.height() * m_zoom));
    m_ui->clickableView->frameMarker = r;
    m_ui->clickableView->pointMarker.reset();
    auto whole = [](double v) {
        return QString::number(qint64(std::trunc(v)));
    };
    // The second pair is the width and height, not the opposite corner.
    m_ui->selectedPixelField->setText(
            QStringLiteral("[%1, %2] → [%3, %4]").arg(whole(r.x()), whole(r.y()), whole(r.width()), whole(r.height())));
    // The search waits for the end of the drag, so that unfinished rectangles start none.
    if (finished && m_bahtinovPanel->isVisible())
        updateBahtinov();
    m_ui->clickableView->update();
}

// Does not repaint the canvas; selectStar and deselected do that afterwards. The histories stay
// until the next selection empties them.
void ImageController::clearSelection()
{
    m_ui->clickableView->pointMarker.reset();
    m_ui->clickableView->frameMarker.reset();
    m_selectedStar.reset();
    for (QLabel *field : {m_ui->fwhmField, m_ui->hfdField, m_ui->peakField})
        field->setText(QStringLiteral("--"));
    // These go to 0 along with the "--" texts, or a later star without a measurement would repeat
    // the values of the previous one.
    m_shownFwhm = m_shownHfd = 0;
    m_shownPeak = 0;
    m_ui->detailImageView->clear();
}

void ImageController::showPixelValue(QPointF point)
{
    const auto image = current();
    if (!image)
        return;
    const QPointF p = scaled(point, m_zoom);
    const auto v = pixelUnder(*image, p);
    if (!v)
        return;
    QString value;
    // Three values are shown as a triple; otherwise the first one is shown, and an empty list
    // leaves nothing after the arrow.
    if (v->value.size() == 3)
        value = QStringLiteral("(%1, %2, %3)").arg(v->value[0]).arg(v->value[1]).arg(v->value[2]);
    else if (!v->value.empty())
        value = QString::number(v->value[0]);
    m_ui->selectedPixelField->setText(
            QStringLiteral("[%1, %2] → %3").arg(qint64(std::trunc(p.x()))).arg(qint64(std::trunc(p.y()))).arg(value));
}

// Looks for the star in a new image near the canvas's point marker, which holds the position found
// in the previous frame, so a slowly drifting star is followed step by step.
void ImageController::followSelectedStar(Image &image)
{
    ClickableView *canvas = m_ui->clickableView;
    if (!canvas->pointMarker) {
        m_selectedStar.reset();
        m_ui->detailImageView->clear();
    } else {
        m_selectedStar = image.frameDigest(std::round(canvas->pointMarker->x()), std::round(canvas->pointMarker->y()));
    }
    // Without a star, a rectangle on the canvas is kept and searched again in the new image; with
    // neither, the whole selection is cleared.
    if (!m_selectedStar) {
        if (!canvas->frameMarker)
            clearSelection();
        else if (m_bahtinovPanel->isVisible())
            updateBahtinov();
        return;
    }
    canvas->pointMarker = m_selectedStar;
    canvas->frameMarker.reset();
    canvas->update();
    if (m_driftHistory.size() >= maxDrift)
        m_driftHistory.erase(m_driftHistory.begin());
    m_driftHistory.push_back(*m_selectedStar);
    updateStarMetrics();
    updateStarDetail();
    // The history grows even while the panel is hidden. showDrift draws nothing itself, so an
    // opened panel is filled by the next followed frame.
    if (m_driftPanel->isVisible())
        updateDriftGraph();
}

// Adds one entry to each metric history per call, measured or not, which keeps the three lists
// equally long.
void ImageController::updateStarMetrics()
{
    const auto image = current();
    if (!image || !m_selectedStar)
        return;
    const QPointF s = *m_selectedStar;
    // The first element is the FWHM and the second the HFD. An empty result leaves the fields and
    // the shown values untouched.
    if (const auto m = image->psf(s.x(), s.y())) {
        m_shownFwhm = std::max(0.0, (*m)[0]);
        m_shownHfd = std::max(0.0, (*m)[1]);
        m_ui->fwhmField->setText(measurement((*m)[0]));
        m_ui->hfdField->setText(measurement((*m)[1]));
        // The 3 x 3 pixels around the star's own pixel (see pixelUnder).
        m_shownPeak = image->peakValue(s.x(), s.y() + 1);
        m_ui->peakField->setText(integerString(m_shownPeak));
    }
    // A frame without a measurement repeats the previous values.
    if (m_fwhmHistory.size() >= maxMetrics) {
        m_fwhmHistory.erase(m_fwhmHistory.begin());
        m_hfdHistory.erase(m_hfdHistory.begin());
        m_peakHistory.erase(m_peakHistory.begin());
    }
    m_fwhmHistory.push_back(m_shownFwhm);
    m_hfdHistory.push_back(m_shownHfd);
    m_peakHistory.push_back(m_shownPeak);
    m_ui->psfImageView->setPixmap(
            QPixmap::fromImage(metricsHistoryPicture(m_fwhmHistory, m_hfdHistory, m_peakHistory)));
}

// No star clears the view, whereas a display picture that is not built yet leaves the previous
// detail on show.
void ImageController::updateStarDetail()
{
    const auto image = current();
    if (!image || !m_selectedStar) {
        m_ui->detailImageView->clear();
        return;
    }
    const QImage display = image->cachedDisplayImage();
    if (display.isNull())
        return;
    StarDetail detail;
    detail.star = *m_selectedStar;
    detail.profile = defaults().boolDefault(QStringLiteral("showStarProfile"), false);
    detail.fwhm = m_shownFwhm;
    detail.hfd = m_shownHfd;
    // The probe holds its own reference to the image, so its levels come from the same image as
    // the display picture. Going through pixelUnder keeps the row rule the same as in the pixel
    // readout.
    detail.level8 = [image, this](qint64 x, qint64 y) -> std::optional<qint64> {
        if (const auto v = pixelUnder(*image, QPointF(double(x), double(y))))
            return v->level8;
        return std::nullopt;
    };
    m_ui->detailImageView->setPixmap(QPixmap::fromImage(starDetailPicture(display, detail)));
}

void ImageController::updateDriftGraph()
{
    const DriftGraph graph = driftGraph(m_driftHistory);
    m_driftUi->driftImageView->setPixmap(QPixmap::fromImage(graph.picture));
    m_driftUi->driftAXField->setText(QStringLiteral("X ") + QLocale().toString(graph.slopeX, 'f', 4));
    m_driftUi->driftBXField->setText(QStringLiteral("Y ") + QLocale().toString(graph.slopeY, 'f', 4));
}

// Checks everything runBahtinov relies on, so searches have to be started through here.
void ImageController::updateBahtinov()
{
    const auto image = current();
    if (!image || image->cachedDisplayImage().isNull() || !m_ui->clickableView->frameMarker)
        return;
    // One search at a time; a request meanwhile runs once more with the latest rectangle.
    if (m_bahtinovRunning) {
        // Five requests during one search lead to a single further run, not five.
        m_bahtinovAgain = true;
        return;
    }
    runBahtinov();
}

void ImageController::runBahtinov()
{
    const auto image = current();
    // Dereferenced unchecked, as updateBahtinov has just tested the marker. The copy is what the
    // worker uses, since the canvas belongs to the GUI thread.
    const QRectF rect = *m_ui->clickableView->frameMarker;
    m_bahtinovRunning = true;
    runOffGui(
            this, [image, rect] { return image->bahtinovFocus(rect.x(), rect.y(), rect.width(), rect.height()); },
            [this, image, rect](BahtinovResult lines) {
                // Must be cleared before updateBahtinov below, which would otherwise only note
                // another repeat and start nothing.
                m_bahtinovRunning = false;
                if (!lines.message.isEmpty() && VELNOR::sharedInstance())
                    VELNOR::sharedInstance()->logMessage(lines.message, std::nullopt, false);
                if (std::exchange(m_bahtinovAgain, false)) {
                    // Lines found for an outdated request are not drawn. If the rectangle has gone
                    // meanwhile, this call returns without a search.
                    updateBahtinov();
                } else if (image == current() && m_ui->clickableView->frameMarker == rect) {
                    const BahtinovReadout readout =
                            bahtinovReadout(lines, defaults().doubleDefault(QStringLiteral("aperture"), 0),
                                            defaults().doubleDefault(QStringLiteral("focalLength"), 0),
                                            defaults().doubleDefault(QStringLiteral("pixelSize"), 0) *
                                                    double(defaults().integerDefault(QStringLiteral("binning"), 1)));
                    // When nothing is found, the unit and critical zone fields keep their text and
                    // the picture is drawn with an empty result.
                    const QColor colour = readout.inFocus ? greenColor() : redColor();
                    m_bahtinovUi->focusErrorField->setText(readout.error);
                    if (readout.found) {
                        m_bahtinovUi->focusErrorUnitField->setText(readout.unit);
                        m_bahtinovUi->cfzField->setText(readout.cfz);
                    }
                    const QString style = QStringLiteral("color: %1;").arg(colour.name());
                    m_bahtinovUi->focusErrorField->setStyleSheet(style);
                    m_bahtinovUi->focusErrorUnitField->setStyleSheet(style);
                    m_bahtinovUi->bahtinovImageView->setPixmap(QPixmap::fromImage(bahtinovPicture(
                            image->cachedDisplayImage(), rect, readout.found ? lines : BahtinovResult{}, colour)));
                }
                // Comes last, so that a repeat started above already counts as running work.
                emitIfIdle();
            });
}

// The setting is read at each showing, so a change takes effect the next time a panel is opened.
void ImageController::showPanel(QWidget *panel)
{
    setHidesOnDeactivate(panel, defaults().boolDefault(QStringLiteral("hidePanels"), true));
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void ImageController::showDrift()
{
    showPanel(m_driftPanel);
}

void ImageController::showBahtinov()
{
    showPanel(m_bahtinovPanel);
    // A rectangle finished while the panel was hidden has not been searched yet, so it is done
    // now.
    if (m_ui->clickableView->frameMarker)
        updateBahtinov();
}

void ImageController::selectedWithPoint(QPointF point)
{
    selectStar(point);
}

void ImageController::draggedWithRect(QRectF rect, bool finished)
{
    selectFrame(finished, rect);
}

void ImageController::deselected()
{
    clearSelection();
    m_ui->clickableView->update();
}

void ImageController::movedWithPoint(QPointF point)
{
    showPixelValue(point);
}

void ImageController::exited()
{
    // This also replaces the rectangle's coordinates that selectFrame wrote into the same field.
    m_ui->selectedPixelField->setText(QStringLiteral("--"));
}
