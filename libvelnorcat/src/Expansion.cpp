// The first call's work split over threads (see Expansion.h).
#include "libvelnorcat/src/Expansion.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <latch>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace velnorcat::expansion {

namespace {

constexpr unsigned kMostThreads = 64;
// The records are handed out in blocks, each to whichever thread asks next, so a thread that
// starts late or is preempted by other work takes fewer blocks instead of holding up the rest. A
// block of 2048 records (147 kB) converts in about 0.3 ms; there are some 60 of them.
constexpr std::size_t kBlockRecords = 2048;
// Below this many records a thread is not worth starting (starting one costs tens to hundreds
// of microseconds, as much as converting a few hundred places or more).
constexpr std::size_t kFewestRecordsPerThread = 4096;
constexpr std::size_t kNoBadRecord = std::numeric_limits<std::size_t>::max();

// What one block found: its first invalid star or deep-sky record. A block stops there; as the
// blocks are in record order (stars first), the lowest of these over all blocks is the record a
// sequential decoder reports.
struct BlockOutcome
{
    std::size_t badStar = kNoBadRecord;
    std::size_t badDso = kNoBadRecord;
};

// Shared by the threads of one expansion. Each thread holds it through a shared_ptr, so it lives
// until the last thread has let go of it, even after the calling thread has returned.
struct ExpansionWork
{
    tabledata::Layout layout;
    ofdate::Context context;
    velnorcat_star *stars = nullptr;
    velnorcat_dso *dsos = nullptr;
    std::size_t total = 0;   // stars, then deep-sky objects
    std::size_t strands = 1; // see takeBlocks
    std::atomic<std::size_t> nextTicket{0};
    std::vector<BlockOutcome> outcomes; // one a block
    std::latch done;                    // counted down by each thread when it takes no more blocks

    ExpansionWork(const tabledata::Layout &layout, const ofdate::Context &context, std::ptrdiff_t threads)
        : layout(layout)
        , context(context)
        , done(threads)
    {}
};

// Records [begin, end) of the stars followed by the deep-sky objects.
void expandBlock(ExpansionWork &work, std::size_t begin, std::size_t end, BlockOutcome &outcome)
{
    const tabledata::Layout &layout = work.layout;
    for (std::size_t i = begin; i < std::min(end, layout.starCount); ++i) {
        velnorcat_star &star = work.stars[i];
        if (!tabledata::decodeStar(layout, i, star)) {
            outcome.badStar = i;
            return;
        }
        ofdate::fromJ2000(work.context, star.ra, star.dec, &star.ra_of_date, &star.dec_of_date);
    }
    for (std::size_t k = std::max(begin, layout.starCount); k < end; ++k) {
        const std::size_t i = k - layout.starCount;
        velnorcat_dso &dso = work.dsos[i];
        if (!tabledata::decodeDso(layout, i, dso)) {
            outcome.badDso = i;
            return;
        }
        ofdate::fromJ2000(work.context, dso.ra, dso.dec, &dso.ra_of_date, &dso.dec_of_date);
    }
}

// Takes blocks until none are left. The blocks are not handed out in table order but by strands:
// the table is cut into one strand a thread, and successive tickets go to successive strands, so
// the threads start far apart and each first touches (and the kernel zeroes) its own part of the
// new memory, instead of all waiting on the same huge page.
void takeBlocks(ExpansionWork &work)
{
    const std::size_t blocks = work.outcomes.size();
    const std::size_t perStrand = (blocks + work.strands - 1) / work.strands;
    for (;;) {
        const std::size_t ticket = work.nextTicket.fetch_add(1, std::memory_order_relaxed);
        if (ticket >= perStrand * work.strands)
            break;
        const std::size_t block = ticket % work.strands * perStrand + ticket / work.strands;
        if (block >= blocks)
            continue; // the last strand is shorter
        const std::size_t begin = block * kBlockRecords;
        expandBlock(work, begin, std::min(begin + kBlockRecords, work.total), work.outcomes[block]);
    }
    work.done.count_down();
}

} // namespace

unsigned defaultThreads()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cores = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = CPU_COUNT(&allowed);
    if (cores <= 0)
        cores = int(std::thread::hardware_concurrency());
    return std::clamp(unsigned(std::max(cores, 1)), 1u, kMostThreads);
}

bool expand(tabledata::Bytes stars, tabledata::Bytes dsos, tabledata::Bytes strings, const ofdate::Context &context,
            unsigned threads, tabledata::StarRecords &starRecords, tabledata::DsoRecords &dsoRecords,
            std::string &error)
{
    error.clear();
    tabledata::Layout layout;
    if (!tabledata::readLayout(stars, dsos, strings, layout, error)) {
        tabledata::emptyTables(starRecords, dsoRecords);
        return false;
    }
    // The records stay uninitialised until their block writes them (see RecordAllocator).
    starRecords.clear();
    dsoRecords.clear();
    starRecords.resize(layout.starCount + 1);
    dsoRecords.resize(layout.dsoCount + 1);
    starRecords.back() = velnorcat_star{};
    dsoRecords.back() = velnorcat_dso{};

    const std::size_t total = layout.starCount + layout.dsoCount;
    const std::size_t wanted = std::clamp<std::size_t>(
            std::min<std::size_t>(std::max(threads, 1u), total / kFewestRecordsPerThread), 1, kMostThreads);
    const auto shared = std::make_shared<ExpansionWork>(layout, context, std::ptrdiff_t(wanted));
    ExpansionWork &work = *shared;
    work.stars = starRecords.data();
    work.dsos = dsoRecords.data();
    work.total = total;
    work.outcomes.resize((total + kBlockRecords - 1) / kBlockRecords);
    work.strands = wanted;
    // The helpers are detached: the call returns when the last block is done, not when the last
    // thread has finished exiting (freeing a thread's stack costs as much as some blocks).
    std::size_t started = 1;
    for (; started < wanted; ++started) {
        try {
            std::thread([shared] { takeBlocks(*shared); }).detach();
        } catch (const std::system_error &) {
            break; // no more threads: the ones running take the remaining blocks
        }
    }
    work.done.count_down(std::ptrdiff_t(wanted - started)); // the threads that could not start
    takeBlocks(work);
    work.done.wait();

    std::size_t badStar = kNoBadRecord, badDso = kNoBadRecord;
    for (const BlockOutcome &outcome : work.outcomes) {
        badStar = std::min(badStar, outcome.badStar);
        badDso = std::min(badDso, outcome.badDso);
    }
    if (badStar == kNoBadRecord && badDso == kNoBadRecord)
        return true;
    error = badStar != kNoBadRecord ? tabledata::badRecordMessage("STAR", badStar)
                                    : tabledata::badRecordMessage("DSO_", badDso);
    tabledata::emptyTables(starRecords, dsoRecords);
    return false;
}

} // namespace velnorcat::expansion
