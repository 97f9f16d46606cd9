#pragma once

// Stand-in for the sky-map window and its map (see StandInWindow.h).

#include "ui/BaseController.h"

#include <QMutex>

#include <optional>

// The sky map's site keeping: refreshMap may be called from a background worker.
class MapView
{
public:
    struct Site
    {
        double latitude = 0;
        double longitude = 0;
        double elevation = 0;
        bool operator==(const Site &) const = default;
    };

    // Recomputes the objects' positions for the site; the stand-in only keeps the site.
    void refreshMap(double latitude, double longitude, double elevation);
    std::optional<Site> site() const;

private:
    mutable QMutex m_mutex;
    std::optional<Site> m_site;
};

class MapController : public BaseController
{
    Q_OBJECT
public:
    explicit MapController(QObject *parent = nullptr);
    ~MapController() override;

    MapView *const mapView;

    // Hands the stored site ("latitude", "longitude", "elevation", 0 when absent) to the map.
    void applyPreferences() override;
};
