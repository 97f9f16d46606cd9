// Bonjour services and server connections: the local server is published, "_velnor._tcp" and
// "_indi._tcp" services are browsed, resolved and connected (10 attempts, 1 s apart), and servers
// given by host and port are connected once. A connection whose server goes away is connected
// again by the library until the server is back; each change of its state is told to the
// delegates (serversChanged), which show it.

#include "bus/VELNOR.h"

#include "bus/Colors.h"
#include "bus/Dispatch.h"
#include "platform/bonjour/Bonjour.h"

#include <QThread>

namespace {

constexpr int resolveTimeoutMs = 5000;
constexpr int connectAttempts = 10;

QString serviceText(const QString &name)
{
    return QStringLiteral("VELNOR Service ") + name;
}

} // namespace

void VELNOR::notifyServersChanged()
{
    for (VELNORDelegate *d : delegates())
        d->serversChanged();
}

void VELNOR::serviceFound(BonjourService *service)
{
    if (service->name() == ownServiceName())
        return;
    logDebug(serviceText(service->name()) + QStringLiteral(" was discovered"));
    services.append(service);
    connect(service, &BonjourService::resolved, this, [this, service] { serviceResolved(service); });
    connect(service, &BonjourService::resolveFailed, this,
            [this, service](const QString &error) { serviceDidNotResolve(service, error); });
    notifyServersChanged();
    service->resolve(resolveTimeoutMs);
}

void VELNOR::serviceResolved(BonjourService *service)
{
    logDebug(serviceText(service->name()) + QStringLiteral(" was successfully resolved to ") + service->hostName() +
             QLatin1Char(':') + QString::number(service->port()));
    // The address, not the announced host name: the bus library resolves no Bonjour host names.
    asyncGlobal([this, target = QPointer<BonjourService>(service), name = service->name(), host = service->address(),
                 port = service->port()] { connectService(target, name, host, port); });
}

void VELNOR::connectService(QPointer<BonjourService> service, QString name, QString host, int port)
{
    const QByteArray nameBytes = name.toUtf8();
    const QByteArray hostBytes = host.toUtf8();
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        velnor_server_entry *entry = nullptr;
        if (velnor_connect_server(nameBytes.constData(), hostBytes.isEmpty() ? nullptr : hostBytes.constData(), port,
                                  &entry) == VELNOR_OK) {
            syncMain([&] {
                BonjourService *found = service.data();
                if (!found || !services.contains(found)) {
                    // Lost while the attempts ran: nobody would ever disconnect it.
                    if (entry)
                        asyncGlobal([entry] { velnor_disconnect_server(entry); });
                    return;
                }
                if (entry)
                    servers[found] = entry;
                else
                    servers.erase(found);
                notifyServersChanged();
            });
            return;
        }
        logDebug(QStringLiteral("Failed to connect service ") + name + QStringLiteral(" - retrying..."));
        QThread::sleep(1);
    }
    logMessage(QStringLiteral("Failed to connect service ") + name, systemRedColor(), false);
}

void VELNOR::serviceDidNotResolve(BonjourService *service, const QString &error)
{
    logDebug(serviceText(service->name()) + QStringLiteral(" could not be resolved"));
    logDebug(error);
    notifyServersChanged();
}

void VELNOR::serviceRemoved(BonjourService *service)
{
    logDebug(serviceText(service->name()) + QStringLiteral(" was removed"));
    if (!services.contains(service))
        return;
    disconnectService(service);
    services.removeOne(service);
    notifyServersChanged();
}

void VELNOR::disconnectService(BonjourService *service)
{
    const auto it = servers.find(service);
    if (it == servers.end())
        return;
    velnor_server_entry *entry = it->second;
    servers.erase(it);
    // Off the main thread: the library reports the server's devices deleted, and those reports
    // need the main thread.
    asyncGlobal([entry] { velnor_disconnect_server(entry); });
}

void VELNOR::serviceWillPublish()
{
    logDebug(serviceText(ownServiceName()) + QStringLiteral(" is ready to publish"));
}

void VELNOR::serviceDidNotPublish(const QString &error)
{
    logDebug(serviceText(ownServiceName()) + QStringLiteral(" could not be published"));
    logDebug(error);
}

void VELNOR::connectServer(const QString &host, int port)
{
    velnor_server_entry *entry = nullptr;
    if (velnor_connect_server(nullptr, host.toUtf8().constData(), port, &entry) != VELNOR_OK)
        return;
    syncMain([&] {
        if (!entry)
            return;
        configuredServers.append(entry);
        notifyServersChanged();
    });
}

void VELNOR::serverStateHandler(velnor_server_entry *, int)
{
    if (VELNOR *w = sharedInstance())
        asyncMain([w = QPointer<VELNOR>(w)] {
            if (w)
                w->notifyServersChanged();
        });
}

void VELNOR::disconnectServer(velnor_server_entry *entry)
{
    if (!configuredServers.removeOne(entry))
        return;
    notifyServersChanged();
}
