/*
 * Applies the bound agent's camera, guide frame, process, statistics and star properties to the
 * panel. The changed method looks the property name up in a table and runs one reaction, which
 * writes to labels, graphs, canvas markers and panel fields; where a reaction alters what may be
 * used, updateControls follows. Guide frames take a longer path: image takes the viewer's lock,
 * the decoding runs on the global queue, and showReceivedImage displays the result on the GUI
 * thread and releases the lock. The set m_corrected, emptied by resetBinding, remembers which
 * items were already written back to the agent, so that a correction is not repeated for each
 * update.
 */
#include "panels/guider/GuiderUpdates.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderWindow.h"
#include "ui/Controls.h"
#include "ui/GraphView.h"
#include "ui/Images.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QTimer>

#include <cmath>
#include <optional>

namespace contract = velnor::contract;

namespace {

// The panel's controls are weak references and may be absent, so this helper and those after it
// accept null and do nothing.
void updatesShowNumber(QLabel *field, double value, int decimals)
{
    if (field)
        field->setText(GuiderWindow::numberLocale().toString(value, 'f', decimals));
}

void updatesShowText(QLabel *field, const QString &text)
{
    if (field)
        field->setText(text);
}

void updatesTextColor(QLabel *field, const std::optional<QColor> &color)
{
    if (!field)
        return;
    QPalette palette = field->palette();
    // Without a colour the label returns to the application's text colour for its widget class,
    // which undoes an earlier red or green.
    palette.setColor(QPalette::WindowText, color ? *color : QApplication::palette(field).color(QPalette::WindowText));
    field->setPalette(palette);
}

void updatesShowState(QLabel *label, const QImage &image)
{
    if (label)
        label->setPixmap(QPixmap::fromImage(image));
}

void updatesCheck(QAbstractButton *button, bool on)
{
    if (button)
        button->setChecked(on);
}

ClickableView *updatesCanvas(const GuiderAgentController &panel)
{
    return panel.imageController ? panel.imageController->clickableView() : nullptr;
}

// Decodes a guide frame (on the global queue) and hands it to the panel on the GUI thread; the
// viewer's lock, taken before, is released there even when the panel is gone meanwhile.
void updatesDecodeAndShow(QPointer<GuiderAgentController> panel, QPointer<ImageController> viewer,
                          const std::shared_ptr<BLOBItem> &item)
{
    // Decoding happens on the calling thread, before the switch to the GUI thread. A null item
    // gives a null image, which is still handed on, because showReceivedImage is also what
    // releases the lock.
    const std::shared_ptr<Image> image = item ? item->image() : nullptr;
    // The lambda captures local variables by reference, so this call has to wait until it has run.
    // The weak pointers are tested inside it, at the moment of use.
    syncMain([&] {
        if (panel)
            panel->updates().showReceivedImage(image);
        else if (viewer)
            viewer->unlock();
    });
}

} // namespace

GuiderUpdates::GuiderUpdates(GuiderAgentController &panel)
    : p(panel)
{}

bool GuiderUpdates::changed(const std::shared_ptr<Property> &property)
{
    using Reaction = void (GuiderUpdates::*)(const std::shared_ptr<Property> &);
    // Built once, at the first call, and shared by all instances; the member pointers are applied
    // to this object below. A new property needs an entry here, and a branch in deleted if its
    // removal matters.
    static const QHash<QString, Reaction> reactions = {
            {QStringLiteral("CCD_EXPOSURE"), &GuiderUpdates::exposure},
            {QStringLiteral("CCD_FRAME"), &GuiderUpdates::frame},
            {QStringLiteral("CCD_INFO"), &GuiderUpdates::sensor},
            {QStringLiteral("CCD_LENS"), &GuiderUpdates::lens},
            {QStringLiteral("CCD_BIN"), &GuiderUpdates::binning},
            {QStringLiteral("CCD_IMAGE"), &GuiderUpdates::image},
            {QStringLiteral("GUIDER_GUIDE_RA"), &GuiderUpdates::guidePort},
            {QLatin1String(contract::kStartProcess), &GuiderUpdates::process},
            {QLatin1String(contract::kGuiderStats), &GuiderUpdates::stats},
            {QLatin1String(contract::kGuiderSelection), &GuiderUpdates::selection},
    };
    const auto reaction = reactions.constFind(property->name);
    if (reaction == reactions.cend())
        return false;
    (this->*reaction.value())(property);
    return true;
}

bool GuiderUpdates::deleted(const std::shared_ptr<Property> &property)
{
    const QString &name = property->name;
    if (name == QLatin1String("CCD_EXPOSURE")) {
        // The controls follow at the next refresh.
        p.enableCameraControls = false;
    } else if (name == QLatin1String("CCD_FRAME")) {
        p.enableFrame = false;
        p.updateControls();
    } else if (name == QLatin1String("GUIDER_GUIDE_RA")) {
        p.enableGuideControls = false;
        p.updateControls();
    } else if (name == QLatin1String(contract::kStartProcess)) {
        for (QAbstractButton *button :
             {p.startExposurePreviewButton.data(), p.calibrateButton.data(), p.guideButton.data(), p.stopButton.data()})
            if (button)
                button->setEnabled(false);
        // An open record ends with the process property; stats writes no further rows once
        // recording() is false.
        if (p.recording())
            p.closeRecord();
    } else if (name == QLatin1String(contract::kGuiderSelection)) {
        if (ClickableView *canvas = updatesCanvas(p)) {
            // The marker is changed directly in the canvas, so a repaint has to be asked for.
            canvas->trackingMarker.reset();
            canvas->update();
        }
        p.updateControls();
    } else {
        return false;
    }
    return true;
}

void GuiderUpdates::resetBinding()
{
    // The next agent has not been told anything yet, so each correction may be sent once again.
    m_corrected.clear();
    // A new binding has seen no frame of its run yet, nor a dithering.
    p.fpsStart = 0;
    p.lastDithering = 0;
    m_viewerShown = false;
}

// --- camera -------------------------------------------------------------------------------------------

void GuiderUpdates::exposure(const std::shared_ptr<Property> &property)
{
    if (const std::shared_ptr<NumberItem> item = property->item<NumberItem>(QStringLiteral("EXPOSURE"))) {
        if (p.imagerProgressIndicator) {
            // The range is set before the value, so the value lands in the range of the present
            // exposure: with a target of 2, a value of 0.5 stands at a quarter.
            p.imagerProgressIndicator->setDoubleMinimum(0);
            p.imagerProgressIndicator->setDoubleMaximum(item->target());
            p.imagerProgressIndicator->setDoubleValue(item->value());
        }
        updatesShowState(p.imagerStateImage, imageForState(property->state()));
    }
    // The camera controls are enabled by the property's existence, even when its "EXPOSURE" item
    // is missing.
    p.enableCameraControls = true;
    p.updateControls();
}

void GuiderUpdates::frame(const std::shared_ptr<Property> &property)
{
    const std::optional<double> left = numberOf(*property, QStringLiteral("LEFT"));
    const std::optional<double> top = numberOf(*property, QStringLiteral("TOP"));
    const std::optional<double> width = numberOf(*property, QStringLiteral("WIDTH"));
    const std::optional<double> height = numberOf(*property, QStringLiteral("HEIGHT"));
    // The rectangle is taken over when all four items are present, so that the sides of two
    // different frames are not mixed.
    if (left && top && width && height) {
        const std::pair<double, qint64 *> values[] = {
                {*left, &p.frameLeft}, {*top, &p.frameTop}, {*width, &p.frameWidth}, {*height, &p.frameHeight}};
        // A number that wholeNumber does not convert leaves its field at the previous value.
        for (const auto &[value, field] : values)
            if (const std::optional<qint64> whole = wholeNumber(value))
                *field = *whole;
    }
    p.enableFrame = true;
    p.updateControls();
}

void GuiderUpdates::sensor(const std::shared_ptr<Property> &property)
{
    const std::optional<double> width = numberOf(*property, QStringLiteral("WIDTH"));
    const std::optional<double> height = numberOf(*property, QStringLiteral("HEIGHT"));
    const std::optional<double> pixel = numberOf(*property, QStringLiteral("PIXEL_SIZE"));
    if (!width || !height || !pixel)
        return;
    if (const std::optional<qint64> whole = wholeNumber(*width))
        p.ccdWidth = *whole;
    if (const std::optional<qint64> whole = wholeNumber(*height))
        p.ccdHeight = *whole;
    // A pixel size that is infinite or not a number is not stored; the scale below is then
    // computed from the size kept before.
    if (std::isfinite(*pixel))
        defaults().setObject(QStringLiteral("pixelSize"), *pixel);
    // Arcseconds per pixel, computed from the stored settings: a pixel size of 3.75 and a focal
    // length of 0.2 give 3.75 * 206 / 0.2 / 1000 = 3.8625. Since the focal length is part of it,
    // lens calls sensor again after its own update.
    p.scale = defaults().doubleDefault(QStringLiteral("pixelSize"), 1) * 206 /
              defaults().doubleDefault(QStringLiteral("guiderFocalLength"), 0.2) / 1000;
}

void GuiderUpdates::lens(const std::shared_ptr<Property> &property)
{
    // A camera that knows its lens teaches the panel; one that does not is told the stored lens,
    // once per binding and item (a camera that keeps reporting 0 is not written for ever).
    QList<QPair<QString, double>> corrections;
    const auto exchange = [&](const QString &item, const QString &key, double fallback) {
        const std::optional<double> value = numberOf(*property, item);
        // The result says whether the item exists, not whether its value was usable; the focal
        // length branch below relies on that.
        if (!value)
            return false;
        // The agent's numbers are a hundred times the stored ones: a reported 20 is stored as 0.2,
        // and a reported 0 with nothing stored for the aperture is answered with 0.08 * 100 = 8.
        if (*value > 0)
            defaults().setObject(key, *value / 100);
        else if (!m_corrected.contains(item))
            corrections.append({item, defaults().doubleDefault(key, fallback) * 100});
        return true;
    };
    exchange(QStringLiteral("APERTURE"), QStringLiteral("guiderAperture"), 0.08);
    // The new focal length is already stored when sensor runs, so the scale uses it. Without a
    // "CCD_INFO" property the scale waits for that property's own update.
    if (exchange(QStringLiteral("FOCAL_LENGTH"), QStringLiteral("guiderFocalLength"), 0.2))
        if (const std::shared_ptr<Property> info = p.agentProperty(QStringLiteral("CCD_INFO")))
            sensor(info); // the scale follows the focal length
    // Returning here without a connection leaves m_corrected alone, so the correction is tried
    // again at the next update.
    if (corrections.isEmpty() || !p.velnor())
        return;
    // Marked before the write, so the update that answers it does not set off another one. Both
    // items go out in one request.
    for (const auto &correction : corrections)
        m_corrected.insert(correction.first);
    p.velnor()->changeNumbers(property, corrections);
}

void GuiderUpdates::binning(const std::shared_ptr<Property> &property)
{
    keepBinning(*property, p.horizontalBin, p.verticalBin);
}

// --- guide frames ---------------------------------------------------------------------------------------

void GuiderUpdates::image(const std::shared_ptr<Property> &property)
{
    // Updates in any other state carry no finished frame for the viewer and leave the lock alone.
    if (property->state() != VELNOR_STATE_OK)
        return;
    const std::shared_ptr<BLOBItem> item = property->item<BLOBItem>(QStringLiteral("IMAGE"));
    if (!item)
        return;
    ImageController *viewer = p.imageController;
    // tryLock does not wait, so the GUI thread is not held up by a slow decode. The red frame rate
    // marks the dropped frame, and the next one shown restores the normal colour.
    if (!viewer || !viewer->tryLock()) {
        // The viewer still shows the frame before: this one is dropped, never queued.
        updatesTextColor(p.fpsField, systemRedColor());
        return;
    }
    // The lock stays taken until showReceivedImage has shown the frame.
    QPointer<GuiderAgentController> panel(&p);
    // The panel and the viewer are passed as weak pointers because either may be destroyed during
    // the decode; the shared pointer to the item keeps the frame data alive until then.
    QPointer<ImageController> guard(viewer);
    asyncGlobal([panel, guard, item] { updatesDecodeAndShow(panel, guard, item); });
}

void GuiderUpdates::decodeReceivedImage(const std::shared_ptr<BLOBItem> &item)
{
    // Takes the same path as image but on the caller's thread, and takes no lock. Since
    // showReceivedImage unlocks at the end, the caller must already hold the viewer's lock.
    updatesDecodeAndShow(QPointer<GuiderAgentController>(&p), p.imageController, item);
}

void GuiderUpdates::showReceivedImage(const std::shared_ptr<Image> &image)
{
    ImageController *viewer = p.imageController;
    if (!viewer)
        return;
    // The frame is shown before the unlock, so a new frame cannot be accepted while this one is
    // still being put up.
    viewer->showAgentFrame(image, m_viewerShown);
    updatesTextColor(p.fpsField, std::nullopt);
    viewer->unlock();
}

// --- guide port and process -------------------------------------------------------------------------------

void GuiderUpdates::guidePort(const std::shared_ptr<Property> &)
{
    p.enableGuideControls = true;
    p.updateControls();
}

void GuiderUpdates::process(const std::shared_ptr<Property> &property)
{
    // Busy is the one state that counts as running. While it lasts, the checked command button
    // follows "PHASE" in stats; any other state unchecks all five buttons here.
    if (property->state() == VELNOR_STATE_BUSY) {
        p.processInProgress = true;
    } else {
        p.processInProgress = false;
        for (QAbstractButton *button :
             {p.getExposurePreviewButton.data(), p.setFrameButton.data(), p.startExposurePreviewButton.data(),
              p.calibrateButton.data(), p.guideButton.data()})
            updatesCheck(button, false);
    }
    p.updateControls();
}

// --- statistics ------------------------------------------------------------------------------------------

void GuiderUpdates::stats(const std::shared_ptr<Property> &property)
{
    const auto number = [&](const char *item) {
        return numberOf(*property, QLatin1String(item));
    };

    // A delay counting down: its progress, a blink of the state image per tick, nothing else.
    const std::optional<double> left = number("DELAY");
    // The time left comes from the statistics, the full length from the settings; without both,
    // the update is treated as ordinary statistics.
    const std::shared_ptr<Property> settings = p.agentProperty(QLatin1String(contract::kGuiderSettings));
    const std::optional<double> whole = settings ? numberOf(*settings, QStringLiteral("DELAY")) : std::nullopt;
    if (left && whole && *left > 0) {
        ProgressIndicator *progress = p.imagerProgressIndicator;
        // The indicator holds the last value shown, so a repeated update with the same time left
        // does not blink the image again.
        if (progress && progress->doubleValue() == *left)
            return;
        if (progress) {
            progress->setDoubleMaximum(*whole);
            progress->setDoubleValue(*left);
        }
        // The busy image is replaced after half a second, and it is not shown when less than 1 is
        // left.
        if (*left >= 1 && p.imagerStateImage) {
            updatesShowState(p.imagerStateImage, imageForState(VELNOR_STATE_BUSY));
            QLabel *stateImage = p.imagerStateImage;
            // The label is also the timer's context object: if it is destroyed first, the call is
            // dropped and the captured pointer is not used.
            QTimer::singleShot(500, stateImage, [stateImage] { updatesShowState(stateImage, statusNoneImage()); });
        }
        return;
    }

    // Kept beyond the two labels, because the graph sample further down needs both corrections as
    // well.
    const std::optional<double> corrRA = number("CORR_RA");
    const std::optional<double> corrDec = number("CORR_DEC");
    if (corrRA)
        updatesShowText(p.corrRAGraphField, GuiderWindow::millisecondsText(*corrRA));
    if (corrDec)
        updatesShowText(p.corrDecGraphField, GuiderWindow::millisecondsText(*corrDec));

    // The RMSE in arcseconds with the camera's scale (in pixels while there is none).
    const double s = p.scale;
    if (const std::optional<double> rmse = number("RMSE_RA")) {
        updatesShowText(p.rmseRAField, GuiderWindow::rmseText(*rmse, s));
        updatesShowText(p.rmseRAGraphField, GuiderWindow::rmseText(*rmse, s));
    }
    if (const std::optional<double> rmse = number("RMSE_DEC")) {
        updatesShowText(p.rmseDecField, GuiderWindow::rmseText(*rmse, s));
        updatesShowText(p.rmseDecGraphField, GuiderWindow::rmseText(*rmse, s));
    }

    if (const std::optional<double> snr = number("SNR")) {
        updatesShowNumber(p.snrField, *snr, 0);
        std::optional<QColor> color;
        // Below 9 is red, from 9 up to but not including 200 orange, from 200 green: 8.9 is red, 9
        // orange. At 0 or less the colour stays unset and the label gets its normal one.
        if (*snr > 0)
            color = *snr < 9 ? systemRedColor() : *snr < 200 ? systemOrangeColor() : systemGreenColor();
        updatesTextColor(p.snrField, color);
    }

    if (const std::optional<double> frame = number("FRAME"); frame && std::isfinite(*frame)) {
        const double now = p.clock().toMSecsSinceEpoch() / 1000.0;
        // A frame count of 1 or less marks the start of a run: the clock restarts and the graphs
        // of the run before are emptied.
        if (*frame <= 1) {
            p.fpsStart = now;
            updatesShowNumber(p.fpsField, 0, 1);
            resetGraphs();
        } else if (p.fpsStart == 0) {
            // Bound in the middle of a run: the clock starts at the first frame seen.
            p.fpsStart = now;
            updatesShowNumber(p.fpsField, 0, 1);
        } else {
            const double elapsed = now - p.fpsStart;
            // An average over the run, not the momentary rate: frame 20 arriving 10 seconds after
            // frame 1 shows 2.0. The test for a positive time avoids a division by zero and covers
            // a clock that was set back.
            updatesShowNumber(p.fpsField, elapsed > 0 ? *frame / elapsed : 0, 1);
        }
    }

    if (const std::optional<double> phase = number("PHASE"); phase && p.processInProgress) {
        // The sign selects the button: -1 checks the preview, 0 guiding, 1 calibration. Outside a
        // running process this is skipped, or it would check again what process has just cleared.
        updatesCheck(p.startExposurePreviewButton, *phase < 0);
        updatesCheck(p.guideButton, *phase == 0);
        updatesCheck(p.calibrateButton, *phase > 0);
    }

    const std::optional<double> driftX = number("DRIFT_X");
    const std::optional<double> driftY = number("DRIFT_Y");
    const std::optional<double> driftRA = number("DRIFT_RA");
    const std::optional<double> driftDec = number("DRIFT_DEC");
    const std::optional<double> dithering = number("DITHERING");
    // A sample is complete or not used at all. The labels above have already been updated from
    // whatever items were present.
    if (!driftX || !driftY || !driftRA || !driftDec || !corrRA || !corrDec || !dithering)
        return;
    // A dithering has just ended: the graphs start again when the user wants it.
    if (defaults().boolDefault(QStringLiteral("clearGraphs"), false) && p.lastDithering > 0 && *dithering == 0)
        resetGraphs();
    // Stored after the comparison, which needs the previous sample's value: 1.5 followed by 0 is
    // the end of a dithering, 0 followed by 0 is not.
    p.lastDithering = *dithering;
    // The RA and Dec drifts are multiplied by the scale, so 0.5 pixels at a scale of 2 become 1
    // arcsecond; X and Y stay in pixels. Graphs, labels and record all take their numbers from
    // this one sample, so they agree.
    const GuidingRecord::Sample sample{*driftX, *driftY, *driftRA * s, *driftDec * s, *corrRA, *corrDec, *dithering};
    for (GraphView *graph :
         {p.graphView.data(), p.xyDriftGraphView.data(), p.eqDriftGraphView.data(), p.corrGraphView.data()})
        if (graph)
            graph->addGraphSample(sample.driftX, sample.driftY, sample.driftRaArcsec, sample.driftDecArcsec,
                                  sample.correctionRa, sample.correctionDec, sample.dithering);
    updatesShowText(p.driftXGraphField, GuiderWindow::pixelsText(sample.driftX));
    updatesShowText(p.driftYGraphField, GuiderWindow::pixelsText(sample.driftY));
    updatesShowText(p.driftRAGraphField, GuiderWindow::arcsecondsText(sample.driftRaArcsec));
    updatesShowText(p.driftDecGraphField, GuiderWindow::arcsecondsText(sample.driftDecArcsec));
    if (p.recording())
        p.writeRecordRow(sample);
}

void GuiderUpdates::resetGraphs()
{
    // The four graphs in the order the graph reset command empties them; no redraw is asked for.
    for (GraphView *graph :
         {p.graphView.data(), p.xyDriftGraphView.data(), p.eqDriftGraphView.data(), p.corrGraphView.data()})
        if (graph)
            graph->resetGraph();
}

// --- tracked stars ----------------------------------------------------------------------------------------

void GuiderUpdates::selection(const std::shared_ptr<Property> &property)
{
    const auto number = [&](const QString &item) {
        return numberOf(*property, item);
    };
    ClickableView *canvas = updatesCanvas(p);
    // The agent counts rows from the top, the canvas from the bottom.
    const double height = p.shownImageHeight();

    const std::optional<double> x = number(QStringLiteral("X"));
    const std::optional<double> y = number(QStringLiteral("Y"));
    if (x && y && canvas) {
        // Coordinates of 0 or less mean that no star is selected, and the marker is removed.
        if (*x > 0 && *y > 0) {
            // With an image height of 1000, a star the agent reports at row 300 is drawn at 700.
            const QPointF star(*x, height - *y);
            canvas->trackingMarker = star;
            // An existing point marker stays where it is; the star's position is used just to give
            // it a first place.
            if (!canvas->pointMarker)
                canvas->pointMarker = star;
        } else {
            canvas->trackingMarker.reset();
        }
        canvas->update();
    }

    if (canvas) {
        // Emptied before the loop, so a star that is no longer reported, or is reported at 0, does
        // not leave its old marker behind.
        canvas->additionalTrackingMarkers.clear();
        // The first star uses the plain "X" and "Y" items, so the numbered ones start at "X_2" and
        // "Y_2". The number is also the marker's key.
        for (int i = 2; i <= GuiderAgentController::maxStars; ++i) {
            const std::optional<double> xi = number(QStringLiteral("X_%1").arg(i));
            const std::optional<double> yi = number(QStringLiteral("Y_%1").arg(i));
            if (!xi || !yi)
                continue;
            if (*xi > 0 && *yi > 0)
                canvas->additionalTrackingMarkers[i] = QPointF(*xi, height - *yi);
            canvas->update();
        }
    }

    if (const std::optional<double> count = number(QStringLiteral("COUNT"))) {
        // Any count but 1 switches to multistar, 0 included, and blocks the subframe option, as
        // the detection mode update in GuiderSettings does.
        if (*count != 1) {
            updatesCheck(p.multistarButton, true);
            if (p.autoSubframeButton)
                p.autoSubframeButton->setEnabled(false);
        } else {
            updatesCheck(p.multistarButton, false);
            // Subframing comes back while one of the first two detection modes is current; an
            // empty pop-up, with index -1, passes as well.
            if (p.autoSubframeButton && p.detectionModePopUp && p.detectionModePopUp->currentIndex() < 2)
                p.autoSubframeButton->setEnabled(true);
        }
    }

    if (const std::optional<double> subframe = number(QStringLiteral("SUBFRAME")))
        updatesCheck(p.autoSubframeButton, *subframe != 0);

    // The edge clipping the user chose, told once per binding to an agent that uses another.
    const QString clipping = QStringLiteral("EDGE_CLIPPING");
    if (const std::optional<double> edge = number(clipping)) {
        const double wanted = defaults().doubleDefault(QStringLiteral("edgeClipping"), 8);
        // An edge of 0 is left alone. With nothing stored, an agent reporting 20 is sent 8 once;
        // if it keeps reporting 20, it is not written to again before resetBinding. Without a
        // connection nothing is marked, so a later update can still send it.
        if (*edge != 0 && *edge != wanted && !m_corrected.contains(clipping) && p.velnor()) {
            m_corrected.insert(clipping);
            p.velnor()->changeNumbers(property, {{clipping, wanted}});
        }
    }

    p.updateControls();
}
