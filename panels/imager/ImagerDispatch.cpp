/*
 * Turns the property events of an imager agent into changes of its panel. The changed method finds
 * the reaction for a property's name in a table and runs it; deleted undoes the visible effects
 * when a property goes away. Reactions typically copy values into controls, set the panel's enable
 * and progress flags, and then ask the panel to refresh, so flags have to be written before the
 * refresh. Received frames take a longer path: saving, decoding off the main thread, then display
 * under the viewer's lock. What has to be remembered for one binding is cleared by resetBinding.
 */
#include "panels/imager/ImagerDispatch.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/imager/FileNaming.h"
#include "panels/imager/ImageDownloads.h"
#include "panels/imager/ImagerActions.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/ImagerWindow.h"
#include "ui/AgentBinding.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include <QHash>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace contract = velnor::contract;

namespace {

// Slider, stepper and field from a number item; false when the item is missing.
bool fillNumbers(const Property &property, const QString &item, Slider *slider, DoubleStepper *stepper,
                 QLineEdit *field)
{
    // A missing item leaves all three controls untouched. The false result lets callers such as
    // cameraNumbers and focuserSpeed return before they mark the control group as usable.
    const std::shared_ptr<NumberItem> n = property.item<NumberItem>(item);
    if (!n)
        return false;
    fillNumberControls(slider, stepper, field, n->min(), n->max(), n->value(), n->step());
    return true;
}

// Accepts a null label, which the delayed blink in stats relies on when its label is gone by then.
// It builds a QPixmap, so it has to run on the main thread.
void showState(QLabel *label, int state)
{
    if (label)
        label->setPixmap(QPixmap::fromImage(imageForState(state)));
}

QString plainNumber(double value)
{
    return numberControlText(value);
}

// The title of a related agent's entry: the local server's title for a label without "@", else
// the host after it under its alias or the appliance's name.
QString relatedTitle(const QString &label)
{
    // For "Mount Agent @ dome" the sign is at index 12, and skipping two characters, the sign and
    // the space after it, leaves "dome". A label without the space would lose the first letter of
    // its host.
    const qsizetype at = label.indexOf(QLatin1Char('@'));
    if (at < 0)
        return ImagerAgentController::localServerTitle;
    const QString host = label.mid(at + 2);
    // An alias wins over the name derived from the host, so hostLabelOf is reached only for hosts
    // without an entry.
    if (const auto alias = serverAliases().constFind(host); alias != serverAliases().cend())
        return *alias;
    return hostLabelOf(host);
}

} // namespace

// The reactions work on the panel itself and not on a copy, so the panel has to outlive this
// object.
ImagerDispatch::ImagerDispatch(ImagerAgentController &panel)
    : p(panel)
{}

// Forgets what belongs to one binding. Without the clearing, lens items already sent to one camera
// would count as sent for the next one too, and the related agent defaults and the viewer's
// first-frame mark would carry over.
void ImagerDispatch::resetBinding()
{
    m_lensWritten.clear();
    mountDefault.reset();
    guiderDefault.reset();
    m_viewerShown = false;
}

// Looks up the reaction by the property's exact name and calls it through a member pointer. Names
// without a row are ignored. Several names may share one reaction, which then tells them apart by
// the name again, so a new row for deviceList, choice or cameraNumbers also needs a case inside
// that method.
void ImagerDispatch::changed(const std::shared_ptr<Property> &property)
{
    using Reaction = void (ImagerDispatch::*)(const std::shared_ptr<Property> &);
    // The table is static and built on the first call. It holds pointers to members rather than
    // bound objects, so it can serve any instance.
    static const QHash<QString, Reaction> reactions = {
            {QLatin1String(contract::kCcdList), &ImagerDispatch::deviceList},
            {QLatin1String(contract::kWheelList), &ImagerDispatch::deviceList},
            {QLatin1String(contract::kAux1List), &ImagerDispatch::deviceList},
            {QLatin1String(contract::kFocuserList), &ImagerDispatch::deviceList},
            {QStringLiteral("CCD_FRAME_TYPE"), &ImagerDispatch::choice},
            {QStringLiteral("CCD_MODE"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_PROGRAM"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_COMPRESSION"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_CAPTURE_MODE"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_ISO"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_APERTURE"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_SHUTTER"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_EXPOSURE_COMPENSATION"), &ImagerDispatch::choice},
            {QStringLiteral("DSLR_WHITE_BALANCE"), &ImagerDispatch::choice},
            {QStringLiteral("CCD_GAIN"), &ImagerDispatch::cameraNumbers},
            {QStringLiteral("CCD_OFFSET"), &ImagerDispatch::cameraNumbers},
            {QStringLiteral("CCD_GAMMA"), &ImagerDispatch::cameraNumbers},
            {QStringLiteral("CCD_STREAMING"), &ImagerDispatch::streaming},
            {QStringLiteral("DSLR_ZOOM_PREVIEW"), &ImagerDispatch::zoomPreview},
            {QStringLiteral("CCD_COOLER"), &ImagerDispatch::cooler},
            {QStringLiteral("CCD_LENS"), &ImagerDispatch::lens},
            {QStringLiteral("CCD_INFO"), &ImagerDispatch::sensor},
            {QStringLiteral("CCD_FRAME"), &ImagerDispatch::subframe},
            {QStringLiteral("CCD_BIN"), &ImagerDispatch::binning},
            {QStringLiteral("CCD_EXPOSURE"), &ImagerDispatch::exposure},
            {QStringLiteral("DSLR_BATTERY_LEVEL"), &ImagerDispatch::battery},
            {QStringLiteral("CCD_IMAGE"), &ImagerDispatch::frameReceived},
            {QStringLiteral("CCD_IMAGE_FORMAT"), &ImagerDispatch::imageFormat},
            {QStringLiteral("CCD_JPEG_SETTINGS"), &ImagerDispatch::jpegSettings},
            {QLatin1String(contract::kWheelFilter), &ImagerDispatch::filter},
            {QStringLiteral("FOCUSER_SPEED"), &ImagerDispatch::focuserSpeed},
            {QStringLiteral("FOCUSER_STEPS"), &ImagerDispatch::focuserSteps},
            {QStringLiteral("FOCUSER_POSITION"), &ImagerDispatch::focuserState},
            {QStringLiteral("FOCUSER_TEMPERATURE"), &ImagerDispatch::focuserState},
            {QLatin1String(contract::kImagerFocus), &ImagerDispatch::autofocusValues},
            {QLatin1String(contract::kImagerFocusEstimator), &ImagerDispatch::estimator},
            {QLatin1String(contract::kImagerSelection), &ImagerDispatch::selection},
            {QLatin1String(contract::kStartProcess), &ImagerDispatch::processState},
            {QLatin1String(contract::kPauseProcess), &ImagerDispatch::pauseState},
            {QLatin1String(contract::kAbortProcess), &ImagerDispatch::abortState},
            {QLatin1String(contract::kImagerBatch), &ImagerDispatch::batchValues},
            {QLatin1String(contract::kProcessFeatures), &ImagerDispatch::features},
            {QLatin1String(contract::kImagerStats), &ImagerDispatch::stats},
            {QLatin1String(contract::kImagerDownloadFiles), &ImagerDispatch::downloadFiles},
            {QLatin1String(contract::kImagerDownloadFile), &ImagerDispatch::downloadFile},
            {QLatin1String(contract::kImagerDownloadImage), &ImagerDispatch::downloadImage},
            {QLatin1String(contract::kImagerDeleteFile), &ImagerDispatch::deleteFile},
            {QLatin1String(contract::kRelatedAgentList), &ImagerDispatch::relatedAgents},
    };
    if (const auto found = reactions.constFind(property->name); found != reactions.cend())
        (this->*found.value())(property);
}

// --- camera ---------------------------------------------------------------------------------------

void ImagerDispatch::deviceList(const std::shared_ptr<Property> &property)
{
    // The last branch takes whatever name is left, which is the focuser list for the four names
    // routed here. Another list name sent to this method would fill the focuser pop-up unless it
    // gets its own branch.
    const QString &name = property->name;
    QComboBox *popUp = name == QLatin1String(contract::kCcdList)     ? p.cameraPopUp.data()
                       : name == QLatin1String(contract::kWheelList) ? p.wheelPopUp.data()
                       : name == QLatin1String(contract::kAux1List)  ? p.auxShutterPopUp.data()
                                                                     : p.focuserPopUp.data();
    if (!popUp)
        return;
    // The result is the index of the chosen entry, checked for being negative before it is used.
    // The step count is stored under the entry's text plus ".steps", so each focuser keeps its
    // own, and 1 is used when nothing is stored.
    const int selected = AgentBinding::fillDeviceChooser(p.velnor(), popUp, *property);
    // The chosen focuser's own step count.
    if (name == QLatin1String(contract::kFocuserList) && selected >= 0 && p.stepsField)
        p.stepsField->setText(
                QString::number(defaults().integerDefault(popUp->itemText(selected) + QStringLiteral(".steps"), 1)));
}

void ImagerDispatch::choice(const std::shared_ptr<Property> &property)
{
    // One row describes how a switch property maps to the panel: the pop-up to fill, the flag that
    // says whether it may be changed, and whether the pop-up has to be made visible first. Member
    // pointers let one body serve every row.
    struct Choice
    {
        QPointer<QComboBox> ImagerOutlets::*popUp;
        bool ImagerAgentController::*flag;
        bool reveal;
    };
    static const QHash<QString, Choice> choices = {
            {QStringLiteral("CCD_FRAME_TYPE"),
             {&ImagerOutlets::frameTypePopUp, &ImagerAgentController::enableFrameType, false}},
            {QStringLiteral("CCD_MODE"), {&ImagerOutlets::modePopUp, &ImagerAgentController::enableMode, false}},
            {QStringLiteral("DSLR_PROGRAM"),
             {&ImagerOutlets::programPopUp, &ImagerAgentController::enableProgramm, false}},
            {QStringLiteral("DSLR_COMPRESSION"),
             {&ImagerOutlets::compressionPopUp, &ImagerAgentController::enableCompression, false}},
            {QStringLiteral("DSLR_CAPTURE_MODE"),
             {&ImagerOutlets::captureModePopUp, &ImagerAgentController::enableCaptureMode, false}},
            {QStringLiteral("DSLR_ISO"), {&ImagerOutlets::isoPopUp, &ImagerAgentController::enableISO, true}},
            {QStringLiteral("DSLR_APERTURE"),
             {&ImagerOutlets::aperturePopUp, &ImagerAgentController::enableAperture, true}},
            {QStringLiteral("DSLR_SHUTTER"),
             {&ImagerOutlets::shutterPopUp, &ImagerAgentController::enableShutter, true}},
            {QStringLiteral("DSLR_EXPOSURE_COMPENSATION"),
             {&ImagerOutlets::exposureCompensationPopUp, &ImagerAgentController::enableExposureCompensation, false}},
            {QStringLiteral("DSLR_WHITE_BALANCE"),
             {&ImagerOutlets::whiteBalancePopUp, &ImagerAgentController::enableWhiteBalance, false}},
    };
    // A name without a row would give an entry with null member pointers, which must not be
    // dereferenced. Each name that changed routes here therefore needs a row in this table as
    // well.
    const Choice entry = choices.value(property->name);
    QComboBox *popUp = (p.*entry.popUp).data();
    if (!popUp)
        return;
    // Only the ISO, aperture and shutter pop-ups are revealed on arrival; for the others
    // visibility is left alone.
    if (entry.reveal)
        popUp->setVisible(true);
    fillSwitchPopUp(popUp, *property);
    // A read-only property still fills its pop-up, so the current choice can be seen, but its flag
    // goes false. The flag is set before updateControls, which would otherwise work from the old
    // one.
    p.*entry.flag = !property->isReadOnly();
    p.updateControls();
}

void ImagerDispatch::cameraNumbers(const std::shared_ptr<Property> &property)
{
    const QString &name = property->name;
    // These stay uninitialised until one of the three branches below sets them, so each branch
    // must assign all four pointers and the item name.
    Slider *slider;
    DoubleStepper *stepper;
    QLineEdit *field;
    bool *flag;
    QString item;
    if (name == QLatin1String("CCD_GAIN")) {
        slider = p.gainSlider, stepper = p.gainStepper, field = p.gainField, flag = &p.enableGain;
        item = QStringLiteral("GAIN");
    } else if (name == QLatin1String("CCD_OFFSET")) {
        slider = p.offsetSlider, stepper = p.offsetStepper, field = p.offsetField, flag = &p.enableOffset;
        item = QStringLiteral("OFFSET");
    } else {
        slider = p.gammaSlider, stepper = p.gammaStepper, field = p.gammaField, flag = &p.enableGamma;
        item = QStringLiteral("GAMMA");
    }
    // If a control or the number item is missing, the flag keeps its earlier value and nothing is
    // refreshed. The controls are tested first, so fillNumbers is never called with only part of
    // them.
    if (!slider || !stepper || !field || !fillNumbers(*property, item, slider, stepper, field))
        return;
    *flag = !property->isReadOnly();
    p.updateControls();
}

void ImagerDispatch::streaming(const std::shared_ptr<Property> &property)
{
    // The mere arrival of the property makes exposure and streaming usable; its state only decides
    // whether a capture is running. The exposure reaction writes captureInProgress too, so the
    // later of the two events decides.
    p.enableExposureControls = true;
    p.enableStreaming = true;
    p.captureInProgress = property->state() == VELNOR_STATE_BUSY;
    p.updateControls();
}

void ImagerDispatch::zoomPreview(const std::shared_ptr<Property> &)
{
    // The content of the property does not matter here: its presence means that zooming is
    // available, until deleted takes the flag back.
    p.enableZoom = true;
    p.updateControls();
}

void ImagerDispatch::cooler(const std::shared_ptr<Property> &)
{
    if (p.coolerCombo)
        p.coolerCombo->setEnabled(true);
}

void ImagerDispatch::lens(const std::shared_ptr<Property> &property)
{
    // A camera that knows its lens teaches the panel; one that does not is told the panel's lens,
    // once per binding (a camera that keeps reporting 0 is not written for ever).
    QList<QPair<QString, double>> values;
    // Handles one lens item. The camera's numbers are 100 times the stored ones: a reported focal
    // length of 50 is stored as 0.5, while a report of 0 queues the stored 0.5 as 50. An item the
    // camera does not report is neither stored nor sent.
    const auto exchange = [&](const QString &item, const QString &key, double fallback) {
        const std::optional<double> value = numberOf(*property, item);
        if (!value)
            return;
        // A value above zero is stored at every report, so the camera overrides the panel's
        // setting whenever it knows its lens. Zero or less means unknown and leads to a write,
        // unless that item was already written in this binding.
        if (*value > 0)
            defaults().setObject(key, *value / 100);
        else if (!m_lensWritten.contains(item))
            values.append({item, defaults().doubleDefault(key, fallback) * 100});
    };
    exchange(QStringLiteral("APERTURE"), QStringLiteral("aperture"), 0.08);
    exchange(QStringLiteral("FOCAL_LENGTH"), QStringLiteral("focalLength"), 0.5);
    // Without a connection the items are not marked as written, so a later report can still send
    // them.
    if (values.isEmpty() || !p.velnor())
        return;
    // The items are marked before the write goes out, so a report that the write itself brings
    // about already finds them noted and cannot start another round.
    for (const auto &[item, value] : values)
        m_lensWritten.insert(item);
    p.velnor()->changeNumbers(property, values);
}

void ImagerDispatch::sensor(const std::shared_ptr<Property> &property)
{
    const std::optional<double> width = numberOf(*property, QStringLiteral("WIDTH"));
    const std::optional<double> height = numberOf(*property, QStringLiteral("HEIGHT"));
    // The pixel size is stored only when both dimensions are present. Each dimension is converted
    // on its own, and one that has no whole number form leaves the panel's earlier value in place.
    if (width && height) {
        if (const std::optional<qint64> w = wholeNumber(*width))
            p.ccdWidth = *w;
        if (const std::optional<qint64> h = wholeNumber(*height))
            p.ccdHeight = *h;
        if (const std::optional<double> pixel = numberOf(*property, QStringLiteral("PIXEL_SIZE")))
            defaults().setObject(QStringLiteral("pixelSize"), *pixel);
    }
}

void ImagerDispatch::subframe(const std::shared_ptr<Property> &property)
{
    const std::optional<double> left = numberOf(*property, QStringLiteral("LEFT"));
    const std::optional<double> top = numberOf(*property, QStringLiteral("TOP"));
    const std::optional<double> width = numberOf(*property, QStringLiteral("WIDTH"));
    const std::optional<double> height = numberOf(*property, QStringLiteral("HEIGHT"));
    // All four items must be there before any is copied, so a partial property cannot mix a new
    // origin with an old size.
    if (!left || !top || !width || !height)
        return;
    const std::pair<double, qint64 *> values[] = {
            {*left, &p.frameLeft}, {*top, &p.frameTop}, {*width, &p.frameWidth}, {*height, &p.frameHeight}};
    // The values are paired with the addresses of the panel's fields so that one loop can convert
    // them. A value that wholeNumber rejects leaves only its own field unchanged.
    for (const auto &[value, field] : values)
        if (const std::optional<qint64> whole = wholeNumber(value))
            *field = *whole;
}

void ImagerDispatch::binning(const std::shared_ptr<Property> &property)
{
    keepBinning(*property, p.horizontalBin, p.verticalBin);
}

void ImagerDispatch::exposure(const std::shared_ptr<Property> &property)
{
    // Does three things in order: notes whether a capture runs, starts the next exposure when
    // captures repeat, and shows the progress of the reported one. The progress comes from the
    // property as it arrived, even when a new exposure has just been requested.
    p.enableExposureControls = true;
    p.captureInProgress = property->state() == VELNOR_STATE_BUSY;
    // Only the OK state restarts, so a failed or aborted exposure ends the repetition here. The
    // duration is read again from the combo box each time, so a change made during one exposure
    // applies to the next.
    if (property->state() == VELNOR_STATE_OK && p.repeatCapture && p.exposureCombo && p.velnor()) {
        const double duration = leadingDouble(p.exposureCombo->currentText());
        const std::shared_ptr<Property> aux = p.agentProperty(QStringLiteral("AUX_1_CCD_EXPOSURE"));
        // For a bulb exposure with an auxiliary shutter property, the camera is asked for 0 and
        // the auxiliary shutter gets the time: with 30 chosen, the camera receives 0 and the
        // shutter 30. Without that property the camera gets the duration even in bulb mode.
        if (p.isBulbExposure() && aux) {
            p.velnor()->changeNumbers(property, {{QStringLiteral("EXPOSURE"), 0}});
            p.velnor()->changeNumbers(aux, {{QStringLiteral("EXPOSURE"), duration}});
        } else {
            p.velnor()->changeNumbers(property, {{QStringLiteral("EXPOSURE"), duration}});
        }
    }
    // The item's value is the time left and its target the time asked for. With a target of 10 and
    // a value of 7 the bar stands at 3 of 10, while the text field shows the remaining 7.
    if (const std::shared_ptr<NumberItem> item = property->item<NumberItem>(QStringLiteral("EXPOSURE"))) {
        if (p.imagerProgressIndicator) {
            p.imagerProgressIndicator->setDoubleMinimum(0);
            p.imagerProgressIndicator->setDoubleMaximum(item->target());
            p.imagerProgressIndicator->setDoubleValue(item->target() - item->value());
        }
        if (p.imagerProgressField)
            p.imagerProgressField->setText(decimalString(item->value()));
        showState(p.imagerStateImage, property->state());
    }
    p.updateControls();
}

void ImagerDispatch::battery(const std::shared_ptr<Property> &property)
{
    if (!p.batteryLevelImage || property->itemNames.isEmpty())
        return;
    // The first item is taken whatever its name is, which is why an empty item list is ruled out
    // above.
    const std::shared_ptr<NumberItem> item = property->item<NumberItem>(property->itemNames.first());
    if (!item)
        return;
    const double v = item->value();
    // The bounds are exclusive: 76 gives Bat100, 75 gives Bat75, 50 gives Bat50 and 25 gives
    // Bat25. Only zero or less gives Bat0.
    const char *name = v > 75 ? "Bat100" : v > 50 ? "Bat75" : v > 25 ? "Bat50" : v > 0 ? "Bat25" : "Bat0";
    // The tint uses fewer steps than the picture: 60 is green, 50 is orange and 25 is red.
    const QColor tint = v > 50 ? ImagerWindow::green() : v > 25 ? ImagerWindow::orange() : ImagerWindow::red();
    p.batteryLevelImage->setEnabled(true);
    p.batteryLevelImage->setPixmap(ImagerWindow::batteryImage(QLatin1String(name), tint));
    // The picture's name and tint are kept as dynamic properties beside the pixmap, since neither
    // can be read back from the pixmap. Code that changes the picture has to update both, as
    // deleted does.
    p.batteryLevelImage->setProperty("imageName", QLatin1String(name));
    p.batteryLevelImage->setProperty("tint", tint);
}

// --- image reception ------------------------------------------------------------------------------

void ImagerDispatch::frameReceived(const std::shared_ptr<Property> &property)
{
    // Image transfer is requested on every event, before the state is checked, so it is also
    // turned on by an event that carries no finished frame.
    if (p.velnor())
        p.velnor()->enableBLOB(property, true);
    if (property->state() != VELNOR_STATE_OK)
        return;
    const std::shared_ptr<BLOBItem> item = property->item<BLOBItem>(QStringLiteral("IMAGE"));
    if (!item)
        return;
    // Saving does not depend on the viewer: a frame that arrives while the viewer is busy is still
    // written, though not shown.
    if (p.saveImages) {
        if (const std::optional<QByteArray> data = item->data()) {
            // The suffix follows the format of this very frame and is set before the save starts.
            p.suffix = filenaming::safeSuffix(item->format());
            // The save reports through a callback that may run after the panel is gone, so the
            // callback holds a QPointer and tests it. An absent path means that the save failed.
            QPointer<ImagerAgentController> panel(&p);
            p.saveImage(*data, std::nullopt, [panel](std::optional<QString> path) {
                if (!path && panel && panel->velnor())
                    panel->velnor()->logError(QStringLiteral("Failed to save image"), true);
            });
        }
    }
    ImageController *viewer = p.imageController;
    // A failed tryLock means that an earlier frame is still being decoded or shown. The new one is
    // then not displayed, which keeps frames from queueing up, and the red rate field tells the
    // user so until showReceivedImage restores the palette.
    if (viewer && viewer->tryLock()) {
        // The viewer's lock stays taken until showReceivedImage has shown the frame.
        ImagerAgentController *panel = &p;
        asyncGlobal([panel, item] { panel->decodeReceivedImage(item); });
    } else if (p.fpsField) {
        QPalette palette = p.fpsField->palette();
        palette.setColor(QPalette::WindowText, systemRedColor());
        p.fpsField->setPalette(palette);
    }
    // The frame rate: a binding or a batch started elsewhere starts the clock at the first frame.
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // The first frame only starts the clock and is not counted, because the rate is measured over
    // the gaps between frames. Frames at 0, 2 and 4 seconds give a count of 2 over 4 seconds,
    // shown as 0.5.
    if (p.fpsStart == 0) {
        p.fpsStart = now;
        p.fpsCount = 0;
    } else {
        ++p.fpsCount;
    }
    const double interval = now - p.fpsStart;
    // On the first frame the interval is zero, and the test avoids dividing by it, so the field
    // shows 0.0. Frames that were not displayed count as well.
    const double rate = interval > 0 ? p.fpsCount / interval : 0;
    if (p.fpsField)
        p.fpsField->setText(QString::asprintf("%.1f", rate));
}

void ImagerDispatch::decodeReceivedImage(const std::shared_ptr<BLOBItem> &item)
{
    // Does the costly work, decoding and stacking, before it goes to the main thread. A missing
    // item or a failed decode gives a null image, which is still passed on so that the viewer's
    // lock is released.
    std::shared_ptr<Image> image = item ? item->image() : nullptr;
    if (p.stack && p.imageController) {
        const std::shared_ptr<Image> current = p.imageController->current();
        // Stacking needs the same width, height and bit depth in both images. After a change of
        // binning or subframe the sizes differ, so the new frame replaces the shown one and a new
        // stack begins from it.
        if (current && image && current->width() == image->width() && current->height() == image->height() &&
            current->bitsPerPixel() == image->bitsPerPixel())
            image = current->stacked(*image);
    }
    // The lambda refers to the local image by reference, so the call has to block until the frame
    // has been shown.
    syncMain([&] { showReceivedImage(image); });
}

void ImagerDispatch::showReceivedImage(const std::shared_ptr<Image> &image)
{
    ImageController *viewer = p.imageController;
    if (!viewer)
        return;
    // The lock taken in frameReceived is released only after the viewer has the frame; releasing
    // it earlier would let the next frame in while this one is being put on display.
    viewer->showAgentFrame(image, m_viewerShown);
    if (p.fpsField)
        p.fpsField->setPalette(QPalette());
    viewer->unlock();
}

void ImagerDispatch::imageFormat(const std::shared_ptr<Property> &property)
{
    ImageController *viewer = p.imageController;
    if (!viewer)
        return;
    // A missing switch item counts as off.
    const auto on = [&](const char *item) {
        const std::shared_ptr<SwitchItem> s = property->item<SwitchItem>(QLatin1String(item));
        return s && s->value();
    };
    if (on("JPEG") || on("JPEG_AVI")) {
        // While the camera sends JPEG, the viewer's stretch is locked and jpegSettings supplies
        // the black and white points. The automatic stretch setting is remembered so that it can
        // return with the next other format.
        viewer->setLockedStretch(true);
        p.savedAutostretch = viewer->automaticStretch();
        return;
    }
    viewer->setLockedStretch(false);
    // The setting is forced off first so that the toggle starts from a known state and ends with
    // the stretch on. The saved mark is then cleared, so later format events do not turn the
    // stretch on again after the user has switched it off.
    if (p.savedAutostretch && viewer->automaticStretchButton()) {
        viewer->setAutomaticStretch(false);
        viewer->toggleAutomaticStretch();
        p.savedAutostretch = false;
    }
}

void ImagerDispatch::jpegSettings(const std::shared_ptr<Property> &property)
{
    ImageController *viewer = p.imageController;
    // The values apply only while imageFormat has locked the stretch; otherwise the sliders belong
    // to the viewer's own stretch.
    if (!viewer || !viewer->lockedStretch())
        return;
    if (const std::optional<double> black = numberOf(*property, QStringLiteral("BLACK")))
        if (Slider *slider = viewer->blackPointSlider()) {
            // The scale is set to 8-bit levels before the value, so that the value fits the range.
            // Input is clamped and rounded: 300 becomes 255 and 127.6 becomes 128. The slider's
            // action is then called directly to apply the point.
            slider->setMaximum(255);
            slider->setValue(static_cast<int>(std::lround(std::clamp(*black, 0.0, 255.0))));
            viewer->blackPointAction(slider);
        }
    if (const std::optional<double> white = numberOf(*property, QStringLiteral("WHITE")))
        if (Slider *slider = viewer->whitePointSlider()) {
            slider->setMaximum(255);
            slider->setValue(static_cast<int>(std::lround(std::clamp(*white, 0.0, 255.0))));
            viewer->whitePointAction(slider);
        }
}

// --- wheel, focuser, process ----------------------------------------------------------------------

void ImagerDispatch::filter(const std::shared_ptr<Property> &property)
{
    if (!p.filterPopUp)
        return;
    fillSwitchPopUp(p.filterPopUp, *property);
    // The wheel can be used only when the property is writable and settled, so any busy or alert
    // state disables it until an OK event follows.
    p.enableWheelControls = !property->isReadOnly() && property->state() == VELNOR_STATE_OK;
    p.updateWheelControls();
}

void ImagerDispatch::focuserSpeed(const std::shared_ptr<Property> &property)
{
    if (!fillNumbers(*property, QStringLiteral("SPEED"), p.speedSlider, p.speedStepper, p.speedField))
        return;
    // Reached only when the speed item and its number exist, so a property without them does not
    // enable the speed controls.
    p.enableSpeed = !property->isReadOnly();
    p.updateFocuserControls();
}

void ImagerDispatch::focuserSteps(const std::shared_ptr<Property> &property)
{
    // The steps property stands for the whole focuser: it decides whether the controls are usable,
    // and its busy state means that the focuser is moving.
    p.enableFocuserControls = !property->isReadOnly();
    p.focusInProgress = property->state() == VELNOR_STATE_BUSY;
    p.updateFocuserControls();
    p.showFocuserState();
}

void ImagerDispatch::focuserState(const std::shared_ptr<Property> &)
{
    p.showFocuserState();
}

void ImagerDispatch::autofocusValues(const std::shared_ptr<Property> &property)
{
    const std::pair<const char *, QLineEdit *> fields[] = {
            {"INITIAL", p.initialStepField}, {"FINAL", p.finalStepField}, {"BACKLASH", p.backlashField}};
    // The fields are filled one by one, so a missing item or control skips only its own entry.
    for (const auto &[item, field] : fields)
        if (const std::optional<double> value = numberOf(*property, QLatin1String(item)); value && field)
            field->setText(plainNumber(*value));
    if (fillNumbers(*property, QStringLiteral("BACKLASH_OVERSHOOT_FACTOR"), p.overshootSlider, p.overshootStepper,
                    p.overshootField))
        p.updateFocuserControls();
    p.enableAutofocus = true;
    p.updateFocuserControls();
}

void ImagerDispatch::estimator(const std::shared_ptr<Property> &property)
{
    if (!p.estimatorPopUp)
        return;
    fillSwitchPopUp(p.estimatorPopUp, *property);
    p.updateFocuserControls();
}

void ImagerDispatch::selection(const std::shared_ptr<Property> &property)
{
    const std::optional<double> x = numberOf(*property, QStringLiteral("X"));
    const std::optional<double> y = numberOf(*property, QStringLiteral("Y"));
    const std::optional<double> radius = numberOf(*property, QStringLiteral("RADIUS"));
    ClickableView *canvas = p.imageController ? p.imageController->clickableView() : nullptr;
    // The marker and radius change only when all three numbers and the canvas exist; the focuser
    // controls are refreshed in any case.
    if (x && y && radius && canvas) {
        // The agent counts y from the top, the canvas from the bottom of the shown image.
        if (*x > 0 && *y > 0 && std::isfinite(*x) && std::isfinite(*y))
            canvas->trackingMarker = QPointF(*x, canvas->imageHeight() - *y);
        else
            canvas->trackingMarker.reset();
        // The range is tested before narrowing to int, since a larger number would not survive the
        // cast. A radius that is not whole or does not fit keeps the previous one.
        if (const std::optional<qint64> r = wholeNumber(*radius);
            r && *r >= std::numeric_limits<int>::min() && *r <= std::numeric_limits<int>::max())
            selectionRadius = static_cast<int>(*r);
        canvas->update();
    }
    p.updateFocuserControls();
}

void ImagerDispatch::processState(const std::shared_ptr<Property> &property)
{
    if (property->state() == VELNOR_STATE_BUSY) {
        p.processInProgress = true;
    } else {
        // Any state other than busy counts as the end of the process, whether it succeeded or not.
        p.processInProgress = false;
        // The end of an autofocus run only clears its own mark. The other branch is for the
        // remaining processes, so autofocus does not set off a download.
        if (p.autofocusInProgress) {
            p.autofocusInProgress = false;
        } else if (p.agent && p.agent->name.contains(QLatin1Char('@'))) {
            p.imageFilePrefix();
            if (p.downloadImages && defaults().boolDefault(QStringLiteral("autodownload"), false))
                p.downloadAction();
        }
    }
    p.updateControls();
    p.updateFocuserControls();
}

void ImagerDispatch::pauseState(const std::shared_ptr<Property> &property)
{
    if (p.pauseResumeButton)
        p.pauseResumeButton->setChecked(property->state() == VELNOR_STATE_BUSY);
}

void ImagerDispatch::abortState(const std::shared_ptr<Property> &)
{
    // While captures repeat, the refresh is left to the other reactions, such as exposure.
    if (!p.repeatCapture)
        p.updateControls();
}

void ImagerDispatch::batchValues(const std::shared_ptr<Property> &property)
{
    const std::pair<const char *, QComboBox *> combos[] = {
            {"EXPOSURE", p.exposureCombo}, {"DELAY", p.delayCombo}, {"COUNT", p.countCombo}};
    // The requested target is shown rather than the current value, so the combo boxes display the
    // settings of the batch.
    for (const auto &[item, combo] : combos)
        if (const std::shared_ptr<NumberItem> n = property->item<NumberItem>(QLatin1String(item)); n && combo)
            combo->setCurrentText(plainNumber(n->target()));
    p.enableBatch = true;
    p.updateControls();
}

void ImagerDispatch::features(const std::shared_ptr<Property> &property)
{
    // Without the switch item the check box keeps its state, but dithering still becomes available
    // because the property exists.
    if (const std::shared_ptr<SwitchItem> dithering = property->item<SwitchItem>(QStringLiteral("ENABLE_DITHERING"));
        dithering && p.ditheringButton)
        p.ditheringButton->setChecked(dithering->value());
    p.enableDithering = true;
    p.updateControls();
}

void ImagerDispatch::stats(const std::shared_ptr<Property> &property)
{
    // Builds texts such as "3 / 10". Both numbers must be present and whole; otherwise there is no
    // text and the label keeps what it shows.
    const auto pairText = [&](const char *first, const char *second) -> std::optional<QString> {
        const std::optional<double> a = numberOf(*property, QLatin1String(first));
        const std::optional<double> b = numberOf(*property, QLatin1String(second));
        if (!a || !b)
            return std::nullopt;
        const std::optional<qint64> wa = wholeNumber(*a), wb = wholeNumber(*b);
        if (!wa || !wb)
            return std::nullopt;
        return QStringLiteral("%1 / %2").arg(*wa).arg(*wb);
    };
    if (const std::optional<QString> batches = pairText("BATCH", "BATCHES"); batches && p.sequenceStateField)
        p.sequenceStateField->setText(*batches);
    if (const std::optional<QString> frames = pairText("FRAME", "FRAMES"); frames && p.batchStateField)
        p.batchStateField->setText(*frames);

    // The statistics carry only the remaining delay; its full length comes from the batch property
    // and gives the bar its maximum.
    const std::optional<double> left = numberOf(*property, QStringLiteral("DELAY"));
    const std::shared_ptr<Property> batch = p.agentProperty(QLatin1String(contract::kImagerBatch));
    const std::optional<double> whole = batch ? numberOf(*batch, QStringLiteral("DELAY")) : std::nullopt;
    // The comparison with the bar's present value skips statistics that repeat the same remaining
    // delay, so the picture blinks only when the countdown moves. With 5 of 20 seconds left, the
    // bar stands at 5 of 20 and runs down, unlike the exposure bar, which fills up.
    if (left && *left > 0 && whole && p.imagerProgressIndicator && p.imagerProgressIndicator->doubleValue() != *left) {
        p.imagerProgressIndicator->setDoubleMaximum(*whole);
        p.imagerProgressIndicator->setDoubleValue(*left);
        if (p.imagerProgressField)
            p.imagerProgressField->setText(decimalString(*left));
        if (*left >= 1 && p.imagerStateImage) {
            // The state picture blinks once per tick of the countdown.
            showState(p.imagerStateImage, VELNOR_STATE_BUSY);
            // The picture goes back to idle after half a second. The wait happens off the main
            // thread, the change itself is sent back to it, and the QPointer covers a label
            // deleted meanwhile.
            QPointer<QLabel> image(p.imagerStateImage);
            asyncGlobalAfter([image] { asyncMain([image] { showState(image, VELNOR_STATE_IDLE); }); }, 0.5);
        }
    }
    if (const std::optional<double> rmse = numberOf(*property, QStringLiteral("DITHERING"));
        rmse && p.ditheringRMSEField)
        p.ditheringRMSEField->setText(*rmse == 0 ? QStringLiteral("RMSE --") : QString::asprintf("RMSE %.3f", *rmse));
}

void ImagerDispatch::downloadFiles(const std::shared_ptr<Property> &)
{
    p.updateControls();
}

void ImagerDispatch::downloadFile(const std::shared_ptr<Property> &property)
{
    p.downloads().downloadFileChanged(property);
}

void ImagerDispatch::downloadImage(const std::shared_ptr<Property> &property)
{
    p.downloads().downloadImageChanged(property);
}

void ImagerDispatch::deleteFile(const std::shared_ptr<Property> &property)
{
    p.downloads().deleteFileChanged(property);
}

// --- related agents -------------------------------------------------------------------------------

void ImagerDispatch::relatedAgents(const std::shared_ptr<Property> &property)
{
    QComboBox *mounts = p.relatedMountAgentPopUp, *guiders = p.relatedGuiderAgentPopUp;
    if (!mounts || !guiders || !p.agent)
        return;
    // Both lists are rebuilt from scratch on each event, with the "no agent" entry first so that
    // it has index 0.
    mounts->clear();
    mounts->addItem(QStringLiteral("No mount agent"));
    guiders->clear();
    guiders->addItem(QStringLiteral("No guider agent"));
    const std::optional<QString> suffix = p.agent->remoteSuffix();
    const bool controlled = p.agent->isControlled;
    // The list of other imager agents is rebuilt with the pop-ups, since it holds items of the
    // property that has just arrived.
    p.relatedImagerAgents.clear();
    bool localMount = false, localGuider = false;
    for (const QString &name : property->itemNames) {
        const std::shared_ptr<SwitchItem> item = property->item<SwitchItem>(name);
        if (!item)
            continue;
        QComboBox *target = nullptr;
        bool *localMark = nullptr;
        // Items are sorted by the start of their names. A guider is passed over when this agent is
        // controlled by another one, other imager agents go to the list behind the table, and the
        // remaining kinds are ignored.
        if (name.startsWith(QLatin1String("Mount Agent"))) {
            target = mounts, localMark = &localMount;
        } else if (name.startsWith(QLatin1String("Guider Agent")) && !controlled) {
            target = guiders, localMark = &localGuider;
        } else {
            if (name.startsWith(QLatin1String("Imager Agent")))
                p.relatedImagerAgents.append(item);
            continue;
        }
        // The mark records that at least one entry of its kind was reported as local; later
        // entries do not reset it. The defaults below depend on it.
        if (addRelatedAgentEntry(target, name, *item, suffix, relatedTitle))
            *localMark = true;
    }
    // Only the number of rows is set here, to match the rebuilt list.
    if (p.relatedImagerAgentsTableView)
        p.relatedImagerAgentsTableView->setRowCount(static_cast<int>(p.relatedImagerAgents.size()));
    p.updateControls();
    // Enabled after updateControls, so both pop-ups end up usable whatever that refresh did to
    // them.
    mounts->setEnabled(true);
    guiders->setEnabled(true);

    // The defaults (RelatedAgentDefault): a local related agent, else the one on the imager agent's own server. An
    // imager agent controlled by another has no guider of its own.
    const QString own = p.agentPopUp && p.agentPopUp->currentIndex() >= 0 ? p.agentPopUp->currentText() : QString();
    // The defaults are offered only now, when the pop-ups are complete and enabled. An accepted
    // default goes through the same action as a choice in the pop-up, so the agent is told about
    // it.
    mountDefault.offer(mounts, localMount, own, [&] { p.actions().relatedAgentSwitch(mounts, false); });
    if (!controlled)
        guiderDefault.offer(guiders, localGuider, own, [&] { p.actions().relatedAgentSwitch(guiders, false); });
}

// --- deletions ------------------------------------------------------------------------------------

void ImagerDispatch::deleted(const std::shared_ptr<Property> &property)
{
    // Counterpart of changed: it empties or disables what the reaction to the same property had
    // set up. Names without a branch need nothing undone here and are ignored.
    const QString &name = property->name;
    // In Qt, setChecked does not emit clicked, so unchecking a button here does not run a handler
    // connected to that signal.
    const auto off = [](QAbstractButton *button) {
        if (button)
            button->setChecked(false);
    };
    const auto clear = [](QComboBox *popUp) {
        if (popUp)
            popUp->clear();
    };
    if (name == QLatin1String("CCD_EXPOSURE")) {
        // Without the exposure property no capture or zoom can go on, so the toggles are released
        // before the controls are disabled.
        off(p.getExposurePreviewButton);
        off(p.setZoomButton);
        off(p.startExposurePreviewButton);
        p.enableExposureControls = false;
        p.updateControls();
    } else if (name == QLatin1String("CCD_STREAMING")) {
        p.enableStreaming = false;
        p.updateControls();
    } else if (name == QLatin1String("CCD_FRAME_TYPE")) {
        clear(p.frameTypePopUp);
        p.enableFrameType = false;
        p.updateControls();
    } else if (name == QLatin1String("CCD_MODE")) {
        clear(p.modePopUp);
        p.enableMode = false;
        p.updateControls();
    } else if (name == QLatin1String("CCD_GAIN") || name == QLatin1String("CCD_OFFSET") ||
               name == QLatin1String("CCD_GAMMA") || name == QLatin1String("DSLR_PROGRAM") ||
               name == QLatin1String("DSLR_COMPRESSION") || name == QLatin1String("DSLR_CAPTURE_MODE")) {
        // These six properties lose only their flag, and the last values stay in the controls. The
        // final branch stands for DSLR_CAPTURE_MODE, so a name added to the condition above needs
        // its own branch here.
        bool ImagerAgentController::*flag =
                name == QLatin1String("CCD_GAIN")           ? &ImagerAgentController::enableGain
                : name == QLatin1String("CCD_OFFSET")       ? &ImagerAgentController::enableOffset
                : name == QLatin1String("CCD_GAMMA")        ? &ImagerAgentController::enableGamma
                : name == QLatin1String("DSLR_PROGRAM")     ? &ImagerAgentController::enableProgramm
                : name == QLatin1String("DSLR_COMPRESSION") ? &ImagerAgentController::enableCompression
                                                            : &ImagerAgentController::enableCaptureMode;
        p.*flag = false;
        p.updateControls();
    } else if (name == QLatin1String("DSLR_ISO") || name == QLatin1String("DSLR_APERTURE") ||
               name == QLatin1String("DSLR_SHUTTER") || name == QLatin1String("DSLR_EXPOSURE_COMPENSATION") ||
               name == QLatin1String("DSLR_WHITE_BALANCE")) {
        struct Entry
        {
            bool ImagerAgentController::*flag;
            QPointer<QComboBox> ImagerOutlets::*popUp;
        };
        // These pop-ups are emptied as well as disabled. The last branch stands for white balance,
        // and the pairs have to agree with the rows in choice.
        const Entry entry =
                name == QLatin1String("DSLR_ISO") ? Entry{&ImagerAgentController::enableISO, &ImagerOutlets::isoPopUp}
                : name == QLatin1String("DSLR_APERTURE")
                        ? Entry{&ImagerAgentController::enableAperture, &ImagerOutlets::aperturePopUp}
                : name == QLatin1String("DSLR_SHUTTER")
                        ? Entry{&ImagerAgentController::enableShutter, &ImagerOutlets::shutterPopUp}
                : name == QLatin1String("DSLR_EXPOSURE_COMPENSATION")
                        ? Entry{&ImagerAgentController::enableExposureCompensation,
                                &ImagerOutlets::exposureCompensationPopUp}
                        : Entry{&ImagerAgentController::enableWhiteBalance, &ImagerOutlets::whiteBalancePopUp};
        p.*entry.flag = false;
        clear(p.*entry.popUp);
        p.updateControls();
    } else if (name == QLatin1String("DSLR_ZOOM_PREVIEW")) {
        p.enableZoom = false;
        off(p.setZoomButton);
        p.updateControls();
    } else if (name == QLatin1String("CCD_COOLER")) {
        if (p.coolerCombo)
            p.coolerCombo->setEnabled(false);
    } else if (name == QLatin1String("DSLR_BATTERY_LEVEL")) {
        if (p.batteryLevelImage) {
            p.batteryLevelImage->setEnabled(false);
            // An unknown level uses the empty battery picture without a tint and with an empty
            // "tint" property, which sets it apart from a battery reported as empty, which is red.
            p.batteryLevelImage->setPixmap(ImagerWindow::batteryImage(QStringLiteral("Bat0"), std::nullopt));
            p.batteryLevelImage->setProperty("imageName", QStringLiteral("Bat0"));
            p.batteryLevelImage->setProperty("tint", QVariant());
        }
    } else if (name == QLatin1String(contract::kWheelFilter)) {
        clear(p.filterPopUp);
        p.enableWheelControls = false;
        p.updateWheelControls();
    } else if (name == QLatin1String("FOCUSER_STEPS")) {
        p.enableFocuserControls = false;
        p.updateFocuserControls();
    } else if (name == QLatin1String("FOCUSER_TEMPERATURE")) {
        // The temperature has no flag of its own; the focuser's state display is simply rebuilt
        // without it.
        p.showFocuserState();
    } else if (name == QLatin1String(contract::kImagerFocus)) {
        p.enableFocuserControls = false;
        p.enableAutofocus = false;
        p.updateFocuserControls();
    } else if (name == QLatin1String(contract::kImagerSelection)) {
        if (ClickableView *canvas = p.imageController ? p.imageController->clickableView() : nullptr) {
            // Removing the marker needs a repaint, or the old one would stay visible until the
            // next frame.
            canvas->trackingMarker.reset();
            canvas->update();
        }
        p.updateFocuserControls();
    } else if (name == QLatin1String(contract::kStartProcess)) {
        // There is no flag for this property, so the button is disabled directly.
        if (p.startExposurePreviewButton)
            p.startExposurePreviewButton->setEnabled(false);
    } else if (name == QLatin1String(contract::kImagerBatch)) {
        p.enableBatch = false;
        p.updateControls();
    } else if (name == QLatin1String(contract::kProcessFeatures)) {
        p.enableDithering = false;
        p.updateControls();
    }
}
