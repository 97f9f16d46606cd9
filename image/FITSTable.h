#pragma once

#include <QString>

#include <fitsio.h>

#include <vector>

// The cells of a FITS table as text. Cells are read as CFITSIO's text (fits_read_col_str, first
// element, null "*") into a buffer per column that holds the most CFITSIO writes for that
// column. Where that is not bounded by anything sound (a display format of absurd width, or one
// longer than CFITSIO's own buffers), numbers are read as numbers and written here.
namespace fits {

// All cell texts of one table together, in characters: rows past it are left out, so that a
// small file cannot grow into gigabytes of padded text.
constexpr qint64 maxTableTextChars = qint64(32) << 20;

// Where the text of a column's cells comes from.
enum class CellSource {
    Cfitsio,        // fits_read_col_str into `text`
    VariableString, // the same, `text` sized from each row's descriptor
    OwnNumber,      // read as a number, written here
    OwnBits,        // read as bits, written here
    Unreadable,     // every read fails with `failure`
};

struct TableColumn
{
    int number = 0;
    int type = 0; // CFITSIO's type code, negative for variable-length arrays
    LONGLONG repeat = 0;
    CellSource source = CellSource::Unreadable;
    int failure = 0;
    std::vector<char> text; // CFITSIO's output, its terminating NUL included
};

// How the cells of column `column` (from 1) of the current table unit are read.
TableColumn describeColumn(fitsfile *file, int column);

// One cell as text; false (and `status` set) when it cannot be read.
bool readCell(fitsfile *file, TableColumn &c, LONGLONG row, QString &text, int &status);

} // namespace fits
