#pragma once

// The settings store and the application-wide values made once on first use.
//
// All configuration lives in one per-user QSettings store (native format). Nothing registers
// defaults: every reader is given its default at the call. The store may be read and written from
// any thread; each access takes the store's own lock.

#include <QColor>
#include <QHash>
#include <QMutex>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

class SettingsStore
{
public:
    explicit SettingsStore(std::unique_ptr<QSettings> settings);

    // The stored object, or an invalid QVariant when the key is absent.
    QVariant object(const QString &key) const;
    bool contains(const QString &key) const;
    void setObject(const QString &key, const QVariant &value);
    void setBool(const QString &key, bool value) { setObject(key, value); }
    void removeObject(const QString &key);
    // Every key with its stored object.
    QVariantMap dictionaryRepresentation() const;
    // Writes pending changes to disk now.
    void synchronize();

    // Typed readers: the default when the key is absent. Stored text is read as numbers and
    // flags are read from text (leading "Y", "T" or a non-zero digit is true).
    qint64 integerDefault(const QString &key, qint64 defaultValue) const;
    bool boolDefault(const QString &key, bool defaultValue) const;
    double doubleDefault(const QString &key, double defaultValue) const;
    QString stringDefault(const QString &key, const QString &defaultValue) const;
    QVariantList arrayDefault(const QString &key, const QVariantList &defaultValue) const;
    // A colour stored by setColor (or a colour value); anything else gives the default.
    QColor colorDefault(const QString &key, const QColor &defaultValue) const;
    void setColor(const QString &key, const QColor &color);

    QString fileName() const;

private:
    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};

// Runs the versioned migration on `store` for `appVersion` once: backs the settings up under
// "backup_<previous version>", clears them when the previous version does not begin with "4.",
// restores "backup_<appVersion>" when there is one, and sets "version_switched" and
// "initialized_<appVersion>".
void migrateDefaults(SettingsStore &store, const QString &appVersion);

// The shared store of the application (QSettings of the application's organisation and name),
// migrated for appVersion() on first use.
SettingsStore &defaults();

// Reading a text as a number the lenient way: leading blanks skipped, then the longest prefix that
// forms a decimal number (sign, fraction, exponent, "." as decimal point); 0 when there is none.
double leadingDouble(QStringView text);
qint64 leadingInteger(QStringView text);
bool leadingBool(QStringView text);

// Application-wide values, made once on first use.
QString defaultServiceName();
QString appVersion();
QString appBuild();
// The support folder inside the per-user container; the bus library's cache base.
QString sharedContainerPath();
// The per-user container (the application's data folder).
QString containerPath();

// Labels of servers by Bonjour service name, by host (port 7624) or by "host:port". Filled by the
// server list from the setting "aliases"; read on the main thread.
QHash<QString, QString> &serverAliases();

// The marker colour and the two graph colours: the system green, blue and red until the launch
// sets them from the settings "markerColor", "graphColor1" and "graphColor2".
QColor &greenColor();
QColor &blueColor();
QColor &redColor();
