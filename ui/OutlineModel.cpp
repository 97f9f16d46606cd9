/*
 * Presents devices, groups and properties as a three-level tree without copying them: rows, counts
 * and texts are looked up by name in the live maps whenever a view asks. An index carries a number
 * that leads to a Node holding the names of its row, and the lookups walk down the live maps from
 * those names, giving null when a step fails. Changes to the set of rows are announced through a
 * full reset, while propertyChanged refreshes single rows.
 */
#include "ui/OutlineModel.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "ui/Images.h"

#include <QApplication>
#include <QPalette>

namespace {

QString joinKey(int level, const QString &device, const QString &group, const QString &property)
{
    // The separator keeps "a" + "bc" apart from "ab" + "c", and the leading level keeps a device
    // apart from its group with an empty name.
    const QChar unit(0x1f);
    return QString::number(level) + unit + device + unit + group + unit + property;
}

} // namespace

OutlineModel::OutlineModel(QObject *parent)
    : QAbstractItemModel(parent)
{}

void OutlineModel::setVelnor(VELNOR *velnor)
{
    beginResetModel();
    m_velnor = velnor;
    endResetModel();
}

// Needed after names come or go, because a row is only a position in the sorted names: with
// devices B and C, a new A moves B from row 0 to row 1. Nothing happens between the two calls
// since the live maps have already changed.
void OutlineModel::reload()
{
    beginResetModel();
    endResetModel();
}

// Gives the same names the same id for the model's lifetime, even across resets. Index comparison
// includes the id, so a fresh id on each request would make two indexes of one row unequal.
quintptr OutlineModel::nodeId(Level level, const QString &device, const QString &group, const QString &property) const
{
    const QString k = joinKey(int(level), device, group, property);
    const auto it = m_ids.constFind(k);
    if (it != m_ids.cend())
        return *it;
    // Appending to a deque leaves references to its elements valid. Callers rely on this: index
    // and parent pass strings of an existing Node down to here while a new one is added, which a
    // vector might move.
    m_nodes.push_back(Node{level, device, group, property});
    const quintptr id = m_nodes.size(); // 0 stays free: the root
    m_ids.insert(k, id);
    return id;
}

const OutlineModel::Node *OutlineModel::node(const QModelIndex &index) const
{
    // Ids are one above the position, so id 3 reads m_nodes[2].
    if (!index.isValid() || index.internalId() == 0 || index.internalId() > m_nodes.size())
        return nullptr;
    return &m_nodes[index.internalId() - 1];
}

OutlineModel::Level OutlineModel::level(const QModelIndex &index) const
{
    // An index without a node also answers Device, so check validity first where the difference
    // matters.
    const Node *n = node(index);
    return n ? n->level : Level::Device;
}

QString OutlineModel::key(const QModelIndex &index) const
{
    const Node *n = node(index);
    return n ? joinKey(int(n->level), n->device, n->group, n->property) : QString();
}

QString OutlineModel::deviceName(const QModelIndex &index) const
{
    const Node *n = node(index);
    return n ? n->device : QString();
}

QString OutlineModel::groupName(const QModelIndex &index) const
{
    const Node *n = node(index);
    return n ? n->group : QString();
}

std::shared_ptr<Device> OutlineModel::device(const QModelIndex &index) const
{
    const Node *n = node(index);
    return n && m_velnor ? m_velnor->devices.value(n->device) : nullptr;
}

std::shared_ptr<Group> OutlineModel::group(const QModelIndex &index) const
{
    const Node *n = node(index);
    const std::shared_ptr<Device> owner = device(index);
    // A device node has an empty group name; the level check keeps it from matching a group whose
    // name is empty.
    return n && n->level != Level::Device && owner ? owner->groups.value(n->group) : nullptr;
}

std::shared_ptr<Property> OutlineModel::property(const QModelIndex &index) const
{
    const Node *n = node(index);
    const std::shared_ptr<Group> owner = group(index);
    return n && n->level == Level::Property && owner ? owner->properties.value(n->property) : nullptr;
}

QStringList OutlineModel::childNames(const QModelIndex &parent) const
{
    // The QPointer turns null when the bus object is destroyed, and the tree is then empty.
    if (!m_velnor)
        return {};
    // QMap keys come sorted by code point, upper case before lower case.
    if (!parent.isValid())
        return m_velnor->devices.keys();
    const Node *n = node(parent);
    if (!n)
        return {};
    if (n->level == Level::Device) {
        const std::shared_ptr<Device> owner = device(parent);
        return owner ? owner->groups.keys() : QStringList();
    }
    if (n->level == Level::Group) {
        const std::shared_ptr<Group> owner = group(parent);
        return owner ? owner->properties.keys() : QStringList();
    }
    return {};
}

QModelIndex OutlineModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    const QStringList names = childNames(parent);
    if (row >= names.size())
        return {};
    const Node *n = node(parent);
    const QString &name = names.at(row);
    if (!n)
        return createIndex(row, 0, nodeId(Level::Device, name, {}, {}));
    if (n->level == Level::Device)
        return createIndex(row, 0, nodeId(Level::Group, n->device, name, {}));
    return createIndex(row, 0, nodeId(Level::Property, n->device, n->group, name));
}

// Works from the top down: it finds the parent by its names, then the position of the last name
// among the parent's current children. The result is invalid as soon as one step is missing.
QModelIndex OutlineModel::indexFor(Level level, const QString &device, const QString &group,
                                   const QString &property) const
{
    QModelIndex parent;
    QString name = device;
    if (level == Level::Group) {
        parent = indexFor(Level::Device, device, {}, {});
        name = group;
    } else if (level == Level::Property) {
        parent = indexFor(Level::Group, device, group, {});
        name = property;
    }
    // Without this check a missing device would leave the root as parent, and a group named like
    // some device would match that device's row.
    if (level != Level::Device && !parent.isValid())
        return {};
    const qsizetype row = childNames(parent).indexOf(name);
    return row < 0 ? QModelIndex() : index(int(row), 0, parent);
}

QModelIndex OutlineModel::parent(const QModelIndex &child) const
{
    const Node *n = node(child);
    if (!n || n->level == Level::Device)
        return {};
    if (n->level == Level::Group)
        return indexFor(Level::Device, n->device, {}, {});
    return indexFor(Level::Group, n->device, n->group, {});
}

QModelIndex OutlineModel::deviceIndex(const QString &device) const
{
    return indexFor(Level::Device, device, {}, {});
}

QModelIndex OutlineModel::groupIndex(const QString &device, const QString &group) const
{
    return indexFor(Level::Group, device, group, {});
}

QModelIndex OutlineModel::propertyIndex(const Property &property) const
{
    return indexFor(Level::Property, property.device->name, property.group, property.name);
}

int OutlineModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    return int(childNames(parent).size());
}

int OutlineModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool OutlineModel::hasChildren(const QModelIndex &parent) const
{
    const Node *n = node(parent);
    if (!parent.isValid())
        return rowCount(parent) > 0;
    // Devices and groups claim children without counting them, so they stay expandable even while
    // empty.
    return n && n->level != Level::Property;
}

QVariant OutlineModel::data(const QModelIndex &index, int role) const
{
    const Node *n = node(index);
    if (!n)
        return {};
    switch (n->level) {
    case Level::Device: {
        const std::shared_ptr<Device> owner = device(index);
        if (role == Qt::DisplayRole)
            return n->device;
        if (role == Qt::DecorationRole)
            return QPixmap::fromImage(owner && owner->connected ? statusAvailableImage() : statusNoneImage());
        break;
    }
    case Level::Group:
        if (role == Qt::DisplayRole)
            return n->group;
        break;
    case Level::Property: {
        const std::shared_ptr<Property> shown = property(index);
        if (!shown)
            break;
        if (role == Qt::DisplayRole)
            return shown->description();
        if (role == Qt::DecorationRole)
            return QPixmap::fromImage(shown->stateImage());
        // Every permission other than read-write is greyed; the row stays selectable.
        if (role == Qt::ForegroundRole && shown->property->perm != VELNOR_PERM_RW)
            return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        break;
    }
    }
    return {};
}

Qt::ItemFlags OutlineModel::flags(const QModelIndex &index) const
{
    const Node *n = node(index);
    if (!n)
        return Qt::NoItemFlags;
    // A device's own row is never selected: choosing it selects its group "Main".
    if (n->level == Level::Device)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void OutlineModel::propertyChanged(const Property &property)
{
    // The device row is refreshed too because its icon follows the device's connected flag. Names
    // no longer in the live maps give an invalid index and are skipped.
    for (const QModelIndex &changed : {propertyIndex(property), deviceIndex(property.device->name)}) {
        if (changed.isValid())
            emit dataChanged(changed, changed, {Qt::DisplayRole, Qt::DecorationRole, Qt::ForegroundRole});
    }
}
