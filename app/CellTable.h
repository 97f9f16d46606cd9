#pragma once

#include <functional>

class QTableWidget;
class QWidget;

// The tables of the preferences sheet whose rows are cell views: one column of widgets made by the
// table's owner, no headers, grid or selection.
void setUpCellTable(QTableWidget *table);
// Replaces every row with the cell `cellForRow` makes for it (a row without a cell stays empty).
void fillCellTable(QTableWidget *table, int rows, const std::function<QWidget *(int row)> &cellForRow);
