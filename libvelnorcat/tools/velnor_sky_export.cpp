// velnor-sky-export: the simulated sky's stars (catalogue and fill stars) in a cone, or over the
// whole sky, as a FITS binary table with the columns RA and DEC (J2000, degrees) and MAG: the input
// astrometry.net's build-astrometry-index takes to make an index of the simulators' sky.
//
//   velnor-sky-export [--ra HOURS --dec DEGREES --radius DEGREES | --whole-sky]
//                     [--limit MAGNITUDE] [--no-fill] OUTPUT.fits
//
// The table is written under a temporary name in a private folder beside OUTPUT and renamed into
// place once complete, so a failure (bad arguments, a full disc) never leaves a partial file.
#include "velnorcat.h"

#include <fitsio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Serves both as the default limit and as the largest one accepted. 14 is exact in a float, so a
// typed 14 compares equal and passes.
constexpr float kFaintestLimit = 14.0f;
constexpr size_t kRowsPerWrite = 65536;

// NAN marks a coordinate that was not given, which lets parseArguments tell a missing option from
// a real 0.
struct ExportRequest
{
    bool wholeSky = false;
    double raHours = NAN, decDeg = NAN, radiusDeg = NAN;
    float limit = kFaintestLimit;
    bool fill = true;
    std::string output;
};

void printUsage(FILE *to)
{
    std::fprintf(to, "usage: velnor-sky-export [--ra HOURS --dec DEGREES --radius DEGREES | --whole-sky]\n"
                     "                         [--limit MAGNITUDE] [--no-fill] OUTPUT.fits\n"
                     "Writes the simulated sky's stars (catalogue stars, and fill stars from magnitude 9.5\n"
                     "unless --no-fill) brighter than MAGNITUDE (at most 14, the default) within the cone,\n"
                     "or over the whole sky, as a FITS table: RA, DEC (J2000, degrees), MAG.\n");
}

// Takes the text only if all of it is one finite number: "12.5" gives 12.5, while "12h", "" and
// "1e999" give nothing.
std::optional<double> parseNumber(const char *text)
{
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise be mistaken for this number's.
    errno = 0;
    const double value = std::strtod(text, &end);
    // "nan" and "inf" are valid to strtod but refused here; a NAN let through would look like an
    // option that was not given.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The request, or a message saying what is wrong with the arguments.
std::optional<ExportRequest> parseArguments(int argc, char **argv, std::string &error)
{
    ExportRequest request;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the following argument as the value and moves i past it, so the -5 in "--dec -5"
        // is not read as an unknown option. On failure it fills in the error and the caller only
        // has to return.
        const auto numberAfter = [&](double &target) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            const std::optional<double> value = parseNumber(argv[++i]);
            if (!value) {
                error = option + " needs a number, not \"" + argv[i] + "\"";
                return false;
            }
            target = *value;
            return true;
        };
        // numberAfter writes a double, so the limit is read here and narrowed to float only after
        // the range check.
        double limit = request.limit;
        if (option == "--ra") {
            if (!numberAfter(request.raHours))
                return std::nullopt;
        } else if (option == "--dec") {
            if (!numberAfter(request.decDeg))
                return std::nullopt;
        } else if (option == "--radius") {
            if (!numberAfter(request.radiusDeg))
                return std::nullopt;
        } else if (option == "--limit") {
            if (!numberAfter(limit))
                return std::nullopt;
            if (limit > kFaintestLimit) {
                // numberAfter has already advanced i, so argv[i] is now the value and no longer
                // the option.
                error = "the magnitude limit must be at most 14 (the fill stars end there), not " +
                        std::string(argv[i]);
                return std::nullopt;
            }
            request.limit = static_cast<float>(limit);
        } else if (option == "--whole-sky") {
            request.wholeSky = true;
        } else if (option == "--no-fill") {
            request.fill = false;
        } else if (option.size() > 1 && option[0] == '-') {
            // A lone "-" is too short to count as an option and is taken as the output name below.
            error = "unknown option " + option;
            return std::nullopt;
        } else if (request.output.empty()) {
            request.output = option;
        } else {
            error = "only one output file, not \"" + request.output + "\" and \"" + option + "\"";
            return std::nullopt;
        }
    }
    if (request.output.empty()) {
        error = "no output file";
        return std::nullopt;
    }
    // The checks between options wait until all arguments are read, so their order on the command
    // line does not matter.
    const bool anyCone = !std::isnan(request.raHours) || !std::isnan(request.decDeg) || !std::isnan(request.radiusDeg);
    if (request.wholeSky) {
        if (anyCone) {
            error = "--whole-sky takes no --ra, --dec or --radius";
            return std::nullopt;
        }
        return request;
    }
    // Beyond this point the three numbers are known to be set. The range checks below rely on it,
    // since every comparison with NAN is false and would let it through.
    if (std::isnan(request.raHours) || std::isnan(request.decDeg) || std::isnan(request.radiusDeg)) {
        error = "a cone needs --ra, --dec and --radius (or --whole-sky)";
        return std::nullopt;
    }
    if (request.radiusDeg <= 0 || request.radiusDeg > 180) {
        error = "the radius must be above 0 and at most 180 degrees";
        return std::nullopt;
    }
    if (request.decDeg < -90 || request.decDeg > 90) {
        error = "the declination must be within -90 .. 90 degrees";
        return std::nullopt;
    }
    if (request.raHours < 0 || request.raHours > 24) {
        error = "the right ascension must be within 0 .. 24 hours";
        return std::nullopt;
    }
    return request;
}

// The rows waiting to be written.
struct StarRows
{
    // Parallel columns: index i in all three vectors is the same star, and they are filled and
    // cleared together.
    std::vector<double> ra, dec;
    std::vector<float> mag;
};

// Keeps one CFITSIO status for its whole life. CFITSIO calls do nothing once the status is
// non-zero, so a run of calls can be checked once at its end and the first error is the one
// reported. The order is create, any number of writes, then close.
class FitsTableWriter
{
public:
    ~FitsTableWriter()
    {
        // Reached with an open file only when the export stops early. The close gets a status of
        // its own, because the earlier error would otherwise be passed into it.
        int ignored = 0;
        if (file_)
            fits_close_file(file_, &ignored);
    }

    bool create(const std::string &path, const ExportRequest &request)
    {
        char *names[] = {const_cast<char *>("RA"), const_cast<char *>("DEC"), const_cast<char *>("MAG")};
        // 1D is one double per row and 1E one float, matching the vectors of StarRows. The casts
        // are there because CFITSIO takes these arrays as non-const char pointers.
        char *formats[] = {const_cast<char *>("1D"), const_cast<char *>("1D"), const_cast<char *>("1E")};
        char *units[] = {const_cast<char *>("deg"), const_cast<char *>("deg"), const_cast<char *>("mag")};
        // A disc file by its plain name: no CFITSIO file-name syntax is read into the path.
        fits_create_diskfile(&file_, path.c_str(), &status_);
        // The table starts with 0 rows and grows as columns are written past its end, since the
        // number of stars is not known beforehand.
        fits_create_tbl(file_, BINARY_TBL, 0, 3, names, formats, units, "STARS", &status_);
        // fits_write_key reads the value through an untyped pointer, so the variable must have the
        // very type the code names: double for TDOUBLE, int for TLOGICAL.
        double limit = request.limit;
        int fill = request.fill ? 1 : 0;
        fits_write_key(file_, TSTRING, "EQUINOX", const_cast<char *>("J2000"), "RA, DEC: ICRS at epoch J2000.0",
                       &status_);
        fits_write_key(file_, TDOUBLE, "MAGLIMIT", &limit, "stars brighter than this", &status_);
        fits_write_key(file_, TLOGICAL, "FILLSTAR", &fill, "fill stars from magnitude 9.5 included", &status_);
        if (!request.wholeSky) {
            // The request holds hours and the file degrees: 5.5 hours becomes 82.5.
            double ra = request.raHours * 15.0, dec = request.decDeg, radius = request.radiusDeg;
            fits_write_key(file_, TDOUBLE, "CONE_RA", &ra, "[deg] centre of the cone, J2000", &status_);
            fits_write_key(file_, TDOUBLE, "CONE_DEC", &dec, "[deg] centre of the cone, J2000", &status_);
            fits_write_key(file_, TDOUBLE, "CONE_RAD", &radius, "[deg] radius of the cone", &status_);
        }
        return status_ == 0;
    }

    // Appends the waiting rows and empties them for reuse. With nothing waiting it just reports
    // whether the table is still good, so the last call may come with an empty batch.
    bool write(StarRows &rows)
    {
        const LONGLONG count = static_cast<LONGLONG>(rows.ra.size());
        if (count == 0 || status_ != 0)
            return status_ == 0;
        fits_write_col(file_, TDOUBLE, 1, nextRow_, 1, count, rows.ra.data(), &status_);
        fits_write_col(file_, TDOUBLE, 2, nextRow_, 1, count, rows.dec.data(), &status_);
        fits_write_col(file_, TFLOAT, 3, nextRow_, 1, count, rows.mag.data(), &status_);
        // CFITSIO counts rows from 1: after a first batch of 65536 the next one starts at row
        // 65537.
        nextRow_ += count;
        rows.ra.clear();
        rows.dec.clear();
        rows.mag.clear();
        return status_ == 0;
    }

    bool close()
    {
        // The status is kept, as the close may be what first reports a failed write. The pointer
        // is dropped either way, so the destructor does not close the file again.
        fits_close_file(file_, &status_);
        file_ = nullptr;
        return status_ == 0;
    }

    std::string errorText() const
    {
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status_, text);
        return text;
    }

    bool ok() const { return status_ == 0; }
    // nextRow_ is the row to be written next, hence one more than the rows already there.
    LONGLONG rowsWritten() const { return nextRow_ - 1; }

private:
    fitsfile *file_ = nullptr;
    int status_ = 0;
    LONGLONG nextRow_ = 1;
};

// What collectStar needs between calls, passed through the library as its user pointer. The writer
// belongs to main and must outlive the star query.
struct ExportState
{
    FitsTableWriter *writer;
    StarRows rows;
    bool failed = false;
};

// Called once per star by velnorcat_sky_stars. It buffers the star, with its right ascension
// turned from hours into degrees, and hands a full batch to the writer.
void collectStar(void *user, double raHours, double decDeg, float mag, uint32_t)
{
    auto *state = static_cast<ExportState *>(user);
    // The callback returns nothing and so cannot report a failure itself; after one, the remaining
    // stars are dropped here and main sees the flag.
    if (state->failed)
        return;
    try {
        state->rows.ra.push_back(raHours * 15.0);
        state->rows.dec.push_back(decDeg);
        state->rows.mag.push_back(mag);
    } catch (const std::bad_alloc &) {
        // No exception may cross the library's C interface: fail the export instead.
        state->failed = true;
        return;
    }
    if (state->rows.ra.size() >= kRowsPerWrite && !state->writer->write(state->rows))
        state->failed = true;
}

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string &path)
{
    // "out/sky.fits" gives "out", "sky.fits" gives "." and "/sky.fits" gives "/", where cutting at
    // the slash would leave an empty name.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporary folder and what is in it.
struct ScratchFolder
{
    // An empty name means there is nothing to remove. The file goes first because rmdir only
    // removes an empty folder.
    std::string folder, file;
    ~ScratchFolder()
    {
        if (!file.empty())
            ::unlink(file.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Help is looked for before parsing, so it works even beside arguments that would be refused.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            printUsage(stdout);
            return 0;
        }
    std::string error;
    const std::optional<ExportRequest> request = parseArguments(argc, argv, error);
    if (!request) {
        std::fprintf(stderr, "velnor-sky-export: %s\n", error.c_str());
        printUsage(stderr);
        return 2;
    }

    // A private folder beside the output, on the same file system, so that the rename is atomic.
    ScratchFolder scratch;
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real name.
    std::string folderTemplate = folderOf(request->output) + "/.velnor-sky-export-XXXXXX";
    if (!::mkdtemp(folderTemplate.data())) {
        std::fprintf(stderr, "velnor-sky-export: cannot write into the folder of %s: %s\n", request->output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Set only once the folder exists, so a failed mkdtemp leaves the destructor nothing to
    // remove.
    scratch.folder = folderTemplate;
    scratch.file = scratch.folder + "/stars.fits";

    // Declared after scratch and therefore destroyed before it: on an early return the file is
    // closed first, then unlinked.
    FitsTableWriter writer;
    if (!writer.create(scratch.file, *request)) {
        std::fprintf(stderr, "velnor-sky-export: cannot create the table: %s\n", writer.errorText().c_str());
        return 1;
    }
    ExportState state{&writer, {}, false};
    const unsigned flags = request->fill ? VELNORCAT_SKY_FILL : 0u;
    // The whole sky is asked for as a cone of 180 degrees around the north pole, which reaches
    // every point.
    if (request->wholeSky)
        velnorcat_sky_stars(0.0, 90.0, 180.0, request->limit, flags, collectStar, &state);
    else
        velnorcat_sky_stars(request->raHours, request->decDeg, request->radiusDeg, request->limit, flags, collectStar,
                            &state);
    // The order matters: the last partial batch is written before the close, and the rename below
    // is reached only if both succeeded.
    if (state.failed || !writer.write(state.rows) || !writer.close()) {
        // If the writer has no error of its own, the failure can only come from the bad_alloc
        // caught in collectStar.
        std::fprintf(stderr, "velnor-sky-export: cannot write the table: %s\n",
                     writer.ok() ? "out of memory" : writer.errorText().c_str());
        return 1;
    }
    if (::rename(scratch.file.c_str(), request->output.c_str()) != 0) {
        std::fprintf(stderr, "velnor-sky-export: cannot create %s: %s\n", request->output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The file now has its final name, so only the empty folder is left for the destructor.
    scratch.file.clear();
    std::printf("%lld stars written to %s\n", static_cast<long long>(writer.rowsWritten()), request->output.c_str());
    return 0;
}
