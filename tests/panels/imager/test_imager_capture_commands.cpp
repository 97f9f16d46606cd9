// The capture commands of the imager panel against a scripted "Imager Agent" on the local server:
// the exact writes, their order and their values (the cooler alert, the preparation before the
// start, the JPEG settings, the subframe, the cooler set point, the gain slider, stop).

#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/imager/CaptureCommands.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/YQAgentController.h"
#include "tests/panels/imager/PanelFixture.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString scripted = QStringLiteral("Imager Agent");

// The properties of a local agent that the capture commands write, with a cooler still cooling.
const char *const scriptedAgent = R"([
 {"define": {"name": "CCD_UPLOAD_MODE", "type": "switch", "perm": "rw", "state": "ok", "rule": "one",
   "items": [{"name": "CLIENT", "on": true}, {"name": "LOCAL", "on": false}, {"name": "BOTH", "on": false}]}},
 {"define": {"name": "CCD_LOCAL_MODE", "type": "text", "perm": "rw", "state": "ok",
   "items": [{"name": "DIR", "value": ""}, {"name": "PREFIX", "value": ""}]}},
 {"define": {"name": "CCD_IMAGE_FORMAT", "type": "switch", "perm": "rw", "state": "ok", "rule": "one",
   "items": [{"name": "FITS", "on": true}, {"name": "JPEG", "on": false}, {"name": "RAW", "on": false}]}},
 {"define": {"name": "CCD_JPEG_SETTINGS", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "QUALITY", "value": 80, "min": 0, "max": 100, "step": 1},
             {"name": "BLACK", "value": 0, "min": 0, "max": 255, "step": 1},
             {"name": "WHITE", "value": 255, "min": 0, "max": 255, "step": 1}]}},
 {"define": {"name": "CCD_EXPOSURE", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}},
 {"define": {"name": "CCD_FRAME", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "LEFT", "value": 0, "min": 0, "max": 4000, "step": 1},
             {"name": "TOP", "value": 0, "min": 0, "max": 4000, "step": 1},
             {"name": "WIDTH", "value": 4000, "min": 0, "max": 4000, "step": 1},
             {"name": "HEIGHT", "value": 2000, "min": 0, "max": 4000, "step": 1}]}},
 {"define": {"name": "CCD_COOLER", "type": "switch", "perm": "rw", "state": "ok", "rule": "one",
   "items": [{"name": "ON", "on": false}, {"name": "OFF", "on": true}]}},
 {"define": {"name": "CCD_TEMPERATURE", "type": "number", "perm": "rw", "state": "busy",
   "items": [{"name": "TEMPERATURE", "value": -3.2, "target": -10.7, "min": -50, "max": 50, "step": 0}]}},
 {"define": {"name": "CCD_GAIN", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "GAIN", "value": 10, "min": 0, "max": 100, "step": 1}]}},
 {"define": {"name": "CCD_ABORT_EXPOSURE", "type": "switch", "perm": "rw", "state": "ok", "rule": "any",
   "items": [{"name": "ABORT_EXPOSURE", "on": false}]}},
 {"define": {"name": "AGENT_ABORT_PROCESS", "type": "switch", "perm": "rw", "state": "ok", "rule": "any",
   "items": [{"name": "ABORT", "on": false}]}},
 {"define": {"name": "AGENT_IMAGER_BATCH", "type": "number", "perm": "rw", "state": "ok",
   "items": [{"name": "EXPOSURE", "value": 1, "min": 0, "max": 3600, "step": 0},
             {"name": "DELAY", "value": 0, "min": 0, "max": 3600, "step": 0},
             {"name": "COUNT", "value": 1, "min": 1, "max": 1000, "step": 1}]}},
 {"define": {"name": "AGENT_START_PROCESS", "type": "switch", "perm": "rw", "state": "idle", "rule": "one",
   "items": [{"name": "EXPOSURE", "on": false}, {"name": "STREAMING", "on": false},
             {"name": "SEQUENCE", "on": false}]}}
])";

class CaptureCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startSession({QStringLiteral("imager_test_device")});
        panel = session->panel;
        // Display pictures on the CPU: the OpenCL stretch compiles its kernel on a pool thread, and a
        // test process that ends meanwhile crashes in the compiler's teardown.
        defaults().setObject(QStringLiteral("useGPU"), false);
        // Only simulators load by default: the scripted agent is loaded as the user would.
        const QString module = QStringLiteral("imager_test_device");
        ASSERT_TRUE(waitFor([this, &module] { return session->bus->drivers.contains(module); }));
        ASSERT_TRUE(session->bus->drivers.value(module)->load());
        ASSERT_TRUE(
                waitFor([this] { return panel->agent && panel->agent->name == scripted; }, std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(scripted, QStringLiteral("TEST_CONTROL")));
        ASSERT_TRUE(script(scripted, QString::fromLatin1(scriptedAgent)));
        ASSERT_TRUE(waitForProperty(scripted, QString::fromLatin1(contract::kStartProcess)));
        ASSERT_TRUE(panel->agentProperty(QString::fromLatin1(contract::kStartProcess)));
        ASSERT_TRUE(folder.isValid());
    }

    // Every write the device got so far has reached it: a marker write sent after them arrives.
    void flushWrites()
    {
        const QString marker = QStringLiteral("AGENT_IMAGER_BATCH DELAY=%1").arg(++markers);
        session->bus->changeNumbers(property(scripted, QString::fromLatin1(contract::kImagerBatch)),
                                    {{QStringLiteral("DELAY"), double(markers)}});
        ASSERT_TRUE(waitFor([&marker] { return received(scripted).contains(marker); }));
    }

    // The device's writes since the last call, marker writes left out.
    QStringList newWrites()
    {
        const QStringList all = received(scripted);
        QStringList fresh = all.mid(seen);
        seen = all.size();
        fresh.removeIf(
                [](const QString &line) { return line.startsWith(QStringLiteral("AGENT_IMAGER_BATCH DELAY=")); });
        return fresh;
    }

    static qsizetype indexOf(const QStringList &lines, const QString &start)
    {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(start))
                return i;
        return -1;
    }

    void coolerReached()
    {
        ASSERT_TRUE(script(scripted, QStringLiteral(R"({"update": {"name": "CCD_TEMPERATURE", "state": "ok",
                 "items": [{"name": "TEMPERATURE", "value": -10.7}]}})")));
        ASSERT_TRUE(waitFor(
                [] { return property(scripted, QStringLiteral("CCD_TEMPERATURE"))->state() == VELNOR_STATE_OK; }));
    }

    PanelSession *session = nullptr;
    YQAgentController *panel = nullptr;
    QTemporaryDir folder;
    int markers = 0;
    qsizetype seen = 0;
};

// The cooler alert shows the target and the current temperature in whole degrees; "Cancel" turns
// the record buttons off and writes nothing at all.
TEST_F(CaptureCommandsTest, BusyCoolerAlertCancelWritesNothing)
{
    struct Case
    {
        bool fahrenheit;
        QString target, current;
    };
    const Case cases[] = {
            {false, QStringLiteral("The cooler has not reached the target temperature -10 °C"),
             QStringLiteral("The current temperature is -3 °C")},
            {true, QStringLiteral("The cooler has not reached the target temperature 12 °F"),
             QStringLiteral("The current temperature is 26 °F")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fahrenheit ? "fahrenheit" : "celsius");
        defaults().setObject(QStringLiteral("useFahrenheit"), c.fahrenheit);
        QStringList texts;
        const auto previous = ImagerAgentController::dialogShown;
        ImagerAgentController::dialogShown = [&texts, previous](QDialog *dialog) {
            if (auto *alert = qobject_cast<QMessageBox *>(dialog)) {
                texts << alert->text() << alert->informativeText();
                for (QAbstractButton *button : alert->buttons())
                    texts << button->text();
            }
            if (previous)
                previous(dialog);
        };
        for (QAbstractButton *button : {panel->recordExposureBatchButton.data(),
                                        panel->recordStreamingBatchButton.data(), panel->startSequenceButton.data()})
            button->setChecked(true);
        newWrites();
        answerDialogs({alertButton(QStringLiteral("Cancel"))});
        panel->startExposureAction();
        ImagerAgentController::dialogShown = previous;

        EXPECT_EQ(texts, (QStringList{c.target, c.current, QStringLiteral("Cancel"), QStringLiteral("Continue")}));
        EXPECT_FALSE(panel->recordExposureBatchButton->isChecked());
        EXPECT_FALSE(panel->recordStreamingBatchButton->isChecked());
        EXPECT_FALSE(panel->startSequenceButton->isChecked());
        flushWrites();
        EXPECT_EQ(newWrites(), QStringList{});
    }
    defaults().setObject(QStringLiteral("useFahrenheit"), false);
}

// "Continue" goes on to the folder sheet; the preparation is written only once a folder is
// confirmed, with that folder, and before the start switch. A cancelled sheet writes nothing.
TEST_F(CaptureCommandsTest, StartWritesPreparationWithConfirmedFolderBeforeStart)
{
    panel->imagePrefixField->setText(QStringLiteral("M31"));
    newWrites();
    answerDialogs({alertButton(QStringLiteral("Continue")), cancelDialog()});
    panel->startExposureAction();
    flushWrites();
    EXPECT_EQ(newWrites(), QStringList{});

    answerDialogs({alertButton(QStringLiteral("Continue")), confirmFolder(folder.path())});
    panel->startExposureAction();
    ASSERT_TRUE(waitFor(
            [] { return received(scripted).filter(QString::fromLatin1(contract::kStartProcess)).size() == 1; }));
    const QStringList writes = newWrites();
    const qsizetype format = indexOf(writes, QStringLiteral("CCD_IMAGE_FORMAT"));
    const qsizetype upload = indexOf(writes, QStringLiteral("CCD_UPLOAD_MODE"));
    const qsizetype local = indexOf(writes, QStringLiteral("CCD_LOCAL_MODE"));
    const qsizetype start = indexOf(writes, QString::fromLatin1(contract::kStartProcess));
    ASSERT_GE(format, 0) << writes.join(u'\n').toStdString();
    EXPECT_TRUE(writes[format].contains(QStringLiteral("FITS=On")));
    EXPECT_EQ(indexOf(writes, QStringLiteral("CCD_JPEG_SETTINGS")), -1);
    EXPECT_TRUE(writes[upload].contains(QStringLiteral("BOTH=On")));
    EXPECT_TRUE(writes[local].startsWith(QStringLiteral("CCD_LOCAL_MODE DIR=") + folder.path() +
                                         QStringLiteral("/ PREFIX=M31")))
            << writes[local].toStdString();
    EXPECT_TRUE(writes[local].endsWith(QStringLiteral("_XXX")));
    EXPECT_TRUE(writes[start].contains(QStringLiteral("EXPOSURE=On")));
    EXPECT_LT(format, upload);
    EXPECT_LT(upload, local);
    EXPECT_LT(local, start);
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("downloadFolder"), {}), folder.path());
}

// "JPEG" sends the quality and the viewer's stretch points in the 0-255 range; a prefix with "%"
// goes out unchanged; a sequence start switches "SEQUENCE".
TEST_F(CaptureCommandsTest, JpegSettingsPercentPrefixAndSequence)
{
    coolerReached();
    defaults().setObject(QStringLiteral("outputFormat"), QStringLiteral("JPEG"));
    Slider *black = session->viewer->blackPointSlider();
    Slider *white = session->viewer->whitePointSlider();
    ASSERT_TRUE(black && white);
    black->setRange(0, 65535, 1);
    white->setRange(0, 65535, 1);
    black->setDoubleValue(1020);
    white->setDoubleValue(51000);
    panel->imagePrefixField->setText(QStringLiteral("M%d"));
    newWrites();
    answerDialogs({confirmFolder(folder.path())});
    panel->sequenceStartAction();
    EXPECT_TRUE(panel->startSequenceButton->isChecked());
    ASSERT_TRUE(
            waitFor([] { return !received(scripted).filter(QString::fromLatin1(contract::kStartProcess)).isEmpty(); }));
    const QStringList writes = newWrites();
    const qsizetype jpeg = indexOf(writes, QStringLiteral("CCD_JPEG_SETTINGS"));
    ASSERT_GE(jpeg, 0) << writes.join(u'\n').toStdString();
    EXPECT_TRUE(writes[indexOf(writes, QStringLiteral("CCD_IMAGE_FORMAT"))].contains(QStringLiteral("JPEG=On")));
    for (const char *item : {"QUALITY=90", "BLACK=4", "WHITE=200"})
        EXPECT_TRUE(writes[jpeg].contains(QLatin1String(item))) << writes[jpeg].toStdString();
    const QString local = writes[indexOf(writes, QStringLiteral("CCD_LOCAL_MODE"))];
    EXPECT_TRUE(local.contains(QStringLiteral("PREFIX=M%d")));
    EXPECT_FALSE(local.contains(QStringLiteral("_XXX")));
    EXPECT_TRUE(writes[indexOf(writes, QString::fromLatin1(contract::kStartProcess))].contains(
            QStringLiteral("SEQUENCE=On")));
    defaults().setObject(QStringLiteral("outputFormat"), QStringLiteral("FITS"));
}

// Previews: the format asked for (else "NATIVE" when the camera has it, else "RAW"), "CLIENT", and
// the duration asked for (else the exposure field); in bulb with an aux shutter the camera is armed
// with 0 s and then the shutter gets the duration. Each preview clears the batch's save flags.
TEST_F(CaptureCommandsTest, PreviewWrites)
{
    // The exposure shown comes from the agent's batch values, which every marker write sends again.
    ASSERT_TRUE(script(scripted, QStringLiteral(R"({"update": {"name": "AGENT_IMAGER_BATCH", "items": [
        {"name": "EXPOSURE", "value": 0.5, "target": 0.5}]}})")));
    ASSERT_TRUE(waitFor([this] { return panel->exposureCombo->currentText() == QStringLiteral("0.5"); }));
    const auto previewWith = [this](std::optional<double> duration, std::optional<QString> format) {
        panel->saveImages = panel->downloadImages = panel->repeatCapture = true;
        newWrites();
        panel->takePreviewExposure(duration, format);
        flushWrites();
        EXPECT_FALSE(panel->saveImages || panel->downloadImages || panel->repeatCapture);
        QStringList writes = newWrites();
        // A switch write may carry the other items off: keep the items set on.
        for (QString &line : writes)
            for (const char *off : {" FITS=Off", " JPEG=Off", " RAW=Off", " CLIENT=Off", " LOCAL=Off", " BOTH=Off"})
                line.remove(QLatin1String(off));
        return writes;
    };
    EXPECT_EQ(previewWith(2, QStringLiteral("FITS")),
              (QStringList{QStringLiteral("CCD_IMAGE_FORMAT FITS=On"), QStringLiteral("CCD_UPLOAD_MODE CLIENT=On"),
                           QStringLiteral("CCD_EXPOSURE EXPOSURE=2")}));
    EXPECT_EQ(previewWith(std::nullopt, std::nullopt),
              (QStringList{QStringLiteral("CCD_IMAGE_FORMAT RAW=On"), QStringLiteral("CCD_UPLOAD_MODE CLIENT=On"),
                           QStringLiteral("CCD_EXPOSURE EXPOSURE=0.5")}));

    // An aux shutter: the camera (bulb: its shutter pop-up is not enabled) waits for it.
    ASSERT_TRUE(script(scripted, QStringLiteral(R"({"define": {"name": "AUX_1_CCD_EXPOSURE", "type": "number",
        "perm": "rw", "state": "ok", "items": [{"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600}]}})")));
    ASSERT_TRUE(waitFor([this] { return panel->agentProperty(QStringLiteral("AUX_1_CCD_EXPOSURE")) != nullptr; }));
    ASSERT_TRUE(panel->isBulbExposure());
    EXPECT_EQ(previewWith(2.5, QStringLiteral("FITS")),
              (QStringList{QStringLiteral("CCD_IMAGE_FORMAT FITS=On"), QStringLiteral("CCD_UPLOAD_MODE CLIENT=On"),
                           QStringLiteral("CCD_EXPOSURE EXPOSURE=0"),
                           QStringLiteral("AUX_1_CCD_EXPOSURE EXPOSURE=2.5")}));
}

// The subframe arithmetic: truncation toward zero, y + h before truncating, binning, and no value
// at all when a coordinate or a product leaves the signed 64-bit range.
TEST(CaptureSubframe, Maths)
{
    const double huge = 4.0e18;
    struct Case
    {
        QRectF marker;
        qint64 hBin, vBin, left, top, height;
        std::optional<CaptureCommands::Subframe> expected;
    };
    const Case cases[] = {
            {QRectF(10.7, 20.2, 100.9, 50.5), 2, 2, 0, 0, 2000, CaptureCommands::Subframe{20, 1860, 200, 100}},
            {QRectF(10.7, 20.2, 100.9, 50.5), 1, 1, 100, 50, 1000, CaptureCommands::Subframe{110, 980, 100, 50}},
            {QRectF(0, 0, 16, 16), 4, 4, 8, 8, 64, CaptureCommands::Subframe{8, 8, 64, 64}},
            {QRectF(huge, 0, 1, 1), 4, 1, 0, 0, 10, std::nullopt},
            {QRectF(0, 0, huge, 1), 3, 1, 0, 0, 10, std::nullopt},
            {QRectF(1, 1, 1, 1), 1, 1, std::numeric_limits<qint64>::max(), 0, 10, std::nullopt},
            {QRectF(qQNaN(), 0, 1, 1), 1, 1, 0, 0, 10, std::nullopt},
            {QRectF(0, 0, qInf(), 1), 1, 1, 0, 0, 10, std::nullopt},
            {QRectF(0, 1e19, 1, 1), 1, 1, 0, 0, 10, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.marker.x());
        const std::optional<CaptureCommands::Subframe> frame =
                CaptureCommands::subframe(c.marker, c.hBin, c.vBin, c.left, c.top, c.height);
        ASSERT_EQ(frame.has_value(), c.expected.has_value());
        if (!frame)
            continue;
        EXPECT_EQ(frame->left, c.expected->left);
        EXPECT_EQ(frame->top, c.expected->top);
        EXPECT_EQ(frame->width, c.expected->width);
        EXPECT_EQ(frame->height, c.expected->height);
    }
}

// The subframe button writes the marked frame, the full sensor without a marker, and nothing for a
// marker whose sensor coordinates overflow.
TEST_F(CaptureCommandsTest, SetFrameWrites)
{
    ClickableView *view = session->viewer->clickableView();
    ASSERT_TRUE(view);
    const auto frameWith = [this, view](std::optional<QRectF> marker) {
        panel->horizontalBin = panel->verticalBin = 2;
        panel->frameLeft = panel->frameTop = 0;
        panel->frameHeight = 2000;
        panel->ccdWidth = 4000;
        panel->ccdHeight = 2000;
        view->frameMarker = marker;
        newWrites();
        panel->setFrameAction();
        flushWrites();
        return newWrites().filter(QStringLiteral("CCD_FRAME "));
    };
    EXPECT_EQ(frameWith(QRectF(10.7, 20.2, 100.9, 50.5)),
              QStringList{QStringLiteral("CCD_FRAME LEFT=20 TOP=1860 WIDTH=200 HEIGHT=100")});
    EXPECT_FALSE(view->frameMarker.has_value()) << "the selection is cleared after the write";
    EXPECT_EQ(frameWith(std::nullopt), QStringList{QStringLiteral("CCD_FRAME LEFT=0 TOP=0 WIDTH=4000 HEIGHT=2000")});
    EXPECT_EQ(frameWith(QRectF(5.0e18, 0, 10, 10)), QStringList{});
}

// The cooler combo box: a number switches the cooler on and then sets the temperature in °C
// (converted from °F); "Off" switches it off; other text writes nothing.
TEST_F(CaptureCommandsTest, CoolerSetPoint)
{
    struct Case
    {
        QString text;
        bool fahrenheit;
        QStringList writes;
    };
    const Case cases[] = {
            {QStringLiteral("-10"),
             false,
             {QStringLiteral("CCD_COOLER ON=On"), QStringLiteral("CCD_TEMPERATURE TEMPERATURE=-10")}},
            {QStringLiteral("14"),
             true,
             {QStringLiteral("CCD_COOLER ON=On"), QStringLiteral("CCD_TEMPERATURE TEMPERATURE=-10")}},
            {QStringLiteral("Off"), false, {QStringLiteral("CCD_COOLER OFF=On")}},
            {QStringLiteral("cold"), false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        defaults().setObject(QStringLiteral("useFahrenheit"), c.fahrenheit);
        panel->coolerCombo->setEditText(c.text);
        newWrites();
        panel->coolerAction(panel->coolerCombo);
        flushWrites();
        QStringList writes = newWrites();
        // A switch write may carry the other items of the property too: compare the items set on.
        for (QString &line : writes)
            line.remove(QStringLiteral(" OFF=Off")).remove(QStringLiteral(" ON=Off"));
        EXPECT_EQ(writes, c.writes);
    }
    defaults().setObject(QStringLiteral("useFahrenheit"), false);
}

// A dragged gain slider sends once, when the drag ends, the value rounded to the step; the batch
// values go out when edited; stop switches both aborts even when nothing runs.
TEST_F(CaptureCommandsTest, GainDragBatchValuesAndStop)
{
    Slider *slider = panel->gainSlider;
    ASSERT_TRUE(slider);
    fillNumberControls(slider, panel->gainStepper, panel->gainField, 0, 100, 10, 1);
    newWrites();
    // As the user drags: the slider's action (wired to the panel's gain action) for every step,
    // and once more when the drag ends.
    slider->setSliderDown(true);
    for (const double value : {12.3, 14.6, 15.4})
        slider->setSliderPosition(
                static_cast<int>(std::lround((value - slider->doubleMinimum()) /
                                             (slider->doubleMaximum() - slider->doubleMinimum()) * slider->maximum())));
    slider->setSliderDown(false);
    flushWrites();
    EXPECT_EQ(newWrites().filter(QStringLiteral("CCD_GAIN")),
              QStringList{QStringLiteral("CCD_GAIN GAIN=%1").arg(panel->gainField->text())});
    EXPECT_EQ(panel->gainField->text(), QStringLiteral("15"));
    EXPECT_EQ(panel->gainStepper->value(), slider->doubleValue());

    panel->exposureCombo->setEditText(QStringLiteral("0.01"));
    panel->numberFieldAction(panel->exposureCombo);
    panel->countCombo->setEditText(QStringLiteral("3"));
    panel->numberFieldAction(panel->countCombo);
    panel->countCombo->setEditText(QStringLiteral("three"));
    panel->numberFieldAction(panel->countCombo);
    panel->stopExposureAction();
    flushWrites();
    QStringList writes = newWrites();
    EXPECT_EQ(writes.filter(QString::fromLatin1(contract::kImagerBatch)),
              (QStringList{QStringLiteral("AGENT_IMAGER_BATCH EXPOSURE=0.01"),
                           QStringLiteral("AGENT_IMAGER_BATCH COUNT=3")}));
    const qsizetype abortExposure = indexOf(writes, QStringLiteral("CCD_ABORT_EXPOSURE ABORT_EXPOSURE=On"));
    const qsizetype abortProcess = indexOf(writes, QStringLiteral("AGENT_ABORT_PROCESS ABORT=On"));
    ASSERT_GE(abortExposure, 0) << writes.join(u'\n').toStdString();
    EXPECT_LT(abortExposure, abortProcess);
    EXPECT_FALSE(panel->repeatCapture);
}

} // namespace
