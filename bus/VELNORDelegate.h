#pragma once

// How the bus wrapper tells controllers what happens on the bus and in the log. The wrapper calls
// its delegates in registration order.
//
// Threads: busStarted, propertyDefined, propertyChanged, propertyDeleted, serversChanged and
// messageReceived run on the main thread. driverAdded runs on the worker that reads the driver
// list for drivers found as modules (panels load their agents from there) and on the main thread
// for drivers found as executables. The four serverDevice notifications run on whatever thread
// the bus library uses for the own device's callbacks; the records they pass are lent for the
// call only.

#include <velnor.h>

#include <QColor>
#include <QString>

#include <memory>

class Driver;
class Property;

// Every notification does nothing by default: a delegate overrides only those it handles.
class VELNORDelegate
{
public:
    virtual ~VELNORDelegate() = default;

    // The client is attached and the bus runs.
    virtual void busStarted() {}
    // A device defined a property; the model already holds it.
    virtual void propertyDefined(const std::shared_ptr<Property> &property) {}
    // A property's state or values changed.
    virtual void propertyChanged(const std::shared_ptr<Property> &property) {}
    // A property was deleted and is already gone from the model; use only its stored fields.
    virtual void propertyDeleted(const std::shared_ptr<Property> &property) {}
    // A driver or agent became known.
    virtual void driverAdded(const std::shared_ptr<Driver> &driver) {}
    // The list of servers or their connection state changed.
    virtual void serversChanged() {}
    // The own device "Server" was attached to the local bus.
    virtual void serverDeviceAttached(velnor_device *device) {}
    // A client asked for the own device's properties (client or property may be null).
    virtual void serverDeviceEnumerateProperties(velnor_device *device, velnor_client *client,
                                                 velnor_property *property)
    {}
    // A client asked to change a property of the own device; `property` holds the requested values.
    virtual void serverDeviceChangeProperty(velnor_device *device, velnor_client *client, velnor_property *property) {}
    // The own device was detached.
    virtual void serverDeviceDetached(velnor_device *device) {}
    // One log or bus message.
    virtual void messageReceived(const QString &text, const QColor &color, bool speak) {}
};
