/*
 * Carries out the imager panel's capture commands: it reads the panel's controls and the user's
 * defaults and writes the agent's properties through the bus. Batches and sequences pass through
 * startProcess, which asks about the cooler, settles the download folder, prepares the agents and
 * switches the process on last. Previews skip those steps and write the exposure or streaming
 * property directly. Both paths share the controller's repeatCapture, downloadImages and
 * saveImages flags, its file prefix and its frame-rate counters.
 */
#include "panels/imager/CaptureCommands.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/SystemLog.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/imager/FileNaming.h"
#include "panels/imager/ImagerAgentController.h"
#include "ui/Controls.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>
#include <limits>

namespace contract = velnor::contract;

namespace {

const QString captureUploadMode = QStringLiteral("CCD_UPLOAD_MODE");
const QString captureLocalMode = QStringLiteral("CCD_LOCAL_MODE");
const QString captureExposure = QStringLiteral("CCD_EXPOSURE");
const QString captureImageFormat = QStringLiteral("CCD_IMAGE_FORMAT");

// "outputFormat" texts and the "CCD_IMAGE_FORMAT" item each switches on; the JPEG ones also send
// the JPEG settings.
struct CaptureOutputFormat
{
    const char *setting;
    const char *item;
    bool jpeg;
};
// The first text has to equal the stored setting exactly, case included; prepare logs a text
// without an entry here and leaves the image format as it is.
constexpr CaptureOutputFormat captureOutputFormats[] = {
        {"FITS", "FITS", false},          {"XISF", "XISF", false},
        {"JPEG", "JPEG", true},           {"TIFF", "TIFF", false},
        {"JPEG & AVI", "JPEG_AVI", true}, {"RAW & SER", "RAW_SER", false},
        {"Native", "NATIVE", false},      {"Native & AVI", "NATIVE_AVI", false},
};

// The cooler alert's temperature: whole degrees with the unit, "--" when it has no whole value.
QString captureTemperatureText(double celsius, bool fahrenheit)
{
    // The conversion comes before the whole number is taken: a target of -10 °C is shown as 14 °F.
    const double shown = fahrenheit ? celsius * 1.8 + 32 : celsius;
    const std::optional<qint64> whole = wholeNumber(shown);
    const QString unit = fahrenheit ? QStringLiteral(" °F") : QStringLiteral(" °C");
    return (whole ? QString::number(*whole) : QStringLiteral("--")) + unit;
}

// A number typed into a field or an editable combo box (C locale, surrounding blanks allowed).
std::optional<double> captureNumber(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool captureSelected(const QComboBox *popUp)
{
    // A combo box without a selection has index -1; a missing combo box counts as unselected too.
    return popUp && popUp->currentIndex() >= 0;
}

double captureNow()
{
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

} // namespace

CaptureCommands::CaptureCommands(ImagerAgentController &panel)
    : p(panel)
{}

void CaptureCommands::resetFrameRate()
{
    // The start time and the count are reset together, since a rate worked out from a new count
    // and an old start would be too low.
    p.fpsStart = captureNow();
    p.fpsCount = 0;
    if (p.fpsField)
        p.fpsField->setText(QString::asprintf("%.1f", 0.0));
}

// Returns whether the start may go on. The user is asked only while CCD_TEMPERATURE is busy; a
// device without that property or its TEMPERATURE item passes at once.
bool CaptureCommands::coolerReady(const std::shared_ptr<Device> &device)
{
    const std::shared_ptr<Property> temperature = device->properties.value(QStringLiteral("CCD_TEMPERATURE"));
    if (!temperature || temperature->state() != VELNOR_STATE_BUSY)
        return true;
    const std::shared_ptr<NumberItem> item = temperature->item<NumberItem>(QStringLiteral("TEMPERATURE"));
    if (!item)
        return true;
    // The setting affects only the texts of the alert. The item's target and value are taken as
    // Celsius and stay unchanged.
    const bool fahrenheit = defaults().boolDefault(QStringLiteral("useFahrenheit"), false);
    QMessageBox alert(QMessageBox::Warning, QString(),
                      QStringLiteral("The cooler has not reached the target temperature ") +
                              captureTemperatureText(item->target(), fahrenheit),
                      QMessageBox::NoButton, p.window);
    alert.setInformativeText(QStringLiteral("The current temperature is ") +
                             captureTemperatureText(item->value(), fahrenheit));
    // "Cancel" first and the default, then "Continue"; one role keeps them in that order.
    QPushButton *cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
    QAbstractButton *proceed = alert.addButton(QStringLiteral("Continue"), QMessageBox::ActionRole);
    alert.setDefaultButton(cancel);
    alert.setEscapeButton(cancel);
    p.runAlert(alert);
    // Only "Continue" lets the start go on; Escape counts as "Cancel".
    if (alert.clickedButton() == proceed)
        return true;
    // The start was refused, so the start buttons must not stay checked. sequenceStart, for one,
    // has checked its button before the question is asked.
    for (QAbstractButton *button :
         {p.recordExposureBatchButton.data(), p.recordStreamingBatchButton.data(), p.startSequenceButton.data()})
        if (button)
            button->setChecked(false);
    return false;
}

// Sets up one agent for a batch: image format, JPEG settings, upload mode, and where the images
// go. It starts nothing itself; startProcess calls it for the bound agent and for each controlled
// one before switching the process on.
void CaptureCommands::prepare(const std::shared_ptr<Device> &device)
{
    VELNOR *bus = p.velnor();
    const std::shared_ptr<Property> upload = device->properties.value(captureUploadMode);
    const std::shared_ptr<Property> local = device->properties.value(captureLocalMode);
    // Both properties are needed to direct the images, so without either one the agent is left
    // untouched and the flags and prefix keep their values.
    if (!bus || !upload || !local)
        return;
    resetFrameRate();
    // Rebuilds the prefix from the controls as they are now. It has to run before the PREFIX texts
    // are sent below, or they would carry the prefix of an earlier capture.
    imageFilePrefix();

    if (const std::shared_ptr<Property> format = device->properties.value(captureImageFormat)) {
        const QString setting = defaults().stringDefault(QStringLiteral("outputFormat"), QStringLiteral("FITS"));
        const CaptureOutputFormat *chosen = nullptr;
        for (const CaptureOutputFormat &entry : captureOutputFormats)
            if (setting == QLatin1String(entry.setting)) {
                chosen = &entry;
                break;
            }
        if (!chosen) {
            systemLog(QStringLiteral("Format is not supported"));
        } else {
            bus->changeSwitch(format, QLatin1String(chosen->item), true);
            const std::shared_ptr<Property> jpeg = device->properties.value(QStringLiteral("CCD_JPEG_SETTINGS"));
            if (chosen->jpeg && jpeg) {
                // QUALITY is always part of the JPEG write, 90 when unset. BLACK and WHITE join it
                // only if the viewer has the matching slider, so without a viewer the agent's own
                // points are left alone.
                QList<QPair<QString, double>> values{
                        {QStringLiteral("QUALITY"), defaults().doubleDefault(QStringLiteral("jpegQuality"), 90)}};
                // The viewer's stretch points, in the 0-255 range of the JPEG settings.
                const auto point = [](const Slider *slider) {
                    const double value = slider->doubleValue();
                    return slider->doubleMaximum() == 255 ? value : value / 255;
                };
                if (p.imageController) {
                    if (const Slider *black = p.imageController->blackPointSlider())
                        values.append({QStringLiteral("BLACK"), point(black)});
                    if (const Slider *white = p.imageController->whitePointSlider())
                        values.append({QStringLiteral("WHITE"), point(white)});
                }
                bus->changeNumbers(jpeg, values);
            }
        }
    }

    // The camera the device uses: the item on in its camera list, the list's first item excepted.
    std::optional<QString> camera;
    if (const std::shared_ptr<Property> cameras = device->properties.value(QLatin1String(contract::kCcdList)))
        for (qsizetype i = 1; i < cameras->itemNames.size(); ++i)
            if (const std::shared_ptr<SwitchItem> item = cameras->item<SwitchItem>(cameras->itemNames[i]);
                item && item->value()) {
                camera = item->name;
                break;
            }

    const QString prefixSent = filenaming::localModePrefix(p.prefix);
    const QString at = QStringLiteral("@");
    // An agent with "@" in its name is not treated as local: startProcess asks for no folder, so
    // only PREFIX is written and DIR stays as the agent has it. The images are to be downloaded by
    // the panel.
    if (device->name.contains(at)) {
        bus->changeSwitch(upload, QStringLiteral("BOTH"), true);
        bus->changeTexts(local, {{QStringLiteral("PREFIX"), prefixSent}});
        p.downloadImages = true;
        p.saveImages = false;
    } else if (camera && camera->contains(at)) {
        // The agent is local but its camera's name contains "@". Neither DIR nor PREFIX is written
        // in this case; the images go to the client alone and saveImages is set instead of
        // downloadImages.
        bus->changeSwitch(upload, QStringLiteral("CLIENT"), true);
        p.downloadImages = false;
        p.saveImages = true;
    } else {
        bus->changeSwitch(upload, QStringLiteral("BOTH"), true);
        const QString folder = defaults().stringDefault(QStringLiteral("downloadFolder"), QStringLiteral("."));
        // The slash is added because the setting holds the folder without one: "/data" is sent as
        // "/data/", and an unset folder as "./". Agent and camera are both local here, so the
        // agent writes the files and both flags stay off.
        bus->changeTexts(local,
                         {{QStringLiteral("DIR"), folder + QLatin1Char('/')}, {QStringLiteral("PREFIX"), prefixSent}});
        p.downloadImages = false;
        p.saveImages = false;
    }
}

// Starts a batch of exposures, a streaming batch or a sequence on `device`. The cooler question
// comes before the folder sheet, so cancelling it opens no sheet and writes nothing.
void CaptureCommands::startProcess(const std::shared_ptr<Device> &device, bool streaming, bool sequence)
{
    if (!device || !p.agent)
        return;
    if (!coolerReady(device))
        return;
    // Prepares every agent taking part, then starts the process. For a local agent this waits for
    // the folder sheet, so the folder confirmed there is the one this batch writes into; a sheet
    // cancelled, or an agent changed meanwhile, writes nothing.
    const auto prepareAndStart = [this, device, streaming, sequence] {
        // The callback shares ownership of `device` but not of this object, which therefore has to
        // live until the folder sheet is answered.
        if (p.agent != device || !p.velnor())
            return;
        for (const std::shared_ptr<Device> &other : p.velnor()->devices)
            if (other == device || other->isControlled)
                prepare(other);
        if (const std::shared_ptr<Property> start = device->properties.value(QLatin1String(contract::kStartProcess))) {
            // `sequence` takes precedence over `streaming`: with both set the item is SEQUENCE,
            // with neither it is EXPOSURE.
            const QString item = sequence    ? QStringLiteral("SEQUENCE")
                                 : streaming ? QStringLiteral("STREAMING")
                                             : QStringLiteral("EXPOSURE");
            p.velnor()->changeSwitch(start, item, true);
        }
    };
    // Without a local folder to confirm, the start happens within this call; otherwise it waits
    // for the sheet.
    if (device->name.contains(QLatin1Char('@')))
        prepareAndStart();
    else
        p.chooseDownloadFolder(prepareAndStart);
}

// Collects the parts of the file name prefix and stores the result in the controller. A part is
// included only if its "encode..." setting is on and its control can supply a value; a part left
// unset stays empty in `parts`. Temperature, offset and gain are off unless the user turns them
// on.
void CaptureCommands::imageFilePrefix()
{
    const SettingsStore &settings = defaults();
    const auto on = [&settings](const char *key, bool byDefault) {
        return settings.boolDefault(QLatin1String(key), byDefault);
    };
    // A disabled control does not apply to the current camera setup, so its text is left out even
    // if it still shows one.
    const auto enabledTitle = [](const QComboBox *popUp) -> std::optional<QString> {
        if (!captureSelected(popUp) || !popUp->isEnabled())
            return std::nullopt;
        return popUp->currentText();
    };
    // An unreadable number leaves the part out as well, instead of putting a 0 into the name.
    const auto enabledValue = [](const QLineEdit *field) -> std::optional<double> {
        if (!field || !field->isEnabled())
            return std::nullopt;
        return captureNumber(field->text());
    };

    filenaming::PrefixParts parts;
    parts.base = p.imagePrefixField ? p.imagePrefixField->text() : QString();
    if (on("encodeFrameType", true) && captureSelected(p.frameTypePopUp))
        parts.frameType = p.frameTypePopUp->currentText();
    if (on("encodeMode", true))
        parts.mode = enabledTitle(p.modePopUp);
    if (on("encodeFilter", true))
        parts.filter = enabledTitle(p.filterPopUp);
    if (on("encodeTemperature", false) && p.coolerCombo && p.coolerCombo->isEnabled())
        parts.temperature = p.coolerCombo->currentText();
    if (on("encodeOffset", false))
        parts.offset = enabledValue(p.offsetField);
    if (on("encodeGain", false))
        parts.gain = enabledValue(p.gainField);
    if (on("encodeDuration", true)) {
        // With shutter and program lists and no bulb exposure, the duration is the shutter's
        // title, or "0" when nothing is selected; a hidden shutter list adds no duration at all.
        // In the other cases the number from the exposure field is used.
        if (p.shutterPopUp && p.programPopUp && !p.isBulbExposure()) {
            if (!p.shutterPopUp->isHidden())
                parts.shutterTitle =
                        captureSelected(p.shutterPopUp) ? p.shutterPopUp->currentText() : QStringLiteral("0");
        } else {
            parts.exposure = exposureValue();
        }
    }
    p.prefix = filenaming::imageFilePrefix(parts);
}

// The common part of single and repeated previews. It does not touch the capture flags, so
// takePreviewExposure and startExposurePreview set them before calling it.
void CaptureCommands::previewExposure(std::optional<double> duration, const std::optional<QString> &format)
{
    VELNOR *bus = p.velnor();
    if (!bus)
        return;
    if (const std::shared_ptr<Property> formats = p.agentProperty(captureImageFormat)) {
        QString item = format.value_or(QString());
        // A format passed by the caller is used as it is. Otherwise NATIVE is chosen if the agent
        // offers it, else RAW.
        if (!format)
            item = formats->itemNames.contains(QStringLiteral("NATIVE")) ? QStringLiteral("NATIVE")
                                                                         : QStringLiteral("RAW");
        bus->changeSwitch(formats, item, true);
    }
    // The upload mode goes out before the exposure, so that it already applies to the image the
    // exposure produces.
    bus->changeSwitch(p.agentProperty(captureUploadMode), QStringLiteral("CLIENT"), true);
    const double seconds = duration.value_or(exposureValue());
    const std::shared_ptr<Property> exposure = p.agentProperty(captureExposure);
    const std::shared_ptr<Property> aux = p.agentProperty(QStringLiteral("AUX_1_CCD_EXPOSURE"));
    // For a 120 s bulb exposure the camera gets 0 and the auxiliary shutter 120. Without the
    // auxiliary property the camera gets the 120 itself.
    if (aux && p.isBulbExposure()) {
        // The auxiliary shutter times the exposure; the camera is told to wait for it.
        bus->changeNumbers(exposure, {{QStringLiteral("EXPOSURE"), 0}});
        bus->changeNumbers(aux, {{QStringLiteral("EXPOSURE"), seconds}});
    } else {
        bus->changeNumbers(exposure, {{QStringLiteral("EXPOSURE"), seconds}});
    }
}

void CaptureCommands::takePreviewExposure(std::optional<double> duration, const std::optional<QString> &format)
{
    // Checked before any flag changes, so a preview that cannot run leaves the state of a capture
    // in progress alone.
    if (!p.agentProperty(captureUploadMode) || !p.agentProperty(captureExposure))
        return;
    p.repeatCapture = false;
    p.downloadImages = false;
    p.saveImages = false;
    previewExposure(duration, format);
}

void CaptureCommands::startExposurePreview()
{
    if (!p.agentProperty(captureUploadMode) || !p.agentProperty(captureExposure))
        return;
    resetFrameRate();
    // The one difference in the flags from takePreviewExposure: the preview is marked to be
    // repeated, until stopExposure or another preview command clears the mark.
    p.repeatCapture = true;
    p.downloadImages = false;
    p.saveImages = false;
    previewExposure(std::nullopt, std::nullopt);
}

void CaptureCommands::startStreamingPreview()
{
    const std::shared_ptr<Property> upload = p.agentProperty(captureUploadMode);
    const std::shared_ptr<Property> streaming = p.agentProperty(QStringLiteral("CCD_STREAMING"));
    if (!upload || !streaming || !p.velnor())
        return;
    resetFrameRate();
    // A single write to CCD_STREAMING starts the whole run, so the frames are not requested one by
    // one as in startExposurePreview.
    p.repeatCapture = false;
    p.downloadImages = false;
    p.saveImages = false;
    p.velnor()->changeSwitch(p.agentProperty(captureImageFormat), QStringLiteral("RAW"), true);
    p.velnor()->changeSwitch(upload, QStringLiteral("CLIENT"), true);
    p.velnor()->changeNumbers(streaming,
                              {{QStringLiteral("EXPOSURE"), exposureValue()}, {QStringLiteral("COUNT"), -1}});
}

void CaptureCommands::pauseResume()
{
    // Pausing and resuming send the same write; nothing here keeps track of which of the two it
    // is.
    if (p.velnor())
        p.velnor()->changeSwitch(p.agentProperty(QLatin1String(contract::kPauseProcess)),
                                 QLatin1String(contract::kPauseItem), true);
}

void CaptureCommands::stopExposure()
{
    if (!p.agent)
        return;
    // Cleared even when there is no bus, so that a repeated preview does not go on after the user
    // stopped it.
    p.repeatCapture = false;
    if (!p.velnor())
        return;
    // Two aborts are needed because captures start in two ways: previews write the exposure
    // property directly, while batches and sequences run as a process of the agent. It is not
    // checked which one is running.
    p.velnor()->changeSwitch(p.agentProperty(QStringLiteral("CCD_ABORT_EXPOSURE")), QStringLiteral("ABORT_EXPOSURE"),
                             true);
    p.velnor()->changeSwitch(p.agentProperty(QLatin1String(contract::kAbortProcess)),
                             QLatin1String(contract::kAbortItem), true);
}

std::optional<CaptureCommands::Subframe> CaptureCommands::subframe(const QRectF &marker, qint64 horizontalBin,
                                                                   qint64 verticalBin, qint64 frameLeft,
                                                                   qint64 frameTop, qint64 frameHeight)
{
    return sensorFrameOfMarker(marker, horizontalBin, verticalBin, frameLeft, frameTop, frameHeight);
}

// Does one of two things, depending on the agent: with CCD_FRAME it sets the sensor area and takes
// a preview of it, otherwise it toggles the camera's zoomed preview if DSLR_ZOOM_PREVIEW exists.
void CaptureCommands::setFrame()
{
    if (!p.agent || !p.velnor())
        return;
    if (const std::shared_ptr<Property> frameProperty = p.agentProperty(QStringLiteral("CCD_FRAME"))) {
        ClickableView *view = p.imageController ? p.imageController->clickableView() : nullptr;
        // Without a marker the frame is the full sensor, so calling this with nothing marked
        // undoes an earlier subframe.
        Subframe frame{0, 0, p.ccdWidth, p.ccdHeight};
        if (view && view->frameMarker) {
            const std::optional<Subframe> marked = subframe(*view->frameMarker, p.horizontalBin, p.verticalBin,
                                                            p.frameLeft, p.frameTop, p.frameHeight);
            // A marker whose sensor coordinates have no 64-bit value is not written.
            if (!marked)
                return;
            frame = *marked;
        }
        // The frame is written before the preview is requested; the other way round the preview
        // would be exposed with the old frame.
        p.velnor()->changeNumbers(frameProperty, sensorFrameValues(frame));
        p.deselected();
        p.takePreviewExposure();
    } else if (const std::shared_ptr<Property> zoomProperty = p.agentProperty(QStringLiteral("DSLR_ZOOM_PREVIEW"))) {
        // p.zoom holds the state last requested, so the opposite is sent and the flag flipped at
        // once, without waiting for the agent to confirm.
        p.velnor()->changeSwitch(zoomProperty, p.zoom ? QStringLiteral("OFF") : QStringLiteral("ON"), true);
        p.zoom = !p.zoom;
    }
}

void CaptureCommands::stackToggle()
{
    if (!p.agent)
        return;
    p.stack = !p.stack;
    // The button follows the flag, so the two agree even if the click has already changed the
    // button's own state.
    if (p.stackButton)
        p.stackButton->setChecked(p.stack);
}

void CaptureCommands::sequenceStart(QObject *sender)
{
    if (!p.agent)
        return;
    p.buildSequence(sender);
    // Has to come before startProcess: if the user cancels at the cooler alert, coolerReady
    // unchecks the button, and checking it afterwards would show a sequence that never started.
    if (p.startSequenceButton)
        p.startSequenceButton->setChecked(true);
    startProcess(p.agent, false, true);
}

// Closes the sequence dialog and unchecks the start button. No property is written here, so a
// process already running is not aborted; stopExposure does that.
void CaptureCommands::sequenceCancel()
{
    if (p.startSequenceButton)
        p.startSequenceButton->setChecked(false);
    if (p.sequencePanel) {
        p.sequencePanel->done(QDialog::Rejected);
        p.sequencePanel->hide();
    }
}

// Returns whether `sender` was one of the batch fields, not whether a value was sent: "abc" typed
// as the delay gives true without a write, so the caller need not look for another handler.
bool CaptureCommands::numberField(QObject *sender)
{
    // The combo boxes' own line edits count as the combo boxes.
    const auto is = [sender](const QComboBox *combo) {
        return combo && (sender == combo || (combo->lineEdit() && sender == combo->lineEdit()));
    };
    QComboBox *combo = nullptr;
    QString item;
    if (is(p.exposureCombo)) {
        combo = p.exposureCombo;
        item = QStringLiteral("EXPOSURE");
    } else if (is(p.delayCombo)) {
        combo = p.delayCombo;
        item = QStringLiteral("DELAY");
    } else if (is(p.countCombo)) {
        combo = p.countCombo;
        item = QStringLiteral("COUNT");
    } else {
        return false;
    }
    const std::shared_ptr<Property> batch = p.agentProperty(QLatin1String(contract::kImagerBatch));
    if (const std::optional<double> value = captureNumber(combo->currentText()); batch && value && p.velnor())
        p.velnor()->changeNumbers(batch, {{item, *value}});
    return true;
}

void CaptureCommands::cooler()
{
    if (!p.coolerCombo || !p.velnor())
        return;
    const QString text = p.coolerCombo->currentText().trimmed();
    const std::shared_ptr<Property> switchProperty = p.agentProperty(QStringLiteral("CCD_COOLER"));
    // "Off" is compared after trimming but with its case; other text has to be a number, and if it
    // is not, nothing is written.
    if (text == QLatin1String("Off")) {
        p.velnor()->changeSwitch(switchProperty, QStringLiteral("OFF"), true);
        return;
    }
    const std::optional<double> target = captureNumber(text);
    if (!target)
        return;
    // The property takes Celsius, so a Fahrenheit entry is converted back, the reverse of
    // captureTemperatureText: 14 becomes -10.
    const double celsius =
            defaults().boolDefault(QStringLiteral("useFahrenheit"), false) ? (*target - 32) / 1.8 : *target;
    // Entering a temperature also turns the cooler on, so the user needs no separate step for
    // that.
    p.velnor()->changeSwitch(switchProperty, QStringLiteral("ON"), true);
    p.velnor()->changeNumbers(p.agentProperty(QStringLiteral("CCD_TEMPERATURE")),
                              {{QStringLiteral("TEMPERATURE"), celsius}});
}

// The shared handler of gain, offset and gamma, which differ only in the property, the item and
// the controls they pass.
void CaptureCommands::numberControl(QObject *sender, const QString &propertyName, const QString &itemName,
                                    Slider *slider, DoubleStepper *stepper, QLineEdit *field)
{
    const std::shared_ptr<Property> property = p.agentProperty(propertyName);
    const std::shared_ptr<NumberItem> item = property ? property->item<NumberItem>(itemName) : nullptr;
    // The controls are handled even if the agent lacks the item, with a step of 0; the bus write
    // below happens only when the item exists and a value came back.
    const std::optional<double> value = numberControlsAction(sender, slider, stepper, field, item ? item->step() : 0);
    if (value && item && p.velnor())
        p.velnor()->changeNumbers(property, {{itemName, *value}});
}

void CaptureCommands::gain(QObject *sender)
{
    numberControl(sender, QStringLiteral("CCD_GAIN"), QStringLiteral("GAIN"), p.gainSlider, p.gainStepper, p.gainField);
}

void CaptureCommands::offset(QObject *sender)
{
    numberControl(sender, QStringLiteral("CCD_OFFSET"), QStringLiteral("OFFSET"), p.offsetSlider, p.offsetStepper,
                  p.offsetField);
}

void CaptureCommands::gamma(QObject *sender)
{
    numberControl(sender, QStringLiteral("CCD_GAMMA"), QStringLiteral("GAMMA"), p.gammaSlider, p.gammaStepper,
                  p.gammaField);
}

// Gives 0 both for a missing field and for text that is not a number, so previews started with an
// empty field request a zero-length exposure.
double CaptureCommands::exposureValue() const
{
    if (!p.exposureCombo)
        return 0;
    return captureNumber(p.exposureCombo->currentText()).value_or(0);
}
