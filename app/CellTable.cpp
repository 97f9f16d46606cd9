/*
 * Sets up and fills one-column tables of widgets for the preferences sheet.
 */
#include "app/CellTable.h"

#include <QHeaderView>
#include <QTableWidget>

void setUpCellTable(QTableWidget *table)
{
    table->setColumnCount(1);
    table->horizontalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setShowGrid(false);
}

void fillCellTable(QTableWidget *table, int rows, const std::function<QWidget *(int row)> &cellForRow)
{
    table->clearContents();
    table->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        QWidget *cell = cellForRow(row);
        // The table takes ownership of the cell, so `cellForRow` must make a new widget on each
        // call.
        table->setCellWidget(row, 0, cell);
        // The row would otherwise keep its default height and could clip the cell.
        if (cell)
            table->setRowHeight(row, cell->sizeHint().height());
    }
}
