#pragma once

// A record the test made with the bus library's record functions, released when the test ends.
// Header only: the tests that use it link the bus library themselves.

#include <velnor.h>

class Record
{
public:
    explicit Record(velnor_property *record)
        : p(record)
    {}
    ~Record() { velnor_release_property(p); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    velnor_property *operator->() const { return p; }
    velnor_item &item(int i) const { return p->items[i]; }
    velnor_property *const p;
};
