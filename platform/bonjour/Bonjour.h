#pragma once

// Bonjour (DNS-SD) publishing, browsing and resolving over avahi-client.
//
// One avahi client per process runs on avahi's own event thread. It is made with
// AVAHI_CLIENT_NO_FAIL: while no avahi-daemon runs, Bonjour is "unavailable" — browsers find
// nothing, publications wait — and nothing fails; when a daemon appears (or comes back), browsers
// start and pending publications go out. Every signal below is emitted on the thread of the
// object that emits it (the GUI thread for objects made there). publish(), stop() and resolve()
// may be called from any thread.

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class BonjourContext;

// True while the client is connected to a running avahi-daemon.
bool bonjourAvailable();

// A service found by a BonjourBrowser. It is owned by its browser and deleted (later) after the
// browser reported it removed. A service announced on several interfaces or protocols is one
// service, removed when its last announcement goes.
class BonjourService : public QObject
{
    Q_OBJECT
public:
    QString name() const { return m_name; }
    QString type() const { return m_type; }
    QString domain() const { return m_domain; }

    // Valid after resolved(): the host name the service announced, an address of it, the port.
    QString hostName() const { return m_hostName; }
    QString address() const { return m_address; }
    int port() const { return m_port; }

    ~BonjourService() override;

    // Looks the service's host and port up; resolved() or resolveFailed() follows once.
    void resolve(int timeoutMs);

signals:
    void resolved();
    void resolveFailed(const QString &error);

private:
    friend class BonjourBrowser;
    friend class BonjourContext;
    BonjourService(const QString &name, const QString &type, const QString &domain, QObject *parent);

    QString m_name, m_type, m_domain, m_hostName, m_address;
    int m_port = 0;
};

class BonjourBrowser : public QObject
{
    Q_OBJECT
public:
    explicit BonjourBrowser(QObject *parent = nullptr);
    ~BonjourBrowser() override;

    // Browses `type` ("_velnor._tcp") in `domain` ("local."), now or once a daemon is there.
    void start(const QString &type, const QString &domain);
    void stop();

signals:
    void serviceFound(BonjourService *service);
    // Emitted before the service is deleted (later).
    void serviceRemoved(BonjourService *service);

private:
    friend class BonjourContext;
    // Called on the GUI thread (the browser's thread) in the order avahi reported them.
    void found(const QString &name, const QString &type, const QString &domain);
    void removed(const QString &name, const QString &type, const QString &domain);
    void removeAll();

    struct Browse;
    std::shared_ptr<Browse> m_browse;
    QHash<QString, BonjourService *> m_services;
};

// One published service.
class BonjourPublication : public QObject
{
    Q_OBJECT
public:
    explicit BonjourPublication(QObject *parent = nullptr);
    ~BonjourPublication() override;

    // Publishes `name` of `type` on `port` in the default domain; replaces an earlier publication.
    void publish(const QString &name, const QString &type, int port);
    // Withdraws the publication.
    void stop();
    // Between publish() and stop().
    bool isActive() const;

signals:
    void willPublish();
    void published();
    void didNotPublish(const QString &error);

private:
    friend class BonjourContext;
    struct Entry;
    std::shared_ptr<Entry> m_entry;
};
