// The image of a read-only BLOB property. Loading the bytes (inline, or fetched from the BLOB's
// URL) and decoding them run on the global queue within a time limit; the GUI thread only shows
// the finished picture. The picture gets the image's automatic stretch without changing the
// stretch of the Image itself, which the image viewers share.

#include "ui/PropertyWidget.h"

#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "image/Image.h"
#include "ui/Background.h"
#include "ui/Fields.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

namespace {

// The image's display picture for its automatic black and white points and the highlight
// setting of now, without touching the Image's own display settings. It is built on the CPU,
// so that the load's time limit never pays for compiling the OpenCL kernel on first use.
QImage autoStretchedPicture(const Image &image)
{
    ImageOptions options; // GPU off
    options.highlightOverexposure = ImageOptions::current().highlightOverexposure;
    const ImageStatistics statistics = image.statistics();
    return image.displayPicture(statistics.autoBlackPoint, statistics.autoWhitePoint, options);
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
                    velnor->logError(
                            tr("Gave up loading the image of %1 after %2 s").arg(name).arg(blobLoadLimitMs / 1000.0));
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
    if (auto *view = qobject_cast<ImageView *>(values.value(itemName))) {
        view->clear();
        showTransferHint(view);
    }
}

void PropertyWidget::showBLOBTransfer(bool on)
{
    m_blobTransfer = on;
    if (transferBox)
        transferBox->setChecked(on);
    if (!property || property->type() != VELNOR_TYPE_BLOB)
        return;
    for (QWidget *control : std::as_const(values)) {
        if (auto *view = qobject_cast<ImageView *>(control))
            showTransferHint(view);
    }
}

void PropertyWidget::showTransferHint(ImageView *view)
{
    if (!view->pixmap().isNull())
        return;
    if (m_blobTransfer) {
        view->clear();
        return;
    }
    QPalette palette = view->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    view->setPalette(palette);
    view->setText(tr("Image transfer is off"));
}
