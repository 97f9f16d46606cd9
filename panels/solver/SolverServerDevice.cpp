// The own device's solver properties: "SOLVER_CONTROL" lets any bus client ask the panel to solve,
// sync, or sync and centre; "SOLVER_RESULT" publishes the panel's state and last solution.
//
// These hooks run on the bus library's threads. They touch only the two records and the library,
// under OwnSolverRecords' mutex, held for the whole change handler; panel work goes to the GUI
// thread (a solve without waiting, a sync or centring from a global task that waits for it).

#include "panels/solver/SolverController.h"

#include "bus/Dispatch.h"

void SolverController::serverDeviceAttached(velnor_device *device)
{
    const std::shared_ptr<OwnSolverRecords> records = ownRecords;
    std::lock_guard lock(records->mutex);
    velnor_property *control = velnor_init_switch_property(device->name, "SOLVER_CONTROL", "Solver", "Solver control",
                                                           VELNOR_STATE_OK, VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, 3);
    velnor_property *result = velnor_init_number_property(device->name, "SOLVER_RESULT", "Solver", "Solver result",
                                                          VELNOR_STATE_OK, VELNOR_PERM_RO, 4);
    if (!control || !result) {
        if (control)
            velnor_release_property(control);
        if (result)
            velnor_release_property(result);
        return;
    }
    velnor_init_switch_item(&control->items[0], "SOLVE", "Solve", false);
    velnor_init_switch_item(&control->items[1], "SYNC", "Sync", false);
    velnor_init_switch_item(&control->items[2], "SYNC_CENTER", "Sync & Center", false);
    velnor_init_number_item(&result->items[0], "RA", "RA", "%12.6m", 0, 24, 0, 0);
    velnor_init_number_item(&result->items[1], "DEC", "Dec", "%12.6m", -180, 180, 0, 0);
    velnor_init_number_item(&result->items[2], "ORIENTATION", "Orientation", "%0.2f", 0, 360, 0, 0);
    velnor_init_number_item(&result->items[3], "SCALE", "Scale", "%0.2f", 0, 1000, 0, 0);
    records->device = device;
    records->control = control;
    records->result = result;
    records->released = false;
}

void SolverController::serverDeviceEnumerateProperties(velnor_device *device, velnor_client *,
                                                       velnor_property *property)
{
    const std::shared_ptr<OwnSolverRecords> records = ownRecords;
    std::lock_guard lock(records->mutex);
    if (records->released)
        return;
    for (velnor_property *record : {records->control, records->result})
        if (record && velnor_property_match(record, property))
            velnor_define_property(device, record, nullptr);
}

void SolverController::serverDeviceChangeProperty(velnor_device *device, velnor_client *, velnor_property *property)
{
    const std::shared_ptr<OwnSolverRecords> records = ownRecords;
    std::lock_guard lock(records->mutex);
    // "SOLVER_RESULT" is read-only: a request for it matches nothing here.
    if (records->released || !records->control || !records->result ||
        !velnor_property_match(records->control, property))
        return;
    velnor_property *control = records->control;
    velnor_property_copy_values(control, property, false);
    velnor_item *solveItem = &control->items[0];
    if (solveItem->sw.value) {
        velnor_set_switch(control, solveItem, false);
        control->state = VELNOR_STATE_BUSY;
        records->result->state = VELNOR_STATE_BUSY;
        velnor_update_property(device, records->result, nullptr);
        // Scheduled without waiting; dropped with the panel.
        QMetaObject::invokeMethod(
                this, [this] { solve(); }, Qt::QueuedConnection);
    }
    for (int index : {1, 2}) {
        velnor_item *item = &control->items[index];
        if (!item->sw.value)
            continue;
        velnor_set_switch(control, item, false);
        control->state = VELNOR_STATE_BUSY;
        const bool center = index == 2;
        // The task waits for the mount step on the GUI thread, then reports OK; it takes the lock
        // only after this handler's update below has gone out.
        asyncGlobal([this, records, center] {
            syncMain([this, center] { center ? syncAndCenter() : syncMount(); });
            std::lock_guard taskLock(records->mutex);
            if (records->released || !records->control || !records->device)
                return;
            records->control->state = VELNOR_STATE_OK;
            velnor_update_property(records->device, records->control, nullptr);
        });
    }
    velnor_update_property(device, control, nullptr);
}

void SolverController::serverDeviceDetached(velnor_device *)
{
    const std::shared_ptr<OwnSolverRecords> records = ownRecords;
    std::lock_guard lock(records->mutex);
    for (velnor_property **record : {&records->control, &records->result}) {
        if (*record)
            velnor_release_property(*record);
        *record = nullptr;
    }
    records->device = nullptr;
    records->released = true;
}
