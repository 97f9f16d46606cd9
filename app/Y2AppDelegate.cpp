/*
 * Runs the application from launch to quit and carries its state between runs. restorableWindows
 * and toolbarWindows are the tables that the rest walks: awakeFromNib puts frames back,
 * restoreWindows reopens windows and sets toolbars and colours, and applicationWillTerminate
 * stores frames, visibility and toolbar modes again. Beside this runs a refresh chain, in which
 * scheduleRefresh starts refreshPeriodically on a worker and that schedules the next round. The
 * shared flag m_running ends the chain at quit, and m_launched, set last in the launch, decides
 * whether the quit may overwrite the stored state.
 */
#include "app/Y2AppDelegate.h"

#include "app/DriversController.h"
#include "app/MainWindow.h"
#include "app/PortsController.h"
#include "app/PreferencesSheet.h"
#include "app/ServicesController.h"
#include "app/WindowState.h"
#include "bus/Dispatch.h"
#include "bus/Settings.h"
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
#include "panels/mount/skymap/MapView.h"
#include "panels/scripting/ScriptEditorController.h"
#include "panels/solver/SolverController.h"
#include "platform/Bundle.h"
#include "ui/CtrlPanelController.h"
#include "ui/HideOnDeactivate.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include "ui_Preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>

namespace {

QSystemTrayIcon *makeStatusItem(QObject *parent)
{
    return QSystemTrayIcon::isSystemTrayAvailable() ? new QSystemTrayIcon(parent) : nullptr;
}

} // namespace

// m_running is shared, not a plain member, because refreshes waiting on other threads keep a copy
// and may outlive the delegate.
Y2AppDelegate::Y2AppDelegate(QObject *parent)
    : ApplicationDelegate(parent)
    , statusItem(makeStatusItem(this))
    , m_running(std::make_shared<std::atomic<bool>>(true))
{}

// Clears the flag here as well, for an end without applicationWillTerminate: a refresh still
// waiting then finds false and returns.
Y2AppDelegate::~Y2AppDelegate()
{
    *m_running = false;
}

void Y2AppDelegate::awakeFromNib()
{
    ApplicationDelegate::awakeFromNib();
    if (window && window->toolbar())
        buildToolbarMenus(window->toolbar());
    // Takes the rows with Reopen::Never too, so that a tool panel opened later comes up where it
    // was left. The key is the row's name plus "Frame", such as "GuidingGraphsFrame".
    for (const RestorableWindow &restorable : restorableWindows()) {
        if (restorable.window)
            restoreWindowFrame(restorable.window, restorable.name + QStringLiteral("Frame"));
    }
}

void Y2AppDelegate::show()
{
    if (window)
        showWindow(window);
}

// --- Launch --------------------------------------------------------------------------------------

void Y2AppDelegate::applicationDidFinishLaunching()
{
    if (defaults().stringDefault(QStringLiteral("downloadFolder"), QString()).isEmpty()) {
        const QStringList pictures = QStandardPaths::standardLocations(QStandardPaths::PicturesLocation);
        if (!pictures.isEmpty()) {
            const QString folder = pictures.last();
            // A fresh home has no Pictures folder yet: it is made, so that the first batch saves
            // into the folder it proposes and the folder chooser opens there.
            QDir().mkpath(folder);
            // canonicalFilePath resolves links but returns an empty string for a path that does
            // not exist, as when mkpath failed; the cleaned path is stored then.
            const QString resolved = QFileInfo(folder).canonicalFilePath();
            defaults().setObject(QStringLiteral("downloadFolder"),
                                 resolved.isEmpty() ? QDir::cleanPath(folder) : resolved);
        }
    }
    defaults().setBool(QStringLiteral("load_velnor_ccd_ptp"), true);
    velnor_set_server_tcp_port(0);
    if (velnor)
        velnor->start(true, true);

    ApplicationDelegate::applicationDidFinishLaunching();
    // The base launch can end the application. Returning here leaves m_launched false and starts
    // no refresh.
    if (isTerminated())
        return;

    if (window)
        window->setMouseTracking(true);
    scheduleRefresh();

    if (statusItem) {
        statusItem->setIcon(QIcon(Bundle::application().resourcePath(QStringLiteral("Y2"), QStringLiteral("svg"))));
        statusItem->setToolTip(QStringLiteral("VELNOR Y2"));
        statusItem->setContextMenu(statusItemMenu);
        statusItem->show();
    }
    restoreWindows();
    // Set only after the windows are back: a quit before this would find them hidden and store
    // false for "ImagerIsVisible" and the like.
    m_launched = true;
}

void Y2AppDelegate::restoreWindows()
{
    for (const RestorableWindow &restorable : restorableWindows()) {
        if (!restorable.window || restorable.reopen == RestorableWindow::Reopen::Never ||
            !defaults().boolDefault(restorable.name + QStringLiteral("IsVisible"), false))
            continue;
        if (restorable.reopen == RestorableWindow::Reopen::AsPanel)
            showPanel(restorable.window);
        else
            showWindow(restorable.window);
    }

    // Applies to hidden windows too, so that one opened later has its toolbar as it was left. A
    // missing key gives 2, icon only.
    for (const auto &[panel, key] : toolbarWindows()) {
        if (QToolBar *toolbar = toolbarOf(panel))
            setToolbarDisplayMode(toolbar, defaults().integerDefault(key, 2));
    }

    setPanelBackgrounds(defaults().colorDefault(QStringLiteral("backgroundColor"), systemWindowBackground()));
}

// Rebuilt at each call from the controllers' present pointers; a window without a controller
// appears as null, so callers must check. Each row holds the window, the stem of its settings
// keys, how the launch reopens it and whether it takes the panel background. Changing a name loses
// the state stored under it: "SkyMap" stands for "SkyMapFrame" and "SkyMapIsVisible". Toolbar
// modes are kept apart, in toolbarWindows, under keys of their own.
QList<Y2AppDelegate::RestorableWindow> Y2AppDelegate::restorableWindows() const
{
    using Reopen = RestorableWindow::Reopen;
    const auto name = [](const char *text) {
        return QString::fromLatin1(text);
    };
    PanelWindow *const imager = imagerAgentController ? imagerAgentController->window.data() : nullptr;
    PanelWindow *const guider = guiderAgentController ? guiderAgentController->window.data() : nullptr;
    PanelWindow *const mount = mountAgentController ? mountAgentController->window.data() : nullptr;
    ImageController *const imagerViewer = imagerImageController.data();
    ImageController *const guiderViewer = guiderImageController.data();
    // The order is the launch's: the panels first, as they always came back.
    return {
            {imager, name("Imager"), Reopen::AsWindow, true},
            {guider, name("Guider"), Reopen::AsWindow, true},
            {mount, name("Mount"), Reopen::AsWindow, true},
            {auxiliaryController ? auxiliaryController->panel.data() : nullptr, name("Auxiliary"), Reopen::AsPanel,
             true},
            {controlPanelController ? controlPanelController->panel : nullptr, name("ControlPanel"), Reopen::AsPanel,
             true},
            {scriptEditorController ? scriptEditorController->panel : nullptr, name("ScriptEditor"), Reopen::AsPanel,
             true},
            {imagerViewer ? imagerViewer->window() : nullptr, name("ImagerViewer"), Reopen::AsWindow, false},
            {guiderViewer ? guiderViewer->window() : nullptr, name("GuiderViewer"), Reopen::AsWindow, false},
            {mapController ? mapController->window.data() : nullptr, name("SkyMap"), Reopen::AsWindow, false},
            {solverController ? solverController->panel.data() : nullptr, name("PlateSolving"), Reopen::AsPanel, false},
            {guiderAgentController ? guiderAgentController->graphsPanel.data() : nullptr, name("GuidingGraphs"),
             Reopen::AsPanel, false},
            // The tool panels that the windows above open: where the user put them, not reopened.
            {guiderAgentController ? guiderAgentController->manualControlPanel.data() : nullptr,
             name("GuiderManualControl"), Reopen::Never, false},
            {mountAgentController ? mountAgentController->manualControlPanel.data() : nullptr,
             name("MountManualControl"), Reopen::Never, false},
            {mountAgentController ? mountAgentController->polarAlignmentPanel.data() : nullptr, name("PolarAlignment"),
             Reopen::Never, false},
            {imagerViewer ? imagerViewer->driftPanel() : nullptr, name("ImagerViewerDrift"), Reopen::Never, false},
            {imagerViewer ? imagerViewer->bahtinovPanel() : nullptr, name("ImagerViewerBahtinov"), Reopen::Never,
             false},
            {guiderViewer ? guiderViewer->driftPanel() : nullptr, name("GuiderViewerDrift"), Reopen::Never, false},
            {guiderViewer ? guiderViewer->bahtinovPanel() : nullptr, name("GuiderViewerBahtinov"), Reopen::Never,
             false},
    };
}

// Null windows stay in the list, because toolbarOf accepts null and the callers then skip the row.
QList<QPair<QWidget *, QString>> Y2AppDelegate::toolbarWindows() const
{
    // "MoountToolbarMode" is the key's established spelling.
    return {{imagerAgentController ? imagerAgentController->window.data() : nullptr,
             QStringLiteral("ImagerToolbarMode")},
            {guiderAgentController ? guiderAgentController->window.data() : nullptr,
             QStringLiteral("GuiderToolbarMode")},
            {mountAgentController ? mountAgentController->window.data() : nullptr, QStringLiteral("MoountToolbarMode")},
            {scriptEditorController ? scriptEditorController->panel : nullptr,
             QStringLiteral("ScriptEditorToolbarMode")}};
}

// The six rows marked as panels take the colour; the other rows keep theirs.
void Y2AppDelegate::setPanelBackgrounds(const QColor &color)
{
    for (const RestorableWindow &restorable : restorableWindows()) {
        if (restorable.panel && restorable.window)
            setWindowBackground(restorable.window, color);
    }
}

// --- Periodic refresh ----------------------------------------------------------------------------

void Y2AppDelegate::scheduleRefresh()
{
    // The waiting task does not keep the delegate alive. It holds a guarded pointer and its own
    // share of the flag, which it reads first, without going through the delegate.
    QPointer<Y2AppDelegate> self(this);
    std::shared_ptr<std::atomic<bool>> running = m_running;
    // The interval is read anew for each round, so a changed setting counts from the next
    // scheduling on. A stored 0 gives 1 s, no setting 10 s.
    asyncGlobalAfter(
            [self, running] {
                if (*running && self)
                    self->refreshPeriodically();
            },
            // At least a second apart, whatever the setting holds.
            static_cast<double>(std::max<qint64>(defaults().integerDefault(QStringLiteral("refreshInterval"), 10), 1)));
}

// One round: collect on the GUI thread, work here, then schedule again on the GUI thread. The code
// relies on syncMain waiting for its block, since the blocks capture locals by reference and map
// is read right after the first one. The next round is asked for only at the end, so slow rounds
// do not pile up.
void Y2AppDelegate::refreshPeriodically()
{
    // What the panels hold is read on the GUI thread; the map takes the site on this worker through
    // a handle that outlives the map (the window may be destroyed meanwhile at quit).
    std::optional<MapView::Refresher> map;
    const std::shared_ptr<std::atomic<bool>> running = m_running;
    QPointer<Y2AppDelegate> self(this);
    syncMain([&] {
        if (!*running || !self)
            return;
        if (mountAgentController && mountAgentController->agent)
            mountAgentController->updateMountPosition();
        if (mapController && mapController->mapView)
            map = mapController->mapView->refresher();
    });
    // Returning here ends the chain, as nothing schedules another round.
    if (!*running)
        return;
    // The map's work runs between the two blocks and so does not hold up the GUI thread; a site
    // never stored counts as 0, 0, 0.
    if (map)
        (*map)(defaults().doubleDefault(QStringLiteral("latitude"), 0),
               defaults().doubleDefault(QStringLiteral("longitude"), 0),
               defaults().doubleDefault(QStringLiteral("elevation"), 0));
    syncMain([&] {
        if (*running && self)
            scheduleRefresh();
    });
}

// --- Title ----------------------------------------------------------------------------------------

void Y2AppDelegate::toggleTitle()
{
    // The base class goes first, and the panels then copy the main window's state instead of each
    // flipping its own, so one that was out of step falls in line.
    ApplicationDelegate::toggleTitle();
    if (!window)
        return;
    for (PanelWindow *panel : {imagerAgentController ? imagerAgentController->window.data() : nullptr,
                               guiderAgentController ? guiderAgentController->window.data() : nullptr,
                               mountAgentController ? mountAgentController->window.data() : nullptr}) {
        if (panel)
            panel->setTitleVisible(window->titleVisible());
    }
}

// --- Preferences ----------------------------------------------------------------------------------

void Y2AppDelegate::preferences()
{
    // A call while the sheet is open does nothing, since loading again would replace edits not yet
    // confirmed.
    if (!preferencePanel || preferencePanel->isVisible())
        return;
    loadEditionPreferences();
    for (BaseController *controller :
         std::initializer_list<BaseController *>{driversController, servicesController, portsController}) {
        if (controller)
            controller->loadPreferences();
    }
    ApplicationDelegate::preferences();
}

void Y2AppDelegate::preferencesOK()
{
    ApplicationDelegate::preferencesOK();

    setPanelBackgrounds(sheet().backgroundColor->color());

    storeEditionPreferences();

    // The drivers' hook takes the ticks here and loads and unloads on the global queue, because
    // loading blocks; the others run here, in this order.
    const std::initializer_list<BaseController *> hooks = {
            driversController,     servicesController,    portsController,       mountAgentController, mapController,
            imagerImageController, guiderImageController, guiderAgentController, imagerAgentController};
    for (BaseController *controller : hooks) {
        if (controller)
            controller->applyPreferences();
    }

    if (velnor && velnor->localServer) {
        // The tasks run later on the global queue and do not keep the bus alive, so each checks
        // the guarded pointer when it runs.
        QPointer<VELNOR> bus = velnor;
        asyncGlobal([bus] {
            if (bus)
                bus->restartServer();
        });
        asyncGlobal([bus] {
            if (bus)
                bus->enumeratePropertiesLater();
        });
    }
    // After the hooks, so that what they stored on this thread is included; the driver loading
    // they queued may still be running.
    defaults().synchronize();
}

// --- Quit -------------------------------------------------------------------------------------------

void Y2AppDelegate::applicationWillTerminate()
{
    *m_running = false;
    // An open guiding record ends with what it holds (every row is already on disk).
    if (guiderAgentController)
        guiderAgentController->closeRecord();
    // A quit while the launch still runs keeps the state saved at the last quit.
    if (!m_launched) {
        terminateCommon();
        return;
    }
    for (const auto &[panel, key] : toolbarWindows()) {
        if (QToolBar *toolbar = toolbarOf(panel))
            defaults().setObject(key, toolbarDisplayMode(toolbar));
    }
    // windowHandle is null until Qt makes the native window, normally at the first show. So a
    // frame that restoreWindowFrame refused because its screen is unplugged stays stored, unless
    // the window is opened in this run.
    for (const RestorableWindow &restorable : restorableWindows()) {
        const QString visibleKey = restorable.name + QStringLiteral("IsVisible");
        // A window this edition has no controller for leaves no key behind.
        if (!restorable.window) {
            // Rows with Reopen::Never have no such key to remove. The frame key stays, so a window
            // that is back in a later run finds its place.
            if (restorable.reopen != RestorableWindow::Reopen::Never)
                defaults().removeObject(visibleKey);
            continue;
        }
        // A panel hidden only while another application is active is still open.
        if (restorable.reopen != RestorableWindow::Reopen::Never)
            defaults().setBool(visibleKey, isOpenWindow(restorable.window));
        // A window this run never showed keeps the frame stored before.
        if (restorable.window->windowHandle())
            saveWindowFrame(restorable.window, restorable.name + QStringLiteral("Frame"));
    }
    // The plate-solving panel's hints and options as the user left them, also those typed since
    // the panel last stored them.
    if (solverController)
        solverController->saveSolverSettings();

    terminateCommon();
}
