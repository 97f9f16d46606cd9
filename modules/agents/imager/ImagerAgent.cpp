/*
 * Serves the imager agent's device on the bus: it defines the properties, answers clients' writes
 * and mirrors the chosen camera, focuser and shutter under its own name. Writes that start, pause
 * or abort a process go on to runner_, which gets the camera's frames during a run; outside a run
 * cameraFrame() stores or publishes them. Disk work is queued on worker_ and its outcome is posted
 * back to strand_, where the properties are changed. Settings live in config_ and are read back as
 * properties are defined. prepare() has to come before defineProperties(), which already uses
 * storage_.
 */
#include "modules/agents/imager/ImagerAgent.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "contract/MountNames.h"
#include "image/Parallel.h"
#include "libvelnor/src/indi/IndiTables.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <stop_token>

#include <zlib.h>

namespace velnor::agents::imager {

using velnor::devices::NumberItem;
using velnor::devices::Property;
using velnor::devices::SwitchItem;
using velnor::devices::TextItem;

namespace {

// The button that stands as item 0 of the file list; the files follow it, which is why
// publishFileList() compares names from item 1.
constexpr const char *kRefresh = "REFRESH";
constexpr const char *kRefusedWhileRunning = "refused while a process runs";

// Camera properties a client may not change while a run uses the camera.
const char *const kLockedWhileRunning[] = {"CCD_EXPOSURE", "CCD_STREAMING",  "CCD_FRAME",       "CCD_BIN",
                                           "CCD_MODE",     "CCD_FRAME_TYPE", "CCD_IMAGE_FORMAT"};
// Camera settings written again when the camera comes back during a run.
const char *const kReappliedSettings[] = {"CCD_IMAGE_FORMAT", "CCD_FRAME_TYPE", "CCD_MODE",          "CCD_BIN",
                                          "CCD_GAIN",         "CCD_OFFSET",     "CCD_JPEG_SETTINGS", "CCD_FRAME"};
// Focuser moves a client may not make while a run uses the focuser.
const char *const kFocuserMoves[] = {"FOCUSER_POSITION", "FOCUSER_STEPS", "FOCUSER_DIRECTION"};

bool isOneOf(const std::string &name, const auto &names)
{
    return std::any_of(std::begin(names), std::end(names), [&](const char *n) { return name == n; });
}
constexpr const char *kDefaultPrefix = "IMG_XXX";

// Paired by index with kBreakpointLabels in addCatalogue(), so both arrays need the same length
// and order. breakpointSet() looks items up by breakpointName(), which has to give these same
// names, and the saved settings use them as keys.
const char *const kBreakpoints[] = {"PRE_BATCH", "PRE_CAPTURE", "POST_CAPTURE",
                                    "PRE_DELAY", "POST_DELAY",  "POST_BATCH"};
const char *const kBreakpointLabels[] = {"Before a batch", "Before a capture", "After a capture",
                                         "Before a delay", "After a delay",    "After a batch"};

// The batch values and focus steps: name, label, format, min, max, step, default.
constexpr NumberItem kBatchItems[] = {
        {"EXPOSURE", "Exposure (s)", "%.3f", 0, 3600, 0.001, 1},
        {"DELAY", "Delay (s)", "%.1f", 0, 3600, 0.1, 0},
        {"COUNT", "Count", "%.0f", 1, 100000, 1, 1},
};
constexpr NumberItem kFocusItems[] = {
        {"INITIAL", "Initial step", "%.0f", 1, 10000, 1, 100},
        {"FINAL", "Final step", "%.0f", 1, 1000, 1, 20},
        {"BACKLASH", "Backlash", "%.0f", 0, 10000, 1, 0},
        {"BACKLASH_OVERSHOOT_FACTOR", "Backlash overshoot", "%.1f", 1, 3, 0.1, 1},
        {"REPEAT", "Repeat", "%.0f", 0, 10, 1, 0},
        {"DELAY", "Delay (s)", "%.0f", 0, 600, 1, 0},
};

// Compression suffixes that belong to the extension before them (".fits.gz").
bool isCompressionSuffix(const std::string &segment)
{
    static const char *const suffixes[] = {"gz", "fz", "z", "bz2", "xz", "zst"};
    // Compared in lower case, so "GZ" matches as well. The segment comes without its dot.
    std::string lower = segment;
    // The parameter is unsigned because std::tolower() is undefined for negative values, which a
    // plain char can hold in a UTF-8 name.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(suffixes), std::end(suffixes), [&](const char *s) { return lower == s; });
}

QJsonObject switchesToJson(const Property &property)
{
    QJsonObject values;
    const velnor_property *record = property.record();
    for (int i = 0; i < record->count; ++i)
        values.insert(record->items[i].name, record->items[i].sw.value);
    return values;
}

// Items the object lacks, or holds as something other than a bool, keep the value they were
// defined with, and entries without a matching item are ignored. Settings saved for a different
// set of switches therefore still load.
void switchesFromJson(Property &property, const QJsonObject &values)
{
    velnor_property *record = property.record();
    for (int i = 0; i < record->count; ++i) {
        const QJsonValue value = values.value(record->items[i].name);
        if (value.isBool())
            record->items[i].sw.value = value.toBool();
    }
}

// `first` skips leading items: publishFileList() passes 1 to leave out the refresh button.
std::vector<std::string> itemNames(const Property &property, int first)
{
    std::vector<std::string> names;
    const velnor_property *record = property.record();
    for (int i = first; i < record->count; ++i)
        names.emplace_back(record->items[i].name);
    return names;
}

} // namespace

// Returns the extension with its dot, and keeps a compression suffix together with the extension
// before it: "m31.fits.gz" gives ".fits.gz" and "m31.fits" gives ".fits". A name without a dot,
// with its only dot in front, or ending in a dot gives an empty string.
std::string formatOfFileName(const std::string &name)
{
    const size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0 || last + 1 == name.size())
        return {};
    size_t from = last;
    if (isCompressionSuffix(name.substr(last + 1))) {
        // The extension before the suffix counts only with a name in front of it and text of its
        // own: ".fits.gz" and "a..gz" both give ".gz".
        const size_t before = name.rfind('.', last - 1);
        if (before != std::string::npos && before > 0 && before + 1 < last)
            from = before;
    }
    return name.substr(from);
}

ImagerAgent::ImagerAgent()
    : AgentBase({.deviceName = deviceName,
                 .version = version,
                 .dataName = "imager",
                 .lines = LineStyle::Plain,
                 .drainSeconds = 0})
    , runner_(std::make_unique<CaptureRunner>(strand_, static_cast<ProcessHost &>(*this)))
    // Each agent comes back on or off as it was last written, by name.
    , related_(device_, "Main", [this](const std::string &agent, const Property *) {
        // An agent without an entry in the settings starts switched off.
        return config_->object("relatedAgents").value(QString::fromStdString(agent)).toBool(false);
    })
{}

ImagerAgent::~ImagerAgent()
{
    // Called here and not left to the base destructor, where virtual calls no longer reach this
    // class and its members are already gone.
    shutdown();
}

void ImagerAgent::prepare()
{
    const std::string data = dataFolder().toStdString();
    storage_ = std::make_unique<Storage>(data, data + "/images");
    worker_ = std::make_unique<StorageWorker>();
}

// Restores the saved folder and prefix before the catalogue is added, because the local storage
// property shows both. A value that cannot be used leaves a warning in startWarnings_, which
// announce() sends later, and does not stop the start.
void ImagerAgent::defineProperties()
{
    strand_.assertCurrent("ImagerAgent::defineProperties");
    const QString dir = config_->text("dir", {});
    if (!dir.isEmpty()) {
        // The same flag value onLocalMode() passes for a client on this machine, so a folder
        // chosen there can be opened again at the next start.
        const Status status = storage_->setDir(dir.toStdString(), false);
        if (!status.ok())
            startWarnings_.push_back("Warning: the storage folder is the default one again: " + status.error);
    }
    // A PREFIX saved by an older version may make names the list cannot hold.
    const std::string saved = config_->text("prefix", kDefaultPrefix).toStdString();
    if (const std::string problem = prefixProblem(saved); !problem.empty()) {
        startWarnings_.push_back("Warning: PREFIX is " + std::string(kDefaultPrefix) + " again: " + problem);
        // The setting itself is replaced, since addCatalogue() reads "prefix" from config_ again.
        config_->setValue("prefix", QString(kDefaultPrefix));
    }
    addCatalogue();
}

void ImagerAgent::announce(const std::string &settingsWarning)
{
    for (const std::string &text : startWarnings_)
        warn(text);
    // Emptied so that a further announce() does not repeat the warnings of the start.
    startWarnings_.clear();
    AgentBase::announce(settingsWarning);
}

void ImagerAgent::tearDown()
{
    // The run is aborted first. The mirrors, lists and devices let go of the bus while the device
    // is still attached; then the strand stops: what the storage worker posts back afterwards is
    // dropped.
    if (autofocus_)
        autofocus_->stayAtAbort();
    if (runner_->runs())
        runner_->abort("Aborted: the agent is shutting down");
    wheel_.reset();
    camera_.reset();
    aux_.reset();
    focuserDevice_.reset();
    cameraMirror_.reset();
    focuserMirror_.reset();
    auxMirror_.reset();
    cameraRole_.reset();
    wheelRole_.reset();
    focuserRole_.reset();
    auxRole_.reset();
    // The bus was given a plain pointer to the watch, so it has to let go before the object is
    // freed.
    if (bus_ && agentWatch_)
        bus_->removeListener(agentWatch_.get());
    agentWatch_.reset();
}

void ImagerAgent::stopWorkers()
{
    // The worker finishes the files in flight.
    if (worker_)
        worker_->stop();
    if (autofocus_)
        autofocus_->stop();
    waitForImageThreadsIdle();
}

// ---- The catalogue --------------------------------------------------------------------------

void ImagerAgent::addCatalogue()
{
    // Adds the properties that exist with or without a camera; those that need one come from
    // addProcessProperties(). Saved values are put into a property before it is added, so its
    // first definition already shows them.
    strand_.assertCurrent("ImagerAgent::addCatalogue");
    const std::string name = deviceName;
    // Binds a member function to this agent as the callable device_.add() takes. It captures
    // `this`, so the handlers must not be called once the agent is gone.
    auto handler = [this](Answer (ImagerAgent::*method)(Property &, const Write &)) {
        return [this, method](Property &p, const Write &w) {
            return (this->*method)(p, w);
        };
    };

    // The device lists come first; the related agents follow them.
    addDeviceLists();
    related_.add(handler(&ImagerAgent::onRelatedAgents));

    Property upload = Property::switches(
            name, contract::kCcdUploadMode, "Storage", "Upload", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
            {{"CLIENT", "Client", true}, {"LOCAL", "Local", false}, {"BOTH", "Both", false}});
    // A saved mode that is not one of the three items leaves CLIENT on, as defined above.
    const QString mode = config_->text("uploadMode", "CLIENT");
    if (upload.item(mode.toUtf8().constData()))
        upload.setOn(mode.toUtf8().constData());
    upload.setState(VELNOR_STATE_OK);
    device_.add(std::move(upload), handler(&ImagerAgent::onUploadMode));

    // DIR comes from storage_ and not from the settings, so it shows the folder in use even when
    // the saved one was refused at the start.
    Property local = Property::texts(name, contract::kCcdLocalMode, "Storage", "Local storage", VELNOR_PERM_RW,
                                     {{"DIR", "Folder", storage_->dir()},
                                      {"PREFIX", "Prefix", config_->text("prefix", kDefaultPrefix).toStdString()}});
    local.setState(VELNOR_STATE_OK);
    device_.add(std::move(local), handler(&ImagerAgent::onLocalMode));

    // The selection is not saved: onSelection() only changes the property, so each start begins
    // with these defaults.
    Property selection = Property::numbers(name, contract::kImagerSelection, "Focus", "Selection", VELNOR_PERM_RW,
                                           {{"X", "X (px)", "%.2f", 0, 100000, 0.01, 0},
                                            {"Y", "Y (px)", "%.2f", 0, 100000, 0.01, 0},
                                            {"RADIUS", "Radius (px)", "%.0f", 1, 50, 1, 10}});
    selection.setState(VELNOR_STATE_OK);
    device_.add(std::move(selection), handler(&ImagerAgent::onSelection));

    Property files = Property::switches(name, contract::kImagerDownloadFiles, "Downloads", "Files", VELNOR_PERM_RW,
                                        VELNOR_RULE_AT_MOST_ONE, {{kRefresh, "Refresh", false}});
    files.setState(VELNOR_STATE_OK);
    device_.add(std::move(files), handler(&ImagerAgent::onDownloadFiles));
    // Forced, because with no stored files the comparison would find the list unchanged and
    // publish nothing.
    publishFileList(true);

    Property download = Property::texts(name, contract::kImagerDownloadFile, "Downloads", "Download", VELNOR_PERM_RW,
                                        {{"FILE", "File", ""}});
    // Download and delete share onFileRequest(), with the same checks and the same queue; only the
    // flag differs.
    device_.add(std::move(download),
                [this](Property &p, const Write &w) { return onFileRequest(p, w, /*remove=*/false); });
    device_.add(
            Property::blob(name, contract::kImagerDownloadImage, "Downloads", "Downloaded image", "IMAGE", "Image"));
    Property remove = Property::texts(name, contract::kImagerDeleteFile, "Downloads", "Delete", VELNOR_PERM_RW,
                                      {{"FILE", "File", ""}});
    device_.add(std::move(remove),
                [this](Property &p, const Write &w) { return onFileRequest(p, w, /*remove=*/true); });

    // Item 0 is the run list and the batches follow from item 1. The saved array has the same
    // order, so a new item put between them would shift the texts saved earlier.
    std::vector<TextItem> texts = {{"SEQUENCE", "Run list", ""}};
    for (int i = 1; i <= kSequenceBatches; ++i)
        texts.push_back({"BATCH_" + std::to_string(i), "Batch " + std::to_string(i), ""});
    const QJsonArray savedTexts = config_->array("sequence");
    // Copies as many entries as both sides have. A shorter saved array leaves the remaining texts
    // empty, surplus entries are ignored, and an entry that is no string is skipped without moving
    // the ones after it.
    for (size_t i = 0; i < texts.size() && i < size_t(savedTexts.size()); ++i)
        if (savedTexts.at(qsizetype(i)).isString())
            texts[i].value = savedTexts.at(qsizetype(i)).toString().toStdString();
    Property sequence = Property::texts(name, contract::kImagerSequence, "Sequence", "Sequence", VELNOR_PERM_RW, texts);
    sequence.setState(VELNOR_STATE_OK);
    device_.add(std::move(sequence), handler(&ImagerAgent::onSequence));

    Property condition =
            Property::switches(name, contract::kImagerResumeCondition, "Sequence", "Resume condition", VELNOR_PERM_RW,
                               VELNOR_RULE_ONE_OF_MANY, {{"TRIGGER", "Trigger", true}, {"BARRIER", "Barrier", false}});
    // Any other saved text keeps TRIGGER, the item that is on in the definition.
    if (config_->text("resumeCondition", "TRIGGER") == "BARRIER")
        condition.setOn("BARRIER");
    condition.setState(VELNOR_STATE_OK);
    device_.add(std::move(condition), handler(&ImagerAgent::onResumeCondition));

    std::vector<SwitchItem> points;
    for (size_t i = 0; i < std::size(kBreakpoints); ++i)
        points.push_back({kBreakpoints[i], kBreakpointLabels[i], false});
    Property breakpoint = Property::switches(name, contract::kImagerBreakpoint, "Sequence", "Breakpoints",
                                             VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, points);
    switchesFromJson(breakpoint, config_->object("breakpoints"));
    breakpoint.setState(VELNOR_STATE_OK);
    device_.add(std::move(breakpoint), handler(&ImagerAgent::onBreakpoint));

    // Read-only, hence no handler: showPausedAt() fills it in while a run is held at a breakpoint
    // and empties it afterwards.
    Property pausedAt =
            Property::texts(name, contract::kImagerPausedAt, "Sequence", "Paused at", VELNOR_PERM_RO,
                            {{"BREAKPOINT", "Breakpoint", ""}, {"BATCH", "Batch", ""}, {"FRAME", "Frame", ""}});
    pausedAt.setState(VELNOR_STATE_OK);
    device_.add(std::move(pausedAt));

    Property resume = Property::switches(name, contract::kImagerResume, "Sequence", "Resume", VELNOR_PERM_RW,
                                         VELNOR_RULE_AT_MOST_ONE, {{"RESUME", "Resume", false}});
    resume.setState(VELNOR_STATE_OK);
    device_.add(std::move(resume), handler(&ImagerAgent::onResume));
}

// Adds the properties that make sense only with a camera. The start property goes in first, and
// cameraSelected() takes its presence as the sign that the whole set is there, so a property added
// here must also be removed in removeProcessProperties().
void ImagerAgent::addProcessProperties()
{
    const std::string name = deviceName;
    auto handler = [this](Answer (ImagerAgent::*method)(Property &, const Write &)) {
        return [this, method](Property &p, const Write &w) {
            return (this->*method)(p, w);
        };
    };
    device_.add(Property::switches(name, contract::kStartProcess, "Process", "Start", VELNOR_PERM_RW,
                                   VELNOR_RULE_AT_MOST_ONE,
                                   {{"EXPOSURE", "Batch", false},
                                    {"STREAMING", "Streaming batch", false},
                                    {"FOCUSING", "Autofocus", false},
                                    {"SEQUENCE", "Sequence", false}}),
                handler(&ImagerAgent::onStart));

    Property pause = Property::switches(name, contract::kPauseProcess, "Process", "Pause", VELNOR_PERM_RW,
                                        VELNOR_RULE_ANY_OF_MANY, {{contract::kPauseItem, "Pause", false}});
    pause.setState(VELNOR_STATE_OK);
    device_.add(std::move(pause), handler(&ImagerAgent::onPause));

    Property abort = Property::switches(name, contract::kAbortProcess, "Process", "Abort", VELNOR_PERM_RW,
                                        VELNOR_RULE_AT_MOST_ONE, {{contract::kAbortItem, "Abort", false}});
    abort.setState(VELNOR_STATE_OK);
    device_.add(std::move(abort), handler(&ImagerAgent::onAbort));

    Property batch = Property::numbers(name, contract::kImagerBatch, "Process", "Batch", VELNOR_PERM_RW,
                                       {std::begin(kBatchItems), std::end(kBatchItems)});
    // Values saved by onBatch() take the place of the defaults in kBatchItems before clients see
    // the property.
    numbersFromJson(batch, config_->object("batch"));
    batch.setState(VELNOR_STATE_OK);
    device_.add(std::move(batch), handler(&ImagerAgent::onBatch));

    Property features =
            Property::switches(name, contract::kProcessFeatures, "Process", "Features", VELNOR_PERM_RW,
                               VELNOR_RULE_ANY_OF_MANY, {{"ENABLE_DITHERING", "Dither between frames", false}});
    switchesFromJson(features, config_->object("features"));
    features.setState(VELNOR_STATE_OK);
    device_.add(std::move(features), handler(&ImagerAgent::onFeatures));

    device_.add(Property::numbers(name, contract::kImagerStats, "Process", "Statistics", VELNOR_PERM_RO,
                                  {{"BATCH", "Batch", "%.0f", 0, 16, 1, 0},
                                   {"BATCHES", "Batches", "%.0f", 0, 16, 1, 0},
                                   {"FRAME", "Frame", "%.0f", 0, 100000, 1, 0},
                                   {"FRAMES", "Frames", "%.0f", 0, 100000, 1, 0},
                                   {"DELAY", "Delay (s)", "%.0f", 0, 3600, 1, 0},
                                   {"DITHERING", "Dithering (px)", "%.2f", 0, 1000, 0.01, 0},
                                   {"SAVED", "Saved", "%.0f", 0, 100000, 1, 0},
                                   {"FAILED", "Failed", "%.0f", 0, 100000, 1, 0},
                                   {"HFD", "HFD (px)", "%.2f", 0, 1000, 0.01, 0},
                                   {"FOCUS_POSITION", "Focus position", "%.0f", 0, 10000000, 1, 0}}));
}

// Undoes addProcessProperties() in reverse, so the start property, whose presence stands for the
// set, goes last. The autofocus properties are shown only beside this set and leave before it.
void ImagerAgent::removeProcessProperties()
{
    removeFocusProperties();
    for (const char *property : {contract::kImagerStats, contract::kProcessFeatures, contract::kImagerBatch,
                                 contract::kAbortProcess, contract::kPauseProcess, contract::kStartProcess})
        device_.remove(property);
}

void ImagerAgent::addFocusProperties()
{
    // Only for a focuser that reports where it is (the search moves it to positions); defined once.
    if (!focuserHasPosition() || device_.find(contract::kImagerFocus))
        return;
    const std::string name = deviceName;
    Property focus = Property::numbers(name, contract::kImagerFocus, "Focus", "Autofocus", VELNOR_PERM_RW,
                                       {std::begin(kFocusItems), std::end(kFocusItems)});
    // The steps are kept per focuser, in an object keyed by its name, because a step size that
    // suits one focuser says nothing about another. A focuser without an entry starts with the
    // defaults of kFocusItems.
    numbersFromJson(focus, config_->object("focus").value(QString::fromStdString(focuser_)).toObject());
    focus.setState(VELNOR_STATE_OK);
    device_.add(std::move(focus), [this](Property &p, const Write &w) { return onFocus(p, w); });

    Property estimator = Property::switches(name, contract::kImagerFocusEstimator, "Focus", "Focus estimator",
                                            VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                            {{"HFD", "Half-flux diameter", true}, {"CONTRAST", "RMS contrast", false}});
    if (config_->text("estimator", "HFD") == "CONTRAST")
        estimator.setOn("CONTRAST");
    estimator.setState(VELNOR_STATE_OK);
    device_.add(std::move(estimator), [this](Property &p, const Write &w) { return onEstimator(p, w); });
}

void ImagerAgent::removeFocusProperties()
{
    device_.remove(contract::kImagerFocusEstimator);
    device_.remove(contract::kImagerFocus);
}

// ---- Hooks of the device lists ----------------------------------------------------------------

void ImagerAgent::cameraSelected(bool selected)
{
    strand_.assertCurrent("ImagerAgent::cameraSelected");
    if (selected == cameraSelected_)
        return;
    cameraSelected_ = selected;
    // A camera that goes away during a run leaves the process properties: the run waits for it, and
    // its end is reported on them.
    if (!selected) {
        // Otherwise processEnded() removes them later, if the camera has not come back by then.
        if (!runner_->runs())
            removeProcessProperties();
        return;
    }
    // The set is still there when a camera comes back during a run. Adding it again would replace
    // the BUSY start property of that run with a fresh one.
    if (device_.find(contract::kStartProcess))
        return;
    addProcessProperties();
    // The focuser may have been chosen first, when focuserSelected() could only note its name
    // because no camera was there.
    if (!focuser_.empty())
        addFocusProperties();
}

void ImagerAgent::focuserSelected(bool selected, const std::string &focuser)
{
    strand_.assertCurrent("ImagerAgent::focuserSelected");
    const std::string chosen = selected ? focuser : std::string();
    if (chosen == focuser_)
        return;
    if (cameraSelected_ && !focuser_.empty())
        removeFocusProperties();
    // Set between removing and adding, because addFocusProperties() loads the steps saved under
    // focuser_. The swap is visible only with a camera; without one the name is kept for
    // cameraSelected().
    focuser_ = chosen;
    if (cameraSelected_ && !focuser_.empty())
        addFocusProperties();
}

void ImagerAgent::setRelatedAgents(const std::vector<std::string> &agents)
{
    strand_.assertCurrent("ImagerAgent::setRelatedAgents");
    related_.publish(agents);
}

// ---- The device lists, the mirrors and the related agents ---------------------------------------

namespace {

// The camera properties clients see under the agent's name.
constexpr const char *kCameraMirrors[] = {
        "CCD_INFO",           "CCD_LENS",          "CCD_FRAME",          "CCD_BIN",
        "CCD_MODE",           "CCD_FRAME_TYPE",    "CCD_GAIN",           "CCD_OFFSET",
        "CCD_GAMMA",          "CCD_EXPOSURE",      "CCD_ABORT_EXPOSURE", "CCD_STREAMING",
        "CCD_IMAGE_FORMAT",   "CCD_JPEG_SETTINGS", "CCD_COOLER",         "CCD_COOLER_POWER",
        "CCD_TEMPERATURE",    "DSLR_PROGRAM",      "DSLR_CAPTURE_MODE",  "DSLR_ISO",
        "DSLR_APERTURE",      "DSLR_SHUTTER",      "DSLR_COMPRESSION",   "DSLR_EXPOSURE_COMPENSATION",
        "DSLR_WHITE_BALANCE", "DSLR_ZOOM_PREVIEW", "DSLR_BATTERY_LEVEL", "DSLR_LOCK",
        "DSLR_MIRROR_LOCKUP", "DSLR_AVOID_AF",     "DSLR_DELETE_IMAGE",
};
// The moves listed in kFocuserMoves are among these and are refused during a run.
// frameHeaderCards() reads the mirrored FOCUSER_TEMPERATURE, so dropping that name here would also
// drop the FOCTEMP card.
constexpr const char *kFocuserMirrors[] = {"FOCUSER_POSITION",   "FOCUSER_STEPS",        "FOCUSER_DIRECTION",
                                           "FOCUSER_SPEED",      "FOCUSER_ABORT_MOTION", "FOCUSER_BACKLASH",
                                           "FOCUSER_TEMPERATURE"};

// The agents a run may work with: a mount, a guider, another imager.
bool isRelatedAgent(const std::string &device)
{
    // Compared as prefixes, so that a second agent of a kind, such as "Mount Agent 2", is taken as
    // well.
    for (const char *prefix : {"Mount Agent", "Guider Agent", "Imager Agent"})
        if (device.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

void ImagerAgent::addDeviceLists()
{
    strand_.assertCurrent("ImagerAgent::addDeviceLists");
    const std::string name = deviceName;
    // Builds one device list: `chosen` is the method told of the selected device, with an empty
    // name when there is none, and `key` is the setting the choice is kept under.
    auto makeRole = [&](RoleSpec spec, const char *key, void (ImagerAgent::*chosen)(const std::string &)) {
        auto role = std::make_unique<DeviceRole>(strand_, *bus_, device_, std::move(spec));
        role->onSelected = [this, chosen](const std::string &device) {
            (this->*chosen)(device);
        };
        role->keepChoiceIn(*config_, key, [this] { saveConfig(); });
        return role;
    };
    cameraRole_ = makeRole({contract::kCcdList, "Camera", "Main", "No camera", KindCamera, {.blobs = true}}, "camera",
                           &ImagerAgent::cameraChosen);
    wheelRole_ = makeRole({contract::kWheelList, "Wheel", "Main", "No wheel", KindWheel}, "wheel",
                          &ImagerAgent::wheelChosen);
    focuserRole_ = makeRole({contract::kFocuserList, "Focuser", "Main", "No focuser", KindFocuser}, "focuser",
                            &ImagerAgent::focuserChosen);
    auxRole_ = makeRole({contract::kAux1List, "Shutter", "Main", "No shutter", KindAuxShutter}, "aux1",
                        &ImagerAgent::auxChosen);

    // The image property is intercepted and not mirrored like the others: its frames go to
    // cameraFrame(), which decides whether they are published, stored or left to a run.
    cameraMirror_ = std::make_unique<Mirror>(
            *bus_, device_,
            MirrorOptions{{std::begin(kCameraMirrors), std::end(kCameraMirrors)}, {}, contract::kCcdImage, {}, {}});
    cameraMirror_->onIntercepted = [this](const PropertySnapshot &image, const std::string &message, bool defined) {
        cameraFrame(image, message, defined);
    };
    // An empty answer lets the write through to the camera; a text is the reason for refusing it.
    cameraMirror_->refuse = [this](const std::string &property, const Write &write) {
        return checkCameraWrite(property, write);
    };
    focuserMirror_ = std::make_unique<Mirror>(
            *bus_, device_, MirrorOptions{{std::begin(kFocuserMirrors), std::end(kFocuserMirrors)}, {}, {}, {}, {}});
    focuserMirror_->refuse = [this](const std::string &property, const Write &write) {
        return checkFocuserWrite(property, write);
    };
    // The prefix keeps the shutter's CCD_EXPOSURE apart from the camera's, which is mirrored on
    // the same device.
    auxMirror_ = std::make_unique<Mirror>(*bus_, device_, MirrorOptions{{"CCD_EXPOSURE"}, "AUX_1_", {}, {}, {}});

    // Registered after the mirrors are made: the watch calls continueReapply(), which asks the
    // camera's mirror which properties it holds already.
    agentWatch_ = std::make_unique<AgentWatch>(*this);
    bus_->addListener(agentWatch_.get());
}

// Follows the camera list; an empty name means that no camera is there. The camera object is
// rebuilt only for a different name, so a repeated call with the same one keeps its state and
// callbacks. What a run needs to go on with a returning camera, the image property and the
// recorded settings, stays while the run lasts.
void ImagerAgent::cameraChosen(const std::string &camera)
{
    strand_.assertCurrent("ImagerAgent::cameraChosen");
    cameraMirror_->setTranslator(mirrorTranslator(*bus_, camera, indi::roleBit(indi::Role::Camera)));
    cameraMirror_->setDevice(camera);
    if (camera.empty() || (camera_ && camera_->name() != camera)) {
        camera_.reset();
        // Kept during a run, because reapplyCamera() writes these settings again once the camera
        // is back.
        if (!runner_->runs())
            cameraWrites_.clear();
    }
    if (camera.empty()) {
        // During a run the property stays for the frames still to come; processEnded() removes it
        // if the camera is still away at the end.
        if (device_.find(contract::kCcdImage) && !runner_->runs())
            device_.remove(contract::kCcdImage);
        cameraSelected(false);
        if (streaming_)
            streaming_->cameraLost();
        runner_->cameraPresent(false);
        return;
    }
    // The callbacks are set once per camera object. They ask for streaming_ at each call, since a
    // streaming batch may start or end while the camera stays.
    if (!camera_) {
        camera_ = makeCamera(*bus_, camera);
        camera_->onExposure = [this](velnor_property_state state, double left, const std::string &message) {
            runner_->exposureChanged(state, left, message);
        };
        camera_->onFrame = [this](const CameraDevice::Frame &frame) {
            if (!frame.error.empty()) {
                warn("Warning: " + frame.error);
                return;
            }
            // A frame has one taker: the streaming batch while it streams, the runner otherwise.
            // One that came with an error was reported above and reaches neither.
            if (streaming_ && streaming_->streaming())
                streaming_->frameArrived(frame);
            else
                runner_->frameArrived(frame);
        };
        camera_->onStream = [this](velnor_property_state state, const std::string &message) {
            if (streaming_)
                streaming_->streamChanged(state, message);
        };
        // A disconnected camera ends a stream just as a removed one does, but the runner is told
        // of a connection change, which it can tell apart from cameraPresent().
        camera_->onConnection = [this](bool connected) {
            if (!connected && streaming_)
                streaming_->cameraLost();
            runner_->cameraConnection(connected);
        };
        camera_->onWarning = [this](const std::string &text) {
            warn("Warning: " + text);
        };
    }
    if (!device_.find(contract::kCcdImage)) {
        Property image = Property::blob(deviceName, contract::kCcdImage, "Image", "Image", "IMAGE", "Image");
        device_.add(std::move(image));
    }
    cameraSelected(true);
    // Told last, with callbacks, image property and process properties in place: a waiting run may
    // go on at once, and publishFrame() drops a frame when the image property is missing.
    runner_->cameraPresent(true);
}

// Handles a frame taken outside a run, for example after a client wrote the mirrored CCD_EXPOSURE.
// The upload mode decides: CLIENT journals and publishes it, LOCAL only stores it, BOTH stores and
// publishes it.
void ImagerAgent::cameraFrame(const PropertySnapshot &image, const std::string &message, bool defined)
{
    strand_.assertCurrent("ImagerAgent::cameraFrame");
    // Only updates carry a new frame; a definition may replay the last one. During a run the
    // runner takes the frames (through the camera's role interface).
    if (defined || image.items.empty() || !image.items.front().bytes || runner_->runs())
        return;
    // Looked up before the frame is converted, so no work is spent on a frame that could not be
    // sent on.
    Property *own = device_.find(contract::kCcdImage);
    if (!own || !camera_)
        return;
    // An INDI camera's frame comes in its own format (native pixels, zlib): converted as the camera's
    // own frames are.
    const CameraDevice::Frame frame = camera_->frameOf(image.items.front(), image.stream);
    if (!frame.error.empty()) {
        warn("Warning: " + frame.error);
        return;
    }
    const Property *upload = device_.find(contract::kCcdUploadMode);
    const std::string mode = upload ? upload->onItem() : "CLIENT";
    // Counted in all three modes, so the number that goes with a stored frame is not used again
    // for a published one.
    const int64_t number = ++previewFrame_;
    if (mode == "LOCAL" || mode == "BOTH")
        storeFrame(frame.bytes, frame.format, number);
    if (mode == "LOCAL")
        return;
    // Not for BOTH: there storeFrame() hands the journal to the storage along with the frame.
    if (mode == "CLIENT")
        if (Journal *journal = fileJournal()) {
            // The inner call with a null buffer returns zlib's starting value for a checksum.
            const uLong crc = ::crc32(::crc32(0, nullptr, 0), frame.bytes->data(), uInt(frame.bytes->size()));
            journal->published(number, 0, int64_t(frame.bytes->size()), uint32_t(crc));
        }
    device_.sendBlob(*own, "IMAGE", frame.bytes->data(), long(frame.bytes->size()), frame.format, image.stream,
                     message);
}

// Queues one preview frame for the storage thread and returns without waiting. Prefix and journal
// are fetched here, on the strand, because the job runs on another thread and must not touch the
// device's properties. A frame that cannot be queued or stored is journalled as failed, if there
// is a journal, and warned about.
void ImagerAgent::storeFrame(FrameBytesPtr bytes, const std::string &format, int64_t number)
{
    Journal *journal = fileJournal();
    const Property *local = device_.find(contract::kCcdLocalMode);
    SaveRequest request;
    request.format = format;
    request.prefix = local ? local->text("PREFIX") : kDefaultPrefix;
    request.exposureStartMs = QDateTime::currentMSecsSinceEpoch();
    request.frame = number;
    // Read before the call below, whose lambda moves `bytes` away. The order in which arguments
    // are evaluated is not fixed, so bytes->size() inside the call could meet an empty pointer.
    const int64_t size = int64_t(bytes->size());
    // The strand never waits for the disk: a stop token already triggered makes the push give up
    // at once when the queue is full, instead of waiting for room.
    std::stop_source noWait;
    noWait.request_stop();
    const StorageWorker::Push pushed = worker_->push(
            size,
            [this, request = std::move(request), bytes = std::move(bytes), journal]() mutable {
                // The bytes stay shared with the bus snapshot; the request only points at them.
                request.bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes->data()),
                                                        qsizetype(bytes->size()));
                Result<StoredFile> stored = storage_->store(request, journal);
                if (!stored.ok() && journal)
                    journal->failed(request.frame, 0, stored.error, 1);
                // Back on the strand, since both the warning and the file list belong to the
                // device. An empty error means the frame was stored.
                strand_.post([this, error = stored.error] {
                    if (!error.empty())
                        warn("Warning: a frame was not stored: " + error);
                    publishFileList();
                });
            },
            noWait.get_token());
    if (pushed == StorageWorker::Push::Queued)
        return;
    // What is left besides Queued is a stopped worker or a full queue. The job will not run in
    // either case, so the failure is recorded here and not inside it.
    const std::string reason = pushed == StorageWorker::Push::Stopped
                                       ? "storage: the agent is shutting down"
                                       : "storage: busy with earlier frames, this one was not queued";
    if (journal)
        journal->failed(number, 0, reason, 1);
    warn("Warning: a frame was not stored: " + reason);
}

// Swaps the wheel behind the filter property. A wheel that goes away during a run leaves its name
// and slot in lostWheel_ and lostWheelSlot_, from which reapplyCamera() turns it back when it
// returns.
void ImagerAgent::wheelChosen(const std::string &wheel)
{
    strand_.assertCurrent("ImagerAgent::wheelChosen");
    if (wheel_ && runner_->runs())
        if (const Property *filter = device_.find(contract::kWheelFilter); filter && !filter->onItem().empty()) {
            // Has to happen before wheel_ and the filter property are dropped below, as both are
            // read here. The items are named by slot number, so item "3" is slot 3.
            lostWheel_ = wheel_->name();
            lostWheelSlot_ = std::stoi(filter->onItem());
        }
    wheel_.reset();
    if (device_.find(contract::kWheelFilter))
        device_.remove(contract::kWheelFilter);
    if (wheel.empty())
        return;
    wheel_ = makeWheel(*bus_, wheel);
    wheel_->onSlotNames = [this](const std::vector<std::string> &names) {
        defineWheelFilter(names);
    };
    wheel_->onSlot = [this](velnor_property_state state, int slot) {
        wheelMoved(state, slot);
    };
    // The wheel may know its names already; onSlotNames brings later changes.
    defineWheelFilter(wheel_->slotNames());
    // A returning camera's settings may be waiting for just this wheel.
    continueReapply();
}

// Defines the filter property with one item per slot, named "1", "2" and so on and labelled with
// the filter's name. wheelChosen(), wheelMoved() and onWheelFilter() rely on these numbers as
// names when they turn an item into a slot or back.
void ImagerAgent::defineWheelFilter(const std::vector<std::string> &names)
{
    strand_.assertCurrent("ImagerAgent::defineWheelFilter");
    Property *current = device_.find(contract::kWheelFilter);
    if (current) {
        // The labels are the filter names, so equal lists mean there is nothing new to define, and
        // clients are spared a delete and a define.
        std::vector<std::string> labels;
        const velnor_property *record = current->record();
        for (int i = 0; i < record->count; ++i)
            labels.push_back(record->items[i].label);
        if (labels == names)
            return;
    }
    // Slot 0 stands for an unknown position and matches no item, since items count from 1: the
    // filter then starts with nothing on.
    const int slot = wheel_ ? wheel_->slot() : 0;
    std::vector<SwitchItem> items;
    for (size_t i = 0; i < names.size(); ++i)
        items.push_back({std::to_string(i + 1), names[i], int(i + 1) == slot});
    Property filter = Property::switches(deviceName, contract::kWheelFilter, "Filter wheel", "Filter", VELNOR_PERM_RW,
                                         VELNOR_RULE_ONE_OF_MANY, items);
    filter.setState(VELNOR_STATE_OK);
    // New labels on the same items would update the record in place, which a client holding the
    // property ignores: the filter names go out as a delete and a define.
    if (current)
        device_.remove(contract::kWheelFilter);
    device_.add(std::move(filter), [this](Property &p, const Write &w) { return onWheelFilter(p, w); });
}

// Passes the wheel's report on to those who wait for it: a running sequence, then the settings of
// a returned camera, which go on only once the wheel has stopped with OK, and last the clients
// through the filter property.
void ImagerAgent::wheelMoved(velnor_property_state state, int slot)
{
    strand_.assertCurrent("ImagerAgent::wheelMoved");
    if (sequence_)
        sequence_->wheelMoved(state, slot);
    if (reapply_ && state == VELNOR_STATE_OK)
        continueReapply();
    Property *filter = device_.find(contract::kWheelFilter);
    if (!filter)
        return;
    const std::string item = std::to_string(slot);
    // A position that is unknown or has no item leaves the last filter on; only the state below
    // changes.
    if (slot >= 1 && filter->item(item.c_str()))
        filter->setOn(item.c_str());
    filter->setState(state);
    device_.update(*filter);
}

Answer ImagerAgent::onWheelFilter(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onWheelFilter");
    if (!wheel_)
        return Answer::refuse("no wheel");
    if (runner_->runs())
        return Answer::refuse(kRefusedWhileRunning);
    std::string chosen;
    // Names the property does not have are passed over, and of several items switched on the last
    // one counts.
    for (const Write::Item &item : write.items)
        if (item.on && property.item(item.name.c_str()))
            chosen = item.name;
    if (chosen.empty())
        return Answer::refuse("no slot chosen");
    property.setOn(chosen.c_str());
    // Only the request is recorded here: the property stays BUSY until wheelMoved() brings the
    // wheel's own state and slot.
    property.setState(VELNOR_STATE_BUSY);
    wheel_->moveTo(std::stoi(chosen));
    return Answer::accept();
}

void ImagerAgent::focuserChosen(const std::string &focuser)
{
    strand_.assertCurrent("ImagerAgent::focuserChosen");
    focuserMirror_->setTranslator(mirrorTranslator(*bus_, focuser, indi::roleBit(indi::Role::Focuser)));
    focuserMirror_->setDevice(focuser);
    focuserDeviceChosen(focuser);
    // Comes last, because adding the autofocus properties asks whether the focuser reports a
    // position.
    focuserSelected(!focuser.empty(), focuser);
}

// Unlike the camera and the focuser, the shutter gets no translator, and its interface is made
// anew at each call, even for the same name.
void ImagerAgent::auxChosen(const std::string &shutter)
{
    strand_.assertCurrent("ImagerAgent::auxChosen");
    auxMirror_->setDevice(shutter);
    aux_.reset();
    if (!shutter.empty())
        aux_ = makeNativeAuxShutter(*bus_, shutter);
}

void ImagerAgent::agentSeen(const std::string &agent, bool present)
{
    strand_.assertCurrent("ImagerAgent::agentSeen");
    // The list is published again only when seen() answers true.
    if (related_.seen(agent, present))
        setRelatedAgents(related_.agents());
}

// Does two jobs. While settings are being written again, each property that appears gives
// continueReapply() another try; and an agent is noticed by its INFO. This agent's own device is
// left out by name, as it could pass the prefix test for imager agents.
void ImagerAgent::AgentWatch::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    // A camera that came back defines its settings one by one; its mirrors are defined before this is told.
    if (agent_.reapply_)
        agent_.continueReapply();
    // An agent defines "INFO" first and deletes it last.
    if (property.name == "INFO" && device.name != deviceName && isRelatedAgent(device.name))
        agent_.agentSeen(device.name, true);
}

void ImagerAgent::AgentWatch::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    if (property.name == "INFO" && isRelatedAgent(device.name))
        agent_.agentSeen(device.name, false);
}

// ---- Handlers ---------------------------------------------------------------------------------

Answer ImagerAgent::onRelatedAgents(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onRelatedAgents");
    applyWrite(property, write);
    // Relations are remembered by name, also for agents not seen now: they come back on when the
    // agent appears again.
    QJsonObject remembered = config_->object("relatedAgents");
    const velnor_property *record = property.record();
    for (int i = 0; i < record->count; ++i)
        remembered.insert(record->items[i].name, record->items[i].sw.value);
    config_->setValue("relatedAgents", remembered);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// cameraFrame() reads the mode from the property at each frame, so a change counts from the next
// frame on.
Answer ImagerAgent::onUploadMode(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onUploadMode");
    applyWrite(property, write);
    config_->setValue("uploadMode", QString::fromStdString(property.onItem()));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// Takes folder and prefix in one write, either of which may be absent. The new prefix is set only
// after the folder has been accepted, so a refused folder leaves both as they were.
Answer ImagerAgent::onLocalMode(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onLocalMode");
    // PREFIX first: a write refused for it changes nothing.
    const Write::Item *prefix = write.item("PREFIX");
    if (prefix)
        if (const std::string problem = prefixProblem(prefix->text); !problem.empty())
            return Answer::refuse("PREFIX refused: " + problem);
    // The same DIR again is taken too: a folder removed and made again under its path is opened anew. A client on
    // this machine (also one through the server from loopback, as on a headless observatory computer) may choose
    // it; a client of another machine may not.
    if (const Write::Item *dir = write.item("DIR"); dir && (dir->text != storage_->dir() || write.local)) {
        // The flag is true for a client on another machine. Such a client does not get here when
        // it sends the present folder back, for instance along with a new PREFIX, so that write is
        // not refused for its folder.
        const Status status = storage_->setDir(dir->text, !write.local);
        if (!status.ok())
            return Answer::refuse("Storage folder refused: " + status.error);
        // Taken from storage_ and not from the write, so that property, setting and the comparison
        // above all use the same text.
        property.setText("DIR", storage_->dir());
        config_->setValue("dir", QString::fromStdString(storage_->dir()));
        publishFileList();
    }
    // PREFIX is kept as written; the name is made safe when a frame is saved.
    if (prefix) {
        property.setText("PREFIX", prefix->text);
        config_->setValue("prefix", QString::fromStdString(prefix->text));
    }
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onSelection(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onSelection");
    // The whole write is checked before any of it is applied: one value out of range leaves X, Y
    // and RADIUS unchanged.
    if (const std::string why = checkRanges(property, write); !why.empty())
        return Answer::refuse(why);
    applyWrite(property, write);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onDownloadFiles(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onDownloadFiles");
    const Write::Item *refresh = write.item(kRefresh);
    if (refresh && refresh->on) {
        // The storage has to look again first, as publishFileList() lists only what storage_
        // reports.
        storage_->refresh();
        publishFileList();
    }
    // Nothing in the list stays on: "REFRESH" is a button, and files are chosen through
    // "AGENT_IMAGER_DOWNLOAD_FILE".
    velnor_property *record = property.record();
    for (int i = 0; i < record->count; ++i)
        record->items[i].sw.value = false;
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// Checks a download or delete request and queues it; serveNextFile() does the work later. The
// property answers BUSY now and gets its final state from fileOpened() or fileRemoved().
Answer ImagerAgent::onFileRequest(Property &property, const Write &write, bool remove)
{
    strand_.assertCurrent("ImagerAgent::onFileRequest");
    const Write::Item *file = write.item("FILE");
    if (!file)
        return Answer::accept(); // nothing asked
    // Set before the checks, so that a refused request also leaves its name in FILE.
    property.setText("FILE", file->text);
    if (file->text.empty())
        return Answer::refuse("No file named");
    // A name that is not on the storage's list is turned away here, before a job is queued for it.
    if (!storage_->isListed(file->text))
        return Answer::refuse("\"" + file->text + "\" is not a stored file of this agent");
    fileRequests_.push_back({remove, file->text});
    property.setState(VELNOR_STATE_BUSY);
    // Runs after this write's answer: the BUSY update goes out first.
    strand_.post([this] { serveNextFile(); });
    return Answer::accept();
}

Answer ImagerAgent::onSequence(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onSequence");
    // The texts are kept as written; the run list is checked when a sequence starts.
    applyWrite(property, write);
    // Saved as an array in item order, the run list first and the batches after it, which is how
    // addCatalogue() reads it back.
    QJsonArray texts;
    const velnor_property *record = property.record();
    for (int i = 0; i < record->count; ++i)
        texts.append(QString::fromStdString(property.text(record->items[i].name)));
    config_->setValue("sequence", texts);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onResumeCondition(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onResumeCondition");
    applyWrite(property, write);
    config_->setValue("resumeCondition", QString::fromStdString(property.onItem()));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onBreakpoint(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onBreakpoint");
    applyWrite(property, write);
    config_->setValue("breakpoints", switchesToJson(property));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onResume(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onResume");
    const Write::Item *resume = write.item("RESUME");
    if (resume && resume->on)
        runner_->resume();
    // RESUME is a button and goes back off, whether or not a run was there to be resumed.
    property.setOn("RESUME", false);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// Starts one of the four processes. A second start during a run is answered without touching the
// items, so the running process stays marked, and a refused start leaves them alone too. The run's
// end is reported by processEnded() and not here.
Answer ImagerAgent::onStart(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onStart");
    std::string kind;
    // Of several items switched on the last one counts, and names the property does not have are
    // passed over.
    for (const Write::Item &w : write.items)
        if (w.on && property.item(w.name.c_str()))
            kind = w.name;
    if (runner_->runs()) {
        // The panel reads ALERT as the end of the run: a second start is answered with the run as it is.
        return Answer::accept("A process is running already (" + runner_->running() + "); this start is ignored");
    }
    if (kind.empty())
        return Answer::accept(); // nothing started, nothing to stop: no process runs
    if (!camera_ || !cameraSelected_)
        return Answer::refuse("no camera");
    Answer answer;
    // A plain batch is accepted as soon as it is handed to the runner. The other three kinds give
    // an answer of their own and may refuse to start.
    if (kind == "EXPOSURE") {
        runner_->startBatch(batchValues());
        startSynchronised();
        answer = Answer::accept();
    } else if (kind == "STREAMING") {
        answer = startStreaming();
    } else if (kind == "FOCUSING") {
        answer = startAutofocus();
    } else {
        answer = startSequence();
    }
    if (answer.accepted) {
        // The item stays on and the property BUSY until processEnded() switches the items off and
        // sets the state to the result.
        property.setOn(kind.c_str());
        property.setState(VELNOR_STATE_BUSY);
    }
    return answer;
}

BatchValues ImagerAgent::batchValues() const
{
    // Without the batch property, which is defined only along with the process properties, the
    // defaults of BatchValues are returned.
    BatchValues values;
    // find() is called on a non-const device, hence the cast in this const method; the property is
    // only read.
    if (Property *batch = const_cast<AgentDevice &>(device_).find(contract::kImagerBatch)) {
        // The values as last written ("target"), which the panel reads back.
        values.exposureSeconds = batch->item("EXPOSURE")->number.target;
        values.delaySeconds = batch->item("DELAY")->number.target;
        // A count written by a client is whole already, because onBatch() refuses fractions.
        values.count = int(batch->item("COUNT")->number.target);
    }
    return values;
}

Answer ImagerAgent::onPause(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onPause");
    const Write::Item *pause = write.item("PAUSE");
    if (runner_->runs() && pause) {
        // Any write while running toggles; showPause() has answered it.
        runner_->togglePause();
        return Answer::forward();
    }
    // No process runs: a pause has nothing to hold.
    property.setOn("PAUSE", false);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// ABORT is a button and goes back off at once. How the run ended shows on the start property,
// through processEnded().
Answer ImagerAgent::onAbort(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onAbort");
    const Write::Item *abort = write.item("ABORT");
    if (abort && abort->on)
        runner_->abort();
    property.setOn("ABORT", false);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onBatch(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onBatch");
    if (const std::string why = checkRanges(property, write); !why.empty())
        return Answer::refuse(why);
    // A count of 2.5 frames is no count: refused rather than run as 2.
    if (const Write::Item *count = write.item("COUNT"); count && count->number != std::floor(count->number))
        return Answer::refuse(std::string(property.item("COUNT")->label) + " must be a whole number");
    applyWrite(property, write);
    config_->setValue("batch", numbersToJson(property));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onFeatures(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onFeatures");
    applyWrite(property, write);
    config_->setValue("features", switchesToJson(property));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onFocus(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onFocus");
    if (const std::string why = checkRanges(property, write); !why.empty())
        return Answer::refuse(why);
    applyWrite(property, write);
    // The saved object is read and one entry replaced, so that the steps of other focusers stay as
    // they are.
    QJsonObject focus = config_->object("focus");
    focus.insert(QString::fromStdString(focuser_), numbersToJson(property));
    config_->setValue("focus", focus);
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ImagerAgent::onEstimator(Property &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::onEstimator");
    applyWrite(property, write);
    config_->setValue("estimator", QString::fromStdString(property.onItem()));
    saveConfig();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// ---- The process run ------------------------------------------------------------------------

std::string ImagerAgent::checkCameraWrite(const std::string &property, const Write &write)
{
    strand_.assertCurrent("ImagerAgent::checkCameraWrite");
    if (runner_->runs()) {
        if (property == "CCD_ABORT_EXPOSURE") {
            // A client's abort ends the run (the panel sends it with "ABORT"): the camera's answer to
            // it must not be taken for a fault and retried.
            runner_->abort();
            // The empty answer also lets the abort through to the camera.
            return {};
        }
        if (isOneOf(property, kLockedWhileRunning))
            return kRefusedWhileRunning;
    }
    if (isOneOf(property, kReappliedSettings)) {
        // Keeps the last write of each setting for reapplyCamera(), keyed by property, so a newer
        // write replaces an older one whole. Gain, offset and JPEG settings are not locked during
        // a run, so changes made then are recorded and come back as well.
        BusView::Request request;
        request.device = camera_ ? camera_->name() : std::string();
        request.property = property;
        request.type = write.type;
        for (const Write::Item &item : write.items)
            request.items.push_back({item.name, item.number, item.on, item.text});
        cameraWrites_[property] = std::move(request);
    }
    return {};
}

std::string ImagerAgent::checkFocuserWrite(const std::string &property, const Write &)
{
    strand_.assertCurrent("ImagerAgent::checkFocuserWrite");
    // Speed, backlash and the stop of the motion stay open to clients during a run; only the moves
    // are refused.
    if (runner_->runs() && isOneOf(property, kFocuserMoves))
        return kRefusedWhileRunning;
    return {};
}

// Begins to write the recorded settings again to a camera that came back; `then` is posted once
// all of them and the filter are in place, or after kReapplySeconds. The progress is kept in
// reapply_, and continueReapply() takes it further when a property is defined, a wheel is chosen
// or a wheel stops.
void ImagerAgent::reapplyCamera(std::function<void()> then)
{
    strand_.assertCurrent("ImagerAgent::reapplyCamera");
    // A new call starts over and drops the earlier `then`. The old timer must go too: its callback
    // works on whatever reapply_ is current and would cut the new attempt short.
    if (reapply_ && reapply_->timer)
        strand_.cancel(reapply_->timer);
    reapply_ = std::make_unique<Reapply>();
    Reapply &r = *reapply_;
    r.then = std::move(then);
    // In the order the settings depend on each other: the format, frame type and mode before the
    // binning, and the binning before the subframe it is counted in.
    for (const char *name : kReappliedSettings)
        if (const auto written = cameraWrites_.find(name); written != cameraWrites_.end())
            r.settings.push_back(written->second);
    // The slot of a lost wheel counts only while the list still remembers that wheel as its
    // choice; if another was chosen since, the branch below looks at the wheel that is there now.
    if (!lostWheel_.empty() && wheelRole_->remembered() == lostWheel_) {
        // The camera's own wheel, gone with it: it comes back at the driver's slot, and is turned back
        // once it is chosen again.
        r.wheel = lostWheel_;
        r.slot = lostWheelSlot_;
    } else if (wheel_) {
        // For a wheel that is present, the item that is on gives the slot to restore. With no item
        // on, r.slot stays unset and the wheel is left alone.
        if (const Property *filter = device_.find(contract::kWheelFilter); filter && !filter->onItem().empty()) {
            r.wheel = wheel_->name();
            r.slot = std::stoi(filter->onItem());
        }
    }
    // Bounds the wait: a driver that does not define some setting again, or a wheel that stays
    // away, would otherwise hold the run for good.
    r.timer = strand_.postAfter(kReapplySeconds, [this] {
        if (!reapply_)
            return;
        reapply_->timer = 0;
        // Names what is still to be done: with CCD_BIN and CCD_FRAME left and filter 3 to restore,
        // it reads "CCD_BIN, CCD_FRAME, filter 3".
        std::string missing;
        for (const BusView::Request &request : reapply_->settings)
            missing += (missing.empty() ? "" : ", ") + request.property;
        if (reapply_->slot > 0)
            missing += (missing.empty() ? "filter " : ", filter ") + std::to_string(reapply_->slot);
        warn("Warning: the camera came back without " + missing + " within " + secondsText(kReapplySeconds) +
             "; the run goes on without writing it again");
        // Moved out before reapply_ is freed, and posted instead of called, so that the run goes
        // on only after this callback has returned.
        std::function<void()> next = std::move(reapply_->then);
        reapply_.reset();
        if (next)
            strand_.post(next);
    });
    // Tried at once, as what is needed may be there already; later events only take up what is
    // left.
    continueReapply();
}

// Goes as far as it can and returns where it has to wait. It can be called again at any time on
// the strand: settings already written have left the queue, and r.turning remembers a move under
// way. The wheel follows the settings, and `then` follows both.
void ImagerAgent::continueReapply()
{
    strand_.assertCurrent("ImagerAgent::continueReapply");
    if (!reapply_ || !camera_)
        return;
    Reapply &r = *reapply_;
    // An INDI camera takes the settings in its own names, through its mirror's translator, each once the
    // driver has defined it again; it asks for its frames again itself (its image property alone).
    const bool indi = isIndiDevice(*bus_, camera_->name());
    while (!r.settings.empty()) {
        // A copy, since the request is moved into the write while the original stays in the queue
        // until the erase below.
        BusView::Request request = r.settings.front();
        request.device = camera_->name();
        if (!indi) {
            bus_->write(std::move(request));
        } else {
            // Waits at the first setting the driver has not defined yet, even when later ones are
            // there, because the settings depend on each other's order: a subframe written before
            // its binning would be counted in the wrong pixels.
            const std::vector<std::string> mirrored = cameraMirror_->mirrored();
            if (std::find(mirrored.begin(), mirrored.end(), request.property) == mirrored.end())
                return;
            // A refused setting is reported and then leaves the queue like the others, so that it
            // cannot hold up those behind it.
            if (const std::string refused = cameraMirror_->send(std::move(request)); !refused.empty())
                warn("Warning: " + refused);
        }
        r.settings.erase(r.settings.begin());
    }
    if (r.slot > 0) {
        // A slot below 1 means that the wheel is there but does not know its position yet.
        if (!wheel_ || wheel_->name() != r.wheel || wheel_->slot() < 1)
            return; // not back yet
        if (wheel_->slot() != r.slot) {
            // The move is sent once; further calls while the wheel turns, for example at each
            // property defined, only return.
            if (!r.turning)
                wheel_->moveTo(r.slot);
            r.turning = true;
            return; // wheelMoved() goes on once it is there
        }
        // Zero marks the filter as done.
        r.slot = 0;
    }
    if (!indi)
        bus_->enableBlobs(camera_->name());
    // Everything is written, so the time limit must not fire any more and report settings as
    // missing.
    if (r.timer)
        strand_.cancel(r.timer);
    std::function<void()> next = std::move(r.then);
    reapply_.reset();
    // Forgotten once restored, so that a later return of the camera does not turn the wheel to an
    // outdated slot.
    lostWheel_.clear();
    lostWheelSlot_ = 0;
    if (next)
        strand_.post(next);
}

std::string ImagerAgent::uploadMode() const
{
    strand_.assertCurrent("ImagerAgent::uploadMode");
    const Property *upload = const_cast<AgentDevice &>(device_).find(contract::kCcdUploadMode);
    // Without the property the answer is CLIENT, the mode that is on in its definition.
    return upload ? upload->onItem() : "CLIENT";
}

std::string ImagerAgent::prefix() const
{
    strand_.assertCurrent("ImagerAgent::prefix");
    const Property *local = const_cast<AgentDevice &>(device_).find(contract::kCcdLocalMode);
    return local ? local->text("PREFIX") : kDefaultPrefix;
}

// Collects what the devices around the camera report at this moment, as cards for
// withHeaderCards(). A value that is not known adds no card, so a card the camera wrote under that
// keyword then stays in the frame.
std::vector<HeaderCard> ImagerAgent::frameHeaderCards()
{
    strand_.assertCurrent("ImagerAgent::frameHeaderCards");
    std::vector<HeaderCard> cards;
    // The wheel's slot and names, ours or an INDI wheel's (FILTER_SLOT, FILTER_NAME), as the WheelDevice reads
    // them; a camera that wrote FILTER of a wheel of its own is overruled by the wheel chosen here.
    if (wheel_) {
        const std::vector<std::string> names = wheel_->slotNames();
        const int slot = wheel_->slot();
        // Slots count from 1 and the names from 0: slot 3 reads names[2]. An unknown slot, one
        // beyond the names, or an empty name gives no card.
        if (slot >= 1 && size_t(slot) <= names.size() && !names[size_t(slot - 1)].empty())
            cards.push_back({"FILTER", fitsString(names[size_t(slot - 1)]), "filter in the beam"});
    }
    // The focuser's mirrors carry our names whatever its dialect (INDI's ABS_FOCUS_POSITION and
    // FOCUS_TEMPERATURE included).
    if (!focuser_.empty()) {
        // Zero decimals, because the position is a count of steps; the temperature below keeps
        // two.
        if (focuserDevice_ && focuserDevice_->hasPosition())
            cards.push_back({"FOCPOS", fitsNumber(focuserDevice_->position(), 0), "focuser position [steps]"});
        if (const Property *temperature = device_.find("FOCUSER_TEMPERATURE");
            temperature && temperature->item("TEMPERATURE"))
            cards.push_back({"FOCTEMP", fitsNumber(temperature->value("TEMPERATURE"), 2), "focuser temperature [C]"});
    }
    // The target the related mount agent sent its mount to, by the name its client gave; without a name the
    // camera's own OBJECT, if it wrote one, stays.
    if (const std::string mount = relatedMount(); bus_ && !mount.empty())
        if (const DeviceSnapshot *agent = bus_->device(mount))
            if (const PropertySnapshot *target = agent->property(contract::kMountTarget))
                if (const ItemSnapshot *name = target->item("NAME"); name && !name->text.empty())
                    cards.push_back({"OBJECT", fitsString(name->text), "target of the mount"});
    return cards;
}

// Sends a frame of a run to the clients as it was handed over; cameraFrame() does this for frames
// outside a run. Without the image property, which is gone while no camera is chosen and no run
// needs it, the frame is dropped.
void ImagerAgent::publishFrame(const CameraDevice::Frame &frame)
{
    strand_.assertCurrent("ImagerAgent::publishFrame");
    Property *own = device_.find(contract::kCcdImage);
    if (!own || !frame.bytes)
        return;
    device_.sendBlob(*own, "IMAGE", frame.bytes->data(), long(frame.bytes->size()), frame.format, frame.stream);
}

// Brings the statistics up to date and sends them only when something differs, so it can be called
// often without flooding the clients.
void ImagerAgent::showStats(const ProcessStats &stats)
{
    strand_.assertCurrent("ImagerAgent::showStats");
    Property *property = device_.find(contract::kImagerStats);
    if (!property)
        return;
    const std::pair<const char *, double> values[] = {{"BATCH", stats.batch}, {"BATCHES", stats.batches},
                                                      {"FRAME", stats.frame}, {"FRAMES", stats.frames},
                                                      {"DELAY", stats.delay}, {"DITHERING", stats.dithering},
                                                      {"SAVED", stats.saved}, {"FAILED", stats.failed},
                                                      {"HFD", stats.hfd},     {"FOCUS_POSITION", stats.focusPosition}};
    // The property is defined without a state of OK, so the first call sends an update even when
    // all the values are still zero.
    bool changed = property->state() != VELNOR_STATE_OK;
    for (const auto &[name, value] : values)
        if (velnor_item *item = property->item(name); item && item->number.value != value) {
            property->setValue(name, value);
            changed = true;
        }
    if (!changed)
        return;
    property->setState(VELNOR_STATE_OK);
    device_.update(*property);
}

void ImagerAgent::showPause(bool pausing)
{
    strand_.assertCurrent("ImagerAgent::showPause");
    Property *pause = device_.find(contract::kPauseProcess);
    if (!pause)
        return;
    // Called by way of togglePause() during a client's write, so the property is complete before
    // onPause() returns its answer.
    pause->setOn("PAUSE", pausing);
    pause->setState(pausing ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
    device_.update(*pause);
}

void ImagerAgent::showPausedAt(const std::string &breakpoint, int batch, int64_t frame)
{
    strand_.assertCurrent("ImagerAgent::showPausedAt");
    Property *pausedAt = device_.find(contract::kImagerPausedAt);
    if (!pausedAt)
        return;
    // An empty breakpoint name means that the run is not held; batch and frame are then shown
    // empty, whatever was passed.
    const bool held = !breakpoint.empty();
    // Already shown as not held: no update goes out.
    if (!held && pausedAt->state() == VELNOR_STATE_OK && pausedAt->text("BREAKPOINT").empty())
        return;
    pausedAt->setText("BREAKPOINT", breakpoint);
    pausedAt->setText("BATCH", held ? std::to_string(batch) : std::string());
    pausedAt->setText("FRAME", held ? std::to_string(frame) : std::string());
    pausedAt->setState(held ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
    device_.update(*pausedAt);
}

bool ImagerAgent::breakpointSet(Breakpoint point) const
{
    strand_.assertCurrent("ImagerAgent::breakpointSet");
    const Property *breakpoint = const_cast<AgentDevice &>(device_).find(contract::kImagerBreakpoint);
    return breakpoint && breakpoint->isOn(breakpointName(point));
}

// Ends the run as clients see it and clears what belonged to it alone. The message goes out with
// the start property, and only after that may the process properties be removed, since that
// property carries the result.
void ImagerAgent::processEnded(bool ok, const std::string &message)
{
    strand_.assertCurrent("ImagerAgent::processEnded");
    // Nothing is written again for a run that has ended.
    if (reapply_ && reapply_->timer)
        strand_.cancel(reapply_->timer);
    // This also drops the stored `then`, so that the ended run is not continued by a camera that
    // returns later.
    reapply_.reset();
    lostWheel_.clear();
    lostWheelSlot_ = 0;
    if (Property *start = device_.find(contract::kStartProcess)) {
        velnor_property *record = start->record();
        // The items go off before the update, so that clients get the result and the free start
        // buttons in one message.
        for (int i = 0; i < record->count; ++i)
            record->items[i].sw.value = false;
        start->setState(ok ? VELNOR_STATE_OK : VELNOR_STATE_ALERT);
        device_.update(*start, message);
    }
    // The camera went away during the run and did not come back: the process properties go now.
    if (!cameraSelected_) {
        // cameraSelected() and cameraChosen() left these in place because the run was still on.
        removeProcessProperties();
        if (device_.find(contract::kCcdImage))
            device_.remove(contract::kCcdImage);
    }
}

// ---- Files ------------------------------------------------------------------------------------

void ImagerAgent::publishFileList(bool force)
{
    std::vector<std::string> names;
    for (const StoredFile &file : storage_->files())
        names.push_back(file.name);
    Property *current = device_.find(contract::kImagerDownloadFiles);
    // Item 0 is the refresh button, so names are compared from item 1. The same names in the same
    // order send nothing; `force` skips the comparison.
    if (!force && current && itemNames(*current, 1) == names)
        return;
    std::vector<SwitchItem> items = {{kRefresh, "Refresh", false}};
    for (const std::string &name : names)
        items.push_back({name, name, false});
    Property files = Property::switches(deviceName, contract::kImagerDownloadFiles, "Downloads", "Files",
                                        VELNOR_PERM_RW, VELNOR_RULE_AT_MOST_ONE, items);
    files.setState(VELNOR_STATE_OK);
    // Replaced and not updated, because the items themselves change with the files and not only
    // their values.
    device_.replace(std::move(files));
}

// Serves one request at a time, in the order they came. serving_ is set here and cleared by
// fileOpened() or fileRemoved(), which then call this again, so a call made while a job is under
// way only leaves its request in the queue.
void ImagerAgent::serveNextFile()
{
    if (serving_ || fileRequests_.empty())
        return;
    // Copied out, as the job uses it on the storage thread after the queue entry is gone.
    const FileRequest request = fileRequests_.front();
    fileRequests_.pop_front();
    serving_ = true;
    // Fetched on the strand and not inside the job, because it may have to open the journal and
    // warn.
    Journal *journal = fileJournal();
    // On the storage thread, behind any frame being stored; the outcome comes back to the strand.
    // Behind the frames being stored, without the strand ever waiting for room in the queue.
    const bool queued = worker_->enqueue(0, [this, request, journal] {
        if (request.remove) {
            const Status status = storage_->remove(request.name, journal);
            strand_.post([this, name = request.name, error = status.error] { fileRemoved(name, error); });
        } else {
            // Opened here, sent from the file: the bus reads it as each client takes it, so a download
            // holds no copy of the file, whatever its size.
            Result<std::shared_ptr<OpenedFile>> opened = storage_->open(request.name, VELNOR_MAX_BLOB_BYTES);
            if (opened.ok() && journal)
                journal->downloaded(request.name, opened.value->dir());
            // File and error go back together: fileOpened() is posted for a failure too, as it
            // alone clears serving_ after a download.
            strand_.post([this, name = request.name, file = std::move(opened.value), error = std::move(opened.error)] {
                fileOpened(name, file, error);
            });
        }
    });
    if (!queued)
        serving_ = false; // shutting down
}

// Ends a download on the strand: it sends the opened file, or answers with ALERT and the reason.
// `error` is empty when the file could be opened. If either property is gone there is no one to
// answer, but the queue still moves on.
void ImagerAgent::fileOpened(const std::string &name, const std::shared_ptr<OpenedFile> &opened,
                             const std::string &error)
{
    strand_.assertCurrent("ImagerAgent::fileOpened");
    serving_ = false;
    Property *file = device_.find(contract::kImagerDownloadFile);
    Property *image = device_.find(contract::kImagerDownloadImage);
    if (file && image) {
        file->setText("FILE", name);
        std::string failure = error;
        // The file is sent only if it was opened without error; a failure of the bus to take it is
        // reported in the same way as a failed open.
        if (failure.empty() && opened) {
            const velnor_result sent = device_.sendBlobFromFile(*image, "IMAGE", opened->fd(), long(opened->size()),
                                                                formatOfFileName(name));
            if (sent != VELNOR_OK)
                failure = std::string("the bus could not send it: ") + velnor_result_string(sent);
        }
        if (!failure.empty()) {
            // A file that vanished from outside leaves the list before the answer.
            if (storage_->prune())
                publishFileList();
            file->setState(VELNOR_STATE_ALERT);
            device_.update(*file, "Download of " + name + " failed: " + failure);
        } else {
            file->setState(VELNOR_STATE_OK);
            device_.update(*file);
        }
    }
    // Also after a failure, since the next request is not to wait for another client write.
    serveNextFile();
}

// Ends a delete on the strand, as fileOpened() ends a download, and takes up the next request
// whatever the outcome.
void ImagerAgent::fileRemoved(const std::string &name, const std::string &error)
{
    strand_.assertCurrent("ImagerAgent::fileRemoved");
    serving_ = false;
    Property *file = device_.find(contract::kImagerDeleteFile);
    if (file) {
        file->setText("FILE", name);
        if (!error.empty()) {
            file->setState(VELNOR_STATE_ALERT);
            device_.update(*file, "Delete of " + name + " failed: " + error);
        } else {
            // The list without the file goes out before the delete is answered.
            publishFileList();
            file->setState(VELNOR_STATE_OK);
            device_.update(*file);
        }
    }
    serveNextFile();
}

// Opens the journal at first use and keeps it. A failure is not remembered, so the next call tries
// again and warns again if need be. The result may be null, so a caller has to check it before
// use: files are stored, sent and deleted without a journal too.
Journal *ImagerAgent::fileJournal()
{
    if (!fileJournal_) {
        Result<std::shared_ptr<Journal>> journal = storage_->openJournal();
        if (journal.ok())
            fileJournal_ = journal.value;
        else
            warn("Warning: no journal for downloads: " + journal.error);
    }
    return fileJournal_.get();
}

} // namespace velnor::agents::imager
