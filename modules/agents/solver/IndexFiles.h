#pragma once

// Index discovery: the `*.fits` files directly in the given folders (existing directories only;
// nothing else there is read), each with the header values an index carries: its INDEXID, its
// HEALPix tile and the range of quad sizes it was built for (SCALE_L, SCALE_U, radians). Files
// whose headers are not an index's are left out. A set is the files of one name (an index split
// into HEALPix tiles, or one file): the file name without "index-", the byte-order word and, for
// a tile, the tile suffix: "tycho2-10", "simsky-07", "4107".

#include <QString>
#include <QStringList>

#include <vector>

namespace velnor::solver {

struct IndexFile
{
    QString path;
    int indexId = 0;
    int healpix = -1;
    double quadLowArcmin = 0, quadHighArcmin = 0;
};

struct IndexSet
{
    QString name;
    int indexId = 0;
    double quadLowArcmin = 0, quadHighArcmin = 0;
    QStringList files;
};

// Whether `folder` names an existing directory (the only folders the agents accept).
bool isExistingFolder(const QString &folder);

// The index files in `folders` (those that are not existing directories are skipped), by path.
std::vector<IndexFile> findIndexFiles(const QStringList &folders);
// The header values of one file, or an index id of 0 when it is not an index.
IndexFile readIndexFile(const QString &path);
// The files grouped into sets, by name.
std::vector<IndexSet> groupIndexSets(const std::vector<IndexFile> &files);

} // namespace velnor::solver
