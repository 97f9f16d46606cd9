#pragma once

// The sky-map window: the map in a scroll area, the data of the selected object beside it, the
// search field, zoom and rotate buttons, and the "Telescope" menu with the goto history.
//
// The menu holds 11 fixed items (indices 0 to 10), then, once the history has an item, a separator
// (index 11) and up to 10 history items, newest first (indices 12 to 21). Each history item carries
// its MapEntryPtr as the action's data; the history is stored under "historyTitle" + n and five
// other keys (n = 1 for the newest) at every change and restored when the bus starts.
//
// The first six fixed items are the mount panel's commands. This library never links the mount
// panel: they are signals here, disabled until the owner that connects them enables them.
//
// GUI thread only.

#include "panels/mount/skymap/MapViewDelegate.h"
#include "ui/BaseController.h"

#include <QPointer>

#include <memory>

class MapView;
class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QPushButton;
class QScrollArea;

namespace Ui {
class SkyMap;
}

class MapController : public VELNORController, public MapViewDelegate
{
    Q_OBJECT
public:
    // Builds the window (hidden) with its map, which takes its stored zoom, rotation and centre.
    explicit MapController(QObject *parent = nullptr);
    ~MapController() override;

    // Index of the first history item in the telescope menu; the fixed items come before the
    // separator at historyMenuBase - 1.
    static constexpr int historyMenuBase = 12;
    static constexpr int fixedItemCount = 11;
    static constexpr int historyLimit = 10;

    // The window and its parts (owned by the window, which the controller owns).
    QPointer<QMainWindow> window;
    QPointer<MapView> mapView;
    QPointer<QScrollArea> scrollView;
    QPointer<QMenu> telescopeMenu;
    QPointer<QLineEdit> searchField;
    QPointer<QLabel> objectText;
    QPointer<QLabel> nameText;
    QPointer<QLabel> raJ2kText;
    QPointer<QLabel> decJ2kText;
    QPointer<QLabel> raJNowText;
    QPointer<QLabel> decJNowText;
    QPointer<QLabel> altText;
    QPointer<QLabel> azText;
    QPointer<QLabel> haText;
    QPointer<QLabel> sizeText;
    QPointer<QLabel> magText;
    QPointer<QPushButton> zoomInButton;
    QPointer<QPushButton> zoomOutButton;
    QPointer<QPushButton> rotateClockwiseButton;
    QPointer<QPushButton> rotateCounterClockwiseButton;
    // The fixed items of the telescope menu, in menu order.
    QPointer<QAction> slewToSelectionAction;
    QPointer<QAction> syncToSelectionAction;
    QPointer<QAction> stopAction;
    QPointer<QAction> parkAction;
    QPointer<QAction> homeAction;
    QPointer<QAction> trackingAction;
    QPointer<QAction> centreAction;
    QPointer<QAction> zoomInAction;
    QPointer<QAction> zoomOutAction;
    QPointer<QAction> rotateClockwiseAction;
    QPointer<QAction> rotateCounterClockwiseAction;

    // Restores the history, refreshes the map for the stored site and starts saving the scroll
    // position whenever it moves.
    void busStarted() override;
    // Refreshes the map for the stored site ("latitude", "longitude", "elevation") and redraws it.
    void applyPreferences() override;

    // MapViewDelegate: fills the object fields; records a target chosen from the search results.
    void selectedWithEntry(const MapEntryPtr &entry) override;
    // The object as the window names it: the last of the entry's names, "HIP" and the number
    // without a name.
    static QString objectName(const MapEntry &entry);
    void addHistoryWithEntry(const MapEntryPtr &entry) override;

    // Records a goto target: entries without a name or whose name begins with "remote" are not
    // recorded. The mount panel's slew and sync call this too.
    void addHistoryEntry(const MapEntryPtr &entry);
    // Puts a history item at the top (replacing an item of the same title, dropping the oldest
    // beyond 10) and stores the history.
    void insertHistoryItem(QAction *item);
    // A history item chosen: its entry becomes the map's selection and the item moves to the top.
    // Items without an entry do nothing.
    void select(QAction *sender);
    // Stores the map's scroll centre unless a zoom holds the map's scroll semaphore.
    void saveScrollPosition();

    // The history items, newest first.
    QList<QAction *> historyItems() const;
    // The title of a history item as stored (the menu text doubles "&").
    static QString historyTitle(const QAction *item);

    // Enables or disables the six mount commands of the menu (disabled until an owner connects them).
    void setMountActionsEnabled(bool enabled);

signals:
    void slewToSelectionRequested();
    void syncToSelectionRequested();
    void stopRequested();
    void parkRequested();
    void homeRequested();
    void trackingRequested();

private:
    QAction *makeHistoryItem(const QString &title, const MapEntryPtr &entry);
    void storeHistory();
    void restoreHistory();
    void refreshForStoredSite();

    std::unique_ptr<Ui::SkyMap> m_ui;
};
