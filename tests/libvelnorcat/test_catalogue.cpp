// The star and deep-sky tables: their layout read as raw bytes at the offsets the sky map reads,
// the names and values the generator derives from the source, the embedded data against the
// committed manifest, the decoder against damaged data, the first call's expansion on any number
// of threads against the plain decoder and conversion, and concurrent first use.
#include "libvelnorcat/src/Expansion.h"
#include "libvelnorcat/src/OfDate.h"
#include "libvelnorcat/src/TableData.h"
#include "tests/libvelnorcat/SkyAngles.h"
#include "velnorcat.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using velnorcat_test::separationArcsec;

namespace {

constexpr std::size_t kRecordBytes = 72;

template<typename T>
T fieldAt(const unsigned char *record, std::size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// A record's raw bytes, as the sky map reads them.
struct RawStar
{
    int32_t hip;
    double ra, dec;
    float mag;
    const char *name;
    double raOfDate, decOfDate;
};

RawStar rawStar(const unsigned char *r)
{
    return {fieldAt<int32_t>(r, 0),       fieldAt<double>(r, 8),  fieldAt<double>(r, 16), fieldAt<float>(r, 40),
            fieldAt<const char *>(r, 48), fieldAt<double>(r, 56), fieldAt<double>(r, 64)};
}

struct RawDso
{
    const char *identifier;
    double ra, dec;
    float mag, axis1, axis2;
    const char *commonName;
    double raOfDate, decOfDate;
};

RawDso rawDso(const unsigned char *r)
{
    return {fieldAt<const char *>(r, 0),  fieldAt<double>(r, 16), fieldAt<double>(r, 24),
            fieldAt<float>(r, 32),        fieldAt<float>(r, 36),  fieldAt<float>(r, 40),
            fieldAt<const char *>(r, 48), fieldAt<double>(r, 56), fieldAt<double>(r, 64)};
}

const unsigned char *starBytes()
{
    return reinterpret_cast<const unsigned char *>(velnorcat_get_star_data());
}

const unsigned char *dsoBytes()
{
    return reinterpret_cast<const unsigned char *>(velnorcat_get_dso_data());
}

std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "key: value" counts of the manifest.
std::map<std::string, std::string> manifestCounts(const std::string &manifest)
{
    std::map<std::string, std::string> counts;
    std::istringstream lines(manifest);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            counts[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return counts;
}

bool allZero(const unsigned char *r, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (r[i] != 0)
            return false;
    return true;
}

const std::string kDataDir = std::string(VELNOR_SOURCE_DIR) + "/libvelnorcat/data/";

} // namespace

TEST(CatalogueLayout, StarTableByRawBytes)
{
    const unsigned char *table = starBytes();
    ASSERT_NE(table, nullptr);
    std::size_t count = 0;
    int32_t lastHip = 0;
    std::size_t named = 0;
    const unsigned char *sirius = nullptr;
    for (const unsigned char *r = table; fieldAt<int32_t>(r, 0) != 0; r += kRecordBytes, ++count) {
        const RawStar star = rawStar(r);
        ASSERT_GT(star.hip, lastHip) << "HIP order at record " << count;
        lastHip = star.hip;
        ASSERT_TRUE(star.ra >= 0 && star.ra < 24 && std::fabs(star.dec) <= 90) << star.hip;
        ASSERT_TRUE(star.raOfDate >= 0 && star.raOfDate < 24 && std::fabs(star.decOfDate) <= 90) << star.hip;
        ASSERT_TRUE(allZero(r, 4, 8) && allZero(r, 24, 40)) << "reserved bytes of HIP " << star.hip;
        // Precession since J2000 is a few tenths of a degree; a wrong sign or unit is far more.
        ASSERT_LT(separationArcsec(star.ra, star.dec, star.raOfDate, star.decOfDate), 3600.0) << star.hip;
        named += star.name != nullptr;
        if (star.hip == 32349)
            sirius = r;
    }
    EXPECT_EQ(count, 118216u);
    EXPECT_TRUE(allZero(table + count * kRecordBytes, 0, kRecordBytes)) << "the end record is all zero";
    EXPECT_EQ(std::to_string(named), manifestCounts(velnorcat_manifest())["named stars"]);
    ASSERT_NE(sirius, nullptr);
    const RawStar s = rawStar(sirius);
    EXPECT_STREQ(s.name, "α CMa, Sirius");
    // The source's (Hipparcos) magnitude of Sirius.
    EXPECT_EQ(s.mag, -1.44f);
    EXPECT_EQ(s.ra, 101.2872 / 15.0);
    EXPECT_EQ(s.dec, -16.7161);
}

// Names: "<Bayer> <constellation>", else "<Flamsteed> <constellation>", then ", <proper name>";
// a proper name alone; NULL without any. Magnitudes and B-V exactly as the source gives them.
TEST(CatalogueLayout, StarNamesAndValues)
{
    struct Row
    {
        int32_t hip;
        const char *name; // nullptr: no name
        float mag, bv;    // bv NaN: none in the source
    };
    const Row rows[] = {
            {11767, "α UMi, Polaris", 1.97f, 0.636f},
            {21421, "α Tau, Aldebaran", 0.87f, 1.538f},
            {24436, "β Ori, Rigel", 0.18f, -0.030f},
            {104214, "61 Cyg", 5.2f, 1.069f},
            {5372, "2 UMi", 4.24f, 1.213f},
            {1547, "Citadelle", 8.36f, 0.920f},
            {1, nullptr, 9.1f, 0.482f},
    };
    const auto *stars = velnorcat_get_star_data();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.hip);
        const velnorcat_star *found = nullptr;
        for (const velnorcat_star *s = stars; s->hip != 0; ++s)
            if (s->hip == row.hip)
                found = s;
        ASSERT_NE(found, nullptr);
        if (row.name)
            EXPECT_STREQ(found->name, row.name);
        else
            EXPECT_EQ(found->name, nullptr);
        EXPECT_EQ(found->mag, row.mag);
        EXPECT_EQ(found->b_v, row.bv);
    }
    // A star without B-V in the source has NaN there, and the table has such stars.
    std::size_t withoutColour = 0;
    for (const velnorcat_star *s = stars; s->hip != 0; ++s)
        withoutColour += std::isnan(s->b_v);
    EXPECT_GT(withoutColour, 0u);
}

TEST(CatalogueLayout, DsoTableByRawBytes)
{
    const unsigned char *table = dsoBytes();
    ASSERT_NE(table, nullptr);
    std::size_t count = 0;
    std::map<std::string, const unsigned char *> byIdentifier;
    for (const unsigned char *r = table; fieldAt<const char *>(r, 0) != nullptr; r += kRecordBytes, ++count) {
        const RawDso dso = rawDso(r);
        ASSERT_NE(dso.commonName, nullptr) << dso.identifier;
        ASSERT_EQ(std::strpbrk(dso.identifier, " \t"), nullptr) << dso.identifier;
        ASSERT_TRUE(std::strncmp(dso.identifier, "NGC", 3) == 0 || std::strncmp(dso.identifier, "IC", 2) == 0 ||
                    dso.identifier[0] == 'M')
                << dso.identifier;
        ASSERT_TRUE(allZero(r, 10, 16) && allZero(r, 44, 48)) << "reserved bytes of " << dso.identifier;
        ASSERT_TRUE(dso.mag != 999.0f && std::isfinite(dso.mag)) << dso.identifier;
        ASSERT_LT(separationArcsec(dso.ra, dso.dec, dso.raOfDate, dso.decOfDate), 3600.0) << dso.identifier;
        ASSERT_TRUE(byIdentifier.emplace(dso.identifier, r).second) << dso.identifier << " twice";
    }
    EXPECT_EQ(std::to_string(count), manifestCounts(velnorcat_manifest())["deep-sky objects"]);
    EXPECT_TRUE(allZero(table + count * kRecordBytes, 0, kRecordBytes)) << "the end record is all zero";

    struct Row
    {
        const char *identifier, *commonName;
        int16_t type;
        float mag, axis1, axis2;
    };
    const Row rows[] = {
            {"NGC224", "M31, Andromeda Galaxy", 3, 3.44f, 189.1f, 61.7f},
            {"M45", "M45, Pleiades", 12, 1.2f, 110, 110},         // no NGC number
            {"M8", "M8, Lagoon Nebula", 11, 5.0f, 90, 40},        // listed under its Messier number
            {"NGC6523", "M8, Lagoon Nebula", 8, 0, 90, 40},       // magnitude "999": unknown
            {"NGC5866", "M102, Spindle Galaxy", 3, 9.9f, 5, 2},   // from the Messier list
            {"NGC4192", "M98", 3, 10.1f, 10, 3},                  // from the Messier list, no proper name
            {"M40", "M40, Winnecke 4", 17, 8, 0, 0},              // a double star: no NGC number, no size
            {"NGC7000", "North America Nebula", 11, 4, 120, 100}, // a proper name without Messier number
            {"IC434", "", 11, 7.3f, 60, 10},                      // no common name
            {"NGC103", "", 8, 9.8f, 5, 5},                        // one size: both axes
            {"IC26", "", 2, 12.04f, 0, 0},                        // no size
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.identifier);
        const auto it = byIdentifier.find(row.identifier);
        ASSERT_NE(it, byIdentifier.end());
        const RawDso dso = rawDso(it->second);
        EXPECT_STREQ(dso.commonName, row.commonName);
        EXPECT_EQ(fieldAt<int16_t>(it->second, 8), row.type);
        EXPECT_EQ(dso.mag, row.mag);
        EXPECT_EQ(dso.axis1, row.axis1);
        EXPECT_EQ(dso.axis2, row.axis2);
    }
    // NGC 224's place as the source gives it, in hours and degrees.
    const RawDso m31 = rawDso(byIdentifier.at("NGC224"));
    EXPECT_EQ(m31.ra, 10.6847 / 15.0);
    EXPECT_EQ(m31.dec, 41.26875);
    // Every Messier number is the start of some common name.
    std::set<int> messier;
    for (const auto &[identifier, r] : byIdentifier) {
        const char *common = rawDso(r).commonName;
        if (common[0] == 'M' && common[1] >= '1' && common[1] <= '9')
            messier.insert(std::atoi(common + 1));
    }
    EXPECT_EQ(messier.size(), 110u);
    EXPECT_EQ(*messier.begin(), 1);
    EXPECT_EQ(*messier.rbegin(), 110);
}

// Stars and deep-sky objects got their of-date places from the same definition as the
// conversion functions (at the first call, without proper motion).
TEST(CatalogueLayout, OfDatePlacesMatchTheConversion)
{
    const auto *stars = velnorcat_get_star_data();
    const auto *dsos = velnorcat_get_dso_data();
    const double now = velnorcat_test::unixSecondsNow();
    std::size_t starCount = 0, dsoCount = 0;
    while (stars[starCount].hip != 0)
        ++starCount;
    while (dsos[dsoCount].identifier)
        ++dsoCount;
    for (std::size_t i = 0; i < starCount; i += 997) {
        const velnorcat_star *s = stars + i;
        double ra = s->ra, dec = s->dec;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, now);
        // The tables were computed at their first use, at most the test's run time ago (< 0.5" a day).
        EXPECT_LE(separationArcsec(ra, dec, s->ra_of_date, s->dec_of_date), 0.5) << s->hip;
    }
    for (std::size_t i = 0; i < dsoCount; i += 97) {
        const velnorcat_dso *d = dsos + i;
        double ra = d->ra, dec = d->dec;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, now);
        EXPECT_LE(separationArcsec(ra, dec, d->ra_of_date, d->dec_of_date), 0.5) << d->identifier;
    }
}

// The committed data files match the SHA-256 sums of the committed manifest, and the library
// embeds that manifest (so the build embedded these files).
TEST(CatalogueData, CommittedFilesMatchTheManifest)
{
    const std::string manifest = fileText(kDataDir + "MANIFEST");
    ASSERT_FALSE(manifest.empty());
    EXPECT_EQ(manifest, velnorcat_manifest());
    const auto counts = manifestCounts(manifest);
    EXPECT_EQ(counts.at("source").rfind("d3-celestial 0.7.35 (sha512-", 0), 0u);
    EXPECT_EQ(counts.at("stars"), "118216");
    EXPECT_EQ(counts.at("constellations"), "88");
    EXPECT_EQ(counts.at("milky way pairs"), "10137");

    std::istringstream lines(manifest);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0)
            continue;
        const std::string expected = line.substr(0, 64), path = line.substr(66);
        SCOPED_TRACE(path);
        QFile file(QString::fromStdString(std::string(VELNOR_SOURCE_DIR) + "/" + path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString(), expected);
        ++checked;
    }
    EXPECT_EQ(checked, 6); // three tables, the licence, the figures, the outline
}

namespace {

struct DataFiles
{
    std::string stars = fileText(kDataDir + "stars.bin");
    std::string dsos = fileText(kDataDir + "dsos.bin");
    std::string strings = fileText(kDataDir + "strings.bin");
};

velnorcat::tabledata::Bytes bytesOf(const std::string &s)
{
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

// Where the 16-byte header after a file's text block starts.
std::size_t headerOffset(const std::string &file)
{
    return (file.find('\0') + 1 + 15) / 16 * 16;
}

void putU32(std::string &file, std::size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        file[at + i] = char(value >> (8 * i) & 0xff);
}

} // namespace

// The decoder accepts the committed files and rejects damaged ones, leaving only end records.
TEST(CatalogueData, DecoderRejectsDamagedData)
{
    const DataFiles good;
    velnorcat::tabledata::StarRecords stars;
    velnorcat::tabledata::DsoRecords dsos;
    std::string error;
    ASSERT_TRUE(velnorcat::tabledata::decode(bytesOf(good.stars), bytesOf(good.dsos), bytesOf(good.strings), stars,
                                             dsos, error))
            << error;
    EXPECT_EQ(stars.size(), 118217u);
    EXPECT_EQ(stars.back().hip, 0);
    EXPECT_EQ(dsos.back().identifier, nullptr);

    struct Damage
    {
        const char *what;
        void (*apply)(DataFiles &);
    };
    const Damage damages[] = {
            {"star file cut by one byte",
             [](DataFiles &f) {
                 f.stars.pop_back();
             }},
            {"star file without text block",
             [](DataFiles &f) {
                 f.stars.assign(f.stars.size(), 'x');
             }},
            {"wrong kind",
             [](DataFiles &f) {
                 f.dsos[headerOffset(f.dsos)] = 'X';
             }},
            {"unknown version",
             [](DataFiles &f) {
                 putU32(f.stars, headerOffset(f.stars) + 4, 2);
             }},
            {"count larger than the file",
             [](DataFiles &f) {
                 putU32(f.stars, headerOffset(f.stars) + 8, 1u << 30);
             }},
            {"record size changed",
             [](DataFiles &f) {
                 putU32(f.dsos, headerOffset(f.dsos) + 12, 36);
             }},
            {"pool without final NUL",
             [](DataFiles &f) {
                 f.strings.back() = 'x';
             }},
            {"name offset outside the pool",
             [](DataFiles &f) {
                 putU32(f.stars, headerOffset(f.stars) + 16 + 16, 0x7fffffff);
             }},
            {"HIP 0 inside the table",
             [](DataFiles &f) {
                 putU32(f.stars, headerOffset(f.stars) + 16, 0);
             }},
            {"declination beyond the pole",
             [](DataFiles &f) {
                 putU32(f.stars, headerOffset(f.stars) + 16 + 8, 90000001);
             }},
            {"common name missing",
             [](DataFiles &f) {
                 putU32(f.dsos, headerOffset(f.dsos) + 16 + 4, 0xffffffffu);
             }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.what);
        DataFiles files = good;
        damage.apply(files);
        error.clear();
        EXPECT_FALSE(velnorcat::tabledata::decode(bytesOf(files.stars), bytesOf(files.dsos), bytesOf(files.strings),
                                                  stars, dsos, error));
        EXPECT_FALSE(error.empty());
        ASSERT_EQ(stars.size(), 1u);
        EXPECT_EQ(stars[0].hip, 0);
        ASSERT_EQ(dsos.size(), 1u);
        EXPECT_EQ(dsos[0].identifier, nullptr);
    }
}

// The first call's expansion gives the same tables, bit for bit, on any number of threads (blocks
// taken in whatever order the threads come), and the same as decoding first and then converting
// each record in turn. 64 threads asks for more than there are blocks of records.
TEST(CatalogueExpansion, SameBitsOnEveryThreadCount)
{
    const DataFiles files;
    const velnorcat::ofdate::Context context = velnorcat::ofdate::contextAt(velnorcat_test::kMarch2024Unix);
    velnorcat::tabledata::StarRecords plainStars;
    velnorcat::tabledata::DsoRecords plainDsos;
    std::string error;
    ASSERT_TRUE(velnorcat::tabledata::decode(bytesOf(files.stars), bytesOf(files.dsos), bytesOf(files.strings),
                                             plainStars, plainDsos, error))
            << error;
    for (std::size_t i = 0; i + 1 < plainStars.size(); ++i)
        velnorcat::ofdate::fromJ2000(context, plainStars[i].ra, plainStars[i].dec, &plainStars[i].ra_of_date,
                                     &plainStars[i].dec_of_date);
    for (std::size_t i = 0; i + 1 < plainDsos.size(); ++i)
        velnorcat::ofdate::fromJ2000(context, plainDsos[i].ra, plainDsos[i].dec, &plainDsos[i].ra_of_date,
                                     &plainDsos[i].dec_of_date);

    for (const unsigned threads : {1u, 2u, 3u, 8u, 64u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        velnorcat::tabledata::StarRecords stars;
        velnorcat::tabledata::DsoRecords dsos;
        ASSERT_TRUE(velnorcat::expansion::expand(bytesOf(files.stars), bytesOf(files.dsos), bytesOf(files.strings),
                                                 context, threads, stars, dsos, error))
                << error;
        ASSERT_EQ(stars.size(), plainStars.size());
        ASSERT_EQ(dsos.size(), plainDsos.size());
        std::size_t differentStars = 0, differentDsos = 0;
        for (std::size_t i = 0; i < stars.size(); ++i)
            differentStars += std::memcmp(&stars[i], &plainStars[i], sizeof stars[i]) != 0;
        for (std::size_t i = 0; i < dsos.size(); ++i)
            differentDsos += std::memcmp(&dsos[i], &plainDsos[i], sizeof dsos[i]) != 0;
        EXPECT_EQ(differentStars, 0u);
        EXPECT_EQ(differentDsos, 0u);
        // The places really were converted (not left at J2000), up to the end record.
        EXPECT_NE(stars[0].ra_of_date, stars[0].ra);
        EXPECT_NE(dsos[dsos.size() - 2].dec_of_date, dsos[dsos.size() - 2].dec);
    }
}

// On damaged data the expansion on many threads reports the record the plain decoder reports (the
// first bad one, stars before deep-sky objects, wherever the threads met them) and leaves only the
// end records.
TEST(CatalogueExpansion, DamagedDataReportedAsByThePlainDecoder)
{
    constexpr std::size_t kStarRecord = 20, kDsoRecord = 32;
    struct ExpansionDamage
    {
        const char *what;
        std::vector<std::size_t> badStars, badDsos;
        const char *error;
    };
    const ExpansionDamage damages[] = {
            {"two bad stars far apart", {90000, 5000}, {}, "STAR: bad record 5000"},
            {"a bad star after a bad deep-sky object", {118215}, {3}, "STAR: bad record 118215"},
            {"bad deep-sky objects only", {}, {4000, 17}, "DSO_: bad record 17"},
    };
    const DataFiles good;
    const velnorcat::ofdate::Context context = velnorcat::ofdate::contextAt(velnorcat_test::kMarch2024Unix);
    for (const ExpansionDamage &damage : damages) {
        SCOPED_TRACE(damage.what);
        DataFiles files = good;
        for (const std::size_t star : damage.badStars) // HIP 0
            putU32(files.stars, headerOffset(files.stars) + 16 + star * kStarRecord, 0);
        for (const std::size_t dso : damage.badDsos) // no identifier
            putU32(files.dsos, headerOffset(files.dsos) + 16 + dso * kDsoRecord, 0xffffffffu);
        velnorcat::tabledata::StarRecords stars;
        velnorcat::tabledata::DsoRecords dsos;
        std::string plainError, error;
        EXPECT_FALSE(velnorcat::tabledata::decode(bytesOf(files.stars), bytesOf(files.dsos), bytesOf(files.strings),
                                                  stars, dsos, plainError));
        EXPECT_EQ(plainError, damage.error);
        for (const unsigned threads : {1u, 8u}) {
            EXPECT_FALSE(velnorcat::expansion::expand(bytesOf(files.stars), bytesOf(files.dsos), bytesOf(files.strings),
                                                      context, threads, stars, dsos, error));
            EXPECT_EQ(error, damage.error) << "threads " << threads;
            ASSERT_EQ(stars.size(), 1u);
            EXPECT_EQ(stars[0].hip, 0);
            ASSERT_EQ(dsos.size(), 1u);
            EXPECT_EQ(dsos[0].identifier, nullptr);
        }
    }
}

// Eight threads make the first calls together and keep reading and converting: every thread sees
// the same tables, unchanged, and the same conversions as one thread alone.
TEST(CatalogueThreads, ConcurrentReadsAndConversions)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    constexpr double kMarch2024 = velnorcat_test::kMarch2024Unix;
    // What one thread alone gets: Sirius of date with its proper motion, and a place of date back to J2000.
    double refRa = 6.752481, refDec = -16.716116;
    velnorcat_j2k_to_jnow_pm_at(&refRa, &refDec, -546.01, -1223.07, kMarch2024);
    double backRa = refRa, backDec = refDec;
    velnorcat_jnow_to_j2k_at(&backRa, &backDec, kMarch2024);

    std::vector<const velnorcat_star *> starTables(kThreads);
    std::vector<const velnorcat_dso *> dsoTables(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            starTables[t] = velnorcat_get_star_data();
            dsoTables[t] = velnorcat_get_dso_data();
            const velnorcat_star *stars = starTables[t];
            for (int i = 0; i < kRounds; ++i) {
                const velnorcat_star &star = stars[(i * 7919 + t) % 118216];
                const velnorcat_star copy = star;
                double ra = 6.752481, dec = -16.716116;
                velnorcat_j2k_to_jnow_pm_at(&ra, &dec, -546.01, -1223.07, kMarch2024);
                double raBack = refRa, decBack = refDec;
                velnorcat_jnow_to_j2k_at(&raBack, &decBack, kMarch2024);
                if (velnorcat_get_star_data() != stars || velnorcat_get_dso_data() != dsoTables[t] ||
                    std::memcmp(&copy, &star, sizeof copy) != 0 || ra != refRa || dec != refDec || raBack != backRa ||
                    decBack != backDec)
                    ++failures[t];
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(starTables[t], starTables[0]);
        EXPECT_EQ(dsoTables[t], dsoTables[0]);
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}
