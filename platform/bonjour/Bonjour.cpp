/*
 * Publishes, browses and resolves services by keeping one avahi client on avahi's event thread and
 * passing its results to Qt objects on their own threads. Public calls take the poll lock through
 * ContextLock and record what is wanted in a Browse or an Entry; the context starts the matching
 * avahi object at once if the client runs, or from clientCallback when it does. Avahi's callbacks,
 * which hold the same lock, do not emit directly but post a call to the owner. Destructors clear
 * the owner or target pointer under the lock, so no later callback posts to a dead object.
 */
#include "platform/bonjour/Bonjour.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <QMetaObject>

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <vector>

// What one browser asks for, kept apart from the QObject: avahi gets its address as callback data,
// and the context's list shares it with the browser. `wanted` outlives a daemon, so browsing
// resumes with the next client.
struct BonjourBrowser::Browse
{
    BonjourBrowser *owner = nullptr; // cleared by the browser's destructor, under the poll lock
    QString type;
    QString domain;
    bool wanted = false;
    AvahiServiceBrowser *browser = nullptr;
    // Announcements per service (one per interface and protocol).
    QHash<QString, int> counts;
};

// What one publication asks for, shared between the publication and the context's list. `group` is
// null while nothing is registered with avahi, and register_() relies on that to avoid making a
// second group.
struct BonjourPublication::Entry
{
    BonjourPublication *owner = nullptr;
    QString name;
    QString type;
    int port = 0;
    bool wanted = false;
    AvahiEntryGroup *group = nullptr;
};

// One resolution in progress.
struct BonjourResolve
{
    BonjourService *target = nullptr; // cleared when the service goes, under the poll lock
    // Whichever of these two fires first, finishResolve() frees both.
    AvahiServiceResolver *resolver = nullptr;
    AvahiTimeout *timeout = nullptr;
};
using Resolve = BonjourResolve;

namespace {

QString serviceKey(const QString &name, const QString &type, const QString &domain)
{
    // The separator keeps the parts from running together: without it, name "ab" with type "c" and
    // name "a" with type "bc" would share a key.
    return name + QLatin1Char('\x1f') + type + QLatin1Char('\x1f') + domain;
}

// Runs `work` on the thread of `target`, later. Called with the poll lock held while `target` is
// known to be alive; a target deleted before the call runs drops it (QObject removes its posted
// events when it is destroyed).
template<typename F>
void post(QObject *target, F work)
{
    if (target)
        QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
}

} // namespace

// The process's avahi client and avahi's event thread. Every member is used with the poll lock
// held: callbacks run with it, and the public operations take it.
class BonjourContext
{
public:
    static BonjourContext &instance()
    {
        // Made once and never destroyed: avahi's thread may still run when the process exits.
        static BonjourContext *context = new BonjourContext;
        return *context;
    }

    void lock()
    {
        // m_poll is null if avahi could not make its poll. The lock then does nothing, and
        // m_client stays null, so no avahi object is ever made.
        if (m_poll)
            avahi_threaded_poll_lock(m_poll);
    }
    void unlock()
    {
        if (m_poll)
            avahi_threaded_poll_unlock(m_poll);
    }

    // Atomic, so bonjourAvailable() can read it without the poll lock.
    bool running() const { return m_running.load(); }

    void addBrowse(const std::shared_ptr<BonjourBrowser::Browse> &browse)
    {
        m_browses.push_back(browse);
        if (m_client && m_running)
            startBrowse(*browse);
    }

    void removeBrowse(BonjourBrowser::Browse *browse)
    {
        stopBrowse(*browse);
        std::erase_if(m_browses, [browse](const auto &b) { return b.get() == browse; });
    }

    void startBrowse(BonjourBrowser::Browse &browse)
    {
        // Does nothing for a record that is already browsing, so clientCallback can call it for
        // the whole list each time the client runs. A failed client stays in m_client until it is
        // replaced, which is why callers test m_running first.
        if (!browse.wanted || browse.browser || !m_client)
            return;
        const QByteArray type = browse.type.toUtf8();
        const QByteArray domain = browse.domain.toUtf8();
        // With interface and protocol unspecified, avahi announces a service once for each of
        // them, which browseCallback counts. A null domain means avahi's default domain.
        browse.browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                                   domain.isEmpty() ? nullptr : domain.constData(), AvahiLookupFlags(0),
                                                   &BonjourContext::browseCallback, &browse);
    }

    void stopBrowse(BonjourBrowser::Browse &browse)
    {
        if (browse.browser)
            avahi_service_browser_free(browse.browser);
        browse.browser = nullptr;
        // A new avahi browser announces every service again, so counting must start from zero.
        browse.counts.clear();
    }

    void addEntry(const std::shared_ptr<BonjourPublication::Entry> &entry) { m_entries.push_back(entry); }

    void removeEntry(BonjourPublication::Entry *entry)
    {
        withdraw(*entry);
        std::erase_if(m_entries, [entry](const auto &e) { return e.get() == entry; });
    }

    void withdraw(BonjourPublication::Entry &entry)
    {
        // Freeing the group also takes its service off the network. `wanted` is untouched, so a
        // publication withdrawn for a host name change goes out again.
        if (entry.group)
            avahi_entry_group_free(entry.group);
        entry.group = nullptr;
    }

    void register_(BonjourPublication::Entry &entry)
    {
        // An entry that already has a group is left alone; to publish changed values, withdraw()
        // it first.
        if (!entry.wanted || entry.group || !m_client || !m_running)
            return;
        entry.group = avahi_entry_group_new(m_client, &BonjourContext::groupCallback, &entry);
        if (!entry.group) {
            failEntry(entry, avahi_strerror(avahi_client_errno(m_client)));
            return;
        }
        const QByteArray name = entry.name.toUtf8();
        const QByteArray type = entry.type.toUtf8();
        int error = avahi_entry_group_add_service(entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  AvahiPublishFlags(0), name.constData(), type.constData(), nullptr,
                                                  nullptr, static_cast<uint16_t>(entry.port), nullptr);
        // Avahi's errors are negative: a failed add skips the commit and reaches the check below
        // with its own code.
        if (error >= 0)
            error = avahi_entry_group_commit(entry.group);
        if (error < 0) {
            // Without its group, the entry can be tried again by publish() or when the client next
            // enters the running state.
            withdraw(entry);
            failEntry(entry, avahi_strerror(error));
        }
    }

    void failEntry(BonjourPublication::Entry &entry, const QString &error)
    {
        // The posted call keeps the owner and the text, not the entry, which may be gone by the
        // time it runs.
        BonjourPublication *owner = entry.owner;
        post(owner, [owner, error] { emit owner->didNotPublish(error); });
    }

    void resolve(BonjourService *service, int timeoutMs)
    {
        if (!m_client || !m_running) {
            // Posted even when the caller is on the service's thread, so resolveFailed() comes
            // after resolve() has returned.
            post(service, [service] { emit service->resolveFailed(QStringLiteral("Bonjour is unavailable")); });
            return;
        }
        auto *job = new Resolve;
        job->target = service;
        const QByteArray name = service->name().toUtf8();
        const QByteArray type = service->type().toUtf8();
        const QByteArray domain = service->domain().toUtf8();
        // The host's IPv4 address: INDI servers (Debian's indiserver among them) listen on IPv4
        // only, so an IPv6 address of the same host, which avahi may return first, is refused.
        job->resolver = avahi_service_resolver_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.constData(),
                                                   type.constData(), domain.isEmpty() ? nullptr : domain.constData(),
                                                   AVAHI_PROTO_INET, AvahiLookupFlags(0),
                                                   &BonjourContext::resolveCallback, job);
        if (!job->resolver) {
            const QString error = QString::fromUtf8(avahi_strerror(avahi_client_errno(m_client)));
            post(service, [service, error] { emit service->resolveFailed(error); });
            delete job;
            return;
        }
        struct timeval deadline;
        // A negative time counts as 0 and runs out as soon as the event thread gets to it; 5000
        // sets the deadline 5 s from now.
        avahi_elapse_time(&deadline, static_cast<unsigned>(std::max(timeoutMs, 0)), 0);
        job->timeout = m_api->timeout_new(m_api, &deadline, &BonjourContext::resolveTimeout, job);
        // The caller holds the poll lock, so the event thread cannot run either callback before
        // the job is listed.
        m_resolves.push_back(job);
    }

    void forgetTarget(BonjourService *service)
    {
        // Goes through the whole list, as resolve() may have been called several times for one
        // service. The jobs run on to their end but post nothing.
        for (Resolve *job : m_resolves) {
            if (job->target == service)
                job->target = nullptr;
        }
    }

private:
    BonjourContext()
    {
        m_poll = avahi_threaded_poll_new();
        if (!m_poll)
            return;
        m_api = avahi_threaded_poll_get(m_poll);
        avahi_threaded_poll_lock(m_poll);
        newClient();
        avahi_threaded_poll_unlock(m_poll);
        avahi_threaded_poll_start(m_poll);
    }

    void newClient()
    {
        int error = 0;
        // With NO_FAIL the client waits for a daemon instead of failing; the state callback may run
        // before avahi_client_new returns.
        m_client = avahi_client_new(m_api, AVAHI_CLIENT_NO_FAIL, &BonjourContext::clientCallback, this, &error);
    }

    // Ends a job after its result, its timeout or the loss of the client. Freeing the resolver and
    // the timer together keeps the other one from calling back with a deleted job, so each job
    // reports at most once.
    void finishResolve(Resolve *job)
    {
        if (job->resolver)
            avahi_service_resolver_free(job->resolver);
        if (job->timeout)
            m_api->timeout_free(job->timeout);
        std::erase(m_resolves, job);
        delete job;
    }

    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<BonjourContext *>(userdata);
        // Set here because startBrowse() and register_() need the client, and this may run before
        // newClient() has stored it.
        self->m_client = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->m_running = true;
            for (const auto &browse : self->m_browses)
                self->startBrowse(*browse);
            for (const auto &entry : self->m_entries)
                self->register_(*entry);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changes: publications go out again once the client runs.
            for (const auto &entry : self->m_entries)
                self->withdraw(*entry);
            break;
        case AVAHI_CLIENT_CONNECTING: self->m_running = false; break;
        case AVAHI_CLIENT_FAILURE: self->lost(); break;
        }
    }

    // The daemon went away: everything found is gone, and a new client waits for the next daemon.
    void lost()
    {
        m_running = false;
        for (const auto &browse : m_browses) {
            browse->browser = nullptr; // freed with the client
            browse->counts.clear();
            BonjourBrowser *owner = browse->owner;
            // Queued behind the found() calls posted earlier, so it clears their services too.
            post(owner, [owner] { owner->removeAll(); });
        }
        // The groups go with the client, so their pointers are dropped without a free; `wanted`
        // stays set for the next client.
        for (const auto &entry : m_entries)
            entry->group = nullptr;
        // Loops over a copy, since finishResolve() erases from m_resolves.
        for (Resolve *job : std::vector<Resolve *>(m_resolves)) {
            // Null keeps finishResolve() from freeing a resolver that goes with the client. The
            // timer belongs to the poll and is still freed there.
            job->resolver = nullptr;
            if (BonjourService *service = job->target)
                post(service, [service] { emit service->resolveFailed(QStringLiteral("Bonjour is unavailable")); });
            finishResolve(job);
        }
        // A client must not be freed inside its own callback: replace it from a timeout.
        struct timeval now;
        avahi_elapse_time(&now, 0, 0);
        // Until the replacement runs, m_running is false, so nothing new is made on the failed
        // client.
        m_api->timeout_new(m_api, &now, &BonjourContext::replaceClient, this);
    }

    static void replaceClient(AvahiTimeout *timeout, void *userdata)
    {
        auto *self = static_cast<BonjourContext *>(userdata);
        self->m_api->timeout_free(timeout);
        if (self->m_client)
            avahi_client_free(self->m_client);
        self->m_client = nullptr;
        self->newClient();
    }

    static void browseCallback(AvahiServiceBrowser *, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                               const char *name, const char *type, const char *domain, AvahiLookupResultFlags,
                               void *userdata)
    {
        auto *browse = static_cast<BonjourBrowser::Browse *>(userdata);
        // The other events, such as the end of the cached results, carry no service.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        const QString n = QString::fromUtf8(name);
        const QString t = QString::fromUtf8(type);
        const QString d = QString::fromUtf8(domain);
        const QString key = serviceKey(n, t, d);
        // A service on two interfaces, each over IPv4 and IPv6, counts 1, 2, 3, 4 and posts
        // found() at 1 only; its removals count 3, 2, 1, 0 and post removed() at 0. A removal that
        // arrives at count 0 posts nothing.
        int &count = browse->counts[key];
        BonjourBrowser *owner = browse->owner;
        if (event == AVAHI_BROWSER_NEW) {
            if (count++ == 0)
                post(owner, [owner, n, t, d] { owner->found(n, t, d); });
        } else if (count > 0 && --count == 0) {
            // `count` refers into the hash and must not be used after this.
            browse->counts.remove(key);
            post(owner, [owner, n, t, d] { owner->removed(n, t, d); });
        }
    }

    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata)
    {
        auto *entry = static_cast<BonjourPublication::Entry *>(userdata);
        BonjourContext &self = instance();
        BonjourPublication *owner = entry->owner;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: post(owner, [owner] { emit owner->published(); }); break;
        case AVAHI_ENTRY_GROUP_COLLISION: self.failEntry(*entry, QStringLiteral("The name is already in use")); break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self.failEntry(*entry,
                           QString::fromUtf8(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
            break;
        default: break;
        }
    }

    static void resolveCallback(AvahiServiceResolver *, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                                const char *, const char *, const char *, const char *hostName,
                                const AvahiAddress *address, uint16_t port, AvahiStringList *, AvahiLookupResultFlags,
                                void *userdata)
    {
        auto *job = static_cast<Resolve *>(userdata);
        BonjourContext &self = instance();
        BonjourService *service = job->target;
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            QString addressText = QString::fromLatin1(text);
            // An IPv6 link-local address is usable only with its interface.
            if (address->proto == AVAHI_PROTO_INET6 &&
                addressText.startsWith(QLatin1String("fe80"), Qt::CaseInsensitive)) {
                char ifname[IF_NAMESIZE] = {};
                if (if_indextoname(static_cast<unsigned>(interface), ifname))
                    addressText += QLatin1Char('%') + QString::fromLatin1(ifname);
            }
            const QString host = QString::fromUtf8(hostName ? hostName : "");
            // The fields are written on the service's thread, so code there reads them without a
            // lock.
            post(service, [service, host, addressText, port] {
                service->m_hostName = host;
                service->m_address = addressText;
                service->m_port = port;
                emit service->resolved();
            });
        } else {
            const QString error = QString::fromUtf8(avahi_strerror(avahi_client_errno(self.m_client)));
            post(service, [service, error] { emit service->resolveFailed(error); });
        }
        self.finishResolve(job);
    }

    static void resolveTimeout(AvahiTimeout *, void *userdata)
    {
        auto *job = static_cast<Resolve *>(userdata);
        BonjourService *service = job->target;
        post(service, [service] { emit service->resolveFailed(QStringLiteral("Timeout")); });
        // A timeout that fired stays allocated until freed, which finishResolve does.
        instance().finishResolve(job);
    }

    AvahiThreadedPoll *m_poll = nullptr;
    const AvahiPoll *m_api = nullptr;
    AvahiClient *m_client = nullptr;
    std::atomic<bool> m_running{false};
    std::vector<std::shared_ptr<BonjourBrowser::Browse>> m_browses;
    std::vector<std::shared_ptr<BonjourPublication::Entry>> m_entries;
    // Owning raw pointers: finishResolve() deletes each job as it leaves the list.
    std::vector<Resolve *> m_resolves;
};

// The poll lock for one scope: every use of the avahi objects from outside avahi's thread.
class ContextLock
{
public:
    ContextLock()
        : m_context(BonjourContext::instance())
    {
        m_context.lock();
    }
    ~ContextLock() { m_context.unlock(); }
    ContextLock(const ContextLock &) = delete;
    ContextLock &operator=(const ContextLock &) = delete;
    BonjourContext *operator->() { return &m_context; }

private:
    BonjourContext &m_context;
};

bool bonjourAvailable()
{
    return BonjourContext::instance().running();
}

BonjourService::BonjourService(const QString &name, const QString &type, const QString &domain, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_type(type)
    , m_domain(domain)
{}

BonjourService::~BonjourService()
{
    // While this lock is held no callback is using the target. After forgetTarget() none will post
    // to it, and calls posted earlier are dropped with the object.
    ContextLock context;
    context->forgetTarget(this);
}

void BonjourService::resolve(int timeoutMs)
{
    // Overlapping calls each start a job of their own, and each job reports.
    ContextLock context;
    context->resolve(this, timeoutMs);
}

BonjourBrowser::BonjourBrowser(QObject *parent)
    : QObject(parent)
    , m_browse(std::make_shared<Browse>())
{
    m_browse->owner = this;
    ContextLock context;
    context->addBrowse(m_browse);
}

BonjourBrowser::~BonjourBrowser()
{
    // The lock ends with this body, before QObject deletes the child services, whose destructors
    // take it themselves.
    ContextLock context;
    m_browse->owner = nullptr;
    context->removeBrowse(m_browse.get());
}

void BonjourBrowser::start(const QString &type, const QString &domain)
{
    ContextLock context;
    context->stopBrowse(*m_browse);
    m_browse->type = type;
    m_browse->domain = domain;
    m_browse->wanted = true;
    if (context->running())
        context->startBrowse(*m_browse);
}

void BonjourBrowser::stop()
{
    {
        // The lock covers only this block: removeAll() emits, and a slot may call something that
        // takes the lock.
        ContextLock context;
        m_browse->wanted = false;
        context->stopBrowse(*m_browse);
    }
    removeAll();
}

void BonjourBrowser::found(const QString &name, const QString &type, const QString &domain)
{
    const QString key = serviceKey(name, type, domain);
    // start() clears the counts, so a service still listed here can be reported as new again.
    if (m_services.contains(key))
        return;
    auto *service = new BonjourService(name, type, domain, this);
    m_services.insert(key, service);
    emit serviceFound(service);
}

void BonjourBrowser::removed(const QString &name, const QString &type, const QString &domain)
{
    BonjourService *service = m_services.take(serviceKey(name, type, domain));
    if (!service)
        return;
    emit serviceRemoved(service);
    service->deleteLater();
}

void BonjourBrowser::removeAll()
{
    // The list is emptied before the first signal, so a slot finds no half-removed services and
    // can change m_services without disturbing the loop.
    const QHash<QString, BonjourService *> services = std::exchange(m_services, {});
    for (BonjourService *service : services) {
        emit serviceRemoved(service);
        service->deleteLater();
    }
}

BonjourPublication::BonjourPublication(QObject *parent)
    : QObject(parent)
    , m_entry(std::make_shared<Entry>())
{
    m_entry->owner = this;
    ContextLock context;
    context->addEntry(m_entry);
}

BonjourPublication::~BonjourPublication()
{
    ContextLock context;
    m_entry->owner = nullptr;
    context->removeEntry(m_entry.get());
}

void BonjourPublication::publish(const QString &name, const QString &type, int port)
{
    ContextLock context;
    context->withdraw(*m_entry);
    m_entry->name = name;
    m_entry->type = type;
    m_entry->port = port;
    m_entry->wanted = true;
    // Posted rather than emitted, so slots run without the lock, and posted before register_(), so
    // willPublish() arrives ahead of published() or didNotPublish().
    post(this, [this] { emit willPublish(); });
    context->register_(*m_entry);
}

void BonjourPublication::stop()
{
    ContextLock context;
    // Cleared so that the next running client does not publish it again.
    m_entry->wanted = false;
    context->withdraw(*m_entry);
}

bool BonjourPublication::isActive() const
{
    ContextLock context;
    // Tells what was asked for, not what came of it: still true while no daemon runs and after
    // didNotPublish().
    return m_entry->wanted;
}
