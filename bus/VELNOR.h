#pragma once

// VELNOR: the one object through which the application talks to the bus library. It starts the
// library and the local server, attaches the application's client and its own device "Server"
// ("INFO", "DRIVERS"), reads the driver list, mirrors every device in the object model, sends
// property changes, routes every log line, and publishes and browses Bonjour services.
//
// Exactly one instance exists; it lives until the application quits. Threads: see Dispatch.h and
// VELNORDelegate.h. The model (devices, drivers, driverNames, services, servers,
// configuredServers) is changed only on the main thread.

#include "bus/VELNORDelegate.h"

#include <velnor.h>

#include <QColor>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class BonjourBrowser;
class BonjourPublication;
class BonjourService;
class Device;
class Driver;
class Property;

using Completion = std::function<void()>;

class VELNOR : public QObject
{
    Q_OBJECT
public:
    explicit VELNOR(QObject *parent = nullptr);
    ~VELNOR() override;

    // The started wrapper, or null before start(). Library callbacks do nothing while it is null.
    static VELNOR *sharedInstance();

    // Starts the bus: library globals and environment, the client, and (with `localServer`) the
    // local server and the own device; with `browse`, Bonjour browsing. Once, on the main thread.
    virtual void start(bool localServer, bool browse);

    // --- Delegates -----------------------------------------------------------------------------
    // Appends a delegate (duplicates allowed); nothing removes it.
    void addDelegate(VELNORDelegate *delegate);
    QList<VELNORDelegate *> delegates() const;

    // --- Log -------------------------------------------------------------------------------------
    // Writes each line to the system log now and hands the whole text to every delegate's
    // messageReceived on the main thread (the control text colour when none is given).
    virtual void logMessage(const QString &text, const std::optional<QColor> &color = std::nullopt, bool speak = false);
    virtual void logError(const QString &text, bool speak = false);
    // Only when the library's log level is exactly 2.
    virtual void logDebug(const QString &text, bool speak = false);
    // Logs a device's or agent's `line` in the colour its `message` words or `state` call for:
    // red and spoken for an alert or "error"/"fail", orange for busy or "warning", green and spoken
    // otherwise (words matched without case).
    void logByWords(const QString &line, const QString &message, int state = VELNOR_STATE_IDLE);

    // --- Local server and own device -------------------------------------------------------------
    // Runs the local server on the calling worker until it is shut down.
    void startServer();
    // Reads the driver list and attaches the own device; on a worker.
    void attachServerDevice();
    // Shuts the local server down and runs it again on the calling worker.
    void restartServer();
    // Waits 3 s, then asks every server for every property.
    void enumeratePropertiesLater();
    void enumerateProperties();
    // Publishes the local server by Bonjour unless it is published.
    virtual void publishService();
    // Files a non-agent driver; main thread.
    void addDriver(const QString &name, const std::shared_ptr<Driver> &driver);
    // Sets every "DRIVERS" item to its driver's state and sends "DRIVERS" from the global queue.
    void refreshDriversProperty();
    // The library's word that the executable in `entry` ended for good by itself (`died`: it gave
    // it up after its restarts; else it exited with status 0): logs `reason` (red and spoken for
    // a death) and shows the driver unloaded. On the library's thread.
    void subprocessEnded(velnor_subprocess_entry *entry, bool died, const QString &reason);

    virtual velnor_result ownDeviceAttach(velnor_device *device);
    virtual velnor_result ownDeviceEnumerate(velnor_device *device, velnor_client *client, velnor_property *property);
    virtual velnor_result ownDeviceChange(velnor_device *device, velnor_client *client, velnor_property *property);
    virtual velnor_result ownDeviceDetach(velnor_device *device);

    // --- Bus events into the model ------------------------------------------------------------------
    // The main-thread stage of the three events (called by the client callbacks through syncMain).
    void handleDefine(velnor_property *record, const std::optional<QString> &message, bool legacy);
    void handleUpdate(velnor_property *record, const std::optional<QString> &message);
    void handleDelete(velnor_property *record, const std::optional<QString> &message);
    // Switches BLOB delivery of a property on or off.
    virtual void enableBLOB(const std::shared_ptr<Property> &property, bool enable, Completion completion = {});
    // The same by the device's and the property's names, whether or not the property is defined yet: a panel asks
    // for an agent's frames as it binds the agent, so that a frame that comes with the image's definition, or just
    // after it, is not lost to the time the panel takes to learn of it.
    void enableBLOBByName(const QString &device, const QString &property, bool enable);

    // --- Senders -------------------------------------------------------------------------------------
    // Each copies what it sends, queues the library call on the send queue (first in, first out)
    // and runs the completion on the main thread after the call returned.
    virtual void changeSwitch(const std::shared_ptr<Property> &property, const QString &item, bool value,
                              Completion completion = {});
    virtual void changeSwitches(const std::shared_ptr<Property> &property, const QList<QPair<QString, bool>> &values,
                                Completion completion = {});
    virtual void changeTexts(const std::shared_ptr<Property> &property, const QList<QPair<QString, QString>> &values,
                             Completion completion = {});
    virtual void changeNumbers(const std::shared_ptr<Property> &property, const QList<QPair<QString, double>> &values,
                               Completion completion = {});
    virtual void changeBLOBs(const std::shared_ptr<Property> &property, const QList<QPair<QString, QByteArray>> &data,
                             const QMap<QString, QString> &formats, Completion completion = {});
    virtual void changeSwitchByName(const QString &device, const QString &property, const QString &item, bool value,
                                    Completion completion = {});
    virtual void changeNumbersByName(const QString &device, const QString &property,
                                     const QList<QPair<QString, double>> &values, Completion completion = {});
    virtual void changeTextsByName(const QString &device, const QString &property,
                                   const QList<QPair<QString, QString>> &values, Completion completion = {});
    // Switches `item` on and waits, off the main thread, until the property has been updated and
    // is no longer busy, or `timeoutSeconds` passed (logged as a failure). True when answered.
    // A property that is deleted (Property::deleted), before or during the wait, ends it at once
    // with false and no log line; nothing is sent for one deleted before the call.
    bool changeSwitchAndWait(const std::shared_ptr<Property> &property, const QString &item, Completion completion = {},
                             double timeoutSeconds = changeSwitchAndWaitSeconds);
    // Long enough for the slowest device action (a slew across the sky, a dome turning).
    static constexpr double changeSwitchAndWaitSeconds = 600;

    // Blocks until the driver list read at start has been handled (its modules and the panels'
    // agents loaded), for at most `timeoutMs`; at once when no local server was started. Never on
    // the main thread: the reading needs it. A process must not exit while a module is still being
    // loaded (its libraries' initialisers would run again under the exit's finalisers).
    bool waitForDriverList(int timeoutMs);
    // Main thread. Whether events of `device`'s properties are still on their way to the delegates
    // (queued or being delivered): once false, every event of that device the model has taken has
    // been told to every delegate.
    bool deliveriesPending(const QString &device) const;

    // --- Servers -------------------------------------------------------------------------------------
    // Connects a server given by host and port (blocks the caller for the library call).
    virtual void connectServer(const QString &host, int port);
    // Forgets an entry of configuredServers that the caller has disconnected; main thread.
    void disconnectServer(velnor_server_entry *entry);
    // Told by the library, on its thread, when a server's connection goes down or comes back:
    // the delegates hear serversChanged on the main thread.
    static void serverStateHandler(velnor_server_entry *entry, int state);

    // --- State -----------------------------------------------------------------------------------------
    std::atomic<bool> localServer{false};
    std::mutex m_driverListMutex;
    std::condition_variable m_driverListRead;
    bool m_driverListPending = false;
    // Allocated once, never freed.
    velnor_client *const client;
    velnor_device *const device;
    QStringList driverNames;
    QMap<QString, std::shared_ptr<Driver>> drivers;
    QMap<QString, std::shared_ptr<Device>> devices;
    // Bonjour services found, in the order found.
    QList<QPointer<BonjourService>> services;
    // Connected Bonjour servers.
    std::map<BonjourService *, velnor_server_entry *> servers;
    // Servers connected by host and port, in the order connected.
    QList<velnor_server_entry *> configuredServers;
    BonjourBrowser *const indiBrowser;
    BonjourBrowser *const velnorBrowser;
    // The published Bonjour service of the local server; active while published.
    BonjourPublication *const velnorService;

    // The own device's records, or null before attach and after detach. Guarded by ownDeviceMutex.
    velnor_property *infoProperty = nullptr;
    velnor_property *driversProperty = nullptr;
    std::recursive_mutex ownDeviceMutex;

    // The own Bonjour service name: the setting "velnorServiceName", else the default.
    static QString ownServiceName();

protected:
    // Bonjour results (main thread).
    virtual void serviceFound(BonjourService *service);
    virtual void serviceRemoved(BonjourService *service);
    virtual void serviceResolved(BonjourService *service);
    virtual void serviceDidNotResolve(BonjourService *service, const QString &error);
    virtual void serviceWillPublish();
    virtual void serviceDidNotPublish(const QString &error);

private:
    void connectService(QPointer<BonjourService> service, QString name, QString host, int port);
    void disconnectService(BonjourService *service);
    void handleDriverElement(const QString &name, const QString &description, const QString &version);
    void readDriverList();
    void withdrawService();
    void runServer();
    void notifyServersChanged();
    void logAgentMessage(velnor_property *record, const std::optional<QString> &message);
    // The device of that name, made and filed when new.
    std::shared_ptr<Device> deviceNamed(const QString &name);
    // An event's delivery that has not started: stage 2 takes the property's semaphore on a
    // delivery worker (an update counts in seq), stage 3 runs `notify` on the main thread and then
    // releases the semaphore.
    struct PendingDelivery
    {
        std::shared_ptr<Property> property;
        bool update;
        std::function<void()> notify;
    };
    // Queues an event's delivery behind those of the same property name; starts it when none of
    // them is under way. Main thread.
    void deliver(const std::shared_ptr<Property> &property, bool update, std::function<void()> notify);
    // Stages 2 and 3 of `delivery`; at the end of stage 3, the next one waiting under `key`.
    void startDelivery(const QString &key, PendingDelivery delivery);
    void sendSwitches(const QString &device, const QString &property, const QList<QPair<QString, bool>> &values,
                      Completion completion);
    void sendTexts(const QString &device, const QString &property, const QList<QPair<QString, QString>> &values,
                   Completion completion);
    void sendNumbers(const QString &device, const QString &property, const QList<QPair<QString, double>> &values,
                     Completion completion);

    // For each "<device>\n<property>" name with a delivery under way, the deliveries waiting
    // behind it in the order their events arrived (one name across a deletion and a new
    // definition: two Property objects); main thread.
    QHash<QString, std::deque<PendingDelivery>> m_deliveries;
    mutable QMutex m_delegatesMutex;
    QList<VELNORDelegate *> m_delegates;
};
