#include "app/ApplicationDelegate.h"

#include "app/ColorWell.h"
#include "app/Delivering.h"
#include "app/MainWindow.h"
#include "app/PreferencesSheet.h"
#include "app/Sysctl.h"
#include "app/WindowState.h"
#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "image/GpuStretch.h"
#include "image/ImageOptions.h"
#include "panels/scripting/ScriptEditorController.h"
#include "platform/Bundle.h"
#include "platform/Keyring.h"
#include "platform/SleepInhibitor.h"

#include "ui_Preferences.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>
#include <QTreeView>
#include <QVersionNumber>

namespace {

// Keeps the machine awake for the life of the process; never released.
SleepInhibitor *processActivity = nullptr;

// The documentation site of the product.
const QString documentationSite = QStringLiteral("https://www.velnor.org");

// The operating system's version: the distribution's release, else the kernel's.
QVersionNumber systemVersion()
{
    const QVersionNumber release = QVersionNumber::fromString(QSysInfo::productVersion());
    return release.isNull() ? QVersionNumber::fromString(QSysInfo::kernelVersion()) : release;
}

// The GPU the display stretch runs on, as the image model chooses it, or an empty text when
// "useGPU" is off or there is none.
QString gpuName()
{
    if (!ImageOptions::current().useGPU)
        return {};
    return GpuStretch::gpuName();
}

// Tool tips appear after the delay the settings give.
class ToolTipDelayStyle : public QProxyStyle
{
public:
    explicit ToolTipDelayStyle(int delayMs)
        : m_delayMs(delayMs)
    {}

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return m_delayMs;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    int m_delayMs;
};

} // namespace

ApplicationDelegate::ApplicationDelegate(QObject *parent)
    : QObject(parent)
    , soundOn(Bundle::application().resourcePath(QStringLiteral("SoundOn"), QStringLiteral("svg")))
    , soundOff(Bundle::application().resourcePath(QStringLiteral("SoundOff"), QStringLiteral("svg")))
    , keyring(Keyring::desktop())
{}

ApplicationDelegate::~ApplicationDelegate() = default;

Ui::Preferences &ApplicationDelegate::sheet() const
{
    return preferencePanel->ui();
}

bool ApplicationDelegate::hasLocalServer() const
{
    VELNOR *shared = VELNOR::sharedInstance();
    return shared && shared->localServer;
}

void ApplicationDelegate::awakeFromNib()
{
    if (window)
        window->restoreFrame();
}

// --- Launch --------------------------------------------------------------------------------------

void ApplicationDelegate::applicationWillFinishLaunching()
{
    // The FITS, XISF and bus RAW readers are a Qt image-format plugin in the bundle's modules.
    QCoreApplication::addLibraryPath(Bundle::application().frameworksFolder());
    restoreAccessToken();
}

QString ApplicationDelegate::launchLine()
{
    const QVersionNumber os = systemVersion();
    const QString gpu = gpuName();
    return defaultServiceName() + QLatin1Char(' ') + appVersion() + QLatin1Char('_') + appBuild() +
           QStringLiteral(" VELNOR %1.%2_%3")
                   .arg(VELNOR_VERSION_MAJOR)
                   .arg(VELNOR_VERSION_MINOR)
                   .arg(VELNOR_VERSION_BUILD) +
           QStringLiteral(" OS %1.%2_%3").arg(os.majorVersion()).arg(os.minorVersion()).arg(os.microVersion()) +
           QStringLiteral(" HW ") + Sysctl::modelAndMachine() + QStringLiteral(", GPU ") +
           (gpu.isEmpty() ? QStringLiteral("not") : gpu) + QStringLiteral(" used");
}

void ApplicationDelegate::showEndOfLifeNotice()
{
    QMessageBox notice(QMessageBox::Warning, QStringLiteral("VELNOR Y2"), QStringLiteral("Important Information"),
                       QMessageBox::NoButton, window);
    notice.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    auto *doNotShow = new QCheckBox(QStringLiteral("Do not show next time"));
    notice.setCheckBox(doNotShow);
    // The text is always given: a notice reading only its title tells the user nothing, and the
    // system's version number says nothing of how current this platform is.
    notice.setInformativeText(QStringLiteral(
            "This application is a discontinued product and will no longer receive regular updates. We recommend "
            "to upgrade to VELNOR Y5 (version 5) for continued support and new features."));
    notice.exec();
    if (doNotShow->isChecked())
        defaults().setBool(QStringLiteral("DoNotShowUpgradeDialog"), true);
}

void ApplicationDelegate::applicationDidFinishLaunching()
{
    // Held for the life of the process, so the machine does not sleep under a running session.
    if (!processActivity)
        processActivity = new SleepInhibitor(QStringLiteral("VELNOR Y2"), QStringLiteral("Good Reason"));

    if (velnor)
        velnor->logMessage(launchLine(), systemBlueColor(), false);

    if (!defaults().boolDefault(QStringLiteral("DoNotShowUpgradeDialog"), false))
        showEndOfLifeNotice();
    if (m_terminated)
        return;

    defaults().setObject(QStringLiteral("NSInitialToolTipDelay"), 300);
    QApplication::setStyle(new ToolTipDelayStyle(
            static_cast<int>(defaults().integerDefault(QStringLiteral("NSInitialToolTipDelay"), 300))));

    if (defaults().boolDefault(QStringLiteral("version_switched"), false)) {
        defaults().removeObject(QStringLiteral("version_switched"));
        defaults().synchronize();
        showHelp(this);
        QPointer<ApplicationDelegate> self(this);
        asyncGlobalAfter(
                [self] {
                    syncMain([self] {
                        if (self && !self->m_terminated)
                            self->preferences();
                    });
                },
                1);
    }

    greenColor() = defaults().colorDefault(QStringLiteral("markerColor"), greenColor());
    blueColor() = defaults().colorDefault(QStringLiteral("graphColor1"), blueColor());
    redColor() = defaults().colorDefault(QStringLiteral("graphColor2"), redColor());

    if (enableSoundsButton) {
        const bool on = defaults().boolDefault(QStringLiteral("enableSounds"), true);
        enableSoundsButton->setIcon(on ? soundOn : soundOff);
        enableSoundsButton->setChecked(on);
    }
    if (window) {
        setWindowBackground(window,
                            defaults().colorDefault(QStringLiteral("backgroundColor"), systemWindowBackground()));
        if (QToolBar *toolbar = window->toolbar())
            setToolbarDisplayMode(toolbar, defaults().integerDefault(QStringLiteral("ToolbarMode"), 2));
    }
}

// --- Master access token --------------------------------------------------------------------------

void ApplicationDelegate::restoreAccessToken()
{
    // An older version kept the token in the settings, in the clear: it moves to the keyring.
    const QVariant clear = defaults().object(accessTokenKey());
    if (clear.isValid()) {
        defaults().removeObject(accessTokenKey());
        const quint64 token = clear.toULongLong();
        if (token != 0)
            velnor_set_master_token(token);
        storeAccessToken(token);
        return;
    }
    // The keyring may take a long while (a prompt to unlock it) or never answer well, and the
    // local server starts right after this. While a token is kept, the library refuses the
    // changes it guards until the token is known: from here, before any server runs.
    const bool kept = defaults().boolDefault(accessTokenKeptKey(), false);
    if (kept)
        velnor_set_master_token_pending(true);
    const int changesBefore = m_accessTokenChanges;
    keyring->read(accessTokenKey(), this, [this, kept, changesBefore](const Keyring::Answer &a) {
        // The user set or cleared the token meanwhile: theirs stands.
        if (m_accessTokenChanges == changesBefore)
            takeAccessToken(a, kept);
    });
}

void ApplicationDelegate::takeAccessToken(const Keyring::Answer &answer, bool kept)
{
    using Outcome = Keyring::Answer::Outcome;
    bool number = false;
    const quint64 token = answer.outcome == Outcome::Found ? answer.secret.toULongLong(&number) : 0;
    if (number && token != 0) {
        velnor_set_master_token(token);
        // Kept by a version that did not say so in the settings: from now on it does.
        if (!kept)
            defaults().setBool(accessTokenKeptKey(), true);
        return;
    }
    if (!kept)
        return;
    if (answer.outcome == Outcome::NotFound) {
        // Removed from the keyring by other means: there is no token any more.
        defaults().removeObject(accessTokenKeptKey());
        velnor_set_master_token(0);
        if (velnor)
            velnor->logMessage(QStringLiteral("The access token is no longer in the keyring: "
                                              "remote clients may change every device"),
                               systemOrangeColor(), false);
        return;
    }
    // Unreadable: the guard stays closed until the user enters the token again, or clears it.
    const QString why = answer.outcome == Outcome::Failed ? answer.error : QStringLiteral("it is not a token");
    if (velnor)
        velnor->logError(QStringLiteral("The access token could not be read from the keyring (%1): "
                                        "remote clients may not change protected devices, drivers "
                                        "or the solver until the token is entered again in "
                                        "Preferences")
                                 .arg(why));
}

void ApplicationDelegate::storeAccessToken(quint64 token)
{
    // The settings say only whether the keyring keeps a token, as far as its answers tell, so
    // that the next start knows, before the keyring answers, that it must wait for it.
    QPointer<VELNOR> bus = velnor;
    if (token == 0) {
        keyring->remove(accessTokenKey(), this, [bus](bool removed) {
            if (removed)
                defaults().removeObject(accessTokenKeptKey());
            else if (bus && defaults().boolDefault(accessTokenKeptKey(), false))
                bus->logMessage(QStringLiteral("The access token could not be removed from the "
                                               "keyring: the next start waits for it again"),
                                systemOrangeColor(), false);
        });
        return;
    }
    defaults().setBool(accessTokenKeptKey(), true);
    keyring->write(accessTokenKey(), QString::number(token), this, [bus](bool stored) {
        if (stored)
            return;
        defaults().removeObject(accessTokenKeptKey());
        if (bus)
            bus->logMessage(QStringLiteral("No keyring is available: the access token is not kept for the next start"),
                            systemOrangeColor(), false);
    });
}

// --- Preferences sheet ------------------------------------------------------------------------------

void ApplicationDelegate::preferences()
{
    Ui::Preferences &ui = sheet();
    ui.markerColor->setColor(defaults().colorDefault(QStringLiteral("markerColor"), greenColor()));
    ui.graphColor1->setColor(defaults().colorDefault(QStringLiteral("graphColor1"), blueColor()));
    ui.graphColor2->setColor(defaults().colorDefault(QStringLiteral("graphColor2"), redColor()));
    ui.backgroundColor->setColor(defaults().colorDefault(QStringLiteral("backgroundColor"),
                                                         window ? windowBackground(window) : systemWindowBackground()));
    if (hasLocalServer()) {
        ui.velnorPortNumberField->setText(
                QString::number(defaults().integerDefault(QStringLiteral("velnorPortNumber"), 0)));
        ui.velnorServiceNameField->setPlaceholderText(defaultServiceName());
        ui.velnorServiceNameField->setText(
                defaults().stringDefault(QStringLiteral("velnorServiceName"), defaultServiceName()));
        ui.velnorServiceTypeField->setText(
                defaults().stringDefault(QStringLiteral("velnorServiceType"), QStringLiteral("_velnor._tcp")));
    }
    const auto select = [](QComboBox *popup, qint64 index) {
        popup->setCurrentIndex(index >= 0 && index < popup->count() ? static_cast<int>(index) : 0);
    };
    select(ui.logLevelPopup, defaults().integerDefault(QStringLiteral("velnorLogLevel"), 0));
    select(ui.profilePopup, defaults().integerDefault(QStringLiteral("velnorProfile"), 0));
    // A token still pending in the keyring is not known, so not shown; the field stays empty and
    // an unchanged field leaves the kept token alone.
    const bool pending = velnor_get_master_token_pending();
    const quint64 token = velnor_get_master_token();
    ui.accessTokenField->setText(token && !pending ? QString::number(token) : QString());
    ui.accessTokenField->setPlaceholderText(pending ? QStringLiteral("Kept in the keyring, not read") : QString());
    m_shownAccessToken = ui.accessTokenField->text();
    // The launch treats an absent "hidePanels" as on, and so does the sheet.
    ui.hidePanelsButton->setChecked(defaults().boolDefault(QStringLiteral("hidePanels"), true));
    preferencePanel->open();
}

void ApplicationDelegate::preferencesOK()
{
    Ui::Preferences &ui = sheet();
    preferencePanel->done(QDialog::Accepted);

    greenColor() = ui.markerColor->color();
    defaults().setColor(QStringLiteral("markerColor"), greenColor());
    blueColor() = ui.graphColor1->color();
    defaults().setColor(QStringLiteral("graphColor1"), blueColor());
    redColor() = ui.graphColor2->color();
    defaults().setColor(QStringLiteral("graphColor2"), redColor());
    if (window) {
        setWindowBackground(window, ui.backgroundColor->color());
        defaults().setColor(QStringLiteral("backgroundColor"), windowBackground(window));
    }

    if (hasLocalServer()) {
        const QString port = ui.velnorPortNumberField->text().trimmed();
        defaults().setObject(QStringLiteral("velnorPortNumber"),
                             leadingInteger(port.isEmpty() ? ui.velnorPortNumberField->placeholderText() : port));
        const QString name = ui.velnorServiceNameField->text();
        defaults().setObject(QStringLiteral("velnorServiceName"), name.isEmpty() ? defaultServiceName() : name);
        const QString type = ui.velnorServiceTypeField->text();
        defaults().setObject(QStringLiteral("velnorServiceType"),
                             type.isEmpty() ? QStringLiteral("_velnor._tcp") : type);
    }

    const int level = ui.logLevelPopup->currentIndex();
    defaults().setObject(QStringLiteral("velnorLogLevel"), level);
    velnor_set_log_level(level);
    defaults().setObject(QStringLiteral("velnorProfile"), ui.profilePopup->currentIndex());

    // The token lives in the library and the keyring, never in the settings. Only a field the
    // user changed (also one typed into and emptied again) sets it, writes it or removes it.
    const QString tokenText = ui.accessTokenField->text().trimmed();
    if (ui.accessTokenField->isModified() || tokenText != m_shownAccessToken) {
        bool valid = true;
        const quint64 token = tokenText.isEmpty() ? 0 : tokenText.toULongLong(&valid);
        if (valid) {
            ++m_accessTokenChanges;
            velnor_set_master_token(token);
            storeAccessToken(token);
        } else if (velnor) {
            velnor->logError(QStringLiteral("The access token must be a number below "
                                            "18446744073709551616; it is unchanged"));
        }
    }

    defaults().setBool(QStringLiteral("hidePanels"), ui.hidePanelsButton->isChecked());
    if (scriptEditorController)
        scriptEditorController->propertiesOutlineView->reset();
}

void ApplicationDelegate::preferencesCancel()
{
    preferencePanel->done(QDialog::Rejected);
}

void ApplicationDelegate::resetColors()
{
    Ui::Preferences &ui = sheet();
    ui.markerColor->setColor(greenColor());
    ui.graphColor1->setColor(blueColor());
    ui.graphColor2->setColor(redColor());
    ui.backgroundColor->setColor(systemWindowBackground());
}

void ApplicationDelegate::resetPrefs()
{
    QWidget *parent = preferencePanel && preferencePanel->isVisible() ? static_cast<QWidget *>(preferencePanel.data())
                                                                      : static_cast<QWidget *>(window.data());
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("VELNOR Y2"),
                                  QStringLiteral("Reset preferences?"), QMessageBox::NoButton, parent);
    alert->setInformativeText(QStringLiteral("Are you sure you would like to reset preferences?"));
    QPushButton *reset = alert->addButton(QStringLiteral("Reset"), QMessageBox::AcceptRole);
    alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::buttonClicked, this, [reset](QAbstractButton *button) {
        if (button != reset)
            return;
        const QVariantMap all = defaults().dictionaryRepresentation();
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            if (!it.key().startsWith(QLatin1String("backup_")))
                defaults().removeObject(it.key());
        }
        defaults().synchronize();
    });
    alert->open();
}

void ApplicationDelegate::soundAction()
{
    if (!enableSoundsButton)
        return;
    const bool on = enableSoundsButton->isChecked();
    enableSoundsButton->setIcon(on ? soundOn : soundOff);
    defaults().setBool(QStringLiteral("enableSounds"), on);
}

// --- Help and title --------------------------------------------------------------------------------

QUrl ApplicationDelegate::helpURL(bool whatsNew)
{
    const QString page = defaultServiceName().split(QLatin1Char('-')).join(QString()).toLower();
    return QUrl(documentationSite + QStringLiteral("/doc/velnorsuite_") + appVersion() + QLatin1Char('/') + page +
                        QStringLiteral(".html#") +
                        (whatsNew ? QStringLiteral("whats_new") : QStringLiteral("overview")),
                QUrl::StrictMode);
}

void ApplicationDelegate::showHelp(QObject *sender)
{
    const QUrl url = helpURL(sender == this);
    if (url.isValid())
        QDesktopServices::openUrl(url);
}

void ApplicationDelegate::toggleTitle()
{
    if (!window)
        return;
    window->setTitleVisible(!window->titleVisible());
    defaults().setBool(QStringLiteral("titleVisible"), window->titleVisible());
}

// --- Quit ---------------------------------------------------------------------------------------------

ApplicationDelegate::TerminateReply ApplicationDelegate::applicationShouldTerminate()
{
    if (doTerminate)
        return TerminateReply::TerminateNow;
    std::shared_ptr<Device> connected;
    if (velnor) {
        for (const std::shared_ptr<Device> &device : std::as_const(velnor->devices)) {
            if (device->connected) {
                connected = device;
                break;
            }
        }
    }
    if (!connected)
        return TerminateReply::TerminateNow;
    if (m_quitSheet)
        return TerminateReply::TerminateCancel;
    auto *alert = new QMessageBox(QMessageBox::Critical, QStringLiteral("VELNOR Y2"),
                                  QStringLiteral("Are you sure to want to quit ") + defaultServiceName(),
                                  QMessageBox::NoButton, window);
    alert->setInformativeText(connected->name + QStringLiteral(" is in opened!"));
    QPushButton *quit = alert->addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    m_quitSheet = alert;
    connect(alert, &QMessageBox::buttonClicked, this, [this, quit](QAbstractButton *button) {
        if (button != quit)
            return;
        doTerminate = true;
        // After the sheet has gone.
        QTimer::singleShot(0, this, [this] { terminate(this); });
    });
    alert->open();
    return TerminateReply::TerminateCancel;
}

void ApplicationDelegate::terminate(QObject *)
{
    if (m_terminated || applicationShouldTerminate() != TerminateReply::TerminateNow)
        return;
    m_terminated = true;
    applicationWillTerminate();
    emit terminated();
}

void ApplicationDelegate::terminateWithoutAsking()
{
    doTerminate = true;
    terminate(this);
}

void ApplicationDelegate::applicationWillTerminate()
{
    terminateCommon();
}

void ApplicationDelegate::terminateCommon()
{
    if (window) {
        if (QToolBar *toolbar = window->toolbar())
            defaults().setObject(QStringLiteral("ToolbarMode"), toolbarDisplayMode(toolbar));
        window->saveFrame();
    }

    // The modules of the driver list may still be loading (a quit right after the launch): the
    // process must not exit under a module being loaded. The loading needs this thread, so it is
    // waited for on a worker while this thread delivers.
    if (VELNOR *bus = velnor.data())
        runWhileDelivering([bus] { bus->waitForDriverList(30000); }, 31000);

    // Stopping a driver executable reports its devices deleted, and those reports need this
    // thread: the stops run on a worker while this thread keeps delivering until they are done.
    int running = 0;
    for (const velnor_subprocess_entry &entry : velnor_available_subprocesses)
        running += velnor_get_subprocess_started(&entry) ? 1 : 0;
    if (running > 0) {
        // Each stop takes at most 2 s (SIGTERM, then SIGKILL).
        runWhileDelivering(
                [] {
                    for (velnor_subprocess_entry &entry : velnor_available_subprocesses) {
                        if (velnor_get_subprocess_started(&entry))
                            velnor_kill_subprocess(&entry);
                    }
                },
                (running * 2 + 5) * 1000);
    }

    // The settings are written out here: nothing else does it once the event loop has ended.
    defaults().synchronize();
}
