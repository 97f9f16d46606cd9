/*
 * Finds index files in folders, reads their header values with CFITSIO and groups them into sets.
 * findIndexFiles keeps a file when readIndexFile gives it a positive id; its list is meant to go
 * on to groupIndexSets, which keys each file by the name indexSetName derives. Nothing is
 * remembered between calls, so every search opens the files again.
 */
#include "modules/agents/solver/IndexFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velnor::solver {

namespace {

// About 3437.75, so a quad scale of 0.001 rad becomes 3.44 arcmin.
constexpr double kArcminPerRadian = 180.0 * 60.0 / std::numbers::pi;

// The set's name from one of its file names.
QString indexSetName(const QString &path, int healpix)
{
    // The last five characters go unchecked, so the path must end in ".fits". "index-4107-03.fits"
    // with tile 3 becomes "4107", while "index-tycho2-10.littleendian.fits" without a tile keeps
    // its number: "tycho2-10".
    QString name = QFileInfo(path).fileName();
    name.chop(5); // ".fits"
    static const QRegularExpression endian(QStringLiteral("\\.(littleendian|bigendian)$"));
    name.remove(endian);
    if (name.startsWith(QLatin1String("index-")))
        name.remove(0, 6);
    if (healpix >= 0) {
        static const QRegularExpression tile(QStringLiteral("-\\d+$"));
        name.remove(tile);
    }
    return name;
}

} // namespace

bool isExistingFolder(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    // A relative path is refused, as its meaning would change with the working directory.
    const QFileInfo info(folder);
    return info.isAbsolute() && info.exists() && info.isDir();
}

IndexFile readIndexFile(const QString &path)
{
    IndexFile index;
    index.path = path;
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = QFile::encodeName(path);
    if (fits_open_file(&file, name.constData(), READONLY, &status))
        return index;
    // The keywords sit in the primary header or in the first extension (the quads).
    int units = 0;
    fits_get_num_hdus(file, &units, &status);
    for (int unit = 1; unit <= std::min(units, 3) && status == 0; ++unit) {
        int type = 0;
        if (fits_movabs_hdu(file, unit, &type, &status))
            break;
        // CFITSIO calls do nothing once their status is nonzero, so a unit without INDEXID gets
        // its own status and leaves the loop's untouched.
        int keyStatus = 0;
        long id = 0;
        fits_read_key(file, TLONG, "INDEXID", &id, nullptr, &keyStatus);
        if (keyStatus)
            continue;
        double low = 0, high = 0;
        long healpix = -1;
        // Both reads share one status, so a missing SCALE_L or SCALE_U rejects the file.
        fits_read_key(file, TDOUBLE, "SCALE_L", &low, nullptr, &keyStatus);
        fits_read_key(file, TDOUBLE, "SCALE_U", &high, nullptr, &keyStatus);
        // HEALPIX is optional: when it is missing, only this status fails and the tile stays -1.
        int tileStatus = 0;
        fits_read_key(file, TLONG, "HEALPIX", &healpix, nullptr, &tileStatus);
        if (keyStatus == 0 && id > 0 && std::isfinite(low) && std::isfinite(high) && high > 0) {
            index.indexId = int(id);
            index.healpix = int(healpix);
            index.quadLowArcmin = low * kArcminPerRadian;
            index.quadHighArcmin = high * kArcminPerRadian;
        }
        // The first unit with an INDEXID decides, even when its values were turned down; the id
        // then stays 0.
        break;
    }
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    return index;
}

std::vector<IndexFile> findIndexFiles(const QStringList &folders)
{
    std::vector<IndexFile> found;
    QStringList seen;
    for (const QString &folder : folders) {
        if (!isExistingFolder(folder))
            continue;
        const QDir dir(folder);
        const QStringList names = dir.entryList({QStringLiteral("*.fits")}, QDir::Files | QDir::Readable, QDir::Name);
        for (const QString &name : names) {
            // The canonical path resolves links, so a file reached through two folders is listed
            // once. It is empty for a link whose target is gone.
            const QString path = QFileInfo(dir.filePath(name)).canonicalFilePath();
            if (path.isEmpty() || seen.contains(path))
                continue;
            seen.push_back(path);
            if (IndexFile index = readIndexFile(path); index.indexId > 0)
                found.push_back(index);
        }
    }
    // Sorted across all folders, so the result does not depend on the order they were given in.
    std::sort(found.begin(), found.end(), [](const IndexFile &a, const IndexFile &b) { return a.path < b.path; });
    return found;
}

std::vector<IndexSet> groupIndexSets(const std::vector<IndexFile> &files)
{
    QMap<QString, IndexSet> sets;
    for (const IndexFile &file : files) {
        const QString name = indexSetName(file.path, file.healpix);
        // The lookup inserts an empty set for a new name. The first file then supplies the id and
        // quad range for the whole set; later ones add only their path.
        IndexSet &set = sets[name];
        if (set.files.isEmpty()) {
            set.name = name;
            set.indexId = file.indexId;
            set.quadLowArcmin = file.quadLowArcmin;
            set.quadHighArcmin = file.quadHighArcmin;
        }
        set.files.push_back(file.path);
    }
    // QMap iterates by key, so the sets come out in text order: "4107", "simsky-07", "tycho2-10".
    return {sets.begin(), sets.end()};
}

} // namespace velnor::solver
