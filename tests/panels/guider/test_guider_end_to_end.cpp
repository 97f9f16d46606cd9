// The guider panel driving the real guider agent with the simulators' rig, as a user would: the guide camera and
// port chosen in the pop-ups, the calibration step typed, calibrate clicked (the agent calibrates, then guides).
// The calibration's result reaches the fields, guiding fills the graphs and readouts, a dither of the imager
// agent's batch resets the graphs only while "clearGraphs" is on, the guider viewer shows the guide frames,
// dropping those that arrive while it is busy, and a record of guiding has a row per sample. One session per test
// program (ctest runs each case in a process of its own); the simulated mount jitters, so only ranges are checked.

#include "bus/Colors.h"
#include "bus/Driver.h"
#include "bus/Settings.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "contract/ImagerNames.h"
#include "image/Image.h"
#include "panels/guider/GuiderWindow.h"
#include "tests/panels/guider/GuiderPanelFixture.h"
#include "ui/GraphView.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString e2eAgent = QStringLiteral("Guider Agent");
const QString e2eCamera = QStringLiteral("Guide Camera Simulator");
const QString e2ePort = QStringLiteral("Guide Port Simulator");
const QString e2eImager = QStringLiteral("Imager Agent");
const QString e2eImagingCamera = QStringLiteral("Camera Simulator");
// The Dec backlash of the simulated mount, ms: the calibration measures it.
constexpr double e2eBacklashMs = 300;

GuiderSession &e2eSession()
{
    return startSession({QStringLiteral("velnor_agent_guider"), QStringLiteral("velnor_ccd_simulator"),
                         QStringLiteral("velnor_agent_imager")});
}

// Types `value` into a field and ends the editing, as a user would.
void e2eType(QLineEdit *field, const QString &value)
{
    field->setText(value);
    field->setModified(true);
    emit field->editingFinished();
}

// A readout's number, without its unit ("0.62″", "0.12 px", "120 ms").
double e2eShown(const QLabel *field)
{
    QString text = field->text();
    for (const QString &unit : {QStringLiteral("\u2033"), QStringLiteral(" px"), QStringLiteral(" ms")})
        if (text.endsWith(unit))
            text.chop(unit.size());
    bool ok = false;
    const double value = GuiderWindow::numberLocale().toDouble(text, &ok);
    return ok ? value : NAN;
}

double e2eShown(const QLineEdit *field)
{
    bool ok = false;
    const double value = GuiderWindow::numberLocale().toDouble(field->text(), &ok);
    return ok ? value : NAN;
}

double e2eAgentNumber(const char *property, const char *item)
{
    return number(e2eAgent, QLatin1String(property), QLatin1String(item));
}

bool e2eGuiding()
{
    const std::shared_ptr<Property> process = property(e2eAgent, QString::fromLatin1(contract::kStartProcess));
    return process && process->state() == VELNOR_STATE_BUSY && e2eAgentNumber(contract::kGuiderStats, "PHASE") == 0;
}

QList<GraphView *> e2eGraphs(GuiderAgentController &panel)
{
    return {panel.graphView, panel.xyDriftGraphView, panel.eqDriftGraphView, panel.corrGraphView};
}

qsizetype e2eFewestSamples(GuiderAgentController &panel)
{
    qsizetype fewest = GraphView::maxSamples + 1;
    for (GraphView *graph : e2eGraphs(panel))
        fewest = std::min(fewest, graph->driftsXY.size());
    return fewest;
}

bool e2eRed(const QLabel *field)
{
    return field->palette().color(QPalette::WindowText) == systemRedColor();
}

} // namespace

class GuiderEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rig = &e2eSession();
        panel = rig->panel;
        ASSERT_TRUE(
                waitFor([this] { return panel->agent && panel->agent->name == e2eAgent; }, std::chrono::seconds(60)));
        for (QWidget *outlet : std::initializer_list<QWidget *>{
                     panel->cameraPopUp, panel->guiderPopUp, panel->calibrateButton, panel->calibrationStepField,
                     panel->exposureCombo, panel->angleField, panel->raSpeedField, panel->decSpeedField,
                     panel->decBacklashField, panel->rmseRAField, panel->rmseDecField, panel->snrField, panel->fpsField,
                     panel->clearGraphsButton})
            ASSERT_NE(outlet, nullptr);
        for (GraphView *graph : e2eGraphs(*panel))
            ASSERT_NE(graph, nullptr);
    }

    // Once per program: the rig connected with a jittering mount that has Dec backlash, the camera and the port
    // chosen in the panel, and calibrate clicked with a quick step; returns when the agent guides.
    void calibrateAndGuide()
    {
        static bool done = false;
        if (done && e2eGuiding())
            return;
        ASSERT_FALSE(done) << "guiding stopped";
        done = true;
        for (const QString &device : {e2eCamera, e2ePort})
            ASSERT_TRUE(setSwitch(device, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED")))
                    << device.toStdString();
        ASSERT_TRUE(setNumbers(e2ePort, QStringLiteral("SIMULATOR_MOUNT"),
                               {{QStringLiteral("PE_AMPLITUDE"), 0},
                                {QStringLiteral("DRIFT_RA"), 0},
                                {QStringLiteral("DRIFT_DEC"), 0},
                                {QStringLiteral("JITTER"), 0.3},
                                {QStringLiteral("DEC_BACKLASH"), e2eBacklashMs}}));
        ASSERT_TRUE(setNumbers(e2ePort, QStringLiteral("GUIDER_RATE"),
                               {{QStringLiteral("RATE"), 100}, {QStringLiteral("DEC_RATE"), 100}}));

        ASSERT_TRUE(waitFor([this] { return panel->cameraPopUp->findText(e2eCamera) >= 0; }, std::chrono::seconds(60)));
        choose(panel->cameraPopUp, e2eCamera);
        ASSERT_TRUE(waitFor([] {
            return switchOn(e2eAgent, QString::fromLatin1(contract::kCcdList), e2eCamera) &&
                   property(e2eAgent, QString::fromLatin1(contract::kStartProcess));
        }));
        ASSERT_TRUE(waitFor([this] { return panel->guiderPopUp->findText(e2ePort) >= 0; }, std::chrono::seconds(60)));
        choose(panel->guiderPopUp, e2ePort);
        ASSERT_TRUE(waitFor([this] {
            return property(e2eAgent, QStringLiteral("GUIDER_GUIDE_RA")) && panel->calibrateButton->isEnabled();
        }));

        e2eType(panel->exposureCombo->lineEdit(), GuiderWindow::numberText(0.2));
        ASSERT_TRUE(waitFor([] { return e2eAgentNumber(contract::kGuiderSettings, "EXPOSURE") == 0.2; }));
        e2eType(panel->calibrationStepField, GuiderWindow::numberText(0.5));
        ASSERT_TRUE(waitFor([] { return e2eAgentNumber(contract::kGuiderSettings, "STEP0") == 0.5; }));
        // Nothing calibrated yet: the agent's angle is not the rig's.
        ASSERT_GT(std::fabs(e2eAgentNumber(contract::kGuiderSettings, "ANGLE") - 150), 5);

        panel->calibrateButton->click();
        // The statistics say PHASE 0 before any run too: guiding counts once a calibration phase has been seen.
        bool calibrating = false;
        ASSERT_TRUE(waitFor(
                [&] {
                    calibrating = calibrating || e2eAgentNumber(contract::kGuiderStats, "PHASE") > 0;
                    return calibrating && e2eGuiding() && e2eAgentNumber(contract::kGuiderStats, "FRAME") >= 1;
                },
                std::chrono::seconds(240)))
                << "calibrating and guiding did not begin";
    }

    GuiderSession *rig = nullptr;
    GuiderAgentController *panel = nullptr;
};

// The calibration's angle, speeds and backlash reach the fields; guiding then fills all four graphs, the RMSE and
// SNR readouts (the rig's scale applied to the RMSE).
TEST_F(GuiderEndToEnd, CalibrationFillsTheFieldsAndGuidingTheGraphsAndReadouts)
{
    calibrateAndGuide();
    ASSERT_FALSE(HasFatalFailure());

    // The rig's west pulses move stars at 180° − its camera angle of 30°; 15″/s at the full rate over its scale.
    const double scale = number(e2eCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("SCALE"));
    ASSERT_GT(scale, 0);
    const double speed = 15 / scale;
    EXPECT_NEAR(e2eShown(panel->angleField), 150, 3);
    EXPECT_NEAR(e2eShown(panel->raSpeedField), speed, 0.1 * speed);
    EXPECT_NEAR(e2eShown(panel->decSpeedField), speed, 0.1 * speed);
    EXPECT_NEAR(e2eShown(panel->decBacklashField), e2eBacklashMs, 0.3 * e2eBacklashMs);
    // The fields show the agent's values, not values of their own.
    EXPECT_EQ(panel->angleField->text(), GuiderWindow::numberText(e2eAgentNumber(contract::kGuiderSettings, "ANGLE")));
    EXPECT_EQ(panel->decBacklashField->text(),
              GuiderWindow::numberText(e2eAgentNumber(contract::kGuiderSettings, "BACKLASH")));

    // The panel follows the phases (the model holds an update before the panel has reacted to it): guiding shows
    // on the guide button, and its first frame starts the graphs again; its frames add a sample to every graph.
    ASSERT_TRUE(waitFor([this] { return panel->guideButton->isChecked(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(panel->calibrateButton->isChecked());
    EXPECT_FALSE(panel->startExposurePreviewButton && panel->startExposurePreviewButton->isChecked());
    ASSERT_TRUE(waitFor([this] { return e2eFewestSamples(*panel) >= 5; }, std::chrono::seconds(120)))
            << "graphs hold " << e2eFewestSamples(*panel) << " samples";
    EXPECT_TRUE(panel->guideButton->isChecked());
    // The readouts: RMSE in arcseconds (the jitter keeps it small but above zero once a few frames are in), the
    // guide star's SNR, the frame rate.
    ASSERT_TRUE(waitFor([this] { return panel->rmseRAField->text().endsWith(QStringLiteral("\u2033")); }))
            << "the RMSE is not shown in arcseconds: " << panel->rmseRAField->text().toStdString();
    ASSERT_TRUE(waitFor([this] { return e2eShown(panel->rmseRAField) > 0 && e2eShown(panel->rmseDecField) > 0; }));
    EXPECT_LT(e2eShown(panel->rmseRAField), 3);
    EXPECT_LT(e2eShown(panel->rmseDecField), 3);
    EXPECT_GT(e2eShown(panel->snrField), 0);
    EXPECT_FALSE(panel->snrField->text().isEmpty());
    ASSERT_TRUE(waitFor([this] { return e2eShown(panel->fpsField) > 0; }));
    // The RMSE shown is the agent's, in pixels, times the scale the panel took from the camera.
    const double shownScale = panel->scale;
    EXPECT_NEAR(shownScale, scale, 0.01 * scale);
}

// A guide frame reaches the viewer; while the viewer is busy (its lock held) frames are dropped, never stacked:
// the picture stays, the frame rate turns red, and the next frame after the release is shown again.
TEST_F(GuiderEndToEnd, TheViewerShowsGuideFramesAndDropsThemWhileBusy)
{
    calibrateAndGuide();
    ASSERT_FALSE(HasFatalFailure());
    ImageController &viewer = *rig->viewer;

    ASSERT_TRUE(waitFor([&] { return viewer.current() != nullptr; }, std::chrono::seconds(60)));
    std::shared_ptr<Image> shown = viewer.current();
    ASSERT_TRUE(waitFor([&] { return viewer.current() != shown; }, std::chrono::seconds(60)))
            << "the viewer shows no later frame";
    shown = viewer.current();
    EXPECT_EQ(shown->width(), qint64(e2eAgentNumber("CCD_FRAME", "WIDTH")));
    EXPECT_EQ(shown->height(), qint64(e2eAgentNumber("CCD_FRAME", "HEIGHT")));
    EXPECT_FALSE(e2eRed(panel->fpsField));

    // Busy: the test holds the viewer (a decode in flight holds it for a moment too).
    ASSERT_TRUE(waitFor([&] { return viewer.tryLock(); }));
    const std::shared_ptr<Image> held = viewer.current();
    const double frameAtLock = e2eAgentNumber(contract::kGuiderStats, "FRAME");
    const bool turnedRed = waitFor([&] { return e2eRed(panel->fpsField); }, std::chrono::seconds(60));
    // Guiding goes on meanwhile; none of its frames replaces the picture.
    const bool guidedOn = waitFor([&] { return e2eAgentNumber(contract::kGuiderStats, "FRAME") >= frameAtLock + 3; },
                                  std::chrono::seconds(60));
    const bool kept = viewer.current() == held;
    viewer.unlock();
    EXPECT_TRUE(turnedRed) << "a frame that came while the viewer was busy was not reported as dropped";
    EXPECT_TRUE(guidedOn);
    EXPECT_TRUE(kept) << "a frame was shown while the viewer was held";

    // Released: the next frame is shown and the rate is drawn in the standard colour again.
    ASSERT_TRUE(
            waitFor([&] { return viewer.current() != held && !e2eRed(panel->fpsField); }, std::chrono::seconds(60)));
}

// The imager agent's batch with dithering, related to the guider: with "clearGraphs" off the graphs keep the
// samples taken while the dither settled; with it on they start again once the dither has settled.
TEST_F(GuiderEndToEnd, ADitherOfTheImagersBatchResetsTheGraphsOnlyWhenAsked)
{
    calibrateAndGuide();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(setNumbers(e2eAgent, QString::fromLatin1(contract::kGuiderSettings),
                           {{QStringLiteral("DITHERING_MAX_AMOUNT"), 5},
                            {QStringLiteral("DITHERING_LIMIT"), 5},
                            {QStringLiteral("DITHERING_SETTLE_TIME_LIMIT"), 60}}));

    // The imager agent's module loaded as its panel would load it (agents are no entries of the bus's driver
    // list), with a small imaging chip kept as FITS files.
    ASSERT_TRUE(shrinkChip(e2eImagingCamera));
    static const auto imagerModule =
            std::make_shared<Driver>(QStringLiteral("velnor_agent_imager"), e2eImager, QStringLiteral("2.0"), true);
    ASSERT_TRUE(imagerModule->load());
    ASSERT_TRUE(waitForProperty(e2eImager, QString::fromLatin1(contract::kCcdList), std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([] {
        const std::shared_ptr<Property> list = property(e2eImager, QString::fromLatin1(contract::kCcdList));
        return list && list->itemNames.contains(e2eImagingCamera);
    }));
    ASSERT_TRUE(setSwitch(e2eImager, QString::fromLatin1(contract::kCcdList), e2eImagingCamera));
    ASSERT_TRUE(waitForProperty(e2eImager, QString::fromLatin1(contract::kStartProcess), std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([] {
        const std::shared_ptr<Property> list = property(e2eImager, QString::fromLatin1(contract::kRelatedAgentList));
        return list && list->itemNames.contains(e2eAgent);
    }));
    ASSERT_TRUE(setSwitch(e2eImager, QStringLiteral("CCD_IMAGE_FORMAT"), QStringLiteral("FITS")));
    ASSERT_TRUE(setSwitch(e2eImager, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("LOCAL")));
    ASSERT_TRUE(setSwitch(e2eImager, QString::fromLatin1(contract::kRelatedAgentList), e2eAgent));
    ASSERT_TRUE(
            setSwitch(e2eImager, QString::fromLatin1(contract::kProcessFeatures), QStringLiteral("ENABLE_DITHERING")));
    // Two frames: one dither between them.
    ASSERT_TRUE(setNumbers(
            e2eImager, QString::fromLatin1(contract::kImagerBatch),
            {{QStringLiteral("EXPOSURE"), 0.01}, {QStringLiteral("DELAY"), 0}, {QStringLiteral("COUNT"), 2}}));

    struct ClearCase
    {
        const char *name;
        bool clearGraphs;
    };
    for (const ClearCase &c : {ClearCase{"clearGraphs off", false}, ClearCase{"clearGraphs on", true}}) {
        SCOPED_TRACE(c.name);
        panel->clearGraphsButton->setChecked(c.clearGraphs);
        ASSERT_EQ(defaults().boolDefault(QStringLiteral("clearGraphs"), false), c.clearGraphs);
        ASSERT_TRUE(waitFor([this] { return e2eFewestSamples(*panel) >= 3; }, std::chrono::seconds(60)));

        const std::shared_ptr<Property> start = property(e2eImager, QString::fromLatin1(contract::kStartProcess));
        ASSERT_NE(start, nullptr);
        rig->bus->changeSwitch(start, QStringLiteral("EXPOSURE"), true);
        ASSERT_TRUE(waitFor([] {
            const std::shared_ptr<Property> p = property(e2eImager, QString::fromLatin1(contract::kStartProcess));
            return p && p->state() == VELNOR_STATE_BUSY;
        }));
        // Watched at every turn of the event loop: a drop of the sample count is a reset.
        qsizetype last = e2eFewestSamples(*panel);
        bool reset = false, sawDithering = false;
        const bool ended = waitFor(
                [&] {
                    const qsizetype now = e2eFewestSamples(*panel);
                    reset = reset || now < last;
                    last = now;
                    sawDithering = sawDithering || e2eAgentNumber(contract::kGuiderStats, "DITHERING") > 0;
                    const std::shared_ptr<Property> p =
                            property(e2eImager, QString::fromLatin1(contract::kStartProcess));
                    return p && p->state() != VELNOR_STATE_BUSY;
                },
                std::chrono::seconds(240));
        ASSERT_TRUE(ended) << "the batch did not end";
        EXPECT_EQ(property(e2eImager, QString::fromLatin1(contract::kStartProcess))->state(), VELNOR_STATE_OK);
        EXPECT_TRUE(sawDithering) << "the guider never reported a dither";
        ASSERT_TRUE(e2eGuiding());
        // The settle's samples (dithering > 0) are kept only while the graphs are not cleared.
        for (GraphView *graph : e2eGraphs(*panel)) {
            const bool ditheringKept =
                    std::any_of(graph->ditherings.cbegin(), graph->ditherings.cend(), [](double d) { return d > 0; });
            EXPECT_EQ(ditheringKept, !c.clearGraphs) << graph->objectName().toStdString();
        }
        EXPECT_EQ(reset, c.clearGraphs);
    }
}

namespace {

// Counts the agent's statistics updates the wrapper hands to its delegates (this one after the panel, in the same
// turn), from when it is told to until it is told to stop.
class E2eStatsCounter : public VELNORDelegate
{
public:
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (counting && property->name == QLatin1String(contract::kGuiderStats) && property->device->name == e2eAgent)
            ++updates;
    }
    bool counting = false;
    int updates = 0;
};

} // namespace

// A record started and stopped with the panel's buttons while the real agent guides: one row per statistics update
// the panel received (each a complete sample while guiding), none lost or doubled.
TEST_F(GuiderEndToEnd, ARecordOfGuidingHasOneRowPerSampleReceived)
{
    calibrateAndGuide();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(panel->recordButton && panel->stopButton);
    auto *counter = new E2eStatsCounter; // the bus keeps its delegates for the process's life
    rig->bus->addDelegate(counter);
    QTemporaryDir folder;
    answerDialogs({confirmFolder(folder.path())});
    panel->recordButton->click();
    // The record opens inside the sheet's answer, on this thread, between two deliveries.
    ASSERT_TRUE(panel->recording());
    counter->counting = true;
    ASSERT_TRUE(waitFor([&] { return counter->updates >= 30; }, std::chrono::seconds(120)));
    panel->stopButton->click();
    counter->counting = false;
    ASSERT_FALSE(panel->recording());

    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("*.csv")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile file(QDir(folder.path()).filePath(files.first()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.first().startsWith("Timestamp"));
    EXPECT_TRUE(lines.last().isEmpty()) << "the file ends with a whole row";
    EXPECT_EQ(lines.size() - 2, counter->updates) << "rows = statistics updates received while recording";
}
