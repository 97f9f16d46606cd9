#pragma once

// The weather and information tables' model: two columns ("description", "value") over one pair
// of the controller's row lists. GUI thread.

#include <QAbstractTableModel>

class AuxiliaryController;
class QTableView;

class AuxiliaryTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    AuxiliaryTableModel(AuxiliaryController &controller, QTableView *table, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Shows the controller's rows again.
    void reload();

private:
    AuxiliaryController &m_controller;
    QTableView *m_table;
};
