#pragma once

// A Property mirrors one bus property of one device and each Item one of its items. Both are thin
// views over the bus library's records: what never changes for a defined property (names, group,
// the item list) is copied when the object is made, and everything else (state, values, labels)
// is read live. A Property holds a reference on its record (velnor_property_retain), so the record
// stays readable for as long as the object lives, also after the bus deleted the property. Texts
// and inline BLOB bytes are copied under the record's lock.

#include <velnor.h>

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class Device;
class Image;

// An enumeration field of a record as the number it holds. Records come from C and from peers,
// so a field may hold a value outside its enumeration, which C++ must not load as the enum type.
template<typename E>
int recordNumber(const E &field)
{
    static_assert(sizeof(E) == sizeof(int));
    int value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

class Item
{
public:
    Item(velnor_property *record, velnor_item *item);
    virtual ~Item();
    Item(const Item &) = delete;
    Item &operator=(const Item &) = delete;

    const QString name;
    velnor_item *const item;

    // The item's label.
    QString description() const;

protected:
    velnor_property *const m_record;
};

class TextItem final : public Item
{
public:
    using Item::Item;
    QString value() const;
};

class NumberItem final : public Item
{
public:
    using Item::Item;
    double value() const { return item->number.value; }
    double target() const { return item->number.target; }
    double min() const { return item->number.min; }
    double max() const { return item->number.max; }
    double step() const { return item->number.step; }
    QString format() const;
};

class SwitchItem final : public Item
{
public:
    SwitchItem(velnor_property *record, velnor_item *item);
    bool value() const { return item->sw.value; }
    // The state a panel stages before it sends a change of the items that differ.
    bool proposedValue;
};

class LightItem final : public Item
{
public:
    using Item::Item;
    int value() const { return recordNumber(item->light.value); }
};

// Makes the Image of BLOB bytes and a format such as ".fits". Without a maker of its own (tests
// set one) a BLOB item decodes with the image model.
using ImageMaker = std::function<std::shared_ptr<Image>(const QByteArray &data, const QString &format)>;
void setImageMaker(ImageMaker maker);

// A BLOB item loads its bytes (inline, or from the BLOB's URL) and decodes its image at most once
// per update, under its own lock, which every user only tries and never waits for. The caches
// carry the update generation they were made for; a cache of an older generation is never handed
// out as the current one.
//
// Updates are delivered after the bus library has moved on, so the record may already hold a later
// update's bytes when an update is delivered. The wrapper therefore keeps a copy of each update's
// inline bytes from the moment it arrives until its delivery (a bounded number of them), and while
// the delegates are told of an update, data() and image() answer for that update: a panel that
// saves every frame saves each one once, whatever the decoding or the main thread are doing.
// Outside a delivery they answer for the update that arrived last.
class BLOBItem final : public Item
{
public:
    using Item::Item;

    // The URL path's extension with its dot, or the record's format when there is no URL.
    QString format() const;
    std::optional<QByteArray> data();
    std::shared_ptr<Image> image();

    // Copies the record's inline bytes (absent when there are none) as those of `generation`.
    void loadBLOBData(quint64 generation);
    // Reads the bytes at `url` as those of `generation`; absent and one system log line on failure.
    void fetchBLOB(const QUrl &url, quint64 generation);

    // Called for each update of the property when it arrives: later reads load anew. The
    // generation of the update.
    quint64 newGeneration();
    // Keeps a copy of the record's inline bytes for the delivery of the update of `generation`
    // (called as it arrives, while the library waits).
    void keepForDelivery(quint64 generation);
    // The delegates are told of the update of `generation`: reads answer for it until endDelivery.
    void beginDelivery(quint64 generation);
    void endDelivery();
    // Drops the caches when the lock is free; a busy lock keeps them (they are stale anyway).
    void dropCaches();

    // Copies kept for deliveries, at most (the oldest go first; their deliveries read the record).
    static constexpr size_t maxKeptUpdates = 64;
    static constexpr qint64 maxKeptBytes = qint64(512) << 20;

    // The record's URL, when it holds a valid one.
    std::optional<QUrl> url() const;

private:
    // The generation reads answer for: the one being delivered, else the one arrived last.
    quint64 readGeneration() const;

    QMutex m_lock;
    std::atomic<quint64> m_generation{0};
    std::atomic<quint64> m_delivered{0};
    struct KeptBytes
    {
        quint64 generation;
        std::optional<QByteArray> bytes;
    };
    // Guarded by the cache mutex.
    std::deque<KeptBytes> m_kept;
    qint64 m_keptBytes = 0;
    // Guarded by m_lock.
    std::optional<QByteArray> m_cachedValue;
    quint64 m_valueGeneration = 0;
    std::shared_ptr<Image> m_cachedImage;
    quint64 m_imageGeneration = 0;
};

class Property : public std::enable_shared_from_this<Property>
{
public:
    Property(const std::shared_ptr<Device> &device, velnor_property *record);
    ~Property();
    Property(const Property &) = delete;
    Property &operator=(const Property &) = delete;

    const std::shared_ptr<Device> device;
    const QString group;
    const QString name;
    QStringList itemNames;
    QMap<QString, std::shared_ptr<Item>> items;
    // Updates delivered so far; senders that wait for an answer poll it.
    std::atomic<qint64> seq{0};
    // Set by the wrapper when it removes the property from its model (the bus deleted it, also as
    // the first half of a re-definition with other items); it is never cleared, since a property
    // defined again is a new object. Waits for an answer end when it is set.
    std::atomic<bool> deleted{false};
    // The device speaks a protocol older than 512 (decides the BLOB mode).
    std::atomic<bool> legacy{false};
    std::atomic<bool> blobEnabled{false};
    velnor_property *const property;
    // Serialises the delivery of this property's events: lock() holds them back.
    QSemaphore semaphore{1};

    void lock() { semaphore.acquire(); }
    void unlock() { semaphore.release(); }
    bool tryLock() { return semaphore.tryAcquire(); }

    int state() const { return recordNumber(property->state); }
    int type() const { return recordNumber(property->type); }
    bool isReadOnly() const { return recordNumber(property->perm) == VELNOR_PERM_RO; }
    QImage stateImage() const;
    // The property's label.
    QString description() const;

    template<typename T>
    std::shared_ptr<T> item(const QString &itemName) const
    {
        return std::dynamic_pointer_cast<T>(items.value(itemName));
    }
};

// The value of the number item `item` of `property`; none when it has no such number item.
std::optional<double> numberOf(const Property &property, const QString &item);
// A bus number as a signed 64-bit integer without its fraction; none when it is not finite or
// does not fit (such values are skipped by the panels).
std::optional<qint64> wholeNumber(double value);

// The status image of a property or light state: green for OK, yellow for busy, red for alert,
// grey for idle and anything else.
QImage imageForState(int state);

// Copies a text field of a record under the record's lock.
QString recordText(velnor_property *record, const char *field, size_t size);

// A fixed-size text field of a record, up to its first NUL or its end; the caller keeps the record
// from changing meanwhile.
template<size_t N>
QString recordField(const char (&field)[N])
{
    return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, N)));
}

// The suffix of a file name: from its last "." on, that "." included; empty without a ".".
QString fileNameSuffix(const QString &fileName);
