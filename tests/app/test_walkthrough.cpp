// The README's run section, done by a person in the real application: the same main interface,
// bundle, modules and simulators `velnor-y2` starts, with a fresh home, on the suite's X display.
// Each case is one paragraph, in the README's order, started where the one before ended; the
// windows are reached through the Window menu and driven through their controls, and each step
// checks what the screen shows and saves the screen ("walkthrough-<step>.png" in the test
// artifacts). The last case quits and starts this program again on the same home, which checks
// that the windows and what was typed come back.

#include "app/Application.h"
#include "app/MainInterface.h"
#include "app/MainWindow.h"
#include "app/PreferencesSheet.h"
#include "app/Y2AppDelegate.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/ScriptingNames.h"
#include "image/Image.h"
#include "imageview/ImageController.h"
#include "panels/auxiliary/AuxiliaryController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/imager/YQAgentController.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/scripting/CodeMirrorWebView.h"
#include "panels/scripting/ScriptEditorController.h"
#include "panels/solver/SolverController.h"
#include "tests/app/AppTestSupport.h"
#include "tests/imageview/ViewerScreen.h"
#include "tests/support/TestSupport.h"
#include "ui/GraphView.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace contract = velnor::contract;

namespace {

using namespace std::chrono_literals;

Y2AppDelegate *app = nullptr;
bool quitting = false;
// The end-of-life notice as the first start showed it: its texts and whether it had the tick.
QString noticeText;
bool noticeHadTick = false;

const QString camera = QStringLiteral("Camera Simulator");
const QString guideCamera = QStringLiteral("Guide Camera Simulator");
const QString guidePort = QStringLiteral("Guide Port Simulator");
const QString mountDevice = QStringLiteral("Mount Simulator");
const QString powerBox = QStringLiteral("Power Box Simulator");
const QString dewHeater = QStringLiteral("Dew Heater Simulator");
// The walkthrough's target, J2000.
constexpr double dubheRaHours = 11.062130, dubheDecDeg = 61.750850;

// The second run (after the quit) is this program again on the first run's home.
bool secondRun()
{
    return qEnvironmentVariableIsSet("VELNOR_WALKTHROUGH_HOME");
}

SolverController &solverPanel()
{
    return *dynamic_cast<SolverController *>(app->imagerAgentController->solverController);
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 60s)
{
    return testsupport::waitFor(condition, timeout);
}

std::shared_ptr<Property> property(const QString &device, const QString &name)
{
    const std::shared_ptr<Device> d = app ? app->velnor->devices.value(device) : nullptr;
    return d ? d->properties.value(name) : nullptr;
}

double number(const QString &device, const QString &name, const QString &item)
{
    const std::shared_ptr<Property> p = property(device, name);
    const std::optional<double> value = p ? numberOf(*p, item) : std::nullopt;
    return value.value_or(NAN);
}

// What the log window shows.
QString logText()
{
    const QPlainTextEdit *log = app->window->findChild<QPlainTextEdit *>();
    return log ? log->toPlainText() : QString();
}

// The whole screen, as the person sees it, kept as "walkthrough-<step>.png".
void screenshot(const QString &step)
{
    QApplication::processEvents();
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    screen.save(testsupport::artifactFolder() + QStringLiteral("/walkthrough-") + step + QStringLiteral(".png"));
}

// An entry of the main window's menu bar: "Window" → "Imager".
QAction *menuEntry(const QString &menu, const QString &entry)
{
    for (QAction *top : app->window->menuBar()->actions()) {
        if (!top->menu() || top->text().remove(QLatin1Char('&')) != menu)
            continue;
        for (QAction *action : top->menu()->actions())
            if (action->text().remove(QLatin1Char('&')) == entry)
                return action;
    }
    return nullptr;
}

// Moves a window a little right and down of the last one placed, as a person drags the windows
// apart (the suite's display has no window manager to place them).
void placeWindow(QWidget *window)
{
    static int placed = 0;
    ++placed;
    window->move(60 * placed, 30 * placed);
}

bool openFromWindowMenu(const QString &entry, QWidget *window)
{
    QAction *action = menuEntry(QStringLiteral("Window"), entry);
    if (!action || !window)
        return false;
    action->trigger();
    if (!waitFor([window] { return window->isVisible(); }, 10s))
        return false;
    placeWindow(window);
    return true;
}

// Picks `title` in a pop-up as a person does: the pop-up opened, the entry clicked.
bool pick(QComboBox *popUp, const QString &title, std::chrono::milliseconds wait = 60s)
{
    if (!waitFor([&] { return popUp->isEnabled() && popUp->findText(title) >= 0; }, wait))
        return false;
    const int index = popUp->findText(title);
    popUp->setCurrentIndex(index);
    emit popUp->activated(index);
    return true;
}

// Types into a field and presses Return, as a person does.
void type(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

bool clickWhenEnabled(QAbstractButton *button, std::chrono::milliseconds wait = 60s)
{
    if (!waitFor([button] { return button->isEnabled() && button->isVisible(); }, wait))
        return false;
    button->click();
    return true;
}

// The outline's row titled `title`, anywhere in the tree; invalid while there is none.
QModelIndex rowTitled(const QTreeView *outline, const QString &title)
{
    const QAbstractItemModel *model = outline->model();
    const QModelIndexList found =
            model->match(model->index(0, 0), Qt::DisplayRole, title, 1, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? QModelIndex() : found.first();
}

// Whether the viewer's canvas on the screen shows its frame's picture: the grey level of the
// canvas there is the picture's, not the empty canvas's. (A short full-frame preview is mostly sky
// background at this scale: its few stars are too small to follow pixel by pixel.)
double meanGrey(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x)
            sum += grey.constScanLine(y)[x];
    return grey.isNull() ? -1 : sum / (double(grey.width()) * grey.height());
}

bool showsPicture(ImageController &viewer, const QString &artifact)
{
    const std::shared_ptr<Image> image = viewer.current();
    if (!image)
        return false;
    const double expected =
            meanGrey(image->displayImage().scaled(400, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    QWidget *canvas = viewer.clickableView();
    QImage part;
    const bool shown = waitFor(
            [&] {
                const QImage shot = testsupport::grabWindow(viewer.window());
                part = testsupport::windowPart(shot, canvas, viewer.window());
                // The middle of the canvas, where the fitted picture is.
                part = part.copy(part.width() / 4, part.height() / 4, part.width() / 2, part.height() / 2);
                return std::fabs(meanGrey(part) - expected) < 12;
            },
            10s);
    testsupport::grabWindow(viewer.window()).save(testsupport::artifactFolder() + QLatin1Char('/') + artifact);
    if (!shown)
        ADD_FAILURE() << "the canvas shows grey " << meanGrey(part) << ", the frame's picture " << expected;
    return shown;
}

// The angle between two sky positions, arcseconds.
double separationArcsec(double ra1Hours, double dec1Deg, double ra2Hours, double dec2Deg)
{
    constexpr double rad = std::numbers::pi / 180;
    const double a1 = ra1Hours * 15 * rad, a2 = ra2Hours * 15 * rad, d1 = dec1Deg * rad, d2 = dec2Deg * rad;
    const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2);
    return std::acos(std::clamp(c, -1.0, 1.0)) / rad * 3600;
}

class WalkthroughEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return;
        apptest::isolateProcess(qEnvironmentVariable("VELNOR_WALKTHROUGH_HOME"));
        // A home of its own too, where the first start makes the Pictures folder.
        const QString home = apptest::homeFolder() + QStringLiteral("/home");
        QDir().mkpath(home);
        qputenv("HOME", QFile::encodeName(home));
        qputenv("VELNOR_SPEECH_ENGINE", "none");
        app = loadMainInterface();
        QObject::connect(app, &ApplicationDelegate::terminated, [] { quitting = true; });
        // The end-of-life notice holds the launch until it is answered: the person reads it, ticks
        // "Do not show next time" and presses OK.
        QTimer notice;
        QObject::connect(&notice, &QTimer::timeout, [] {
            QMessageBox *alert = apptest::visibleAlert(QStringLiteral("Important Information"));
            if (!alert)
                return;
            noticeText = alert->informativeText();
            screenshot(QStringLiteral("01-notice"));
            noticeHadTick = alert->checkBox() != nullptr;
            if (alert->checkBox())
                alert->checkBox()->setChecked(true);
            apptest::clickButton(alert, QStringLiteral("OK"));
        });
        notice.start(100);
        app->applicationWillFinishLaunching();
        app->window->show();
        app->applicationDidFinishLaunching();
    }

    void TearDown() override;
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new WalkthroughEnvironment);

// Once the results are printed, the process ends without running the libraries' exit-time teardown:
// in a process that started both the web engine and the OpenCL runtime, libgomp's teardown has
// aborted now and then ("goacc_register: Assertion `!dispatchers[disp->type]' failed") after every
// step had passed. What the walkthrough checks is the application, which has quit by then.
class EndAfterTheResults : public ::testing::EmptyTestEventListener
{
    void OnTestProgramEnd(const ::testing::UnitTest &unit) override
    {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};

const bool endAfterTheResults = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndAfterTheResults);
    return true;
}();

// Set once the walkthrough's quit has left the bus.
extern bool left;

} // namespace

class Walkthrough : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!app)
            GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
        if (secondRun())
            GTEST_SKIP() << "the first run's steps";
    }
};

class WalkthroughRestart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!app || !secondRun())
            GTEST_SKIP() << "run by the first run's last step";
    }
};

TEST_F(Walkthrough, FirstStart)
{
    // The end-of-life notice said what it is about, with a tick that keeps it from coming back.
    EXPECT_FALSE(noticeText.trimmed().isEmpty());
    EXPECT_TRUE(noticeHadTick);
    // The first run of a version opens the preferences; the person confirms them as they are.
    QWidget *sheet = app->preferencePanel;
    ASSERT_TRUE(sheet);
    if (waitFor([&] { return sheet->isVisible(); }, 20s)) {
        screenshot(QStringLiteral("02-preferences"));
        for (QAbstractButton *b : sheet->findChildren<QAbstractButton *>())
            if (b->isVisible() && b->text().remove(QLatin1Char('&')) == QStringLiteral("OK")) {
                b->click();
                break;
            }
        EXPECT_TRUE(waitFor([&] { return !sheet->isVisible(); }, 10s));
    }
    EXPECT_TRUE(waitFor([] { return app->window->isVisible(); }));
}

TEST_F(Walkthrough, MapSearchAndSlew)
{
    MountAgentController &mount = *app->mountAgentController;
    MapController &map = *app->mapController;
    ASSERT_TRUE(openFromWindowMenu(QStringLiteral("Mount"), mount.window));
    ASSERT_TRUE(pick(mount.mountPopUp, mountDevice));
    ASSERT_TRUE(waitFor([&] { return mount.raMountText->text() != QStringLiteral("--"); }));
    ASSERT_TRUE(clickWhenEnabled(mount.mapButton, 10s));
    ASSERT_TRUE(waitFor([&] { return map.window->isVisible(); }, 10s));
    placeWindow(map.window);

    // Dubhe by name (it never sets at the simulated mount's site, whenever the test runs), then
    // "Slew to Selection" from the map's "Telescope" menu.
    type(map.searchField, QStringLiteral("Dubhe"));
    // The hits pop up below the field; the person clicks Dubhe.
    QAction *hit = nullptr;
    ASSERT_TRUE(waitFor(
            [&] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible())
                        for (QAction *a : menu->actions())
                            if (a->isEnabled() && a->text().contains(QStringLiteral("Dubhe")))
                                hit = a;
                return hit != nullptr;
            },
            30s))
            << "no hit for Dubhe";
    screenshot(QStringLiteral("03-map-search"));
    QMenu *menu = qobject_cast<QMenu *>(hit->parent());
    if (menu)
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(hit).center());
    else
        hit->trigger();
    ASSERT_TRUE(waitFor([&] { return map.objectText->text().contains(QStringLiteral("Dubhe")); }, 30s))
            << map.objectText->text().toStdString();
    ASSERT_TRUE(waitFor([&] { return map.slewToSelectionAction->isEnabled(); }, 10s));
    map.slewToSelectionAction->trigger();
    // Dubhe: 11h 03m 43.7s, +61° 45′ 3″ (J2000); the panel shows the mount's coordinates of date.
    const auto atTarget = [&] {
        const std::optional<double> ra = parseSexagesimal(mount.raMountText->text());
        const std::optional<double> dec = parseSexagesimal(mount.decMountText->text());
        return ra && dec && std::fabs(*ra - dubheRaHours) < 0.05 && std::fabs(*dec - dubheDecDeg) < 0.5;
    };
    EXPECT_TRUE(waitFor(atTarget, 180s)) << mount.raMountText->text().toStdString() << " "
                                         << mount.decMountText->text().toStdString();
    // The slew has ended when the log says so.
    EXPECT_TRUE(waitFor([] { return logText().contains(QStringLiteral("slew: Operation complete...")); }, 60s));
    screenshot(QStringLiteral("03-map-slew"));
}

TEST_F(Walkthrough, ImagerPreviewAndBatch)
{
    YQAgentController &imager = *app->imagerAgentController;
    ImageController &viewer = *app->imagerImageController;
    ASSERT_TRUE(openFromWindowMenu(QStringLiteral("Imager"), imager.window));
    // The local imager agent is chosen already (the pop-up names it by the local service).
    ASSERT_TRUE(waitFor([&] { return imager.agent != nullptr; }));
    ASSERT_TRUE(pick(imager.cameraPopUp, camera));
    ASSERT_TRUE(
            waitFor([&] { return imager.getExposurePreviewButton->isEnabled() && imager.exposureCombo->isEnabled(); }));
    type(imager.exposureCombo->lineEdit(), QStringLiteral("1"));

    // A preview: the viewer comes up in front with the frame on the screen.
    ASSERT_FALSE(viewer.window()->isVisible());
    imager.getExposurePreviewButton->click();
    ASSERT_TRUE(waitFor([&] { return viewer.current() && !viewer.isBusy(); }, 180s)) << "no frame reached the viewer";
    EXPECT_TRUE(waitFor([&] { return viewerscreen::inFront(viewer.window()); }, 10s));
    placeWindow(viewer.window());
    EXPECT_TRUE(showsPicture(viewer, QStringLiteral("walkthrough-04-preview-viewer.png")));
    screenshot(QStringLiteral("04-preview"));

    // A batch of two saves two files in the folder the setup proposes, and shows each frame.
    const QString folder = defaults().stringDefault(QStringLiteral("downloadFolder"), QString());
    ASSERT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    const auto fitsFiles = [&] {
        return QDir(folder).entryList({QStringLiteral("*.fits")}, QDir::Files);
    };
    const qsizetype before = fitsFiles().size();
    imager.countCombo->setFocus();
    type(imager.countCombo->lineEdit(), QStringLiteral("2"));
    const std::shared_ptr<Image> previewFrame = viewer.current();
    ASSERT_TRUE(clickWhenEnabled(imager.recordExposureBatchButton));
    // The batch asks where to save, starting in the proposed folder, which the person confirms.
    QFileDialog *chooser = nullptr;
    ASSERT_TRUE(waitFor(
            [&] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible())
                        chooser = d;
                return chooser != nullptr;
            },
            10s));
    screenshot(QStringLiteral("05-batch-folder"));
    EXPECT_EQ(QFileInfo(chooser->directory().absolutePath()).canonicalFilePath(),
              QFileInfo(folder).canonicalFilePath());
    QPushButton *select = nullptr;
    for (QPushButton *b : chooser->findChildren<QPushButton *>())
        if (b->isVisible() && b->text() == QStringLiteral("Select directory"))
            select = b;
    ASSERT_TRUE(select);
    ASSERT_TRUE(clickWhenEnabled(select, 10s)) << "\"Select directory\" is disabled";
    EXPECT_TRUE(waitFor([&] { return fitsFiles().size() >= before + 2; }, 240s)) << fitsFiles().join(' ').toStdString();
    EXPECT_TRUE(waitFor([&] { return viewer.current() != previewFrame && !viewer.isBusy(); }, 30s));
    EXPECT_TRUE(waitFor([&] { return imager.getExposurePreviewButton->isEnabled(); }, 60s)) << "the batch never ended";
    screenshot(QStringLiteral("06-batch"));
}

TEST_F(Walkthrough, GuiderCalibratesAndGuides)
{
    GuiderAgentController &guider = *app->guiderAgentController;
    ImageController &viewer = *app->guiderImageController;
    ASSERT_TRUE(openFromWindowMenu(QStringLiteral("Guider"), guider.window));
    ASSERT_TRUE(pick(guider.cameraPopUp, guideCamera));
    ASSERT_TRUE(pick(guider.guiderPopUp, guidePort));
    ASSERT_TRUE(clickWhenEnabled(guider.calibrateButton));
    // Calibrated, it guides: the log says so, the graph fills and the guide frames reach the viewer.
    const auto guiding = [&] {
        return logText().contains(QStringLiteral("Guider Agent: Guiding")) && guider.graphView &&
               guider.graphView->driftsXY.size() >= 5;
    };
    ASSERT_TRUE(waitFor(guiding, 300s)) << "calibration and guiding did not begin";
    EXPECT_TRUE(viewer.window()->isVisible());
    EXPECT_TRUE(viewer.current());
    placeWindow(viewer.window());

    // The linear plot is drawn inside its view, whatever the window's shape.
    ASSERT_TRUE(clickWhenEnabled(guider.linearGraphTypeButton, 5s));
    guider.window->raise();
    GraphView *graph = guider.graphView;
    ASSERT_TRUE(waitFor(
            [&] {
                const QImage shot =
                        testsupport::windowPart(testsupport::grabWindow(guider.window), graph, guider.window);
                return testsupport::distinctColours(shot) >= 4;
            },
            20s));
    screenshot(QStringLiteral("07-guiding"));
    EXPECT_FALSE(guider.rmseRAField->text().isEmpty());

    // The person stops guiding: one calm line, no alert.
    ASSERT_TRUE(clickWhenEnabled(guider.stopCaptureButton, 5s));
    EXPECT_TRUE(waitFor([&] { return guider.calibrateButton->isEnabled(); }, 60s));
    EXPECT_TRUE(waitFor([] { return logText().contains(QStringLiteral("Guider Agent: Guiding stopped")); }, 30s));
    EXPECT_FALSE(logText().contains(QStringLiteral("Aborted")));
}

TEST_F(Walkthrough, SolveWithTheShippedDefaults)
{
    YQAgentController &imager = *app->imagerAgentController;
    SolverController &solver = solverPanel();
    ASSERT_TRUE(openFromWindowMenu(QStringLiteral("Plate Solving"), solver.panel));
    // The imager's mount: the agent that drives "Mount Simulator".
    ASSERT_TRUE(waitFor([&] { return imager.relatedMountAgentPopUp->count() > 1; }));
    // The one mount agent it offers beside "No mount agent": the local one, under the service's name.
    QComboBox *mounts = imager.relatedMountAgentPopUp;
    ASSERT_EQ(mounts->count(), 2);
    EXPECT_EQ(mounts->itemText(1), QStringLiteral("VELNOR Y2"));
    ASSERT_TRUE(pick(mounts, mounts->itemText(1)));
    ASSERT_TRUE(clickWhenEnabled(solver.astrometryAgentButton.data(), 60s)) << "\"Use agent\" stays disabled";
    ASSERT_TRUE(clickWhenEnabled(solver.solveButton.data()));
    ASSERT_TRUE(waitFor([&] { return !solver.running; }, 420s)) << solver.statusText->text().toStdString();
    screenshot(QStringLiteral("08-solved"));

    // The centre shown is the mount's true pointing, J2000, within a few arcseconds.
    const std::optional<double> ra = parseSexagesimal(solver.raResultText->text());
    const std::optional<double> dec = parseSexagesimal(solver.decResultText->text());
    ASSERT_TRUE(ra && dec) << solver.statusText->text().toStdString() << " / "
                           << solver.raResultText->text().toStdString();
    const double trueRa = number(mountDevice, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("RA"));
    const double trueDec = number(mountDevice, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("DEC"));
    ASSERT_FALSE(std::isnan(trueRa) || std::isnan(trueDec));
    EXPECT_LT(separationArcsec(*ra, *dec, trueRa, trueDec), 10.0);
}

TEST_F(Walkthrough, SyncAndCenter)
{
    SolverController &solver = solverPanel();
    MountAgentController &mount = *app->mountAgentController;
    ASSERT_TRUE(clickWhenEnabled(solver.syncCenterButton.data()));
    ASSERT_TRUE(waitFor([&] { return solver.running.load(); }, 10s) || !solver.statusText->text().isEmpty());
    ASSERT_TRUE(waitFor([&] { return !solver.running; }, 600s)) << solver.statusText->text().toStdString();
    screenshot(QStringLiteral("09-sync-center"));
    // The last solve's centre is Dubhe's, within the centring tolerance.
    const std::optional<double> ra = parseSexagesimal(solver.raResultText->text());
    const std::optional<double> dec = parseSexagesimal(solver.decResultText->text());
    ASSERT_TRUE(ra && dec) << solver.statusText->text().toStdString();
    EXPECT_LT(separationArcsec(*ra, *dec, dubheRaHours, dubheDecDeg), 120.0) << solver.statusText->text().toStdString();
    EXPECT_NE(mount.raMountText->text(), QStringLiteral("--"));
}

TEST_F(Walkthrough, PolarAlignment)
{
    SolverController &solver = solverPanel();
    ASSERT_TRUE(clickWhenEnabled(solver.startAlignmentButton.data()));
    ASSERT_TRUE(waitFor([&] { return solver.running.load(); }, 10s));
    ASSERT_TRUE(waitFor([&] { return !solver.running; }, 900s)) << solver.statusText->text().toStdString();
    screenshot(QStringLiteral("10-polar-alignment"));
    // The answer says how far to turn the screws.
    EXPECT_TRUE(solver.statusText->text().contains(QStringLiteral("Alt"), Qt::CaseInsensitive) ||
                solver.statusText->text().contains(QStringLiteral("azimuth"), Qt::CaseInsensitive))
            << solver.statusText->text().toStdString();
}

// Where the auxiliary panel's device pop-ups stood: the agent bound, each slot's list at the agent (state and
// items) and what the pop-up offers (the log is on the test's output already).
std::string auxiliaryTrail(const AuxiliaryController &aux)
{
    std::string trail = "agent: " + (aux.agent ? aux.agent->name.toStdString() : std::string("none")) + "\n";
    for (int slot = 1; slot <= 2; ++slot) {
        const QString name = QStringLiteral("FILTER_AUX_%1_LIST").arg(slot);
        const std::shared_ptr<Property> list = aux.agent ? aux.agent->properties.value(name) : nullptr;
        trail += name.toStdString() + ": " +
                 (list ? "state " + std::to_string(list->state()) + ", items " +
                                  list->itemNames.join(QStringLiteral(", ")).toStdString()
                       : std::string("absent")) +
                 "\n";
        if (const QComboBox *popUp = aux.auxiliaryPopUps[std::size_t(slot - 1)]) {
            QStringList offered;
            for (int i = 0; i < popUp->count(); ++i)
                offered << popUp->itemText(i);
            trail += "pop-up " + std::to_string(slot) + (popUp->isEnabled() ? " enabled: " : " disabled: ") +
                     offered.join(QStringLiteral(", ")).toStdString() + "\n";
        }
    }
    return trail;
}

TEST_F(Walkthrough, AuxiliaryOutletsAndHeaters)
{
    AuxiliaryController &aux = *app->auxiliaryController;
    ASSERT_TRUE(openFromWindowMenu(QStringLiteral("Auxiliary"), aux.panel));
    ASSERT_TRUE(pick(aux.auxiliaryPopUps[0], powerBox)) << auxiliaryTrail(aux);
    ASSERT_TRUE(pick(aux.auxiliaryPopUps[1], dewHeater)) << auxiliaryTrail(aux);
    QAbstractButton *outlet = aux.powerOutletButtons[0];
    ASSERT_TRUE(waitFor([&] { return outlet->isVisible() && outlet->isEnabled(); }));
    const bool wasOn = outlet->isChecked();
    outlet->click();
    EXPECT_TRUE(waitFor([&] {
        const std::shared_ptr<Property> p = property(powerBox, QStringLiteral("AUX_POWER_OUTLET"));
        const auto item = p ? p->item<SwitchItem>(QStringLiteral("OUTLET_1")) : nullptr;
        return item && item->value() != wasOn;
    }));

    // The heater rows are the chosen heater device's; the power typed reaches that device.
    QComboBox *heaters = aux.familyPopUps[std::size_t(AuxiliaryController::Family::Heater)];
    ASSERT_TRUE(pick(heaters, dewHeater, 30s));
    QLineEdit *field = aux.heaterOutletFields[0];
    if (aux.heatingAutomaticButton->isChecked())
        aux.heatingAutomaticButton->click();
    ASSERT_TRUE(waitFor([&] { return field->isEnabled() && !field->isReadOnly(); }));
    const double powerBoxBefore = number(powerBox, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1"));
    type(field, QStringLiteral("50"));
    EXPECT_TRUE(waitFor(
            [] { return number(dewHeater, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1")) == 50; }));
    EXPECT_EQ(number(powerBox, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1")), powerBoxBefore);
    screenshot(QStringLiteral("11-auxiliary"));
}

TEST_F(Walkthrough, ScriptRun)
{
    ScriptEditorController &editor = *app->scriptEditorController;
    ASSERT_TRUE(openFromWindowMenu(QStringLiteral("Scripts"), editor.panel));
    QTreeView *outline = editor.propertiesOutlineView;
    // "Add script" under the local service.
    QModelIndex add;
    ASSERT_TRUE(waitFor([&] { return (add = rowTitled(outline, QStringLiteral("Add script"))).isValid(); }));
    ASSERT_TRUE(waitFor([&] { return editor.editorView->isPageLoaded(); }));
    outline->scrollTo(add);
    QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, outline->visualRect(add).center());
    // The editor shows the row's (empty) text; the person clicks into it and types.
    ASSERT_TRUE(waitFor(
            [&] {
                return editor.selected && editor.selected->name == QString::fromLatin1(contract::kScriptingAddScript) &&
                       !editor.editorView->awaitsContent();
            },
            30s));
    const QString marker = QStringLiteral("walkthrough %1").arg(::getpid());
    QWidget *keys = editor.editorView->webView()->focusProxy();
    ASSERT_TRUE(keys);
    QTest::mouseClick(keys, Qt::LeftButton, {}, keys->rect().center());
    const QString line = QStringLiteral("velnor.log('%1')").arg(marker);
    QTest::keyClicks(keys, line);
    // Set once the editor shows the whole line.
    const bool setEnabled =
            waitFor([&] { return editor.editorView->content() == line && editor.setButton->isEnabled(); }, 30s);
    screenshot(QStringLiteral("12-script-typed"));
    ASSERT_TRUE(setEnabled) << "\"Set\" stays disabled after typing, or the editor holds "
                            << editor.editorView->content().toStdString();
    editor.setButton->click();
    // The new script, selected and run. The outline is rebuilt as the agent defines the script, and a
    // click that lands while it is rebuilt selects nothing: the person clicks the row again until it
    // is the one selected.
    QElapsedTimer sinceClick;
    const bool scriptSelected = waitFor(
            [&] {
                const QModelIndex script = rowTitled(outline, QStringLiteral("New script"));
                if (!script.isValid())
                    return false;
                if (editor.selected &&
                    editor.selected->name.startsWith(QLatin1String(contract::kScriptingScriptPrefix)))
                    return !editor.editorView->awaitsContent();
                if (!sinceClick.isValid() || sinceClick.elapsed() > 1000) {
                    outline->scrollTo(script);
                    QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, outline->visualRect(script).center());
                    sinceClick.start();
                }
                return false;
            },
            30s);
    ASSERT_TRUE(scriptSelected) << "selected: "
                                << (editor.selected ? editor.selected->name.toStdString() : std::string("none"));
    ASSERT_TRUE(clickWhenEnabled(editor.executeButton, 30s))
            << "the editor " << (editor.editorView->isDirty() ? "holds" : "does not hold") << " unsent text";
    // What the script says reaches the log the person reads.
    EXPECT_TRUE(waitFor([&] { return logText().contains(marker); }, 30s));
    screenshot(QStringLiteral("12-script"));
}

namespace {

// The windows a person may leave open, by name.
QList<QPair<QString, QWidget *>> namedWindows()
{
    const auto named = [](const char *name, QWidget *window) {
        return qMakePair(QString::fromLatin1(name), window);
    };
    return {named("Imager", app->imagerAgentController->window),
            named("Guider", app->guiderAgentController->window),
            named("Mount", app->mountAgentController->window),
            named("SkyMap", app->mapController->window),
            named("PlateSolving", solverPanel().panel),
            named("Auxiliary", app->auxiliaryController->panel),
            named("Scripts", app->scriptEditorController->panel),
            named("ImagerViewer", app->imagerImageController->window()),
            named("GuiderViewer", app->guiderImageController->window())};
}

QString frameText(const QRect &r)
{
    return QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

bool left = false;

void WalkthroughEnvironment::TearDown()
{
    if (app && !left)
        leaveBus(app->velnor);
}

} // namespace

TEST_F(Walkthrough, QuitAndRestart)
{
    // The script editor is closed first: its web engine and the OpenCL runtime, both started in
    // the restarted process, have ended it with an abort at its exit.
    app->scriptEditorController->panel->close();
    // Each window open now, where it is: the next start shows it there again.
    QStringList open;
    for (const auto &[name, window] : namedWindows())
        if (window && window->isVisible())
            open << name + QLatin1Char('=') + frameText(window->geometry());
    screenshot(QStringLiteral("13-before-quit"));

    // Devices are connected: the quit asks first.
    QAction *quit = menuEntry(QStringLiteral("VELNOR Y2"), QStringLiteral("Quit VELNOR Y2"));
    ASSERT_TRUE(quit);
    quit->trigger();
    QMessageBox *sheet = nullptr;
    ASSERT_TRUE(waitFor(
            [&] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *box = qobject_cast<QMessageBox *>(w);
                        box && box->isVisible() && box->text().startsWith(QStringLiteral("Are you sure")))
                        sheet = box;
                return sheet != nullptr;
            },
            10s));
    ASSERT_TRUE(apptest::clickButton(sheet, QStringLiteral("Quit")));
    ASSERT_TRUE(waitFor([] { return quitting; }, 30s));
    leaveBus(app->velnor);
    left = true;

    // The application again, on the same home.
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELNOR_WALKTHROUGH_HOME"), apptest::homeFolder());
    env.insert(QStringLiteral("VELNOR_WALKTHROUGH_OPEN"), open.join(QLatin1Char(';')));
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=WalkthroughRestart.*"), QStringLiteral("--gtest_color=no")});
    ASSERT_TRUE(second.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }, 240s));
    const QString output = QString::fromLocal8Bit(second.readAll());
    EXPECT_EQ(second.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST_F(WalkthroughRestart, TheWindowsComeBackWhereTheyWere)
{
    // No notice this time: it was ticked away.
    const QStringList open =
            qEnvironmentVariable("VELNOR_WALKTHROUGH_OPEN").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    ASSERT_FALSE(open.isEmpty());
    QMap<QString, QWidget *> windows;
    for (const auto &[name, window] : namedWindows())
        windows.insert(name, window);
    ASSERT_TRUE(waitFor([] { return app->window->isVisible(); }, 30s));
    for (const QString &entry : open) {
        const QString name = entry.section(QLatin1Char('='), 0, 0);
        QWidget *window = windows.value(name);
        ASSERT_TRUE(window) << name.toStdString();
        EXPECT_TRUE(waitFor([window] { return window->isVisible(); }, 30s))
                << name.toStdString() << " is not open again";
        EXPECT_EQ(frameText(window->geometry()), entry.section(QLatin1Char('='), 1)) << name.toStdString();
    }
    EXPECT_FALSE(apptest::visibleAlert(QStringLiteral("Important Information")));
    screenshot(QStringLiteral("14-after-restart"));
}
