#pragma once

// The model behind the auxiliary panel's two tables (weather and information). It holds no rows of
// its own: it answers from the controller's data source (numberOfRows, objectValue) for the table
// it was made for, so the controller's label and value lists are the only copy. Its two columns
// carry the identifiers "description" and "value" as their header data under Qt::UserRole.
//
// GUI thread only, like the controller.

#include <QAbstractTableModel>
#include <QPointer>
#include <QString>

#include <functional>

class AuxiliaryController;
class QTableView;

class AuxiliaryTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // The model of `table`'s rows; the controller outlives it (it is the model's parent).
    AuxiliaryTableModel(const AuxiliaryController &controller, QTableView *table, QObject *parent = nullptr);

    static const QString descriptionColumn; // "description"
    static const QString valueColumn;       // "value"
    // The identifier of a column (empty for any other column).
    static QString columnIdentifier(int column);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Runs `change` (the controller's lists rewritten; may be empty when they already were) inside a
    // model reset, so the table reloads every row.
    void reload(const std::function<void()> &change = {});

private:
    const AuxiliaryController &m_controller;
    QPointer<QTableView> m_table;
};
