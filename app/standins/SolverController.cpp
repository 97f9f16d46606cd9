/*
 * Keeps a switch record for requests and a number record for results from the device's attachment
 * to its detachment. Enumeration announces them, and a change request is answered at once, without
 * solving. The pointers are null outside that span, and each handler that uses them takes m_mutex
 * first.
 */
#include "app/standins/SolverController.h"

const QString SolverController::astapAgentModule = QStringLiteral("velnor_agent_astap");

void SolverController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    if (driver->name == astapAgentModule)
        driver->load();
}

void SolverController::serverDeviceAttached(velnor_device *device)
{
    std::lock_guard lock(m_mutex);
    m_control = velnor_init_switch_property(device->name, "SOLVER_CONTROL", "Solver", "Solver control", VELNOR_STATE_OK,
                                            VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, 3);
    velnor_init_switch_item(&m_control->items[0], "SOLVE", "Solve", false);
    velnor_init_switch_item(&m_control->items[1], "SYNC", "Sync", false);
    velnor_init_switch_item(&m_control->items[2], "SYNC_CENTER", "Sync & Center", false);
    m_result = velnor_init_number_property(device->name, "SOLVER_RESULT", "Solver", "Solver result", VELNOR_STATE_OK,
                                           VELNOR_PERM_RO, 4);
    velnor_init_number_item(&m_result->items[0], "RA", "RA", "%12.6m", 0, 24, 0, 0);
    velnor_init_number_item(&m_result->items[1], "DEC", "Dec", "%12.6m", -90, 90, 0, 0);
    velnor_init_number_item(&m_result->items[2], "ORIENTATION", "Orientation", "%0.2f", 0, 360, 0, 0);
    velnor_init_number_item(&m_result->items[3], "SCALE", "Scale", "%0.2f", 0, 1000, 0, 0);
}

void SolverController::serverDeviceEnumerateProperties(velnor_device *device, velnor_client *,
                                                       velnor_property *property)
{
    std::lock_guard lock(m_mutex);
    // A record is still null before the attachment and null again after the detachment; both cases
    // are skipped.
    for (velnor_property *record : {m_control, m_result}) {
        if (record && velnor_property_match(record, property))
            velnor_define_property(device, record, nullptr);
    }
}

void SolverController::serverDeviceChangeProperty(velnor_device *device, velnor_client *, velnor_property *property)
{
    std::lock_guard lock(m_mutex);
    if (!m_control || !velnor_property_match(m_control, property))
        return;
    velnor_property_copy_values(m_control, property, false);
    bool asked = false;
    // The rule allows several switches on at once, so the loop checks them all and puts each one
    // back to off. A request with "SYNC" on ends with "SYNC" off, the alert state and the message.
    for (int i = 0; i < m_control->count; ++i) {
        if (m_control->items[i].sw.value) {
            velnor_set_switch(m_control, &m_control->items[i], false);
            asked = true;
        }
    }
    if (asked)
        m_control->state = VELNOR_STATE_ALERT;
    // Sent even when no switch was on, then without a message, so that each matching request gets
    // an answer.
    velnor_update_property(device, m_control, asked ? "No plate solver in this build" : nullptr);
}

void SolverController::serverDeviceDetached(velnor_device *)
{
    std::lock_guard lock(m_mutex);
    for (velnor_property **record : {&m_control, &m_result}) {
        // Clearing the pointer after the release keeps a later enumeration or change from using a
        // freed record.
        if (*record)
            velnor_release_property(*record);
        *record = nullptr;
    }
}
