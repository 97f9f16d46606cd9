#pragma once

// What the tests of the solving services' peers share: the fixture's index of the simulators' sky,
// frames drawn from it (as FITS and as the 8-bit JPEG a client prepares), the truth to compare a
// solution with, and a plain HTTP/1.1 client over one QTcpSocket that writes bytes as given and
// reads one response.

#include "modules/agents/solver/IndexFiles.h"
#include "modules/drivers/simulation/FrameWriters.h"
#include "tests/modules/agents/solver/SolverTestSky.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace solvertest {

constexpr double kPeerScaleDeg = 3.87 / 3600.0; // the guide camera simulator's 1280 x 960 field

struct PeerPointing
{
    const char *cone;
    double raDeg, decDeg;
};
// Inside the fixture's two cones (RA 6 h, Dec +20 and RA 2 h, Dec +80; radius 3°).
constexpr PeerPointing kPeerEquator{"equator", 90.4, 20.3};
constexpr PeerPointing kPeerPole{"pole", 31.0, 80.6};

inline QString peerIndexFolder()
{
    return QStringLiteral(VELNOR_BUILD_DIR "/test-data/solver-index/current");
}

inline QStringList peerIndexFiles()
{
    QStringList files;
    for (const velnor::solver::IndexFile &f : velnor::solver::findIndexFiles({peerIndexFolder()}))
        files << f.path;
    return files;
}

inline const std::vector<velnor::solver::test::SkyStar> &peerConeStars(const char *cone)
{
    static std::map<std::string, std::vector<velnor::solver::test::SkyStar>> cache;
    auto &stars = cache[cone];
    if (stars.empty())
        stars = velnor::solver::test::readCone(
                (peerIndexFolder() + QStringLiteral("/cone-%1.fits").arg(QLatin1String(cone))).toStdString());
    return stars;
}

// The frame as FITS in the FITS row order (the views count y along the rows as written), so the
// simulator's ROWORDER = 'TOP-DOWN' card is blanked.
inline QByteArray peerFits(const velnor::sim::Frame &frame)
{
    velnor::sim::FrameHeader header;
    header.instrument = "Solving peer test";
    const auto encoded = velnor::sim::encodeFits(frame, header);
    QByteArray bytes(reinterpret_cast<const char *>(encoded.bytes.data()), qsizetype(encoded.bytes.size()));
    for (qsizetype card = 0; card + 80 <= bytes.size() && !bytes.mid(card, 8).startsWith("END "); card += 80)
        if (bytes.mid(card, 8) == "ROWORDER")
            bytes.replace(card, 80, QByteArray(80, ' '));
    return bytes;
}

// The frame as an 8-bit grey JPEG of quality 90, stretched from just under the background. A JPEG's
// first row is its top: draw it with a storedTopDown view.
inline QByteArray peerJpeg(const velnor::sim::Frame &frame, double scale = 1.0)
{
    QImage image(frame.width, frame.height, QImage::Format_Grayscale8);
    for (int y = 0; y < frame.height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < frame.width; ++x) {
            const double v =
                    (double(frame.pixels[size_t(y) * size_t(frame.width) + size_t(x)]) - 950.0) * 255.0 / 3000.0;
            line[x] = uchar(std::clamp(v, 0.0, 255.0));
        }
    }
    if (scale != 1.0)
        image = image.scaled(int(frame.width * scale), int(frame.height * scale), Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// Angular distance in arcseconds.
inline double peerSeparationArcsec(double ra1Deg, double dec1Deg, double ra2Deg, double dec2Deg)
{
    const double d = std::numbers::pi / 180.0;
    const double c = std::sin(dec1Deg * d) * std::sin(dec2Deg * d) +
                     std::cos(dec1Deg * d) * std::cos(dec2Deg * d) * std::cos((ra1Deg - ra2Deg) * d);
    return std::acos(std::clamp(c, -1.0, 1.0)) / d * 3600.0;
}

struct RawResponse
{
    bool complete = false; // a whole response was read
    int status = 0;
    QByteArray head;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Writes `request` as it is (when not empty) and reads one final response (an interim "100
// Continue" is skipped). `waitMs` only guards against a hang.
inline RawResponse rawExchange(QTcpSocket &socket, const QByteArray &request, int waitMs = 30000)
{
    if (!request.isEmpty()) {
        socket.write(request);
        socket.flush();
    }
    RawResponse response;
    QByteArray buffer;
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            response.head = buffer.left(headEnd);
            const QList<QByteArray> statusLine = response.head.split('\n').first().trimmed().split(' ');
            response.status = statusLine.size() >= 2 ? statusLine.at(1).toInt() : 0;
            if (response.status == 100) {
                buffer.remove(0, headEnd + 4);
                continue;
            }
            const qint64 length = response.header("Content-Length").toLongLong();
            if (buffer.size() - headEnd - 4 >= length) {
                response.body = buffer.mid(headEnd + 4, qsizetype(length));
                response.complete = true;
                return response;
            }
        }
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            return response;
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(waitMs))
            return response;
        buffer.append(socket.readAll());
    }
}

} // namespace solvertest
