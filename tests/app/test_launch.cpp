// The built executable: it starts offscreen, quits cleanly on SIGTERM, stops its driver
// executables, and keeps the windows and toolbars of one run for the next. And the whole
// application run twice in processes of this program on one home, driven as a person would: the
// windows, the plate-solving hints and the guiding graph's type of one run are there in the next.

#include "app/Application.h"
#include "app/MainInterface.h"
#include "app/MainWindow.h"
#include "app/Y2AppDelegate.h"
#include "bus/VELNOR.h"
#include "imageview/ImageController.h"
#include "panels/auxiliary/AuxiliaryController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderMoveButtonWindow.h"
#include "panels/imager/YQAgentController.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/MountMoveButtonWindow.h"
#include "panels/mount/PolarAlignmentPanel.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/solver/SolverController.h"
#include "platform/bonjour/Bonjour.h"
#include "tests/app/AppProcess.h"
#include "tests/support/QStringPrinter.h"
#include "tests/support/TestSupport.h"
#include "ui/CtrlPanelController.h"
#include "ui/GraphView.h"
#include "ui/PanelWindow.h"

#include "ui_MainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QMultiMap>
#include <QRadioButton>
#include <QRect>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The processes whose parent is `pid`: their ids by name.
QMultiMap<QString, qint64> children(qint64 pid)
{
    QMultiMap<QString, qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (close > 0 && fields.size() > 1 && fields[1].toLongLong() == pid)
            found.insert(QString::fromLatin1(line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1)),
                         entry.toLongLong());
    }
    return found;
}

TEST(Launch, MainWindowShowsAndTheEventLoopEndsCleanly)
{
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VELNOR Y2"));

    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window.isVisible());
}

TEST(Launch, ExecutableStartsOffscreenAndQuitsOnSigterm)
{
    // A fresh settings store: the end-of-life notice waits for an answer, and SIGTERM still ends
    // the application cleanly.
    AppProcess app(QStringLiteral("offscreen"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();
    EXPECT_TRUE(testsupport::waitFor([&] { return app.output().contains(QStringLiteral("VELNOR Started...")); },
                                     std::chrono::seconds(30)))
            << app.output().toStdString();
    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
    EXPECT_TRUE(app.settings().value(QStringLiteral("load_velnor_ccd_ptp")).toBool());
}

TEST(Launch, QuitSavesWindowsAndToolbarsWhichTheNextLaunchRestores)
{
    AppProcess app(QStringLiteral("offscreen"));
    QVariantMap seed = AppProcess::quietRun(QStringLiteral("launch-test"));
    // At the last quit the imager panel, the imager viewer, the sky map, plate solving and the
    // guiding graphs were open where the user had put them, the mount panel closed at a place of
    // its own, the guider viewer closed; the hints typed and the linear graph chosen.
    const QMap<QString, QRect> frames = {{QStringLiteral("ImagerViewerFrame"), QRect(60, 40, 1000, 700)},
                                         {QStringLiteral("ImagerFrame"), QRect(30, 20, 1220, 800)},
                                         {QStringLiteral("MountFrame"), QRect(80, 60, 800, 460)},
                                         {QStringLiteral("SkyMapFrame"), QRect(100, 80, 900, 640)},
                                         {QStringLiteral("PlateSolvingFrame"), QRect(500, 40, 540, 800)},
                                         {QStringLiteral("GuidingGraphsFrame"), QRect(620, 90, 250, 660)}};
    for (auto it = frames.cbegin(); it != frames.cend(); ++it)
        seed.insert(it.key(), it.value());
    seed.insert({{QStringLiteral("ImagerIsVisible"), true},
                 {QStringLiteral("ImagerViewerIsVisible"), true},
                 {QStringLiteral("ControlPanelIsVisible"), true},
                 {QStringLiteral("SkyMapIsVisible"), true},
                 {QStringLiteral("PlateSolvingIsVisible"), true},
                 {QStringLiteral("GuidingGraphsIsVisible"), true},
                 {QStringLiteral("GuiderToolbarMode"), 3},
                 {QStringLiteral("MoountToolbarMode"), 1},
                 {QStringLiteral("ScriptEditorToolbarMode"), 0},
                 {QStringLiteral("ToolbarMode"), 3},
                 {QStringLiteral("astrometry.ra"), QStringLiteral("5:35:17")},
                 {QStringLiteral("astrometry.dec"), QStringLiteral("-5:23:28")},
                 {QStringLiteral("astrometry.radius"), 3.5},
                 {QStringLiteral("guiderGraphType"), 1}});
    app.seedSettings(seed);
    const QVariantMap expected = {{QStringLiteral("ImagerIsVisible"), true},
                                  {QStringLiteral("GuiderIsVisible"), false},
                                  {QStringLiteral("MountIsVisible"), false},
                                  {QStringLiteral("AuxiliaryIsVisible"), false},
                                  {QStringLiteral("ControlPanelIsVisible"), true},
                                  {QStringLiteral("ScriptEditorIsVisible"), false},
                                  {QStringLiteral("ImagerViewerIsVisible"), true},
                                  {QStringLiteral("GuiderViewerIsVisible"), false},
                                  {QStringLiteral("SkyMapIsVisible"), true},
                                  {QStringLiteral("PlateSolvingIsVisible"), true},
                                  {QStringLiteral("GuidingGraphsIsVisible"), true},
                                  {QStringLiteral("ImagerToolbarMode"), 2},
                                  {QStringLiteral("GuiderToolbarMode"), 3},
                                  {QStringLiteral("MoountToolbarMode"), 1},
                                  {QStringLiteral("ScriptEditorToolbarMode"), 0},
                                  {QStringLiteral("ToolbarMode"), 3},
                                  {QStringLiteral("astrometry.ra"), QStringLiteral("5:35:17")},
                                  {QStringLiteral("astrometry.dec"), QStringLiteral("-5:23:28")},
                                  {QStringLiteral("astrometry.radius"), 3.5},
                                  {QStringLiteral("guiderGraphType"), 1}};
    // The second run starts from what the first one saved, and saves the same again.
    for (int run = 1; run <= 2; ++run) {
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();
        ASSERT_TRUE(app.terminate()) << app.output().toStdString();
        const QVariantMap saved = app.settings();
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            EXPECT_EQ(saved.value(it.key()).toString(), it.value().toString())
                    << "run " << run << ": " << it.key().toStdString();
        for (auto it = frames.cbegin(); it != frames.cend(); ++it)
            EXPECT_EQ(saved.value(it.key()).toRect(), it.value()) << "run " << run << ": " << it.key().toStdString();
        for (const char *key : {"GuiderViewerFrame", "AuxiliaryFrame", "GuiderManualControlFrame"})
            EXPECT_FALSE(saved.contains(QLatin1String(key)))
                    << "run " << run << ": " << key << " of a window never shown";
    }
}

TEST(Launch, QuitStopsTheDriverExecutables)
{
    AppProcess app(QStringLiteral("offscreen"));
    QVariantMap seed = AppProcess::quietRun(QStringLiteral("launch-test"));
    seed.insert(QStringLiteral("load_indi_simulator_ccd"), true);
    app.seedSettings(seed);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();
    // The kernel keeps 15 characters of a process name.
    const QString driver = QStringLiteral("indi_simulator_");
    ASSERT_TRUE(
            testsupport::waitFor([&] { return children(app.processId()).contains(driver); }, std::chrono::seconds(30)))
            << app.output().toStdString();
    const qint64 driverPid = children(app.processId()).value(driver);
    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(driverPid))) << "the driver outlived the application";
}

// --- One run of the whole application, as a person uses it ---------------------------------------

// The run of the case below that this process plays: 0 for the case itself, which starts the
// program twice as runs 1 and 2 on one home.
int restartRun()
{
    return qEnvironmentVariableIntValue("VELNOR_TEST_RESTART_RUN");
}

// What run 1 left, for run 2 to compare with: the windows' frames at the quit.
QString leftFramesPath()
{
    return QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("frames-at-quit.ini"));
}

// A top-level window of the application, by the name its settings keys begin with, and the menu
// entry or button a person opens it with.
struct RestartWindow
{
    QString name;
    QWidget *window;
    QObject *command;
    // The launch opens it again when it was open at the quit (the tool panels of the windows
    // only keep their place).
    bool reopens;
    // Run 1 closes it again before the quit.
    bool closedInRunOne;

    void open() const
    {
        if (auto *entry = qobject_cast<QAction *>(command))
            entry->trigger();
        else if (auto *button = qobject_cast<QAbstractButton *>(command))
            button->click();
    }
};

// Every window but the main window and the script editor (whose web view has a test of its own).
QList<RestartWindow> restartWindows(Y2AppDelegate *app)
{
    Ui::MainWindow &main = app->window->ui();
    GuiderAgentController *guider = app->guiderAgentController;
    MountAgentController *mount = app->mountAgentController;
    ImageController *imagerViewer = app->imagerImageController;
    ImageController *guiderViewer = app->guiderImageController;
    const auto button = [](ImageController *viewer, const char *name) {
        return viewer->window()->findChild<QAbstractButton *>(QLatin1String(name));
    };
    return {
            {QStringLiteral("Imager"), app->imagerAgentController->window, main.actionImager, true, false},
            {QStringLiteral("Guider"), guider->window, main.actionGuider, true, false},
            {QStringLiteral("Mount"), mount->window, main.actionMount, true, false},
            {QStringLiteral("Auxiliary"), app->auxiliaryController->panel, main.actionAuxiliary, true, true},
            {QStringLiteral("ControlPanel"), app->controlPanelController->panel, main.actionControlPanel, true, false},
            {QStringLiteral("ImagerViewer"), imagerViewer->window(), main.actionImagerViewer, true, false},
            {QStringLiteral("GuiderViewer"), guiderViewer->window(), main.actionGuiderViewer, true, true},
            {QStringLiteral("SkyMap"), app->mapController->window, mount->mapButton, true, true},
            {QStringLiteral("PlateSolving"), app->solverController->panel, main.actionSolver, true, false},
            {QStringLiteral("GuidingGraphs"), guider->graphsPanel, guider->graphsPanelButton, true, false},
            {QStringLiteral("GuiderManualControl"), guider->manualControlPanel, guider->manualControlPanelButton, false,
             false},
            {QStringLiteral("MountManualControl"), mount->manualControlPanel, mount->manualControlPanelButton, false,
             false},
            {QStringLiteral("PolarAlignment"), mount->polarAlignmentPanel, mount->polarAlignmentPanelButton, false,
             false},
            {QStringLiteral("ImagerViewerDrift"), imagerViewer->driftPanel(), button(imagerViewer, "driftButton"),
             false, false},
            {QStringLiteral("ImagerViewerBahtinov"), imagerViewer->bahtinovPanel(),
             button(imagerViewer, "bahtinovButton"), false, false},
            {QStringLiteral("GuiderViewerDrift"), guiderViewer->driftPanel(), button(guiderViewer, "driftButton"),
             false, false},
            {QStringLiteral("GuiderViewerBahtinov"), guiderViewer->bahtinovPanel(),
             button(guiderViewer, "bahtinovButton"), false, false},
    };
}

// The plate-solving hints run 1 types, by field.
struct TypedHint
{
    QLineEdit *field;
    QString text;
};

QList<TypedHint> typedHints(SolverController *solver)
{
    return {{solver->raRequestText, QStringLiteral("5:35:17")},
            {solver->decRequestText, QStringLiteral("-5:23:28")},
            {solver->radiusRequestText, QStringLiteral("3.5")},
            {solver->downsampleRequestText, QStringLiteral("2")}};
}

// Launches the application in this process as the program does, after the notice and the
// first-run pages were dealt with at an earlier start (the settings the case seeds).
Y2AppDelegate *launchApplication()
{
    configureApplication(*qApp);
    // Lives as long as the process, as in the application.
    static Y2AppDelegate *app = loadMainInterface();
    app->applicationWillFinishLaunching();
    app->window->show();
    app->applicationDidFinishLaunching();
    return app;
}

// Quits through the application's menu, confirming the question a connected device brings up.
void quitApplication(Y2AppDelegate *app)
{
    QSignalSpy terminated(app, &ApplicationDelegate::terminated);
    QTimer confirm;
    QObject::connect(&confirm, &QTimer::timeout, [] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *alert = qobject_cast<QMessageBox *>(widget);
            if (!alert || !alert->isVisible())
                continue;
            for (QAbstractButton *button : alert->buttons())
                if (button->text() == QStringLiteral("Quit"))
                    button->click();
        }
    });
    confirm.start(50);
    app->window->ui().actionQuit->trigger();
    EXPECT_TRUE(testsupport::waitFor([&] { return terminated.size() == 1; }, std::chrono::seconds(120)));
    // As the program does once its event loop has ended.
    app->velnor->velnorBrowser->stop();
    app->velnor->indiBrowser->stop();
    leaveBus(app->velnor);
}

// Run 1: opens every window, puts each where the person wants it, closes three again, types the
// hints, chooses the linear graph and quits.
void runOne(Y2AppDelegate *app)
{
    const QList<RestartWindow> windows = restartWindows(app);
    int step = 0;
    for (const RestartWindow &w : windows) {
        SCOPED_TRACE(w.name.toStdString());
        ASSERT_TRUE(w.window && w.command);
        w.open();
        ASSERT_TRUE(testsupport::waitFor([&] { return w.window->isVisible(); }));
        // Dragged to a place of its own, and made a little larger where it can be.
        const QSize size = (w.window->size() + QSize(24, 16))
                                   .boundedTo(w.window->maximumSize())
                                   .expandedTo(w.window->minimumSize());
        const QRect frame(QPoint(40 + 23 * step, 30 + 17 * step), size);
        ++step;
        w.window->setGeometry(frame);
        EXPECT_TRUE(testsupport::waitFor([&] { return w.window->geometry() == frame; }))
                << "at " << w.window->geometry().x() << "," << w.window->geometry().y() << " "
                << w.window->geometry().width() << "x" << w.window->geometry().height();
    }
    for (const RestartWindow &w : windows) {
        if (!w.closedInRunOne)
            continue;
        w.window->close();
        EXPECT_FALSE(w.window->isVisible()) << w.name.toStdString();
    }

    // The hints: the web service lets the person type all four.
    SolverController *solver = app->solverController;
    solver->webServiceButton->click();
    for (const TypedHint &hint : typedHints(solver)) {
        SCOPED_TRACE(hint.field->objectName().toStdString());
        ASSERT_TRUE(hint.field->isEnabled());
        QTest::keyClick(hint.field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(hint.field, hint.text);
        EXPECT_EQ(hint.field->text(), hint.text);
    }
    // From no parity hint up to "Negative".
    ASSERT_EQ(solver->parityRequestPopup->currentData().toInt(), 2);
    QTest::keyClick(solver->parityRequestPopup, Qt::Key_Up);
    EXPECT_EQ(solver->parityRequestPopup->currentText(), QStringLiteral("Negative"));

    GuiderAgentController *guider = app->guiderAgentController;
    guider->linearGraphTypeButton->click();
    EXPECT_TRUE(guider->linearGraphTypeButton->isChecked());
    EXPECT_EQ(guider->graphView->type, 1);

    // The frames as the person leaves them (a panel may have grown since, as its sections came).
    QSettings left(leftFramesPath(), QSettings::IniFormat);
    for (const RestartWindow &w : windows)
        left.setValue(w.name, w.window->geometry());
    left.sync();
    // The quit comes while another application is active (the session ends): the floating panels
    // have hidden until this one is active again, and are still open.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(solver->panel->isVisible());
    quitApplication(app);
}

// Run 2: what run 1 left is on screen; the windows closed or never reopened come back where they
// were when the person opens them.
void runTwo(Y2AppDelegate *app)
{
    const QList<RestartWindow> windows = restartWindows(app);
    const QSettings left(leftFramesPath(), QSettings::IniFormat);
    for (const RestartWindow &w : windows) {
        SCOPED_TRACE(w.name.toStdString());
        const QRect frame = left.value(w.name).toRect();
        ASSERT_TRUE(frame.isValid());
        if (w.reopens && !w.closedInRunOne) {
            EXPECT_TRUE(testsupport::waitFor([&] { return w.window->isVisible(); })) << "not reopened";
            EXPECT_TRUE(testsupport::waitFor([&] { return w.window->geometry() == frame; }))
                    << "at " << w.window->geometry().x() << "," << w.window->geometry().y() << " "
                    << w.window->geometry().width() << "x" << w.window->geometry().height();
        } else {
            EXPECT_FALSE(w.window->isVisible()) << "opened although it was closed at the quit";
        }
    }
    for (const RestartWindow &w : windows) {
        if (w.reopens && !w.closedInRunOne)
            continue;
        SCOPED_TRACE(w.name.toStdString());
        const QRect frame = left.value(w.name).toRect();
        w.open();
        EXPECT_TRUE(testsupport::waitFor([&] { return w.window->isVisible() && w.window->geometry() == frame; }))
                << "at " << w.window->geometry().x() << "," << w.window->geometry().y() << " "
                << w.window->geometry().width() << "x" << w.window->geometry().height();
    }

    SolverController *solver = app->solverController;
    for (const TypedHint &hint : typedHints(solver))
        EXPECT_EQ(hint.field->text(), hint.text) << hint.field->objectName().toStdString();
    EXPECT_EQ(solver->parityRequestPopup->currentText(), QStringLiteral("Negative"));
    GuiderAgentController *guider = app->guiderAgentController;
    EXPECT_TRUE(guider->linearGraphTypeButton->isChecked());
    EXPECT_FALSE(guider->radialGraphTypeButton->isChecked());
    EXPECT_EQ(guider->graphView->type, 1);

    for (const auto &[window, artifact] :
         {std::pair{static_cast<QWidget *>(solver->panel), "restart-plate-solving.png"},
          std::pair{static_cast<QWidget *>(guider->window), "restart-guider.png"}}) {
        QImage shot;
        EXPECT_TRUE(testsupport::waitFor([&, window = window] {
            shot = testsupport::grabWindow(window);
            return testsupport::distinctColours(shot) > 8;
        })) << artifact;
        shot.save(testsupport::artifactFolder() + QLatin1Char('/') + QLatin1String(artifact));
    }
    quitApplication(app);
}

TEST(Launch, TheWindowsTheHintsAndTheGraphTypeOfOneRunAreThereInTheNext)
{
    if (const int run = restartRun()) {
        Y2AppDelegate *app = launchApplication();
        ASSERT_FALSE(app->isTerminated());
        if (run == 1)
            runOne(app);
        else
            runTwo(app);
        return;
    }
    AppProcess app(QStringLiteral("offscreen"));
    app.seedSettings(AppProcess::quietRun(QStringLiteral("restart-test")));
    for (const int run : {1, 2}) {
        SCOPED_TRACE(run);
        QProcessEnvironment variables;
        variables.insert(QStringLiteral("VELNOR_TEST_RESTART_RUN"), QString::number(run));
        app.setProgram(
                QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=Launch.TheWindowsTheHintsAndTheGraphTypeOfOneRunAreThereInTheNext"),
                 QStringLiteral("--gtest_color=no")},
                variables);
        ASSERT_TRUE(app.start());
        const bool passed = app.waitForExit(std::chrono::seconds(200)) &&
                            app.output().contains(QStringLiteral("[  PASSED  ] 1 test"));
        ASSERT_TRUE(passed) << app.output().toStdString();
    }
}

} // namespace
