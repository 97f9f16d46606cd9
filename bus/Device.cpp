/*
 * Files each property twice, by name in its device and under its group, and derives the labels
 * shown for a device from its name. Adding and removing keep both maps in step. The label methods
 * split the name at its first "@", and description() takes its server part from hostLabel().
 */
#include "bus/Device.h"

#include "bus/Property.h"
#include "bus/Settings.h"

#include <cstring>

std::shared_ptr<Property> Device::addProperty(velnor_property *record)
{
    const QString propertyName = recordText(record, record->name, sizeof record->name);
    // A repeated name returns the Property already filed; the new record is not looked at further.
    if (const std::shared_ptr<Property> existing = properties.value(propertyName))
        return existing;
    auto property = std::make_shared<Property>(shared_from_this(), record);
    properties.insert(propertyName, property);
    std::shared_ptr<Group> &group = groups[property->group];
    if (!group)
        group = std::make_shared<Group>(property->group);
    group->properties.insert(propertyName, property);
    return property;
}

void Device::removeProperty(const QString &propertyName)
{
    const std::shared_ptr<Property> property = properties.take(propertyName);
    if (!property)
        return;
    if (const std::shared_ptr<Group> group = groups.value(property->group)) {
        group->properties.remove(propertyName);
        if (group->properties.isEmpty())
            groups.remove(property->group);
    }
}

QString hostLabelOf(const QString &host)
{
    const bool appliance = host == applianceHost || host.startsWith(applianceHost + QLatin1Char(':'));
    return appliance ? applianceLabel : host;
}

QString Device::hostLabel() const
{
    const qsizetype at = name.indexOf(QLatin1Char('@'));
    if (at < 0)
        return name;
    // Skips "@" and the space behind it: in "Cam @ box:7624" it is at 4, so the host starts at 6.
    const QString host = name.mid(at + 2);
    if (const auto alias = serverAliases().constFind(host); alias != serverAliases().cend())
        return *alias;
    return hostLabelOf(host);
}

QString Device::description() const
{
    const qsizetype at = name.indexOf(QLatin1Char('@'));
    if (at < 0)
        return name;
    // Drops the space before "@"; the floor of 0 matters because left() with a negative count
    // returns the whole text.
    return name.left(qMax<qsizetype>(at - 1, 0)) + QStringLiteral(" @ ") + hostLabel();
}

std::optional<QString> Device::remoteSuffix() const
{
    const qsizetype at = name.indexOf(QStringLiteral(" @ "));
    if (at < 0)
        return std::nullopt;
    return name.mid(at);
}
