#pragma once

// The first call's work: the embedded files decoded into the star and deep-sky tables with every
// object's place of date, split into parts run on as many threads as the process has cores. Each
// record is decoded and converted by the thread that owns its part, so its memory is first touched
// (and faulted in) by that thread, and every record is computed by the same code whatever the
// split: the tables are identical bit for bit for every thread count.

#include "libvelnorcat/src/OfDate.h"
#include "libvelnorcat/src/TableData.h"

#include <string>

namespace velnorcat::expansion {

// One thread per core the process may run on (its CPU affinity), at most 64.
unsigned defaultThreads();

// Decodes the three files into the tables (ended by their end records) and gives every other
// record its place of date at `context`, on `threads` threads (the calling thread is one of them;
// 0 counts as 1; fewer where there are few records, or where a thread cannot be started). The
// other threads are detached: when this returns they have written their last record but may still
// be exiting, holding only state of their own. On a damaged file both tables hold only their end
// records and `error` says what was wrong, as tabledata::decode does.
bool expand(tabledata::Bytes stars, tabledata::Bytes dsos, tabledata::Bytes strings, const ofdate::Context &context,
            unsigned threads, tabledata::StarRecords &starRecords, tabledata::DsoRecords &dsoRecords,
            std::string &error);

} // namespace velnorcat::expansion
