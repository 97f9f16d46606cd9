/*
 * Reads and writes settings through a locked QSettings, converts stored values of varying type to
 * the type a caller asks for, and carries settings from one application version to the next. The
 * typed readers fetch a copy through object(), which holds the lock only for the fetch, and
 * convert it unlocked; text goes through the lenient parsers further down. defaults() builds the
 * shared store on first use and migrates it before handing it out. The remaining functions keep
 * values made on their first call for the life of the process.
 */
#include "bus/Settings.h"

#include "bus/Colors.h"
#include "bus/SystemLog.h"
#include "platform/Bundle.h"

#include <QDataStream>
#include <QIODevice>
#include <QMutexLocker>
#include <QVersionNumber>

#include <cmath>
#include <limits>

namespace {

// Both prefixes are part of the stored data: with a changed prefix, existing markers and backups
// would no longer be found.
const QString initializedPrefix = QStringLiteral("initialized_");
const QString backupPrefix = QStringLiteral("backup_");

bool isNumberType(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: return true;
    default: return false;
    }
}

// Text-based QSettings backends such as INI files hand numbers and flags back as strings, so the
// typed readers test for text before number types.
bool isText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray;
}

// Orders version texts by their numeric parts ("4.10" after "4.9"), then as text.
bool versionLess(const QString &a, const QString &b)
{
    // fromString stops at a non-numeric suffix, so "4.9" and "4.9b2" tie here and the text
    // comparison puts "4.9" first.
    const int order = QVersionNumber::compare(QVersionNumber::fromString(a), QVersionNumber::fromString(b));
    return order != 0 ? order < 0 : a < b;
}

} // namespace

// Takes ownership of the settings, which must not be null: the accessors dereference the pointer
// unchecked.
SettingsStore::SettingsStore(std::unique_ptr<QSettings> settings)
    : m_settings(std::move(settings))
{}

QVariant SettingsStore::object(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->value(key);
}

bool SettingsStore::contains(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->contains(key);
}

void SettingsStore::setObject(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&m_mutex);
    m_settings->setValue(key, value);
}

// QSettings::remove also deletes the settings grouped below the key ("key/..."), and an empty key
// removes everything in the current group.
void SettingsStore::removeObject(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    m_settings->remove(key);
}

// One lock spans the whole pass, so the map is a consistent snapshot. The loop reads m_settings
// directly because object() would lock the non-recursive mutex again and deadlock.
QVariantMap SettingsStore::dictionaryRepresentation() const
{
    QMutexLocker lock(&m_mutex);
    QVariantMap all;
    const QStringList keys = m_settings->allKeys();
    for (const QString &key : keys)
        all.insert(key, m_settings->value(key));
    return all;
}

// QSettings::sync also loads changes that other processes have made to the same storage.
void SettingsStore::synchronize()
{
    QMutexLocker lock(&m_mutex);
    m_settings->sync();
}

QString SettingsStore::fileName() const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->fileName();
}

// The default covers an absent key or an unsuitable type such as a list. Text without a leading
// number gives 0 instead.
qint64 SettingsStore::integerDefault(const QString &key, qint64 defaultValue) const
{
    const QVariant value = object(key);
    if (!value.isValid())
        return defaultValue;
    if (isText(value))
        return leadingInteger(value.toString());
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return 0;
        // Truncates towards zero, -2.7 to -2. The clamp stays just inside the qint64 range, since
        // casting a larger double would be undefined.
        return static_cast<qint64>(std::clamp(std::trunc(d), -9.2e18, 9.2e18));
    }
    return isNumberType(value) ? value.toLongLong() : defaultValue;
}

bool SettingsStore::boolDefault(const QString &key, bool defaultValue) const
{
    const QVariant value = object(key);
    if (!value.isValid())
        return defaultValue;
    if (isText(value))
        return leadingBool(value.toString());
    // Compared as a double, because going through an integer could turn a stored 0.5 into false.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return value.toDouble() != 0;
    return isNumberType(value) ? value.toLongLong() != 0 : defaultValue;
}

double SettingsStore::doubleDefault(const QString &key, double defaultValue) const
{
    const QVariant value = object(key);
    if (!value.isValid())
        return defaultValue;
    if (isText(value))
        return leadingDouble(value.toString());
    return isNumberType(value) ? value.toDouble() : defaultValue;
}

QString SettingsStore::stringDefault(const QString &key, const QString &defaultValue) const
{
    const QVariant value = object(key);
    if (!value.isValid())
        return defaultValue;
    return isText(value) || isNumberType(value) ? value.toString() : defaultValue;
}

// An absent key needs no check of its own: its invalid QVariant fails the type test and gives the
// default.
QVariantList SettingsStore::arrayDefault(const QString &key, const QVariantList &defaultValue) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList)
        return value.toList();
    return defaultValue;
}

QColor SettingsStore::colorDefault(const QString &key, const QColor &defaultValue) const
{
    const QVariant value = object(key);
    if (value.typeId() == QMetaType::QColor) {
        const QColor color = value.value<QColor>();
        return color.isValid() ? color : defaultValue;
    }
    if (value.typeId() != QMetaType::QByteArray)
        return defaultValue;
    // Colours are stored as a serialised QVariant holding a QColor.
    QByteArray bytes = value.toByteArray();
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    // Must stay the same version as in setColor, or stored colours may no longer decode.
    stream.setVersion(QDataStream::Qt_6_4);
    QVariant decoded;
    stream >> decoded;
    // Damaged or foreign bytes either fail the stream or decode to another type; both give the
    // default.
    if (stream.status() != QDataStream::Ok || decoded.typeId() != QMetaType::QColor)
        return defaultValue;
    const QColor color = decoded.value<QColor>();
    return color.isValid() ? color : defaultValue;
}

void SettingsStore::setColor(const QString &key, const QColor &color)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_6_4);
    stream << QVariant(color);
    setObject(key, bytes);
}

void migrateDefaults(SettingsStore &store, const QString &appVersion)
{
    const QString versionKey = initializedPrefix + appVersion;
    if (store.boolDefault(versionKey, false))
        return;

    // The loops below walk this copy, so removing and adding keys in the store cannot disturb
    // them.
    const QVariantMap snapshot = store.dictionaryRepresentation();
    // The previous version is the highest one that was set up before this one, whatever order
    // the store lists its keys in.
    QString previous;
    bool found = false;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (!it.key().startsWith(initializedPrefix) || it.key() == versionKey)
            continue;
        const QString version = it.key().mid(initializedPrefix.size());
        // The map lists "4.10" before "4.9" as text; the numeric comparison keeps 4.10 as the
        // previous version.
        if (!found || versionLess(previous, version))
            previous = version;
        found = true;
    }

    if (found) {
        systemLog(QStringLiteral("Saving defaults for version ") + previous);
        QVariantMap backup;
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
            // Earlier backups are left out, otherwise each backup would nest the ones before it
            // and grow with every version change.
            if (!it.key().startsWith(backupPrefix))
                backup.insert(it.key(), it.value());
        }
        store.setObject(backupPrefix + previous, backup);

        // The backup above must be written first, as this removes the live settings, old version
        // markers included. Only the backups survive.
        if (!previous.startsWith(QStringLiteral("4."))) {
            for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
                if (!it.key().startsWith(backupPrefix))
                    store.removeObject(it.key());
            }
        }

        // Present when this version was once backed up and then cleared. Going from 3.0 to 4.0 and
        // back finds "backup_3.0" here; its entries overwrite the current ones, and keys it lacks
        // stay as they are.
        const QVariant restore = store.object(backupPrefix + appVersion);
        if (restore.typeId() == QMetaType::QVariantMap) {
            systemLog(QStringLiteral("Restoring defaults for version ") + appVersion);
            const QVariantMap entries = restore.toMap();
            for (auto it = entries.cbegin(); it != entries.cend(); ++it)
                store.setObject(it.key(), it.value());
        }
    }

    // Set even when no earlier version was found, and after the clearing, which would remove a
    // flag already in the snapshot.
    store.setBool(QStringLiteral("version_switched"), true);
    store.setBool(versionKey, true);
    store.synchronize();
}

// Concurrent first callers wait until the migration is done, so nothing run by the migration may
// call defaults() itself. The store is never destroyed, so no QSettings destructor writes late
// changes: call synchronize() when they must reach the disk.
SettingsStore &defaults()
{
    static SettingsStore *store = [] {
        auto *s = new SettingsStore(std::make_unique<QSettings>());
        migrateDefaults(*s, appVersion());
        return s;
    }();
    return *store;
}

// Marks the longest numeric prefix and converts just that slice: "  -1.5e3px" yields "-1.5e3", so
// -1500.
double leadingDouble(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace())
        ++i;
    const qsizetype start = i;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    qsizetype digits = 0;
    // isDigit() also accepts digits of other scripts; the bound keeps to ASCII, which toLatin1()
    // preserves.
    while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == u'.') {
        ++i;
        while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return 0;
    // An exponent counts only when digits follow it.
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        // Looks ahead with j and moves i only once a digit is found, so "2e+" reads as 2.
        qsizetype j = i + 1;
        if (j < n && (text[j] == u'+' || text[j] == u'-'))
            ++j;
        if (j < n && text[j].isDigit() && text[j].unicode() < 128) {
            while (j < n && text[j].isDigit() && text[j].unicode() < 128)
                ++j;
            i = j;
        }
    }
    return text.mid(start, i - start).toLatin1().toDouble();
}

// Stops at the first non-digit, so "3.9" gives 3 and "1e3" gives 1, unlike leadingDouble.
qint64 leadingInteger(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    qint64 value = 0;
    constexpr qint64 limit = std::numeric_limits<qint64>::max();
    while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
        const int digit = text[i++].unicode() - '0';
        // Tests before multiplying, so the product cannot overflow. Longer numbers stay at the
        // maximum, and negative ones end at its negation.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? -value : value;
}

// Skips a sign and zeros, then wants a digit from 1 to 9: "-007" is true, "0.5" and "no" are
// false.
bool leadingBool(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace())
        ++i;
    if (i < n && QStringLiteral("YyTt").contains(text[i]))
        return true;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    while (i < n && text[i] == u'0')
        ++i;
    return i < n && text[i] >= u'1' && text[i] <= u'9';
}

// The application-wide texts below are made once and never destroyed: workers of the bus read
// them while the process exits.
QString defaultServiceName()
{
    static const QString *name = new QString(Bundle::defaultServiceName());
    return *name;
}

QString appVersion()
{
    static const QString *version = new QString(Bundle::shortVersion());
    return *version;
}

QString appBuild()
{
    static const QString *build = new QString(Bundle::buildVersion());
    return *build;
}

QString containerPath()
{
    static const QString *path = new QString(Bundle::containerFolder());
    return *path;
}

QString sharedContainerPath()
{
    // An empty container path stays empty rather than becoming "/support" at the file system root.
    static const QString *path =
            new QString(containerPath().isEmpty() ? QString() : containerPath() + QStringLiteral("/support"));
    return *path;
}

// Hands out the shared table itself, without a lock, so changes are seen by later callers.
QHash<QString, QString> &serverAliases()
{
    static auto *aliases = new QHash<QString, QString>;
    return *aliases;
}

QColor &greenColor()
{
    // The system colour is only the starting value; what a caller assigns through the reference
    // stays.
    static QColor color = systemGreenColor();
    return color;
}

QColor &blueColor()
{
    static QColor color = systemBlueColor();
    return color;
}

QColor &redColor()
{
    static QColor color = systemRedColor();
    return color;
}
