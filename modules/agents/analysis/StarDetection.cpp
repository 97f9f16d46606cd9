/*
 * Finds the stars of a frame in stages, each handing its result to the next. estimateBackground
 * makes a mesh of level and noise, detectRuns marks the pixels above it as runs, groupRuns joins
 * touching runs, and splitGroups cuts each group into candidates. Candidates can then be thinned
 * and have their radii limited before measureCandidates turns each into a DetectedStar with a
 * width or a reason for rejection. Stars and candidates are matched by index from there on, so the
 * candidate list must not be reordered between measureCandidates and rejectBlended. collectField
 * sorts the outcome into accepted and rejected stars.
 */
#include "modules/agents/analysis/StarDetection.h"

#include "image/Parallel.h"

#include <velnor.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace velnor::agents::stars {

namespace {

// More runs of detected pixels than this is not a star field (a flat, a bright nebula filling
// the frame, a detection level far too low): the search stops with a reason.
constexpr int64_t maxRuns = int64_t(1) << 22;
// A star's centroid lies within this of its brightest pixel's centre, pixels.
constexpr double maxCentroidShiftPixels = 2.0;

// A 3 x 3 median over the mesh. Beyond its border the mesh is carried on in a straight line
// (the value mirrored about the border cell), so that a gradient survives the filter there too.
std::vector<float> medianFiltered(const std::vector<float> &grid, int cellsX, int cellsY)
{
    std::vector<float> out(grid.size());
    std::vector<float> around;
    for (int cy = 0; cy < cellsY; ++cy)
        for (int cx = 0; cx < cellsX; ++cx) {
            auto at = [&](int x, int y) {
                return grid[size_t(y) * cellsX + x];
            };
            // Cells 10, 20, 30 give 2 * 10 - 20 = 0 to the left of the first one. The median of 0,
            // 10, 20 is then 10, so the slope is kept at the border. A mesh one cell wide has no
            // slope to carry on and repeats its value.
            auto along = [&](int x, int y) -> float { // x may lie outside, y inside
                if (x >= 0 && x < cellsX)
                    return at(x, y);
                return cellsX == 1 ? at(cx, y) : 2 * at(cx, y) - at(2 * cx - x, y);
            };
            // Rows outside the mesh are mirrored from values that along() has already extended
            // sideways, so a corner cell gets all nine values too.
            auto value = [&](int x, int y) -> float {
                if (y >= 0 && y < cellsY)
                    return along(x, y);
                return cellsY == 1 ? along(x, cy) : 2 * along(x, cy) - along(x, 2 * cy - y);
            };
            around.clear();
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    around.push_back(value(cx + dx, cy + dy));
            out[size_t(cy) * cellsX + cx] = medianOf(around);
        }
    return out;
}

// Union-find lookup for groupRuns. Each step points a node at its grandparent, which shortens the
// chain for later lookups without recursion. A root is its own parent.
int findRoot(std::vector<int> &parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// The pixels of one detection in a box of the frame: luminance above the background, the
// largest sample, and which pixels belong to it.
struct Patch
{
    // The box's corner in frame coordinates; the vectors hold w x h entries, row after row.
    int x0 = 0, y0 = 0, w = 0, h = 0;
    std::vector<float> value, top;
    // Takes frame coordinates, not patch coordinates. The way back is x0 + i % w and y0 + i / w,
    // as candidate() does it.
    int index(int x, int y) const { return (y - y0) * w + (x - x0); }
};

// Deblending by the saddles between peaks. The group's pixels are taken from the brightest
// down and joined to what they touch (union-find); where a pixel joins two parts, the part with
// the lower peak ends there, at its saddle. It is a star of its own when its peak rises
// `prominence` above the saddle and it holds deblendContrast of the group's flux; otherwise it
// is a bump of the brighter part and joins it. What remains at the end is the brightest star.
class Deblender
{
public:
    // `strong`: the level above which a pixel counts towards telling a star from a lone bright
    // pixel.
    Deblender(const Patch &patch, double prominence, double contrast, double strong)
        : patch_(patch)
        , prominence_(prominence)
        , contrast_(contrast)
        , strong_(strong)
    {}

    // Returns the stars in the order in which they end at a saddle, the brightest last. `pixels`
    // are patch indices; an empty list gives no stars.
    std::vector<Candidate> run(const std::vector<int> &pixels, const BackgroundMesh &mesh)
    {
        std::vector<int> order = pixels;
        std::sort(order.begin(), order.end(),
                  [&](int a, int b) { return patch_.value[size_t(a)] > patch_.value[size_t(b)]; });
        // The flux of the whole group is the yardstick for the contrast test, so it has to be
        // known before the first saddle is met.
        double total = 0;
        for (int i : pixels)
            total += patch_.value[size_t(i)];
        const size_t area = size_t(patch_.w) * patch_.h;
        part_.assign(area, -1);
        parts_.clear();
        std::vector<Candidate> stars;
        for (int i : order) {
            const float v = patch_.value[size_t(i)];
            const int x = i % patch_.w, y = i / patch_.w;
            // `main` becomes the touched part with the highest peak. The eight neighbours can
            // belong to at most eight different parts, hence the size of `touching`.
            int main = -1;
            int touching[8];
            int count = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= patch_.w || ny >= patch_.h)
                        continue;
                    const int n = part_[size_t(ny) * patch_.w + nx];
                    if (n < 0)
                        continue;
                    const int root = find(n);
                    if (std::find(touching, touching + count, root) != touching + count)
                        continue;
                    touching[count++] = root;
                    if (main < 0 || parts_[size_t(root)].peak > parts_[size_t(main)].peak)
                        main = root;
                }
            // Nothing brighter touches this pixel, so it is a local peak and starts a part. As
            // pixels come in falling order, its value remains the part's peak. Flux and counts
            // start at zero because add() below counts the pixel itself.
            if (main < 0) {
                main = int(parts_.size());
                parts_.push_back(Part{main, x, y, x, y, v, i, 0, 0, 0, 0, 0});
            }
            for (int k = 0; k < count; ++k) {
                const int other = touching[k];
                if (other == main)
                    continue;
                // With a peak of 40, a saddle at 25 and a prominence of 10, the part rises 15 and
                // passes the first test; at a saddle of 35 it rises only 5 and is absorbed. The
                // reference stays valid in this loop, since parts_ grows only when no part was
                // touched.
                const Part &o = parts_[size_t(other)];
                // A star of its own keeps its pixels to itself: the brighter part neither grows
                // by them nor counts them (a hot pixel beside a faint star stays a lone pixel).
                const bool star = o.peak - v >= prominence_ && o.flux >= contrast_ * total;
                if (star)
                    stars.push_back(candidate(o, mesh));
                // The parts are linked even when the fainter one is a star of its own. Lower
                // pixels around that star therefore go to the brighter part, and the star is not
                // reported a second time.
                join(main, other, !star);
            }
            add(main, i);
        }
        // The pixels of a group touch by sides or corners, so by now its parts have merged under
        // one root. That last part is reported without a prominence or contrast test: a group
        // yields at least one star.
        if (!parts_.empty())
            stars.push_back(candidate(parts_[size_t(find(part_[size_t(order.front())]))], mesh));
        return stars;
    }

private:
    struct Part
    {
        // Index into parts_; a part that has not been joined to another holds its own index.
        int parent;
        int x0, y0, x1, y1; // box, patch coordinates
        float peak;
        int peakIndex;
        double flux;
        // The largest value of Patch::top in the part and the number of pixels exactly equal to
        // it. measureCandidates uses the pair to recognise a flat, saturated top.
        float topSample;
        int atTop;
        int pixels;
        int strong; // pixels above the strong level
    };

    // The same shortening of chains as in findRoot, on the parents kept inside parts_.
    int find(int i)
    {
        while (parts_[size_t(i)].parent != i) {
            parts_[size_t(i)].parent = parts_[size_t(parts_[size_t(i)].parent)].parent;
            i = parts_[size_t(i)].parent;
        }
        return i;
    }

    // `part` must be a root, otherwise the sums would go to a part that is no longer read.
    void add(int part, int i)
    {
        Part &p = parts_[size_t(part)];
        part_[size_t(i)] = part;
        const int x = i % patch_.w, y = i / patch_.w;
        p.x0 = std::min(p.x0, x);
        p.x1 = std::max(p.x1, x);
        p.y0 = std::min(p.y0, y);
        p.y1 = std::max(p.y1, y);
        p.flux += patch_.value[size_t(i)];
        p.pixels += 1;
        p.strong += patch_.value[size_t(i)] >= strong_ ? 1 : 0;
        const float top = patch_.top[size_t(i)];
        // atTop == 0 marks a part without pixels, so the first pixel sets the top sample whatever
        // its value.
        if (top > p.topSample || p.atTop == 0) {
            p.topSample = top;
            p.atTop = 1;
        } else if (top == p.topSample) {
            ++p.atTop;
        }
    }

    // `main` has the higher or an equal peak, chosen so in run(), which is why peak and peakIndex
    // are left as they are. Without `withPixels` only the link is made, and the totals of `main`
    // do not change.
    void join(int main, int other, bool withPixels)
    {
        parts_[size_t(other)].parent = main;
        if (!withPixels)
            return;
        Part &m = parts_[size_t(main)];
        const Part &o = parts_[size_t(other)];
        m.x0 = std::min(m.x0, o.x0);
        m.x1 = std::max(m.x1, o.x1);
        m.y0 = std::min(m.y0, o.y0);
        m.y1 = std::max(m.y1, o.y1);
        m.flux += o.flux;
        m.pixels += o.pixels;
        m.strong += o.strong;
        // A higher top replaces the count, an equal one adds to it: 3 pixels at 60000 joined with
        // 2 at 60000 make 5, while 2 at 50000 would add nothing.
        if (o.topSample > m.topSample) {
            m.topSample = o.topSample;
            m.atTop = o.atTop;
        } else if (o.topSample == m.topSample) {
            m.atTop += o.atTop;
        }
    }

    Candidate candidate(const Part &p, const BackgroundMesh &mesh) const
    {
        Candidate c;
        c.pixels = p.pixels;
        c.strongPixels = p.strong;
        c.topSample = p.topSample;
        c.atTop = p.atTop;
        c.peakX = patch_.x0 + p.peakIndex % patch_.w;
        c.peakY = patch_.y0 + p.peakIndex / patch_.w;
        c.peak = p.peak;
        // The longer side of the part's box in pixels, later the measure of whether an HFD is
        // believable.
        c.extent = std::max(p.x1 - p.x0, p.y1 - p.y0) + 1;
        // An extent of 9 asks for 9 / 2 + 2 = 6 pixels, which is then held between the two limits.
        // limitMeasureRadii may reduce it further.
        c.radius = std::clamp(c.extent / 2 + 2, minMeasureRadius, maxMeasureRadius);
        mesh.row(c.peakY, &c.level, &c.noise, c.peakX, 1);
        return c;
    }

    const Patch &patch_;
    double prominence_, contrast_, strong_;
    std::vector<int> part_; // per patch pixel: its part, -1 before it is taken
    std::vector<Part> parts_;
};

} // namespace

// Reorders `v` and needs at least one value. For an even count it averages the two middle values:
// nth_element leaves the smaller ones in front of `mid`, so their maximum is the lower middle one.
// With 1, 2, 3, 4 this gives (3 + 2) / 2 = 2.5.
float medianOf(std::vector<float> &v)
{
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(mid), v.end());
    float m = v[mid];
    if (v.size() % 2 == 0)
        m = (m + *std::max_element(v.begin(), v.begin() + ptrdiff_t(mid))) / 2;
    return m;
}

// Median and 1.4826 x MAD, clipped (see the header).
std::pair<float, float> clippedLevel(std::vector<float> &values, std::vector<float> &scratch)
{
    // These are the results for an empty input. `values` is reordered and loses its outliers, so a
    // caller must not count on its contents afterwards.
    float level = 0, noise = float(minNoise);
    for (int round = 0; round < 3 && !values.empty(); ++round) {
        level = medianOf(values);
        scratch.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            scratch[i] = std::abs(values[i] - level);
        // A cell of equal values has a MAD of 0; the floor keeps the noise positive, as it is
        // later a divisor and a threshold.
        noise = std::max(float(1.4826 * medianOf(scratch)), float(minNoise));
        const size_t before = values.size();
        // With a level of 100 and a noise of 4, values outside 88 to 112 are dropped and the next
        // round starts from the rest. This keeps stars in the cell from lifting the background.
        // When nothing is dropped, another round would give the same numbers.
        std::erase_if(values, [&](float v) { return std::abs(v - level) > 3 * noise; });
        if (values.size() == before)
            break;
    }
    return {level, noise};
}

// The last cell may be cut off by the frame's edge. With cells of 64 pixels and a size of 100,
// cell 1 covers 64 to 100 and its centre is 82, not 96.
double BackgroundMesh::centre(int c, int size) const
{
    return (double(c) * cell + std::min(double(c + 1) * cell, double(size))) / 2;
}

// Finds the two cells whose centres are used for a position and the weight of the second one. A
// single cell has no neighbour, so both indices are 0 and the weight is 0.
void BackgroundMesh::axis(double position, int cells, int size, int &c0, int &c1, float &w) const
{
    if (cells == 1) {
        c0 = c1 = 0;
        w = 0;
        return;
    }
    c0 = std::clamp(int(std::floor(position / cell - 0.5)), 0, cells - 2);
    // The last cell's centre may sit nearer than a whole cell: step back when past it.
    if (c0 < cells - 2 && position >= centre(c0 + 1, size))
        ++c0;
    c1 = c0 + 1;
    const double a = centre(c0, size), b = centre(c1, size);
    // Before the first centre or past the last one the weight leaves 0 to 1 and the line through
    // the two cells is extended. With centres at 32 and 82, position 0.5 gives (0.5 - 32) / 50 =
    // -0.63.
    w = float((position - a) / (b - a));
}

// Interpolates between four cells for `count` pixels of row y, starting at column `from`. The
// columns must lie inside the frame, as they index x0, x1 and wx, which estimateBackground fills
// last.
void BackgroundMesh::row(int y, float *levelOut, float *noiseOut, int from, int count) const
{
    int y0, y1;
    float wy;
    // Pixel centres lie at half coordinates, the same convention as in the column tables and in
    // detectedOf.
    axis(y + 0.5, cellsY, height, y0, y1, wy);
    const float *l0 = &level[size_t(y0) * cellsX], *l1 = &level[size_t(y1) * cellsX];
    const float *n0 = &noise[size_t(y0) * cellsX], *n1 = &noise[size_t(y1) * cellsX];
    for (int i = 0; i < count; ++i) {
        const int x = from + i;
        const int a = x0[size_t(x)], b = x1[size_t(x)];
        const float w = wx[size_t(x)];
        const float top = l0[a] + (l0[b] - l0[a]) * w, bottom = l1[a] + (l1[b] - l1[a]) * w;
        levelOut[i] = top + (bottom - top) * wy;
        const float ntop = n0[a] + (n0[b] - n0[a]) * w, nbottom = n1[a] + (n1[b] - n1[a]) * w;
        // Extrapolated noise stays positive.
        noiseOut[i] = std::max(ntop + (nbottom - ntop) * wy, float(minNoise));
    }
}

BackgroundMesh estimateBackground(const RawFrameView &f, int cellPixels)
{
    BackgroundMesh m;
    // Cells smaller than 8 pixels are not accepted, which also rules out a division by zero below.
    m.cell = std::max(cellPixels, 8);
    m.width = f.width;
    m.height = f.height;
    // Rounded up so that a partial cell covers the remainder: a width of 100 with cells of 64
    // gives (100 + 63) / 64 = 2.
    m.cellsX = (f.width + m.cell - 1) / m.cell;
    m.cellsY = (f.height + m.cell - 1) / m.cell;
    m.level.assign(size_t(m.cellsX) * m.cellsY, 0);
    m.noise.assign(m.level.size(), float(minNoise));
    // The work is divided by rows of cells. Each one writes only its own entries of level and
    // noise, and the buffers belong to the worker, so no lock is needed.
    parallelFor(m.cellsY, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> band, values, scratch;
        for (int64_t cy = begin; cy < end; ++cy) {
            const int y0 = int(cy) * m.cell, rows = std::min(m.cell, f.height - y0);
            // A whole band of rows is loaded once and then cut into cells, instead of loading each
            // row again for every cell.
            band.resize(size_t(rows) * f.width);
            for (int r = 0; r < rows; ++r)
                f.load(y0 + r, 0, f.width, &band[size_t(r) * f.width], nullptr);
            for (int cx = 0; cx < m.cellsX; ++cx) {
                const int x0 = cx * m.cell, columns = std::min(m.cell, f.width - x0);
                values.clear();
                for (int r = 0; r < rows; ++r)
                    values.insert(values.end(), &band[size_t(r) * f.width + x0],
                                  &band[size_t(r) * f.width + x0 + columns]);
                const auto [level, noise] = clippedLevel(values, scratch);
                m.level[size_t(cy) * m.cellsX + cx] = level;
                m.noise[size_t(cy) * m.cellsX + cx] = noise;
            }
        }
    });
    // The filter reads neighbouring cells, so it can only run once the whole mesh is filled. It
    // replaces a cell lifted by a bright object with a value typical of its surroundings.
    m.level = medianFiltered(m.level, m.cellsX, m.cellsY);
    m.noise = medianFiltered(m.noise, m.cellsX, m.cellsY);
    // The horizontal cells and weights are the same for every row, so they are worked out once
    // here; row() computes only the vertical weight.
    m.x0.resize(size_t(f.width));
    m.x1.resize(size_t(f.width));
    m.wx.resize(size_t(f.width));
    for (int x = 0; x < f.width; ++x)
        m.axis(x + 0.5, m.cellsX, f.width, m.x0[size_t(x)], m.x1[size_t(x)], m.wx[size_t(x)]);
    return m;
}

DetectionRuns detectRuns(const RawFrameView &f, const BackgroundMesh &mesh, double detectionSigma)
{
    std::vector<std::vector<Run>> rowRuns(size_t(f.height));
    std::atomic<int64_t> runCount{0};
    // The test is made on the mean of nine pixels, whose noise is a third of a single pixel's when
    // the pixels are independent. With a detectionSigma of 5 and a noise of 12, the mean must
    // exceed the level by more than 20.
    const double k = detectionSigma / 3.0;
    // The first and last rows are left out because the 3 x 3 box would reach outside the frame.
    // Index 0 stands for row 1.
    parallelFor(f.height - 2, 16, [&](int64_t begin, int64_t end) {
        std::vector<float> rows[3], columnSums(size_t(f.width)), level(size_t(f.width)), noise(size_t(f.width));
        for (auto &r : rows)
            r.resize(size_t(f.width));
        const int first = int(begin) + 1, last = int(end); // rows [first, last]
        f.load(first - 1, 0, f.width, rows[0].data(), nullptr);
        f.load(first, 0, f.width, rows[1].data(), nullptr);
        for (int y = first; y <= last; ++y) {
            // The three buffers are used in turn. For y = first the new row goes to buffer 2, one
            // row later to buffer 0, overwriting the row no longer needed. The index must agree
            // with the one of `below`.
            f.load(y + 1, 0, f.width, rows[(y + 1 - first + 1) % 3].data(), nullptr);
            const float *above = rows[(y - first) % 3].data(), *here = rows[(y - first + 1) % 3].data(),
                        *below = rows[(y - first + 2) % 3].data();
            // Sums of three rows per column, so each mean needs only three more additions.
            for (int x = 0; x < f.width; ++x)
                columnSums[size_t(x)] = above[x] + here[x] + below[x];
            mesh.row(y, level.data(), noise.data(), 0, f.width);
            std::vector<Run> &runs = rowRuns[size_t(y)];
            int start = -1;
            for (int x = 1; x < f.width - 1; ++x) {
                const float mean = (columnSums[size_t(x) - 1] + columnSums[size_t(x)] + columnSums[size_t(x) + 1]) / 9;
                const bool detected = mean - level[size_t(x)] > k * noise[size_t(x)];
                if (detected && start < 0)
                    start = x;
                if (!detected && start >= 0) {
                    runs.push_back({y, start, x - 1});
                    start = -1;
                }
            }
            // A run still open at the end of the row stops at width - 2, the last column tested.
            if (start >= 0)
                runs.push_back({y, start, f.width - 2});
            // The counter is shared by all workers, so each one gives up at its next row after the
            // limit has been passed.
            if (runCount.fetch_add(int64_t(runs.size())) > maxRuns)
                return;
        }
    });
    DetectionRuns detection;
    // Some rows may have been skipped, so the partial result is not returned. rowStart stays empty
    // in this case, and groupRuns indexes it: tooMany has to be looked at before calling it.
    if (runCount.load() > maxRuns) {
        detection.tooMany = true;
        return detection;
    }
    std::vector<Run> &runs = detection.runs;
    std::vector<int> &rowStart = detection.rowStart;
    // The runs of row y are those from rowStart[y] up to, not including, rowStart[y + 1]. The
    // extra entry at the end makes this hold for the last row too.
    rowStart.assign(size_t(f.height) + 1, 0);
    runs.reserve(size_t(runCount.load()));
    // Copied in row order, so the list is sorted by row and column however the workers were
    // scheduled.
    for (int y = 0; y < f.height; ++y) {
        rowStart[size_t(y)] = int(runs.size());
        runs.insert(runs.end(), rowRuns[size_t(y)].begin(), rowRuns[size_t(y)].end());
        // Swapping with an empty vector releases the row's memory at once; clear() would keep it.
        std::vector<Run>().swap(rowRuns[size_t(y)]);
    }
    rowStart[size_t(f.height)] = int(runs.size());
    return detection;
}

std::vector<Group> groupRuns(const DetectionRuns &detection, int height, int minPixels)
{
    const std::vector<Run> &runs = detection.runs;
    const std::vector<int> &rowStart = detection.rowStart;
    std::vector<int> parent(runs.size());
    for (size_t i = 0; i < parent.size(); ++i)
        parent[i] = int(i);
    // Compares each row with the one above. Runs are sorted by column in both, so `a` only moves
    // forward within a row.
    for (int y = 1; y < height; ++y) {
        int a = rowStart[size_t(y) - 1];
        const int aEnd = rowStart[size_t(y)];
        for (int b = rowStart[size_t(y)]; b < rowStart[size_t(y) + 1]; ++b) {
            // Runs that touch only at a corner count as connected. An upper run ending at 5 meets
            // a lower one starting at 6, since 5 + 1 < 6 is false; one starting at 7 is not
            // reached.
            while (a < aEnd && runs[size_t(a)].x1 + 1 < runs[size_t(b)].x0)
                ++a;
            // Starts from `a` without moving it, because one long upper run can touch several runs
            // below.
            for (int c = a; c < aEnd && runs[size_t(c)].x0 <= runs[size_t(b)].x1 + 1; ++c) {
                const int ra = findRoot(parent, c), rb = findRoot(parent, b);
                // The smaller index becomes the root, so a group's root is its first run and the
                // result does not depend on the order of the joins.
                if (ra != rb)
                    parent[size_t(std::max(ra, rb))] = std::min(ra, rb);
            }
        }
    }
    std::vector<Group> groups;
    std::vector<int> groupOf(runs.size(), -1);
    for (size_t i = 0; i < runs.size(); ++i) {
        const int root = findRoot(parent, int(i));
        if (groupOf[size_t(root)] < 0) {
            groupOf[size_t(root)] = int(groups.size());
            groups.emplace_back();
        }
        Group &g = groups[size_t(groupOf[size_t(root)])];
        const Run &r = runs[i];
        g.runs.push_back(int(i));
        g.pixels += r.x1 - r.x0 + 1;
        g.x0 = std::min(g.x0, r.x0);
        g.x1 = std::max(g.x1, r.x1);
        g.y0 = std::min(g.y0, r.y);
        g.y1 = std::max(g.y1, r.y);
    }
    // The size is tested only now, as a group's pixel count is complete only after all its runs
    // have been added.
    std::erase_if(groups, [&](const Group &g) { return g.pixels < minPixels; });
    return groups;
}

std::vector<Candidate> splitGroups(const RawFrameView &f, const BackgroundMesh &mesh, const DetectionRuns &detection,
                                   const std::vector<Group> &groups, const SplitParameters &p)
{
    const std::vector<Run> &runs = detection.runs;
    // One slot per group lets the workers write without a lock, and joining the slots at the end
    // keeps the order of the groups.
    std::vector<std::vector<Candidate>> perGroup(groups.size());
    parallelFor(int64_t(groups.size()), 8, [&](int64_t begin, int64_t end) {
        std::vector<float> level, noise;
        for (int64_t gi = begin; gi < end; ++gi) {
            const Group &g = groups[size_t(gi)];
            Patch patch;
            patch.x0 = g.x0;
            patch.y0 = g.y0;
            patch.w = g.x1 - g.x0 + 1;
            patch.h = g.y1 - g.y0 + 1;
            const bool tooLarge = g.pixels > p.maxBlobPixels;
            if (tooLarge) {
                // Not cut into parts: reported once, at its brightest pixel.
                Candidate c;
                // The flag has to be tested before the candidate's radius or extent is used, since
                // neither is set on this path.
                c.tooLarge = true;
                c.pixels = int(std::min<int64_t>(g.pixels, std::numeric_limits<int>::max()));
                // One row of the box is enough here. The full patch is not allocated, which
                // matters for a group that may span the whole frame.
                std::vector<float> lum(size_t(patch.w)), top(size_t(patch.w));
                level.resize(size_t(patch.w));
                noise.resize(size_t(patch.w));
                // The lowest possible start lets the first pixel win even when it lies below the
                // background, which can happen because detection tests the mean of nine pixels.
                c.peak = -std::numeric_limits<float>::max();
                for (int ri : g.runs) {
                    const Run &r = runs[size_t(ri)];
                    f.load(r.y, r.x0, r.x1 - r.x0 + 1, lum.data(), top.data());
                    mesh.row(r.y, level.data(), noise.data(), r.x0, r.x1 - r.x0 + 1);
                    for (int x = r.x0; x <= r.x1; ++x) {
                        const float v = lum[size_t(x - r.x0)] - level[size_t(x - r.x0)];
                        if (v > c.peak) {
                            c.peak = v;
                            c.peakX = x;
                            c.peakY = r.y;
                            c.level = level[size_t(x - r.x0)];
                            c.noise = noise[size_t(x - r.x0)];
                        }
                        c.topSample = std::max(c.topSample, top[size_t(x - r.x0)]);
                    }
                }
                perGroup[size_t(gi)].push_back(c);
                continue;
            }
            const size_t area = size_t(patch.w) * patch.h;
            // Pixels of the box outside the group's runs stay 0 and are not listed in `pixels`, so
            // the deblender does not visit them.
            patch.value.assign(area, 0);
            patch.top.assign(area, 0);
            level.resize(size_t(patch.w));
            noise.resize(size_t(patch.w));
            std::vector<int> pixels;
            pixels.reserve(size_t(g.pixels));
            for (int ri : g.runs) {
                const Run &r = runs[size_t(ri)];
                const int n = r.x1 - r.x0 + 1;
                const int at = patch.index(r.x0, r.y);
                // Loads the raw luminance straight into the patch; the loop below then subtracts
                // the background in place.
                f.load(r.y, r.x0, n, &patch.value[size_t(at)], &patch.top[size_t(at)]);
                mesh.row(r.y, level.data(), noise.data(), r.x0, n);
                for (int i = 0; i < n; ++i) {
                    patch.value[size_t(at + i)] -= level[size_t(i)];
                    pixels.push_back(at + i);
                }
            }
            // The noise at the group's peak sets how far a part must rise to be a star.
            int peakIndex = pixels.front();
            for (int i : pixels)
                if (patch.value[size_t(i)] > patch.value[size_t(peakIndex)])
                    peakIndex = i;
            float peakLevel = 0, peakNoise = float(minNoise);
            mesh.row(patch.y0 + peakIndex / patch.w, &peakLevel, &peakNoise, patch.x0 + peakIndex % patch.w, 1);
            // Both thresholds follow the noise at the peak: with a detectionSigma of 5 and a noise
            // of 12, a part must rise 60 above its saddle.
            Deblender deblender(patch, p.detectionSigma * peakNoise, p.deblendContrast, loneLevelSigma * peakNoise);
            std::vector<Candidate> parts = deblender.run(pixels, mesh);
            perGroup[size_t(gi)].insert(perGroup[size_t(gi)].end(), parts.begin(), parts.end());
        }
    });

    std::vector<Candidate> candidates;
    for (std::vector<Candidate> &c : perGroup)
        candidates.insert(candidates.end(), c.begin(), c.end());
    return candidates;
}

// A first description from the brightest pixel alone. Its position is that pixel's centre, and its
// SNR is peak over noise. measureCandidates replaces them where the measurement succeeds, and they
// remain for stars that are rejected earlier.
DetectedStar detectedOf(const Candidate &c)
{
    DetectedStar s;
    s.x = c.peakX + 0.5;
    s.y = c.peakY + 0.5;
    s.peak = c.peak;
    s.background = c.level;
    s.noise = c.noise;
    s.snr = c.peak / std::max(double(c.noise), minNoise);
    return s;
}

// Takes the lone pixels out of `candidates` and returns them as rejected stars. They no longer
// take up places in keepBrightest or shrink radii in limitMeasureRadii when those run afterwards.
std::vector<DetectedStar> rejectLonePixels(std::vector<Candidate> &candidates, int width, int height)
{
    std::vector<DetectedStar> lone;
    std::erase_if(candidates, [&](const Candidate &c) {
        // Bright, yet alone: a faint star with a single pixel above that level is left to the
        // measurement (its reason is its low SNR).
        if (c.tooLarge || c.strongPixels > 1 || c.peak < 2 * loneLevelSigma * c.noise)
            return false;
        DetectedStar s = detectedOf(c);
        // These stars skip measureCandidates, so their edge distance is filled in here.
        s.edgeDistance = std::min({s.x, s.y, width - s.x, height - s.y});
        s.rejection = StarRejection::TooNarrow;
        s.reason = rejectionText(StarRejection::TooNarrow) +
                   QStringLiteral(" (one bright pixel: a hot pixel or a cosmic ray)");
        lone.push_back(std::move(s));
        return true;
    });
    return lone;
}

// Leaves the candidates sorted by falling peak, even when none is cut, and returns how many were
// dropped: 500 candidates with a limit of 200 return 300. A negative limit counts as 0.
int keepBrightest(std::vector<Candidate> &candidates, int maxStars)
{
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.peak > b.peak; });
    if (int(candidates.size()) <= maxStars)
        return 0;
    const int cut = int(candidates.size()) - std::max(maxStars, 0);
    candidates.resize(size_t(std::max(maxStars, 0)));
    return cut;
}

// Compares every pair, so the time grows with the square of the count; cutting the list with
// keepBrightest first keeps that bounded.
void limitMeasureRadii(std::vector<Candidate> &candidates)
{
    const size_t n = candidates.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            if (i == j)
                continue;
            const double d =
                    std::hypot(candidates[i].peakX - candidates[j].peakX, candidates[i].peakY - candidates[j].peakY);
            // Half the distance keeps two apertures from overlapping: peaks 11 pixels apart allow
            // a radius of 5. The floor of 2 wins for close pairs, so at 3 pixels apart they still
            // overlap. A radius is never enlarged by its neighbours.
            candidates[i].radius = std::min(candidates[i].radius, std::max(2, int(d / 2)));
        }
}

std::vector<DetectedStar> measureCandidates(const RawFrameView &f, const std::vector<Candidate> &candidates,
                                            const MeasureParameters &p)
{
    const size_t n = candidates.size();
    // Without a level from the caller, the frame's topValue counts as saturation.
    const double saturation = p.saturationLevel > 0 ? p.saturationLevel : f.topValue;
    std::vector<DetectedStar> stars(n);
    parallelFor(int64_t(n), 16, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const Candidate &c = candidates[size_t(i)];
            DetectedStar &s = stars[size_t(i)];
            s = detectedOf(c);
            // The second test catches a sensor that clips below the top value. With a topValue of
            // 65535 and flatTopPixels of 4, five pixels at exactly 60000 count as saturated; the
            // same plateau at 20000 does not, being under half.
            s.saturated = c.topSample >= saturation ||
                          (p.flatTopPixels > 0 && c.atTop >= p.flatTopPixels && c.topSample >= f.topValue / 2);
            auto reject = [&](StarRejection why, const QString &detail = {}) {
                s.rejection = why;
                s.reason = detail.isEmpty() ? rejectionText(why)
                                            : rejectionText(why) + QStringLiteral(" (") + detail + u')';
            };
            // Reads the position at the time of the call, so it is evaluated again after the
            // centroid has moved the star.
            auto edgeDistance = [&] {
                return std::min({s.x, s.y, f.width - s.x, f.height - s.y});
            };
            // Handled before any measurement, because such a candidate has no radius of its own.
            if (c.tooLarge) {
                s.edgeDistance = edgeDistance();
                reject(StarRejection::TooLarge, QStringLiteral("%1 pixels: not a star").arg(c.pixels));
                continue;
            }
            // The centroid first; the width (the costly part, whose aperture may grow eightfold)
            // only for what can still be a star.
            double x = s.x, y = s.y;
            velnor_frame_digest digest{};
            const int found =
                    velnor_selection_frame_digest(f.type, f.data, &x, &y, c.radius, f.width, f.height, &digest);
            // A centroid that ran off its brightest pixel climbed a brighter neighbour's flank
            // (a saturated star's brightest pixel is any of its flat top).
            const bool pulled = found == 0 && !s.saturated && std::hypot(x - s.x, y - s.y) > maxCentroidShiftPixels;
            // When the centroid is missing or was pulled away, the position and the SNR of the
            // brightest pixel stay.
            if (found == 0 && !pulled) {
                s.x = x;
                s.y = y;
                s.snr = digest.snr;
            }
            s.edgeDistance = edgeDistance();
            auto nearEdge = [&] {
                reject(StarRejection::NearEdge, pixelsText(s.edgeDistance) + QStringLiteral(" px"));
            };
            auto lowSnr = [&] {
                reject(StarRejection::LowSnr, QStringLiteral("%1").arg(s.snr, 0, 'f', 1));
            };
            // The first matching test gives the reason, so the order matters: a saturated star at
            // the edge is reported as saturated.
            if (s.saturated) {
                reject(StarRejection::Saturated);
                continue;
            }
            // A star inside the margin is turned away before the width is measured.
            if (s.edgeDistance < p.edgeMarginPixels) {
                nearEdge();
                continue;
            }
            if (pulled) {
                reject(StarRejection::Blended, QStringLiteral("its centroid runs to a brighter star"));
                continue;
            }
            if (found != 0) {
                // The library finds nothing 5 sigma above its ring (1), or no flux (2).
                if (s.edgeDistance < p.edgeMarginPixels + c.radius)
                    nearEdge();
                else if (found == 1)
                    lowSnr();
                else
                    reject(StarRejection::NotMeasured);
                continue;
            }
            if (s.snr < p.minSnr) {
                lowSnr();
                continue;
            }
            // Reached only by stars with a usable centroid and enough SNR; the aperture is centred
            // on that centroid.
            double fwhm = 0, hfd = 0, peak = 0;
            const int measured =
                    velnor_selection_psf(f.type, f.data, x, y, c.radius, f.width, f.height, &fwhm, &hfd, &peak);
            // The library's peak replaces the candidate's in the star only. rejectBlended compares
            // the peaks of the candidates, which all come from the same calculation.
            if (measured == 0) {
                s.hfd = hfd;
                s.fwhm = fwhm;
                s.peak = peak;
            }
            // The margin grows with the star's width: with a margin of 10 and an HFD of 4, a star
            // 13 pixels from the edge is rejected.
            if (measured == 3 || s.edgeDistance < p.edgeMarginPixels + s.hfd) {
                nearEdge(); // (3: no background ring inside the frame)
            } else if (measured == 4) {
                lowSnr(); // the brightest pixel under 3 sigma
            } else if (measured != 0) {
                reject(StarRejection::NotMeasured);
            } else if (s.hfd > 2.0 * c.extent + 2) {
                // The library's aperture grew into the noise: the width is not the star's.
                reject(StarRejection::NotMeasured, QStringLiteral("HFD %1 px, far wider than the star's %2 px")
                                                           .arg(pixelsText(s.hfd))
                                                           .arg(c.extent));
            } else if (s.hfd < p.minHfdPixels) {
                reject(StarRejection::TooNarrow,
                       QStringLiteral("HFD %1 px: a hot pixel or a cosmic ray").arg(pixelsText(s.hfd)));
            }
        }
    });
    return stars;
}

// `stars` and `candidates` must have the same length and order. Both stars of a pair can be
// rejected, as each is judged against the other.
void rejectBlended(std::vector<DetectedStar> &stars, const std::vector<Candidate> &candidates, const BlendParameters &p)
{
    // A neighbour's width is its HFD when that was measured and believable, else the size of its
    // detection.
    const size_t n = stars.size();
    std::vector<double> widths(n);
    for (size_t j = 0; j < n; ++j) {
        // The same limit by which measureCandidates rejects a width: an extent of 6 allows an HFD
        // up to 14.
        const bool believable = stars[j].hfd > 0 && stars[j].hfd <= 2.0 * candidates[j].extent + 2;
        widths[j] = believable ? stars[j].hfd : double(candidates[j].extent);
    }
    // The distance to the nearest disturbing neighbour, or -1 while there is none.
    std::vector<double> blendedWith(n, -1);
    for (size_t i = 0; i < n; ++i) {
        if (stars[i].rejection != StarRejection::None)
            continue;
        for (size_t j = 0; j < n; ++j) {
            // Neighbours rejected for other reasons still count, since a saturated star spoils the
            // measurement next to it just as well.
            if (i == j || stars[j].rejection == StarRejection::TooLarge)
                continue;
            // With a separation of 1 and widths of 4 and 6, stars 8 pixels apart are too close.
            // With a peakShare of 0.2, a peak of 30 beside one of 300 does not disturb the
            // brighter star (30 < 60), but the fainter one is rejected.
            const double d = std::hypot(stars[i].x - stars[j].x, stars[i].y - stars[j].y);
            if (d < p.separation * (widths[i] + widths[j]) && candidates[j].peak >= p.peakShare * candidates[i].peak &&
                (blendedWith[i] < 0 || d < blendedWith[i]))
                blendedWith[i] = d;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (blendedWith[i] < 0)
            continue;
        stars[i].rejection = StarRejection::Blended;
        stars[i].reason = rejectionText(StarRejection::Blended) +
                          QStringLiteral(" (a star %1 px away)").arg(pixelsText(blendedWith[i]));
    }
}

// Both lists are taken by value so that their stars, with their texts, can be moved into the
// field.
void collectField(StarField &field, std::vector<DetectedStar> stars, std::vector<DetectedStar> lone)
{
    for (DetectedStar &s : stars)
        (s.rejection == StarRejection::None ? field.stars : field.rejected).push_back(std::move(s));
    // Lone pixels come after the other rejected stars, brightest first; the others keep the order
    // of the candidates.
    std::sort(lone.begin(), lone.end(), [](const DetectedStar &a, const DetectedStar &b) { return a.peak > b.peak; });
    field.rejected.insert(field.rejected.end(), std::make_move_iterator(lone.begin()),
                          std::make_move_iterator(lone.end()));
    // Stable, so stars of equal SNR keep the order in which they were measured.
    std::stable_sort(field.stars.begin(), field.stars.end(),
                     [](const DetectedStar &a, const DetectedStar &b) { return a.snr > b.snr; });
}

// One decimal for the reason texts: 3.14159 becomes "3.1".
QString pixelsText(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace velnor::agents::stars
