// Qt image-format plugin for the three own formats (bus RAW, FITS, XISF), so that QImageReader
// and everything built on it open them. The application finds it in the bundle's
// lib/velnor-y2/imageformats/ once it adds lib/velnor-y2/ to its library paths.
#include "image/OwnFormats.h"

#include <QImageIOHandler>
#include <QImageIOPlugin>

namespace {

class Handler final : public QImageIOHandler
{
public:
    bool canRead() const override
    {
        if (!device())
            return false;
        const QByteArray format = OwnFormats::formatOf(device()->peek(8));
        if (format.isEmpty())
            return false;
        setFormat(format);
        return true;
    }

    bool read(QImage *image) override
    {
        const QByteArray bytes = device()->readAll();
        QString error;
        *image = OwnFormats::toQImage(bytes, &error);
        return !image->isNull();
    }
};

class Plugin final : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "velnor_imageformats.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        static const QList<QByteArray> keys = {"fits", "fit", "fts", "xisf", "velnorraw"};
        if (keys.contains(format.toLower()))
            return CanRead;
        if (!format.isEmpty() || !device || !device->isOpen())
            return {};
        return OwnFormats::formatOf(device->peek(8)).isEmpty() ? Capabilities{} : CanRead;
    }

    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const override
    {
        auto *handler = new Handler;
        handler->setDevice(device);
        handler->setFormat(format);
        return handler;
    }
};

} // namespace

#include "ImageFormatPlugin.moc"
