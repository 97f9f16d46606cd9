/*
 * Develops a camera raw file held in memory into a bitmap and collects some of its shooting data.
 * LibRaw's steps run in a fixed order (open, unpack, process, export), and the first failure skips
 * the rest. The exported picture is checked, copied into a buffer of its own and wrapped as a
 * representation; the properties are then read from the same LibRaw object. Each failure returns
 * early with an error text and no representation.
 */
#include "image/CameraRaw.h"

#include "image/Samples.h"

#include <libraw/libraw.h>

#include <QSet>

#include <cmath>
#include <cstring>
#include <memory>

bool isCameraRawFormat(const QString &format)
{
    // Built on the first call and kept, so later calls cost one hash lookup. The match is exact:
    // ".CR2", or "cr2" without its dot, gives false.
    static const QSet<QString> extensions = {
            QStringLiteral(".3fr"), QStringLiteral(".ari"), QStringLiteral(".arw"), QStringLiteral(".bay"),
            QStringLiteral(".cap"), QStringLiteral(".cr2"), QStringLiteral(".cr3"), QStringLiteral(".crw"),
            QStringLiteral(".dcr"), QStringLiteral(".dcs"), QStringLiteral(".dng"), QStringLiteral(".drf"),
            QStringLiteral(".eip"), QStringLiteral(".erf"), QStringLiteral(".fff"), QStringLiteral(".gpr"),
            QStringLiteral(".iiq"), QStringLiteral(".k25"), QStringLiteral(".kdc"), QStringLiteral(".mdc"),
            QStringLiteral(".mef"), QStringLiteral(".mos"), QStringLiteral(".mrw"), QStringLiteral(".nef"),
            QStringLiteral(".nrw"), QStringLiteral(".orf"), QStringLiteral(".ori"), QStringLiteral(".pef"),
            QStringLiteral(".ptx"), QStringLiteral(".pxn"), QStringLiteral(".r3d"), QStringLiteral(".raf"),
            QStringLiteral(".rw2"), QStringLiteral(".rwl"), QStringLiteral(".rwz"), QStringLiteral(".sr2"),
            QStringLiteral(".srf"), QStringLiteral(".srw"), QStringLiteral(".sti"), QStringLiteral(".x3f"),
    };
    return extensions.contains(format);
}

CameraRawResult decodeCameraRaw(const QByteArray &bytes)
{
    CameraRawResult result;
    // LibRaw's object is large (hundreds of kilobytes): never on the stack.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    // Both parameters must be set before dcraw_process, which reads them while it develops the
    // picture.
    raw->imgdata.params.output_bps = 16;
    raw->imgdata.params.use_camera_wb = 1;
    // LibRaw reads from the caller's array without copying it, so the bytes must stay unchanged
    // until processing is done. The reference parameter holds them for the whole call.
    int err = raw->open_buffer(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
    if (err == LIBRAW_SUCCESS)
        err = raw->unpack();
    if (err == LIBRAW_SUCCESS)
        err = raw->dcraw_process();
    libraw_processed_image_t *image = nullptr;
    if (err == LIBRAW_SUCCESS)
        image = raw->dcraw_make_mem_image(&err);
    // One exit serves all the steps: the image is still null when an earlier one failed, and the
    // code of that step picks the message.
    if (!image || err != LIBRAW_SUCCESS) {
        result.error = QStringLiteral("camera raw: %1").arg(QString::fromLatin1(libraw_strerror(err)));
        if (image)
            LibRaw::dcraw_clear_mem(image);
        return result;
    }
    // The exported image is a separate allocation that the caller has to free. From here on the
    // owner does it on every return, including the refusals below.
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t *)> owned(
            image, [](libraw_processed_image_t *p) { LibRaw::dcraw_clear_mem(p); });
    const int channels = image->colors;
    const int bytesPerSample = image->bits / 8;
    // A picture of 6000 x 4000 with 3 channels of 2 bytes needs 144000000 bytes. An overflowing or
    // empty size comes back as -1 and is refused by the next test.
    const qint64 size = checkedPixelBytes(image->width, image->height, qint64(channels) * bytesPerSample);
    // The comparison with data_size keeps the copy below from reading past the end of LibRaw's
    // block.
    if (image->type != LIBRAW_IMAGE_BITMAP || (channels != 1 && channels != 3) ||
        (bytesPerSample != 1 && bytesPerSample != 2) || size < 0 || size > qint64(image->data_size)) {
        result.error = QStringLiteral("camera raw: unexpected developed image");
        return result;
    }
    auto buffer = allocatePixels(size);
    if (!buffer) {
        result.error = QStringLiteral("camera raw: no memory for the image");
        return result;
    }
    // The copy is needed because LibRaw's block is freed on return, while the representation lives
    // on with the new buffer.
    std::memcpy(buffer.get(), image->data, size_t(size));
    result.rep = BitmapImageRep::make(image->width, image->height, channels * bytesPerSample * 8, channels, false,
                                      buffer, buffer.get());

    const auto &idata = raw->imgdata.idata;
    const auto &other = raw->imgdata.other;
    QVariantMap tiff{{QStringLiteral("Make"), QString::fromLatin1(idata.make)},
                     {QStringLiteral("Model"), QString::fromLatin1(idata.model)}};
    QVariantMap exif;
    // Only positive values are stored, so a missing key stands for a value that was not available.
    // When none of the four is positive, the whole "{Exif}" entry is left out.
    if (other.shutter > 0)
        exif[QStringLiteral("ExposureTime")] = double(other.shutter);
    if (other.aperture > 0)
        exif[QStringLiteral("FNumber")] = double(other.aperture);
    if (other.focal_len > 0)
        exif[QStringLiteral("FocalLength")] = double(other.focal_len);
    // Exif allows several speed ratings, hence a list even for the single value.
    if (other.iso_speed > 0)
        exif[QStringLiteral("ISOSpeedRatings")] = QVariantList{double(other.iso_speed)};
    result.properties[QStringLiteral("{TIFF}")] = tiff;
    if (!exif.isEmpty())
        result.properties[QStringLiteral("{Exif}")] = exif;
    // LibRaw leaves temperatures it did not find far below absolute zero.
    const float temperature = raw->imgdata.makernotes.common.CameraTemperature;
    // Used for Canon cameras only. A filler such as -1000 fails the lower bound and leaves the
    // entry out, and the finite test keeps NaN and infinity away.
    if (QString::fromLatin1(idata.make).startsWith(QLatin1String("Canon")) && std::isfinite(temperature) &&
        temperature > -273.0f && temperature < 200.0f)
        result.properties[QStringLiteral("{MakerCanon}")] =
                QVariantMap{{QStringLiteral("CameraTemperatur"), double(temperature)}};
    return result;
}
