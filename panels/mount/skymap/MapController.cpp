/*
 * Builds the sky map window from its form, places the map view in the scroll area and links menus,
 * buttons and text fields to it. Mount commands leave as signals, while zoom, rotation and
 * centring go straight to the view. A selected object fills the text fields, and a goto puts its
 * entry at the top of a history kept as menu actions. Each action carries its entry, and the list
 * is written to the settings at every insertion and read back when the bus starts. The stored site
 * is read afresh wherever horizontal coordinates are computed.
 */
#include "panels/mount/skymap/MapController.h"

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyGeometry.h"

#include "ui_SkyMap.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <velnor.h>

namespace {

struct StoredSite
{
    double latitude = 0;
    double longitude = 0;
    double elevation = 0;
};

// A setting that was never stored counts as 0, so without a site everything is computed for
// latitude 0, longitude 0.
StoredSite storedSite()
{
    return {defaults().doubleDefault(QStringLiteral("latitude"), 0),
            defaults().doubleDefault(QStringLiteral("longitude"), 0),
            defaults().doubleDefault(QStringLiteral("elevation"), 0)};
}

// The settings hold one numbered key per value and slot: "historyTitle" with 3 gives
// "historyTitle3".
QString historyKey(const char *name, int n)
{
    return QLatin1String(name) + QString::number(n);
}

// Names come from the catalogues and SIMBAD: an "&" in them is text, not a mnemonic.
QString plainMenuText(const QString &text)
{
    // Works on a copy. "A & B" becomes "A && B", which the menu shows as "A & B".
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Dynamic property holding an action's title as it was before the ampersands were doubled; titles
// are compared and stored in that form.
const char *const historyTitleProperty = "velnorHistoryTitle";

} // namespace

MapController::MapController(QObject *parent)
    : VELNORController(parent)
    , m_ui(std::make_unique<Ui::SkyMap>())
{
    // The window has no parent, so the destructor has to delete it.
    window = new QMainWindow;
    window->setObjectName(QStringLiteral("SkyMap"));
    Ui::SkyMap &ui = *m_ui;
    ui.setupUi(window);

    scrollView = ui.scrollView;
    telescopeMenu = ui.telescopeMenu;
    searchField = ui.searchField;
    objectText = ui.objectText;
    nameText = ui.nameText;
    raJ2kText = ui.raJ2kText;
    decJ2kText = ui.decJ2kText;
    raJNowText = ui.raJNowText;
    decJNowText = ui.decJNowText;
    altText = ui.altText;
    azText = ui.azText;
    haText = ui.haText;
    sizeText = ui.sizeText;
    magText = ui.magText;
    zoomInButton = ui.zoomInButton;
    zoomOutButton = ui.zoomOutButton;
    rotateClockwiseButton = ui.rotateClockwiseButton;
    rotateCounterClockwiseButton = ui.rotateCounterClockwiseButton;
    slewToSelectionAction = ui.actionSlewToSelection;
    syncToSelectionAction = ui.actionSyncToSelection;
    stopAction = ui.actionStop;
    parkAction = ui.actionPark;
    homeAction = ui.actionHome;
    trackingAction = ui.actionTracking;
    centreAction = ui.actionCentre;
    zoomInAction = ui.actionZoomIn;
    zoomOutAction = ui.actionZoomOut;
    rotateClockwiseAction = ui.actionRotateClockwise;
    rotateCounterClockwiseAction = ui.actionRotateCounterClockwise;

    // The map is as large as its zoom makes it: the scroll area never resizes it.
    auto *map = new MapView;
    scrollView->setWidgetResizable(false);
    // The scroll area takes ownership of the map here, so the map is destroyed together with the
    // window.
    scrollView->setWidget(map);
    mapView = map;
    // A plain back link to this controller, which the destructor must clear before the view goes.
    map->delegate = this;
    map->altText = altText.data();
    map->azText = azText.data();
    map->haText = haText.data();
    map->setObjectSearch(searchField);
    map->adoptStoredState();

    // The mount panel's commands: signals for whoever owns the mount, off until it says so.
    const std::pair<QAction *, void (MapController::*)()> mountCommands[] = {
            {slewToSelectionAction, &MapController::slewToSelectionRequested},
            {syncToSelectionAction, &MapController::syncToSelectionRequested},
            {stopAction, &MapController::stopRequested},
            {parkAction, &MapController::parkRequested},
            {homeAction, &MapController::homeRequested},
            {trackingAction, &MapController::trackingRequested},
    };
    for (const auto &[action, signal] : mountCommands)
        connect(action, &QAction::triggered, this, signal);
    // Turns off the six actions linked above until setMountActionsEnabled(true) is called.
    setMountActionsEnabled(false);

    // The map's own commands, from the menu and the buttons.
    connect(centreAction, &QAction::triggered, map, &MapView::centerAction);
    connect(zoomInAction, &QAction::triggered, map, &MapView::zoomInAction);
    connect(zoomOutAction, &QAction::triggered, map, &MapView::zoomOutAction);
    connect(rotateClockwiseAction, &QAction::triggered, map, &MapView::rotateCWAction);
    connect(rotateCounterClockwiseAction, &QAction::triggered, map, &MapView::rotateCCWAction);
    connect(zoomInButton, &QPushButton::clicked, map, &MapView::zoomInAction);
    connect(zoomOutButton, &QPushButton::clicked, map, &MapView::zoomOutAction);
    connect(rotateClockwiseButton, &QPushButton::clicked, map, &MapView::rotateCWAction);
    connect(rotateCounterClockwiseButton, &QPushButton::clicked, map, &MapView::rotateCCWAction);

    // Starts with the empty state, so the fields show their placeholders and not the form's texts.
    selectedWithEntry(nullptr);
}

MapController::~MapController()
{
    // Cleared before the window is deleted: the map goes down with it and must not call back into
    // a controller that is itself being destroyed.
    if (mapView)
        mapView->delegate = nullptr;
    delete window.data();
}

// --- Bus and preferences ------------------------------------------------------------------------

void MapController::busStarted()
{
    // The restored entries compute their horizontal coordinates from the stored site themselves,
    // so they do not depend on the refresh that follows.
    restoreHistory();
    refreshForStoredSite();
    // The scroll area's scroll bars move whenever the visible part of the map does.
    for (QScrollBar *bar : {scrollView->horizontalScrollBar(), scrollView->verticalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, this, &MapController::saveScrollPosition, Qt::UniqueConnection);
}

void MapController::applyPreferences()
{
    refreshForStoredSite();
    if (mapView)
        mapView->update();
}

void MapController::refreshForStoredSite()
{
    const StoredSite site = storedSite();
    if (mapView)
        mapView->refreshMap(site.latitude, site.longitude, site.elevation);
}

void MapController::saveScrollPosition()
{
    // tryAcquire() does not wait: while a zoom holds the semaphore the bars move too, and saving
    // then would record a centre for a map of half-changed size. On success it must be released
    // below, or later scrolls would go unsaved.
    if (!mapView || !mapView->scrollSemaphore.tryAcquire())
        return; // a zoom is changing the map's size
    mapView->saveScrollCenter();
    mapView->scrollSemaphore.release();
}

// --- Object fields ------------------------------------------------------------------------------

void MapController::selectedWithEntry(const MapEntryPtr &entry)
{
    // A null entry means that nothing is selected; all fields are reset so that no value of the
    // former object remains.
    if (!entry) {
        objectText->setText(tr("No object selected"));
        nameText->clear();
        for (QLabel *field :
             {raJ2kText, decJ2kText, raJNowText, decJNowText, altText, azText, haText, sizeText, magText})
            field->setText(QStringLiteral("--"));
        return;
    }
    objectText->setText(objectName(*entry));
    // The object field shows one part of the name, so the full text is added only when the name
    // has several parts joined by ", "; otherwise the line stays empty.
    if (entry->name && entry->name->contains(QStringLiteral(", ")))
        nameText->setText(*entry->name);
    else
        nameText->clear();
    // Diameter and magnitude are shown with two decimals, so 1.5 reads "1.50".
    sizeText->setText(QString::asprintf("%.2f", double(entry->diameter)));
    magText->setText(QString::asprintf("%.2f", double(entry->mag)));
    setSexagesimal(raJ2kText, entry->j2kRA);
    setSexagesimal(decJ2kText, entry->j2kDec);
    setSexagesimal(raJNowText, entry->ra);
    setSexagesimal(decJNowText, entry->dec);
    setSexagesimal(altText, entry->alt);
    setAzimuth(azText, entry->az);
    // The sidereal time counts from the equinox of date, so the hour angle takes the right
    // ascension of date.
    const double lst = velnor_lst(0, defaults().doubleDefault(QStringLiteral("longitude"), 0));
    // Computed once, at selection, from the sidereal time of that moment.
    setSexagesimal(haText, skygeometry::hourAngleHours(lst, entry->ra));
}

QString MapController::objectName(const MapEntry &entry)
{
    // A named entry gives the last part of its name. One without a name falls back to its number,
    // so id 32349 reads "HIP 32349".
    if (entry.name)
        return skygeometry::lastNamePart(*entry.name);
    return QStringLiteral("HIP ") + QString::number(entry.id);
}

// --- Goto history -------------------------------------------------------------------------------

void MapController::addHistoryWithEntry(const MapEntryPtr &entry)
{
    addHistoryEntry(entry);
}

void MapController::addHistoryEntry(const MapEntryPtr &entry)
{
    // Entries without a name are not recorded, since the name serves as the title, nor are those
    // whose name begins with "remote"; the test is case-sensitive.
    if (!entry || !entry->name || entry->name->startsWith(QLatin1String("remote")))
        return;
    insertHistoryItem(makeHistoryItem(*entry->name, entry));
}

QAction *MapController::makeHistoryItem(const QString &title, const MapEntryPtr &entry)
{
    auto *item = new QAction(plainMenuText(title), telescopeMenu);
    item->setProperty(historyTitleProperty, title);
    // The action holds a shared reference, so the entry lives as long as its menu item even when
    // the map drops it.
    item->setData(QVariant::fromValue(entry));
    connect(item, &QAction::triggered, this, [this, item] { select(item); });
    return item;
}

QString MapController::historyTitle(const QAction *item)
{
    const QVariant title = item->property(historyTitleProperty);
    // An action without the title property is read from its visible text, with the doubling
    // undone: "A && B" gives "A & B".
    return title.isValid() ? title.toString()
                           : QString(item->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

QList<QAction *> MapController::historyItems() const
{
    const QList<QAction *> actions = telescopeMenu->actions();
    // Positions below historyMenuBase are not history. The result is a separate list, so callers
    // can remove actions from the menu while walking through it.
    return actions.size() > historyMenuBase ? actions.mid(historyMenuBase) : QList<QAction *>();
}

// Puts the item first in the history, whether it is new or already there. The order matters:
// remove the same title, detach the item, insert it, trim the end, then store.
void MapController::insertHistoryItem(QAction *item)
{
    if (!item)
        return;
    QMenu *menu = telescopeMenu;
    // With just the fixed items present there is no history yet: the separator is added and no
    // duplicate can exist.
    if (menu->actions().size() == fixedItemCount) {
        menu->addSeparator();
    } else {
        const QString title = historyTitle(item);
        for (QAction *other : historyItems()) {
            if (historyTitle(other) == title) {
                menu->removeAction(other);
                // When a history item is chosen again, the match is the item itself; it is taken
                // out of the menu but must stay alive to be inserted again.
                if (other != item)
                    other->deleteLater();
                break;
            }
        }
    }
    // Detaches the item from whatever menu still holds it, so that it ends up in one place.
    for (QObject *holder : item->associatedObjects()) {
        if (auto *otherMenu = qobject_cast<QMenu *>(holder))
            otherMenu->removeAction(item);
    }
    const QList<QAction *> actions = menu->actions();
    // The list was read again after the removals, so this is the present first history item. With
    // no history left, the null pointer makes insertAction() append.
    menu->insertAction(actions.size() > historyMenuBase ? actions[historyMenuBase] : nullptr, item);
    // Cuts the history back to historyLimit items from the old end. The menu is read again on each
    // pass because removing an action shifts the positions.
    for (QList<QAction *> now = menu->actions(); now.size() > historyMenuBase + historyLimit; now = menu->actions()) {
        QAction *oldest = now[historyMenuBase + historyLimit];
        menu->removeAction(oldest);
        // Deletion is deferred, since the call may come from within a menu action's own signal.
        if (oldest != item)
            oldest->deleteLater();
    }
    storeHistory();
}

void MapController::storeHistory()
{
    SettingsStore &store = defaults();
    int n = 0;
    for (QAction *item : historyItems()) {
        // Slots count from 1 in menu order, so slot 1 is the most recent goto.
        ++n;
        if (!item->data().canConvert<MapEntryPtr>())
            continue;
        const MapEntryPtr entry = item->data().value<MapEntryPtr>();
        if (!entry)
            continue;
        store.setObject(historyKey("historyTitle", n), historyTitle(item));
        store.setObject(historyKey("historyEntryNumber", n), qint32(entry->id));
        store.setObject(historyKey("historyEntryMag", n), float(entry->mag));
        // The J2000 place is stored because it does not change with the date; restoreHistory()
        // derives the rest from it.
        store.setObject(historyKey("historyEntryRA", n), entry->j2kRA);
        store.setObject(historyKey("historyEntryDec", n), entry->j2kDec);
        if (entry->name)
            store.setObject(historyKey("historyEntryName", n), *entry->name);
        else
            store.removeObject(historyKey("historyEntryName", n));
    }
    store.synchronize();
}

void MapController::restoreHistory()
{
    SettingsStore &store = defaults();
    const StoredSite site = storedSite();
    for (int n = 1; n <= historyLimit; ++n) {
        const QString titleKey = historyKey("historyTitle", n);
        // Slots are filled without gaps from 1, so the first missing title ends the list.
        if (!store.contains(titleKey))
            break;
        // The place of date follows from the stored J2000 coordinates.
        auto entry = std::make_shared<MapEntry>(store.doubleDefault(historyKey("historyEntryRA", n), 0),
                                                store.doubleDefault(historyKey("historyEntryDec", n), 0));
        entry->id = qint32(store.integerDefault(historyKey("historyEntryNumber", n), 0));
        entry->mag = float(store.doubleDefault(historyKey("historyEntryMag", n), 0));
        // A missing name leaves the entry nameless, rather than named by an empty text, and
        // objectName() then uses the number.
        const QString nameKey = historyKey("historyEntryName", n);
        if (store.contains(nameKey))
            entry->name = store.stringDefault(nameKey, QString());
        entry->updateHorizontalCoordinates(site.latitude, site.longitude, site.elevation);
        if (telescopeMenu->actions().size() == fixedItemCount)
            telescopeMenu->addSeparator();
        // Appending keeps slot 1 on top. insertHistoryItem() would put each later slot first,
        // reversing the order, and would write the settings while they are being read.
        telescopeMenu->addAction(makeHistoryItem(store.stringDefault(titleKey, QString()), entry));
    }
}

void MapController::select(QAction *sender)
{
    if (!sender || !sender->data().canConvert<MapEntryPtr>())
        return;
    const MapEntryPtr entry = sender->data().value<MapEntryPtr>();
    if (!entry || !mapView)
        return;
    const StoredSite site = storedSite();
    // Altitude and azimuth change with time and site, so those kept since the entry was recorded
    // are renewed before the map selects it.
    entry->updateHorizontalCoordinates(site.latitude, site.longitude, site.elevation);
    mapView->setSelectionEntry(entry);
    // Moves the chosen item to the top. It is the sender of the signal now being handled, which is
    // one more reason it must not be deleted there.
    insertHistoryItem(sender);
}

// --- Mount commands -----------------------------------------------------------------------------

void MapController::setMountActionsEnabled(bool enabled)
{
    // Covers the commands that need a mount, stop included; the map's zoom, rotation and centring
    // stay available.
    for (QAction *action :
         {slewToSelectionAction, syncToSelectionAction, stopAction, parkAction, homeAction, trackingAction})
        action->setEnabled(enabled);
}
