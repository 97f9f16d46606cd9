#pragma once

// A Device is one device seen on the bus, local or on a connected server, with its properties and
// their groups. Devices and groups are changed only on the main thread (see Dispatch.h).

#include <velnor.h>

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

class Property;

// A named set of one device's properties.
class Group
{
public:
    explicit Group(const QString &name)
        : name(name)
    {}

    const QString name;
    QMap<QString, std::shared_ptr<Property>> properties;

    QString description() const { return name; }
};

class Device : public std::enable_shared_from_this<Device>
{
public:
    // A device of a connected server is named "<device> @ <server>".
    explicit Device(const QString &name)
        : name(name)
    {}

    const QString name;
    QMap<QString, std::shared_ptr<Property>> properties;
    QMap<QString, std::shared_ptr<Group>> groups;
    // Mirrors the "CONNECTED" item of the "CONNECTION" property ("CONNECT" for INDI 1.7 devices).
    bool connected = false;

    // The device's Property for `record`, made and filed under its group on first use.
    std::shared_ptr<Property> addProperty(velnor_property *record);
    // Removes a property from the maps and drops its group once empty.
    void removeProperty(const QString &propertyName);

    // The display name: "<device> @ <server label>" for a remote device, else the name.
    QString description() const;
    // The label of the server a remote device comes from (its alias, else its host).
    QString hostLabel() const;
    // From the first " @ " to the end, or nothing for a local device.
    std::optional<QString> remoteSuffix() const;
};
