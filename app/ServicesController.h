#pragma once

// The server list, a tab of the preferences sheet: the bus servers that Bonjour browsing found,
// and the servers the user keeps by host and port, each row with an optional alias (the label
// that device names show instead of the host). The kept servers and the aliases persist in the
// settings "servers" (records {"host", "port"}) and "aliases" (key -> label; the key of a Bonjour
// server is its service name, of a kept server its host alone on port 7624, else "host:port").
//
// Each row shows the state of its connection: "Connected", "Reconnecting…" (in red, while the
// library connects again to a server that went away) or "Not connected"; a change of state
// updates the labels in place, so that a field being edited keeps the focus.
//
// The kept servers are connected 1 s after start. The sheet's rows come from the saved list, so a
// kept server that is offline stays in the list; confirming the sheet saves the list, disconnects
// the servers no row names any more and then connects the rows that have no connection.
//
// GUI thread, apart from the connections and disconnections, which run one after another on the
// connection queue (Dispatch.h), in the order asked.

#include "ui/BaseController.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class BonjourService;
class QAbstractButton;
class QTableWidget;
class QWidget;

class ServicesController : public VELNORController
{
    Q_OBJECT
public:
    // A server kept by host and port.
    class Server
    {
    public:
        Server(const QString &host, int port)
            : host(host)
            , port(port)
        {}
        QString host;
        int port;
    };

    explicit ServicesController(QObject *parent = nullptr);

    QPointer<QTableWidget> servicesTableView;
    QPointer<QAbstractButton> addButton;
    QPointer<QAbstractButton> removeButton;
    // The kept servers, in table order.
    QList<std::shared_ptr<Server>> configuredServers;
    // Alias of a row, keyed by the row's object: a Bonjour service of the wrapper or a Server.
    QHash<const void *, QString> aliases;
    // The table row whose field last took the focus in a kept server's row; -1 when none.
    int selectedRow = -1;

    // Loads the aliases and, unless the list is filled already, connects the saved servers 1 s later.
    void awakeFromNib();

    // Rebuilds the table's rows.
    void reloadData();
    // `services` (the Bonjour rows) first, then the kept servers. Disables the remove button, as
    // every reload does.
    int numberOfRows(const QList<BonjourService *> &services);
    // The cell of a row: "bonjour" for a Bonjour server of `services`, "network" for a kept one.
    QWidget *viewForRow(int row, const QList<BonjourService *> &services);

    void addAction();
    void removeAction();
    // Writes "servers" and "aliases" from the rows and rebuilds the process-wide alias map.
    virtual void saveServers();

    void loadPreferences() override;
    void applyPreferences() override;
    void serversChanged() override;

    // The alias key of a kept server.
    static QString key(const QString &host, int port);
    // A saved record as host and port; absent when it is not a map with a "host" text and a
    // "port" that is an integer or a decimal text (with an optional sign).
    static std::optional<Server> parseRecord(const QVariant &record);
    // Whether the bus can be asked to connect that port.
    static bool isValidPort(int port) { return port > 0 && port <= 65535; }

private:
    // The Bonjour services of the wrapper, in the order found.
    QList<BonjourService *> bonjourRows() const;
    void setAlias(const void *row, const QString &text);
    // Connects each server, one after another on the connection queue, unless the wrapper holds a
    // connection to its host and port by then.
    void connectServers(const QList<Server> &servers);
};
