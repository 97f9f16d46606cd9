/*
 * Shows Bonjour services and configured servers in one table, services first, and carries the
 * configured ones between the settings, the rows and the bus. While the rows exist, aliases are
 * keyed by the address of the service or Server object; for storage saveServers turns them into
 * names or host and port keys, and loadPreferences turns them back. Edits go straight into the
 * Server objects, but connections change only when the preferences are applied. Blocking library
 * calls run on the connection queue, which returns to the main thread to read the wrapper's lists.
 */
#include "app/ServicesController.h"

#include "app/CellTable.h"
#include "app/ServicesCells.h"
#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "platform/bonjour/Bonjour.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTableWidget>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

QString entryHost(const velnor_server_entry *entry)
{
    // The length is bounded by the array, so a host that fills it without a terminating zero is
    // not read past its end.
    return QString::fromUtf8(entry->host, static_cast<qsizetype>(strnlen(entry->host, sizeof entry->host)));
}

// Whether the wrapper holds a connection made by host and port to that server (main thread).
bool isConnected(VELNOR *bus, const QString &host, int port)
{
    for (const velnor_server_entry *entry : std::as_const(bus->configuredServers)) {
        if (entry->port == port && entryHost(entry) == host)
            return true;
    }
    return false;
}

// The state of the wrapper's connection made by host and port to that server; -1 when it holds
// none (main thread).
int connectionState(VELNOR *bus, const QString &host, int port)
{
    for (const velnor_server_entry *entry : std::as_const(bus->configuredServers)) {
        if (entry->port == port && entryHost(entry) == host)
            return velnor_get_server_state(entry);
    }
    return -1;
}

// The state of the wrapper's connection to a Bonjour server; -1 when it holds none.
int serviceState(VELNOR *bus, BonjourService *service)
{
    const auto it = bus->servers.find(service);
    return it == bus->servers.end() ? -1 : velnor_get_server_state(it->second);
}

// Connects each server in order, unless the wrapper holds a connection to it by then (the
// wrapper's list is read again for each, so a row repeated is connected once). Off the main
// thread: the library call blocks until connected or failed.
void connectEach(const QPointer<VELNOR> &bus, const QList<ServicesController::Server> &servers)
{
    for (const ServicesController::Server &server : servers) {
        if (!ServicesController::isValidPort(server.port))
            continue;
        // A wrapper that is already gone counts as connected, which makes the loop skip the
        // server.
        const bool connected = syncMain([&] { return !bus || isConnected(bus, server.host, server.port); });
        if (!connected)
            bus->connectServer(server.host, server.port);
    }
}

} // namespace

ServicesController::ServicesController(QObject *parent)
    : VELNORController(parent)
{}

QString ServicesController::key(const QString &host, int port)
{
    // Host "obs" on the default port gives "obs"; on a different port, say 8000, it gives
    // "obs:8000". Saving and loading must build the key alike, or a stored alias is not found
    // again.
    return port == VELNOR_DEFAULT_TCP_PORT ? host : host + QLatin1Char(':') + QString::number(port);
}

std::optional<ServicesController::Server> ServicesController::parseRecord(const QVariant &record)
{
    if (record.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = record.toMap();
    const QVariant host = map.value(QStringLiteral("host"));
    const QVariant port = map.value(QStringLiteral("port"));
    if (host.typeId() != QMetaType::QString)
        return std::nullopt;
    // Stays false for a missing port or an unsuitable type, which drops the record. Doubles and
    // booleans are refused although they would convert. The range is not checked here: "-5" gives
    // -5, "80x" gives nothing.
    bool ok = false;
    int number = 0;
    if (port.typeId() == QMetaType::QString || port.typeId() == QMetaType::QByteArray) {
        // A decimal text with an optional sign, nothing else.
        number = port.toString().trimmed().toInt(&ok, 10);
    } else if (port.canConvert<int>() && port.typeId() != QMetaType::Double && port.typeId() != QMetaType::Bool) {
        number = port.toInt(&ok);
    }
    if (!ok)
        return std::nullopt;
    return Server(host.toString(), number);
}

QList<BonjourService *> ServicesController::bonjourRows() const
{
    // The position in this list is the row number, so services that no longer exist are left out
    // and leave no gap.
    QList<BonjourService *> rows;
    if (VELNOR *bus = velnor()) {
        for (const QPointer<BonjourService> &service : std::as_const(bus->services)) {
            if (service)
                rows.append(service.data());
        }
    }
    return rows;
}

void ServicesController::awakeFromNib()
{
    if (servicesTableView)
        setUpCellTable(servicesTableView);
    if (addButton)
        connect(addButton, &QAbstractButton::clicked, this, [this] { addAction(); });
    if (removeButton)
        connect(removeButton, &QAbstractButton::clicked, this, [this] { removeAction(); });

    // The stored aliases are taken all or not at all: a single value that is not a text leaves the
    // set empty.
    serverAliases().clear();
    const QVariant stored = defaults().object(QStringLiteral("aliases"));
    if (stored.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = stored.toMap();
        bool texts = true;
        for (auto it = map.cbegin(); it != map.cend() && texts; ++it)
            texts = it.value().typeId() == QMetaType::QString;
        if (texts) {
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                serverAliases().insert(it.key(), it.value().toString());
        }
    }
    // Rows that are already there are neither doubled nor connected by this path.
    if (!configuredServers.isEmpty())
        return;
    const QVariant servers = defaults().object(QStringLiteral("servers"));
    if (!servers.isValid())
        return;
    QList<Server> records;
    for (const QVariant &record : servers.toList()) {
        if (const std::optional<Server> server = parseRecord(record))
            records.append(*server);
    }
    QPointer<ServicesController> self(this);
    // The work may start after the controller is gone, so it holds a QPointer and its own copy of
    // the records. syncMain waits, so the rows are in the table before connecting begins.
    asyncGlobalAfter(
            [self, records] {
                // The rows are appended on the main thread, where the table reads them.
                syncMain([&] {
                    if (!self)
                        return;
                    for (const Server &server : records)
                        self->configuredServers.append(std::make_shared<Server>(server));
                    self->reloadData();
                });
                if (self)
                    self->connectServers(records);
            },
            1);
}

void ServicesController::connectServers(const QList<Server> &servers)
{
    // The queue gets copies, so later edits of the rows do not reach the list it is working
    // through.
    QPointer<VELNOR> bus = velnor();
    asyncConnection([bus, servers] { connectEach(bus, servers); });
}

int ServicesController::numberOfRows(const QList<BonjourService *> &services)
{
    // A rebuild replaces the cells, so the button stays disabled until a field of a configured
    // server takes the focus.
    if (removeButton)
        removeButton->setEnabled(false);
    return static_cast<int>(services.size() + configuredServers.size());
}

void ServicesController::reloadData()
{
    // One snapshot serves both the row count and the cells; reading the services twice could shift
    // the rows against each other.
    const QList<BonjourService *> services = bonjourRows();
    const int rows = numberOfRows(services);
    if (servicesTableView)
        fillCellTable(servicesTableView, rows, [&](int row) { return viewForRow(row, services); });
}

void ServicesController::setAlias(const void *row, const QString &text)
{
    // An emptied field removes the entry, so that saveServers stores no alias for that row. The
    // address serves only as a key and is never dereferenced.
    if (text.isEmpty())
        aliases.remove(row);
    else
        aliases.insert(row, text);
}

QWidget *ServicesController::viewForRow(int row, const QList<BonjourService *> &services)
{
    // With 2 services and 3 configured servers, rows 0 and 1 are services and rows 2 to 4 are
    // configuredServers 0 to 2.
    const int n = static_cast<int>(services.size());
    if (row < n) {
        BonjourService *service = services.at(row);
        auto *cell = new BonjourCellView;
        cell->serviceField->setText(service->name());
        if (VELNOR *bus = velnor())
            showServerState(cell->stateField, serviceState(bus, service));
        cell->aliasField->setText(aliases.value(service));
        QPointer<Field> field = cell->aliasField;
        cell->aliasField->onChange = [this, service, field] {
            setAlias(service, field->text());
        };
        cell->aliasField->onBecomeFirstResponder = [this] {
            // A Bonjour row cannot be removed, so focusing its alias field drops the former
            // selection.
            selectedRow = -1;
            if (removeButton)
                removeButton->setEnabled(false);
        };
        return cell;
    }
    if (row - n >= configuredServers.size())
        return nullptr;
    const std::shared_ptr<Server> server = configuredServers.at(row - n);
    auto *cell = new NetworkCellView;
    cell->hostField->setText(server->host);
    cell->portField->setText(QString::number(server->port));
    cell->aliasField->setText(aliases.value(server.get()));
    if (VELNOR *bus = velnor())
        showServerState(cell->stateField, connectionState(bus, server->host, server->port));
    QPointer<Field> host = cell->hostField;
    QPointer<Field> port = cell->portField;
    QPointer<Field> alias = cell->aliasField;
    // The handlers must neither keep a removed Server alive nor write to a deleted one; once it is
    // gone, an edit does nothing.
    std::weak_ptr<Server> weak = server;
    cell->hostField->onChange = [weak, host] {
        if (const auto s = weak.lock())
            s->host = host->text();
    };
    cell->portField->onChange = [weak, port] {
        // Clamped before the cast, so that a number such as 5000000000 becomes INT_MAX instead of
        // wrapping to some other port.
        if (const auto s = weak.lock())
            s->port = static_cast<int>(std::clamp<qint64>(leadingInteger(port->text()), INT_MIN, INT_MAX));
    };
    // Keyed by the object and not by host and port, so the alias stays with the row while those
    // are being edited.
    cell->aliasField->onChange = [this, key = server.get(), alias] {
        setAlias(key, alias->text());
    };
    // The row number is fixed when the cell is made, so adding or removing rows has to be followed
    // by reloadData.
    const auto focused = [this, row] {
        selectedRow = row;
        if (removeButton)
            removeButton->setEnabled(true);
    };
    for (Field *field : {cell->hostField.data(), cell->portField.data(), cell->aliasField.data()})
        field->onBecomeFirstResponder = focused;
    return cell;
}

void ServicesController::addAction()
{
    // The new row is only shown; it is stored and connected when the preferences are applied.
    configuredServers.append(std::make_shared<Server>(QStringLiteral("localhost"), VELNOR_DEFAULT_TCP_PORT));
    reloadData();
}

void ServicesController::removeAction()
{
    const int n = static_cast<int>(bonjourRows().size());
    // With 2 services, a selected row 3 removes configuredServers 1; -1 and the service rows fail
    // the test. The alias goes too, since a later Server could be allocated at the same address
    // and would inherit it. The pointer returned by takeAt keeps the object alive until the end of
    // this statement.
    if (selectedRow >= n && selectedRow - n < configuredServers.size())
        aliases.remove(configuredServers.takeAt(selectedRow - n).get());
    reloadData();
}

void ServicesController::saveServers()
{
    serverAliases().clear();
    QVariantList records;
    for (const std::shared_ptr<Server> &server : std::as_const(configuredServers)) {
        records.append(QVariantMap{{QStringLiteral("host"), server->host}, {QStringLiteral("port"), server->port}});
        // Two rows with the same host and port share a key, so the later row that has an alias
        // wins.
        if (aliases.contains(server.get()))
            serverAliases().insert(key(server->host, server->port), aliases.value(server.get()));
    }
    for (BonjourService *service : bonjourRows()) {
        if (aliases.contains(service))
            serverAliases().insert(service->name(), aliases.value(service));
    }
    // Stored as a QVariantMap of texts, the only form that awakeFromNib accepts.
    QVariantMap stored;
    for (auto it = serverAliases().cbegin(); it != serverAliases().cend(); ++it)
        stored.insert(it.key(), it.value());
    defaults().setObject(QStringLiteral("servers"), records);
    defaults().setObject(QStringLiteral("aliases"), stored);
}

void ServicesController::loadPreferences()
{
    // Both go together: the aliases are keyed by the addresses of the objects being dropped.
    configuredServers.clear();
    aliases.clear();
    // The rows are the saved list: a kept server stays in it while it is offline.
    for (const QVariant &record : defaults().arrayDefault(QStringLiteral("servers"), {})) {
        const std::optional<Server> parsed = parseRecord(record);
        if (!parsed)
            continue;
        auto server = std::make_shared<Server>(*parsed);
        const QString serverKey = key(server->host, server->port);
        if (serverAliases().contains(serverKey))
            aliases.insert(server.get(), serverAliases().value(serverKey));
        configuredServers.append(server);
    }
    for (BonjourService *service : bonjourRows()) {
        if (serverAliases().contains(service->name()))
            aliases.insert(service, serverAliases().value(service->name()));
    }
    reloadData();
}

void ServicesController::applyPreferences()
{
    // The list is stored even when there is no bus to connect with.
    saveServers();
    QPointer<VELNOR> bus = velnor();
    if (!bus)
        return;
    // Copied by value, because the connection queue reads them while the user may already be
    // editing the rows again.
    QList<Server> servers;
    for (const std::shared_ptr<Server> &server : std::as_const(configuredServers))
        servers.append(*server);
    // Every disconnection before any connection, all on the connection queue: an edited host or
    // port closes the old connection before the new one opens, and a confirmation queued behind
    // another one finds the connections that one made. Which connections go is decided there,
    // from the wrapper's list as it is by then.
    asyncConnection([bus, servers] {
        // The entries are collected first and disconnected afterwards, because the wrapper's list
        // may change during the disconnections.
        const QList<velnor_server_entry *> gone = syncMain([&] {
            QList<velnor_server_entry *> entries;
            if (!bus)
                return entries;
            for (velnor_server_entry *entry : std::as_const(bus->configuredServers)) {
                const QString host = entryHost(entry);
                // If "obs" was edited from port 8000 to 8001, the entry for 8000 matches no row
                // and is closed here, and connectEach opens 8001 afterwards.
                const bool kept = std::any_of(servers.cbegin(), servers.cend(),
                                              [&](const Server &s) { return s.host == host && s.port == entry->port; });
                if (!kept)
                    entries.append(entry);
            }
            return entries;
        });
        for (velnor_server_entry *entry : gone) {
            // The library reports the server's devices deleted, which needs the main thread.
            velnor_disconnect_server(entry);
            // The wrapper is told after the library call has returned, and only if it still
            // exists.
            syncMain([&] {
                if (bus)
                    bus->disconnectServer(entry);
            });
        }
        // Servers that were kept are found connected and skipped, so their connections are not
        // interrupted.
        connectEach(bus, servers);
    });
}

void ServicesController::serversChanged()
{
    // A connection that went down or came back changes no row: only the states are shown again,
    // so that a field being edited keeps its text and the focus.
    const QList<BonjourService *> services = bonjourRows();
    // With a different number of rows the cells no longer match the lists, so only a rebuild
    // helps.
    if (!servicesTableView || servicesTableView->rowCount() != services.size() + configuredServers.size()) {
        reloadData();
        return;
    }
    VELNOR *bus = velnor();
    const int n = static_cast<int>(services.size());
    // Without a bus the loop does not run and the states stay as they were.
    for (int row = 0; row < servicesTableView->rowCount() && bus; ++row) {
        QWidget *cell = servicesTableView->cellWidget(row, 0);
        if (row < n) {
            auto *bonjour = qobject_cast<BonjourCellView *>(cell);
            // The count can be equal although one service went and another came; comparing the
            // names finds that, and the table is rebuilt.
            if (!bonjour || bonjour->serviceField->text() != services.at(row)->name()) {
                reloadData();
                return;
            }
            showServerState(bonjour->stateField, serviceState(bus, services.at(row)));
        } else if (auto *network = qobject_cast<NetworkCellView *>(cell)) {
            // The Server holds the text as edited, so a row changed but not yet applied shows the
            // state for its new host and port, usually "Not connected".
            const std::shared_ptr<Server> &server = configuredServers.at(row - n);
            showServerState(network->stateField, connectionState(bus, server->host, server->port));
        } else {
            // No cell, or one of the wrong kind for a configured server, also means that the table
            // is out of step.
            reloadData();
            return;
        }
    }
}
