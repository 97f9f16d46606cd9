/*
 * Turns the result files of two plate solvers into one WcsSolution, and derives scale, parity and
 * orientation from its CD matrix. Both readers fill a local solution, check it, and only then
 * store it in the returned WcsRead, so a caller gets either a solution or an error text, not a
 * half-filled matrix. The CFITSIO reader also accepts the older CDELT and PC keywords; the text
 * reader demands the CD matrix itself. The derived values rest on the sign and size of the same
 * determinant, which is why a matrix of zero scale is refused.
 */
#include "modules/agents/solver/WcsReader.h"

#include <QFile>
#include <QMap>

#include <fitsio.h>

#include <cmath>
#include <numbers>

namespace velnor::solver {

double WcsSolution::scaleDegPerPixel() const
{
    // The determinant is the sky area of one pixel, so its root is the geometric mean for pixels
    // that are not square. With CD1_1 = -0.0005, CD2_2 = 0.0005 and the rest zero it is 2.5e-7,
    // giving 0.0005 degrees.
    return std::sqrt(std::abs(cd11 * cd22 - cd12 * cd21));
}

int WcsSolution::parity() const
{
    return cd11 * cd22 - cd12 * cd21 < 0 ? 1 : -1;
}

double WcsSolution::orientationDeg() const
{
    const double p = cd11 * cd22 - cd12 * cd21 >= 0 ? 1.0 : -1.0;
    // The sign p folds a mirrored matrix onto an unmirrored one, so one arctangent serves both.
    // For CD1_1 = -0.001 and CD2_2 = 0.001, p is -1, t is 0.002 and a is 0: an angle of zero.
    const double t = p * cd11 + cd22;
    const double a = p * cd21 - cd12;
    return -std::atan2(a, t) * 180.0 / std::numbers::pi;
}

WcsSolution WcsSolution::withRowsReversed(qint64 height) const
{
    WcsSolution s = *this;
    s.cd12 = -cd12;
    s.cd22 = -cd22;
    // FITS pixels count from 1, hence the + 1: with 1000 rows, reference row 1 becomes 1000.
    // Reversing twice restores the solution.
    s.crpix2 = double(height) + 1.0 - crpix2;
    return s;
}

WcsRead readWcsFile(const QString &path)
{
    WcsRead read;
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = QFile::encodeName(path);
    if (fits_open_file(&file, name.constData(), READONLY, &status)) {
        read.error = QStringLiteral("no WCS file");
        return read;
    }
    WcsSolution s;
    auto key = [&](const char *keyword, double &into, bool required) {
        // CFITSIO calls do nothing once their status is set, so each key gets its own; a missing
        // optional card then spoils neither the next read nor the close.
        int keyStatus = 0;
        double value = 0;
        fits_read_key(file, TDOUBLE, keyword, &value, nullptr, &keyStatus);
        if (keyStatus == 0)
            into = value;
        return keyStatus == 0 || !required;
    };
    bool ok = key("CRVAL1", s.raDeg, true) && key("CRVAL2", s.decDeg, true);
    key("CRPIX1", s.crpix1, false);
    key("CRPIX2", s.crpix2, false);
    bool haveCd = ok && key("CD1_1", s.cd11, true) && key("CD1_2", s.cd12, true) && key("CD2_1", s.cd21, true) &&
                  key("CD2_2", s.cd22, true);
    // An incomplete CD matrix also lands here, and all four elements are overwritten. Absent PC
    // cards keep the identity, leaving CDELT on the diagonal.
    if (ok && !haveCd) {
        // CDELT with an optional PC matrix.
        double cdelt1 = 0, cdelt2 = 0, pc11 = 1, pc12 = 0, pc21 = 0, pc22 = 1;
        haveCd = key("CDELT1", cdelt1, true) && key("CDELT2", cdelt2, true);
        key("PC1_1", pc11, false);
        key("PC1_2", pc12, false);
        key("PC2_1", pc21, false);
        key("PC2_2", pc22, false);
        s.cd11 = cdelt1 * pc11;
        s.cd12 = cdelt1 * pc12;
        s.cd21 = cdelt2 * pc21;
        s.cd22 = cdelt2 * pc22;
    }
    fits_close_file(file, &status);
    if (!ok || !haveCd || !std::isfinite(s.raDeg) || !std::isfinite(s.decDeg) || s.scaleDegPerPixel() <= 0) {
        read.error = QStringLiteral("the WCS file lacks a solution");
        return read;
    }
    read.solution = s;
    return read;
}

WcsRead readAstapIni(const QString &path)
{
    WcsRead read;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        read.error = QStringLiteral("no result file");
        return read;
    }
    QMap<QString, QString> values;
    const QByteArray content = file.read(1 << 20);
    for (const QByteArray &raw : content.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Lines without a key before the equals sign are skipped, and a repeated key keeps its
        // last value.
        if (eq > 0)
            values.insert(line.left(eq).trimmed().toUpper(), line.mid(eq + 1).trimmed());
    }
    if (values.value(QStringLiteral("PLTSOLVD")).toUpper() != QLatin1String("T")) {
        QString error = values.value(QStringLiteral("ERROR"));
        if (error.isEmpty())
            error = values.value(QStringLiteral("WARNING"));
        read.error = error.isEmpty() ? QStringLiteral("not solved") : error;
        return read;
    }
    WcsSolution s;
    bool ok = true;
    auto number = [&](const char *keyword, double &into) {
        bool good = false;
        // A missing key yields an empty string, which fails to convert, so absent and malformed
        // numbers both clear ok.
        const double value = values.value(QLatin1String(keyword)).toDouble(&good);
        if (good && std::isfinite(value))
            into = value;
        else
            ok = false;
    };
    number("CRVAL1", s.raDeg);
    number("CRVAL2", s.decDeg);
    number("CD1_1", s.cd11);
    number("CD1_2", s.cd12);
    number("CD2_1", s.cd21);
    number("CD2_2", s.cd22);
    if (!ok || s.scaleDegPerPixel() <= 0) {
        read.error = QStringLiteral("the result file lacks a solution");
        return read;
    }
    read.solution = s;
    return read;
}

} // namespace velnor::solver
