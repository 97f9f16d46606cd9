#include "image/FITSTable.h"

#include <QLocale>

#include <algorithm>
#include <cstring>

namespace fits {

namespace {

// Longest string cell handed to CFITSIO: it refuses wider fixed string columns (status 236), and
// reads a variable-length string through a stack buffer of this size without checking the
// descriptor's length.
constexpr qint64 maxStringCellChars = 28800;
// Widest display of a number (of each part of a complex number) taken from CFITSIO: it formats
// into a 400-byte buffer, so a wider display gives a cut text, and it pads a null cell to the
// display width, whatever TDISPn says (up to 2^31).
constexpr qint64 maxNumberDisplayChars = 399;
// Longest TDISPn or TFORMn given to CFITSIO's number formatting, which copies them into 20-byte
// buffers unchecked.
constexpr size_t maxNumberFormatChars = 16;

// True when TDISPn and TFORMn (those present) are short enough for CFITSIO's formatting.
bool shortNumberFormats(fitsfile *file, int column)
{
    for (const char *root : {"TDISP", "TFORM"}) {
        char key[FLEN_KEYWORD] = {};
        char value[FLEN_VALUE] = {};
        int status = 0;
        fits_make_keyn(root, column, key, &status);
        fits_read_key_str(file, key, value, nullptr, &status);
        if (!status && std::strlen(value) > maxNumberFormatChars)
            return false;
    }
    return true;
}

QString shortestText(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// Element 1 of a number cell, null as "*".
QString ownNumberText(fitsfile *file, const TableColumn &c, LONGLONG row, int &status)
{
    const QString null = QStringLiteral("*");
    int anyNull = 0;
    char isNull = 0;
    const int type = std::abs(c.type);
    if (type == TCOMPLEX || type == TDBLCOMPLEX) {
        double parts[2] = {};
        fits_read_col(file, TDBLCOMPLEX, c.number, row, 1, 1, nullptr, parts, &anyNull, &status);
        return QStringLiteral("(%1,%2)").arg(shortestText(parts[0]), shortestText(parts[1]));
    }
    int equivalent = 0;
    fits_get_eqcoltypell(file, c.number, &equivalent, nullptr, nullptr, &status);
    if (std::abs(equivalent) == TLONGLONG) {
        LONGLONG v = 0;
        fits_read_colnull(file, TLONGLONG, c.number, row, 1, 1, &v, &isNull, &anyNull, &status);
        return isNull ? null : QString::number(v);
    }
    if (std::abs(equivalent) == TULONGLONG) {
        ULONGLONG v = 0;
        fits_read_colnull(file, TULONGLONG, c.number, row, 1, 1, &v, &isNull, &anyNull, &status);
        return isNull ? null : QString::number(v);
    }
    double v = 0;
    fits_read_colnull(file, TDOUBLE, c.number, row, 1, 1, &v, &isNull, &anyNull, &status);
    return isNull ? null : shortestText(v);
}

// The first 8 bits of a bit cell as "0" and "1".
QString ownBitsText(fitsfile *file, const TableColumn &c, LONGLONG row, int &status)
{
    char bits[8] = {};
    const int count = int(std::clamp<LONGLONG>(c.repeat, 0, 8));
    fits_read_col_bit(file, c.number, row, 1, count, bits, &status);
    QString text;
    for (int i = 0; i < count; ++i)
        text.append(bits[i] ? u'1' : u'0');
    return text;
}

} // namespace

TableColumn describeColumn(fitsfile *file, int column)
{
    TableColumn c;
    c.number = column;
    int status = 0;
    LONGLONG width = 0;
    fits_get_coltypell(file, column, &c.type, &c.repeat, &width, &status);
    if (status) {
        c.failure = status;
        return c;
    }
    const int type = std::abs(c.type);
    if (c.type == -TSTRING) {
        c.source = CellSource::VariableString;
    } else if (type == TSTRING) {
        // The element's width, or the null text "*".
        if (width > maxStringCellChars) {
            c.failure = COL_TOO_WIDE;
            return c;
        }
        c.text.assign(size_t(std::max<LONGLONG>(width, 1) + 1), 0);
        c.source = CellSource::Cfitsio;
    } else if (type == TLOGICAL) {
        c.text.assign(2, 0); // "T", "F" or "N"
        c.source = CellSource::Cfitsio;
    } else {
        int display = 0;
        if (shortNumberFormats(file, column))
            fits_get_col_display_width(file, column, &display, &status);
        // A complex number shows as "(real,imaginary)", each part cut to (display - 3) / 2.
        const bool complex = type == TCOMPLEX || type == TDBLCOMPLEX;
        const qint64 part = complex ? (qint64(display) - 3) / 2 : display;
        if (status || part < 1 || part > maxNumberDisplayChars || width > maxNumberDisplayChars) {
            c.source = type == TBIT ? CellSource::OwnBits : CellSource::OwnNumber;
            return c;
        }
        // Values are cut to the display width and nulls padded to it; an ASCII table's field
        // may be read as it stands (its width), 64-bit integers take 20 characters, bits 8.
        c.text.assign(size_t(std::max<qint64>({display, width, 20}) + 1), 0);
        c.source = CellSource::Cfitsio;
    }
    return c;
}

bool readCell(fitsfile *file, TableColumn &c, LONGLONG row, QString &text, int &status)
{
    switch (c.source) {
    case CellSource::Unreadable: status = c.failure; return false;
    case CellSource::OwnNumber: text = ownNumberText(file, c, row, status); return !status;
    case CellSource::OwnBits: text = ownBitsText(file, c, row, status); return !status;
    case CellSource::VariableString: {
        // CFITSIO writes the string's whole length, or the null text "*".
        LONGLONG length = 0, offset = 0;
        fits_read_descriptll(file, c.number, row, &length, &offset, &status);
        if (status)
            return false;
        if (length < 0 || length > maxStringCellChars) {
            status = COL_TOO_WIDE;
            return false;
        }
        c.text.assign(size_t(std::max<LONGLONG>(length, 1) + 1), 0);
        break;
    }
    case CellSource::Cfitsio: break;
    }
    char *out = c.text.data();
    int anyNull = 0;
    fits_read_col_str(file, c.number, row, 1, 1, const_cast<char *>("*"), &out, &anyNull, &status);
    if (status)
        return false;
    text = QString::fromLatin1(out, qsizetype(strnlen(out, c.text.size())));
    return true;
}

} // namespace fits
