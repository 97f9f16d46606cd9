/*
 * Keeps the last site given to the map and feeds it from the settings. Both accessors take the
 * same mutex, so a reader gets the three coordinates of one call, not a mixture of two.
 */
#include "app/standins/MapController.h"

#include "bus/Settings.h"

void MapView::refreshMap(double latitude, double longitude, double elevation)
{
    QMutexLocker lock(&m_mutex);
    m_site = Site{latitude, longitude, elevation};
}

std::optional<MapView::Site> MapView::site() const
{
    QMutexLocker lock(&m_mutex);
    return m_site;
}

MapController::MapController(QObject *parent)
    : BaseController(parent)
    , mapView(new MapView)
{}

MapController::~MapController()
{
    // MapView is no QObject and has no parent, so the controller must delete it.
    delete mapView;
}

void MapController::applyPreferences()
{
    mapView->refreshMap(defaults().doubleDefault(QStringLiteral("latitude"), 0),
                        defaults().doubleDefault(QStringLiteral("longitude"), 0),
                        defaults().doubleDefault(QStringLiteral("elevation"), 0));
}
