/*
 * Joins the bus library's C callbacks to the one C++ object of the application. The callbacks are
 * plain functions, so they fetch the instance from an atomic pointer that start() sets and the
 * destructor clears, and do nothing without it. Property events are decoded on the calling thread
 * and then handled on the main thread. start() prepares globals and environment, starts the
 * library and attaches the client; the server and the reading of the driver list then run on
 * workers. The own device is attached after that reading, because its "DRIVERS" items are built
 * from the drivers filed; ownDeviceMutex guards its records.
 */
#include "bus/VELNOR.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/SystemLog.h"
#include "platform/Bundle.h"
#include "platform/bonjour/Bonjour.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QThread>
#include <QXmlStreamReader>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Atomic because library threads read it while start() or the destructor writes it.
std::atomic<VELNOR *> wrapper{nullptr};

// The client's fixed name on the bus.
constexpr const char *clientRecordName = "Panel wrapper";
// The own device's properties are created under this name too, so the record and its properties
// must keep using the same constant.
constexpr const char *ownDeviceName = "Server";

// A message of the library as text; absent when there is none or it is not valid UTF-8.
std::optional<QString> decodeMessage(const char *message)
{
    if (!message)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder's call yields only a proxy; the conversion to QString does the decoding.
    // hasError() therefore has to be asked after this line.
    QString text = decoder(QByteArrayView(message));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Copies UTF-8 text into a fixed field, cut at a character boundary so that it stays terminated.
void copyField(char *field, size_t size, const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // One byte is kept back for the terminator, so `size` must be at least 1.
    qsizetype length = qMin<qsizetype>(bytes.size(), static_cast<qsizetype>(size) - 1);
    // A byte of the form 10xxxxxx continues a character. With size 4 and "abé" (61 62 C3 A9) the
    // length starts at 3, finds A9 there and steps back to 2, so the field holds "ab". Text that
    // fits whole has length equal to bytes.size() and is not shortened.
    while (length > 0 && length < bytes.size() && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80)
        --length;
    std::memcpy(field, bytes.constData(), static_cast<size_t>(length));
    field[length] = '\0';
}

// The line is logged only while the library's level is exactly 1, not at higher levels.
velnor_result clientAttach(velnor_client *)
{
    if (VELNOR *w = VELNOR::sharedInstance(); w && velnor_get_log_level() == 1)
        w->logMessage(QStringLiteral("VELNOR Client attached..."), systemOrangeColor(), false);
    return VELNOR_OK;
}

velnor_result clientDetach(velnor_client *)
{
    if (VELNOR *w = VELNOR::sharedInstance(); w && velnor_get_log_level() == 1)
        w->logMessage(QStringLiteral("VELNOR Client detached..."), systemOrangeColor(), false);
    return VELNOR_OK;
}

velnor_result defineCallback(velnor_client *, velnor_device *device, velnor_property *property, const char *message)
{
    VELNOR *w = VELNOR::sharedInstance();
    if (!w || !property || !device)
        return VELNOR_OK;
    const std::optional<QString> text = decodeMessage(message);
    // handleDefine gets the property record but not the device, so the device's age is passed
    // along as a flag.
    const bool legacy = device->version < VELNOR_VERSION_2_0;
    // The lambda refers to locals of this callback, so it has to be finished when syncMain
    // returns; an asynchronous call here would leave it with dangling references.
    syncMain([&] { w->handleDefine(property, text, legacy); });
    return VELNOR_OK;
}

velnor_result updateCallback(velnor_client *, velnor_device *, velnor_property *property, const char *message)
{
    VELNOR *w = VELNOR::sharedInstance();
    if (!w || !property)
        return VELNOR_OK;
    const std::optional<QString> text = decodeMessage(message);
    syncMain([&] { w->handleUpdate(property, text); });
    return VELNOR_OK;
}

velnor_result deleteCallback(velnor_client *, velnor_device *, velnor_property *property, const char *message)
{
    VELNOR *w = VELNOR::sharedInstance();
    if (!w || !property)
        return VELNOR_OK;
    const std::optional<QString> text = decodeMessage(message);
    syncMain([&] { w->handleDelete(property, text); });
    return VELNOR_OK;
}

velnor_result sendMessageCallback(velnor_client *, velnor_device *device, const char *message)
{
    VELNOR *w = VELNOR::sharedInstance();
    if (!w || !device || !message)
        return VELNOR_OK;
    const std::optional<QString> text = decodeMessage(message);
    if (!text)
        return VELNOR_OK;
    // A local device's line carries its name, once: the agents name themselves in their messages,
    // which reach remote clients without the name.
    const QString prefix = recordField(device->name) + QStringLiteral(": ");
    // For a local device "Mount", "parked" becomes "Mount: parked" and "Mount: parked" stays as it
    // is. Both hand on "parked" as the words that choose the colour, so a device with "error" in
    // its name does not turn each of its lines red.
    const bool named = text->startsWith(prefix);
    const QString line = device->is_remote || named ? *text : prefix + *text;
    w->logByWords(line, named ? text->mid(prefix.size()) : *text);
    return VELNOR_OK;
}

void libraryLogHandler(int level, const char *message)
{
    VELNOR *w = VELNOR::sharedInstance();
    if (!w || !message)
        return;
    // The library's errors (a device name refused, a driver that died, a peer cut off) need the
    // user: they are shown in red. Everything else is detail for the log file.
    const QColor color = level == VELNOR_LOG_ERROR ? systemRedColor() : disabledControlTextColor();
    // Unlike decodeMessage, this does not drop text that is not valid UTF-8: fromUtf8 puts
    // replacement characters in the place of bad bytes, so the line still reaches the log.
    w->logMessage(QString::fromUtf8(message), color, false);
}

// Called by the library, on its thread, for a driver executable that ended for good by itself.
void subprocessEndedHandler(velnor_subprocess_entry *entry, bool died, const char *reason)
{
    if (VELNOR *w = VELNOR::sharedInstance(); w && entry)
        w->subprocessEnded(entry, died, QString::fromUtf8(reason ? reason : ""));
}

void clientCountCallback(int count)
{
    VELNOR *w = VELNOR::sharedInstance();
    if (!w)
        return;
    // Comes with every reported count, but publishes only when the service is not active, so
    // further clients change nothing.
    w->publishService();
    if (velnor_get_log_level() == 1)
        w->logMessage(QString::number(count) + QStringLiteral(" clients connected"), systemOrangeColor(), false);
}

// This and the next three functions forward the own device's callbacks to virtual members, so a
// subclass can change how the device behaves. Without an instance they report success and do
// nothing.
velnor_result ownAttach(velnor_device *device)
{
    VELNOR *w = VELNOR::sharedInstance();
    return w && device ? w->ownDeviceAttach(device) : VELNOR_OK;
}

velnor_result ownEnumerate(velnor_device *device, velnor_client *client, velnor_property *property)
{
    VELNOR *w = VELNOR::sharedInstance();
    return w && device ? w->ownDeviceEnumerate(device, client, property) : VELNOR_OK;
}

velnor_result ownChange(velnor_device *device, velnor_client *client, velnor_property *property)
{
    VELNOR *w = VELNOR::sharedInstance();
    return w && device && property ? w->ownDeviceChange(device, client, property) : VELNOR_OK;
}

velnor_result ownDetach(velnor_device *device)
{
    VELNOR *w = VELNOR::sharedInstance();
    return w && device ? w->ownDeviceDetach(device) : VELNOR_OK;
}

// An integer setting the library takes as a C int (default 0), kept inside its range.
int intSetting(const QString &key)
{
    // The setting is read as 64 bits. Clamping before the cast turns 5000000000 into 2147483647
    // instead of an unrelated wrapped number.
    return static_cast<int>(std::clamp<qint64>(defaults().integerDefault(key, 0), std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

// The folders that may hold driver modules: those the library searches first (VELNOR_MODULE_PATH),
// then the bundle's modules folder.
QStringList moduleFolders()
{
    // Empty parts are skipped, so "/a::/b" gives "/a" and "/b". An empty folder would make
    // isModule look in the root folder.
    QStringList folders = qEnvironmentVariable("VELNOR_MODULE_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    folders.append(Bundle::application().frameworksFolder());
    return folders;
}

bool isModule(const QString &name)
{
    // A slash would let the name reach outside the listed folders, and an empty name would ask for
    // a file called just ".so".
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    for (const QString &folder : moduleFolders()) {
        if (QFileInfo(folder + QLatin1Char('/') + name + QStringLiteral(".so")).isFile())
            return true;
    }
    return false;
}

} // namespace

// The library's records are zeroed, so a field or callback that is not filled in before attaching
// is null. The Bonjour objects are children of this object, and Qt deletes them with it. Their
// signals are connected here, before start() can begin browsing, so no result goes unheard.
VELNOR::VELNOR(QObject *parent)
    : QObject(parent)
    , client(static_cast<velnor_client *>(std::calloc(1, sizeof(velnor_client))))
    , device(static_cast<velnor_device *>(std::calloc(1, sizeof(velnor_device))))
    , indiBrowser(new BonjourBrowser(this))
    , velnorBrowser(new BonjourBrowser(this))
    , velnorService(new BonjourPublication(this))
{
    for (BonjourBrowser *browser : {indiBrowser, velnorBrowser}) {
        connect(browser, &BonjourBrowser::serviceFound, this, [this](BonjourService *s) { serviceFound(s); });
        connect(browser, &BonjourBrowser::serviceRemoved, this, [this](BonjourService *s) { serviceRemoved(s); });
    }
    connect(velnorService, &BonjourPublication::willPublish, this, [this] { serviceWillPublish(); });
    connect(velnorService, &BonjourPublication::didNotPublish, this,
            [this](const QString &error) { serviceDidNotPublish(error); });
}

VELNOR::~VELNOR()
{
    // Properties and their devices refer to each other: let go of both.
    for (const std::shared_ptr<Device> &d : std::as_const(devices)) {
        // Out of the model: a wait still polling one of them ends.
        for (const std::shared_ptr<Property> &p : std::as_const(d->properties))
            p->deleted = true;
        d->properties.clear();
        d->groups.clear();
    }
    // The exchange needs an expected value it may overwrite, hence the local copy of `this`. When
    // it succeeds, sharedInstance() returns null from then on and later library callbacks do
    // nothing. It fails for an object that was never started.
    VELNOR *self = this;
    // A started wrapper lends its records to the library for good; others free them.
    if (!wrapper.compare_exchange_strong(self, nullptr)) {
        std::free(client);
        std::free(device);
    }
}

VELNOR *VELNOR::sharedInstance()
{
    return wrapper.load();
}

QString VELNOR::ownServiceName()
{
    return defaults().stringDefault(QStringLiteral("velnorServiceName"), defaultServiceName());
}

void VELNOR::addDelegate(VELNORDelegate *delegate)
{
    QMutexLocker lock(&m_delegatesMutex);
    m_delegates.append(delegate);
}

QList<VELNORDelegate *> VELNOR::delegates() const
{
    // The caller gets its own copy and loops over it without the lock, so a delegate may call
    // addDelegate from inside a notification without a deadlock. A delegate added that way first
    // hears of the next event.
    QMutexLocker lock(&m_delegatesMutex);
    return m_delegates;
}

void VELNOR::start(bool startLocalServer, bool browse)
{
    // Set before anything else, so that callbacks and log messages arriving while the library
    // starts already find the instance.
    wrapper = this;
    localServer = startLocalServer;

    // The library reads the name for the process's lifetime, also from its own threads while the
    // process exits (a service still being connected), so it is never freed: a static QByteArray
    // would be destroyed by the exit handlers under such a reader.
    static char *const clientName = qstrdup(defaultServiceName().toLatin1().constData());
    velnor_client_name = clientName;
    // The handlers are in place before velnor_start(), so nothing the library reports during its
    // start is missed.
    velnor_log_message_handler = &libraryLogHandler;
    velnor_subprocess_ended_handler = &subprocessEndedHandler;
    velnor_server_state_handler = &VELNOR::serverStateHandler;
    velnor_is_sandboxed = true;
    velnor_set_log_level(intSetting(QStringLiteral("velnorLogLevel")));

    // The environment is changed before velnor_start(), because changing it while other threads
    // read it is undefined behaviour. encodeName gives the paths in the file system's own
    // encoding.
    qputenv("VELNOR_FIRMWARE_BASE", QFile::encodeName(Bundle::application().resourceFolder()));
    const QString cache = sharedContainerPath();
    // mkpath also succeeds when the folder already exists. On failure neither the library nor a
    // worker is started, and since no driver list is pending, waitForDriverList() returns at once.
    if (cache.isEmpty() || !QDir().mkpath(cache)) {
        logError(QStringLiteral("Can't create the folder ") + cache + QStringLiteral(", the bus is not started"), true);
        return;
    }
    qputenv("VELNOR_CACHE_BASE", QFile::encodeName(cache));
    qputenv("VELNOR_DRIVERS_PATH", QFile::encodeName(containerPath() + QStringLiteral("/Drivers")));
    const QByteArray path = qgetenv("PATH");
    // The application's own folder comes first, so an executable shipped with it is preferred to
    // one of the same name elsewhere in PATH.
    qputenv("PATH", QFile::encodeName(Bundle::application().executableFolder()) + ":" + path);

    if (localServer)
        velnor_start_usb_event_handler();
    velnor_start();

    // Attaching hands the record to the library, so its name, version and callbacks are all filled
    // in before velnor_attach_client().
    copyField(client->name, sizeof client->name, QString::fromLatin1(clientRecordName));
    client->is_remote = false;
    client->version = VELNOR_VERSION_2_0;
    client->attach = &clientAttach;
    client->define_property = &defineCallback;
    client->update_property = &updateCallback;
    client->delete_property = &deleteCallback;
    client->send_message = &sendMessageCallback;
    client->detach = &clientDetach;
    velnor_attach_client(client);

    // Delegates hear that the bus has started before the worker below can tell them of any driver.
    syncMain([this] {
        for (VELNORDelegate *d : delegates())
            d->busStarted();
    });

    if (localServer) {
        // startServer() occupies its worker until the server is shut down, so the driver list
        // needs a worker of its own.
        asyncGlobal([this] { startServer(); });
        {
            std::lock_guard lock(m_driverListMutex);
            // Set before the worker is queued. Otherwise a waitForDriverList() right after start()
            // could find nothing pending and return before the reading had begun.
            m_driverListPending = true;
        }
        asyncGlobal([this] { attachServerDevice(); });
    }
    if (browse) {
        velnorBrowser->start(QStringLiteral("_velnor._tcp"), QStringLiteral("local."));
        indiBrowser->start(QStringLiteral("_indi._tcp"), QStringLiteral("local."));
    }
    logMessage(QStringLiteral("VELNOR Started..."), systemBlueColor(), false);
}

void VELNOR::runServer()
{
    // Read at each run, so a restart takes up a changed port setting.
    velnor_set_server_tcp_port(intSetting(QStringLiteral("velnorPortNumber")));
    velnor_server_start(&clientCountCallback);
    // Reached only after the server call has returned. restartServer() waits for this very step of
    // the old worker.
    withdrawService();
}

void VELNOR::startServer()
{
    copyField(velnor_local_service_name, sizeof velnor_local_service_name, ownServiceName());
    runServer();
}

void VELNOR::restartServer()
{
    velnor_server_shutdown();
    // The worker of the old server withdraws the Bonjour service when its server call returns.
    while (velnorService->isActive())
        QThread::sleep(1);
    // Not before the old service is withdrawn: publishService() could find it still active and
    // skip publishing, and the old worker would then take it down, leaving the new server
    // unannounced.
    runServer();
}

void VELNOR::withdrawService()
{
    velnorService->stop();
}

void VELNOR::publishService()
{
    // Holds the check and the publishing together, so two callbacks arriving at once cannot both
    // find the service inactive and publish it twice.
    static QMutex publishing;
    QMutexLocker lock(&publishing);
    if (velnorService->isActive())
        return;
    velnorService->publish(
            ownServiceName(),
            defaults().stringDefault(QStringLiteral("velnorServiceType"), QStringLiteral("_velnor._tcp")),
            velnor_get_server_tcp_port());
}

void VELNOR::enumeratePropertiesLater()
{
    // Blocks the calling thread for the whole time, so this belongs on a worker.
    QThread::sleep(3);
    enumerateProperties();
}

void VELNOR::enumerateProperties()
{
    velnor_enumerate_properties(client, VELNOR_ALL_PROPERTIES);
}

void VELNOR::attachServerDevice()
{
    // Must come before the attachment: ownDeviceAttach sizes and fills "DRIVERS" from the drivers
    // filed so far, and one filed later would have no item there.
    readDriverList();
    {
        std::lock_guard lock(m_driverListMutex);
        m_driverListPending = false;
    }
    // Waiters are released before the own device is attached, so a finished wait says that the
    // list was handled, not that "Server" is on the bus yet.
    m_driverListRead.notify_all();

    copyField(device->name, sizeof device->name, QString::fromLatin1(ownDeviceName));
    device->is_remote = false;
    device->last_result = VELNOR_OK;
    device->version = VELNOR_VERSION_2_0;
    device->access_token = 0;
    device->attach = &ownAttach;
    device->enumerate_properties = &ownEnumerate;
    device->change_property = &ownChange;
    device->enable_blob = nullptr;
    device->detach = &ownDetach;
    velnor_attach_device(device);
}

bool VELNOR::waitForDriverList(int timeoutMs)
{
    std::unique_lock lock(m_driverListMutex);
    // The predicate is tested before the first wait and after each wake-up, so a spurious wake-up
    // does not end the wait. It also gives the result: true when no reading is pending, false when
    // the time ran out first.
    return m_driverListRead.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return !m_driverListPending; });
}

void VELNOR::readDriverList()
{
    const QString path = Bundle::application().resourcePath(QStringLiteral("drivers"), QStringLiteral("xml"));
    QFile file(path);
    // A list that is missing or cannot be opened counts as an empty one; the own device is
    // attached all the same.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    // No namespaces, and entities are never fetched (QXmlStreamReader resolves none from outside).
    QXmlStreamReader xml(&file);
    xml.setNamespaceProcessing(false);
    // atEnd() also becomes true after a parse error, so a malformed list ends the loop and the
    // drivers read up to that point stay.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("driver"))
            continue;
        const QXmlStreamAttributes attributes = xml.attributes();
        // An element lacking one of the three attributes is passed over; an attribute that is
        // present but empty is accepted.
        if (!attributes.hasAttribute(QLatin1String("name")) || !attributes.hasAttribute(QLatin1String("description")) ||
            !attributes.hasAttribute(QLatin1String("version")))
            continue;
        handleDriverElement(attributes.value(QLatin1String("name")).toString(),
                            attributes.value(QLatin1String("description")).toString(),
                            attributes.value(QLatin1String("version")).toString());
    }
}

// Looks for a module first, then for an executable, so a module wins when both exist. Agents are
// announced to the delegates but neither filed nor loaded here, and so get no "DRIVERS" item.
// Other drivers are filed before the delegates hear of them, so a delegate can already find them
// in the model.
void VELNOR::handleDriverElement(const QString &name, const QString &description, const QString &version)
{
    const bool agent = name.startsWith(QLatin1String("velnor_agent"));
    if (isModule(name)) {
        auto driver = std::make_shared<Driver>(name, description, version, true);
        if (!agent)
            syncMain([&] { addDriver(name, driver); });
        // Panels load their agents from here, on this worker.
        for (VELNORDelegate *d : delegates())
            d->driverAdded(driver);
        if (agent)
            return;
        // Without a stored "load_" setting a module is loaded only if its name contains
        // "simulator": "velnor_ccd_simulator" is, "velnor_ccd" is not. Executables below default
        // to not loaded, whatever their name.
        if (defaults().boolDefault(QStringLiteral("load_") + name, name.contains(QLatin1String("simulator"))))
            driver->load();
        return;
    }
    // An executable driver's path is its bare name only when no folder holds it.
    if (auto driver = std::make_shared<Driver>(name, description, version, false); driver->path != name) {
        if (!agent)
            syncMain([&] { addDriver(name, driver); });
        // For an executable the delegates are told on the main thread, whereas for a module they
        // are told on this worker. A delegate's driverAdded has to cope with both.
        syncMain([&] {
            for (VELNORDelegate *d : delegates())
                d->driverAdded(driver);
        });
        // The load is waited for, so the list does not count as read while a driver is still being
        // loaded.
        if (!agent && defaults().boolDefault(QStringLiteral("load_") + name, false))
            syncGlobal([&] { driver->load(); });
        return;
    }
    systemLog(QStringLiteral("Driver ") + name + QStringLiteral(" skipped"));
}

void VELNOR::addDriver(const QString &name, const std::shared_ptr<Driver> &driver)
{
    // Being on the main thread is not enough here: the own device's methods read `drivers` on
    // other threads under this lock.
    std::lock_guard lock(ownDeviceMutex);
    driverNames.append(name);
    drivers.insert(name, driver);
    // Orders the names by description. Drivers with equal descriptions keep the order in which
    // they were filed, and a name without a driver counts as an empty description and comes first.
    // The comparison is by character code, so "Zoom" stands before "alpha".
    std::stable_sort(driverNames.begin(), driverNames.end(), [this](const QString &a, const QString &b) {
        const std::shared_ptr<Driver> da = drivers.value(a);
        const std::shared_ptr<Driver> db = drivers.value(b);
        return (da ? da->description() : QString()) < (db ? db->description() : QString());
    });
}

void VELNOR::subprocessEnded(velnor_subprocess_entry *entry, bool died, const QString &reason)
{
    // The shared pointer keeps the driver alive once the lock is released, so the logging and
    // ended() run without holding it.
    std::shared_ptr<Driver> driver;
    {
        std::lock_guard lock(ownDeviceMutex);
        for (const std::shared_ptr<Driver> &candidate : std::as_const(drivers)) {
            if (!candidate->library && candidate->subprocess == entry)
                driver = candidate;
        }
    }
    // No filed driver owns the entry, as with an agent's executable, which handleDriverElement
    // does not file.
    if (!driver)
        return;
    if (died)
        logError(QStringLiteral("Gave up on driver ") + driver->description() + QStringLiteral(": it ") + reason, true);
    else
        logMessage(QStringLiteral("Driver ") + driver->description() + QStringLiteral(" ended: it ") + reason);
    driver->ended();
}

void VELNOR::refreshDriversProperty()
{
    {
        std::lock_guard lock(ownDeviceMutex);
        if (!driversProperty)
            return;
        for (int i = 0; i < driversProperty->count; ++i) {
            velnor_item *item = &driversProperty->items[i];
            const QString name = recordField(item->name);
            // An item whose name has no filed driver keeps the value it had.
            if (const std::shared_ptr<Driver> driver = drivers.value(name))
                velnor_set_switch(driversProperty, item, driver->state);
        }
    }
    // Sending is left to a worker, so the caller does not wait for the library. The lock is taken
    // again there, and the values sent are those the record holds at that moment.
    asyncGlobal([this] {
        std::lock_guard lock(ownDeviceMutex);
        // The own device may have been detached meanwhile: its records are gone then.
        if (driversProperty)
            velnor_update_property(device, driversProperty, nullptr);
    });
}

velnor_result VELNOR::ownDeviceAttach(velnor_device *ownDevice)
{
    {
        std::lock_guard lock(ownDeviceMutex);
        const QByteArray name(ownDeviceName);
        infoProperty = velnor_init_text_property(name.constData(), "INFO", "Main", "Device info", VELNOR_STATE_OK,
                                                 VELNOR_PERM_RO, 5);
        // The texts are kept in named arrays because constData() points into them; they must
        // outlive the calls below.
        const QByteArray serviceName = defaultServiceName().toUtf8();
        const QByteArray deviceVersion = (appVersion() + QLatin1Char('_') + appBuild()).toUtf8();
        const QByteArray busVersion = QStringLiteral("%1.%2-%3")
                                              .arg(VELNOR_VERSION_MAJOR)
                                              .arg(VELNOR_VERSION_MINOR)
                                              .arg(VELNOR_VERSION_BUILD)
                                              .toUtf8();
        const QByteArray service = ownServiceName().toUtf8();
        velnor_init_text_item(&infoProperty->items[0], "DEVICE_NAME", "Device name", serviceName.constData());
        velnor_init_text_item(&infoProperty->items[1], "DEVICE_VERSION", "Device version", deviceVersion.constData());
        velnor_init_text_item(&infoProperty->items[2], "DEVICE_INTERFACE", "Interface", "0");
        velnor_init_text_item(&infoProperty->items[3], "VERSION", "VELNOR version", busVersion.constData());
        velnor_init_text_item(&infoProperty->items[4], "SERVICE", "VELNOR service", service.constData());

        // The library takes an int, so the number is limited to that range, and the loop below
        // stops at the same limit to stay inside the allocated items.
        const int count = static_cast<int>(qMin<qsizetype>(drivers.size(), std::numeric_limits<int>::max()));
        driversProperty = velnor_init_switch_property(name.constData(), "DRIVERS", "Main", "Drivers", VELNOR_STATE_OK,
                                                      VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, count);
        int i = 0;
        for (auto it = drivers.cbegin(); it != drivers.cend() && i < count; ++it, ++i) {
            const QByteArray itemName = it.key().toUtf8();
            const QByteArray label = it.value()->label.toUtf8();
            velnor_init_switch_item(&driversProperty->items[i], itemName.constData(), label.constData(),
                                    it.value()->state);
        }
        velnor_property_sort_items(driversProperty, 0);
    }
    // The delegates are called after the lock is released, so one that waits for another thread
    // needing the records does not block it.
    for (VELNORDelegate *d : delegates())
        d->serverDeviceAttached(ownDevice);
    // The first definition takes the same path as a later request, so the delegates' properties
    // are announced here as well.
    ownDeviceEnumerate(ownDevice, nullptr, nullptr);
    return VELNOR_OK;
}

velnor_result VELNOR::ownDeviceEnumerate(velnor_device *ownDevice, velnor_client *asking, velnor_property *property)
{
    {
        std::lock_guard lock(ownDeviceMutex);
        // Either record may be null, before the attachment or after the detachment. The define
        // call is given no client, so `asking` matters only to the delegates.
        for (velnor_property *record : {infoProperty, driversProperty}) {
            if (record && velnor_property_match(record, property))
                velnor_define_property(ownDevice, record, nullptr);
        }
    }
    for (VELNORDelegate *d : delegates())
        d->serverDeviceEnumerateProperties(ownDevice, asking, property);
    return VELNOR_OK;
}

velnor_result VELNOR::ownDeviceChange(velnor_device *ownDevice, velnor_client *asking, velnor_property *property)
{
    // Filled under the lock and worked through without it; the shared pointers keep the drivers
    // alive in between.
    QList<QPair<std::shared_ptr<Driver>, bool>> wanted;
    bool changed = false;
    {
        std::lock_guard lock(ownDeviceMutex);
        if (driversProperty && velnor_property_match(driversProperty, property)) {
            changed = true;
            velnor_property_copy_values(driversProperty, property, false);
            for (int i = 0; i < driversProperty->count; ++i) {
                const velnor_item &item = driversProperty->items[i];
                const QString name = recordField(item.name);
                if (const std::shared_ptr<Driver> driver = drivers.value(name))
                    wanted.append({driver, item.sw.value});
            }
        }
    }
    // Loading blocks for the library call; the records are not held meanwhile.
    for (const auto &[driver, on] : wanted) {
        // The list holds every item with a filed driver, not just changed ones, so each wanted
        // value is compared with the driver's state. With A loaded and B not, a record that has
        // both on loads only B.
        if (on && !driver->state)
            driver->load();
        else if (!on && driver->state)
            driver->unload();
    }
    if (changed) {
        std::lock_guard lock(ownDeviceMutex);
        // Tested again because the device may have been detached while the drivers were loading.
        // The update is sent even when no driver changed, so a matching request still gets its
        // answer.
        if (driversProperty)
            velnor_update_property(ownDevice, driversProperty, nullptr);
    }
    // The delegates hear of every change request, including one for "DRIVERS", and must pick out
    // their own properties.
    for (VELNORDelegate *d : delegates())
        d->serverDeviceChangeProperty(ownDevice, asking, property);
    return VELNOR_OK;
}

velnor_result VELNOR::ownDeviceDetach(velnor_device *ownDevice)
{
    // The delegates come first, while the own records still exist.
    for (VELNORDelegate *d : delegates())
        d->serverDeviceDetached(ownDevice);
    std::lock_guard lock(ownDeviceMutex);
    // Cleared, so that no later refresh of "DRIVERS" touches a released record.
    for (velnor_property **record : {&infoProperty, &driversProperty}) {
        // Released under the lock, so a refresh queued earlier runs either before this, with valid
        // records, or after it, and then finds null.
        if (*record)
            velnor_release_property(*record);
        *record = nullptr;
    }
    return VELNOR_OK;
}
