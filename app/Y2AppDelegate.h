#pragma once

// This edition's application delegate: it starts the bus, puts every window back where it was at
// the last quit and reopens the panels and windows that were open then, with the panels' toolbar
// modes and background colour, shows the status item, refreshes the mount position and the sky
// map periodically, and stores this edition's preferences.

#include "app/ApplicationDelegate.h"

#include <QList>
#include <QMenu>
#include <QPair>
#include <QPointer>

#include <atomic>
#include <memory>

class AuxiliaryController;
class DriversController;
class GuiderAgentController;
class ImageController;
class MapController;
class MountAgentController;
class PortsController;
class QColor;
class QSystemTrayIcon;
class QWidget;
class ServicesController;
class SolverController;
class YQAgentController;

class Y2AppDelegate : public ApplicationDelegate
{
    Q_OBJECT
public:
    explicit Y2AppDelegate(QObject *parent = nullptr);
    ~Y2AppDelegate() override;

    // Outlets.
    QPointer<DriversController> driversController;
    QPointer<ServicesController> servicesController;
    QPointer<PortsController> portsController;
    QPointer<YQAgentController> imagerAgentController;
    QPointer<GuiderAgentController> guiderAgentController;
    QPointer<MountAgentController> mountAgentController;
    QPointer<AuxiliaryController> auxiliaryController;
    QPointer<QMenu> statusItemMenu;
    QPointer<MapController> mapController;
    QPointer<ImageController> imagerImageController;
    QPointer<ImageController> guiderImageController;
    QPointer<SolverController> solverController;
    // The status item: made with the delegate when the desktop has a system tray, else absent.
    QSystemTrayIcon *const statusItem;

    void awakeFromNib() override;
    void preferences() override;
    void preferencesOK() override;
    void toggleTitle() override;
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // Brings the main window to the front.
    void show();
    // On a worker of the global queue: the mount position, the sky map's site, and the next run
    // "refreshInterval" seconds later (read anew each time). Stops once the application terminates.
    void refreshPeriodically();

private:
    // A window the quit saves and the launch restores: its frame under the key of its name and
    // "Frame" and, for a window that reopens, whether it was open under its name and "IsVisible".
    struct RestorableWindow
    {
        // How the launch reopens the window when it was open at the last quit: not at all (only
        // its frame is kept), as a window, or as a floating panel that hides while the
        // application is inactive ("hidePanels").
        enum class Reopen { Never, AsWindow, AsPanel };

        QWidget *window;
        QString name;
        Reopen reopen;
        // One of the panels that take the background colour of the preferences.
        bool panel;
    };
    // Every top-level window of the application but the main window (which keeps its own frame);
    // a window is null where this edition has no controller for it.
    QList<RestorableWindow> restorableWindows() const;
    // The panels' windows with a toolbar, with the keys of its display mode; null where this
    // edition has no controller.
    QList<QPair<QWidget *, QString>> toolbarWindows() const;
    void setPanelBackgrounds(const QColor &color);
    void restoreWindows();
    // The edition's controls of the sheet, filled from and stored to the settings.
    void loadEditionPreferences();
    void storeEditionPreferences();
    void scheduleRefresh();

    // Cleared when the application terminates; the refresh cycle holds a copy.
    const std::shared_ptr<std::atomic<bool>> m_running;
    bool m_launched = false;
};
