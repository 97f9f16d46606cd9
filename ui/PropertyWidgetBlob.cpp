// The image of a read-only BLOB property. Loading the bytes (inline, or fetched from the BLOB's
// URL) and decoding them run on the global queue within a time limit; the GUI thread only shows
// the finished picture. The picture gets the image's automatic stretch without changing the
// stretch of the Image itself, which the image viewers share.

#include "PropertyWidget.h"

#include "Background.h"
#include "DisplayConversion.h"
#include "Fields.h"
#include "Image.h"
#include "Property.h"
#include "VELNOR.h"

#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <cstring>
#include <limits>
#include <vector>

namespace {

// The image's display picture for its automatic black and white points, built from its samples
// without touching the Image's own display settings.
QImage autoStretchedPicture(Image &image)
{
    const std::shared_ptr<const BitmapImageRep> rep = image.originalImageRep();
    if (!rep || image.size() == 0 || image.bitsPerPixel() == 0)
        return {};
    const qint64 bytes = checkedPixelBytes(image.width(), image.height(), 3);
    if (bytes < 0 || image.width() > std::numeric_limits<int>::max() || image.height() > std::numeric_limits<int>::max())
        return {};
    const ImageStatistics statistics = image.statistics();
    StretchParams params;
    params.bitsPerPixel = image.bitsPerPixel();
    params.alphaFirst = rep->alphaFirst();
    params.highlight = ImageOptions::current().highlightOverexposure;
    params.blackPoint = statistics.autoBlackPoint;
    params.whitePoint = statistics.autoWhitePoint;
    params.debayer = image.debayer();
    const auto coefficients = whiteBalance(statistics.total4, image.awb(), params.debayer);
    params.redCoef = coefficients[0];
    params.blueCoef = coefficients[1];
    QImage picture(int(image.width()), int(image.height()), QImage::Format_RGB888);
    if (picture.isNull() || picture.bytesPerLine() != image.width() * 3) {
        // Rows padded to 4 bytes: convert into a packed buffer, then copy row by row.
        std::vector<uint8_t> packed(static_cast<size_t>(bytes));
        convertToDisplay(*rep, params, packed.data());
        if (picture.isNull())
            return {};
        for (int y = 0; y < picture.height(); ++y)
            std::memcpy(picture.scanLine(y), packed.data() + size_t(y) * size_t(image.width()) * 3,
                        size_t(image.width()) * 3);
        return picture;
    }
    convertToDisplay(*rep, params, picture.bits());
    return picture;
}

} // namespace

void PropertyWidget::loadBLOBImage(const std::shared_ptr<BLOBItem> &item, bool refresh)
{
    if (!item)
        return;
    BlobLoad &load = m_blobLoads[item->name];
    if (load.running) {
        // One load per item at a time; the newest update is loaded when this one ends.
        load.again = true;
        return;
    }
    const quint64 token = ++m_blobTokens;
    load = BlobLoad{token, true, false};
    // The property keeps the item's bus record alive while the worker reads it.
    const std::shared_ptr<Property> owner = property;
    runWithLimit<QImage>(
            this, blobLoadLimitMs,
            [owner, item] {
                const std::shared_ptr<Image> image = item->image();
                return image ? autoStretchedPicture(*image) : QImage();
            },
            [this, item, token, refresh](std::optional<QImage> picture) {
                const auto it = m_blobLoads.find(item->name);
                if (it == m_blobLoads.end() || it->token != token)
                    return;
                it->running = false;
                if (!picture && velnor)
                    velnor->logError(tr("Gave up loading the image of %1 after %2 s").arg(name).arg(blobLoadLimitMs / 1000.0));
                if (picture && !picture->isNull())
                    showBLOBImage(item, *picture);
                else if (refresh)
                    clearBLOBImage(item->name);
                const bool again = it->again;
                it->again = false;
                emit blobImageSettled();
                if (again)
                    loadBLOBImage(item, true);
            });
}

void PropertyWidget::showBLOBImage(const std::shared_ptr<BLOBItem> &item, const QImage &picture)
{
    if (textField) {
        const std::optional<QUrl> url = item->url();
        textField->setText(url ? url->fileName() : QString());
    }
    if (button3)
        button3->setEnabled(true);
    if (auto *view = qobject_cast<ImageView *>(values.value(item->name))) {
        const QImage shown = picture.width() > view->width() || picture.height() > view->height()
                                     ? picture.scaled(view->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                     : picture;
        view->setPixmap(QPixmap::fromImage(shown));
    }
}

void PropertyWidget::clearBLOBImage(const QString &itemName)
{
    if (textField)
        textField->clear();
    if (button3)
        button3->setEnabled(false);
    if (auto *view = qobject_cast<ImageView *>(values.value(itemName)))
        view->clear();
}
