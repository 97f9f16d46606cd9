/*
 * Shows the bus's drivers as a two-column table with check boxes and turns the ticks into load and
 * unload calls. The rows are read live from the bus wrapper, while the ticks sit in `state`, so
 * ticking a box touches no driver by itself. loadPreferences fills `state` from the drivers and
 * has to run before the user edits; applyPreferences then compares the ticks with what the drivers
 * report and acts only on the differences.
 */
#include "app/DriversController.h"

#include "bus/Dispatch.h"
#include "bus/Driver.h"
#include "bus/VELNOR.h"

#include <QHeaderView>
#include <QTableView>

class DriversController::Model : public QAbstractTableModel
{
public:
    explicit Model(DriversController *owner)
        : QAbstractTableModel(owner)
        , m_owner(owner)
    {}

    void reload()
    {
        // Nothing changes between the two calls, as the rows live in the wrapper; the pair makes
        // the views ask again for the row count, flags and data.
        beginResetModel();
        endResetModel();
    }

    int rowCount(const QModelIndex &parent) const override
    {
        const VELNOR *bus = m_owner->velnor();
        return parent.isValid() || !bus ? 0 : static_cast<int>(bus->drivers.size());
    }

    int columnCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : 2; }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal)
            return {};
        // This role gives a column's identifier, which stays the same in every language, unlike
        // the translated title below.
        if (role == Qt::UserRole)
            return section == 0 ? loadedColumn() : QStringLiteral("driver");
        if (role == Qt::DisplayRole)
            return section == 0 ? tr("Loaded") : tr("Driver");
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags flags = QAbstractTableModel::flags(index);
        // Without this flag the view would not turn a click on the box into a setData call.
        if (index.column() == 0 && driver(index.row()))
            flags |= Qt::ItemIsUserCheckable;
        return flags;
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        const std::shared_ptr<Driver> d = driver(index.row());
        if (!d)
            return {};
        if (index.column() == 0) {
            if (role != Qt::CheckStateRole)
                return {};
            // A driver without an entry, such as one announced after loadPreferences, shows an
            // unticked box.
            return m_owner->state.value(d->name, false) ? Qt::Checked : Qt::Unchecked;
        }
        return role == Qt::DisplayRole ? QVariant(driverText(*d)) : QVariant();
    }

    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        const std::shared_ptr<Driver> d = driver(index.row());
        if (!d || index.column() != 0 || role != Qt::CheckStateRole)
            return false;
        // An invalid value forgets the entry. The box then looks unticked, but applyPreferences
        // skips the driver, whereas a stored false unloads it if it is loaded.
        if (value.isValid())
            m_owner->state.insert(d->name, value.value<Qt::CheckState>() == Qt::Checked);
        else
            m_owner->state.remove(d->name);
        emit dataChanged(index, index);
        return true;
    }

private:
    // Goes from row to name to driver. The result is null without a bus, for a row out of range
    // (an invalid index has row -1) and for a name that has no driver, so callers must check it.
    std::shared_ptr<Driver> driver(int row) const
    {
        const VELNOR *bus = m_owner->velnor();
        if (!bus || row < 0 || row >= bus->driverNames.size())
            return nullptr;
        return bus->drivers.value(bus->driverNames.at(row));
    }

    DriversController *m_owner;
};

DriversController::DriversController(QObject *parent)
    : VELNORController(parent)
    , m_model(new Model(this))
{}

QAbstractTableModel *DriversController::model() const
{
    return m_model;
}

QString DriversController::driverText(const Driver &driver)
{
    return driver.description() + QStringLiteral(" (") + driver.version + QLatin1Char(')');
}

void DriversController::awakeFromNib()
{
    if (!driversTableView)
        return;
    driversTableView->setModel(m_model);
    driversTableView->setShowGrid(false);
    driversTableView->verticalHeader()->setVisible(false);
    driversTableView->horizontalHeader()->setStretchLastSection(true);
    driversTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    driversTableView->setSelectionMode(QAbstractItemView::NoSelection);
}

void DriversController::driverAdded(const std::shared_ptr<Driver> &)
{
    // May come from the worker that reads the driver list: the table is the main thread's.
    QPointer<DriversController> self(this);
    // The controller may be gone when this runs; `self` is then null and nothing happens. The
    // reload leaves `state` alone, so ticks already edited survive a new driver.
    asyncMain([self] {
        if (self)
            self->m_model->reload();
    });
}

void DriversController::loadPreferences()
{
    // Starting from empty drops edits left over from a sheet that was cancelled.
    state.clear();
    if (VELNOR *bus = velnor()) {
        for (const QString &name : std::as_const(bus->driverNames)) {
            if (const std::shared_ptr<Driver> driver = bus->drivers.value(name))
                state.insert(name, driver->state);
        }
    }
    m_model->reload();
}

void DriversController::applyPreferences()
{
    VELNOR *bus = velnor();
    if (!bus)
        return;
    // Taken here, on the GUI thread that owns the map and the boxes.
    QList<QPair<std::shared_ptr<Driver>, bool>> wanted;
    for (const QString &name : std::as_const(bus->driverNames)) {
        const std::shared_ptr<Driver> driver = bus->drivers.value(name);
        // A driver with no entry was neither read by loadPreferences nor ticked since, so it is
        // left as it is.
        if (driver && state.contains(name))
            wanted.append({driver, state.value(name)});
    }
    // The worker gets its own copy of the list, whose shared pointers keep the drivers alive until
    // it is done.
    asyncGlobal([wanted] {
        for (const auto &[driver, load] : wanted) {
            // The driver's state is read again here, just before acting: wanted true and state
            // false loads, wanted false and state true unloads, and equal values do nothing.
            if (load && !driver->state)
                driver->load();
            else if (!load && driver->state)
                driver->unload();
        }
    });
}
