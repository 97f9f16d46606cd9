/*
 * Keeps two parallel lists, device names and their cells, in step with the bus, and rebuilds the
 * table after a property event that concerns them. Each cell is filled from the bus at the moment
 * it is made and remembers the port it showed. Loading the preferences rebuilds both lists from
 * the devices the bus holds. Applying them compares each combo box with the remembered port and
 * with the device's present one, and sends only real changes.
 */
#include "app/PortsController.h"

#include "app/CellTable.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"

#include "ui_PortsCell.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QTableWidget>

namespace {

const QString devicePort = QStringLiteral("DEVICE_PORT");
const QString devicePorts = QStringLiteral("DEVICE_PORTS");

// The device's current port: the text of "DEVICE_PORT" item "PORT"; absent without one.
std::optional<QString> currentPort(VELNOR *bus, const QString &deviceName)
{
    // Any missing link, from the bus down to the text item, ends in a null pointer and so in an
    // absent result. An item whose text is empty is different: it gives an empty string.
    const std::shared_ptr<Device> device = bus ? bus->devices.value(deviceName) : nullptr;
    const std::shared_ptr<Property> property = device ? device->properties.value(devicePort) : nullptr;
    const std::shared_ptr<TextItem> port = property ? property->item<TextItem>(QStringLiteral("PORT")) : nullptr;
    if (!port)
        return std::nullopt;
    return port->value();
}

} // namespace

PortsCellView::PortsCellView(QWidget *parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::PortsCell>())
{
    m_ui->setupUi(this);
    setObjectName(QLatin1String(identifier));
    textField = m_ui->textField;
    imageView = m_ui->imageView;
    comboBox = m_ui->comboBox;
}

PortsCellView::~PortsCellView() = default;

PortsController::PortsController(QObject *parent)
    : VELNORController(parent)
{}

void PortsController::awakeFromNib()
{
    // The table and the button have to be assigned before this call; one that is null is left out.
    if (portsTableView)
        setUpCellTable(portsTableView);
    if (refreshButton)
        connect(refreshButton, &QAbstractButton::clicked, this, [this] { refreshAction(); });
}

void PortsController::propertyDefined(const std::shared_ptr<Property> &property)
{
    if (property->name == devicePort) {
        // A property defined again adds no second row. The null entry keeps both lists equally
        // long, which viewForRow needs when it writes ports[row].
        if (!devices.contains(property->device->name)) {
            devices.append(property->device->name);
            ports.append(nullptr);
        }
        reloadData();
    } else if (property->name == devicePorts) {
        // The offered ports make no row of their own, but the combo boxes are filled from them, so
        // the cells must be made again.
        reloadData();
    }
}

void PortsController::propertyChanged(const std::shared_ptr<Property> &property)
{
    if (property->name == devicePort || property->name == devicePorts)
        reloadData();
}

void PortsController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    // An empty property name is treated like "DEVICE_PORT" and takes the device's row away. A
    // device that was not listed changes nothing.
    if (property->name == devicePort || property->name.isEmpty()) {
        const qsizetype row = devices.indexOf(property->device->name);
        if (row < 0)
            return;
        devices.removeAt(row);
        ports.removeAt(row);
        reloadData();
    } else if (property->name == devicePorts) {
        reloadData();
    }
}

void PortsController::reloadData()
{
    if (portsTableView)
        fillCellTable(portsTableView, static_cast<int>(devices.size()), [this](int row) { return viewForRow(row); });
}

PortsCellView *PortsController::viewForRow(int row)
{
    VELNOR *bus = velnor();
    const std::shared_ptr<Device> device = bus ? bus->devices.value(devices.value(row)) : nullptr;
    const std::shared_ptr<Property> property = device ? device->properties.value(devicePort) : nullptr;
    if (!property)
        return nullptr;
    auto *cell = new PortsCellView;
    cell->textField->setText(device->name);
    cell->imageView->setPixmap(QPixmap::fromImage(property->stateImage()));
    cell->shownPort = currentPort(bus, device->name).value_or(undefinedPort());
    cell->comboBox->clear();
    if (const std::shared_ptr<Property> list = device->properties.value(devicePorts)) {
        // Item names "REFRESH", "a", "b" offer "a" and "b"; a list with fewer than two items
        // offers nothing.
        for (qsizetype i = 1; i < list->itemNames.size(); ++i)
            cell->comboBox->addItem(list->itemNames.at(i));
    }
    // On an editable combo box this sets the text without selecting an item, so a current port
    // that the device does not offer is still shown.
    cell->comboBox->setEditText(cell->shownPort);
    ports[row] = cell;
    return cell;
}

void PortsController::refreshAction()
{
    VELNOR *bus = velnor();
    if (!bus)
        return;
    for (const QString &device : std::as_const(devices))
        bus->changeSwitchByName(device, devicePorts, QStringLiteral("REFRESH"), true);
}

void PortsController::loadPreferences()
{
    // Both lists are emptied and filled together, so the rows now follow the iteration order of
    // the bus's devices instead of the order of definition.
    devices.clear();
    ports.clear();
    if (VELNOR *bus = velnor()) {
        for (const std::shared_ptr<Device> &device : std::as_const(bus->devices)) {
            if (device->properties.contains(devicePort)) {
                devices.append(device->name);
                ports.append(nullptr);
            }
        }
    }
    reloadData();
}

void PortsController::applyPreferences()
{
    VELNOR *bus = velnor();
    if (!bus)
        return;
    for (qsizetype row = 0; row < devices.size(); ++row) {
        // Null when the table has made no cell for the row or the cell has since been deleted.
        const PortsCellView *cell = ports.value(row);
        if (!cell)
            continue;
        const QString device = devices.at(row);
        const std::optional<QString> current = currentPort(bus, device);
        const QString chosen = cell->comboBox->currentText();
        // Only a port the user chose: never a row left as it was, nor one without a "PORT" item.
        if (!current || chosen == cell->shownPort || chosen == *current || chosen == undefinedPort())
            continue;
        // The port goes out before the save request, so that the configuration is saved with the
        // new port.
        bus->changeTextsByName(device, devicePort, {{QStringLiteral("PORT"), chosen}});
        bus->changeSwitchByName(device, QStringLiteral("CONFIG"), QStringLiteral("SAVE"), true);
    }
}
