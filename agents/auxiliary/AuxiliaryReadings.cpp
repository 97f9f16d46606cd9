/*
 * Gives the table views a Qt model that passes its own table pointer to the controller, which
 * tells the controller whose rows are asked for; the count is 0 for every table.
 */
#include "agents/auxiliary/AuxiliaryReadings.h"

#include "agents/auxiliary/AuxiliaryController.h"

#include <QTableView>

AuxiliaryTableModel::AuxiliaryTableModel(AuxiliaryController &controller, QTableView *table, QObject *parent)
    : QAbstractTableModel(parent)
    , m_controller(controller)
    , m_table(table)
{}

int AuxiliaryTableModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and the cells of a flat table have no children, so 0 is right
    // there.
    return parent.isValid() ? 0 : m_controller.numberOfRows(m_table);
}

int AuxiliaryTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant AuxiliaryTableModel::data(const QModelIndex &, int) const
{
    return {};
}

void AuxiliaryTableModel::reload()
{
    // The reset pair makes attached views drop their indexes and selection and read everything
    // again.
    beginResetModel();
    endResetModel();
}

QString AuxiliaryController::valueText(double)
{
    return {};
}

QString AuxiliaryController::weatherSummary(std::optional<double>, std::optional<double>, bool)
{
    return {};
}

void AuxiliaryController::updateWeatherState() {}

void AuxiliaryController::updateInfoTable() {}

void AuxiliaryController::updateWeatherTable() {}

int AuxiliaryController::numberOfRows(const QTableView *) const
{
    return 0;
}

QVariant AuxiliaryController::objectValue(const QTableView *, const QString &, int) const
{
    return {};
}

void AuxiliaryController::attachTables() {}
