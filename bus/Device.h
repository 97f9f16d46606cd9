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

// The network appliance that serves a bus of its own: its fixed host name and the product name
// shown for it.
inline const QString applianceHost = QStringLiteral("velnor-box.local");
inline const QString applianceLabel = QStringLiteral("VELNOR Box");

// The appliance's product name for its host, else the host unchanged.
QString hostLabelOf(const QString &host);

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
    // Set by the imager panel while this imager agent drives another one in a synchronised
    // capture (isControlling), or is driven by one (isControlled). GUI thread only.
    bool isControlling = false;
    bool isControlled = false;

    // The device's Property for `record`, made and filed under its group on first use.
    std::shared_ptr<Property> addProperty(velnor_property *record);
    // Removes a property from the maps and drops its group once empty.
    void removeProperty(const QString &propertyName);

    // The display name: "<device> @ <server label>" for a remote device, else the name.
    QString description() const;
    // The label of the server a remote device comes from: its alias, else the appliance's product
    // name for the appliance's host, else the host. The whole name for a local device.
    QString hostLabel() const;
    // From the first " @ " to the end, or nothing for a local device.
    std::optional<QString> remoteSuffix() const;
};
