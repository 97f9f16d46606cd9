// The plate-solving panel's settings and service choice: load, the enabling of every control for
// the chosen service (setup), the "astrometry." settings, the API key and the local service's token
// in the keyring, the Bonjour discovery of local solving services with the swap of the solver agent
// drivers it causes, and the prepared image the HTTP services upload.

#include "panels/solver/SolverController.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "imageview/ImageController.h"
#include "platform/Keyring.h"
#include "platform/bonjour/Bonjour.h"
#include "ui/Images.h"

#include <QBuffer>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QThreadPool>

#include <cmath>

namespace contract = velnor::contract;

namespace {

const QString solverServiceType = QStringLiteral("_astrometry._tcp");
// Resolving has no limit of its own in the panel's sense; the platform's resolver needs one, and a
// service that does not answer within it is simply not used.
constexpr int solverResolveTimeoutMs = 30000;
constexpr int solverJpegQuality = 90;

QString solverFlagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void solverEnable(QWidget *widget, bool enabled)
{
    if (widget)
        widget->setEnabled(enabled);
}

void solverSelectTag(QComboBox *popUp, qint64 tag)
{
    if (!popUp)
        return;
    const int index = popUp->findData(QVariant::fromValue(int(tag)));
    if (index >= 0)
        popUp->setCurrentIndex(index);
}

int solverSelectedTag(const QComboBox *popUp, int fallback)
{
    if (!popUp || popUp->currentIndex() < 0)
        return fallback;
    bool ok = false;
    const int tag = popUp->currentData().toInt(&ok);
    return ok ? tag : fallback;
}

QString solverFieldText(const QLineEdit *field)
{
    return field ? field->text() : QString();
}

// The address a resolved service is reached at: the resolved IP address (IPv6 in brackets), since
// a ".local" host name resolves only where the system resolver knows mDNS.
QString solverServiceURL(const BonjourService &service)
{
    QString host = service.address().isEmpty() ? service.hostName() : service.address();
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(service.port());
}

} // namespace

// --- load ------------------------------------------------------------------------------------------------

void SolverController::awakeFromNib()
{
    if (m_loaded)
        return;
    SettingsStore &settings = defaults();
    const QVariant override = settings.object(QStringLiteral("astrometry.localOverride"));
    if (override.isValid() && !override.toString().isEmpty())
        astrometryOverride = override.toString();

    loadApiKey();
    loadSecret(localTokenKeyringName, localTokenText, m_storedLocalToken);
    if (publicURLText)
        publicURLText->setText(settings.stringDefault(QStringLiteral("astrometry.baseURL"), defaultWebServiceURL));
    if (cropText)
        cropText->setText(shortestNumberText(settings.doubleDefault(QStringLiteral("astrometry.crop"), 80)));
    if (scaleText)
        scaleText->setText(shortestNumberText(settings.doubleDefault(QStringLiteral("astrometry.scale"), 50)));
    // The fractions follow the loaded fields from the start.
    cropSize = percentFraction(solverFieldText(cropText), cropSize);
    scale = percentFraction(solverFieldText(scaleText), scale);
    if (statusImage)
        statusImage->setPixmap(QPixmap::fromImage(statusNoneImage()));
    if (statusText)
        statusText->setText(tr("Ready"));
    const auto fill = [](QLineEdit *field, const QString &text) {
        if (field)
            field->setText(text);
    };
    fill(scaleRequestText, shortestNumberText(settings.doubleDefault(QStringLiteral("astrometry.pixelScale"), 0)));
    fill(downsampleRequestText, QString::number(settings.integerDefault(QStringLiteral("astrometry.downsample"), 1)));
    fill(radiusRequestText, shortestNumberText(settings.doubleDefault(QStringLiteral("astrometry.radius"), 15)));
    solverSelectTag(parityRequestPopup, settings.integerDefault(QStringLiteral("astrometry.parity"), 2));
    fill(depthRequestText, QString::number(settings.integerDefault(QStringLiteral("astrometry.depth"), 30)));
    fill(cpuRequestText, QString::number(settings.integerDefault(QStringLiteral("astrometry.cpu"), 180)));
    solverSelectTag(indexRequestPopup, settings.integerDefault(QStringLiteral("astrometry.index"), 0));
    fill(exposureTimeText, shortestNumberText(settings.doubleDefault(QStringLiteral("astrometry.exposure"), 5)));
    // A centre the user typed comes back as typed, and stays theirs: the panel never showed it, so
    // it outranks the related mount's position as it did before the quit.
    if (settings.contains(QStringLiteral("astrometry.ra")) || settings.contains(QStringLiteral("astrometry.dec"))) {
        fill(raRequestText, settings.stringDefault(QStringLiteral("astrometry.ra"), QString()));
        fill(decRequestText, settings.stringDefault(QStringLiteral("astrometry.dec"), QString()));
    }
    if (compensateRefractionButton)
        compensateRefractionButton->setChecked(settings.boolDefault(QStringLiteral("astrometry.refraction"), false));

    if (astrometryOverride) {
        fill(localURLText, *astrometryOverride);
        solverEnable(localServiceButton, true);
        if (localServiceButton)
            localServiceButton->setChecked(true);
    } else {
        if (astrometryAgentButton)
            astrometryAgentButton->setChecked(true);
        if (localURLText)
            localURLText->clear();
        solverEnable(localServiceButton, false);
        browser = new BonjourBrowser(this);
        connect(browser, &BonjourBrowser::serviceFound, this, &SolverController::serviceFound);
        connect(browser, &BonjourBrowser::serviceRemoved, this, &SolverController::serviceRemoved);
        browser->start(solverServiceType, QString());
    }
    m_loaded = true;
    setup(serviceGroup);
}

// --- the API key and the token ------------------------------------------------------------------------------

void SolverController::loadApiKey()
{
    SettingsStore &settings = defaults();
    // A key an earlier version left in the settings file moves to the keyring (or, without one,
    // stays in the field for the session) and leaves the file.
    const QVariant legacy = settings.object(apiKeyKeyringName);
    if (legacy.isValid()) {
        settings.removeObject(apiKeyKeyringName);
        if (apiKeyText)
            apiKeyText->setText(legacy.toString());
        m_storedApiKey = QString();
        storeApiKey(legacy.toString());
        return;
    }
    loadSecret(apiKeyKeyringName, apiKeyText, m_storedApiKey);
}

void SolverController::storeApiKey(const QString &key)
{
    storeSecret(apiKeyKeyringName, key, m_storedApiKey);
}

void SolverController::loadSecret(const QString &entry, QLineEdit *field, std::optional<QString> &stored)
{
    QPointer<QLineEdit> guarded = field;
    std::optional<QString> *kept = &stored;
    keyring->read(entry, this, [this, entry, guarded, kept](const Keyring::Answer &answer) {
        std::optional<QString> &storedNow = *kept;
        switch (answer.outcome) {
        case Keyring::Answer::Outcome::Found:
            storedNow = answer.secret;
            if (guarded && guarded->text().isEmpty())
                guarded->setText(answer.secret);
            break;
        case Keyring::Answer::Outcome::NotFound: storedNow = QString(); break;
        case Keyring::Answer::Outcome::Failed:
            // No keyring: what is typed in this session is used and kept nowhere else. One write
            // is still tried when it changes, in case a keyring has come up since.
            storedNow = solverFieldText(guarded);
            if (VELNOR *bus = velnor())
                bus->logDebug(QStringLiteral("No keyring for \"%1\": %2").arg(entry, answer.error));
            break;
        }
        if (guarded && storedNow && guarded->text() != *storedNow)
            storeSecret(entry, guarded->text(), storedNow);
    });
}

void SolverController::storeSecret(const QString &entry, const QString &secret, std::optional<QString> &stored)
{
    // Until the keyring answered the read, the field's text is not the user's choice yet.
    if (!stored || *stored == secret)
        return;
    stored = secret;
    const auto report = [this, entry](bool ok) {
        if (!ok)
            if (VELNOR *bus = velnor())
                bus->logDebug(QStringLiteral("\"%1\" was not stored: no keyring answered").arg(entry));
    };
    if (secret.isEmpty())
        keyring->remove(entry, this, report);
    else
        keyring->write(entry, secret, this, report);
}

// --- service choice and enabling ---------------------------------------------------------------------------

void SolverController::setup(QObject *sender)
{
    if (astrometryAgentButton) {
        astrometryAgentButton->setEnabled(agent != nullptr);
        if (agent)
            astrometryAgentButton->setText(tr("Use ") + agent->name);
    }
    if (sender && sender == serviceGroup.data())
        changeService(serviceGroup ? serviceGroup->checkedButton() : nullptr);
    if (sender && sender == convertButton.data())
        defaults().setBool(QStringLiteral("astrometry.convert"), convertButton->isChecked());
    if (sender && sender == uploadCurrentImage.data() && solveButton)
        solveButton->setEnabled((cameraIsAvailable || uploadCurrentImage->isChecked()) && !running);
    const bool converting = convertButton && convertButton->isChecked();
    solverEnable(cropText, converting);
    solverEnable(scaleText, converting);
    saveSolverSettings();
}

void SolverController::changeService(QAbstractButton *chosen)
{
    if (!chosen)
        return;
    VELNOR *bus = velnor();
    const bool image = hasImage();
    const bool hintsSet = !solverFieldText(raRequestText).isEmpty() && !solverFieldText(decRequestText).isEmpty();
    const bool busy = running;
    // One row of the enabling table: the controls every service has.
    struct Enabling
    {
        bool convertEnabled, convertOn, hints, parity, pixelScale, depthAndCpu, index, exposure, upload, solve, sync,
                syncCenter, slew, startAlignment, recalculate, abort;
        std::optional<bool> refraction; // none: unchanged
    } e{};

    if (chosen == webServiceButton.data() || chosen == localServiceButton.data()) {
        const bool web = chosen == webServiceButton.data();
        if (bus)
            bus->logDebug((web ? QStringLiteral("public service: isSolved = ")
                               : QStringLiteral("local service: isSolved = ")) +
                          solverFlagText(isSolved) + QStringLiteral(", mountAgentIsAvailable = ") +
                          solverFlagText(mountAgentIsAvailable) + QStringLiteral(", hasImage = ") +
                          solverFlagText(image));
        e.convertEnabled = !web;
        e.convertOn = web || defaults().boolDefault(QStringLiteral("astrometry.convert"), false);
        e.hints = true;
        e.parity = true;
        e.depthAndCpu = !web;
        e.solve = image;
        e.sync = isSolved;
        e.syncCenter = isSolved && hintsSet;
        e.slew = isSolved;
        e.refraction = false;
        e.abort = busy;
    } else if (chosen == astrometryAgentButton.data()) {
        if (bus)
            bus->logDebug(QStringLiteral("agent service: agentIsAvailable = ") + solverFlagText(agent != nullptr) +
                          QStringLiteral(", cameraIsAvailable = ") + solverFlagText(cameraIsAvailable) +
                          QStringLiteral(", mountAgentIsAvailable = ") + solverFlagText(mountAgentIsAvailable));
        if (agent) {
            const std::shared_ptr<Property> hints = agentProperty(QLatin1String(contract::kPlatesolverHints));
            const std::shared_ptr<NumberItem> parity =
                    hints ? hints->item<NumberItem>(QStringLiteral("PARITY")) : nullptr;
            const std::shared_ptr<Property> paState = agentProperty(QLatin1String(contract::kPlatesolverPaState));
            const std::shared_ptr<NumberItem> state =
                    paState ? paState->item<NumberItem>(QStringLiteral("STATE")) : nullptr;
            const bool uploadOn = uploadCurrentImage && uploadCurrentImage->isChecked();
            e.hints = true;
            e.parity = parity && parity->max() > parity->min();
            e.pixelScale = true;
            e.depthAndCpu = true;
            e.index = true;
            e.exposure = true;
            e.refraction = true;
            e.upload = agentProperty(QLatin1String(contract::kPlatesolverImage)) != nullptr;
            e.solve = (cameraIsAvailable || uploadOn) && !busy;
            e.sync = cameraIsAvailable && mountAgentIsAvailable && !busy;
            e.syncCenter = e.sync;
            e.slew = isSolved && mountAgentIsAvailable && !busy;
            e.startAlignment = state && cameraIsAvailable && mountAgentIsAvailable && !busy;
            e.recalculate = e.startAlignment && state->value() == 6;
            e.abort = busy;
        } else if (indexRequestPopup) {
            // Nothing to solve with: every control off, the index sets gone, refraction unchanged.
            indexRequestPopup->clear();
        }
    } else {
        return;
    }

    solverEnable(convertButton, e.convertEnabled);
    if (convertButton)
        convertButton->setChecked(e.convertOn);
    for (QWidget *w :
         std::initializer_list<QWidget *>{raRequestText, decRequestText, downsampleRequestText, radiusRequestText})
        solverEnable(w, e.hints);
    solverEnable(parityRequestPopup, e.parity);
    solverEnable(scaleRequestText, e.pixelScale);
    solverEnable(depthRequestText, e.depthAndCpu);
    solverEnable(cpuRequestText, e.depthAndCpu);
    solverEnable(indexRequestPopup, e.index);
    solverEnable(exposureTimeText, e.exposure);
    if (e.refraction)
        solverEnable(compensateRefractionButton, *e.refraction);
    solverEnable(uploadCurrentImage, e.upload);
    solverEnable(solveButton, e.solve);
    solverEnable(syncButton, e.sync);
    solverEnable(syncCenterButton, e.syncCenter);
    solverEnable(slewButton, e.slew);
    solverEnable(startAlignmentButton, e.startAlignment);
    solverEnable(recalculateErrorButton, e.recalculate);
    solverEnable(abortButton, e.abort);
}

// --- saving -------------------------------------------------------------------------------------------------

void SolverController::saveSolverSettings()
{
    if (!m_loaded)
        return;
    SettingsStore &settings = defaults();
    // The API key and the local service's token go to the keyring only, never into the settings
    // file.
    storeApiKey(solverFieldText(apiKeyText));
    storeSecret(localTokenKeyringName, solverFieldText(localTokenText), m_storedLocalToken);
    settings.setObject(QStringLiteral("astrometry.baseURL"), solverFieldText(publicURLText));
    if (localServiceButton && localServiceButton->isEnabled())
        settings.setBool(QStringLiteral("astrometry.local"), localServiceButton->isChecked());
    if (convertButton && convertButton->isEnabled())
        settings.setBool(QStringLiteral("astrometry.convert"), convertButton->isChecked());
    settings.setBool(QStringLiteral("astrometry.agent"), astrometryAgentButton && astrometryAgentButton->isChecked());
    settings.setObject(QStringLiteral("astrometry.crop"), leadingDouble(solverFieldText(cropText)));
    settings.setObject(QStringLiteral("astrometry.scale"), leadingDouble(solverFieldText(scaleText)));
    settings.setObject(QStringLiteral("astrometry.pixelScale"), leadingDouble(solverFieldText(scaleRequestText)));
    settings.setObject(QStringLiteral("astrometry.downsample"), leadingInteger(solverFieldText(downsampleRequestText)));
    settings.setObject(QStringLiteral("astrometry.radius"), leadingDouble(solverFieldText(radiusRequestText)));
    // Only a centre the user typed is kept: one the panel put there (the mount's position, the
    // frame's, the agent's echo) comes from there again.
    if (centreHintTyped()) {
        settings.setObject(QStringLiteral("astrometry.ra"), solverFieldText(raRequestText));
        settings.setObject(QStringLiteral("astrometry.dec"), solverFieldText(decRequestText));
    } else {
        settings.removeObject(QStringLiteral("astrometry.ra"));
        settings.removeObject(QStringLiteral("astrometry.dec"));
    }
    settings.setObject(QStringLiteral("astrometry.parity"), solverSelectedTag(parityRequestPopup, 2));
    settings.setObject(QStringLiteral("astrometry.depth"), leadingInteger(solverFieldText(depthRequestText)));
    settings.setObject(QStringLiteral("astrometry.cpu"), leadingInteger(solverFieldText(cpuRequestText)));
    settings.setObject(QStringLiteral("astrometry.index"), solverSelectedTag(indexRequestPopup, 0));
    settings.setObject(QStringLiteral("astrometry.exposure"), leadingDouble(solverFieldText(exposureTimeText)));
    settings.setBool(QStringLiteral("astrometry.refraction"),
                     compensateRefractionButton && compensateRefractionButton->isChecked());
}

// --- local service discovery --------------------------------------------------------------------------------

void SolverController::serviceFound(BonjourService *service)
{
    if (!service)
        return;
    services.append(service);
    connect(service, &BonjourService::resolved, this, [this, guard = QPointer<BonjourService>(service)] {
        if (guard)
            serviceResolved(guard);
    });
    service->resolve(solverResolveTimeoutMs);
}

void SolverController::serviceResolved(BonjourService *service)
{
    VELNOR *bus = velnor();
    const QString url = solverServiceURL(*service);
    // Any host of the local network that advertises the service swaps the agents: say which.
    if (bus && velnor_get_log_level() >= 1)
        bus->logMessage(QStringLiteral("Astrometry service ") + service->hostName() + QLatin1Char(':') +
                                QString::number(service->port()) + QStringLiteral(" detected at ") + url,
                        controlTextColor());
    if (localURLText)
        localURLText->setText(url);
    solverEnable(localServiceButton, true);
    useAstrometryAgent();
}

void SolverController::serviceRemoved(BonjourService *service)
{
    const qsizetype index = services.indexOf(service);
    if (index < 0)
        return;
    services.removeAt(index);
    services.removeAll(nullptr);
    if (!services.isEmpty()) {
        // The address becomes that of the last service still there.
        services.last()->resolve(solverResolveTimeoutMs);
        return;
    }
    if (localURLText)
        localURLText->clear();
    const bool wasChosen = localServiceButton && localServiceButton->isChecked();
    solverEnable(localServiceButton, false);
    if (wasChosen && webServiceButton) {
        webServiceButton->setChecked(true);
        setup(serviceGroup);
    }
    useAstapAgent();
}

// --- the solver agent swap ----------------------------------------------------------------------------------

namespace {

// The swaps run one at a time, in the order asked: every resolution and removal of a local service
// asks for one, so a service that goes and comes back at once asks for two in a row, and a driver's
// load and unload must not run on two workers at the same time.
QThreadPool &solverSwapQueue()
{
    static QThreadPool *queue = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *queue;
}

// Loads `in` (when known) after unloading `out` (when known and loaded), on the swap queue; the
// lines appear at log level 1 only. Then `after` runs on the GUI thread `delaySeconds` later.
void solverSwapAgents(QPointer<VELNOR> bus, std::shared_ptr<Driver> out, std::shared_ptr<Driver> in,
                      std::function<void()> after, double delaySeconds)
{
    solverSwapQueue().start([bus, out, in, after, delaySeconds] {
        const auto logLine = [&bus](const QString &line) {
            if (VELNOR *w = bus.data(); w && velnor_get_log_level() == 1)
                w->logMessage(line, systemOrangeColor());
        };
        if (out && out->state) {
            out->unload();
            logLine(out->name + QStringLiteral(" unloaded"));
        }
        if (in && in->load())
            logLine(in->name + QStringLiteral(" loaded"));
        asyncGlobalAfter([after] { asyncMain(after); }, delaySeconds);
    });
}

} // namespace

void SolverController::useAstrometryAgent()
{
    QPointer<SolverController> guard(this);
    solverSwapAgents(
            velnor(), astapAgent(), astrometryAgent(),
            [guard] {
                if (guard)
                    guard->imagerAgentChanged();
            },
            agentSwapDelaySeconds);
}

void SolverController::useAstapAgent()
{
    QPointer<SolverController> guard(this);
    solverSwapAgents(
            velnor(), astrometryAgent(), astapAgent(),
            [guard] {
                if (guard)
                    guard->imagerAgentChanged();
            },
            agentSwapDelaySeconds);
}

// --- the prepared image -------------------------------------------------------------------------------------

std::optional<QImage> SolverController::preparedImage() const
{
    const std::shared_ptr<Image> source = solvedImage();
    if (!source)
        return std::nullopt;
    const double crop = cropSize, factor = scale;
    const double w = double(source->width()), h = double(source->height());
    const double cw = crop * w, ch = crop * h;
    // The display scale factor is 1 here: the picture's pixels are its points.
    const QSize size(std::max(1, int(std::lround(cw * factor))), std::max(1, int(std::lround(ch * factor))));
    QImage prepared(size, QImage::Format_RGB32);
    prepared.fill(Qt::black);
    QImage display = source->cachedDisplayImage();
    if (display.isNull())
        display = source->displayImage();
    if (!display.isNull()) {
        QPainter painter(&prepared);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF from(std::floor((w - cw) / 2), std::floor((h - ch) / 2), cw, ch);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), display, from);
    }
    return prepared;
}

QByteArray SolverController::preparedJpeg() const
{
    const std::optional<QImage> prepared = preparedImage();
    if (!prepared)
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    prepared->save(&buffer, "JPEG", solverJpegQuality);
    return bytes;
}
