// The guider panel's reactions to the bound agent's camera, statistics and star-tracking properties,
// with the scripted test device playing "Guider Agent": the frame rate on an injected clock, the SNR
// colours, the graphs emptied at a run's start and after a dithering, the delay countdown, the lens
// and edge-clipping corrections sent once, the scale, the tracked stars on the guide image, the
// process layout, and drifts that are not numbers.

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderUpdates.h"
#include "tests/panels/guider/GuiderPanelFixture.h"
#include "ui/Controls.h"
#include "ui/GraphView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString updatesAgent = QStringLiteral("Guider Agent");

// The statistics the agent publishes for every guide frame, all 0 at first.
const QString updatesStatsDefinition = QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_STATS", "type": "number",
  "perm": "rw", "state": "busy", "items": [
    {"name": "FRAME", "min": 0, "max": 1e9}, {"name": "PHASE", "min": -1, "max": 7},
    {"name": "DRIFT_X", "min": -1e6, "max": 1e6}, {"name": "DRIFT_Y", "min": -1e6, "max": 1e6},
    {"name": "DRIFT_RA", "min": -1e6, "max": 1e6}, {"name": "DRIFT_DEC", "min": -1e6, "max": 1e6},
    {"name": "CORR_RA", "min": -1e6, "max": 1e6}, {"name": "CORR_DEC", "min": -1e6, "max": 1e6},
    {"name": "RMSE_RA", "min": 0, "max": 1e6}, {"name": "RMSE_DEC", "min": 0, "max": 1e6},
    {"name": "SNR", "min": 0, "max": 1e6}, {"name": "DELAY", "min": 0, "max": 1e6},
    {"name": "DITHERING", "min": 0, "max": 1e6}]}})");

QColor updatesTextColor(const QLabel *field)
{
    return field->palette().color(QPalette::WindowText);
}

QColor updatesStandardColor(const QLabel *field)
{
    return QApplication::palette(field).color(QPalette::WindowText);
}

bool updatesShows(const QLabel *label, int state)
{
    const QImage shown = label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return shown == imageForState(state).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A FITS image of 8-bit pixels, `width` × `height`, in base64: what a guide camera sends.
QString updatesFits(int width, int height)
{
    QByteArray header;
    const auto card = [&](const QString &text) {
        header += text.leftJustified(80, u' ').toLatin1();
    };
    card(QStringLiteral("SIMPLE  =                    T"));
    card(QStringLiteral("BITPIX  =                    8"));
    card(QStringLiteral("NAXIS   =                    2"));
    card(QStringLiteral("NAXIS1  = %1").arg(width, 20));
    card(QStringLiteral("NAXIS2  = %1").arg(height, 20));
    card(QStringLiteral("END"));
    header = header.leftJustified(2880, ' ');
    QByteArray data(width * height, char(40));
    data[width * height / 2] = char(250);
    data = data.leftJustified((data.size() + 2879) / 2880 * 2880, '\0');
    return QString::fromLatin1((header + data).toBase64());
}

class GuiderUpdatesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &startSession({QStringLiteral("imager_test_device")}, {QStringLiteral("VELNOR_TEST_DEVICE=Guider Agent")});
        panel = s->panel;
        ASSERT_TRUE(panel);
        ASSERT_TRUE(waitForProperty(updatesAgent, QStringLiteral("TEST_CONTROL")));
        ASSERT_TRUE(defineMarker(updatesAgent));
        ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"echo": true})")));
        // The panel binds the local agent itself; where the binding command is not there to do
        // it, the test binds the device as that command would.
        if (!waitFor([&] { return panel->agent && panel->agent->name == updatesAgent; }, std::chrono::seconds(5))) {
            panel->agent = s->bus->devices.value(updatesAgent);
            ASSERT_TRUE(panel->agent);
        }
        panel->updates().resetBinding();
        panel->clock = [this] {
            return now;
        };
        for (const char *key :
             {"pixelSize", "guiderFocalLength", "guiderAperture", "clearGraphs", "edgeClipping", "binning"})
            defaults().removeObject(QLatin1String(key));
    }

    void TearDown() override
    {
        if (panel)
            panel->clock = [] {
                return QDateTime::currentDateTime();
            };
    }

    // Updates the statistics with `items` (JSON members of the items array) and a distinct SNR,
    // then waits until the panel shows that SNR: every update before it has been handled.
    void stats(const QString &items)
    {
        const int snr = ++serial + 1000;
        ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_STATS", "items": [%1%2
          {"name": "SNR", "value": %3}]}})")
                                                 .arg(items, items.isEmpty() ? QString() : QStringLiteral(","))
                                                 .arg(snr)));
        ASSERT_TRUE(waitFor([&] { return panel->snrField->text() == QString::number(snr); }));
    }

    // A complete sample: drifts, corrections and dithering.
    static QString sample(double frame, double driftX, double dithering)
    {
        return QStringLiteral(R"({"name": "FRAME", "value": %1}, {"name": "DRIFT_X", "value": %2},
          {"name": "DRIFT_Y", "value": -0.5}, {"name": "DRIFT_RA", "value": 2}, {"name": "DRIFT_DEC", "value": -1},
          {"name": "CORR_RA", "value": 120}, {"name": "CORR_DEC", "value": -80}, {"name": "DITHERING", "value": %3},
          {"name": "DELAY", "value": 0})")
                .arg(frame)
                .arg(driftX)
                .arg(dithering);
    }

    QList<GraphView *> graphs() const
    {
        return {panel->graphView, panel->xyDriftGraphView, panel->eqDriftGraphView, panel->corrGraphView};
    }

    GuiderSession *s = nullptr;
    GuiderAgentController *panel = nullptr;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000LL);
    int serial = 0;
};

// "FRAME" 1 starts the clock and empties the four graphs; "FRAME" 11 ten seconds later is 1.1
// frames a second. A panel bound in the middle of a run starts its clock at the first frame it
// sees and shows 0 there, not a rate measured from 1970.
TEST_F(GuiderUpdatesTest, FrameRateRunsFromTheFirstFrame)
{
    ASSERT_TRUE(script(updatesAgent, updatesStatsDefinition));
    ASSERT_TRUE(waitForProperty(updatesAgent, QString::fromLatin1(contract::kGuiderStats)));

    stats(sample(1, 0.25, 0));
    stats(sample(2, 0.25, 0));
    for (GraphView *graph : graphs())
        ASSERT_EQ(graph->driftsXY.size(), 2);
    now = now.addSecs(3);
    stats(sample(1, 0.5, 0));
    for (GraphView *graph : graphs()) {
        EXPECT_EQ(graph->driftsXY.size(), 1) << "graph mode " << graph->mode;
        EXPECT_EQ(graph->driftsXY.last(), QPointF(0.5, -0.5));
    }
    EXPECT_EQ(panel->fpsField->text(), QStringLiteral("0.0"));
    now = now.addSecs(10);
    stats(sample(11, 0.5, 0));
    EXPECT_EQ(panel->fpsField->text(), QStringLiteral("1.1"));

    // Bound anew while the run goes on: the clock starts at frame 40.
    panel->updates().resetBinding();
    now = now.addSecs(100);
    stats(sample(40, 0.5, 0));
    EXPECT_EQ(panel->fpsField->text(), QStringLiteral("0.0"));
    now = now.addSecs(20);
    stats(sample(50, 0.5, 0));
    EXPECT_EQ(panel->fpsField->text(), QStringLiteral("2.5"));
}

// The SNR readout's colour: standard at 0 or less, red below 9, orange below 200, green from 200.
TEST_F(GuiderUpdatesTest, SignalToNoiseColours)
{
    ASSERT_TRUE(script(updatesAgent, updatesStatsDefinition));
    ASSERT_TRUE(waitForProperty(updatesAgent, QString::fromLatin1(contract::kGuiderStats)));
    QLabel *field = panel->snrField;
    struct Case
    {
        double snr;
        const char *shown;
        QColor color;
    };
    // Neighbours differ in colour, so each wait sees its own update.
    const Case cases[] = {{8.9, "9", systemRedColor()},          {9, "9", systemOrangeColor()},
                          {0, "0", updatesStandardColor(field)}, {199, "199", systemOrangeColor()},
                          {200, "200", systemGreenColor()},      {8, "8", systemRedColor()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.snr);
        ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_STATS", "items": [
          {"name": "SNR", "value": %1}, {"name": "DELAY", "value": 0}]}})")
                                                 .arg(c.snr)));
        EXPECT_TRUE(waitFor([&] {
            return field->text() == QLatin1String(c.shown) && updatesTextColor(field) == c.color;
        })) << field->text().toStdString()
            << " " << updatesTextColor(field).name().toStdString();
    }
}

// With "clearGraphs" on, a dithering that ends (2.5, then 0) empties the graphs before the 0 sample
// is added; off, the graphs keep every sample. The samples reach the graphs with RA and Dec scaled.
TEST_F(GuiderUpdatesTest, GraphsClearedWhenADitheringEnds)
{
    ASSERT_TRUE(script(updatesAgent, updatesStatsDefinition));
    ASSERT_TRUE(waitForProperty(updatesAgent, QString::fromLatin1(contract::kGuiderStats)));
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear);
        defaults().setBool(QStringLiteral("clearGraphs"), clear);
        stats(sample(1, 0.1, 0));
        stats(sample(2, 0.2, 2.5));
        stats(sample(3, 0.3, 0));
        for (GraphView *graph : graphs()) {
            SCOPED_TRACE(graph->mode);
            ASSERT_EQ(graph->driftsXY.size(), clear ? 1 : 3);
            EXPECT_EQ(graph->driftsXY.last(), QPointF(0.3, -0.5));
            EXPECT_EQ(graph->driftsEQ.last(), QPointF(2 * panel->scale, -1 * panel->scale));
            EXPECT_EQ(graph->corrections.last(), QPointF(120, -80));
            EXPECT_EQ(graph->ditherings.last(), 0);
        }
        EXPECT_EQ(panel->lastDithering, 0);
    }
}

// During a delay (5 s left of 10) the progress shows 5 of 10 and nothing else moves; the same
// remaining delay again changes nothing, and the state image blinks busy for the tick.
TEST_F(GuiderUpdatesTest, DelayShowsOnlyItsProgress)
{
    ASSERT_TRUE(script(updatesAgent, updatesStatsDefinition));
    ASSERT_TRUE(defineProperties(
            updatesAgent, QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_SETTINGS",
      "type": "number", "items": [{"name": "DELAY", "min": 0, "max": 600, "value": 10}]}})"),
            {QString::fromLatin1(contract::kGuiderStats), QString::fromLatin1(contract::kGuiderSettings)}));
    stats(sample(1, 0.1, 0));
    const QString shownSnr = panel->snrField->text();
    ProgressIndicator *progress = panel->imagerProgressIndicator;
    panel->imagerStateImage->setPixmap(QPixmap::fromImage(imageForState(VELNOR_STATE_OK)));

    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_STATS", "items": [
      {"name": "DELAY", "value": 5}, {"name": "SNR", "value": 77}, {"name": "DRIFT_X", "value": 9}]}})")));
    ASSERT_TRUE(waitFor([&] { return progress->doubleValue() == 5; }));
    EXPECT_EQ(progress->doubleMaximum(), 10);
    EXPECT_EQ(panel->snrField->text(), shownSnr);
    EXPECT_EQ(panel->graphView->driftsXY.size(), 1);
    // The tick's blink: busy, then the plain state image half a second later.
    EXPECT_TRUE(waitFor([&] { return updatesShows(panel->imagerStateImage, VELNOR_STATE_IDLE); }));

    // The same remaining delay again: the progress is left as it is (its maximum marks it here),
    // and the update after it shows that it has been handled.
    progress->setDoubleMaximum(99);
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_STATS", "items": [
      {"name": "DELAY", "value": 5}, {"name": "SNR", "value": 78}]}})")));
    stats(sample(2, 0.1, 0));
    EXPECT_EQ(progress->doubleMaximum(), 99);
    EXPECT_EQ(panel->graphView->driftsXY.size(), 2);
}

// A camera without a lens gets the stored one (8 cm and 20 cm with the defaults) in one change,
// once per binding however often it reports 0; a camera with a focal length of 50 cm teaches the
// panel 0.5 m and the scale follows, as it follows the pixel size "CCD_INFO" reports.
TEST_F(GuiderUpdatesTest, LensAndSensorSetTheScale)
{
    const auto lens = [&](double aperture, double focal) {
        return script(updatesAgent, QStringLiteral(R"({"define": {"name": "CCD_LENS", "type": "number", "items": [
          {"name": "APERTURE", "min": 0, "max": 1000, "value": %1},
          {"name": "FOCAL_LENGTH", "min": 0, "max": 10000, "value": %2}]}})")
                                            .arg(aperture)
                                            .arg(focal));
    };
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"echo": false})")));
    qsizetype from = writeCount(updatesAgent);
    ASSERT_TRUE(lens(0, 0));
    ASSERT_TRUE(waitForProperty(updatesAgent, QStringLiteral("CCD_LENS")));
    // Reported again with 0 (no echo: the camera keeps its 0): nothing more is sent.
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "CCD_LENS", "items": [
      {"name": "APERTURE", "value": 0}]}})")));
    EXPECT_EQ(settledWrites(updatesAgent, from), QStringList({QStringLiteral("CCD_LENS APERTURE=8 FOCAL_LENGTH=20")}));
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"echo": true})")));

    // The sensor: 3.8 µm pixels at the default focal length 0.2 m.
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"define": {"name": "CCD_INFO", "type": "number",
      "perm": "ro", "items": [{"name": "WIDTH", "max": 1e5, "value": 1280.7}, {"name": "HEIGHT", "max": 1e5,
      "value": 960}, {"name": "PIXEL_SIZE", "max": 100, "value": 3.8}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->ccdWidth == 1280 && panel->ccdHeight == 960; }));
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("pixelSize"), 0), 3.8);
    EXPECT_DOUBLE_EQ(panel->scale, 3.8 * 206 / 0.2 / 1000);

    from = writeCount(updatesAgent);
    ASSERT_TRUE(lens(6, 50));
    ASSERT_TRUE(waitFor([&] { return defaults().doubleDefault(QStringLiteral("guiderFocalLength"), 0) == 0.5; }));
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("guiderAperture"), 0), 0.06);
    EXPECT_TRUE(waitFor([&] { return std::abs(panel->scale - 3.8 * 206 / 0.5 / 1000) < 1e-12; })) << panel->scale;
    EXPECT_EQ(settledWrites(updatesAgent, from), QStringList());

    // Sensor and binning values that are not numbers an integer can hold are skipped.
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "CCD_INFO", "items": [
      {"name": "WIDTH", "value": 1e300}, {"name": "HEIGHT", "value": 480}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->ccdHeight == 480; }));
    EXPECT_EQ(panel->ccdWidth, 1280);
}

// "CCD_FRAME" and "CCD_BIN" keep their integer parts (binning also in the shared "binning" key);
// an out-of-range value leaves its own field as it was.
TEST_F(GuiderUpdatesTest, FrameAndBinningKeepTheirIntegers)
{
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"([
      {"define": {"name": "CCD_FRAME", "type": "number", "items": [{"name": "LEFT", "max": 1e300, "value": 10.9},
        {"name": "TOP", "max": 1e300, "value": 20.2}, {"name": "WIDTH", "max": 1e300, "value": 300.5},
        {"name": "HEIGHT", "max": 1e300, "value": 200}]}},
      {"define": {"name": "CCD_BIN", "type": "number", "items": [{"name": "HORIZONTAL", "max": 1e300, "value": 2.7},
        {"name": "VERTICAL", "max": 1e300, "value": 3}]}}])")));
    ASSERT_TRUE(waitFor([&] { return panel->frameWidth == 300 && panel->verticalBin == 3; }));
    EXPECT_EQ(panel->frameLeft, 10);
    EXPECT_EQ(panel->frameTop, 20);
    EXPECT_EQ(panel->frameHeight, 200);
    EXPECT_EQ(panel->horizontalBin, 2);
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("binning"), 0), 2);
    EXPECT_TRUE(panel->enableFrame);

    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"([
      {"update": {"name": "CCD_FRAME", "items": [{"name": "LEFT", "value": 1e300}, {"name": "HEIGHT", "value": 100}]}},
      {"update": {"name": "CCD_BIN", "items": [{"name": "HORIZONTAL", "value": 1e300}, {"name": "VERTICAL", "value": 1}]}}
    ])")));
    ASSERT_TRUE(waitFor([&] { return panel->frameHeight == 100 && panel->verticalBin == 1; }));
    EXPECT_EQ(panel->frameLeft, 10);
    EXPECT_EQ(panel->horizontalBin, 2);
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("binning"), 0), 2);

    ASSERT_TRUE(deleteProperty(updatesAgent, QStringLiteral("CCD_FRAME")));
    EXPECT_TRUE(waitFor([&] { return !panel->enableFrame; }));
    ASSERT_TRUE(deleteProperty(updatesAgent, QStringLiteral("CCD_BIN")));
}

// The tracked stars on a 480-row guide image: the primary at (x, 480 − y), the point marker set
// only when there is none, X 0 clearing the tracking marker but not the point marker; the extra
// stars only where both coordinates are above 0. The edge clipping: 0 left alone, 12 answered
// with the setting (8) once per binding.
TEST_F(GuiderUpdatesTest, TrackedStarsAndEdgeClipping)
{
    QImage frame(640, 480, QImage::Format_Grayscale8);
    frame.fill(10);
    ClickableView *canvas = s->viewer->clickableView();
    ASSERT_TRUE(canvas);
    canvas->setImage(frame);
    ASSERT_EQ(panel->shownImageHeight(), 480);
    canvas->pointMarker.reset();
    canvas->trackingMarker.reset();

    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"echo": false})")));
    const qsizetype from = writeCount(updatesAgent);
    QString items = QStringLiteral(R"({"name": "X", "max": 1e4, "value": 120.5}, {"name": "Y", "max": 1e4,
      "value": 40}, {"name": "COUNT", "max": 10, "value": 3}, {"name": "SUBFRAME", "max": 10, "value": 0},
      {"name": "EDGE_CLIPPING", "max": 100, "value": 0})");
    // Star 2 placed, star 3 with y 0, star 4 with x 0, the rest absent from the property.
    items += QStringLiteral(R"(, {"name": "X_2", "max": 1e4, "value": 10}, {"name": "Y_2", "max": 1e4, "value": 20},
      {"name": "X_3", "max": 1e4, "value": 30}, {"name": "Y_3", "max": 1e4, "value": 0},
      {"name": "X_4", "max": 1e4, "value": 0}, {"name": "Y_4", "max": 1e4, "value": 50})");
    ASSERT_TRUE(
            script(updatesAgent,
                   QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_SELECTION", "type": "number", "items": [%1]}})")
                           .arg(items)));
    ASSERT_TRUE(waitFor([&] { return canvas->trackingMarker.has_value(); }));
    EXPECT_EQ(*canvas->trackingMarker, QPointF(120.5, 440));
    ASSERT_TRUE(canvas->pointMarker);
    EXPECT_EQ(*canvas->pointMarker, QPointF(120.5, 440));
    EXPECT_EQ(canvas->additionalTrackingMarkers, (std::map<int, QPointF>{{2, QPointF(10, 460)}}));
    EXPECT_TRUE(panel->multistarButton->isChecked());
    EXPECT_FALSE(panel->autoSubframeButton->isChecked());

    // The star moves; the point marker the user chose stays.
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_SELECTION", "items": [
      {"name": "X", "value": 200}, {"name": "Y", "value": 100}, {"name": "COUNT", "value": 1},
      {"name": "SUBFRAME", "value": 2}, {"name": "X_2", "value": 0}]}})")));
    ASSERT_TRUE(waitFor([&] { return canvas->trackingMarker == QPointF(200, 380); }));
    EXPECT_EQ(*canvas->pointMarker, QPointF(120.5, 440));
    EXPECT_TRUE(canvas->additionalTrackingMarkers.empty());
    EXPECT_FALSE(panel->multistarButton->isChecked());
    EXPECT_TRUE(panel->autoSubframeButton->isChecked());

    // X 0: no star tracked, the point marker kept; the edge clipping 12 is answered with 8.
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_SELECTION", "items": [
      {"name": "X", "value": 0}, {"name": "EDGE_CLIPPING", "value": 12}]}})")));
    ASSERT_TRUE(waitFor([&] { return !canvas->trackingMarker; }));
    EXPECT_EQ(*canvas->pointMarker, QPointF(120.5, 440));
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_SELECTION", "items": [
      {"name": "X", "value": 5}, {"name": "EDGE_CLIPPING", "value": 13}]}})")));
    ASSERT_TRUE(waitFor([&] { return canvas->trackingMarker == QPointF(5, 380); }));
    EXPECT_EQ(settledWrites(updatesAgent, from),
              QStringList({QStringLiteral("AGENT_GUIDER_SELECTION EDGE_CLIPPING=8")}));

    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"echo": true})")));
    ASSERT_TRUE(deleteProperty(updatesAgent, QString::fromLatin1(contract::kGuiderSelection)));
    EXPECT_TRUE(waitFor([&] { return !canvas->trackingMarker; }));
}

// The process: busy is the running layout and the phase picks the lit button; idle turns the five
// command buttons off. Deleting it disables the commands.
TEST_F(GuiderUpdatesTest, ProcessStateAndPhase)
{
    ASSERT_TRUE(script(updatesAgent, updatesStatsDefinition));
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"define": {"name": "AGENT_START_PROCESS", "type": "switch",
      "state": "busy", "items": [{"name": "PREVIEW"}, {"name": "CALIBRATION"}, {"name": "CALIBRATION_AND_GUIDING"},
      {"name": "GUIDING", "on": true}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->processInProgress; }));
    struct Case
    {
        double phase;
        bool preview, guide, calibrate;
    };
    const Case cases[] = {{-1, true, false, false}, {0, false, true, false}, {3, false, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        stats(QStringLiteral(R"({"name": "PHASE", "value": %1})").arg(c.phase));
        EXPECT_EQ(panel->startExposurePreviewButton->isChecked(), c.preview);
        EXPECT_EQ(panel->guideButton->isChecked(), c.guide);
        EXPECT_EQ(panel->calibrateButton->isChecked(), c.calibrate);
    }

    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"update": {"name": "AGENT_START_PROCESS", "state": "ok",
      "items": [{"name": "GUIDING", "on": false}]}})")));
    ASSERT_TRUE(waitFor([&] { return !panel->processInProgress; }));
    for (QAbstractButton *button :
         {panel->getExposurePreviewButton.data(), panel->setFrameButton.data(),
          panel->startExposurePreviewButton.data(), panel->calibrateButton.data(), panel->guideButton.data()})
        EXPECT_FALSE(button->isChecked()) << button->objectName().toStdString();
    // Outside a run the phase moves no button.
    stats(QStringLiteral(R"({"name": "PHASE", "value": 2})"));
    EXPECT_FALSE(panel->calibrateButton->isChecked());

    ASSERT_TRUE(deleteProperty(updatesAgent, QString::fromLatin1(contract::kStartProcess)));
    EXPECT_TRUE(waitFor([&] { return !panel->guideButton->isEnabled(); }));
    EXPECT_FALSE(panel->calibrateButton->isEnabled());
    EXPECT_FALSE(panel->startExposurePreviewButton->isEnabled());
}

// Drifts that are not numbers (the agent lost the star) still make a sample: the graphs hold it and
// leave it out when drawing. A sample missing an item adds nothing.
TEST_F(GuiderUpdatesTest, LostStarDriftsStillMakeASample)
{
    ASSERT_TRUE(script(updatesAgent, updatesStatsDefinition));
    ASSERT_TRUE(waitForProperty(updatesAgent, QString::fromLatin1(contract::kGuiderStats)));
    stats(sample(1, 0.1, 0));
    ASSERT_EQ(panel->graphView->driftsXY.size(), 1);

    // A client write the test device applies: NaN travels the bus as the agent sends it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::shared_ptr<Property> statsProperty = property(updatesAgent, QString::fromLatin1(contract::kGuiderStats));
    ASSERT_TRUE(statsProperty);
    s->bus->changeNumbers(statsProperty, {{QStringLiteral("FRAME"), 2},
                                          {QStringLiteral("DRIFT_X"), nan},
                                          {QStringLiteral("DRIFT_Y"), nan},
                                          {QStringLiteral("DRIFT_RA"), nan},
                                          {QStringLiteral("DRIFT_DEC"), nan},
                                          {QStringLiteral("SNR"), 0}});
    ASSERT_TRUE(waitFor([&] { return panel->graphView->driftsXY.size() == 2; }));
    for (GraphView *graph : graphs()) {
        EXPECT_TRUE(std::isnan(graph->driftsXY.last().x()));
        EXPECT_TRUE(std::isnan(graph->driftsEQ.last().y()));
    }
    EXPECT_EQ(panel->snrField->text(), QStringLiteral("0"));
    EXPECT_EQ(updatesTextColor(panel->snrField), updatesStandardColor(panel->snrField));

    ASSERT_TRUE(deleteProperty(updatesAgent, QString::fromLatin1(contract::kGuiderStats)));
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_STATS", "type": "number",
      "items": [{"name": "FRAME", "max": 100, "value": 3}, {"name": "DRIFT_X", "value": 1},
      {"name": "SNR", "max": 1000, "value": 555}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->snrField->text() == QStringLiteral("555"); }));
    EXPECT_EQ(panel->graphView->driftsXY.size(), 2);
}

// Guide frames go to the viewer, decoded off the GUI thread; a frame that comes while the viewer is
// still busy is dropped (the frame rate turns red) and the next one shown turns it back.
TEST_F(GuiderUpdatesTest, GuideFramesShownOrDroppedWhileTheViewerIsBusy)
{
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"define": {"name": "CCD_IMAGE", "type": "blob", "perm": "ro",
      "state": "ok", "items": [{"name": "IMAGE", "format": ".fits", "base64": "%1"}]}})")
                                             .arg(updatesFits(16, 12))));
    ASSERT_TRUE(waitForProperty(updatesAgent, QStringLiteral("CCD_IMAGE")));
    // The panel asks for the frames when it sees the property.
    ASSERT_TRUE(waitFor([] {
        const std::shared_ptr<Property> image = property(updatesAgent, QStringLiteral("CCD_IMAGE"));
        return image && image->blobEnabled;
    }));
    QLabel *rate = panel->fpsField;
    const auto sendFrame = [&](int width, int height) {
        return script(updatesAgent, QStringLiteral(R"({"update": {"name": "CCD_IMAGE", "state": "ok", "items": [
          {"name": "IMAGE", "format": ".fits", "base64": "%1"}]}})")
                                            .arg(updatesFits(width, height)));
    };
    ASSERT_TRUE(sendFrame(16, 12));
    ASSERT_TRUE(waitFor([&] { return s->viewer->current() && s->viewer->current()->width() == 16; }));
    EXPECT_EQ(s->viewer->current()->height(), 12);

    // The viewer busy: the frame is dropped, not queued. The shown frame's own hold on the viewer
    // ends just after it became current.
    ASSERT_TRUE(waitFor([&] { return s->viewer->tryLock(); }));
    const std::shared_ptr<Image> shown = s->viewer->current();
    ASSERT_TRUE(sendFrame(20, 10));
    ASSERT_TRUE(waitFor([&] { return updatesTextColor(rate) == systemRedColor(); }));
    s->viewer->unlock();
    settle(300);
    EXPECT_EQ(s->viewer->current(), shown);

    ASSERT_TRUE(sendFrame(24, 8));
    ASSERT_TRUE(waitFor([&] { return s->viewer->current() && s->viewer->current()->width() == 24; }));
    EXPECT_EQ(updatesTextColor(rate), updatesStandardColor(rate));
    // The lock is free again once a frame has been shown.
    EXPECT_TRUE(waitFor([&] {
        if (!s->viewer->tryLock())
            return false;
        s->viewer->unlock();
        return true;
    }));
}

// The exposure shows its progress and state and makes the camera commands available; the guide
// port makes calibrating and guiding available. Deleting the exposure clears the flag but leaves
// the buttons until the next refresh; deleting the guide port refreshes at once.
TEST_F(GuiderUpdatesTest, ExposureAndGuidePortEnableTheCommands)
{
    panel->processInProgress = false;
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"([
      {"define": {"name": "CCD_EXPOSURE", "type": "number", "state": "busy", "items": [
        {"name": "EXPOSURE", "max": 3600, "value": 2, "target": 5}]}},
      {"define": {"name": "GUIDER_GUIDE_RA", "type": "number", "items": [{"name": "TIMED_GUIDE_E", "max": 60000},
        {"name": "TIMED_GUIDE_W", "max": 60000}]}}])")));
    ASSERT_TRUE(waitFor([&] { return panel->enableCameraControls && panel->enableGuideControls; }));
    ASSERT_TRUE(waitFor([&] { return panel->imagerProgressIndicator->doubleValue() == 2; }));
    EXPECT_EQ(panel->imagerProgressIndicator->doubleMaximum(), 5);
    EXPECT_TRUE(updatesShows(panel->imagerStateImage, VELNOR_STATE_BUSY));
    EXPECT_TRUE(panel->getExposurePreviewButton->isEnabled());
    EXPECT_TRUE(panel->calibrateButton->isEnabled());
    EXPECT_TRUE(panel->guideButton->isEnabled());

    ASSERT_TRUE(deleteProperty(updatesAgent, QStringLiteral("CCD_EXPOSURE")));
    ASSERT_TRUE(waitFor([&] { return !panel->enableCameraControls; }));
    EXPECT_TRUE(panel->getExposurePreviewButton->isEnabled());

    ASSERT_TRUE(deleteProperty(updatesAgent, QStringLiteral("GUIDER_GUIDE_RA")));
    ASSERT_TRUE(waitFor([&] { return !panel->enableGuideControls; }));
    EXPECT_FALSE(panel->getExposurePreviewButton->isEnabled());
    EXPECT_FALSE(panel->guideButton->isEnabled());
}

// With a guiding record open, every statistics update holding a complete sample adds one row (RA and
// Dec drifts scaled to arcseconds); an update without the dithering item adds none. Deleting the
// process closes the record.
TEST_F(GuiderUpdatesTest, RecordGetsOneRowPerCompleteSample)
{
    ASSERT_TRUE(script(updatesAgent, updatesStatsDefinition));
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"define": {"name": "AGENT_START_PROCESS", "type": "switch",
      "state": "busy", "items": [{"name": "PREVIEW"}, {"name": "GUIDING", "on": true}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->processInProgress; }));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    answerDialogs({confirmFolder(folder.path())});
    panel->recordAction();
    ASSERT_TRUE(waitFor([&] { return panel->recording(); }));
    panel->scale = 2;

    stats(sample(1, 0.1, 0));
    stats(sample(2, 0.25, 1.5));
    ASSERT_TRUE(script(updatesAgent, QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_STATS", "type": "number",
      "items": [{"name": "FRAME", "max": 100, "value": 3}, {"name": "DRIFT_X", "value": 1}, {"name": "DRIFT_Y"},
      {"name": "DRIFT_RA"}, {"name": "DRIFT_DEC"}, {"name": "CORR_RA"}, {"name": "CORR_DEC"},
      {"name": "SNR", "max": 1000, "value": 444}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->snrField->text() == QStringLiteral("444"); }));

    ASSERT_TRUE(deleteProperty(updatesAgent, QString::fromLatin1(contract::kStartProcess)));
    ASSERT_TRUE(waitFor([&] { return !panel->recording(); }));
    EXPECT_TRUE(panel->recordButton->isEnabled());
    EXPECT_FALSE(panel->stopButton->isEnabled());

    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("*.csv")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile record(folder.filePath(files.first()));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(record.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << lines.join(u'|').toStdString();
    const QStringList fields = lines.last().split(QLocale().decimalPoint() == QStringLiteral(",") ? u';' : u',');
    ASSERT_EQ(fields.size(), 8) << lines.last().toStdString();
    EXPECT_EQ(fields.mid(1),
              QStringList({QStringLiteral("0.25"), QStringLiteral("-0.5"), QStringLiteral("4"), QStringLiteral("-2"),
                           QStringLiteral("120"), QStringLiteral("-80"), QStringLiteral("1.5")}));
}

} // namespace
