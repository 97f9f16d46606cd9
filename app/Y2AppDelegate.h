#pragma once

// This edition's application delegate: it starts the bus, reopens the panels that were open at the
// last quit with their toolbar modes and background colour and the image viewers with their
// frames, shows the status item, refreshes the mount position and the sky map periodically, and
// stores this edition's preferences.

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
    // A panel's window with the key of its visibility, and whether it is a floating panel that
    // hides while the application is inactive.
    struct Panel
    {
        QWidget *window;
        QString key;
        bool hides;
    };
    // The panels' windows, and those with a toolbar with the keys of its display mode; null
    // where this edition has no controller.
    QList<Panel> panelWindows() const;
    QList<QPair<QWidget *, QString>> toolbarWindows() const;
    // The image viewers' windows with the name their settings keys begin with ("IsVisible" and
    // "Frame" follow); null where this edition has no viewer.
    QList<QPair<QWidget *, QString>> viewerWindows() const;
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
