#pragma once

// The control panel's outline: every device on the bus, its property groups and their
// properties, read afresh from the wrapper's live model at every request and sorted by name.
// Rows are identified by names (device; device and group; device, group and property), so an
// index stays meaningful across changes of the model objects.

#include <QAbstractItemModel>
#include <QPointer>

#include <deque>
#include <memory>

class Device;
class Group;
class Property;
class VELNOR;

class OutlineModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum class Level { Device, Group, Property };

    explicit OutlineModel(QObject *parent = nullptr);

    void setVelnor(VELNOR *velnor);

    // Reloads everything from the live model.
    void reload();
    // Asks the views to show the property's row and its device's row again.
    void propertyChanged(const Property &property);

    QModelIndex deviceIndex(const QString &device) const;
    QModelIndex groupIndex(const QString &device, const QString &group) const;
    QModelIndex propertyIndex(const Property &property) const;

    Level level(const QModelIndex &index) const;
    // A stable key of the row: its names joined.
    QString key(const QModelIndex &index) const;
    QString deviceName(const QModelIndex &index) const;
    QString groupName(const QModelIndex &index) const;
    // The live objects of a row, or null when the model no longer holds them.
    std::shared_ptr<Device> device(const QModelIndex &index) const;
    std::shared_ptr<Group> group(const QModelIndex &index) const;
    std::shared_ptr<Property> property(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Node
    {
        Level level;
        QString device;
        QString group;
        QString property;
    };
    quintptr nodeId(Level level, const QString &device, const QString &group, const QString &property) const;
    const Node *node(const QModelIndex &index) const;
    QStringList childNames(const QModelIndex &parent) const;
    QModelIndex indexFor(Level level, const QString &device, const QString &group, const QString &property) const;

    QPointer<VELNOR> m_velnor;
    // Nodes are made on first use and kept: an index's internal id is a node's place here.
    mutable std::deque<Node> m_nodes;
    mutable QHash<QString, quintptr> m_ids;
};
