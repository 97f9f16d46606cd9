#pragma once

// The drivers tab of the preferences sheet: every driver the bus knows, in the wrapper's display
// order, each with a box that tells whether it is loaded. Confirming the sheet loads the ticked
// drivers that are not loaded and unloads the unticked ones that are; a driver whose box the user
// never touched and that was not ticked when the sheet opened keeps its state. The boxes are kept
// by driver name, so a driver announced while the sheet is open moves no tick to another driver.
//
// The table runs on the GUI thread; loading and unloading block, so confirmation takes what it
// needs there and does the work on the global queue.

#include "ui/BaseController.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QPointer>
#include <QString>

class QTableView;

class DriversController : public VELNORController
{
    Q_OBJECT
public:
    explicit DriversController(QObject *parent = nullptr);

    // The box of each driver as shown and edited, by driver name.
    QHash<QString, bool> state;
    QPointer<QTableView> driversTableView;

    // The identifier of the check-box column; every other column shows the driver's text.
    static QString loadedColumn() { return QStringLiteral("driver_loaded"); }

    void awakeFromNib();

    void driverAdded(const std::shared_ptr<Driver> &driver) override;
    void loadPreferences() override;
    // Takes the wanted states on the GUI thread and loads and unloads on the global queue.
    void applyPreferences() override;

    // The table's model: column 0 "driver_loaded", column 1 the driver's text.
    QAbstractTableModel *model() const;
    // "description (version)".
    static QString driverText(const Driver &driver);

private:
    class Model;
    Model *m_model;
};
