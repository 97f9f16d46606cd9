#pragma once

// The auxiliary panel: a floating panel that runs power boxes, dew heaters, flat-field light
// boxes, USB hubs, GPIO boards and weather stations, only through the properties of one auxiliary
// agent of the bus (local, or on a connected server). The agent relates up to four devices
// ("FILTER_AUX_1_LIST" … "FILTER_AUX_4_LIST") and offers their properties under the prefixed
// names "AUX_<slot>_<base name>" (auxPropertyName). Each group of controls (power outlets,
// heaters, flat box, USB ports, GPIO) stands for one related device at a time: it shows only that
// device's properties and sends only to it (see Family).
//
// The controller's units:
//   AuxiliaryController.cpp  the agent list, the related-device pop-ups, definitions and
//                            deletions with their resets, the host time, loading the agent
//   AuxiliaryWindow          the panel from its interface file, filling the outlets and wiring
//                            the controls to the actions
//   AuxiliaryGroups.cpp      the updates of the control groups (power and heaters; flat box, USB
//                            and GPIO) and the actions that send from them
//   AuxiliaryReadings.cpp    the weather and information tables and the weather summary
//
// The agent pop-up ("No auxiliary agent", then one entry per agent device) is the AgentBinding's
// (ui/AgentBinding.h).
//
// Threads: everything runs on the GUI thread except driverAdded (the driver-list worker; it only
// loads the agent module).

#include "panels/auxiliary/AuxiliaryOutlets.h"
#include "ui/AgentBinding.h"
#include "ui/BaseController.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

class AuxiliaryTableModel;
class AuxiliaryWindow;
class Device;
class Driver;
class Property;
class QComboBox;
class QTableView;

class AuxiliaryController : public VELNORController, public AuxiliaryOutlets
{
    Q_OBJECT
public:
    explicit AuxiliaryController(QObject *parent = nullptr);
    ~AuxiliaryController() override;

    // --- state -----------------------------------------------------------------------------------
    // The selected auxiliary agent; none, or a device on the bus (reset when its "INFO" goes).
    std::shared_ptr<Device> agent;
    // The last humidity (%) and temperature (°C) a weather property reported, for the summary.
    std::optional<double> humidity;
    std::optional<double> temperature;
    // The rows of the two tables: labels and value texts, each pair always of one length.
    QStringList weatherLabel, weatherValue;
    QStringList infoLabel, infoValue;
    // The current time "HOST_TIME" is answered with (tests set another).
    std::function<QDateTime()> clock;

    static const QString localServerTitle; // "VELNOR Y2"
    static const QString agentModule;      // "velnor_agent_auxiliary"
    static const QString localAgent;       // "Auxiliary Agent"

    // --- names -----------------------------------------------------------------------------------
    // "AUX", the slot and the base name's "_"-separated parts (empty parts dropped), joined by "_":
    // ("AUX_POWER_OUTLET", 2) → "AUX_2_AUX_POWER_OUTLET".
    static QString auxPropertyName(const QString &base, int slot);
    // Whether a property name stands for the base name: a name whose first part is "AUX" has two
    // parts more than the base and its parts from the fourth on equal the base's from the second
    // on (its second and third parts and the base's first are not compared); any other name
    // matches only when it equals the base; a name without parts matches nothing.
    static bool auxPropertyMatches(const QString &name, const QString &base);

    // --- which related device a group of controls stands for --------------------------------------
    // The groups whose controls stand for one related device at a time. Each is bound to a slot:
    // the one the user chose in the group's device chooser, for as long as that slot offers the
    // group, else the lowest slot that offers the group's main property (the one its buttons send
    // to; any of its properties when none does). The controls show only the bound slot's
    // properties and the actions send only there, so a row always drives the device it shows; a
    // change of binding puts the group's controls back to their defaults and shows the new slot.
    enum class Family { Power, Heater, Flatbox, Usb, Gpio };
    static constexpr std::size_t familyCount = 5;
    // The group a prefixed property name belongs to (none for the lists, weather and information).
    static std::optional<Family> familyOf(const QString &propertyName);
    // The slot a prefixed name carries (AUX_<slot>_…), 0 when it carries none.
    static int slotOf(const QString &propertyName);
    // The slot a group is bound to now; 0 when no related device offers the group.
    int boundSlot(Family family) const;
    // The action of a group's device chooser: binds the group to the chosen entry's slot.
    void familyAction(Family family);
    // The name of the device related in a slot, as its list shows it ("Device <n>" without one).
    QString slotDeviceName(int slot) const;

    // --- bus delegate ------------------------------------------------------------------------------
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;
    // Retitles the agent entries with their host labels (server aliases may have changed).
    void applyPreferences() override;

    // --- the panel and the choices -------------------------------------------------------------------
    // Shows the panel in front, hiding with the application when "hidePanels" is on.
    void show(QObject *sender = nullptr);
    // The agent pop-up's action (connected to QComboBox::activated only): binds the agent of the
    // selected entry with the log line, the resets and the replay.
    void agentAction(QObject *sender = nullptr);
    // The action of the related-device pop-up of a slot (1 to 4).
    void auxiliaryAction(int slot);
    // Passes every property of the agent to propertyChanged (nothing without an agent).
    void refreshAllProperties();

    // --- the control groups (AuxiliaryGroups.cpp) --------------------------------------------------
    // The dispatch of a property of the agent other than the four lists: the first base name of
    // the group table that matches handles it; others are ignored.
    void showGroupProperty(const std::shared_ptr<Property> &property);
    // The agent's property of the base name in the slot its group is bound to, or null.
    std::shared_ptr<Property> targetProperty(const QString &base) const;
    // The actions (the sender is the control; one that is not of the group sends nothing).
    void powerOutletAction(QObject *sender);
    void heatingAutomaticAction(QObject *sender = nullptr);
    void heaterOutletAction(QObject *sender);
    void flatboxLightAction(QObject *sender = nullptr);
    void flatboxIntensityAction(QObject *sender);
    void usbPortAction(QObject *sender);
    void gpioOutletAction(QObject *sender);

    // --- weather and information (AuxiliaryReadings.cpp) ---------------------------------------------
    // A reading's text: rounded to three decimals (halves away from zero), then the shortest text
    // that reads back as that number, ".0" after whole numbers, exponent form from 10^16; a
    // negative reading that rounds to zero keeps its sign ("-0.0"); not finite: "--".
    static QString valueText(double value);
    // The summary: "45 % / 13 °C" ("°F" when `fahrenheit`), "--" for an absent reading.
    static QString weatherSummary(std::optional<double> humidity, std::optional<double> temperature, bool fahrenheit);
    void updateWeatherState();
    void updateInfoTable();
    void updateWeatherTable();
    // The tables' data source: the row count, and the text of a row under the column identifier
    // "description" or "value" (no value for another identifier or table).
    int numberOfRows(const QTableView *table) const;
    QVariant objectValue(const QTableView *table, const QString &column, int row) const;
    // Makes the two tables' models and sets them on weatherTable and infoTable.
    void attachTables();

private:
    // --- AuxiliaryController.cpp ---
    void connectActions();
    void resetControls();
    // Binds every group anew (see Family): a group whose slot changed is reset and shows the new
    // slot's properties; the device choosers are refilled.
    void rebindFamilies();
    // After a replay of the agent's properties: the controls show each group's bound slot.
    void noteShownSlots();
    void resetFamily(Family family);
    void refillFamilyPopUps();
    // What the agent binding does for this panel: a choice resets the controls and replays the
    // new agent; the local agent is taken quietly and replayed over the controls.
    AgentBinding::Hooks bindingHooks();

    AuxiliaryWindow *m_window = nullptr;
    // Per group: the slot the user chose (0: none chosen) and the slot the controls show.
    std::array<int, familyCount> m_chosenSlot{};
    std::array<int, familyCount> m_shownSlot{};
    // --- AuxiliaryReadings.cpp ---
    AuxiliaryTableModel *m_weatherModel = nullptr;
    AuxiliaryTableModel *m_infoModel = nullptr;
    AgentBinding m_binding;
};
