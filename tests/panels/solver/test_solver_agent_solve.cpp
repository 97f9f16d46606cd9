// The plate-solving panel solving through the real "Astrometry Agent" (velnor_agent_astrometry, over the
// real solve-field and the index of the simulators' sky), with the real imager agent, the camera
// simulator pointed into the index's cone through its guide port, the imager panel and its viewer made
// as the application makes them: a capture solved by the agent from the imager's frame, the same frame
// uploaded from the viewer, and an agent unloaded in the middle of a solve.

#include "bus/Driver.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "imageview/YQImageController.h"
#include "panels/imager/YQAgentController.h"
#include "panels/solver/SolverAgentPath.h"
#include "panels/solver/SolverController.h"
#include "tests/panels/solver/SolverImagerPanels.h"
#include "tests/panels/support/PanelSession.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace contract = velnor::contract;

using namespace paneltest;

namespace agentsolvetest {

const QString agentSolveAgent = QStringLiteral("Astrometry Agent");
const QString agentSolveImager = QStringLiteral("Imager Agent");
const QString agentSolveCamera = QStringLiteral("Camera Simulator");
const QString agentSolveGuidePort = QStringLiteral("Guide Port Simulator");
// The index's equatorial cone, and the camera made to the field the index was built for: 2000 × 1500
// pixels of 6 µm binned 2 × 2 at 500 mm, 4.95″ a pixel.
constexpr double agentSolveRaHours = 6.0, agentSolveDecDeg = 20.0;
constexpr double agentSolveScale = 206264.806 * 6.0e-6 * 2 / 0.5;

struct AgentSolveSession
{
    VELNOR *bus = nullptr;
    YQAgentController *imager = nullptr;
    YQImageController *viewer = nullptr;
    SolverController *panel = nullptr;
};

AgentSolveSession theAgentSolveSession;

double agentSolveSeparationArcsec(double ra1, double dec1, double ra2, double dec2)
{
    const double degree = std::numbers::pi / 180;
    const double c = std::sin(dec1 * degree) * std::sin(dec2 * degree) +
                     std::cos(dec1 * degree) * std::cos(dec2 * degree) * std::cos((ra1 - ra2) * 15 * degree);
    return std::acos(std::clamp(c, -1.0, 1.0)) / degree * 3600;
}

// The bus with the imager agent, the camera simulator and the astrometry agent pointed at the test
// index; the imager panel bound to its agent with the camera chosen; the solver panel paired with the
// astrometry agent and on the agent service.
class AgentSolveTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        startBus({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator"),
                  QStringLiteral("velnor_agent_astrometry")},
                 {}, QStringLiteral("solver-agent-test"), [](VELNOR *bus) {
                     AgentSolveSession &made = theAgentSolveSession;
                     made.bus = bus;
                     const solverpaneltest::SolverImagerPanels panels = solverpaneltest::makeSolverImagerPanels(bus);
                     made.viewer = panels.viewer;
                     made.imager = panels.imager;
                     made.panel = panels.panel;
                 });
        // Display pictures on the CPU (see the imager panel's tests).
        defaults().setObject(QStringLiteral("useGPU"), false);
    }

    void SetUp() override
    {
        AgentSolveSession &s = theAgentSolveSession;
        ASSERT_TRUE(s.panel);
        ASSERT_TRUE(waitFor([&] { return s.imager->agent && s.imager->agent->name == agentSolveImager; }));
        const char *index = std::getenv("VELNOR_SOLVER_TEST_INDEX");
        ASSERT_TRUE(index);
        const QString indexFolder = QDir(QString::fromUtf8(index) + QStringLiteral("/current")).canonicalPath();
        ASSERT_FALSE(indexFolder.isEmpty());
        // The panel remembers the agent's driver once the driver list is read.
        ASSERT_TRUE(waitFor([&] { return s.panel->astrometryAgent() != nullptr; }, std::chrono::seconds(60)));
        const std::shared_ptr<Driver> astrometry = s.panel->astrometryAgent();
        ASSERT_TRUE(astrometry->load());
        ASSERT_TRUE(waitForProperty(agentSolveAgent, QString::fromLatin1(contract::kAstrometryIndexFolders),
                                    std::chrono::seconds(60)));
        s.bus->changeTextsByName(agentSolveAgent, QString::fromLatin1(contract::kAstrometryIndexFolders),
                                 {{QStringLiteral("FOLDERS"), indexFolder}});
        ASSERT_TRUE(waitFor([&indexFolder] {
            return text(agentSolveAgent, QString::fromLatin1(contract::kAstrometryIndexFolders),
                        QStringLiteral("FOLDERS")) == indexFolder;
        }));

        // The camera small, binned and pointed into the cone.
        ASSERT_TRUE(setSwitch(agentSolveGuidePort, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED")));
        ASSERT_TRUE(setNumbers(agentSolveGuidePort, QStringLiteral("SIMULATOR_MOUNT"),
                               {{QStringLiteral("RA"), agentSolveRaHours},
                                {QStringLiteral("DEC"), agentSolveDecDeg},
                                {QStringLiteral("PE_AMPLITUDE"), 0},
                                {QStringLiteral("DRIFT_RA"), 0},
                                {QStringLiteral("DRIFT_DEC"), 0},
                                {QStringLiteral("JITTER"), 0}}));
        ASSERT_TRUE(shrinkChip(agentSolveCamera, 2000, 1500));
        ASSERT_TRUE(waitFor([&] { return s.imager->cameraPopUp->findText(agentSolveCamera) >= 0; }));
        if (s.imager->cameraPopUp->currentText() != agentSolveCamera)
            choose(s.imager->cameraPopUp, agentSolveCamera);
        ASSERT_TRUE(waitFor([&] {
            return s.imager->agentProperty(QStringLiteral("CCD_EXPOSURE")) &&
                   s.imager->agentProperty(QStringLiteral("CCD_UPLOAD_MODE")) &&
                   s.imager->agentProperty(QStringLiteral("CCD_IMAGE_FORMAT"));
        }));
        ASSERT_TRUE(setNumbers(agentSolveCamera, QStringLiteral("CCD_BIN"),
                               {{QStringLiteral("HORIZONTAL"), 2}, {QStringLiteral("VERTICAL"), 2}}));

        // The solver panel pairs with the agent now that it is on the bus.
        SolverController &p = *s.panel;
        p.imagerAgentChanged();
        ASSERT_TRUE(p.agent);
        ASSERT_EQ(p.agent->name, agentSolveAgent);
        p.astrometryAgentButton->setEnabled(true);
        p.astrometryAgentButton->click();
        ASSERT_TRUE(p.astrometryAgentButton->isChecked());
        // Hints that find the frame quickly: the scale and a centre near the pointing.
        p.raRequestText->setText(QStringLiteral("06:01:12"));
        p.decRequestText->setText(QStringLiteral("19:48:00"));
        p.radiusRequestText->setText(QStringLiteral("2"));
        p.scaleRequestText->setText(QString::number(agentSolveScale));
        p.depthRequestText->clear();
        p.downsampleRequestText->setText(QStringLiteral("0"));
        p.cpuRequestText->setText(QStringLiteral("60"));
        p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
        p.exposureTimeText->setText(QStringLiteral("1"));
    }

    // Checks the solution in the result fields against the pointing and the camera.
    static void expectSolution(const SolverController &p)
    {
        const double ra = parseSexagesimal(p.raResultText->text());
        const double dec = parseSexagesimal(p.decResultText->text());
        EXPECT_LT(agentSolveSeparationArcsec(ra, dec, agentSolveRaHours, agentSolveDecDeg), 120)
                << p.raResultText->text().toStdString() << " " << p.decResultText->text().toStdString();
        EXPECT_NEAR(leadingDouble(p.scaleResultText->text()), agentSolveScale, agentSolveScale * 0.01);
        EXPECT_FALSE(p.indexResultText->text().isEmpty());
    }
};

} // namespace agentsolvetest

using namespace agentsolvetest;

TEST_F(AgentSolveTest, ACaptureAndAnUploadAreSolvedByTheAgent)
{
    AgentSolveSession &s = theAgentSolveSession;
    SolverController &p = *s.panel;
    // The agent's index sets reached the pop-up.
    ASSERT_TRUE(waitFor([&p] { return p.indexRequestPopup->count() > 1; }));
    EXPECT_EQ(p.indexRequestPopup->itemText(0), QStringLiteral("any"));

    // A capture: the imager agent takes the frame, the solver agent solves it.
    p.uploadCurrentImage->setChecked(false);
    for (QLineEdit *field : {p.raResultText.data(), p.decResultText.data(), p.scaleResultText.data()})
        field->clear();
    p.solve();
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Capturing frame"));
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(180))) << p.statusText->text().toStdString();
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Done"));
    EXPECT_TRUE(p.isSolved);
    expectSolution(p);
    // The imager agent is taken off the solver agent's relations after the answer.
    EXPECT_TRUE(waitFor([] {
        return !switchOn(agentSolveAgent, QString::fromLatin1(contract::kRelatedAgentList), agentSolveImager);
    }));

    // The frame on show in the viewer, uploaded.
    ASSERT_TRUE(waitFor([&] { return s.viewer->current() != nullptr; }, std::chrono::seconds(60)));
    p.uploadCurrentImage->setChecked(true);
    for (QLineEdit *field : {p.raResultText.data(), p.decResultText.data(), p.scaleResultText.data()})
        field->clear();
    p.solve();
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(180))) << p.statusText->text().toStdString();
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Done"));
    expectSolution(p);
}

TEST_F(AgentSolveTest, AnAgentUnloadedMidSolveEndsTheWait)
{
    AgentSolveSession &s = theAgentSolveSession;
    SolverController &p = *s.panel;
    const double grace = solverAgentAnswerGraceSeconds();
    setSolverAgentAnswerGraceSeconds(1);
    p.cpuRequestText->setText(QStringLiteral("5"));
    p.uploadCurrentImage->setChecked(false);
    p.solve();
    ASSERT_TRUE(p.waitingForWCS);
    s.panel->astrometryAgent()->unload();
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(60)));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Solver agent did not answer"));
    EXPECT_FALSE(p.waitingForWCS);
    setSolverAgentAnswerGraceSeconds(grace);
}
