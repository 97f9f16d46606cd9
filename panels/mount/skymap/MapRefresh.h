#pragma once

// The refresh's shared parts (MapView's private types): the state that refreshMap keeps across
// threads and the arrays a recomputation hands to the GUI thread.

#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyCatalogue.h"

#include <QMutex>

#include <atomic>

// What one recomputation made: altitude and azimuth of every star, deep-sky object and Milky Way
// point in the catalogue's order (stars, then deep-sky objects, then the Milky Way's points), and
// the new solar system. Written by the pool's chunks (each its own range), read by the GUI thread
// once the last chunk has published it.
struct MapView::RefreshResult
{
    quint64 generation = 0;
    Site site;
    double lstHours = 0;
    std::vector<double> alt;
    std::vector<double> az;
    std::vector<MapEntry> solarsys;
    // The places of date the altitudes were computed from; null: the catalogue's own.
    std::shared_ptr<const SkyPlacesOfDate> places;
};

// Outlives the view while refreshes are out: the throttle state, the newest refresh's number, and
// the view to publish to (null once the view is gone). `mutex` guards everything but `generation`.
struct MapView::RefreshSink
{
    explicit RefreshSink(MapView *view)
        : view(view)
    {}

    QMutex mutex;
    MapView *view;
    double lastLatitude = 0;
    double lastLongitude = 0;
    double lastElevation = 0;
    double lastUpdate = 0; // seconds since 1970
    std::optional<Site> site;
    std::function<double()> clock;
    std::atomic<quint64> generation{0};
};
