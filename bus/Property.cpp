/*
 * Turns the bus library's records into Qt values: texts, BLOB bytes, decoded images and status
 * pictures. Constructing a Property takes a reference on its record and makes an Item for each
 * record item of a known type. For BLOB items, newGeneration numbers an update, keepForDelivery
 * stores its bytes, and beginDelivery and endDelivery bracket the time in which data() and image()
 * answer for it. Both look in the caches first and load under m_lock, which is tried, never waited
 * for. Where both locks are needed, the cache mutex is taken inside m_lock, not the other way
 * round.
 */
#include "bus/Property.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/SystemLog.h"
#include "image/Image.h"

#include <QEventLoop>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>

#include <array>
#include <cmath>
#include <cstring>

namespace {

// A BLOB fetched by URL that takes longer than this is given up.
constexpr int blobFetchTimeoutMs = 60000;

// Held only while the maker is replaced or copied, not while it decodes.
QMutex imageMakerMutex;

ImageMaker &imageMaker()
{
    static ImageMaker maker;
    return maker;
}

// Guards the published caches of every BLOB item: held only to copy a pointer or a byte array
// (shared, so copying is cheap), never while loading or decoding.
QMutex &cacheMutex()
{
    static QMutex mutex;
    return mutex;
}

} // namespace

QString recordText(velnor_property *record, const char *field, size_t size)
{
    // strnlen stops at `size`, so a field filled to its last byte without a NUL is not read past
    // its end.
    velnor_property_lock(record);
    const QString text = QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, size)));
    velnor_property_unlock(record);
    return text;
}

QString fileNameSuffix(const QString &fileName)
{
    // Only the last dot counts: "m31.tar.gz" gives ".gz".
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot);
}

// Inside the initialisers `item` is the parameter, so the name can be read before the member of
// the same name is set.
Item::Item(velnor_property *record, velnor_item *item)
    : name(recordField(item->name))
    , item(item)
    , m_record(record)
{}

Item::~Item() = default;

QString Item::description() const
{
    return recordText(m_record, item->label, sizeof item->label);
}

QString TextItem::value() const
{
    // The text is converted before the unlock, so the result is a copy that later updates cannot
    // touch.
    velnor_property_lock(m_record);
    const QString text = QString::fromUtf8(velnor_get_text_item_value(item));
    velnor_property_unlock(m_record);
    return text;
}

QString NumberItem::format() const
{
    return recordText(m_record, item->number.format, sizeof item->number.format);
}

// Staging starts from the value the switch has now, so an untouched item does not differ at first.
SwitchItem::SwitchItem(velnor_property *record, velnor_item *item)
    : Item(record, item)
    , proposedValue(item->sw.value)
{}

void setImageMaker(ImageMaker maker)
{
    QMutexLocker lock(&imageMakerMutex);
    imageMaker() = std::move(maker);
}

std::optional<QUrl> BLOBItem::url() const
{
    const QString text = recordText(m_record, item->blob.url, sizeof item->blob.url);
    if (text.isEmpty())
        return std::nullopt;
    // A relative text such as "frames/a.fits" parses but has no scheme, so it does not count as a
    // URL.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

QString BLOBItem::format() const
{
    // A frame offered by URL is of the kind its file name ends in; a name without a suffix
    // says nothing, and a dot elsewhere in the path is not a suffix.
    if (const std::optional<QUrl> u = url()) {
        if (QString suffix = fileNameSuffix(u->fileName()); !suffix.isEmpty())
            return suffix;
    }
    return recordText(m_record, item->blob.format, sizeof item->blob.format);
}

namespace {

std::optional<QByteArray> inlineBytes(velnor_property *record, const velnor_item *item)
{
    std::optional<QByteArray> bytes;
    velnor_property_lock(record);
    // Size 0 with a non-null pointer gives an empty but present array, which counts as loaded and
    // keeps data() from trying the URL. A negative size must not reach QByteArray, which would
    // then measure the data up to a NUL.
    if (item->blob.value && item->blob.size >= 0)
        bytes = QByteArray(static_cast<const char *>(item->blob.value), static_cast<qsizetype>(item->blob.size));
    velnor_property_unlock(record);
    return bytes;
}

} // namespace

quint64 BLOBItem::readGeneration() const
{
    // 0 stands for "no delivery running"; newGeneration never hands it out first, because it
    // increments before it returns.
    const quint64 delivered = m_delivered.load();
    return delivered ? delivered : m_generation.load();
}

void BLOBItem::loadBLOBData(quint64 generation)
{
    // The record is copied before the cache mutex is taken, so the record lock and the mutex are
    // never held together here.
    std::optional<QByteArray> bytes = inlineBytes(m_record, item);
    QMutexLocker lock(&cacheMutex());
    m_cachedValue = std::move(bytes);
    m_valueGeneration = generation;
}

void BLOBItem::fetchBLOB(const QUrl &url, quint64 generation)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(blobFetchTimeoutMs);
    QNetworkReply *reply = manager.get(request);
    // The manager lives on the calling thread and needs a running event loop there, so a local one
    // blocks this call until the reply finishes, fails or times out.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished would not emit the signal again, and the loop would then
    // never quit.
    if (!reply->isFinished())
        loop.exec();
    std::optional<QByteArray> bytes;
    if (reply->error() == QNetworkReply::NoError)
        bytes = reply->readAll();
    else
        systemLog(QStringLiteral("Failed to fetch ") + url.toString());
    delete reply;
    QMutexLocker lock(&cacheMutex());
    // A failure stores an absent value under this generation; data() treats that as not loaded, so
    // its next call tries again.
    m_cachedValue = std::move(bytes);
    m_valueGeneration = generation;
}

// Tries the cache, then the record's inline bytes by way of the main thread, then the URL. The
// generation is read once at the start, so every step looks for the same update.
std::optional<QByteArray> BLOBItem::data()
{
    const quint64 generation = readGeneration();
    const auto current = [&]() -> std::optional<QByteArray> {
        QMutexLocker lock(&cacheMutex());
        if (m_valueGeneration != generation)
            return std::nullopt;
        return m_cachedValue;
    };
    // The bytes of this update may be at hand already (kept when it arrived): no lock needed.
    if (std::optional<QByteArray> cached = current())
        return cached;
    // Another thread is loading: return what is there, possibly nothing. Waiting could deadlock,
    // as the lock's holder may itself need the main thread to run loadBLOBData.
    if (!m_lock.tryLock())
        return current();
    // Checked again, since another caller may have finished loading between the first look and the
    // lock.
    if (!current()) {
        syncMain([this, generation] { loadBLOBData(generation); });
        if (!current()) {
            // `u` is captured by reference, which relies on syncGlobal returning only after the
            // fetch has run.
            if (const std::optional<QUrl> u = url())
                syncGlobal([this, &u, generation] { fetchBLOB(*u, generation); });
        }
    }
    m_lock.unlock();
    return current();
}

std::shared_ptr<Image> BLOBItem::image()
{
    const quint64 generation = readGeneration();
    const auto current = [&]() -> std::shared_ptr<Image> {
        QMutexLocker lock(&cacheMutex());
        return m_imageGeneration == generation ? m_cachedImage : nullptr;
    };
    if (std::shared_ptr<Image> cached = current())
        return cached;
    // Must come before m_lock is taken: data() tries the same non-recursive lock and would fail to
    // load if this call already held it.
    const std::optional<QByteArray> bytes = data();
    if (!bytes)
        return nullptr;
    if (m_lock.tryLock()) {
        if (!current()) {
            ImageMaker maker;
            {
                // The maker is copied out so that a slow decode does not hold up setImageMaker or
                // the decoding of other items.
                QMutexLocker lock(&imageMakerMutex);
                maker = imageMaker();
            }
            std::shared_ptr<Image> made = maker ? maker(*bytes, format()) : std::make_shared<Image>(*bytes, format());
            // Made from the bytes of `generation`, and tagged so: a newer update that arrived
            // meanwhile does not see it as its own.
            QMutexLocker lock(&cacheMutex());
            m_cachedImage = std::move(made);
            m_imageGeneration = generation;
        }
        m_lock.unlock();
    }
    return current();
}

quint64 BLOBItem::newGeneration()
{
    return ++m_generation;
}

void BLOBItem::keepForDelivery(quint64 generation)
{
    std::optional<QByteArray> bytes = inlineBytes(m_record, item);
    const qint64 size = bytes ? bytes->size() : 0;
    QMutexLocker lock(&cacheMutex());
    // The oldest copies go until the new one fits. With two of 200 MiB kept, a third would make
    // 600 of the 512 allowed, so the first is dropped and 400 remain. An array above the limit is
    // still kept, alone, once the queue is empty.
    while (!m_kept.empty() && (m_kept.size() >= maxKeptUpdates || m_keptBytes + size > maxKeptBytes)) {
        m_keptBytes -= m_kept.front().bytes ? m_kept.front().bytes->size() : 0;
        m_kept.pop_front();
    }
    m_kept.push_back({generation, std::move(bytes)});
    m_keptBytes += size;
}

void BLOBItem::beginDelivery(quint64 generation)
{
    QMutexLocker lock(&cacheMutex());
    // With 3, 4 and 5 kept, delivering 4 discards 3, moves 4 into the cache and leaves 5 for its
    // own delivery. If 4 was dropped earlier, the cache keeps its old tag and data() goes to the
    // record.
    while (!m_kept.empty() && m_kept.front().generation <= generation) {
        KeptBytes kept = std::move(m_kept.front());
        m_kept.pop_front();
        m_keptBytes -= kept.bytes ? kept.bytes->size() : 0;
        if (kept.generation == generation && kept.bytes) {
            m_cachedValue = std::move(kept.bytes);
            m_valueGeneration = generation;
        }
    }
    if (m_imageGeneration != generation)
        m_cachedImage.reset();
    // Set last and still under the mutex, so a reader that sees this generation finds its bytes
    // already in the cache.
    m_delivered = generation;
}

void BLOBItem::endDelivery()
{
    m_delivered = 0;
}

void BLOBItem::dropCaches()
{
    // A held lock means a load or decode is under way, whose result must not be pulled out from
    // under it. Copies kept for deliveries are left alone.
    if (!m_lock.tryLock())
        return;
    {
        QMutexLocker lock(&cacheMutex());
        m_cachedValue.reset();
        m_cachedImage.reset();
    }
    m_lock.unlock();
}

Property::Property(const std::shared_ptr<Device> &device, velnor_property *record)
    : device(device)
    , group(recordText(record, record->group, sizeof record->group))
    , name(recordText(record, record->name, sizeof record->name))
    , property(record)
{
    // Balanced by the release in the destructor. Items store the bare record pointer and take no
    // reference of their own.
    velnor_property_retain(record);
    for (int i = 0; i < record->count; ++i) {
        velnor_item *itemRecord = &record->items[i];
        std::shared_ptr<Item> object;
        switch (recordNumber(record->type)) {
        case VELNOR_TYPE_TEXT: object = std::make_shared<TextItem>(record, itemRecord); break;
        case VELNOR_TYPE_NUMBER: object = std::make_shared<NumberItem>(record, itemRecord); break;
        case VELNOR_TYPE_SWITCH: object = std::make_shared<SwitchItem>(record, itemRecord); break;
        case VELNOR_TYPE_LIGHT: object = std::make_shared<LightItem>(record, itemRecord); break;
        case VELNOR_TYPE_BLOB: object = std::make_shared<BLOBItem>(record, itemRecord); break;
        }
        // An item of an unknown type is still listed in itemNames but has no entry in items, so
        // lookups by a listed name can return null.
        const QString itemName = object ? object->name : recordField(itemRecord->name);
        itemNames.append(itemName);
        if (object)
            items.insert(itemName, object);
    }
}

Property::~Property()
{
    velnor_property_release_ref(property);
}

QImage Property::stateImage() const
{
    return imageForState(state());
}

QString Property::description() const
{
    return recordText(property, property->label, sizeof property->label);
}

std::optional<double> numberOf(const Property &property, const QString &item)
{
    const std::shared_ptr<NumberItem> n = property.item<NumberItem>(item);
    return n ? std::optional<double>(n->value()) : std::nullopt;
}

std::optional<qint64> wholeNumber(double value)
{
    // Tested first because NaN compares false with both bounds below and would reach the cast.
    if (!std::isfinite(value))
        return std::nullopt;
    // Rounds toward zero: 3.9 gives 3 and -3.9 gives -3.
    const double whole = std::trunc(value);
    // 2^63 is exactly representable; every double below it (and from -2^63 on) converts safely.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(whole);
}

QImage imageForState(int state)
{
    // Drawn once, on the first call, and indexed by state number; later calls return a shared
    // copy.
    static const std::array<QImage, 4> images = [] {
        const std::array<QColor, 4> colours = {QColor(160, 160, 160), QColor(40, 205, 65), QColor(255, 204, 0),
                                               QColor(255, 59, 48)};
        std::array<QImage, 4> made;
        for (size_t i = 0; i < made.size(); ++i) {
            QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(colours[i].darker(130));
            // Entry 0 is an outline only; the others are filled.
            painter.setBrush(i == 0 ? QColor(Qt::transparent) : colours[i]);
            painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
            made[i] = image;
        }
        return made;
    }();
    // A state from a record can be any integer, so one such as 7 or -1 gets picture 0 instead of
    // an index outside the array.
    return state >= VELNOR_STATE_OK && state <= VELNOR_STATE_ALERT ? images[static_cast<size_t>(state)] : images[0];
}
