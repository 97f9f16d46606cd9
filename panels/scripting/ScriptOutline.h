#pragma once

// The script editor's outline: the scripting agents of the bus, each with its add-script row and
// one row per script.
//
// ScriptOutlineModel keeps, from its last reload, only names: each agent's device name and the
// property name of each of its rows (row 0 the add-script property, or an empty name for the
// placeholder of an agent without one). Texts and images are looked up on the bus when drawn, so
// a row never holds an object the bus may free, and the count and the lookup always walk the same
// rows until the next reload.
//
// ScriptOutlineView asks before a row is selected by the user, and lets a cell be edited only on
// the selected row. Main thread only.

#include <QAbstractItemModel>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTreeView>

#include <functional>
#include <memory>
#include <vector>

class Property;
class VELNOR;

class ScriptOutlineModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    // What the model asks its owner when it draws and when a cell is edited.
    struct Hooks
    {
        // The bus; none before it is set.
        std::function<VELNOR *()> bus;
        // The text of an agent row.
        std::function<QString(const QString &device)> agentLabel;
        // The image of a property row.
        std::function<QImage(const std::shared_ptr<Property> &property)> rowImage;
        // The cell of a script row was edited to `text`.
        std::function<void(const QString &device, const QString &property, const QString &text)> rename;
    };

    explicit ScriptOutlineModel(Hooks hooks, QObject *parent = nullptr);

    // Rebuilds the rows from the bus's devices (names beginning with "Scripting Agent", in the
    // device map's order) and their properties (the property map's order).
    void reload();

    // The property of a row: none for an agent row, the placeholder, or a property the bus no
    // longer has.
    std::shared_ptr<Property> propertyAt(const QModelIndex &index) const;
    // The row of that device's property, or an invalid index.
    QModelIndex indexOf(const QString &device, const QString &property) const;
    // The agent rows.
    int agentCount() const { return static_cast<int>(m_agents.size()); }

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    static const QString agentPrefix;   // "Scripting Agent"
    static const QString addScriptName; // "AGENT_SCRIPTING_ADD_SCRIPT"
    static const QString scriptPrefix;  // "AGENT_SCRIPTING_SCRIPT_"

private:
    struct Agent
    {
        QString device;
        // Row 0 (empty for the placeholder), then the scripts.
        QStringList rows;
    };
    // The agent and row name of an index (internal id 0: an agent row; n > 0: a row of agent n − 1).
    const Agent *agentOf(const QModelIndex &index) const;

    Hooks m_hooks;
    std::vector<Agent> m_agents;
};

class ScriptOutlineView : public QTreeView
{
    Q_OBJECT
public:
    explicit ScriptOutlineView(QWidget *parent = nullptr);

    // Asked before the user selects a row, or empties the selection (an invalid index): false
    // refuses. Not asked for the row already selected, nor for selections made by the program
    // through the selection model.
    std::function<bool(const QModelIndex &index)> shouldSelect;
    // Told after every reset of the view (a reload of the model, or the shell's reset), once the rows
    // are expanded again. On a reload the selection model clears itself after this.
    std::function<void()> didReset;

    void reset() override;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event = nullptr) const override;
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
};
