/*
 * Runs a plate-solving agent on the device bus, for solve-field or ASTAP depending on its
 * configuration. Frames come in as an upload, from the imager agent being followed, or through a
 * running procedure, and startSolve() turns each into a request for the engine. The answer is
 * posted back to the strand, where solveEnded() hands it to the procedure, to the armed mode or to
 * the solution property. A serial number ties answers to requests, so that a late one is dropped.
 * prepare() has to run before the handlers and bus callbacks, which use the engine and the
 * procedures without testing for null.
 */
#include "modules/agents/solver/SolverAgent.h"
#include "modules/agents/common/FitsCards.h"
#include "modules/agents/solver/IndexFiles.h"

#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "image/Parallel.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velnor::agents::solver {

using velnor::devices::NumberItem;
using velnor::devices::Property;
using velnor::devices::SwitchItem;
using velnor::devices::TextItem;
using velnor::solver::SolveOutcome;
using velnor::solver::SolveResult;

namespace {

constexpr const char *kInfo = "INFO";
constexpr const char *kGroup = "Main";
constexpr const char *kSolveFieldEngine = "solve-field 0.93";
// The single item of an ASTAP agent's list when its folder yields no database.
constexpr const char *kSolveFieldItem = "SOLVE_FIELD";

bool isImagerAgentName(const std::string &device)
{
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // "Imager Agent 2" passes, "My Imager Agent" does not.
    return device.rfind("Imager Agent", 0) == 0;
}

bool isMountAgentName(const std::string &device)
{
    return device.rfind("Mount Agent", 0) == 0;
}

// The star databases in an ASTAP folder: files named like "d05_0101.1476" give "D05".
std::vector<std::string> astapDatabasesIn(const QString &folder)
{
    std::vector<std::string> names;
    // An empty setting means no database was chosen; it must not reach QDir, which takes an empty
    // path as the current directory.
    if (folder.isEmpty() || !velnor::solver::isExistingFolder(folder))
        return names;
    static const QRegularExpression pattern(QStringLiteral("^([a-zA-Z][0-9]{2})_[0-9]{4}\\.[0-9]+$"));
    const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const QRegularExpressionMatch match = pattern.match(file);
        if (!match.hasMatch())
            continue;
        const std::string name = match.captured(1).toUpper().toStdString();
        // A database is spread over many files, so each name is kept once: "d05_0101.1476" and
        // "d05_0102.1476" together give a single "D05".
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// The name a set is shown with: the catalogue's for astrometry.net's own sets ("Tycho-2"), else its file name.
QString indexLabel(const QString &set)
{
    if (set.startsWith(QStringLiteral("tycho2-")))
        return QStringLiteral("Tycho-2");
    if (set.startsWith(QStringLiteral("2mass-")))
        return QStringLiteral("2MASS");
    return set;
}

QString arcminutes(double value)
{
    // One decimal below 10 and none from there on: 5.6 gives "5.6′", 22.4 gives "22′". The test
    // looks at the unrounded value, so 9.97 gives "10.0′".
    return QString::number(value, 'f', value < 10 ? 1 : 0) + QStringLiteral("′");
}

} // namespace

SolverAgentConfig astrometryAgentConfig()
{
    // The closing false selects the astrometry.net behaviour throughout the agent: a
    // colon-separated folder list, any number of index sets on at once, and both parities allowed
    // as a hint.
    return {"Astrometry Agent", "astrometry", contract::kAstrometryIndexFolders, "FOLDERS", "Index folders", false};
}

SolverAgentConfig astapAgentConfig()
{
    // The closing true selects the ASTAP behaviour: one folder, one database on at a time, and a
    // parity hint fixed at 0.
    return {"ASTAP Agent", "astap", contract::kAstapDatabase, "FOLDER", "Star database folder", true};
}

SolverAgent::SolverAgent(SolverAgentConfig config)
    : AgentBase({.deviceName = config.deviceName, .version = version, .dataName = config.dataName})
    , setup_(config)
    // Items that are on stay on while their agent is there; a mount agent chosen before comes back on (the
    // imager agent is switched on per solve by the panel, so it is not remembered).
    , related_(device_, kGroup, [this](const std::string &agent, const Property *old) {
        // An item already in the list keeps its present state, whatever the configuration says.
        // The stored names only count for an agent that was not in the list before.
        if (old && old->item(agent.c_str()))
            return old->isOn(agent.c_str());
        return isMountAgentName(agent) && config_->array("relatedAgents").contains(QString::fromStdString(agent));
    })
{}

SolverAgent::~SolverAgent()
{
    // Called here and not left to the base class, because virtual calls made from a base
    // destructor no longer reach this class's own methods, and its members would be gone by then.
    shutdown();
}

void SolverAgent::prepare()
{
    velnor::solver::EngineSettings engineSettings;
    engineSettings.fallbackBase = dataFolder();
    // Only the presence of the variable counts; its value is not read. The callback gets its own
    // copy of the device name and so does not touch the agent when the engine calls it.
    if (std::getenv("VELNOR_SOLVER_DEBUG")) {
        const std::string name = setup_.deviceName;
        engineSettings.onStart = [name](const QStringList &arguments) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), arguments.join(QLatin1Char(' ')).toUtf8().constData());
        };
    }
    engine_ = std::make_unique<velnor::solver::SolverEngine>(std::move(engineSettings));
    procedures_ = std::make_unique<SolverProcedures>(*this);
}

void SolverAgent::defineProperties()
{
    // The properties have to exist before the bus can call back: the listener methods update the
    // related agents' list and the solution property, and look the latter up without testing for
    // null.
    addCatalogue();
    bus_->addListener(this);
}

void SolverAgent::announce(const std::string &settingsWarning)
{
    AgentBase::announce(settingsWarning);
    if (setup_.astap && astapDatabase().isEmpty())
        device_.sendMessage(kNoDatabaseMessage);
}

void SolverAgent::tearDown()
{
    // A procedure that runs ends here: a slew it asked for is stopped (the write is drained below).
    if (procedures_ && procedures_->running())
        procedures_->abort();
    if (bus_)
        bus_->removeListener(this);
}

void SolverAgent::stopWorkers()
{
    // The engine's destructor stops a running solve and joins its worker; its last answer is posted to the
    // stopped strand and dropped.
    engine_.reset();
    waitForImageThreadsIdle();
}

std::string SolverAgent::engineName() const
{
    // Without a database folder the ASTAP agent solves with solve-field, so it reports that
    // engine. onFolders() publishes the name again when the folder changes.
    if (setup_.astap && !astapDatabase().isEmpty())
        return "astap_cli";
    return kSolveFieldEngine;
}

QString SolverAgent::astapDatabase() const
{
    // An empty answer covers both the astrometry.net agent and an ASTAP agent with no folder set.
    // startSolve() picks the engine by this value alone, so the two cases share the solve-field
    // path.
    if (!setup_.astap)
        return {};
    return config_->text("database", QString());
}

QStringList SolverAgent::indexFolders() const
{
    const QString defaults = QStringLiteral("/usr/share/astrometry:") + agentDataBase() + QStringLiteral("/astrometry");
    // The ASTAP agent has no setting for index folders, as its own folder property holds the
    // database; its solve-field fallback looks in the defaults. Empty parts are dropped, so
    // "/a::/b" gives two folders.
    const QString folders = setup_.astap ? defaults : config_->text("folders", defaults);
    return folders.split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

// ---- The catalogue -------------------------------------------------------------------------------

void SolverAgent::addCatalogue()
{
    // Builds each property with its default values, lays the stored ones over them and then adds
    // it with its write handler. Read-only properties get no handler. The index list comes last,
    // since it is filled from what is found on disk.
    strand_.assertCurrent("SolverAgent::addCatalogue");
    const std::string name = setup_.deviceName;
    // Wraps a member function as a write callback bound to this agent. Handlers that need more
    // than the property and the write, such as onStoredNumbers() with its key, are given as
    // lambdas of their own.
    auto handler = [this](Answer (SolverAgent::*method)(Property &, const Write &)) {
        return [this, method](Property &p, const Write &w) {
            return (this->*method)(p, w);
        };
    };

    Property info = Property::texts(name, kInfo, kGroup, "Agent info", VELNOR_PERM_RO,
                                    {{"DEVICE_NAME", "Device name", name},
                                     {"DEVICE_VERSION", "Device version", version},
                                     {"DEVICE_INTERFACE", "Interface", "0"},
                                     {"ENGINE", "Engine", engineName()}});
    info.setState(VELNOR_STATE_OK);
    device_.replace(std::move(info));

    related_.add(handler(&SolverAgent::onRelatedAgents));

    // Added without items just to attach its handler; discoverIndex(), called at the end, replaces
    // it with the list of sets or databases.
    Property useIndex = Property::switches(name, contract::kPlatesolverUseIndex, kGroup,
                                           setup_.astap ? "Star database" : "Index sets", VELNOR_PERM_RW,
                                           setup_.astap ? VELNOR_RULE_ONE_OF_MANY : VELNOR_RULE_ANY_OF_MANY, {});
    useIndex.setState(VELNOR_STATE_OK);
    device_.add(std::move(useIndex), handler(&SolverAgent::onUseIndex));

    // With a limit of 0 the range of PARITY shrinks to the single value 0, so an ASTAP agent
    // accepts no parity hint.
    const double parityLimit = setup_.astap ? 0 : 1;
    Property hints = Property::numbers(name, contract::kPlatesolverHints, kGroup, "Hints", VELNOR_PERM_RW,
                                       {{"RA", "RA (h)", "%010.6m", 0, 24, 0, 0},
                                        {"DEC", "Dec (°)", "%010.6m", -90, 90, 0, 0},
                                        {"SCALE", "Scale (°/px)", "%g", 0, 10, 0, 0},
                                        {"DEPTH", "Depth", "%.0f", 0, 1000, 1, 0},
                                        {"PARITY", "Parity", "%.0f", -parityLimit, parityLimit, 1, 0},
                                        {"RADIUS", "Radius (°, 0 blind)", "%g", 0, 180, 0, 0},
                                        {"DOWNSAMPLE", "Downsample", "%.0f", 0, 16, 1, 0},
                                        {"CPULIMIT", "CPU limit (s, 0 = 60)", "%.0f", 0, 3600, 1, 0}});
    // Stored values go in after the defaults and before the property is added, so clients see the
    // remembered hints from the first definition on.
    numbersFromJson(hints, config_->object("hints"));
    hints.setState(VELNOR_STATE_OK);
    device_.add(std::move(hints), handler(&SolverAgent::onHints));

    // The mode is not stored: a restarted agent begins with "DISABLED" and does not move or sync a
    // mount because of a choice from an earlier run.
    Property mode = Property::switches(name, contract::kPlatesolverSync, kGroup, "Mode", VELNOR_PERM_RW,
                                       VELNOR_RULE_ONE_OF_MANY,
                                       {{"DISABLED", "Solve only", true},
                                        {"SYNC", "Sync", false},
                                        {"CENTER", "Center", false},
                                        {"CALCULATE_PA_ERROR", "Calculate polar error", false},
                                        {"RECALCULATE_PA_ERROR", "Recalculate polar error", false}});
    mode.setState(VELNOR_STATE_OK);
    device_.add(std::move(mode), handler(&SolverAgent::onMode));

    Property image = Property::blobs(name, contract::kPlatesolverImage, kGroup, "Image", VELNOR_PERM_RW,
                                     {{"IMAGE", "Image", ""}});
    image.setState(VELNOR_STATE_IDLE);
    device_.add(std::move(image), handler(&SolverAgent::onImage));

    Property wcs = Property::numbers(name, contract::kPlatesolverWcs, kGroup, "Solution", VELNOR_PERM_RO,
                                     {{"RA", "RA (h, J2000)", "%010.6m", 0, 24, 0, 0},
                                      {"DEC", "Dec (°, J2000)", "%010.6m", -90, 90, 0, 0},
                                      {"ANGLE", "Angle (°)", "%.2f", -360, 360, 0, 0},
                                      {"SCALE", "Scale (°/px)", "%g", 0, 10, 0, 0},
                                      {"PARITY", "Parity", "%.0f", -1, 1, 1, 0},
                                      {"INDEX", "Index", "%.0f", 0, 1e9, 1, 0}});
    wcs.setState(VELNOR_STATE_IDLE);
    device_.add(std::move(wcs));

    Property abort = Property::switches(name, contract::kPlatesolverAbort, kGroup, "Abort", VELNOR_PERM_RW,
                                        VELNOR_RULE_AT_MOST_ONE, {{"ABORT", "Abort", false}});
    abort.setState(VELNOR_STATE_OK);
    device_.add(std::move(abort), handler(&SolverAgent::onAbort));

    Property pa = Property::numbers(name, contract::kPlatesolverPaSettings, "Polar alignment",
                                    "Polar alignment settings", VELNOR_PERM_RW,
                                    {{"HA_MOVE", "Hour angle move (°)", "%.1f", -90, 90, 1, 30},
                                     {"EXPOSURE", "Exposure (s)", "%.2f", 0, 3600, 0, 2},
                                     {"COMPENSATE_REFRACTION", "Compensate refraction", "%.0f", 0, 1, 1, 0}});
    numbersFromJson(pa, config_->object("paSettings"));
    pa.setState(VELNOR_STATE_OK);
    // The key names the entry in the configuration and must be the same one read by
    // numbersFromJson() above, or the settings would be saved but not come back.
    device_.add(std::move(pa), [this](Property &p, const Write &w) { return onStoredNumbers(p, w, "paSettings"); });

    Property paState = Property::numbers(name, contract::kPlatesolverPaState, "Polar alignment",
                                         "Polar alignment state", VELNOR_PERM_RO,
                                         {{"STATE", "State", "%.0f", 0, 7, 1, 0},
                                          {"ALT_POLAR_ERROR", "Altitude error (°)", "%.4f", -90, 90, 0, 0},
                                          {"AZ_POLAR_ERROR", "Azimuth error (°)", "%.4f", -180, 180, 0, 0},
                                          {"ALT_CORRECTION_UP", "Raise the axis", "%.0f", 0, 1, 1, 0},
                                          {"AZ_CORRECTION_CW", "Turn the axis clockwise", "%.0f", 0, 1, 1, 0}});
    paState.setState(VELNOR_STATE_IDLE);
    device_.add(std::move(paState));

    Property centering = Property::numbers(
            name, contract::kPlatesolverCentering, kGroup, "Centring", VELNOR_PERM_RW,
            {{"TOLERANCE", "Tolerance (″)", "%.1f", 0.1, 3600, 0, 30}, {"ATTEMPTS", "Attempts", "%.0f", 1, 20, 1, 3}});
    numbersFromJson(centering, config_->object("centering"));
    centering.setState(VELNOR_STATE_OK);
    device_.add(std::move(centering),
                [this](Property &p, const Write &w) { return onStoredNumbers(p, w, "centering"); });

    // The same default as in indexFolders(), so that the property shows the folders that are
    // really searched. A change to one has to be made in the other.
    const QString defaultFolders =
            setup_.astap ? QString() : QStringLiteral("/usr/share/astrometry:") + agentDataBase() + "/astrometry";
    const QString folders = config_->text(setup_.astap ? "database" : "folders", defaultFolders);
    Property folder = Property::texts(name, setup_.folderProperty, kGroup, setup_.folderLabel, VELNOR_PERM_RW,
                                      {{setup_.folderItem, setup_.folderLabel, folders.toStdString()}});
    folder.setState(VELNOR_STATE_OK);
    device_.add(std::move(folder), handler(&SolverAgent::onFolders));

    // Last, because it replaces the empty index property added above and reads the configuration
    // for the folders and the stored choice.
    discoverIndex();
}

Answer SolverAgent::onHints(Property &property, const Write &write)
{
    strand_.assertCurrent("SolverAgent::onHints");
    const std::string range = checkRanges(property, write);
    if (!range.empty())
        return Answer::refuse(range);
    velnor::solver::SolveHints hints;
    // A write may carry only some of the items. The others are taken from the property, so the
    // check sees the hints as they would stand after the write.
    auto value = [&](const char *item) {
        const Write::Item *written = write.item(item);
        return written ? written->number : property.value(item);
    };
    hints.raHours = value("RA");
    hints.decDeg = value("DEC");
    hints.scaleDegPerPixel = value("SCALE");
    hints.depth = value("DEPTH");
    hints.parity = value("PARITY");
    hints.radiusDeg = value("RADIUS");
    hints.downsample = value("DOWNSAMPLE");
    hints.cpuLimitSeconds = value("CPULIMIT");
    // The property's range and checkHints() both admit 24 itself, which is the same direction as 0
    // h. Here the upper end is shut out: 23.999 passes, 24 is refused.
    if (hints.raHours >= 24)
        return Answer::refuse("RA (h) must lie below 24");
    // Besides the ranges, this turns away fractions in the whole-number hints, for example a DEPTH
    // of 2.5.
    if (const auto bad = velnor::solver::checkHints(hints))
        return Answer::refuse(bad->toStdString());
    // Applied only after every check has passed, so a refused write leaves both the property and
    // the stored hints as they were.
    applyWrite(property, write);
    config_->setValue("hints", numbersToJson(property));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer SolverAgent::onStoredNumbers(Property &property, const Write &write, const char *key)
{
    // Shared by the polar alignment and the centring settings, which differ only in the key they
    // are stored under. A value out of range refuses the whole write before anything is changed.
    strand_.assertCurrent("SolverAgent::onStoredNumbers");
    const std::string range = checkRanges(property, write);
    if (!range.empty())
        return Answer::refuse(range);
    applyWrite(property, write);
    config_->setValue(key, numbersToJson(property));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer SolverAgent::onMode(Property &property, const Write &write)
{
    strand_.assertCurrent("SolverAgent::onMode");
    // Choosing a mode starts nothing by itself. startSolve() notes the mode when the next solve
    // begins, solveEnded() acts on it, and the property then goes back to "DISABLED".
    applyWrite(property, write);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer SolverAgent::onImage(Property &property, const Write &write)
{
    strand_.assertCurrent("SolverAgent::onImage");
    const Write::Item *image = write.item("IMAGE");
    if (!image)
        return Answer::refuse("No \"IMAGE\" in the upload");
    // An upload would take the place of the procedure's own solve, whose answer the procedure is
    // waiting for. A plain solve may be replaced: its answer is then dropped by its serial.
    if (procedures_->running())
        return Answer::refuse("A procedure is running: abort it first");
    property.setState(VELNOR_STATE_OK);
    // Accepting means only that the upload was taken. Whether it solves, or could be started at
    // all, is told later through the solution property.
    startSolve(QByteArray::fromStdString(image->bytes), image->format, "upload");
    return Answer::accept();
}

Answer SolverAgent::onAbort(Property &property, const Write &)
{
    strand_.assertCurrent("SolverAgent::onAbort");
    // The switch works as a push button and is put back at once. An abort with nothing running is
    // accepted too.
    property.setOn("ABORT", false);
    property.setState(VELNOR_STATE_OK);
    // A running procedure is aborted as a whole, since stopping only its solve would leave it
    // going. For a plain solve the engine is told, and its answer still arrives through
    // solveEnded().
    if (procedures_->running())
        procedures_->abort();
    else if (solving_)
        engine_->abort();
    return Answer::accept();
}

Answer SolverAgent::onFolders(Property &property, const Write &write)
{
    strand_.assertCurrent("SolverAgent::onFolders");
    const Write::Item *item = write.item(setup_.folderItem);
    if (!item)
        return Answer::refuse(std::string("No \"") + setup_.folderItem + "\" in the write");
    const QString value = QString::fromStdString(item->text).trimmed();
    // An ASTAP value is one path, so a colon in it is kept as part of the name. For the other
    // agent "/a:/b" becomes two folders.
    const QStringList folders = setup_.astap ? (value.isEmpty() ? QStringList() : QStringList{value})
                                             : value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // All folders are tested before anything is stored, so one missing folder refuses the whole
    // list. An empty value has nothing to test and clears the setting.
    for (const QString &folder : folders)
        if (!velnor::solver::isExistingFolder(folder))
            return Answer::refuse(QStringLiteral("\"%1\" is not an existing folder").arg(folder).toStdString());
    property.setText(setup_.folderItem, value.toStdString());
    config_->setValue(setup_.astap ? "database" : "folders", value);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    // Must follow the change to the configuration, because discoverIndex() and engineName() read
    // the folders from there and not from the property.
    discoverIndex();
    if (Property *info = device_.find(kInfo)) {
        info->setText("ENGINE", engineName());
        device_.update(*info);
    }
    if (setup_.astap && value.isEmpty())
        device_.sendMessage(kNoDatabaseMessage);
    return Answer::accept();
}

Answer SolverAgent::onUseIndex(Property &property, const Write &write)
{
    strand_.assertCurrent("SolverAgent::onUseIndex");
    applyWrite(property, write);
    if (setup_.astap) {
        config_->setValue("useIndex", QString::fromStdString(property.onItem()));
    } else {
        // The sets switched off are remembered, so that sets found later start on.
        QJsonArray off = config_->array("indexOff");
        // Only sets found now are touched; a name stored for a set that is absent at the moment
        // stays, so the set is still off when its folder returns. With "a" and "b" stored as off,
        // and "b" (on) and "c" (off) present, the list becomes "a", "c".
        for (const std::string &name : indexNames_) {
            const QString set = QString::fromStdString(name);
            const bool isOn = property.isOn(name.c_str());
            QJsonArray next;
            // Copying the list without this set first keeps a name from being entered twice when a
            // set that is already off is written as off again.
            for (const QJsonValue &v : off)
                if (v.toString() != set)
                    next.append(v);
            if (!isOn)
                next.append(set);
            off = next;
        }
        config_->setValue("indexOff", off);
    }
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// ---- Index sets ------------------------------------------------------------------------------------

void SolverAgent::discoverIndex()
{
    // indexNames_ and indexFiles_ run in parallel: entry i of one belongs to entry i of the other,
    // as chosenIndexFiles() relies on. They are cleared together, and each name pushed needs
    // exactly one file list.
    indexNames_.clear();
    indexFiles_.clear();
    std::vector<SwitchItem> items;
    const QString database = astapDatabase();
    if (setup_.astap) {
        for (const std::string &db : astapDatabasesIn(database)) {
            indexNames_.push_back(db);
            // A database has no index files, but the empty entry keeps the two lists the same
            // length.
            indexFiles_.push_back({});
        }
        if (indexNames_.empty()) {
            // No database: solve-field with every index set found in the default folders.
            indexNames_.push_back(kSolveFieldItem);
            QStringList files;
            // Every set found is merged into one list, since the ASTAP agent offers no choice
            // among index sets.
            for (const auto &set : velnor::solver::groupIndexSets(velnor::solver::findIndexFiles(indexFolders())))
                files += set.files;
            indexFiles_.push_back(files);
        }
        const std::string stored = config_->text("useIndex", QString()).toStdString();
        const bool known = std::find(indexNames_.begin(), indexNames_.end(), stored) != indexNames_.end();
        // When the stored choice is gone, the first item is switched on, as items is empty only at
        // that moment. With "D50" stored but only D05 and D20 found, D05 comes on; a one-of-many
        // list thus has exactly one item on.
        for (const std::string &n : indexNames_)
            items.push_back({n, n == kSolveFieldItem ? "solve-field" : n, known ? n == stored : items.empty()});
    } else {
        const QJsonArray off = config_->array("indexOff");
        for (const auto &set : velnor::solver::groupIndexSets(velnor::solver::findIndexFiles(indexFolders()))) {
            const std::string n = set.name.toStdString();
            indexNames_.push_back(n);
            indexFiles_.push_back(set.files);
            const QString label = indexLabel(set.name) + QStringLiteral(" ") + arcminutes(set.quadLowArcmin) +
                                  QStringLiteral("–") + arcminutes(set.quadHighArcmin);
            // On unless remembered as off, so a set seen for the first time takes part at once.
            items.push_back({n, label.toStdString(), !off.contains(set.name)});
        }
    }
    Property useIndex = Property::switches(setup_.deviceName, contract::kPlatesolverUseIndex, kGroup,
                                           setup_.astap ? "Star database" : "Index sets", VELNOR_PERM_RW,
                                           setup_.astap ? VELNOR_RULE_ONE_OF_MANY : VELNOR_RULE_ANY_OF_MANY, items);
    useIndex.setState(VELNOR_STATE_OK);
    device_.replace(std::move(useIndex));
}

QStringList SolverAgent::chosenIndexFiles() const
{
    QStringList files;
    // The cast is there because find() cannot be called on a const device; the property is only
    // read.
    Property *useIndex = const_cast<AgentDevice &>(device_).find(contract::kPlatesolverUseIndex);
    for (size_t i = 0; i < indexNames_.size(); ++i)
        if (setup_.astap || (useIndex && useIndex->isOn(indexNames_[i].c_str())))
            files += indexFiles_[i];
    return files;
}

// ---- Solving -----------------------------------------------------------------------------------------

void SolverAgent::startSolve(QByteArray bytes, const std::string &format, const std::string &source,
                             const velnor::solver::Equatorial *centre)
{
    // Puts the request together from the hints as they stand now, picks the engine and starts it
    // without waiting. On return solving_ tells whether a solve was started, which
    // startProcedureSolve() depends on.
    strand_.assertCurrent("SolverAgent::startSolve");
    Property *hintsProperty = device_.find(contract::kPlatesolverHints);
    Property *modeProperty = device_.find(contract::kPlatesolverSync);
    velnor::solver::SolveRequest request;
    request.bytes = std::move(bytes);
    request.format = QString::fromStdString(format);
    velnor::solver::SolveHints &hints = request.hints;
    hints.raHours = hintsProperty->value("RA");
    hints.decDeg = hintsProperty->value("DEC");
    hints.scaleDegPerPixel = hintsProperty->value("SCALE");
    hints.depth = hintsProperty->value("DEPTH");
    hints.parity = hintsProperty->value("PARITY");
    hints.radiusDeg = hintsProperty->value("RADIUS");
    hints.downsample = hintsProperty->value("DOWNSAMPLE");
    hints.cpuLimitSeconds = hintsProperty->value("CPULIMIT");
    // A centre given by a procedure replaces the RA and DEC hints only when a search radius is
    // set. With radius 0 the solve is blind and has no use for a centre.
    if (centre && hints.radiusDeg > 0) {
        hints.raHours = centre->raHours;
        hints.decDeg = centre->decDeg;
    }
    const QString database = astapDatabase();
    if (!database.isEmpty()) {
        request.kind = velnor::solver::SolverKind::Astap;
        request.astapDatabase = database;
    } else {
        request.indexFiles = chosenIndexFiles();
        // Leaves before the serial and solving_ are touched, because no answer will come from the
        // engine. The mode is disarmed here since solveEnded() will not run to do it.
        if (request.indexFiles.isEmpty()) {
            resetMode();
            failWcs("No index files chosen (none found in the index folders, or every set is off)");
            return;
        }
    }
    // Noted at the start, so a mode chosen while this solve runs does not change what happens with
    // its result.
    solveMode_ = modeProperty->onItem();
    frameArrivedAt_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Read now because the bytes are moved into the engine with the request below. It holds
    // nothing when no time could be had from the header, and finishArmedMode() then goes by the
    // arrival time.
    frameMiddle_ = velnor::agents::fitsExposureMiddle(request.bytes);
    const uint64_t serial = ++serial_;
    solving_ = true;
    Property *wcs = device_.find(contract::kPlatesolverWcs);
    wcs->setState(VELNOR_STATE_BUSY);
    device_.update(*wcs, "Solving the " + source);
    // The callback may come on the engine's worker thread, so it touches no state: it copies the
    // result and posts it to the strand. The serial is captured by value and still names this
    // solve after serial_ has moved on.
    engine_->solve(std::move(request), [this, serial](const SolveResult &result) {
        strand_.post([this, serial, result] { solveEnded(serial, result); });
    });
}

void SolverAgent::solveEnded(uint64_t serial, const SolveResult &result)
{
    strand_.assertCurrent("SolverAgent::solveEnded");
    // With solve 7 replaced by solve 8, the answer to 7 is dropped here and solving_ stays true,
    // since 8 is still running. The serial test also covers an answer to 7 that was already posted
    // when 8 began.
    if (result.outcome == SolveOutcome::Replaced || serial != serial_)
        return; // a newer solve took its place and answers for it
    solving_ = false;
    // The procedure's solves bypass the armed mode and the solution property here; the procedure
    // alone decides what follows from them.
    if (serial == procedureSerial_) {
        procedures_->solved(result);
        return;
    }
    const std::string mode = solveMode_;
    solveMode_.clear();
    // Only a solved frame sets the chosen action going. After a failed, timed out or aborted solve
    // the mode is disarmed as well and has to be chosen again.
    if (result.outcome == SolveOutcome::Solved && !mode.empty() && mode != "DISABLED") {
        finishArmedMode(mode, result);
        return;
    }
    // The mode goes back first, so that a client that sees the answer sees the mode it leaves.
    resetMode();
    if (result.outcome != SolveOutcome::Solved)
        failWcs(result.message.toStdString());
    else
        publishSolution(result);
}

void SolverAgent::finishArmedMode(const std::string &mode, const SolveResult &result)
{
    resetMode();
    // The middle of the frame's exposure, from its header; else it ended as the frame arrived,
    // when its solve started.
    const double exposure = procedures_->previewExposure() > 0
                                    ? procedures_->previewExposure()
                                    : device_.find(contract::kPlatesolverPaSettings)->value("EXPOSURE");
    // Without a time from the header, a 10 s frame that arrived at second 1000 is taken to have
    // its middle at 995. The time matters for polar alignment, where the sky turns between frames.
    procedures_->start(mode, result, frameMiddle_.value_or(frameArrivedAt_ - exposure / 2));
}

void SolverAgent::startProcedureSolve(QByteArray bytes, const std::string &format,
                                      const velnor::solver::Equatorial *centre)
{
    strand_.assertCurrent("SolverAgent::startProcedureSolve");
    startSolve(std::move(bytes), format, "frame taken for the procedure", centre);
    // Setting the serial after the start is early enough: the answer is posted to the strand,
    // which is busy with this call, so solveEnded() cannot run before it.
    if (solving_) {
        procedureSerial_ = serial_;
    } else {
        // No answer will come from the engine, so the procedure gets a failure made here, with the
        // default outcome Failed. solved() is therefore called before this method returns, and the
        // caller must be ready for that.
        SolveResult failed;
        failed.message = QStringLiteral("No index files chosen");
        procedures_->solved(failed);
    }
}

void SolverAgent::abortProcedureSolve()
{
    strand_.assertCurrent("SolverAgent::abortProcedureSolve");
    // The serial test keeps the procedure from stopping a solve that is not its own. The aborted
    // solve still answers, and solveEnded() passes that on to the procedure.
    if (solving_ && serial_ == procedureSerial_)
        engine_->abort();
}

void SolverAgent::publishSolution(const SolveResult &result)
{
    Property *wcs = device_.find(contract::kPlatesolverWcs);
    // All values and the state are set before the single update, so a client does not see a mix of
    // the old and the new solution. INDEX is 0 when the solving index is unknown, as with ASTAP.
    wcs->setValue("RA", result.raHours);
    wcs->setValue("DEC", result.decDeg);
    wcs->setValue("ANGLE", result.angleDeg);
    wcs->setValue("SCALE", result.scaleDegPerPixel);
    wcs->setValue("PARITY", result.parity);
    wcs->setValue("INDEX", result.indexId);
    wcs->setState(VELNOR_STATE_OK);
    device_.update(*wcs);
}

void SolverAgent::failWcs(const std::string &message)
{
    Property *wcs = device_.find(contract::kPlatesolverWcs);
    // Only the state changes. The numbers of an earlier solution stay in the property, so a client
    // must go by the state and not by the values.
    wcs->setState(VELNOR_STATE_ALERT);
    device_.update(*wcs, message);
}

void SolverAgent::resetMode()
{
    Property *mode = device_.find(contract::kPlatesolverSync);
    // Already disarmed is the usual case, and returning here spares clients an update that changes
    // nothing.
    if (mode->isOn("DISABLED"))
        return;
    mode->setOn("DISABLED");
    mode->setState(VELNOR_STATE_OK);
    device_.update(*mode);
}

// ---- Related agents and their frames -------------------------------------------------------------------

void SolverAgent::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("SolverAgent::propertyDefined");
    // An agent's "INFO" property serves as the sign that the agent is there; its deletion, in
    // propertyDeleted(), as the sign that it is gone.
    if (property.name == "INFO" && (isImagerAgentName(device.name) || isMountAgentName(device.name)))
        agentSeen(device.name, true);
    // An imager can be chosen before its upload mode is defined, and followImager() could not
    // check the mode then, so it looks again now.
    if (device.name == followed_ && property.name == "CCD_UPLOAD_MODE")
        followImager();
}

void SolverAgent::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                                  const std::string &message)
{
    strand_.assertCurrent("SolverAgent::propertyUpdated");
    // The procedures see each update from each device, before the filter below, since they also
    // wait on devices other than the followed imager.
    procedures_->busUpdate(device, property, message);
    if (device.name != followed_)
        return;
    if (property.name == "CCD_IMAGE")
        imagerFrame(device, property);
    else if (property.name == "CCD_UPLOAD_MODE")
        followImager();
}

void SolverAgent::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("SolverAgent::propertyDeleted");
    procedures_->busDeleted(device, property);
    if (property.name == "INFO")
        agentSeen(device.name, false);
}

void SolverAgent::agentSeen(const std::string &agent, bool present)
{
    strand_.assertCurrent("SolverAgent::agentSeen");
    // Without a change to the list there is nothing to publish or follow anew. With one, the
    // chosen imager may have come or gone, so following is worked out again after the list went
    // out.
    if (!related_.seen(agent, present))
        return;
    related_.publish();
    followImager();
}

Answer SolverAgent::onRelatedAgents(Property &property, const Write &write)
{
    strand_.assertCurrent("SolverAgent::onRelatedAgents");
    // Any of its own items is taken; at most one imager agent and one mount agent stay on.
    applyOnePerKind(property, write, isImagerAgentName);
    QJsonArray mounts;
    for (int i = 0; i < property.record()->count; ++i) {
        const velnor_item &item = property.record()->items[i];
        // Only mount agents are remembered. The constructor's callback reads this list when a
        // mount agent turns up that is not yet in the list, and switches it on again.
        if (item.sw.value && isMountAgentName(item.name))
            mounts.append(QString::fromUtf8(item.name));
    }
    config_->setValue("relatedAgents", mounts);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    // Told after this answer: the list's update goes out first.
    strand_.post([this] { followImager(); });
    return Answer::accept();
}

std::string SolverAgent::relatedImager() const
{
    return related_.chosen(isImagerAgentName);
}

void SolverAgent::followImager()
{
    strand_.assertCurrent("SolverAgent::followImager");
    const std::string imager = relatedImager();
    // Compared before followed_ is overwritten. An imager that leaves and comes back counts as
    // changed both times, as followed_ is empty in between, so its image data is asked for again.
    const bool changed = imager != followed_;
    followed_ = imager;
    if (imager.empty())
        return;
    // Asked for once per newly followed imager, though this method also runs at every update of
    // the upload mode.
    if (changed)
        bus_->enableBlobs(imager, "CCD_IMAGE");
    const DeviceSnapshot *device = bus_->device(imager);
    // Either the device or its property may not be defined yet. That is no failure:
    // propertyDefined() calls here again when the upload mode appears.
    const PropertySnapshot *mode = device ? device->property("CCD_UPLOAD_MODE") : nullptr;
    if (mode && mode->onItem() == "LOCAL")
        failWcs(imager + " keeps its frames on its own disk (upload mode \"LOCAL\"): choose \"CLIENT\" or \"BOTH\" " +
                "there to solve them");
}

void SolverAgent::imagerFrame(const DeviceSnapshot &, const PropertySnapshot &image)
{
    strand_.assertCurrent("SolverAgent::imagerFrame");
    // Only finished single frames are solved: a state other than OK and stream frames are passed
    // over.
    if (image.state != VELNOR_STATE_OK || image.stream)
        return;
    const ItemSnapshot *frame = nullptr;
    // There is no break, so of several items with data the last one is used. Items without data
    // are ignored.
    for (const ItemSnapshot &item : image.items)
        if (item.bytes && !item.bytes->empty())
            frame = &item;
    if (!frame)
        return;
    // A procedure waiting for a frame comes first; the frame goes to it alone and does not start a
    // solve of the ordinary kind.
    if (procedures_->wantsFrame()) {
        procedures_->frame(
                QByteArray(reinterpret_cast<const char *>(frame->bytes->data()), qsizetype(frame->bytes->size())),
                frame->blobFormat);
        return;
    }
    if (solving_ || procedures_->running())
        return; // skipped, never queued: the running solve answers first
    // This constructor makes a deep copy, so the request owns its bytes and does not depend on how
    // long the bus keeps the snapshot.
    QByteArray bytes(reinterpret_cast<const char *>(frame->bytes->data()), qsizetype(frame->bytes->size()));
    startSolve(std::move(bytes), frame->blobFormat, "frame of " + followed_);
}

} // namespace velnor::agents::solver
