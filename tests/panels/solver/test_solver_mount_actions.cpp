// The plate-solving panel's sync, centre and slew on the real mount agent (velnor_agent_mount) with the
// mount simulator, which really points off where it believes it points; the camera simulator behind the
// imager agent sees the sky where the mount truly points ("SIMULATOR_TRUTH"), and the frames are solved
// by the real astrometry agent and by the web service's loopback peer, over the index of the
// simulators' sky. The slew's sky maths alone against the numbers worked out by hand.

#include "bus/Driver.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "imageview/YQImageController.h"
#include "panels/imager/YQAgentController.h"
#include "panels/solver/SolverController.h"
#include "panels/solver/SolverMountActions.h"
#include "tests/panels/solver/SolverImagerPanels.h"
#include "tests/panels/solver/support/SolvingPeerTestSupport.h"
#include "tests/panels/solver/support/WebSolvingPeer.h"
#include "tests/panels/support/PanelSession.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <numbers>

namespace contract = velnor::contract;

using namespace paneltest;

// --- the sky maths alone ---------------------------------------------------------------------------

TEST(SolverMountMaths, AStarsOffsetTurnsIntoTheSkyPositionWorkedOutByHand)
{
    // Centre 0 h / 0°, 36″ a pixel: 100 pixels are one degree.
    const SolverEquatorial centre{0, 0};
    struct Case
    {
        const char *what;
        double dx, dy, orientation;
        const char *parity;
        double raHours, decDegrees;
    };
    const Case cases[] = {
            {"up is north", 0, 100, 0, "positive", 0, 0.99992},
            {"right is west", 100, 0, 0, "positive", 23.93334, 0},
            {"mirrored, right is east", 100, 0, 0, "negative", 0.06666, 0},
            {"mirrored, up is still north", 0, 100, 0, "negative", 0, 0.99992},
            // Up lies 90° east of north: up is east, right is north.
            {"turned a quarter, up is east", 0, 100, 90, "positive", 0.06666, 0},
            {"turned a quarter, right is north", 100, 0, 90, "positive", 0, 0.99992},
            {"turned a quarter and mirrored, right is south", 100, 0, 90, "negative", 0, -0.99992},
    };
    for (const Case &c : cases) {
        const std::optional<SolverSkyOffset> offset =
                rotateImageOffset(c.dx, c.dy, c.orientation, QString::fromLatin1(c.parity));
        ASSERT_TRUE(offset) << c.what;
        const double r = std::hypot(offset->u, offset->v);
        EXPECT_NEAR(r, 100, 1e-9) << c.what;
        const double phi = 36.0 / 3600 * r * 0.5 * std::numbers::pi / 180;
        const SolverEquatorial at =
                tangentOffsetToRADec(offset->u, offset->v, r * std::cos(phi) / (2 * std::sin(phi)), centre);
        // Right ascension near 0 h may come out just under 24 h.
        EXPECT_NEAR(std::remainder(at.raHours - c.raHours, 24), 0, 1e-5) << c.what;
        EXPECT_NEAR(at.decDegrees, c.decDegrees, 1e-5) << c.what;
    }
}

TEST(SolverMountMaths, ASelectedStarIsAimedAtOnlyWithASolutionOffTheCentreAndAScale)
{
    const SolverEquatorial centre{5, 40};
    // A 1000 × 750 picture: its centre is (500, 375); y counts up from the bottom edge.
    EXPECT_FALSE(rotateImageOffset(10, 10, 0, QString()));
    EXPECT_FALSE(selectedStarPosition({600, 375}, 1000, 750, centre, 0, QString(), 36));
    EXPECT_FALSE(selectedStarPosition({500, 375}, 1000, 750, centre, 0, QStringLiteral("positive"), 36));
    EXPECT_FALSE(selectedStarPosition({600, 375}, 1000, 750, centre, 0, QStringLiteral("positive"), 0));
    EXPECT_FALSE(selectedStarPosition({600, 375}, 1000, 750, centre, 0, QStringLiteral("positive"), -4));
    // A star 100 pixels right of the centre with the picture's up to the north: 1° west.
    const std::optional<SolverEquatorial> west =
            selectedStarPosition({600, 375}, 1000, 750, {0, 0}, 0, QStringLiteral("positive"), 36);
    ASSERT_TRUE(west);
    EXPECT_NEAR(west->raHours, 23.93334, 1e-5);
    EXPECT_NEAR(west->decDegrees, 0, 1e-9);
    // And one 100 pixels above it (the viewer's y grows upward): 1° north.
    const std::optional<SolverEquatorial> north =
            selectedStarPosition({500, 475}, 1000, 750, {0, 0}, 0, QStringLiteral("positive"), 36);
    ASSERT_TRUE(north);
    EXPECT_NEAR(std::remainder(north->raHours, 24), 0, 1e-9);
    EXPECT_NEAR(north->decDegrees, 0.99992, 1e-5);
}

// --- on the bus --------------------------------------------------------------------------------------

namespace mountactionstest {

const QString mountActionsSolver = QStringLiteral("Astrometry Agent");
const QString mountActionsImager = QStringLiteral("Imager Agent");
const QString mountActionsAgent = QStringLiteral("Mount Agent");
const QString mountActionsMount = QStringLiteral("Mount Simulator");
const QString mountActionsCamera = QStringLiteral("Camera Simulator");
const QString mountActionsOnSet = QStringLiteral("MOUNT_ON_COORDINATES_SET");
const QString mountActionsCoordinates = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES");
const QString mountActionsFov = QString::fromLatin1(contract::kMountFov);
// Inside the index's cone around RA 2 h, Dec +80 (radius 3°): up all night at the default site, 48.2° N.
constexpr double mountActionsRaHours = 31.0 / 15, mountActionsDecDeg = 80.6;
// The camera: 2000 × 1500 pixels binned 2 × 2, a frame of 1000 × 750.
constexpr int mountActionsSensorWidth = 2000, mountActionsSensorHeight = 1500, mountActionsBin = 2;

struct MountActionsSession
{
    VELNOR *bus = nullptr;
    YQAgentController *imager = nullptr;
    YQImageController *viewer = nullptr;
    SolverController *panel = nullptr;
};

MountActionsSession theMountActionsSession;

// Loads the mount agent as its panel does: when the driver list names it, on the list's worker.
struct MountActionsMountLoader : VELNORDelegate
{
    std::atomic<bool> loaded{false};
    void driverAdded(const std::shared_ptr<Driver> &driver) override
    {
        if (driver->name == QLatin1String("velnor_agent_mount"))
            loaded = driver->load();
    }
};
MountActionsMountLoader theMountActionsMountLoader;

double mountActionsSeparationArcsec(double ra1Hours, double dec1, double ra2Hours, double dec2)
{
    return solvertest::peerSeparationArcsec(ra1Hours * 15, dec1, ra2Hours * 15, dec2);
}

SolverEquatorial mountActionsPosition(const QString &device, const QString &property)
{
    return {number(device, property, QStringLiteral("RA")), number(device, property, QStringLiteral("DEC"))};
}

// The mount agent's commanded position (the target of its last goto).
SolverEquatorial mountActionsTarget()
{
    const std::shared_ptr<Property> coordinates = property(mountActionsAgent, mountActionsCoordinates);
    const auto targetOf = [&coordinates](const char *item) {
        const std::shared_ptr<NumberItem> n =
                coordinates ? coordinates->item<NumberItem>(QString::fromLatin1(item)) : nullptr;
        return n ? n->target() : std::nan("");
    };
    return {targetOf("RA"), targetOf("DEC")};
}

int mountActionsState(const QString &device, const QString &name)
{
    const std::shared_ptr<Property> p = property(device, name);
    return p ? p->state() : VELNOR_STATE_IDLE;
}

// Where the mount truly points and where the mount agent believes it points, for failure messages.
std::string mountActionsWhere()
{
    const SolverEquatorial truth = mountActionsPosition(mountActionsMount, QStringLiteral("SIMULATOR_TRUTH"));
    const SolverEquatorial believed = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
    return QStringLiteral("truly at %1 h %2°, believed at %3 h %4° (state %5)")
            .arg(truth.raHours, 0, 'f', 6)
            .arg(truth.decDegrees, 0, 'f', 5)
            .arg(believed.raHours, 0, 'f', 6)
            .arg(believed.decDegrees, 0, 'f', 5)
            .arg(mountActionsState(mountActionsAgent, mountActionsCoordinates))
            .toStdString();
}

// Every send queued so far, and every send queued from their completions `rounds` deep, has been
// handed to the bus library: markers through the same send queue, each queued from the completion
// of the one before.
bool mountActionsSendsHandedOver(int rounds)
{
    VELNOR *bus = theMountActionsSession.bus;
    auto done = std::make_shared<bool>(false);
    auto step = std::make_shared<std::function<void(int)>>();
    *step = [bus, done, step](int left) {
        if (left == 0) {
            *done = true;
            *step = nullptr;
            return;
        }
        bus->changeNumbersByName(mountActionsMount, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 50}},
                                 [step, left] {
                                     if (*step)
                                         (*step)(left - 1);
                                 });
    };
    (*step)(rounds + 1);
    return waitFor([done] { return *done; });
}

// A field of view written by the test that no panel sends; once the mount agent shows it, it has
// answered every write that reached it before.
bool mountActionsFovMark()
{
    static int serial = 0;
    ++serial;
    return setNumbers(
            mountActionsAgent, mountActionsFov,
            {{QStringLiteral("WIDTH"), 0.01 * serial}, {QStringLiteral("HEIGHT"), 0.02}, {QStringLiteral("ANGLE"), 3}});
}

// The mount simulator's pointing error, in arcminutes along its axes, with its polar axis aligned.
bool mountActionsPointingError(double ra, double dec)
{
    return setNumbers(mountActionsMount, QStringLiteral("SIMULATOR_ERRORS"),
                      {{QStringLiteral("RA_ERROR"), ra},
                       {QStringLiteral("DEC_ERROR"), dec},
                       {QStringLiteral("POLAR_ALT"), 0},
                       {QStringLiteral("POLAR_AZ"), 0}});
}

// A goto through the mount agent; waits until the mount is there.
bool mountActionsGoto(const SolverEquatorial &to)
{
    if (!setSwitch(mountActionsAgent, mountActionsOnSet, QStringLiteral("TRACK")))
        return false;
    theMountActionsSession.bus->changeNumbersByName(
            mountActionsAgent, mountActionsCoordinates,
            {{QStringLiteral("RA"), to.raHours}, {QStringLiteral("DEC"), to.decDegrees}});
    return waitFor(
            [to] {
                const SolverEquatorial at = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
                return mountActionsState(mountActionsAgent, mountActionsCoordinates) == VELNOR_STATE_OK &&
                       mountActionsSeparationArcsec(at.raHours, at.decDegrees, to.raHours, to.decDegrees) < 1;
            },
            std::chrono::seconds(120));
}

// A catalogue star in the last frame: where the camera simulator put it, in the viewer's pixels (y up
// from the bottom edge), found there by the viewer's own star selection.
struct MountActionsStar
{
    double raDeg = 0, decDeg = 0, mag = 0;
    QPointF predicted;
};

// The camera's projection: the mount's true J2000 position at the sensor's centre, north up and east
// left turned by the field angle, east right when mirrored; rows from the top, binned.
std::vector<MountActionsStar> mountActionsStarsInFrame(bool mirrored)
{
    const SolverEquatorial truth = mountActionsPosition(mountActionsMount, QStringLiteral("SIMULATOR_TRUTH"));
    const double angle = number(mountActionsCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("CAMERA_ANGLE"));
    const double scale = number(mountActionsCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("SCALE"));
    const double degree = std::numbers::pi / 180;
    const double ra0 = truth.raHours * 15 * degree, dec0 = truth.decDegrees * degree;
    const double cosA = std::cos(angle * degree), sinA = std::sin(angle * degree);
    const double radiansPerPixel = scale / 206264.806;
    std::vector<MountActionsStar> stars;
    for (const velnor::solver::test::SkyStar &star : solvertest::peerConeStars("pole")) {
        const double ra = star.raDeg * degree, dec = star.decDeg * degree;
        const double cosc = std::sin(dec0) * std::sin(dec) + std::cos(dec0) * std::cos(dec) * std::cos(ra - ra0);
        if (cosc <= 0.9)
            continue;
        const double xi = std::cos(dec) * std::sin(ra - ra0) / cosc;
        const double eta =
                (std::cos(dec0) * std::sin(dec) - std::sin(dec0) * std::cos(dec) * std::cos(ra - ra0)) / cosc;
        const double u = (xi * cosA + eta * sinA) / radiansPerPixel;
        const double v = (-xi * sinA + eta * cosA) / radiansPerPixel;
        const double sensorX = 0.5 * mountActionsSensorWidth - (mirrored ? -u : u);
        const double sensorY = 0.5 * mountActionsSensorHeight - v;
        const QPointF shown(sensorX / mountActionsBin, (mountActionsSensorHeight - sensorY) / double(mountActionsBin));
        if (shown.x() < 0 || shown.y() < 0 || shown.x() > mountActionsSensorWidth / mountActionsBin ||
            shown.y() > mountActionsSensorHeight / mountActionsBin)
            continue;
        stars.push_back({star.raDeg, star.decDeg, star.mag, shown});
    }
    return stars;
}

// A bright star well off the centre (so that a turned or mirrored offset lands far from it) with no
// other bright star near it.
std::optional<MountActionsStar> mountActionsPickStar(const std::vector<MountActionsStar> &stars)
{
    const QPointF centre(mountActionsSensorWidth / mountActionsBin / 2.0,
                         mountActionsSensorHeight / mountActionsBin / 2.0);
    std::optional<MountActionsStar> best;
    for (const MountActionsStar &star : stars) {
        const QPointF off = star.predicted - centre;
        const double r = std::hypot(off.x(), off.y());
        if (r < 120 || r > 300)
            continue;
        bool crowded = false;
        for (const MountActionsStar &other : stars)
            if (&other != &star && other.mag < star.mag + 3 &&
                std::hypot(other.predicted.x() - star.predicted.x(), other.predicted.y() - star.predicted.y()) < 15)
                crowded = true;
        if (!crowded && (!best || star.mag < best->mag))
            best = star;
    }
    return best;
}

// The imager agent with the camera simulator, the mount agent with the mount simulator (fast,
// unparked, tracking in the index's cone), the astrometry agent on the test index; the imager panel
// bound to its agent with the camera and the mount agent chosen; the solver panel paired with the
// astrometry agent.
class SolverMountActionsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        startBus({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator"),
                  QStringLiteral("velnor_agent_astrometry"), QStringLiteral("velnor_mount_simulator"),
                  QStringLiteral("velnor_agent_mount")},
                 {}, QStringLiteral("solver-mount-test"), [](VELNOR *bus) {
                     MountActionsSession &made = theMountActionsSession;
                     made.bus = bus;
                     bus->addDelegate(&theMountActionsMountLoader);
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
        MountActionsSession &s = theMountActionsSession;
        ASSERT_TRUE(s.panel);
        ASSERT_TRUE(waitFor([&] { return s.imager->agent && s.imager->agent->name == mountActionsImager; },
                            std::chrono::seconds(60)));

        // The astrometry agent on the test index.
        const char *index = std::getenv("VELNOR_SOLVER_TEST_INDEX");
        ASSERT_TRUE(index);
        const QString indexFolder = QDir(QString::fromUtf8(index) + QStringLiteral("/current")).canonicalPath();
        ASSERT_FALSE(indexFolder.isEmpty());
        ASSERT_TRUE(waitFor([&] { return s.panel->astrometryAgent() != nullptr; }, std::chrono::seconds(60)));
        ASSERT_TRUE(s.panel->astrometryAgent()->load());
        ASSERT_TRUE(waitForProperty(mountActionsSolver, QString::fromLatin1(contract::kAstrometryIndexFolders),
                                    std::chrono::seconds(60)));
        s.bus->changeTextsByName(mountActionsSolver, QString::fromLatin1(contract::kAstrometryIndexFolders),
                                 {{QStringLiteral("FOLDERS"), indexFolder}});
        ASSERT_TRUE(waitFor([&indexFolder] {
            return text(mountActionsSolver, QString::fromLatin1(contract::kAstrometryIndexFolders),
                        QStringLiteral("FOLDERS")) == indexFolder;
        }));

        // The mount agent with the mount simulator, fast and unparked.
        ASSERT_TRUE(waitFor([] { return theMountActionsMountLoader.loaded.load(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(mountActionsMount, QStringLiteral("SIMULATOR_SPEED"), std::chrono::seconds(60)));
        ASSERT_TRUE(setNumbers(mountActionsMount, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 50}}));
        ASSERT_TRUE(waitFor(
                [] {
                    const std::shared_ptr<Property> mounts =
                            property(mountActionsAgent, QString::fromLatin1(contract::kMountList));
                    return mounts && mounts->itemNames.contains(mountActionsMount);
                },
                std::chrono::seconds(60)));
        ASSERT_TRUE(setSwitch(mountActionsAgent, QString::fromLatin1(contract::kMountList), mountActionsMount));
        ASSERT_TRUE(waitForProperty(mountActionsAgent, QStringLiteral("MOUNT_PARK"), std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(mountActionsAgent, mountActionsFov, std::chrono::seconds(60)));
        ASSERT_TRUE(setSwitch(mountActionsAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED")));

        // The camera small and binned.
        ASSERT_TRUE(shrinkChip(mountActionsCamera, mountActionsSensorWidth, mountActionsSensorHeight));
        ASSERT_TRUE(waitFor([&] { return s.imager->cameraPopUp->findText(mountActionsCamera) >= 0; }));
        if (s.imager->cameraPopUp->currentText() != mountActionsCamera)
            choose(s.imager->cameraPopUp, mountActionsCamera);
        ASSERT_TRUE(waitFor([&] {
            return s.imager->agentProperty(QStringLiteral("CCD_EXPOSURE")) &&
                   s.imager->agentProperty(QStringLiteral("CCD_IMAGE_FORMAT"));
        }));
        ASSERT_TRUE(setNumbers(
                mountActionsCamera, QStringLiteral("CCD_BIN"),
                {{QStringLiteral("HORIZONTAL"), mountActionsBin}, {QStringLiteral("VERTICAL"), mountActionsBin}}));
        ASSERT_TRUE(waitForProperty(mountActionsCamera, QStringLiteral("SIMULATOR_OPTICS")));

        // The imager panel relates the mount agent of its own server by default.
        SolverController &p = *s.panel;
        ASSERT_TRUE(waitFor([&p] { return p.relatedMountAgent() == mountActionsAgent; }, std::chrono::seconds(60)));
        p.imagerAgentChanged();
        ASSERT_TRUE(p.agent);
        ASSERT_EQ(p.agent->name, mountActionsSolver);
        ASSERT_NO_FATAL_FAILURE(useAgentService());
        p.raRequestText->setText(QStringLiteral("02:04:00"));
        p.decRequestText->setText(QStringLiteral("80:36:00"));
        p.radiusRequestText->setText(QStringLiteral("3"));
        p.scaleRequestText->setText(
                QString::number(number(mountActionsCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("SCALE")) *
                                mountActionsBin));
        p.depthRequestText->clear();
        p.downsampleRequestText->setText(QStringLiteral("0"));
        p.cpuRequestText->setText(QStringLiteral("60"));
        p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
        p.exposureTimeText->setText(QStringLiteral("1"));
        p.uploadCurrentImage->setChecked(false);
    }

    static void useAgentService()
    {
        SolverController &p = *theMountActionsSession.panel;
        p.astrometryAgentButton->setEnabled(true);
        p.astrometryAgentButton->click();
        ASSERT_TRUE(p.astrometryAgentButton->isChecked());
    }

    // The camera mirrored or not and turned by `angle`.
    static void setCamera(bool mirrored, double angle)
    {
        VELNOR *bus = theMountActionsSession.bus;
        bus->changeSwitchByName(mountActionsCamera, QStringLiteral("SIMULATOR_OPTICS"), QStringLiteral("MIRROR"),
                                mirrored);
        ASSERT_TRUE(waitFor([mirrored] {
            return switchOn(mountActionsCamera, QStringLiteral("SIMULATOR_OPTICS"), QStringLiteral("MIRROR")) ==
                   mirrored;
        }));
        const double clouds = number(mountActionsCamera, QStringLiteral("SIMULATOR_SKY"), QStringLiteral("CLOUDS"));
        ASSERT_TRUE(setNumbers(mountActionsCamera, QStringLiteral("SIMULATOR_SKY"),
                               {{QStringLiteral("CLOUDS"), clouds}, {QStringLiteral("CAMERA_ANGLE"), angle}}));
    }

    // A frame captured by the imager agent and solved by the astrometry agent; it ends on show in the
    // viewer.
    static void captureAndSolve()
    {
        MountActionsSession &s = theMountActionsSession;
        SolverController &p = *s.panel;
        const std::shared_ptr<Image> before = s.viewer->current();
        p.solve();
        ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(300)))
                << p.statusText->text().toStdString();
        ASSERT_EQ(p.statusText->text(), QStringLiteral("Done"));
        ASSERT_TRUE(waitFor([&] { return s.viewer->current() && s.viewer->current() != before; },
                            std::chrono::seconds(60)));
    }

    // Selects the star in the viewer as a click on it would; false when the viewer finds no star there.
    static bool selectStar(const MountActionsStar &star)
    {
        YQImageController *viewer = theMountActionsSession.viewer;
        viewer->selectStar(star.predicted / viewer->zoom());
        const std::optional<QPointF> selected = viewer->selectedStar();
        return selected && std::hypot(selected->x() - star.predicted.x(), selected->y() - star.predicted.y()) < 3;
    }
};

} // namespace mountactionstest

using namespace mountactionstest;

TEST_F(SolverMountActionsTest, ASlewToASelectedStarAimsTheMountAtThatStarsJ2000Position)
{
    MountActionsSession &s = theMountActionsSession;
    SolverController &p = *s.panel;
    struct Case
    {
        const char *what;
        bool mirrored;
        double angle;
    };
    const Case cases[] = {
            {"plain camera", false, 0},
            {"mirrored camera", true, 0},
            {"turned camera", false, 35},
            {"turned and mirrored camera", true, -120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(mountActionsGoto({mountActionsRaHours, mountActionsDecDeg}));
        ASSERT_NO_FATAL_FAILURE(setCamera(c.mirrored, c.angle));
        ASSERT_NO_FATAL_FAILURE(captureAndSolve());
        EXPECT_EQ(p.parityResultText->text(), c.mirrored ? QStringLiteral("negative") : QStringLiteral("positive"));
        const std::optional<MountActionsStar> star = mountActionsPickStar(mountActionsStarsInFrame(c.mirrored));
        ASSERT_TRUE(star);
        ASSERT_TRUE(selectStar(*star)) << "no star at " << star->predicted.x() << " " << star->predicted.y();

        // The slew with the agent service: the target only, no field of view.
        ASSERT_TRUE(mountActionsFovMark());
        const double markedWidth = number(mountActionsAgent, mountActionsFov, QStringLiteral("WIDTH"));
        const SolverEquatorial before = mountActionsTarget();
        p.slew();
        ASSERT_TRUE(waitFor(
                [&before] {
                    const SolverEquatorial now = mountActionsTarget();
                    return mountActionsSeparationArcsec(now.raHours, now.decDegrees, before.raHours,
                                                        before.decDegrees) > 1;
                },
                std::chrono::seconds(60)));
        const SolverEquatorial target = mountActionsTarget();
        const double miss =
                mountActionsSeparationArcsec(target.raHours, target.decDegrees, star->raDeg / 15, star->decDeg);
        EXPECT_LT(miss, 10) << "star at " << star->raDeg / 15 << " h " << star->decDeg << "°, target " << target.raHours
                            << " h " << target.decDegrees << "°; solution " << p.raResultText->text().toStdString()
                            << " " << p.decResultText->text().toStdString() << " angle "
                            << p.orientationResultText->text().toStdString() << " "
                            << p.parityResultText->text().toStdString();
        EXPECT_EQ(number(mountActionsAgent, mountActionsFov, QStringLiteral("WIDTH")), markedWidth);
        s.viewer->clearSelection();
    }
}

// A FITS frame without ROWORDER is solved bottom-up, as the FITS convention has it, but shown with
// its first row at the top: the slew counts the selected star's height the same way as the solution.
TEST_F(SolverMountActionsTest, AStarInAFitsFrameWithoutRowOrderIsAimedAtAsShown)
{
    MountActionsSession &s = theMountActionsSession;
    SolverController &p = *s.panel;
    ASSERT_TRUE(mountActionsGoto({mountActionsRaHours, mountActionsDecDeg}));
    ASSERT_NO_FATAL_FAILURE(setCamera(false, 35));
    ASSERT_NO_FATAL_FAILURE(captureAndSolve());
    ASSERT_EQ(p.parityResultText->text(), QStringLiteral("positive"));

    // The same rows, without the card that says the first is the top, solved as the image on show.
    QByteArray bytes = s.viewer->current()->data();
    for (qsizetype card = 0; card + 80 <= bytes.size() && !bytes.mid(card, 8).startsWith("END "); card += 80)
        if (bytes.mid(card, 8) == "ROWORDER")
            bytes.replace(card, 80, QByteArray(80, ' '));
    s.viewer->setCurrent(std::make_shared<Image>(bytes, QStringLiteral(".fits")));
    p.uploadCurrentImage->setChecked(true);
    p.solve();
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(300))) << p.statusText->text().toStdString();
    p.uploadCurrentImage->setChecked(false);
    ASSERT_EQ(p.statusText->text(), QStringLiteral("Done"));
    EXPECT_EQ(p.parityResultText->text(), QStringLiteral("negative"));

    const std::optional<MountActionsStar> star = mountActionsPickStar(mountActionsStarsInFrame(false));
    ASSERT_TRUE(star);
    ASSERT_TRUE(selectStar(*star)) << "no star at " << star->predicted.x() << " " << star->predicted.y();
    const SolverEquatorial before = mountActionsTarget();
    p.slew();
    ASSERT_TRUE(waitFor(
            [&before] {
                const SolverEquatorial now = mountActionsTarget();
                return mountActionsSeparationArcsec(now.raHours, now.decDegrees, before.raHours, before.decDegrees) > 1;
            },
            std::chrono::seconds(60)));
    const SolverEquatorial target = mountActionsTarget();
    EXPECT_LT(mountActionsSeparationArcsec(target.raHours, target.decDegrees, star->raDeg / 15, star->decDeg), 10);
    s.viewer->clearSelection();
}

TEST_F(SolverMountActionsTest, AfterAWebSolveTheSlewOnlyTracksAndSyncAndCentreBringTheMountOntoItsTarget)
{
    MountActionsSession &s = theMountActionsSession;
    SolverController &p = *s.panel;
    // A pointing error the same all over the sky (no polar misalignment): one sync takes it out.
    ASSERT_TRUE(mountActionsPointingError(10, -6));
    ASSERT_TRUE(mountActionsGoto({mountActionsRaHours, mountActionsDecDeg}));
    ASSERT_NO_FATAL_FAILURE(setCamera(false, 0));
    // A frame on show, and a star in it.
    ASSERT_NO_FATAL_FAILURE(captureAndSolve());
    const std::optional<MountActionsStar> star = mountActionsPickStar(mountActionsStarsInFrame(false));
    ASSERT_TRUE(star);
    const double trueScale =
            number(mountActionsCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("SCALE")) * mountActionsBin;
    const double frameWidth = mountActionsSensorWidth / mountActionsBin,
                 frameHeight = mountActionsSensorHeight / mountActionsBin;
    // The field of view the mount agent shows: the camera's own, whatever the image preparation.
    const auto fieldOfViewShown = [&p, trueScale, frameWidth, frameHeight] {
        return waitFor([&] {
            return std::abs(number(mountActionsAgent, mountActionsFov, QStringLiteral("WIDTH")) /
                                    (trueScale * frameWidth / 3600) -
                            1) < 0.005 &&
                   std::abs(number(mountActionsAgent, mountActionsFov, QStringLiteral("HEIGHT")) /
                                    (trueScale * frameHeight / 3600) -
                            1) < 0.005 &&
                   std::abs(number(mountActionsAgent, mountActionsFov, QStringLiteral("ANGLE")) -
                            leadingDouble(p.orientationResultText->text())) < 0.01;
        });
    };

    // The web service's peer solves the frame on show, prepared at half size; the parity an earlier
    // solve left is gone with the start of the solve.
    solvertest::WebSolvingPeer web(solvertest::peerIndexFiles());
    ASSERT_TRUE(web.isListening());
    web.setJobDelay(1, 1);
    p.pollTickSeconds = 0.2;
    p.webServiceButton->setEnabled(true);
    p.webServiceButton->click();
    ASSERT_TRUE(p.webServiceButton->isChecked());
    p.publicURLText->setText(web.baseUrl());
    p.apiKeyText->setText(QStringLiteral("test-api-key"));
    p.convertButton->setChecked(true);
    p.cropText->setText(QStringLiteral("100"));
    p.scaleText->setText(QStringLiteral("50"));
    ASSERT_EQ(p.parityResultText->text(), QStringLiteral("positive"));
    // The hint fields show where the mount believes it points.
    const SolverEquatorial believed = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
    setSexagesimal(p.raRequestText, believed.raHours);
    setSexagesimal(p.decRequestText, believed.decDegrees);
    p.statusText->clear();
    p.solve();
    ASSERT_TRUE(waitFor([&p] { return !p.statusText->text().isEmpty(); }));
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(300)));
    ASSERT_EQ(p.statusText->text(), QStringLiteral("Job finished"));
    EXPECT_TRUE(p.parityResultText->text().isEmpty());
    const SolverEquatorial truth = mountActionsPosition(mountActionsMount, QStringLiteral("SIMULATOR_TRUTH"));
    EXPECT_LT(mountActionsSeparationArcsec(parseSexagesimal(p.raResultText->text()),
                                           parseSexagesimal(p.decResultText->text()), truth.raHours, truth.decDegrees),
              5);
    // The mount's pointing error, which sync and centre takes out.
    ASSERT_GT(mountActionsSeparationArcsec(truth.raHours, truth.decDegrees, believed.raHours, believed.decDegrees), 60);

    // A slew to the selected star without a parity: "TRACK" and the field of view, no target.
    ASSERT_TRUE(selectStar(*star));
    ASSERT_TRUE(setSwitch(mountActionsAgent, mountActionsOnSet, QStringLiteral("SYNC")));
    const SolverEquatorial targetBefore = mountActionsTarget();
    p.slew();
    ASSERT_TRUE(waitFor([] { return switchOn(mountActionsAgent, mountActionsOnSet, QStringLiteral("TRACK")); }));
    EXPECT_TRUE(fieldOfViewShown());
    ASSERT_TRUE(mountActionsSendsHandedOver(1));
    ASSERT_TRUE(mountActionsFovMark());
    const SolverEquatorial targetAfter = mountActionsTarget();
    EXPECT_LT(mountActionsSeparationArcsec(targetAfter.raHours, targetAfter.decDegrees, targetBefore.raHours,
                                           targetBefore.decDegrees),
              0.1);
    EXPECT_EQ(mountActionsState(mountActionsAgent, mountActionsCoordinates), VELNOR_STATE_OK);
    s.viewer->clearSelection();

    // Sync and centre: synced on the solution, then back to where the mount believed it pointed, where
    // it now truly points.
    p.syncCenter();
    EXPECT_TRUE(fieldOfViewShown());
    EXPECT_TRUE(waitFor(
            [&believed] {
                const SolverEquatorial at = mountActionsPosition(mountActionsMount, QStringLiteral("SIMULATOR_TRUTH"));
                return mountActionsSeparationArcsec(at.raHours, at.decDegrees, believed.raHours, believed.decDegrees) <
                               10 &&
                       mountActionsState(mountActionsAgent, mountActionsCoordinates) == VELNOR_STATE_OK;
            },
            std::chrono::seconds(120)))
            << mountActionsWhere() << "; target " << believed.raHours << " h " << believed.decDegrees << "°";
    const SolverEquatorial centred = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
    EXPECT_LT(mountActionsSeparationArcsec(centred.raHours, centred.decDegrees, believed.raHours, believed.decDegrees),
              1);

    // The same with the local service chosen, after the pointing error has changed; the solution is
    // the mount's true position, as the local service finds it.
    ASSERT_TRUE(mountActionsPointingError(25, 12));
    const SolverEquatorial believedLocal = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
    SolverEquatorial truthLocal;
    ASSERT_TRUE(waitFor([&] {
        truthLocal = mountActionsPosition(mountActionsMount, QStringLiteral("SIMULATOR_TRUTH"));
        return mountActionsSeparationArcsec(truthLocal.raHours, truthLocal.decDegrees, believedLocal.raHours,
                                            believedLocal.decDegrees) > 60;
    }));
    p.localServiceButton->setEnabled(true);
    p.localServiceButton->click();
    ASSERT_TRUE(p.localServiceButton->isChecked());
    setSexagesimal(p.raRequestText, believedLocal.raHours);
    setSexagesimal(p.decRequestText, believedLocal.decDegrees);
    setSexagesimal(p.raResultText, truthLocal.raHours);
    setSexagesimal(p.decResultText, truthLocal.decDegrees);
    ASSERT_TRUE(mountActionsFovMark());
    p.syncCenter();
    EXPECT_TRUE(fieldOfViewShown());
    // The mount takes a sync as a rotation of the sky, and an error of its axes' angles is none: a
    // target this error (about 13′ at 80° north) away from the sync point keeps some arc seconds of it.
    EXPECT_TRUE(waitFor(
            [&believedLocal] {
                const SolverEquatorial at = mountActionsPosition(mountActionsMount, QStringLiteral("SIMULATOR_TRUTH"));
                return mountActionsSeparationArcsec(at.raHours, at.decDegrees, believedLocal.raHours,
                                                    believedLocal.decDegrees) < 30 &&
                       mountActionsState(mountActionsAgent, mountActionsCoordinates) == VELNOR_STATE_OK;
            },
            std::chrono::seconds(120)))
            << mountActionsWhere() << "; target " << believedLocal.raHours << " h " << believedLocal.decDegrees << "°";
    ASSERT_NO_FATAL_FAILURE(useAgentService());
}

TEST_F(SolverMountActionsTest, WithTheAgentServiceSyncAndCentreAreLeftToTheSolverAgent)
{
    MountActionsSession &s = theMountActionsSession;
    SolverController &p = *s.panel;
    ASSERT_TRUE(mountActionsGoto({mountActionsRaHours, mountActionsDecDeg}));
    ASSERT_NO_FATAL_FAILURE(setCamera(false, 0));
    // The solver agent without its mount agent: what reaches the mount agent now comes from the panel.
    s.bus->changeSwitchByName(mountActionsSolver, QString::fromLatin1(contract::kRelatedAgentList), mountActionsAgent,
                              false);
    ASSERT_TRUE(waitFor([] {
        return !switchOn(mountActionsSolver, QString::fromLatin1(contract::kRelatedAgentList), mountActionsAgent);
    }));
    const SolverEquatorial at = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
    const std::pair<QString, void (SolverController::*)(QObject *)> actions[] = {
            {QStringLiteral("SYNC"), &SolverController::sync},
            {QStringLiteral("CENTER"), &SolverController::syncCenter},
    };
    for (const auto &[mode, action] : actions) {
        SCOPED_TRACE(mode.toStdString());
        (p.*action)(nullptr);
        EXPECT_TRUE(p.running);
        for (QPushButton *button :
             {p.solveButton.data(), p.syncButton.data(), p.syncCenterButton.data(), p.slewButton.data(),
              p.startAlignmentButton.data(), p.recalculateErrorButton.data()})
            EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        EXPECT_TRUE(waitFor([&mode = mode] {
            return switchOn(mountActionsSolver, QString::fromLatin1(contract::kPlatesolverSync), mode);
        }));
        ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(300)))
                << p.statusText->text().toStdString();
    }
    ASSERT_TRUE(mountActionsSendsHandedOver(3));
    ASSERT_TRUE(mountActionsFovMark());
    EXPECT_TRUE(switchOn(mountActionsAgent, mountActionsOnSet, QStringLiteral("TRACK")));
    const SolverEquatorial after = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
    EXPECT_LT(mountActionsSeparationArcsec(after.raHours, after.decDegrees, at.raHours, at.decDegrees), 2);
    s.bus->changeSwitchByName(mountActionsSolver, QString::fromLatin1(contract::kRelatedAgentList), mountActionsAgent,
                              true);
    EXPECT_TRUE(waitFor([] {
        return switchOn(mountActionsSolver, QString::fromLatin1(contract::kRelatedAgentList), mountActionsAgent);
    }));
}

// A meridian flip as the viewer shows it: the same target an hour east of the meridian (the mount on
// the "WEST" side of its pier) and an hour west of it (a flip to the "EAST" side), the mount's clock
// set for each. The frame on show turns by 180°: the solved orientation turns, the camera's truth has
// the turn in it, and a bright star is found in the viewer where the turned projection puts it.
TEST_F(SolverMountActionsTest, AMeridianFlipTurnsTheFrameOnShowBy180Degrees)
{
    MountActionsSession &s = theMountActionsSession;
    SolverController &p = *s.panel;
    ASSERT_NO_FATAL_FAILURE(setCamera(false, 0));
    struct Case
    {
        const char *side;
        double hourAngle; // of the target, h
        double turn;      // of the frame, °
    };
    const Case cases[] = {{"EAST", 1.0, 0}, {"WEST", -1.0, 180}};
    std::optional<double> firstOrientation;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.side);
        // The clock at which the target (J2000, a few minutes of precession off its RA of date) stands
        // at the hour angle wanted.
        const double now = double(std::time(nullptr));
        const double longitude =
                number(mountActionsMount, QStringLiteral("GEOGRAPHIC_COORDINATES"), QStringLiteral("LONGITUDE"));
        const double sidereal = std::fmod(mountActionsRaHours + c.hourAngle - velnor_lst(now, longitude) + 48.0, 24.0);
        const std::time_t when = std::time_t(now + sidereal * 3600.0 / 1.0027379);
        std::tm utc{};
        gmtime_r(&when, &utc);
        char clock[32];
        std::strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%S", &utc);
        s.bus->changeTextsByName(mountActionsMount, QStringLiteral("TIME_UTC"),
                                 {{QStringLiteral("UTC"), QString::fromLatin1(clock)}});
        ASSERT_TRUE(waitFor([&clock] {
            return text(mountActionsMount, QStringLiteral("TIME_UTC"), QStringLiteral("UTC")) ==
                   QString::fromLatin1(clock);
        }));
        // The axes stay, the sky turns under them: the agent shows the mount away from the target
        // before the goto, so that the goto's end is not mistaken for the position before it.
        ASSERT_TRUE(waitFor([] {
            const SolverEquatorial at = mountActionsPosition(mountActionsAgent, mountActionsCoordinates);
            return mountActionsSeparationArcsec(at.raHours, at.decDegrees, mountActionsRaHours, mountActionsDecDeg) >
                   3600;
        }));
        ASSERT_TRUE(mountActionsGoto({mountActionsRaHours, mountActionsDecDeg}));
        ASSERT_TRUE(waitFor([&c] {
            return switchOn(mountActionsMount, QStringLiteral("MOUNT_SIDE_OF_PIER"), QString::fromLatin1(c.side));
        }));
        ASSERT_NO_FATAL_FAILURE(captureAndSolve());

        const double fieldAngle =
                number(mountActionsCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("CAMERA_ANGLE"));
        EXPECT_NEAR(std::remainder(fieldAngle - c.turn, 360.0), 0, 1e-9);
        const double orientation = leadingDouble(p.orientationResultText->text());
        if (firstOrientation) {
            EXPECT_NEAR(std::fabs(std::remainder(orientation - *firstOrientation, 360.0)), 180, 0.5)
                    << p.orientationResultText->text().toStdString();
        }
        firstOrientation = orientation;
        const std::optional<MountActionsStar> star = mountActionsPickStar(mountActionsStarsInFrame(false));
        ASSERT_TRUE(star);
        EXPECT_TRUE(selectStar(*star)) << "no star at " << star->predicted.x() << " " << star->predicted.y();
        const auto [shot, painted] = testsupport::showAndGrab(
                s.viewer->window(), QStringLiteral("solver-flip-pier-%1.png").arg(QString::fromLatin1(c.side)));
        EXPECT_TRUE(painted);
        s.viewer->clearSelection();
    }
}
