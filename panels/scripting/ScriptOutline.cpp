/*
 * Builds a two-level tree of agents and their property rows for a Qt tree view, and filters the
 * user's clicks and keys before they change the selection. A reload takes a snapshot of names from
 * the bus, and the tree's shape is answered from that snapshot alone, while the text and image of
 * a property row are looked up on the bus again at each request. Ending a reload makes an attached
 * view reset itself, which expands the agents and then tells the owner. An edited cell changes no
 * row here: it leaves through the rename hook.
 */
#include "panels/scripting/ScriptOutline.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "contract/ScriptingNames.h"

#include <QEvent>
#include <QItemSelectionModel>

namespace contract = velnor::contract;

const QString ScriptOutlineModel::agentPrefix = QStringLiteral("Scripting Agent");
const QString ScriptOutlineModel::addScriptName = QLatin1String(contract::kScriptingAddScript);
const QString ScriptOutlineModel::scriptPrefix = QLatin1String(contract::kScriptingScriptPrefix);

ScriptOutlineModel::ScriptOutlineModel(Hooks hooks, QObject *parent)
    : QAbstractItemModel(parent)
    , m_hooks(std::move(hooks))
{}

void ScriptOutlineModel::reload()
{
    // Indexes carry positions in m_agents, which mean nothing once the list is rebuilt, so the
    // whole rebuild stays between the begin and end of a model reset.
    beginResetModel();
    m_agents.clear();
    // Without a hook or a bus the list stays empty, and the outline shows no rows.
    if (VELNOR *bus = m_hooks.bus ? m_hooks.bus() : nullptr) {
        for (const std::shared_ptr<Device> &device : std::as_const(bus->devices)) {
            if (!device->name.startsWith(agentPrefix))
                continue;
            // The list starts with one entry even when the agent has no add-script property, so
            // the scripts begin at row 1 in either case.
            Agent agent{device->name, {device->properties.contains(addScriptName) ? addScriptName : QString()}};
            // The add-script name does not begin with the script prefix, so this loop cannot list
            // it a second time.
            for (auto it = device->properties.cbegin(); it != device->properties.cend(); ++it)
                if (it.key().startsWith(scriptPrefix))
                    agent.rows.append(it.key());
            m_agents.push_back(std::move(agent));
        }
    }
    // Attached views query the rows again from here on, so m_agents must be complete by now.
    endResetModel();
}

const ScriptOutlineModel::Agent *ScriptOutlineModel::agentOf(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    const quintptr id = index.internalId();
    // An agent row is its own position; a child carries its agent's position plus one. Id 3
    // therefore leads to m_agents[2], whatever the child's row is.
    const std::size_t agent = id == 0 ? static_cast<std::size_t>(index.row()) : id - 1;
    return agent < m_agents.size() ? &m_agents[agent] : nullptr;
}

std::shared_ptr<Property> ScriptOutlineModel::propertyAt(const QModelIndex &index) const
{
    const Agent *agent = agentOf(index);
    if (!agent || index.internalId() == 0 || index.row() >= agent->rows.size())
        return nullptr;
    const QString &name = agent->rows[index.row()];
    VELNOR *bus = m_hooks.bus ? m_hooks.bus() : nullptr;
    if (name.isEmpty() || !bus)
        return nullptr;
    // The property may have gone since the last reload; value() then gives null, and the row draws
    // without text or image.
    const std::shared_ptr<Device> device = bus->devices.value(agent->device);
    return device ? device->properties.value(name) : nullptr;
}

QModelIndex ScriptOutlineModel::indexOf(const QString &device, const QString &property) const
{
    for (std::size_t a = 0; a < m_agents.size(); ++a) {
        if (m_agents[a].device != device)
            continue;
        // An empty name is turned away before the search, as it would otherwise match the
        // placeholder in row 0.
        const qsizetype row = property.isEmpty() ? -1 : m_agents[a].rows.indexOf(property);
        return row < 0 ? QModelIndex() : createIndex(static_cast<int>(row), 0, static_cast<quintptr>(a + 1));
    }
    return {};
}

QModelIndex ScriptOutlineModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return row < agentCount() ? createIndex(row, 0, quintptr(0)) : QModelIndex();
    // Property rows have no children, so the tree ends at the second level.
    if (parent.internalId() != 0)
        return {};
    const Agent *agent = agentOf(parent);
    // The child stores its parent's row plus one: children of the agent in row 2 get id 3, which
    // parent() turns back into row 2.
    return agent && row < agent->rows.size() ? createIndex(row, 0, static_cast<quintptr>(parent.row() + 1))
                                             : QModelIndex();
}

QModelIndex ScriptOutlineModel::parent(const QModelIndex &child) const
{
    if (!child.isValid() || child.internalId() == 0)
        return {};
    // Row, column and id must equal what index() gives for the same agent, since Qt compares
    // indexes by these values.
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int ScriptOutlineModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return agentCount();
    if (parent.internalId() != 0 || parent.column() != 0)
        return 0;
    const Agent *agent = agentOf(parent);
    return agent ? static_cast<int>(agent->rows.size()) : 0;
}

int ScriptOutlineModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool ScriptOutlineModel::hasChildren(const QModelIndex &parent) const
{
    // Only agents expand; an agent always has its first row.
    return !parent.isValid() ? agentCount() > 0 : parent.internalId() == 0;
}

QVariant ScriptOutlineModel::data(const QModelIndex &index, int role) const
{
    const Agent *agent = agentOf(index);
    if (!agent)
        return {};
    if (index.internalId() == 0) {
        if (role == Qt::DisplayRole && m_hooks.agentLabel)
            return m_hooks.agentLabel(agent->device);
        return {};
    }
    const std::shared_ptr<Property> property = propertyAt(index);
    if (!property)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    // The cell editor opens with the same text the row shows.
    case Qt::EditRole: return property->description();
    case Qt::DecorationRole: return m_hooks.rowImage ? m_hooks.rowImage(property) : property->stateImage();
    default: return {};
    }
}

Qt::ItemFlags ScriptOutlineModel::flags(const QModelIndex &index) const
{
    const Agent *agent = agentOf(index);
    if (!agent)
        return Qt::NoItemFlags;
    if (index.internalId() == 0)
        return Qt::ItemIsEnabled;
    // value() gives an empty string for a row outside the list, which is then treated like the
    // placeholder.
    const QString &name = agent->rows.value(index.row());
    // The placeholder of an agent without an add-script property has no cell.
    if (name.isEmpty())
        return Qt::ItemNeverHasChildren;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (name != addScriptName)
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool ScriptOutlineModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // The editable flag is set only for a named script row of a known agent, so the agent pointer
    // below needs no null check.
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    const Agent *agent = agentOf(index);
    // The rename goes to the edited row's script; the label follows when the agent answers.
    if (m_hooks.rename)
        m_hooks.rename(agent->device, agent->rows.value(index.row()), value.toString());
    return true;
}

// --- the view -------------------------------------------------------------------------------------------

ScriptOutlineView::ScriptOutlineView(QWidget *parent)
    : QTreeView(parent)
{
    // With one selected row at most, a refused change leaves exactly the row that was selected
    // before.
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    // Agents always show their scripts.
    setItemsExpandable(false);
    setRootIsDecorated(false);
    setExpandsOnDoubleClick(false);
}

void ScriptOutlineView::reset()
{
    // The base reset forgets which rows were expanded, so the expansion has to come after it.
    QTreeView::reset();
    expandAll();
    if (didReset)
        didReset();
}

QItemSelectionModel::SelectionFlags ScriptOutlineView::selectionCommand(const QModelIndex &index,
                                                                        const QEvent *event) const
{
    const QItemSelectionModel::SelectionFlags command = QTreeView::selectionCommand(index, event);
    // Only what the user does is asked for; a drag does not move the selection.
    if (!event || !shouldSelect || !selectionModel())
        return command;
    if (event->type() == QEvent::MouseMove)
        return QItemSelectionModel::NoUpdate;
    // The press asked already; after a refused press the release selects nothing.
    if (event->type() == QEvent::MouseButtonRelease)
        return (command & QItemSelectionModel::Select) && selectionModel()->isSelected(index)
                       ? command
                       : QItemSelectionModel::SelectionFlags(QItemSelectionModel::NoUpdate);
    // Select is tested before Clear because moving to another row usually carries both flags; the
    // owner is then asked once, about the new row, and not about emptying the selection.
    if (command & QItemSelectionModel::Select) {
        if (selectionModel()->isSelected(index))
            return command;
        // NoUpdate keeps the old selection in place when the owner refuses.
        return shouldSelect(index) ? command : QItemSelectionModel::NoUpdate;
    }
    if (command & (QItemSelectionModel::Deselect | QItemSelectionModel::Clear)) {
        // With nothing selected there is nothing to give up, so the owner is not asked.
        if (!selectionModel()->hasSelection())
            return command;
        return shouldSelect(QModelIndex()) ? command : QItemSelectionModel::NoUpdate;
    }
    return command;
}

bool ScriptOutlineView::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    // A cell is edited only on the row whose script the editor shows: never on a row whose
    // selection was refused.
    if (index.isValid() && (!selectionModel() || !selectionModel()->isSelected(index)))
        return false;
    return QTreeView::edit(index, trigger, event);
}
