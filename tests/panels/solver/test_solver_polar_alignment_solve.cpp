// The polar alignment from the panel end to end: the real "Astrometry Agent" (velnor_agent_astrometry,
// over the real solve-field and Debian's Tycho-2 index files), the real imager agent with the camera
// simulator, the real mount agent on the mount simulator whose axis is off the pole by a known amount,
// and the imager panel and its viewer made as the application makes them. The camera draws the sky
// where the simulated mount really points, so the agent measures the simulator's polar error; the
// panel suggests the hour-angle move from the mount agent's position, starts the measurement, and
// shows the measured correction. The simulator shows an altitude error of "POLAR_ALT" and an azimuth
// error of "POLAR_AZ" × cos(latitude) (north of the equator).

#include "bus/Driver.h"
#include "bus/Settings.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "imageview/YQImageController.h"
#include "panels/imager/YQAgentController.h"
#include "panels/solver/SolverController.h"
#include "panels/solver/SolverPolarAlignment.h"
#include "tests/panels/solver/SolverImagerPanels.h"
#include "tests/panels/support/PanelSession.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <velnor.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numbers>

namespace contract = velnor::contract;

using namespace paneltest;

namespace polarsolvetest {

const QString polarSolveAgent = QStringLiteral("Astrometry Agent");
const QString polarSolveImager = QStringLiteral("Imager Agent");
const QString polarSolveMountAgent = QStringLiteral("Mount Agent");
const QString polarSolveMount = QStringLiteral("Mount Simulator");
const QString polarSolveCamera = QStringLiteral("Camera Simulator");
// The camera's default full-frame sensor binned 4 × 4: 4.1° × 2.75° at 9.9″ a pixel, so that frames
// tens of degrees apart solve against the Tycho-2 files.
constexpr double polarSolveScaleArcsec = 4 * 206264.806 * 6.0e-6 / 0.5;

// The mount agent's driver as the bus announces it (agents are loaded by their panels, and this test
// has no mount panel). driverAdded runs on the worker that reads the driver list.
class PolarSolveMountDriver : public VELNORDelegate
{
public:
    void driverAdded(const std::shared_ptr<Driver> &driver) override
    {
        if (driver && driver->name == QLatin1String("velnor_agent_mount")) {
            std::lock_guard lock(m_mutex);
            m_driver = driver;
        }
    }
    std::shared_ptr<Driver> driver() const
    {
        std::lock_guard lock(m_mutex);
        return m_driver;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Driver> m_driver;
};

struct PolarSolveSession
{
    VELNOR *bus = nullptr;
    PolarSolveMountDriver *mountDriver = nullptr;
    YQAgentController *imager = nullptr;
    YQImageController *viewer = nullptr;
    SolverController *panel = nullptr;
};

PolarSolveSession thePolarSolveSession;

// The minutes of arc and the direction words of an instruction line.
struct PolarSolveLine
{
    double altMinutes = NAN, azMinutes = NAN;
    QString altDirection, azDirection;
};

std::optional<PolarSolveLine> polarSolveRead(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral(
            R"(^Move ([0-9.]+)' (UP|DOWN) to correct the altitude and ([0-9.]+)' (CW|CCW) to correct the azimuth$)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return PolarSolveLine{match.captured(1).toDouble(), match.captured(3).toDouble(), match.captured(2),
                          match.captured(4)};
}

bool polarSolveLoad(const std::function<std::shared_ptr<Driver>()> &announced)
{
    if (!waitFor([&announced] { return announced() != nullptr; }, std::chrono::seconds(60)))
        return false;
    return announced()->load();
}

// The bus with the agents, the simulators, the imager panel bound to its agent with the camera
// chosen; the mount agent on the simulated mount, unparked and tracking, its axis 12′ high and 18′
// turned west; the solver panel paired with the astrometry agent, on the agent service, with hints
// that fit the camera.
class PolarSolveTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        startBus({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator"),
                  QStringLiteral("velnor_agent_astrometry"), QStringLiteral("velnor_agent_mount"),
                  QStringLiteral("velnor_mount_simulator")},
                 {}, QStringLiteral("solver-polar-test"), [](VELNOR *bus) {
                     PolarSolveSession &made = thePolarSolveSession;
                     made.bus = bus;
                     made.mountDriver = new PolarSolveMountDriver;
                     bus->addDelegate(made.mountDriver);
                     const solverpaneltest::SolverImagerPanels panels = solverpaneltest::makeSolverImagerPanels(bus);
                     made.viewer = panels.viewer;
                     made.imager = panels.imager;
                     made.panel = panels.panel;
                 });
        defaults().setObject(QStringLiteral("useGPU"), false);
    }

    void SetUp() override
    {
        if (!std::filesystem::exists("/usr/share/astrometry/index-tycho2-10.littleendian.fits"))
            GTEST_SKIP() << "Debian's Tycho-2 index files are not installed";
        PolarSolveSession &s = thePolarSolveSession;
        ASSERT_TRUE(s.panel);
        ASSERT_TRUE(waitFor([&] { return s.imager->agent && s.imager->agent->name == polarSolveImager; },
                            std::chrono::seconds(60)));

        // The mount agent on the simulated mount, sped up so that the moves take seconds.
        ASSERT_TRUE(polarSolveLoad([&] { return s.mountDriver->driver(); }));
        ASSERT_TRUE(waitFor(
                [] {
                    const std::shared_ptr<Property> mounts =
                            property(polarSolveMountAgent, QString::fromLatin1(contract::kMountList));
                    return mounts && mounts->items.contains(polarSolveMount);
                },
                std::chrono::seconds(60)));
        ASSERT_TRUE(setSwitch(polarSolveMountAgent, QString::fromLatin1(contract::kMountList), polarSolveMount));
        ASSERT_TRUE(waitForProperty(polarSolveMountAgent, QStringLiteral("MOUNT_PARK"), std::chrono::seconds(60)));
        ASSERT_TRUE(setSwitch(polarSolveMountAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED")));
        ASSERT_TRUE(setSwitch(polarSolveMountAgent, QStringLiteral("MOUNT_TRACKING"), QStringLiteral("ON")));
        ASSERT_TRUE(setNumbers(polarSolveMount, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 10}}));
        ASSERT_TRUE(setNumbers(polarSolveMount, QStringLiteral("SIMULATOR_ERRORS"),
                               {{QStringLiteral("POLAR_ALT"), 12}, {QStringLiteral("POLAR_AZ"), -18}}));

        // The camera, binned.
        ASSERT_TRUE(waitFor([&] { return s.imager->cameraPopUp->findText(polarSolveCamera) >= 0; },
                            std::chrono::seconds(60)));
        if (s.imager->cameraPopUp->currentText() != polarSolveCamera)
            choose(s.imager->cameraPopUp, polarSolveCamera);
        ASSERT_TRUE(waitFor([&] {
            return s.imager->agentProperty(QStringLiteral("CCD_EXPOSURE")) &&
                   s.imager->agentProperty(QStringLiteral("CCD_IMAGE_FORMAT"));
        }));
        ASSERT_TRUE(setNumbers(polarSolveCamera, QStringLiteral("CCD_BIN"),
                               {{QStringLiteral("HORIZONTAL"), 4}, {QStringLiteral("VERTICAL"), 4}}));

        // The solver agent, and the mount agent related to the imager agent (the imager panel relates
        // the agent of its own server unless the user chose otherwise).
        ASSERT_TRUE(polarSolveLoad([&] { return s.panel->astrometryAgent(); }));
        ASSERT_TRUE(waitForProperty(polarSolveAgent, QString::fromLatin1(contract::kPlatesolverPaState),
                                    std::chrono::seconds(60)));
        ASSERT_TRUE(waitFor([&] { return s.imager->relatedMountAgentPopUp->currentIndex() >= 1; },
                            std::chrono::seconds(60)))
                << titles(s.imager->relatedMountAgentPopUp).join(QLatin1Char('|')).toStdString();
        ASSERT_TRUE(waitFor([] {
            return switchOn(polarSolveImager, QString::fromLatin1(contract::kRelatedAgentList), polarSolveMountAgent);
        }));

        SolverController &p = *s.panel;
        p.imagerAgentChanged();
        ASSERT_TRUE(p.agent);
        ASSERT_EQ(p.agent->name, polarSolveAgent);
        p.astrometryAgentButton->setEnabled(true);
        p.astrometryAgentButton->click();
        ASSERT_TRUE(p.astrometryAgentButton->isChecked());
        // The solver agent takes the mount agent as its own related mount.
        ASSERT_TRUE(waitFor([] {
            return switchOn(polarSolveAgent, QString::fromLatin1(contract::kRelatedAgentList), polarSolveMountAgent);
        }));
        p.uploadCurrentImage->setChecked(false);
        p.raRequestText->clear();
        p.decRequestText->clear();
        p.radiusRequestText->setText(QStringLiteral("0"));
        p.scaleRequestText->setText(QString::number(polarSolveScaleArcsec));
        p.depthRequestText->clear();
        p.downsampleRequestText->setText(QStringLiteral("0"));
        p.cpuRequestText->setText(QStringLiteral("60"));
        p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
        p.indexRequestPopup->setCurrentIndex(0);
        p.exposureTimeText->setText(QStringLiteral("1"));
        p.compensateRefractionButton->setChecked(false);
        p.haMove->clear();
    }

    // A goto of the mount agent to `raHours`, `decDeg` (J2000), ended.
    static bool gotoJ2000(double raHours, double decDeg)
    {
        if (!setSwitch(polarSolveMountAgent, QStringLiteral("MOUNT_ON_COORDINATES_SET"), QStringLiteral("TRACK")))
            return false;
        const std::shared_ptr<Property> coordinates =
                property(polarSolveMountAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
        if (!coordinates)
            return false;
        thePolarSolveSession.bus->changeNumbers(coordinates,
                                                {{QStringLiteral("RA"), raHours}, {QStringLiteral("DEC"), decDeg}});
        return waitFor(
                [&] {
                    const std::shared_ptr<Property> now =
                            property(polarSolveMountAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
                    const double ra = number(polarSolveMountAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"),
                                             QStringLiteral("RA"));
                    const double dec = number(polarSolveMountAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"),
                                              QStringLiteral("DEC"));
                    return now && now->state() == VELNOR_STATE_OK &&
                           std::abs(std::remainder(ra - raHours, 24)) < 0.01 && std::abs(dec - decDeg) < 0.1;
                },
                std::chrono::seconds(180));
    }

    // Runs one measurement from the panel and waits for its end; the measured line, or none.
    static std::optional<PolarSolveLine> measure(bool first)
    {
        SolverController &p = *thePolarSolveSession.panel;
        if (first)
            p.startAligment();
        else
            p.recalculateError();
        // The measurement starts from the settings' completion: it is under way once the panel waits.
        if (!waitFor([&p] { return p.waitingForPA; }))
            return std::nullopt;
        if (!waitFor([&p] { return !p.running; }, std::chrono::seconds(600)))
            return std::nullopt;
        return polarSolveRead(p.statusText->text());
    }
};

} // namespace polarsolvetest

using namespace polarsolvetest;

TEST_F(PolarSolveTest, TheStatusLineShowsTheMeasuredCorrection)
{
    PolarSolveSession &s = thePolarSolveSession;
    SolverController &p = *s.panel;
    // Two hours east of the meridian at 30°: the panel suggests moving further east (the hour angle
    // 22 h, after wrapping, gives −20), away from a meridian flip.
    const double longitude =
            number(polarSolveMountAgent, QStringLiteral("MOUNT_GEOGRAPHIC_COORDINATES"), QStringLiteral("LONGITUDE"));
    ASSERT_TRUE(std::isfinite(longitude));
    const double lst = velnor_lst(double(QDateTime::currentMSecsSinceEpoch()) / 1000, longitude);
    ASSERT_TRUE(gotoJ2000(std::fmod(lst + 2.0 + 24, 24), 30));
    ASSERT_TRUE(waitFor([&p] { return p.haMove->placeholderText() == QLatin1String("-20:00:00.0"); }))
            << p.haMove->placeholderText().toStdString();
    ASSERT_TRUE(waitFor([&p] { return p.startAlignmentButton->isEnabled(); }));

    const double cosLatitude = std::cos(
            number(polarSolveMountAgent, QStringLiteral("MOUNT_GEOGRAPHIC_COORDINATES"), QStringLiteral("LATITUDE")) *
            std::numbers::pi / 180);
    // The agent's measurement over 20° moves of simulated frames is good to a minute of arc or two;
    // the errors are made large enough that the directions are never in doubt.
    constexpr double toleranceMinutes = 2.5;
    const std::optional<PolarSolveLine> first = measure(true);
    ASSERT_TRUE(first) << p.statusText->text().toStdString();
    EXPECT_TRUE(p.isSolved);
    // The axis is 12′ high: down; turned 18′ × cos(latitude) = 12′ west: clockwise (toward the east).
    EXPECT_EQ(first->altDirection, QStringLiteral("DOWN"));
    EXPECT_NEAR(first->altMinutes, 12, toleranceMinutes);
    EXPECT_EQ(first->azDirection, QStringLiteral("CW"));
    EXPECT_NEAR(first->azMinutes, 18 * cosLatitude, toleranceMinutes);
    // The line is the agent's answer as the panel writes it.
    const QString state = QString::fromLatin1(contract::kPlatesolverPaState);
    EXPECT_EQ(number(polarSolveAgent, state, QStringLiteral("STATE")), 6);
    EXPECT_EQ(p.statusText->text(),
              polarAlignmentInstruction(number(polarSolveAgent, state, QStringLiteral("ALT_POLAR_ERROR")),
                                        number(polarSolveAgent, state, QStringLiteral("ALT_CORRECTION_UP")) == 1,
                                        number(polarSolveAgent, state, QStringLiteral("AZ_POLAR_ERROR")),
                                        number(polarSolveAgent, state, QStringLiteral("AZ_CORRECTION_CW")) == 1));
    // The move sent was the suggested one, and the imager agent is no longer related to the solver.
    EXPECT_EQ(number(polarSolveAgent, QString::fromLatin1(contract::kPlatesolverPaSettings), QStringLiteral("HA_MOVE")),
              -20);
    EXPECT_TRUE(waitFor([] {
        return !switchOn(polarSolveAgent, QString::fromLatin1(contract::kRelatedAgentList), polarSolveImager);
    }));

    // With "STATE" 6 a further measurement can be taken: the user has turned the adjusters too far,
    // the axis now 6′ low and 9′ east, and one more frame tells the new errors.
    ASSERT_TRUE(waitFor([&p] { return p.recalculateErrorButton->isEnabled(); }));
    ASSERT_TRUE(setNumbers(polarSolveMount, QStringLiteral("SIMULATOR_ERRORS"),
                           {{QStringLiteral("POLAR_ALT"), -6}, {QStringLiteral("POLAR_AZ"), 9}}));
    const std::optional<PolarSolveLine> further = measure(false);
    ASSERT_TRUE(further) << p.statusText->text().toStdString();
    EXPECT_EQ(further->altDirection, QStringLiteral("UP"));
    EXPECT_NEAR(further->altMinutes, 6, toleranceMinutes);
    EXPECT_EQ(further->azDirection, QStringLiteral("CCW"));
    EXPECT_NEAR(further->azMinutes, 9 * cosLatitude, toleranceMinutes);
    EXPECT_EQ(number(polarSolveAgent, state, QStringLiteral("STATE")), 6);
    EXPECT_TRUE(p.recalculateErrorButton->isEnabled());
}
