#include "app/MainInterface.h"

#include "app/DriversController.h"
#include "app/MainWindow.h"
#include "app/MessagesController.h"
#include "app/PortsController.h"
#include "app/PreferencesSheet.h"
#include "app/ServicesController.h"
#include "app/WindowState.h"
#include "app/Y2AppDelegate.h"
#include "bus/VELNOR.h"
#include "imageview/ImageController.h"
#include "imageview/YQImageController.h"
#include "panels/auxiliary/AuxiliaryController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/imager/YQAgentController.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/mount/skymap/MapView.h"
#include "panels/scripting/ScriptEditorController.h"
#include "panels/solver/SolverController.h"
#include "ui/CtrlPanelController.h"
#include "ui/HideOnDeactivate.h"
#include "ui/PanelWindow.h"

#include "ui_MainWindow.h"
#include "ui_Preferences.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

Y2AppDelegate *loadMainInterface(QObject *parent)
{
    // The property renderer embeds a sky map wherever it shows a mount's coordinates to set.
    setSkyMapFactory([](QWidget *parent) { return std::make_unique<MapView>(parent); });

    auto *velnor = new VELNOR;
    auto *delegate = new Y2AppDelegate(parent);
    auto *window = new MainWindow;
    QObject::connect(delegate, &QObject::destroyed, window, [window] { delete window; });
    auto *sheet = new PreferencesSheet(window);
    Ui::MainWindow &main = window->ui();
    Ui::Preferences &prefs = sheet->ui();

    auto *messages = new MessagesController(delegate);
    messages->logText = main.logText;
    auto *services = new ServicesController(delegate);
    services->servicesTableView = prefs.servicesTableView;
    services->addButton = prefs.addButton;
    services->removeButton = prefs.removeButton;
    auto *drivers = new DriversController(delegate);
    drivers->driversTableView = prefs.driversTableView;
    auto *ports = new PortsController(delegate);
    ports->portsTableView = prefs.portsTableView;
    ports->refreshButton = prefs.refreshButton;
    auto *controlPanel = new CtrlPanelController(delegate);
    auto *imager = new YQAgentController(delegate);
    auto *guider = new GuiderAgentController(delegate);
    auto *mount = new MountAgentController(delegate);
    auto *map = new MapController(delegate);
    // The mount panel draws its marker and field on the sky-map window's map, records gotos in its
    // history and shows it with its own map button.
    mount->setMapController(map);
    auto *auxiliary = new AuxiliaryController(delegate);
    auto *scriptEditor = new ScriptEditorController(delegate);
    auto *solver = new SolverController(delegate);
    for (VELNORController *controller :
         std::initializer_list<VELNORController *>{messages, services, drivers, ports, controlPanel, imager, guider,
                                                   mount, map, auxiliary, scriptEditor, solver})
        controller->setVelnor(velnor);

    delegate->window = window;
    delegate->preferencePanel = sheet;
    delegate->velnor = velnor;
    delegate->controlPanelController = controlPanel;
    delegate->scriptEditorController = scriptEditor;
    delegate->enableSoundsButton = main.enableSoundsButton;
    delegate->driversController = drivers;
    delegate->servicesController = services;
    delegate->portsController = ports;
    delegate->imagerAgentController = imager;
    delegate->guiderAgentController = guider;
    delegate->mountAgentController = mount;
    delegate->auxiliaryController = auxiliary;
    delegate->mapController = map;
    delegate->solverController = solver;
    delegate->imagerImageController = new YQImageController(delegate);
    // The imager panel shows its frames in the imager viewer and tells the plate-solving panel
    // when it binds another agent.
    imager->imageController = delegate->imagerImageController;
    // Clicks on the imager viewer's canvas reach the panel, which selects the star and tells the agent.
    delegate->imagerImageController->clickableView()->delegate = imager;
    imager->solverController = solver;
    // The plate-solving panel solves what the imager viewer shows and follows the imager panel's agent.
    solver->imageController = delegate->imagerImageController;
    solver->imagerController = imager;
    delegate->guiderImageController = new ImageController(delegate);
    // The guider panel shows the guide frames in the guider viewer; clicks on its canvas reach the
    // panel, which selects the guide star and tells the agent.
    guider->setImageController(delegate->guiderImageController);

    auto *statusMenu = new QMenu(window);
    QObject::connect(statusMenu->addAction(QObject::tr("Show VELNOR Y2")), &QAction::triggered, delegate,
                     [delegate] { delegate->show(); });
    statusMenu->addAction(main.actionPreferences);
    statusMenu->addSeparator();
    statusMenu->addAction(main.actionQuit);
    delegate->statusItemMenu = statusMenu;

    // The main window's commands.
    const auto on = [delegate](QAction *action, auto slot) {
        QObject::connect(action, &QAction::triggered, delegate, slot);
    };
    on(main.actionImager, [imager] { showWindow(imager->window.data()); });
    on(main.actionGuider, [guider] { showWindow(guider->window.data()); });
    on(main.actionImagerViewer, [viewer = delegate->imagerImageController.data()] { viewer->show(); });
    on(main.actionGuiderViewer, [viewer = delegate->guiderImageController.data()] { viewer->show(); });
    on(main.actionMount, [mount] { showWindow(mount->window.data()); });
    on(main.actionSolver, [solver] { solver->show(); });
    on(main.actionAuxiliary, [auxiliary] { auxiliary->show(); });
    on(main.actionControlPanel, [controlPanel] { controlPanel->show(); });
    on(main.actionScriptEditor, [scriptEditor] { showPanel(scriptEditor->panel); });
    // A run's messages, its output and its errors go to the log: a script run from the editor
    // brings the log window forward, below the editor's panel, which keeps the keyboard.
    scriptEditor->showLog = [window, panel = scriptEditor->panel] {
        bringForward(window);
        panel->raise();
    };
    on(main.enableSoundsButton, [delegate] { delegate->soundAction(); });
    on(main.actionClearLog, [messages] { messages->clearLog(); });
    on(main.actionSaveLog, [messages] { messages->saveLog(); });
    on(main.actionPreferences, [delegate] { delegate->preferences(); });
    on(main.actionToggleTitle, [delegate] { delegate->toggleTitle(); });
    on(main.actionHelp, [delegate] { delegate->showHelp(nullptr); });
    on(main.actionQuit, [delegate] { delegate->terminate(nullptr); });
    window->onCloseRequest = [delegate] {
        if (!delegate->isTerminated() && delegate->applicationShouldTerminateAfterLastWindowClosed())
            delegate->terminate(nullptr);
        return delegate->isTerminated();
    };

    // The sheet's commands.
    const auto click = [delegate](QPushButton *button, auto slot) {
        QObject::connect(button, &QPushButton::clicked, delegate, slot);
    };
    click(prefs.okButton, [delegate] { delegate->preferencesOK(); });
    click(prefs.cancelButton, [delegate] { delegate->preferencesCancel(); });
    click(prefs.resetColorsButton, [delegate] { delegate->resetColors(); });
    click(prefs.resetPrefsButton, [delegate] { delegate->resetPrefs(); });

    messages->awakeFromNib();
    services->awakeFromNib();
    drivers->awakeFromNib();
    ports->awakeFromNib();
    solver->awakeFromNib();
    delegate->awakeFromNib();
    return delegate;
}
