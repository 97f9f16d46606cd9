/*
 * Runs the plate solving panel: it starts a solve by the agent, the web service or the local
 * service, shows and publishes the outcome, and follows the devices it depends on. A solve starts
 * in solve() and reports through setBusy, setSolved or setFailed, which meet in applyStatus on the
 * GUI thread. A newly defined property first passes followSolverAgents, which keeps `agent` paired
 * with the imager panel's agent, and is then routed by the chosen service. The driver pointers and
 * the image are shared between threads under mutexes, and a generation counter tells a time limit
 * that its solve is over.
 */
#include "panels/solver/SolverController.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "imageview/ImageController.h"
#include "panels/solver/SolverWindow.h"
#include "platform/Keyring.h"
#include "ui/HideOnDeactivate.h"
#include "ui/Images.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QUuid>

#include <cmath>

namespace contract = velnor::contract;

const QString SolverController::astapAgentModule = QStringLiteral("velnor_agent_astap");
const QString SolverController::astrometryAgentModule = QStringLiteral("velnor_agent_astrometry");
const QString SolverController::defaultWebServiceURL = QStringLiteral("https://nova.astrometry.net");
const QString SolverController::apiKeyKeyringName = QStringLiteral("astrometry.apiKey");
const QString SolverController::localTokenKeyringName = QStringLiteral("astrometry.localToken");

namespace {

// These names are looked up in the bus's device dictionary, so they must match the agents' device
// names to the letter.
const QString solverAstrometryAgentName = QStringLiteral("Astrometry Agent");
const QString solverAstapAgentName = QStringLiteral("ASTAP Agent");
const QString solverMountAgentPrefix = QStringLiteral("Mount Agent");

QString solverMultipartBoundary()
{
    // A fresh UUID makes it practically impossible for the boundary to turn up inside the data it
    // separates.
    return QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The bus library's log level (the "present", "loaded" and "unloaded" lines depend on it).
int solverLogLevel()
{
    return velnor_get_log_level();
}

} // namespace

// The first name that `exists` accepts wins, so the Astrometry Agent goes before the ASTAP Agent
// when both are there. "Imager Agent @ H" tries "Astrometry Agent @ H", then "ASTAP Agent @ H"; an
// imager name without "@" tries the bare names. An agent on another host is not considered.
std::optional<QString> pairedSolverAgentName(const QString &imagerAgentName,
                                             const std::function<bool(const QString &name)> &exists)
{
    const qsizetype at = imagerAgentName.indexOf(QLatin1Char('@'));
    // The blank before "@" belongs to the host part: "Imager Agent @ H" gives " @ H".
    QString suffix;
    if (at >= 0)
        suffix = QLatin1Char(' ') + imagerAgentName.mid(at);
    for (const QString &base : {solverAstrometryAgentName, solverAstapAgentName}) {
        const QString name = base + suffix;
        if (exists(name))
            return name;
    }
    return std::nullopt;
}

// A related name that already has a host is returned as it is, and so is one whose agent has no
// "@" in its own name. Otherwise the agent's host is added: "Imager Agent @ H" with "Mount Agent"
// gives "Mount Agent @ H".
std::optional<QString> relatedMountAgentName(const std::shared_ptr<Device> &agent,
                                             const std::optional<QString> &relatedName)
{
    if (!agent || !relatedName)
        return std::nullopt;
    const qsizetype at = agent->name.indexOf(QLatin1Char('@'));
    if (relatedName->contains(QLatin1Char('@')) || at < 0)
        return *relatedName;
    return *relatedName + QLatin1Char(' ') + agent->name.mid(at);
}

// Gives a fraction from 0.01 to 1: "50" becomes 0.5, "0" is raised to 0.01 and "250" is cut to 1.
// Text that is no number, or not a finite one, gives the fallback unchanged, without clamping it.
double percentFraction(const QString &text, double fallback)
{
    bool ok = false;
    const double value = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value))
        return fallback;
    // std::round takes halves away from zero: 79.5 % gives 80 %.
    const double whole = std::clamp(std::round(value), 1.0, 100.0);
    return whole / 100.0;
}

QString shortestNumberText(double value)
{
    if (value == 0)
        value = 0; // -0 shows as 0
    // The 'f' format does not switch to an exponent: 0.00001 stays "0.00001", where 'g' would give
    // "1e-05".
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

QString fourDecimalsText(double value)
{
    // 1.23456 becomes "1.2346"; the shortest text also drops trailing zeros, so 2.50001 shows as
    // "2.5" and not "2.5000".
    return shortestNumberText(std::round(value * 10000) / 10000);
}

QString solverLogLine(const QString &subject, const QString &text)
{
    // A message that already opens with the subject would otherwise carry it twice.
    if (text.startsWith(subject))
        return text;
    return subject + QStringLiteral(": ") + text;
}

QString indexNumberText(double value)
{
    // Casting a double outside the range of qint64 is undefined, and that range ends near 9.22e18.
    // Such values, NaN and the infinities give empty text; 4107.9 gives "4107".
    if (!std::isfinite(value) || std::abs(value) >= 9.2e18)
        return {};
    return QString::number(qint64(std::trunc(value)));
}

SolverController::SolverController(QObject *parent)
    : VELNORController(parent)
    , baseURL(defaultWebServiceURL)
    , boundary(solverMultipartBoundary())
    , keyring(Keyring::desktop())
    , ownRecords(std::make_shared<OwnSolverRecords>())
    , m_solveGeneration(std::make_shared<std::atomic<quint64>>(0))
    , m_binding(*this, {solverAstrometryAgentName, solverAstapAgentName}, agent)
{
    // Made in the body, once the members above are initialised, because the window is handed a
    // reference to this controller.
    m_window = std::make_unique<SolverWindow>(*this);
}

SolverController::~SolverController()
{
    delete panel.data();
}

// Hands out a copy of the shared pointer taken under the lock, so the driver stays alive for the
// caller even if driverAdded replaces it meanwhile.
std::shared_ptr<Driver> SolverController::astrometryAgent() const
{
    std::lock_guard lock(m_driversMutex);
    return m_astrometryAgent;
}

std::shared_ptr<Driver> SolverController::astapAgent() const
{
    std::lock_guard lock(m_driversMutex);
    return m_astapAgent;
}

void SolverController::setImage(const std::shared_ptr<Image> &newImage)
{
    std::lock_guard lock(m_imageMutex);
    image = newImage;
}

// The copy keeps the image alive for a worker while setImage puts another in its place; the lock
// keeps the two from touching the pointer at once.
std::shared_ptr<Image> SolverController::solvedImage() const
{
    std::lock_guard lock(m_imageMutex);
    return image;
}

// --- status operations ---------------------------------------------------------------------------

void SolverController::setBusy(const std::optional<QString> &message)
{
    syncMain([&] { applyStatus(Outcome::Busy, message); });
}

void SolverController::setSolved(const std::optional<QString> &message)
{
    syncMain([&] { applyStatus(Outcome::Solved, message); });
}

void SolverController::setFailed(const std::optional<QString> &message)
{
    syncMain([&] { applyStatus(Outcome::Failed, message); });
}

// Runs on the GUI thread through the three status calls. It updates the panel and the flags first,
// disarms the time limit when the solve is over, and then hands the state to the pool for
// publishing. Without a message the status line keeps its text and nothing is logged.
void SolverController::applyStatus(Outcome outcome, const std::optional<QString> &message)
{
    if (message) {
        if (statusText)
            statusText->setText(*message);
        // The status line is the panel's own; the log says whose it is.
        if (VELNOR *bus = velnor())
            bus->logMessage(solverLogLine(polarAlignmentStatus ? QStringLiteral("Polar alignment")
                                                               : QStringLiteral("Plate solving"),
                                          *message));
    }
    QImage light;
    switch (outcome) {
    case Outcome::Busy:
        light = statusPartiallyAvailableImage();
        isSolved = false;
        running = true;
        break;
    case Outcome::Solved:
        light = statusAvailableImage();
        isSolved = true;
        running = false;
        break;
    case Outcome::Failed:
        light = imageForState(VELNOR_STATE_ALERT);
        isSolved = false;
        running = false;
        break;
    }
    if (statusImage)
        statusImage->setPixmap(QPixmap::fromImage(light));
    // Busy may be reported many times within one solve, so it must leave the button text and the
    // running limit alone.
    if (outcome != Outcome::Busy) {
        if (solveButton)
            solveButton->setText(tr("Solve"));
        // The solve is over: its limit no longer applies.
        ++*m_solveGeneration;
    }
    setup(serviceGroup);
    // Read on the GUI thread, published from the pool.
    const SolverSolution solution = outcome == Outcome::Solved ? shownSolution() : SolverSolution{};
    // The task captures the shared records and plain values but not `this`, so it can run after
    // the panel is gone. The mutex is held throughout, so the records cannot be released halfway
    // by a holder of the same lock, and released or incomplete records are left untouched.
    asyncGlobal([records = ownRecords, outcome, solution] {
        std::lock_guard lock(records->mutex);
        if (records->released || !records->control || !records->result || !records->device)
            return;
        velnor_property *control = records->control, *result = records->result;
        const auto publish = [&](velnor_property *record, velnor_property_state state) {
            record->state = state;
            velnor_update_property(records->device, record, nullptr);
        };
        switch (outcome) {
        case Outcome::Busy:
            // Progress messages repeat Busy; just the first one after another state goes out on
            // the bus.
            if (control->state != VELNOR_STATE_BUSY) {
                publish(control, VELNOR_STATE_BUSY);
                publish(result, VELNOR_STATE_BUSY);
            }
            break;
        case Outcome::Solved:
            // The control's redundant state-only update is skipped; the solution always goes out,
            // also after a sync request has already set the control to OK.
            if (control->state != VELNOR_STATE_OK)
                publish(control, VELNOR_STATE_OK);
            // The items are addressed by position, so this order has to agree with the order in
            // which the result record was set up: RA, Dec, orientation, scale.
            result->items[0].number.value = solution.raHours;
            result->items[1].number.value = solution.decDegrees;
            result->items[2].number.value = solution.orientationDegrees;
            result->items[3].number.value = solution.scaleArcsecPerPixel;
            publish(result, VELNOR_STATE_OK);
            break;
        case Outcome::Failed:
            // A second failure in a row changes nothing on the bus. The result's numbers keep
            // their earlier values, and its state marks them as not valid for this solve.
            if (control->state != VELNOR_STATE_ALERT) {
                publish(control, VELNOR_STATE_ALERT);
                publish(result, VELNOR_STATE_ALERT);
            }
            break;
        }
    });
}

// Reads the solution back from the result fields, so one path serves the agent and both services.
// A solver must therefore fill the fields before it calls setSolved, and the orientation and scale
// go out as precisely as their texts show them.
SolverSolution SolverController::shownSolution() const
{
    const auto textOf = [](const QLineEdit *field) {
        return field ? field->text() : QString();
    };
    SolverSolution s;
    s.raHours = parseSexagesimal(textOf(raResultText));
    s.decDegrees = parseSexagesimal(textOf(decResultText));
    s.orientationDegrees = leadingDouble(textOf(orientationResultText));
    s.scaleArcsecPerPixel = leadingDouble(textOf(scaleResultText));
    // NaN or infinity from a field that does not read as a number is published as 0.
    for (double *v : {&s.raHours, &s.decDegrees, &s.orientationDegrees, &s.scaleArcsecPerPixel})
        if (!std::isfinite(*v))
            *v = 0;
    // The solvers give the angle in (−180, 180]; the published item runs 0…360.
    s.orientationDegrees = std::fmod(s.orientationDegrees, 360.0);
    if (s.orientationDegrees < 0)
        s.orientationDegrees += 360.0;
    return s;
}

// --- following the imager panel ---------------------------------------------------------------------

void SolverController::imagerAgentChanged()
{
    VELNOR *bus = velnor();
    const std::shared_ptr<Device> imagerAgent = imagerController ? imagerController->agent : nullptr;
    if (!imagerAgent) {
        if (bus && solverLogLevel() == 2)
            bus->logMessage(QStringLiteral("No imager agent"), controlTextColor());
        // The solver agent is chosen by the imager agent's host, so without an imager agent there
        // is nothing to pair with. It is dropped before setup, which then sees the panel without
        // one.
        agent.reset();
        setup(serviceGroup);
        return;
    }
    if (bus && solverLogLevel() == 2)
        bus->logMessage(QStringLiteral("imager agent switched (") + imagerAgent->name + QLatin1Char(')'),
                        controlTextColor());
    pairSolverAgent();
}

// Picks the solver agent anew and brings the panel up to its state. When neither solver agent is
// on the bus, `agent` becomes null, and followSolverAgents calls this again once a property of one
// of them arrives. Without an imager agent it returns and leaves `agent` as it is.
void SolverController::pairSolverAgent()
{
    VELNOR *bus = velnor();
    const std::shared_ptr<Device> imagerAgent = imagerController ? imagerController->agent : nullptr;
    if (!imagerAgent)
        return;
    const std::optional<QString> name = pairedSolverAgentName(
            imagerAgent->name, [bus](const QString &n) { return bus && bus->devices.contains(n); });
    agent = name && bus ? bus->devices.value(*name) : nullptr;
    if (agent) {
        // The device's properties, in the order of its dictionary, so the panel mirrors its state.
        m_binding.replay([this](const std::shared_ptr<Property> &property) { propertyChanged(property); });
        // These two read the imager agent's lists, which the replay of the solver agent's
        // properties does not bring.
        checkCamera();
        checkMountAgents();
    }
    if (bus) {
        // The pool may get to the task after the bus wrapper is destroyed; the QPointer is null by
        // then and the request is dropped.
        QPointer<VELNOR> wrapper(bus);
        asyncGlobal([wrapper] {
            if (VELNOR *w = wrapper.data())
                w->enumerateProperties();
        });
    }
    setup(serviceGroup);
}

void SolverController::checkCamera()
{
    // Starts from false, so a missing list or a list with nothing switched on means no camera.
    cameraIsAvailable = false;
    const std::shared_ptr<Device> imagerAgent = imagerController ? imagerController->agent : nullptr;
    const std::shared_ptr<Property> cameras =
            imagerAgent ? imagerAgent->properties.value(QLatin1String(contract::kCcdList)) : nullptr;
    if (!cameras)
        return;
    // The first item that is on decides; "NONE" switched on counts as no camera.
    for (const QString &name : cameras->itemNames) {
        const std::shared_ptr<SwitchItem> camera = cameras->item<SwitchItem>(name);
        if (camera && camera->value()) {
            cameraIsAvailable = name != QLatin1String("NONE");
            return;
        }
    }
}

// Copies the imager agent's choice of mount agents to the solver agent, and notes whether one is
// chosen. It needs the imager agent's list, a paired solver agent and the bus; if one is lacking,
// nothing is sent and the flag stays false.
void SolverController::checkMountAgents()
{
    mountAgentIsAvailable = false;
    const std::shared_ptr<Device> imagerAgent = imagerController ? imagerController->agent : nullptr;
    const std::shared_ptr<Property> related =
            imagerAgent ? imagerAgent->properties.value(QLatin1String(contract::kRelatedAgentList)) : nullptr;
    VELNOR *bus = velnor();
    if (!related || !agent || !bus)
        return;
    for (const QString &name : related->itemNames) {
        if (!name.startsWith(solverMountAgentPrefix))
            continue;
        const std::shared_ptr<SwitchItem> item = related->item<SwitchItem>(name);
        if (!item)
            continue;
        // Sent for items that are off as well, so a mount agent deselected at the imager agent is
        // also deselected at the solver agent.
        bus->changeSwitchByName(agent->name, QLatin1String(contract::kRelatedAgentList), name, item->value());
        if (item->value())
            mountAgentIsAvailable = true;
    }
}

// --- actions ---------------------------------------------------------------------------------------------

void SolverController::show(QObject *)
{
    if (panel)
        showPanel(panel);
}

// With the agent service, startSolve does the work and this returns early. The web and local
// services instead take the current image, copy what the worker needs from the fields into
// members, arm the time limit and start the worker on the pool. The fields belong to the GUI
// thread, so the copying has to come before the worker starts.
void SolverController::solve(QObject *)
{
    polarAlignmentStatus = false;
    saveSolverSettings();
    if (astrometryAgentButton && astrometryAgentButton->isChecked()) {
        startSolve(QStringLiteral("DISABLED"));
        for (QPushButton *button : {solveButton.data(), syncButton.data(), syncCenterButton.data(), slewButton.data(),
                                    startAlignmentButton.data(), recalculateErrorButton.data()})
            if (button)
                button->setEnabled(false);
        return;
    }
    convert = convertButton && convertButton->isChecked();
    if (convert) {
        const auto takePercent = [](QLineEdit *field, std::atomic<double> &fraction) {
            if (!field)
                return;
            // The fraction in use is its own fallback: "abc" at 0.8 keeps 0.8, and the field then
            // shows "80" again. lround is needed because 0.29 * 100 is slightly less than 29 in
            // floating point.
            fraction = percentFraction(field->text(), fraction);
            // The field shows the whole percentage the fraction came from.
            field->setText(QString::number(std::lround(fraction * 100)));
        };
        takePercent(cropText, cropSize);
        takePercent(scaleText, scale);
        // Saved a second time because the two percentage fields may just have been rewritten.
        saveSolverSettings();
    }
    const std::shared_ptr<Image> current = imageController ? imageController->current() : nullptr;
    if (!current) {
        setFailed(QStringLiteral("No image"));
        return;
    }
    // Pins the image for this solve, so the viewer may move on to another one while the worker
    // runs.
    setImage(current);
    // An earlier abort or timeout leaves the flag set, and the new worker would take it for its
    // own.
    aborted = false;
    solvedStoredRows = localServiceButton && localServiceButton->isChecked() && !convert;
    // The web service's answer carries no parity, and an earlier solve's would mirror the offset of
    // a slew to a selected star: the field is empty until a service fills it.
    if (parityResultText && ((webServiceButton && webServiceButton->isChecked()) ||
                             (localServiceButton && localServiceButton->isChecked())))
        parityResultText->clear();
    if (webServiceButton && webServiceButton->isChecked()) {
        // The key is taken together with the address. With an empty address field both keep their
        // earlier values, so a key is not combined with an address it was not entered beside.
        if (publicURLText && !publicURLText->text().isEmpty()) {
            baseURL = publicURLText->text();
            apiKey = apiKeyText ? apiKeyText->text() : QString();
        }
        // Armed before the worker starts, so that even a solve that ends at once finds its limit
        // in place and disarms it.
        armSolveLimit(webSolveLimitSeconds(), QStringLiteral("Timed out"));
        asyncGlobal([this] { solveWithWebService(); });
    } else if (localServiceButton && localServiceButton->isChecked()) {
        baseURL = localURLText ? localURLText->text() : QString();
        localToken = localTokenText ? localTokenText->text() : QString();
        armSolveLimit(localSolveLimitSeconds(), QStringLiteral("Timed out"));
        asyncGlobal([this] { solveWithLocalService(); });
    }
}

std::shared_ptr<Property> SolverController::agentProperty(const QString &name) const
{
    return m_binding.property(name);
}

void SolverController::abort(QObject *)
{
    aborted = true;
    const std::shared_ptr<Property> abortProperty = agentProperty(QLatin1String(contract::kPlatesolverAbort));
    // An agent that offers the abort property is asked to stop, and the solve is not ended here:
    // `running` stays as it is.
    if (abortProperty) {
        if (VELNOR *bus = velnor())
            bus->changeSwitch(abortProperty, QStringLiteral("ABORT"), true);
        return;
    }
    // With the agent service there is nothing to tell the agent: the solve ends here, or the panel
    // would wait for an answer that never comes.
    if (astrometryAgentButton && astrometryAgentButton->isChecked() && running) {
        // Both waits are dropped first, so the panel no longer expects an answer when the failure
        // is shown.
        waitingForWCS = false;
        waitingForPA = false;
        setFailed(QStringLiteral("Aborted"));
    }
}

void SolverController::sync(QObject *)
{
    saveSolverSettings();
    syncMount();
}

void SolverController::syncCenter(QObject *)
{
    saveSolverSettings();
    syncAndCenter();
}

void SolverController::slew(QObject *)
{
    saveSolverSettings();
    slewMount();
}

void SolverController::startAligment(QObject *)
{
    saveSolverSettings();
    startPolarAlignment(true);
}

void SolverController::recalculateError(QObject *)
{
    saveSolverSettings();
    startPolarAlignment(false);
}

void SolverController::resetAlignmentPoints(QObject *)
{
    saveSolverSettings();
    if (VELNOR *bus = velnor())
        bus->logMessage(solverLogLine(QStringLiteral("Polar alignment"), QStringLiteral("Not implemented yet!")));
}

void SolverController::save(QObject *)
{
    saveSolverSettings();
}

// --- property traffic ----------------------------------------------------------------------------------

void SolverController::propertyDefined(const std::shared_ptr<Property> &property)
{
    // True means the pairing has just changed and the replay has already gone through this agent's
    // properties; passing this one on would handle it twice.
    if (followSolverAgents(property))
        return;
    propertyChanged(property);
}

// Pairs again when the agent that should be paired is no longer the one in `agent`. Returns true
// just when a new pairing was made and the property belongs to the agent now paired, in which case
// the caller has nothing left to do.
bool SolverController::followSolverAgents(const std::shared_ptr<Property> &property)
{
    const std::shared_ptr<Device> imagerAgent = imagerController ? imagerController->agent : nullptr;
    if (!property || !property->device || !imagerAgent)
        return false;
    if (!m_binding.isAgent(*property->device))
        return false;
    // The imager panel may bind its agent before the solver agent's device exists, and a solver
    // agent may leave or be swapped at any time: the pairing is checked on every one of theirs.
    VELNOR *bus = velnor();
    const std::optional<QString> name = pairedSolverAgentName(
            imagerAgent->name, [bus](const QString &n) { return bus && bus->devices.contains(n); });
    const std::shared_ptr<Device> paired = name && bus ? bus->devices.value(*name) : nullptr;
    // Devices are compared as objects and not by name, so an agent replaced by a new device of the
    // same name is paired again. In the usual case nothing changed and the property takes its
    // normal way.
    if (paired == agent)
        return false;
    // The imager agent stays: paired again without the line that says it switched.
    pairSolverAgent();
    // False when the property came from the solver agent that was not chosen; propertyDefined then
    // routes it as usual.
    return agent && property->device == agent;
}

void SolverController::propertyChanged(const std::shared_ptr<Property> &property)
{
    if (!property)
        return;
    if (astrometryAgentButton && astrometryAgentButton->isChecked()) {
        // The routing below dereferences imagerController, and a null `agent` would compare equal
        // to a property without a device, so both agents must be there first.
        if (agent && imagerController && imagerController->agent)
            routeAgentServiceProperty(property);
        return;
    }
    routeHttpServiceProperty(property);
}

// Sorts a property by the device it came from: the solver agent's answers go to agentReported, the
// imager agent's lists refresh the camera and mount flags, and the selected mount's coordinates
// update the hint and go to mountReported. Properties of other devices are dropped.
void SolverController::routeAgentServiceProperty(const std::shared_ptr<Property> &property)
{
    const QString &name = property->name;
    if (property->device == agent) {
        if (name == QLatin1String(contract::kPlatesolverWcs) || name == QLatin1String(contract::kPlatesolverUseIndex) ||
            name == QLatin1String(contract::kPlatesolverHints) || name == QLatin1String(contract::kPlatesolverPaState))
            agentReported(property);
        return;
    }
    // Both lists decide what the panel can offer, so setup follows each check; the imager agent's
    // other properties change nothing here.
    if (property->device == imagerController->agent) {
        if (name == QLatin1String(contract::kCcdList)) {
            checkCamera();
            setup(serviceGroup);
        } else if (name == QLatin1String(contract::kRelatedAgentList)) {
            checkMountAgents();
            setup(serviceGroup);
        }
        return;
    }
    const std::optional<QString> mount = relatedMountAgent();
    if (!mount || property->device->name != *mount)
        return;
    if (name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES") && !centreHintTyped()) {
        // The centre hint follows the mount here too, unless the user typed one.
        const std::optional<double> ra = numberOf(*property, QStringLiteral("RA"));
        const std::optional<double> dec = numberOf(*property, QStringLiteral("DEC"));
        // Shown just as a pair, since one coordinate alone would mix the new position with an old
        // one.
        if (ra && dec)
            showCentreHint(SolverEquatorial{*ra, *dec});
    }
    // Passed on whether or not the centre hint was updated, as a typed hint does not change what
    // the mount reports.
    if (name == QLatin1String("MOUNT_GEOGRAPHIC_COORDINATES") || name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES"))
        mountReported(property);
}

void SolverController::routeHttpServiceProperty(const std::shared_ptr<Property> &property)
{
    // The services need no solver agent, so availability comes from the imager panel's mount
    // pop-up alone and is worked out again for each property.
    mountAgentIsAvailable = false;
    const std::optional<QString> mount = relatedMountAgent();
    if (mount)
        mountAgentIsAvailable = true;
    if (!mount || property->device->name != *mount || property->name != QLatin1String("MOUNT_EQUATORIAL_COORDINATES"))
        return;
    // The hint fields follow the mount.
    if (const std::optional<double> ra = numberOf(*property, QStringLiteral("RA")))
        setSexagesimal(raRequestText, *ra);
    if (const std::optional<double> dec = numberOf(*property, QStringLiteral("DEC")))
        setSexagesimal(decRequestText, *dec);
    // Without this, centreHintTyped would take the texts just written from the mount for the
    // user's own.
    keepShownCentreHint();
    setup(serviceGroup);
}

void SolverController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    // Comes before the early return below, because a solver agent may be leaving even while a
    // mount is selected. The result is not needed: a deleted property is not passed on.
    followSolverAgents(property);
    QComboBox *mounts = imagerController ? imagerController->relatedMountAgentPopUp.data() : nullptr;
    // Entry 0 is the pop-up's "no mount" choice. With a mount selected, the hint and the three
    // buttons stay as they are.
    if (!mounts || mounts->currentIndex() != 0)
        return;
    // A centre the user typed stays theirs (the imager agent redefines its lists whenever its
    // devices come and go, at every launch among others); one the panel took from a mount goes.
    if (!centreHintTyped())
        showCentreHint(std::nullopt);
    for (QPushButton *button : {syncButton.data(), syncCenterButton.data(), slewButton.data()})
        if (button)
            button->setEnabled(false);
}

// Names the mount agent as the bus knows it, with the imager agent's host added where needed. The
// name comes from the entry's data and not from its visible text.
std::optional<QString> SolverController::relatedMountAgent() const
{
    if (!imagerController)
        return std::nullopt;
    const QComboBox *mounts = imagerController->relatedMountAgentPopUp.data();
    // Index 0 is no mount and -1 an empty pop-up, so a mount starts at 1.
    if (!mounts || mounts->currentIndex() < 1)
        return std::nullopt;
    const QString related = mounts->currentData().toString();
    return relatedMountAgentName(imagerController->agent,
                                 related.isEmpty() ? std::nullopt : std::optional<QString>(related));
}

std::shared_ptr<Property> SolverController::relatedMountCoordinates() const
{
    VELNOR *bus = velnor();
    const std::optional<QString> mount = relatedMountAgent();
    const std::shared_ptr<Device> device = bus && mount ? bus->devices.value(*mount) : nullptr;
    return device ? device->properties.value(QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")) : nullptr;
}

// Gives the reported position, RA in hours and Dec in degrees, or none unless both are there and
// finite, so callers need not check the parts.
std::optional<SolverEquatorial> SolverController::relatedMountPosition() const
{
    const std::shared_ptr<Property> coordinates = relatedMountCoordinates();
    const std::optional<double> ra = coordinates ? numberOf(*coordinates, QStringLiteral("RA")) : std::nullopt;
    const std::optional<double> dec = coordinates ? numberOf(*coordinates, QStringLiteral("DEC")) : std::nullopt;
    if (!ra || !dec || !std::isfinite(*ra) || !std::isfinite(*dec))
        return std::nullopt;
    return SolverEquatorial{*ra, *dec};
}

// Reads the items' targets, where relatedMountPosition reads their values. Just the pair 0 and 0
// means no target: RA 0 with Dec 10 is still a real one.
std::optional<SolverEquatorial> SolverController::relatedMountTarget() const
{
    const std::shared_ptr<Property> coordinates = relatedMountCoordinates();
    const std::shared_ptr<NumberItem> ra = coordinates ? coordinates->item<NumberItem>(QStringLiteral("RA")) : nullptr;
    const std::shared_ptr<NumberItem> dec =
            coordinates ? coordinates->item<NumberItem>(QStringLiteral("DEC")) : nullptr;
    // A mount that never had a goto (or does not report targets) leaves both at 0.
    if (!ra || !dec || !std::isfinite(ra->target()) || !std::isfinite(dec->target()) ||
        (ra->target() == 0 && dec->target() == 0))
        return std::nullopt;
    return SolverEquatorial{ra->target(), dec->target()};
}

// --- the centre hint ---------------------------------------------------------------------------------

void SolverController::showCentreHint(const std::optional<SolverEquatorial> &centre)
{
    if (centre) {
        setSexagesimal(raRequestText, centre->raHours);
        setSexagesimal(decRequestText, centre->decDegrees);
    } else {
        if (raRequestText)
            raRequestText->clear();
        if (decRequestText)
            decRequestText->clear();
    }
    // Done after clearing too, so that emptied fields are remembered as the panel's own state.
    keepShownCentreHint();
}

// Reads the texts back from the fields, so that centreHintTyped compares like with like, whatever
// form setSexagesimal gave the numbers.
void SolverController::keepShownCentreHint()
{
    m_shownHintRa = raRequestText ? raRequestText->text() : QString();
    m_shownHintDec = decRequestText ? decRequestText->text() : QString();
}

// A hint counts as typed when a field differs from what the panel last put there; a changed RA
// alone is enough. With both fields empty it is not typed, so clearing them hands the hint back to
// the mount.
bool SolverController::centreHintTyped() const
{
    const QString ra = raRequestText ? raRequestText->text() : QString();
    const QString dec = decRequestText ? decRequestText->text() : QString();
    if (ra.isEmpty() && dec.isEmpty())
        return false;
    return ra != m_shownHintRa || dec != m_shownHintDec;
}

bool SolverController::hasImage() const
{
    return imageController && imageController->current();
}

// --- drivers ---------------------------------------------------------------------------------------------

void SolverController::driverAdded(const std::shared_ptr<Driver> &driver)
{
    if (!driver)
        return;
    VELNOR *bus = velnor();
    if (driver->name == astapAgentModule) {
        {
            std::lock_guard lock(m_driversMutex);
            m_astapAgent = driver;
        }
        if (bus && solverLogLevel() == 2)
            bus->logMessage(astapAgentModule + QStringLiteral(" present"), controlTextColor());
        // load() stands first in the condition, so the driver is loaded whatever the log level;
        // the level just decides on the line. It runs after the lock is released, so astapAgent()
        // does not wait for the loading.
        if (driver->load() && bus && solverLogLevel() == 1)
            bus->logMessage(astapAgentModule + QStringLiteral(" loaded"), systemOrangeColor());
    } else if (driver->name == astrometryAgentModule) {
        // Remembered only: a local solving service, once found, swaps it in for the ASTAP agent.
        {
            std::lock_guard lock(m_driversMutex);
            m_astrometryAgent = driver;
        }
        if (bus && solverLogLevel() == 2)
            bus->logMessage(astrometryAgentModule + QStringLiteral(" present"), controlTextColor());
    }
}

// --- the limit every solve runs under ----------------------------------------------------------------------

void SolverController::armSolveLimit(double seconds, const QString &message)
{
    // The timer is not cancelled but made stale. If arming takes number 7, the end of the solve in
    // applyStatus moves the counter to 8, and the timer finds 8 instead of 7 and does nothing. The
    // counter is held by shared pointer because the timer may outlast the panel.
    const std::shared_ptr<std::atomic<quint64>> generation = m_solveGeneration;
    // Taking a new number also makes a limit armed by an earlier solve stale.
    const quint64 armed = ++*generation;
    QPointer<SolverController> guard(this);
    asyncGlobalAfter(
            [generation, armed, guard, message] {
                if (*generation != armed)
                    return;
                // Checked again on the GUI thread, where the panel lives and the solve ends.
                asyncMain([generation, armed, guard, message] {
                    // The solve may have ended, or the panel gone, between the timer firing and
                    // this call, hence the three tests.
                    SolverController *panel = guard.data();
                    if (!panel || *generation != armed || !panel->running)
                        return;
                    // Set before setFailed, so a worker still busy can see that it should stop.
                    // Once setFailed has cleared `running`, solverFailAborted no longer replaces
                    // this message with "Aborted".
                    panel->aborted = true;
                    panel->setFailed(message);
                });
            },
            std::max(seconds, 0.0));
}

double SolverController::webSolveLimitSeconds() const
{
    // In seconds: a quarter of an hour unless the setting says otherwise.
    return defaults().doubleDefault(QStringLiteral("astrometry.webTimeout"), 900);
}

double SolverController::localSolveLimitSeconds() const
{
    // A CPU limit of 60 allows 180 s, which leaves two minutes for time that is not spent
    // computing. Without the field, or with a number that is not above 0, the limit is 900 s.
    const qint64 cpu = cpuRequestText ? leadingInteger(cpuRequestText->text()) : 0;
    return cpu > 0 ? double(cpu) + 120 : 900;
}
