// The auxiliary panel's read-only side: the weather and information tables rebuilt from the
// agent's "AUX_WEATHER" and "AUX_INFO" properties of slots 1 to 4, and the one-line summary of
// humidity and temperature.
//
// Readings that are not finite show "--" and do not feed the summary: a device that reports NaN
// for a broken sensor must not print "nan %".

#include "panels/auxiliary/AuxiliaryReadings.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "panels/auxiliary/AuxiliaryController.h"

#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace {

const QString readingsNoValue = QStringLiteral("--");
const QString readingsFahrenheitKey = QStringLiteral("useFahrenheit");

// Three decimals, halves away from zero. Past 2^53 thousandths every double is already whole in
// thousandths, and scaling it could only overflow, so it is kept as it is.
double readingsRounded(double value)
{
    const double thousandths = value * 1000;
    if (std::fabs(thousandths) >= 9007199254740992.0)
        return value;
    return std::round(thousandths) / 1000;
}

// The readings of the number items of the agent's `base` properties, slots 1 to 4 in turn, items
// in bus order. While more than one related device reports, each device's readings follow a
// heading with its name (else the rows would repeat "Temperature", "Humidity" … with nothing to
// tell whose they are).
template<typename Heading, typename Visit>
void readingsVisit(const AuxiliaryController &controller, const QString &base, Heading heading, Visit visit)
{
    if (!controller.agent)
        return;
    std::vector<std::pair<int, std::shared_ptr<Property>>> offered;
    for (int slot = 1; slot <= 4; ++slot) {
        std::shared_ptr<Property> property =
                controller.agent->properties.value(AuxiliaryController::auxPropertyName(base, slot));
        if (property && std::any_of(property->itemNames.begin(), property->itemNames.end(),
                                    [&property](const QString &name) { return property->item<NumberItem>(name); }))
            offered.emplace_back(slot, std::move(property));
    }
    for (const auto &[slot, property] : offered) {
        if (offered.size() > 1)
            heading(controller.slotDeviceName(slot));
        for (const QString &name : property->itemNames)
            if (const auto item = property->template item<NumberItem>(name))
                visit(*item);
    }
}

} // namespace

// --- the table model -------------------------------------------------------------------------------

const QString AuxiliaryTableModel::descriptionColumn = QStringLiteral("description");
const QString AuxiliaryTableModel::valueColumn = QStringLiteral("value");

AuxiliaryTableModel::AuxiliaryTableModel(const AuxiliaryController &controller, QTableView *table, QObject *parent)
    : QAbstractTableModel(parent)
    , m_controller(controller)
    , m_table(table)
{}

QString AuxiliaryTableModel::columnIdentifier(int column)
{
    switch (column) {
    case 0: return descriptionColumn;
    case 1: return valueColumn;
    default: return {};
    }
}

int AuxiliaryTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_controller.numberOfRows(m_table);
}

int AuxiliaryTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant AuxiliaryTableModel::data(const QModelIndex &index, int role) const
{
    if (index.isValid() && role == Qt::FontRole && index.column() == 0 &&
        m_controller.objectValue(m_table, valueColumn, index.row()).toString().isEmpty()) {
        // A device's heading (a row without a value) in bold.
        QFont font;
        font.setBold(true);
        return font;
    }
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    return m_controller.objectValue(m_table, columnIdentifier(index.column()), index.row());
}

QVariant AuxiliaryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::UserRole)
        return columnIdentifier(section);
    if (role == Qt::DisplayRole) {
        if (section == 0)
            return tr("Name");
        if (section == 1)
            return tr("Value");
    }
    return {};
}

void AuxiliaryTableModel::reload(const std::function<void()> &change)
{
    beginResetModel();
    if (change)
        change();
    endResetModel();
}

// --- texts -----------------------------------------------------------------------------------------

QString AuxiliaryController::valueText(double value)
{
    if (!std::isfinite(value))
        return readingsNoValue;
    const double rounded = readingsRounded(value);
    // The shortest text that reads back as the number; fixed notation below 10^16.
    std::array<char, 64> buffer{};
    const bool exponent = std::fabs(rounded) >= 1e16;
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rounded,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer.data(), written.ptr - buffer.data());
    if (!exponent && !text.contains(QLatin1Char('.')))
        text += QLatin1String(".0");
    return text;
}

QString AuxiliaryController::weatherSummary(std::optional<double> humidity, std::optional<double> temperature,
                                            bool fahrenheit)
{
    const QString degrees = QChar(0x00B0) + QLatin1String(fahrenheit ? "F" : "C");
    QString text =
            humidity && std::isfinite(*humidity) ? QString::asprintf("%.0f %%", *humidity) : QStringLiteral("-- %");
    if (temperature && std::isfinite(*temperature))
        text += QString::asprintf(" / %.0f ", fahrenheit ? *temperature * 1.8 + 32 : *temperature) + degrees;
    else
        text += QLatin1String(" / -- ") + degrees;
    return text;
}

// --- rebuilds --------------------------------------------------------------------------------------

void AuxiliaryController::updateWeatherState()
{
    if (weatherStateField)
        weatherStateField->setText(
                weatherSummary(humidity, temperature, defaults().boolDefault(readingsFahrenheitKey, false)));
}

void AuxiliaryController::updateInfoTable()
{
    const auto rebuild = [this] {
        infoLabel.clear();
        infoValue.clear();
        const auto heading = [this](const QString &device) {
            infoLabel.append(device);
            infoValue.append(QString());
        };
        readingsVisit(*this, QStringLiteral("AUX_INFO"), heading, [this](const NumberItem &item) {
            infoLabel.append(item.description());
            infoValue.append(valueText(item.value()));
        });
    };
    if (m_infoModel)
        m_infoModel->reload(rebuild);
    else
        rebuild();
}

void AuxiliaryController::updateWeatherTable()
{
    const auto rebuild = [this] {
        weatherLabel.clear();
        weatherValue.clear();
        humidity.reset();
        temperature.reset();
        // Every slot overwrites the readings of the one before: the highest slot wins.
        const auto heading = [this](const QString &device) {
            weatherLabel.append(device);
            weatherValue.append(QString());
        };
        readingsVisit(*this, QStringLiteral("AUX_WEATHER"), heading, [this](const NumberItem &item) {
            weatherLabel.append(item.description());
            weatherValue.append(valueText(item.value()));
            if (!std::isfinite(item.value()))
                return;
            if (item.name == QLatin1String("HUMIDITY"))
                humidity = item.value();
            else if (item.name == QLatin1String("TEMPERATURE"))
                temperature = item.value();
        });
    };
    if (m_weatherModel)
        m_weatherModel->reload(rebuild);
    else
        rebuild();
    updateWeatherState();
}

// --- data source -----------------------------------------------------------------------------------

int AuxiliaryController::numberOfRows(const QTableView *table) const
{
    if (!table)
        return 0;
    if (table == weatherTable.data())
        return static_cast<int>(weatherLabel.size());
    if (table == infoTable.data())
        return static_cast<int>(infoLabel.size());
    return 0;
}

QVariant AuxiliaryController::objectValue(const QTableView *table, const QString &column, int row) const
{
    if (!table)
        return {};
    const QStringList *labels = nullptr;
    const QStringList *values = nullptr;
    if (table == weatherTable.data()) {
        labels = &weatherLabel;
        values = &weatherValue;
    } else if (table == infoTable.data()) {
        labels = &infoLabel;
        values = &infoValue;
    } else {
        return {};
    }
    const QStringList *list = column == AuxiliaryTableModel::descriptionColumn ? labels
                              : column == AuxiliaryTableModel::valueColumn     ? values
                                                                               : nullptr;
    if (!list || row < 0 || row >= list->size())
        return {};
    return list->at(row);
}

void AuxiliaryController::attachTables()
{
    // The labels' column is as wide as its longest label; the values take the rest.
    if (weatherTable && !m_weatherModel) {
        m_weatherModel = new AuxiliaryTableModel(*this, weatherTable, this);
        weatherTable->setModel(m_weatherModel);
        weatherTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    }
    if (infoTable && !m_infoModel) {
        m_infoModel = new AuxiliaryTableModel(*this, infoTable, this);
        infoTable->setModel(m_infoModel);
        infoTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    }
}
