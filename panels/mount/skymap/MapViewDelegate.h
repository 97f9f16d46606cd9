#pragma once

// What a sky map reports to its owner: the sky-map window fills its fields and keeps the goto
// history; the property renderer's embedded map reaches its widget through the seam's callbacks.

#include "panels/mount/skymap/MapEntry.h"

class MapViewDelegate
{
public:
    virtual ~MapViewDelegate() = default;
    // The selection changed to this entry, or to none.
    virtual void selectedWithEntry(const MapEntryPtr &entry) = 0;
    // The user chose this entry from the search results: a goto target.
    virtual void addHistoryWithEntry(const MapEntryPtr &entry) = 0;
};
