#pragma once

// Stand-in for the plate-solving panel's part of the own device "Server" (see StandInWindow.h):
// it defines "SOLVER_CONTROL" and "SOLVER_RESULT", so other bus clients see the device as it will
// be, and answers a solve request with the alert state, as no solver is there to run it. It loads
// the ASTAP solver agent when its driver is announced, as the panel will, so that the agent's
// device is on the bus for the control panel and other clients.
//
// The four notifications run on the bus library's thread for the own device; the records are
// guarded by m_mutex and touch no interface element.

#include "agents/imager/ImagerAgentController.h"
#include "bus/Driver.h"
#include "ui/BaseController.h"

#include <mutex>

class SolverController : public VELNORController, public ImagerAgentListener
{
    Q_OBJECT
public:
    using VELNORController::VELNORController;

    void serverDeviceAttached(velnor_device *device) override;
    void serverDeviceEnumerateProperties(velnor_device *device, velnor_client *client,
                                         velnor_property *property) override;
    void serverDeviceChangeProperty(velnor_device *device, velnor_client *client, velnor_property *property) override;
    void serverDeviceDetached(velnor_device *device) override;
    // The plate-solving panel is not here yet: nothing follows the imager panel's agent.
    void imagerAgentChanged() override {}
    // On the worker that reads the driver list.
    void driverAdded(const std::shared_ptr<Driver> &driver) override;

    static const QString astapAgentModule;

private:
    std::mutex m_mutex;
    velnor_property *m_control = nullptr;
    velnor_property *m_result = nullptr;
};
