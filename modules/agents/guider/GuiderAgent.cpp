/*
 * Presents the guider to clients as one device: it mirrors the chosen camera's and port's
 * properties, offers the guiding properties, and drives a GuideLoop that does the guiding itself.
 * Client writes are clamped, kept in the configuration and turned into loop calls such as start,
 * abort, select and dither. The loop answers through the Host methods at the end, which copy its
 * results into properties and send them out. Process properties come and go with the camera, while
 * the selection stays from defineProperties() on. Loop, roles, mirrors and properties are shared
 * state without locks, so the handlers assert that they run on the strand.
 */
#include "modules/agents/guider/GuiderAgent.h"

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "image/Parallel.h"
#include "libvelnor/src/indi/IndiTables.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velnor::agents::guider {

using velnor::devices::NumberItem;
using velnor::devices::Property;
using velnor::devices::SwitchItem;

namespace {

// Names two things at once: the camera's image, which the mirror intercepts and hands to
// cameraFrame(), and the agent's own blob, which publishImage() sends. Clients therefore find run
// frames and ordinary camera frames under one property.
constexpr const char *kCcdImage = "CCD_IMAGE";

// The guide camera's properties clients see under the agent's name.
constexpr const char *kCameraMirrors[] = {"CCD_INFO",         "CCD_LENS",           "CCD_FRAME",        "CCD_BIN",
                                          "CCD_MODE",         "CCD_GAIN",           "CCD_OFFSET",       "CCD_GAMMA",
                                          "CCD_EXPOSURE",     "CCD_ABORT_EXPOSURE", "CCD_IMAGE_FORMAT", "CCD_COOLER",
                                          "CCD_COOLER_POWER", "CCD_TEMPERATURE"};
constexpr const char *kPortMirrors[] = {"GUIDER_GUIDE_RA", "GUIDER_GUIDE_DEC", "GUIDER_RATE"};

// Each row gives name, label, format, minimum, maximum, step and first value. clampedWrite() holds
// writes to the minimum and maximum, so an EXPOSURE of 200 becomes 120 and one of 0 becomes 0.001.
// settings() reads the items back by these names, so a renamed row must be renamed there too, as
// well as in the code that stores calibrations.
constexpr NumberItem kSettingsItems[] = {
        {"EXPOSURE", "Exposure (s)", "%.3f", 0.001, 120, 0.001, 1},
        {"DELAY", "Delay (s)", "%.1f", 0, 120, 0.1, 0},
        {"STEP0", "Calibration step (s)", "%.2f", 0.01, 5, 0.01, 0.5},
        {"MAX_BL_STEPS", "Backlash clearing steps", "%.0f", 0, 100, 1, 10},
        {"MIN_BL_DRIFT", "Backlash clearing drift (px)", "%.1f", 0, 100, 0.1, 3},
        {"MAX_CALIBRATION_STEPS", "Calibration steps", "%.0f", 1, 100, 1, 20},
        {"MIN_CALIBRATION_DRIFT", "Calibration drift (px)", "%.1f", 1, 100, 0.1, 5},
        {"ANGLE", "Angle (°)", "%.1f", 0, 360, 0.1, 0},
        {"BACKLASH", "Dec backlash (ms)", "%.0f", 0, 10000, 1, 0},
        {"SPEED_RA", "RA speed (px/s)", "%.3f", 0, 1000, 0.001, 0},
        {"SPEED_DEC", "Dec speed (px/s)", "%.3f", 0, 1000, 0.001, 0},
        {"AGGRESSIVITY_RA", "RA aggressivity (%)", "%.0f", 0, 100, 1, 70},
        {"AGGRESSIVITY_DEC", "Dec aggressivity (%)", "%.0f", 0, 100, 1, 70},
        {"MIN_ERROR", "Minimum error (px)", "%.2f", 0, 5, 0.01, 0.15},
        {"MAX_PULSE", "Maximum pulse (s)", "%.1f", 0, 5, 0.1, 1},
        {"STACK", "Stacked frames", "%.0f", 1, 5, 1, 1},
        {"I_GAIN_RA", "RA integral gain", "%.2f", 0, 1, 0.05, 0},
        {"I_GAIN_DEC", "Dec integral gain", "%.2f", 0, 1, 0.05, 0},
        {"DITHERING_MAX_AMOUNT", "Dithering amount (px)", "%.0f", 0, 50, 1, 5},
        {"DITHERING_LIMIT", "Settle limit (0.1 px)", "%.0f", 0, 100, 1, 5},
        {"DITHERING_SETTLE_TIME_LIMIT", "Settle time limit (s)", "%.0f", 0, 3600, 1, 60},
};

// "X_2", "Y_2" … "X_10", "Y_10": names that live as long as the module.
const std::vector<std::string> &extraStarNames()
{
    // Built once and never changed afterwards, so the strings do not move and the pointers that
    // selectionItems() takes from them stay good. Filling the vector later, or returning it by
    // value, would leave those pointers dangling.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (int k = 2; k <= StarTracker::kMaxStars; ++k) {
            out.push_back("X_" + std::to_string(k));
            out.push_back("Y_" + std::to_string(k));
        }
        return out;
    }();
    return names;
}

constexpr double kMaxCoordinate = 100000;
// So large that it is no practical bound; onSelection() does not apply it to what a client writes,
// see edgeAsWritten in clampedWrite().
constexpr double kMaxEdgeClipping = 1e9;

// The primary star has the plain names X and Y; further stars follow as X_2, Y_2 and so on, which
// the loop counts from 1. A position of 0, 0 stands for a star still to be picked.
std::vector<NumberItem> selectionItems()
{
    std::vector<NumberItem> items = {
            {"X", "X (px)", "%.2f", 0, kMaxCoordinate, 0.01, 0},
            {"Y", "Y (px)", "%.2f", 0, kMaxCoordinate, 0.01, 0},
            {"RADIUS", "Radius (px)", "%.0f", 1, 50, 1, 8},
            {"COUNT", "Stars", "%.0f", 1, double(StarTracker::kMaxStars), 1, 1},
            {"SUBFRAME", "Subframe", "%.0f", 0, 10, 1, 0},
            {"EDGE_CLIPPING", "Edge clipping (px)", "%.0f", 0, kMaxEdgeClipping, 1, 8},
    };
    const std::vector<std::string> &extra = extraStarNames();
    for (size_t i = 0; i < extra.size(); ++i)
        items.push_back({extra[i].c_str(), extra[i].c_str(), "%.2f", 0, kMaxCoordinate, 0.01, 0});
    return items;
}

// Copies the written numbers into `property`, each clamped to its item's range (a NaN is left
// out). The names written, in order.
std::vector<std::string> clampedWrite(Property &property, const Write &write, bool edgeAsWritten = false)
{
    std::vector<std::string> written;
    for (const Write::Item &w : write.items) {
        velnor_item *item = property.item(w.name.c_str());
        // Names the property does not have are passed over in silence, so a write with one unknown
        // item still applies the others. NaN has to be caught before the clamp, because std::clamp
        // compares with it and would hand it through.
        if (!item || std::isnan(w.number))
            continue;
        // An infinite value would become the nearer bound here; the two callers, onSettings() and
        // onSelection(), refuse such a write beforehand with notANumber().
        double value = std::clamp(w.number, item->number.min, item->number.max);
        // The edge clipping is taken from the written number again and only kept from going below
        // 0. A RADIUS of 60 becomes 50, but an EDGE_CLIPPING of 2e9 is passed on as it is, and one
        // of -5 becomes 0.
        if (edgeAsWritten && w.name == "EDGE_CLIPPING")
            value = std::max(0.0, w.number);
        property.setValue(w.name.c_str(), value);
        written.push_back(w.name);
    }
    return written;
}

// The reason a write holds a value that is no number (NaN, infinite) for one of `property`'s items;
// empty when every value is one.
std::string notANumber(const Property &property, const Write &write)
{
    for (const Write::Item &w : write.items) {
        const velnor_item *item = velnor_find_item(property.record(), w.name.c_str());
        // Looks at the items the property has and stops at the first bad one, so the refusal names
        // a single item by its label. Checking before anything is copied keeps a refused write
        // from being half applied.
        if (item && !std::isfinite(w.number))
            return std::string(item->label) + " must be a number";
    }
    return {};
}

bool names(const std::vector<std::string> &written, const char *name)
{
    return std::find(written.begin(), written.end(), name) != written.end();
}

// Makes a one-of-many property with the choice kept in the configuration. When nothing is kept, or
// the kept name is not among the items, the item marked true in the list stays chosen.
Property oneOf(const char *name, const char *label, const std::vector<SwitchItem> &items, const QString &chosen)
{
    Property p = Property::switches(GuiderAgent::deviceName, name, "Guiding", label, VELNOR_PERM_RW,
                                    VELNOR_RULE_ONE_OF_MANY, items);
    if (!chosen.isEmpty() && p.item(chosen.toUtf8().constData()))
        p.setOn(chosen.toUtf8().constData());
    p.setState(VELNOR_STATE_OK);
    return p;
}

} // namespace

GuiderAgent::GuiderAgent()
    : AgentBase({.deviceName = deviceName,
                 .version = version,
                 .dataName = "guider",
                 .lines = LineStyle::Plain,
                 .drainSeconds = 0})
{}

GuiderAgent::~GuiderAgent()
{
    // Done here and not left to the base class: once this destructor has finished, the members are
    // gone and a virtual call would no longer reach this class's overrides.
    shutdown();
}

// The run is aborted first because the loop reaches camera and port through this object as its
// Host; the abort still has an exposure to stop and zero-length pulses to send. Only then may the
// devices go, followed by the mirrors and the roles. loop_ is null until defineProperties() has
// made it.
void GuiderAgent::tearDown()
{
    if (loop_ && loop_->runs())
        loop_->abort(VELNOR_STATE_ALERT, "Aborted: the agent is shutting down");
    camera_.reset();
    port_.reset();
    cameraMirror_.reset();
    portMirror_.reset();
    cameraRole_.reset();
    portRole_.reset();
}

// The loop's worker is stopped before waiting for the image threads, so that no further frame
// measurement can start new work for them. GuideLoop::stop() expects the run to have been aborted
// already.
void GuiderAgent::stopWorkers()
{
    if (loop_)
        loop_->stop();
    waitForImageThreadsIdle();
}

// ---- The catalogue ---------------------------------------------------------------------------------

void GuiderAgent::defineProperties()
{
    strand_.assertCurrent("GuiderAgent::defineProperties");
    // Made before the roles and mirrors, whose callbacks use loop_ without testing it for null.
    // The loop keeps a reference to this object as its Host, so it must not outlive the agent.
    loop_ = std::make_unique<GuideLoop>(strand_, static_cast<GuideLoop::Host &>(*this));
    auto makeRole = [&](RoleSpec spec, const char *key, void (GuiderAgent::*chosen)(const std::string &)) {
        auto role = std::make_unique<DeviceRole>(strand_, *bus_, device_, std::move(spec));
        // The handler keeps this and the member pointer by value, because it is called long after
        // the local helper makeRole and its parameters are gone.
        role->onSelected = [this, chosen](const std::string &device) {
            (this->*chosen)(device);
        };
        // The chosen device is kept under its own key, "camera" or "guider", and the configuration
        // is saved when the role asks for it.
        role->keepChoiceIn(*config_, key, [this] { saveConfig(); });
        return role;
    };
    cameraRole_ = makeRole(
            {contract::kCcdList, "Camera", "Main", "No camera", KindCamera, {.blobs = true, .guideHeads = true}},
            "camera", &GuiderAgent::cameraChosen);
    portRole_ = makeRole({contract::kGuiderList, "Guider", "Main", "No guider", KindGuider}, "guider",
                         &GuiderAgent::portChosen);

    // CCD_IMAGE is named apart from the mirrored properties: it is intercepted and goes to
    // cameraFrame(), which decides whether clients get it. Were it mirrored like the rest, the
    // camera's raw frames would appear beside the ones a run publishes under the same name.
    cameraMirror_ = std::make_unique<Mirror>(
            *bus_, device_,
            MirrorOptions{{std::begin(kCameraMirrors), std::end(kCameraMirrors)}, {}, kCcdImage, {}, {}});
    cameraMirror_->onIntercepted = [this](const PropertySnapshot &image, const std::string &message, bool defined) {
        cameraFrame(image, message, defined);
    };
    cameraMirror_->refuse = [this](const std::string &property, const Write &write) {
        return checkCameraWrite(property, write);
    };
    portMirror_ = std::make_unique<Mirror>(
            *bus_, device_, MirrorOptions{{std::begin(kPortMirrors), std::end(kPortMirrors)}, {}, {}, {}, {}});
    // Manual pulses never mix into a calibration; during a preview or guiding they go through.
    portMirror_->refuse = [this](const std::string &property, const Write &) -> std::string {
        // A run of CALIBRATION_AND_GUIDING refuses manual pulses too, until it turns to guiding,
        // since calibrating() is true up to then. A pulse from elsewhere would move the star and
        // be counted as drift of the calibration's own step. GUIDER_RATE is let through.
        if (loop_->calibrating() && property != "GUIDER_RATE")
            return "refused while calibrating";
        return {};
    };

    // Added here and not with the process properties, so the selection exists without a camera and
    // survives a change of camera. settings() and publishSelection() look it up by name.
    Property selection = Property::numbers(deviceName, contract::kGuiderSelection, "Guiding", "Selection",
                                           VELNOR_PERM_RW, selectionItems());
    numbersFromJson(selection, config_->object("selection"));
    // Positions are the frame's of the moment: a new start picks again.
    selection.setValue("X", 0);
    selection.setValue("Y", 0);
    for (const std::string &n : extraStarNames())
        selection.setValue(n.c_str(), 0);
    selection.setState(VELNOR_STATE_OK);
    device_.add(std::move(selection), [this](Property &p, const Write &w) { return onSelection(p, w); });
}

// Called when a camera is chosen and these properties are not there. Their values come from the
// configuration, so removing and adding them again loses no setting. Anything added here must also
// be listed in removeProcessProperties().
void GuiderAgent::addProcessProperties()
{
    const std::string name = deviceName;
    device_.add(Property::switches(name, contract::kStartProcess, "Process", "Start", VELNOR_PERM_RW,
                                   VELNOR_RULE_AT_MOST_ONE,
                                   {{"PREVIEW", "Preview", false},
                                    {"CALIBRATION", "Calibrate", false},
                                    {"CALIBRATION_AND_GUIDING", "Calibrate and guide", false},
                                    {"GUIDING", "Guide", false}}),
                [this](Property &p, const Write &w) { return onStart(p, w); });
    Property abort = Property::switches(name, contract::kAbortProcess, "Process", "Abort", VELNOR_PERM_RW,
                                        VELNOR_RULE_AT_MOST_ONE, {{contract::kAbortItem, "Abort", false}});
    abort.setState(VELNOR_STATE_OK);
    device_.add(std::move(abort), [this](Property &p, const Write &w) { return onAbort(p, w); });

    Property settings = Property::numbers(name, contract::kGuiderSettings, "Guiding", "Settings", VELNOR_PERM_RW,
                                          {std::begin(kSettingsItems), std::end(kSettingsItems)});
    // Loads the kept numbers before the calibration is looked up below, which then replaces ANGLE,
    // the speeds and BACKLASH with those of the present camera, port and binning.
    numbersFromJson(settings, config_->object("settings"));
    settings.setState(VELNOR_STATE_OK);
    device_.add(std::move(settings), [this](Property &p, const Write &w) { return onSettings(p, w); });
    // Forced, because the settings property is new while calibrationKey_ may still hold the same
    // key from before it was removed. Without the force, loadCalibration() would return early and
    // the numbers last saved with the settings would stay, even if they belong to another pair of
    // devices.
    loadCalibration(true);

    device_.add(oneOf(contract::kGuiderDetectionMode, "Detection",
                      {{"SELECTION", "Selected star", true},
                       {"WEIGHTED_SELECTION", "Selected star, PSF fit", false},
                       {"CENTROID", "Frame centroid", false}},
                      config_->text("detectionMode", {})),
                [this](Property &p, const Write &w) { return onOneOf(p, w, "detectionMode"); });
    device_.add(oneOf(contract::kGuiderDecMode, "Dec guiding",
                      {{"BOTH", "North and south", true},
                       {"NORTH", "North only", false},
                       {"SOUTH", "South only", false},
                       {"NONE", "Off", false}},
                      config_->text("decMode", {})),
                [this](Property &p, const Write &w) { return onOneOf(p, w, "decMode"); });
    device_.add(oneOf(contract::kGuiderApplyDecBacklash, "Dec backlash",
                      {{"ENABLED", "Compensate", false}, {"DISABLED", "Do not compensate", true}},
                      config_->text("applyBacklash", {})),
                [this](Property &p, const Write &w) { return onOneOf(p, w, "applyBacklash"); });

    // Read-only for clients; publishStats() fills it once per measurement and publishDelay()
    // changes DELAY between them. PHASE runs from -1 for a preview over 0 for guiding to 1 to 7
    // for the calibration.
    Property stats = Property::numbers(name, contract::kGuiderStats, "Guiding", "Statistics", VELNOR_PERM_RO,
                                       {{"FRAME", "Frame", "%.0f", 0, 1e9, 1, 0},
                                        {"PHASE", "Phase", "%.0f", -1, 7, 1, 0},
                                        {"DRIFT_X", "Drift X (px)", "%.3f", -1e5, 1e5, 0.001, 0},
                                        {"DRIFT_Y", "Drift Y (px)", "%.3f", -1e5, 1e5, 0.001, 0},
                                        {"DRIFT_RA", "Drift RA (px)", "%.3f", -1e5, 1e5, 0.001, 0},
                                        {"DRIFT_DEC", "Drift Dec (px)", "%.3f", -1e5, 1e5, 0.001, 0},
                                        {"CORR_RA", "Correction RA (ms)", "%.0f", -1e4, 1e4, 1, 0},
                                        {"CORR_DEC", "Correction Dec (ms)", "%.0f", -1e4, 1e4, 1, 0},
                                        {"RMSE_RA", "RMS error RA (px)", "%.3f", 0, 1e5, 0.001, 0},
                                        {"RMSE_DEC", "RMS error Dec (px)", "%.3f", 0, 1e5, 0.001, 0},
                                        {"SNR", "SNR", "%.1f", 0, 1e6, 0.1, 0},
                                        {"DELAY", "Delay (s)", "%.0f", 0, 120, 1, 0},
                                        {"DITHERING", "Dithering (px)", "%.2f", 0, 1000, 0.01, 0}});
    stats.setState(VELNOR_STATE_OK);
    device_.add(std::move(stats));

    Property offsets = Property::numbers(
            name, contract::kGuiderDitheringOffsets, "Guiding", "Dithering offsets", VELNOR_PERM_RO,
            {{"X", "X (px)", "%.2f", -1000, 1000, 0.01, 0}, {"Y", "Y (px)", "%.2f", -1000, 1000, 0.01, 0}});
    offsets.setState(VELNOR_STATE_OK);
    device_.add(std::move(offsets));
    Property dither = Property::switches(name, contract::kGuiderDither, "Guiding", "Dither", VELNOR_PERM_RW,
                                         VELNOR_RULE_AT_MOST_ONE, {{"TRIGGER", "Dither", false}});
    dither.setState(VELNOR_STATE_OK);
    device_.add(std::move(dither), [this](Property &p, const Write &w) { return onDither(p, w); });
    Property settle = Property::numbers(name, contract::kGuiderSettle, "Guiding", "Settle", VELNOR_PERM_RO,
                                        {{"DISTANCE", "Distance (px)", "%.2f", 0, 1e5, 0.01, 0},
                                         {"LIMIT", "Limit (px)", "%.2f", 0, 1000, 0.01, 0},
                                         {"ELAPSED", "Elapsed (s)", "%.1f", 0, 1e6, 0.1, 0},
                                         {"TIME_LIMIT", "Time limit (s)", "%.0f", 0, 3600, 1, 0}});
    settle.setState(VELNOR_STATE_OK);
    device_.add(std::move(settle));
    device_.add(Property::blob(name, kCcdImage, "Image", "Image", "IMAGE", "Image"));
}

// Removes in the reverse order of adding, and passes over what is not there, so it may be called
// twice. Pointers to these properties are invalid afterwards, which is why the publishing methods
// look them up by name on each call.
void GuiderAgent::removeProcessProperties()
{
    for (const char *property :
         {kCcdImage, contract::kGuiderSettle, contract::kGuiderDither, contract::kGuiderDitheringOffsets,
          contract::kGuiderStats, contract::kGuiderApplyDecBacklash, contract::kGuiderDecMode,
          contract::kGuiderDetectionMode, contract::kGuiderSettings, contract::kAbortProcess, contract::kStartProcess})
        if (device_.find(property))
            device_.remove(property);
}

// ---- Devices -------------------------------------------------------------------------------------

void GuiderAgent::cameraChosen(const std::string &camera)
{
    strand_.assertCurrent("GuiderAgent::cameraChosen");
    // An INDI camera's guide head ("<camera> (guide head)") is the camera's second chip.
    const RoleItem chosen = splitGuideHead(camera);
    // The translator is set before the device, so the mirror already knows which chip it stands
    // for when it turns to the new device.
    cameraMirror_->setTranslator(mirrorTranslator(
            *bus_, chosen.device, indi::roleBit(chosen.guideHead ? indi::Role::GuideHead : indi::Role::Camera)));
    cameraMirror_->setDevice(chosen.device);
    // Compares the full name, guide head suffix included, so changing from the main chip to the
    // guide head of one camera makes a new camera object. Choosing the same name again keeps the
    // object and its callbacks.
    if (camera.empty() || cameraName_ != camera)
        camera_.reset();
    cameraName_ = camera;
    if (camera.empty()) {
        cameraSelected_ = false;
        // A run that loses its camera waits for it with its properties in place.
        if (!loop_->runs())
            removeProcessProperties();
        loop_->cameraPresent(false);
        return;
    }
    if (!camera_) {
        camera_ = makeCamera(*bus_, chosen.device, chosen.guideHead);
        camera_->onExposure = [this](velnor_property_state state, double left, const std::string &message) {
            loop_->exposureChanged(state, left, message);
        };
        camera_->onFrame = [this](const CameraDevice::Frame &frame) {
            // Frames that carry an error are not handed on, so the loop sees none for that
            // exposure and its stall bound decides what follows.
            if (frame.error.empty())
                loop_->frameArrived(frame);
        };
        camera_->onWarning = [this](const std::string &text) {
            warn("Warning: " + text);
        };
        camera_->onConnection = [this](bool connected) {
            loop_->cameraConnection(connected);
        };
    }
    // Bus RAW is the cheapest to decode; any other format the image core reads is taken as it is.
    const std::vector<std::string> formats = camera_->formats();
    // Written only when the camera offers RAW and is not already set to it. This also runs when
    // the same camera is chosen again, in case its format was changed meanwhile.
    if (std::find(formats.begin(), formats.end(), "RAW") != formats.end() && camera_->format() != "RAW")
        camera_->setFormat("RAW");
    cameraSelected_ = true;
    // The properties must be in place before the loop hears of the camera below, because a waiting
    // run may go on at once and then reads its settings from them. A run that lost its camera
    // still has them, so in that case just the calibration is looked up anew.
    if (!device_.find(contract::kStartProcess))
        addProcessProperties();
    else
        loadCalibration();
    loop_->cameraPresent(true);
}

// portName_ is set before loadCalibration(), since it is part of the calibration's key. With an
// empty port there is no key, and the settings keep the values they have.
void GuiderAgent::portChosen(const std::string &port)
{
    strand_.assertCurrent("GuiderAgent::portChosen");
    portMirror_->setTranslator(mirrorTranslator(*bus_, port, indi::roleBit(indi::Role::GuidePort)));
    portMirror_->setDevice(port);
    if (port.empty() || (port_ && port_->name() != port))
        port_.reset();
    portName_ = port;
    if (!port.empty() && !port_) {
        port_ = makeGuidePort(*bus_, port);
        port_->onPulse = [this](bool ra, velnor_property_state state, double ms, const std::string &message) {
            loop_->portPulse(ra, state, ms, message);
        };
        port_->onReady = [this](bool ready) {
            loop_->portReady(ready);
        };
    }
    if (device_.find(contract::kGuiderSettings))
        loadCalibration();
    // Tells the loop the state right now and does not wait for onReady. A missing port counts as
    // not ready, so a run that needs one begins its wait for devices.
    loop_->portReady(port_ && port_->ready());
}

void GuiderAgent::cameraFrame(const PropertySnapshot &image, const std::string &message, bool defined)
{
    // Lets a frame through when it is an update and not a definition, no run is on, it has bytes,
    // its state is OK and a camera object exists to convert it. Frames that cannot be converted
    // are dropped.
    strand_.assertCurrent("GuiderAgent::cameraFrame");
    // A run publishes its own frames (GuideLoop::Host::publishFrame); outside one, each frame the
    // camera sends is shown as it came, before the camera's "CCD_EXPOSURE" OK that follows it.
    if (defined || loop_->runs() || image.items.empty() || !image.items.front().bytes ||
        image.state != VELNOR_STATE_OK || !camera_)
        return;
    // An INDI camera's frame comes in its own format: converted as the camera's own frames are.
    const CameraDevice::Frame frame = camera_->frameOf(image.items.front(), false);
    if (frame.error.empty())
        publishImage(frame.bytes, frame.format, false, message);
}

// The size goes out with the pointer, so bytes must not be null; both callers pass the bytes of a
// frame. Without the image property, as when no camera is chosen, nothing is sent.
void GuiderAgent::publishImage(const FrameBytesPtr &bytes, const std::string &format, bool stream,
                               const std::string &message)
{
    if (Property *own = device_.find(kCcdImage))
        device_.sendBlob(*own, "IMAGE", bytes->data(), long(bytes->size()), format, stream, message);
}

// An empty answer lets the write go on to the camera, any other text refuses it with that reason.
// Apart from an exposure during a run, the mirrored camera properties stay writable, so a client
// may change the binning while guiding; settings() then picks the calibration that fits.
std::string GuiderAgent::checkCameraWrite(const std::string &property, const Write &)
{
    strand_.assertCurrent("GuiderAgent::checkCameraWrite");
    if (property == "CCD_ABORT_EXPOSURE") {
        // A client's abort stops the process as "AGENT_ABORT_PROCESS" does, and reaches the camera too.
        clientStop();
        return {};
    }
    if (property == "CCD_EXPOSURE" && loop_->runs())
        return "refused while a process runs";
    return {};
}

void GuiderAgent::clientStop()
{
    // The exposure on its way ends with the camera's answer to the abort (an ALERT "Aborted" from ours), which
    // the mirror shows as the stop it is. That includes a frame the run asked for whose start the camera has
    // not shown yet: the run aborts it all the same.
    const Property *exposure = device_.find("CCD_EXPOSURE");
    // Announced before the abort below, so that the mirror already expects the stop when the
    // camera's answer arrives and does not show it as a failure.
    if ((exposure && exposure->state() == VELNOR_STATE_BUSY) || loop_->exposing())
        cameraMirror_->expectStop("CCD_EXPOSURE");
    if (!loop_->runs())
        return;
    // A preview and guiding end only when stopped: OK, as always. A calibration stopped before its result has no
    // result: IDLE, neither a calibration completed nor one that failed.
    const bool endless = loop_->process() == Process::Preview || loop_->guiding();
    const char *what = loop_->process() == Process::Preview ? "Preview" : loop_->guiding() ? "Guiding" : "Calibration";
    loop_->abort(endless ? VELNOR_STATE_OK : VELNOR_STATE_IDLE, std::string(what) + " stopped");
}

// ---- Writes ------------------------------------------------------------------------------------------

Answer GuiderAgent::onStart(Property &property, const Write &write)
{
    strand_.assertCurrent("GuiderAgent::onStart");
    // A start while a run goes on changes nothing and is answered with what runs.
    if (loop_->runs())
        return Answer::accept();
    std::string item;
    // Should several known items be on, the last one in the write counts. A write that turns
    // nothing on starts nothing and is accepted.
    for (const Write::Item &w : write.items)
        if (w.on && property.item(w.name.c_str()))
            item = w.name;
    if (item.empty())
        return Answer::accept();
    // The last branch is reached by GUIDING alone, because item holds one of the property's four
    // names here.
    const Process process = item == "PREVIEW"                   ? Process::Preview
                            : item == "CALIBRATION"             ? Process::Calibration
                            : item == "CALIBRATION_AND_GUIDING" ? Process::CalibrationAndGuiding
                                                                : Process::Guiding;
    std::string reason;
    if (!loop_->start(process, reason)) {
        // The switches are cleared so that a refused start does not leave a process shown as
        // running.
        for (const char *n : {"PREVIEW", "CALIBRATION", "CALIBRATION_AND_GUIDING", "GUIDING"})
            property.setOn(n, false);
        return Answer::refuse(reason);
    }
    for (const char *n : {"PREVIEW", "CALIBRATION", "CALIBRATION_AND_GUIDING", "GUIDING"})
        property.setOn(n, item == n);
    // Stays BUSY for the length of the run; processEnded() gives the final state and clears the
    // switches.
    property.setState(VELNOR_STATE_BUSY);
    return Answer::accept();
}

// Any write to the property stops the process, and the answer is OK even when none was running.
// The property is still used after clientStop(), which is why processEnded() must not remove it at
// once.
Answer GuiderAgent::onAbort(Property &property, const Write &)
{
    strand_.assertCurrent("GuiderAgent::onAbort");
    clientStop();
    property.setOn("ABORT", false);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer GuiderAgent::onSettings(Property &property, const Write &write)
{
    strand_.assertCurrent("GuiderAgent::onSettings");
    if (const std::string why = notANumber(property, write); !why.empty())
        return Answer::refuse(why);
    const std::vector<std::string> written = clampedWrite(property, write);
    property.setState(VELNOR_STATE_OK);
    // Saved whether or not the axes below form a valid calibration, so the typed numbers are there
    // again after a restart.
    persistNumbers("settings", property);
    // Parity has no item a client could write, so typing an angle or a speed sets it to 1. A new
    // BACKLASH alone keeps the known one: after a calibration with parity -1, writing BACKLASH 200
    // stores -1, while writing ANGLE 30 stores 1.
    const bool typedAxes = names(written, "ANGLE") || names(written, "SPEED_RA") || names(written, "SPEED_DEC");
    if (typedAxes || names(written, "BACKLASH")) {
        GuideAxes axes;
        axes.angleDeg = property.value("ANGLE");
        axes.speedRa = property.value("SPEED_RA");
        axes.speedDec = property.value("SPEED_DEC");
        axes.parity = typedAxes ? 1 : parity_;
        if (axes.valid())
            storeCalibration(axes, property.value("BACKLASH"));
    }
    return Answer::accept();
}

Answer GuiderAgent::onSelection(Property &property, const Write &write)
{
    strand_.assertCurrent("GuiderAgent::onSelection");
    if (const std::string why = notANumber(property, write); !why.empty())
        return Answer::refuse(why);
    const std::vector<std::string> written = clampedWrite(property, write, /*edgeAsWritten=*/true);
    property.setState(VELNOR_STATE_OK);
    // Both coordinates are always sent together: if the write holds X alone, Y is the value the
    // property already has. X and Y both at 0 ask the loop to pick the star again.
    if (names(written, "X") || names(written, "Y"))
        loop_->select(0, property.value("X"), property.value("Y"));
    for (int k = 2; k <= StarTracker::kMaxStars; ++k) {
        const std::string x = "X_" + std::to_string(k), y = "Y_" + std::to_string(k);
        if (names(written, x.c_str()) || names(written, y.c_str()))
            loop_->select(k - 1, property.value(x.c_str()), property.value(y.c_str()));
    }
    persistNumbers("selection", property);
    return Answer::accept();
}

Answer GuiderAgent::onOneOf(Property &property, const Write &write, const char *key)
{
    strand_.assertCurrent("GuiderAgent::onOneOf");
    // The loop is not told: settings() reads the chosen item at every frame, so a change during a
    // run takes effect with the next one.
    applyWrite(property, write);
    property.setState(VELNOR_STATE_OK);
    config_->setValue(key, QString::fromStdString(property.onItem()));
    saveConfig();
    return Answer::accept();
}

// The property stays BUSY while the dither settles, until ditherEnded() sets OK or ALERT. A write
// that does not turn TRIGGER on is accepted without effect.
Answer GuiderAgent::onDither(Property &property, const Write &write)
{
    strand_.assertCurrent("GuiderAgent::onDither");
    const Write::Item *trigger = write.item("TRIGGER");
    if (!trigger || !trigger->on)
        return Answer::accept();
    std::string reason;
    if (!loop_->dither(reason)) {
        property.setOn("TRIGGER", false);
        return Answer::refuse(reason);
    }
    property.setOn("TRIGGER", true);
    property.setState(VELNOR_STATE_BUSY);
    return Answer::accept();
}

// ---- Settings and calibrations -----------------------------------------------------------------------

std::string GuiderAgent::calibrationKey() const
{
    if (cameraName_.empty() || portName_.empty())
        return {};
    // Binning belongs to the key because the speeds are in pixels per second: the same motion
    // covers half as many pixels at 2x2 as at 1x1. A key reads like "Camera A | Port B | 2x2";
    // without a camera object 1x1 is assumed.
    int binX = 1, binY = 1;
    if (camera_) {
        const CameraDevice::Geometry g = camera_->frameGeometry();
        binX = g.binX;
        binY = g.binY;
    }
    return cameraName_ + " | " + portName_ + " | " + std::to_string(binX) + "x" + std::to_string(binY);
}

// Brings the calibration kept for the present camera, port and binning into the settings. It
// returns early while the key is unchanged, which makes it cheap enough for settings() to call at
// every frame; force skips that test.
void GuiderAgent::loadCalibration(bool force)
{
    const std::string key = calibrationKey();
    if (key.empty() || (key == calibrationKey_ && !force))
        return;
    calibrationKey_ = key;
    Property *settings = device_.find(contract::kGuiderSettings);
    if (!settings)
        return;
    // When nothing is kept for this key, angle, speeds and backlash become 0 and parity 1. The
    // numbers of another camera or binning are thus never carried over.
    const QJsonObject kept = config_->object("calibrations").value(QString::fromStdString(key)).toObject();
    const double angle = kept.value("angle").toDouble(0), speedRa = kept.value("speedRa").toDouble(0),
                 speedDec = kept.value("speedDec").toDouble(0), backlash = kept.value("backlash").toDouble(0);
    // Reduces whatever is kept to -1 or 1, the two values the axes can use.
    parity_ = kept.value("parity").toInt(1) < 0 ? -1 : 1;
    // Compared before the values are set, so clients get an update just when the kept calibration
    // differs from what the property showed.
    const bool changed = settings->value("ANGLE") != angle || settings->value("SPEED_RA") != speedRa ||
                         settings->value("SPEED_DEC") != speedDec || settings->value("BACKLASH") != backlash;
    settings->setValue("ANGLE", std::clamp(angle, 0.0, 360.0));
    settings->setValue("SPEED_RA", std::clamp(speedRa, 0.0, 1000.0));
    settings->setValue("SPEED_DEC", std::clamp(speedDec, 0.0, 1000.0));
    settings->setValue("BACKLASH", std::clamp(backlash, 0.0, 10000.0));
    if (changed && device_.attached())
        device_.update(*settings);
}

// Parity is taken over even without a key, so the current run uses it although nothing is kept.
// Setting calibrationKey_ makes the next loadCalibration() return early instead of reading back
// what was just stored.
void GuiderAgent::storeCalibration(const GuideAxes &axes, double backlashMs)
{
    const std::string key = calibrationKey();
    parity_ = axes.parity;
    if (key.empty())
        return;
    calibrationKey_ = key;
    // Reads the whole object, replaces one entry and writes it back, so the calibrations of other
    // cameras, ports and binnings remain.
    QJsonObject all = config_->object("calibrations");
    QJsonObject one;
    one.insert("angle", axes.angleDeg);
    one.insert("speedRa", axes.speedRa);
    one.insert("speedDec", axes.speedDec);
    one.insert("parity", axes.parity);
    one.insert("backlash", backlashMs);
    all.insert(QString::fromStdString(key), one);
    config_->setValue("calibrations", all);
    saveConfig();
}

void GuiderAgent::persistNumbers(const char *key, const Property &property)
{
    // Star positions are left out of the selection, as they hold just for the frames of the
    // moment; defineProperties() sets them to 0 in any case.
    if (std::string(key) == "selection")
        config_->setValue(key, numbersToJson(property, {"RADIUS", "COUNT", "SUBFRAME", "EDGE_CLIPPING"}));
    else
        config_->setValue(key, numbersToJson(property));
    saveConfig();
}

// Gathers what the loop needs for its next frame from the properties, so a client's write needs no
// message to the loop. If the settings or the selection property is missing, the defaults of
// LoopSettings are returned.
LoopSettings GuiderAgent::settings()
{
    strand_.assertCurrent("GuiderAgent::settings");
    // Comes before the values are read, so that a binning changed since the last frame already
    // brings its own angle, speeds, parity and backlash.
    loadCalibration();
    LoopSettings s;
    const Property *p = device_.find(contract::kGuiderSettings);
    const Property *sel = device_.find(contract::kGuiderSelection);
    if (!p || !sel)
        return s;
    s.exposureSeconds = p->value("EXPOSURE");
    s.delaySeconds = p->value("DELAY");
    // Writes are clamped but not rounded, and the conversion cuts off the fraction: a STACK of 2.5
    // gives 2. The minimum of 1 keeps the result from reaching 0.
    s.stack = int(p->value("STACK"));
    s.calibration.step0Seconds = p->value("STEP0");
    s.calibration.maxBacklashSteps = int(p->value("MAX_BL_STEPS"));
    s.calibration.minBacklashDrift = p->value("MIN_BL_DRIFT");
    s.calibration.maxSteps = int(p->value("MAX_CALIBRATION_STEPS"));
    s.calibration.minDrift = p->value("MIN_CALIBRATION_DRIFT");
    s.axes.angleDeg = p->value("ANGLE");
    s.axes.speedRa = p->value("SPEED_RA");
    s.axes.speedDec = p->value("SPEED_DEC");
    // Taken from the member, since the settings property has no item for it; loadCalibration() and
    // storeCalibration() keep it in step with the other axis values.
    s.axes.parity = parity_;
    s.guide.aggressivityRa = p->value("AGGRESSIVITY_RA");
    s.guide.aggressivityDec = p->value("AGGRESSIVITY_DEC");
    s.guide.minErrorPx = p->value("MIN_ERROR");
    s.guide.maxPulseSeconds = p->value("MAX_PULSE");
    s.guide.iGainRa = p->value("I_GAIN_RA");
    s.guide.iGainDec = p->value("I_GAIN_DEC");
    s.guide.backlashMs = p->value("BACKLASH");
    if (const Property *apply = device_.find(contract::kGuiderApplyDecBacklash))
        s.guide.applyBacklash = apply->onItem() == "ENABLED";
    if (const Property *dec = device_.find(contract::kGuiderDecMode)) {
        const std::string mode = dec->onItem();
        // Any name other than these three, BOTH included, guides in both directions.
        s.guide.decMode = mode == "NORTH"   ? DecMode::North
                          : mode == "SOUTH" ? DecMode::South
                          : mode == "NONE"  ? DecMode::None
                                            : DecMode::Both;
    }
    s.dither.maxAmountPx = p->value("DITHERING_MAX_AMOUNT");
    // Passed on in tenths of a pixel, as the item is defined: the first value of 5 means 0.5 px.
    s.dither.limitTenths = p->value("DITHERING_LIMIT");
    s.dither.timeLimitSeconds = p->value("DITHERING_SETTLE_TIME_LIMIT");
    if (const Property *mode = device_.find(contract::kGuiderDetectionMode)) {
        const std::string m = mode->onItem();
        s.tracker.mode = m == "WEIGHTED_SELECTION" ? DetectionMode::WeightedSelection
                         : m == "CENTROID"         ? DetectionMode::Centroid
                                                   : DetectionMode::Selection;
    }
    s.tracker.radius = int(sel->value("RADIUS"));
    s.tracker.count = int(sel->value("COUNT"));
    s.tracker.edgeClipping = sel->value("EDGE_CLIPPING");
    s.subframe = int(sel->value("SUBFRAME"));
    return s;
}

// ---- What the loop publishes -------------------------------------------------------------------------

void GuiderAgent::publishFrame(const CameraDevice::Frame &frame)
{
    strand_.assertCurrent("GuiderAgent::publishFrame");
    // Marked as a stream, unlike the single frames that cameraFrame() passes on outside a run.
    publishImage(frame.bytes, frame.format, /*stream=*/true);
}

// Like the other publishing methods it looks the property up each time and does nothing when it is
// gone. Clients get one update with all values, so they never see the drift of one frame beside
// the correction of another.
void GuiderAgent::publishStats(const GuideStats &stats)
{
    strand_.assertCurrent("GuiderAgent::publishStats");
    Property *p = device_.find(contract::kGuiderStats);
    if (!p)
        return;
    p->setValue("FRAME", double(stats.frame));
    p->setValue("PHASE", stats.phase);
    p->setValue("DRIFT_X", stats.driftXY.x);
    p->setValue("DRIFT_Y", stats.driftXY.y);
    p->setValue("DRIFT_RA", stats.driftAxes.x);
    p->setValue("DRIFT_DEC", stats.driftAxes.y);
    p->setValue("CORR_RA", stats.corrRa);
    p->setValue("CORR_DEC", stats.corrDec);
    p->setValue("RMSE_RA", stats.rmseRa);
    p->setValue("RMSE_DEC", stats.rmseDec);
    p->setValue("SNR", stats.snr);
    p->setValue("DELAY", stats.delay);
    p->setValue("DITHERING", stats.dithering);
    p->setState(VELNOR_STATE_OK);
    device_.update(*p);
}

void GuiderAgent::publishDelay(double secondsLeft)
{
    strand_.assertCurrent("GuiderAgent::publishDelay");
    if (Property *p = device_.find(contract::kGuiderStats)) {
        // Rounded up, so 2.3 s left shows as 3 and 0 appears only once the delay is over. State
        // and the other statistics stay as the last frame left them.
        p->setValue("DELAY", std::ceil(secondsLeft));
        device_.update(*p);
    }
}

// Sets the items directly and not through onSelection(), so the loop does not take its own
// positions for a client's choice, and nothing is written to the configuration. An empty list
// changes nothing.
void GuiderAgent::publishSelection(const std::vector<Vec2> &positions)
{
    strand_.assertCurrent("GuiderAgent::publishSelection");
    Property *p = device_.find(contract::kGuiderSelection);
    if (!p || positions.empty())
        return;
    p->setValue("X", positions[0].x);
    p->setValue("Y", positions[0].y);
    // Position 1 goes to X_2 and Y_2, position 2 to X_3 and Y_3. The bound keeps the names within
    // those that exist, and items beyond the end of the list keep their last values.
    for (size_t k = 1; k < positions.size() && k < size_t(StarTracker::kMaxStars); ++k) {
        p->setValue(("X_" + std::to_string(k + 1)).c_str(), positions[k].x);
        p->setValue(("Y_" + std::to_string(k + 1)).c_str(), positions[k].y);
    }
    p->setState(VELNOR_STATE_OK);
    device_.update(*p);
}

void GuiderAgent::publishDitherOffset(Vec2 offset)
{
    strand_.assertCurrent("GuiderAgent::publishDitherOffset");
    if (Property *p = device_.find(contract::kGuiderDitheringOffsets)) {
        p->setValue("X", offset.x);
        p->setValue("Y", offset.y);
        p->setState(VELNOR_STATE_OK);
        device_.update(*p);
    }
}

void GuiderAgent::publishSettle(double distance, double limit, double elapsed, double timeLimit,
                                velnor_property_state state)
{
    strand_.assertCurrent("GuiderAgent::publishSettle");
    if (Property *p = device_.find(contract::kGuiderSettle)) {
        // A distance that is not finite is shown as 0, so a client must read it together with the
        // state and not take 0 alone as settled.
        p->setValue("DISTANCE", std::isfinite(distance) ? distance : 0);
        p->setValue("LIMIT", limit);
        p->setValue("ELAPSED", elapsed);
        p->setValue("TIME_LIMIT", timeLimit);
        p->setState(state);
        device_.update(*p);
    }
}

// Takes a finished calibration into the settings, the configuration and the entry for the present
// camera, port and binning. Since the property already holds the new values when
// storeCalibration() sets the key, the next settings() call uses them without loading anything.
void GuiderAgent::calibrated(const CalibrationResult &result)
{
    strand_.assertCurrent("GuiderAgent::calibrated");
    Property *p = device_.find(contract::kGuiderSettings);
    if (!p)
        return;
    // Held to the ranges of the settings items, because setting a value here does not pass through
    // clampedWrite().
    p->setValue("ANGLE", std::clamp(result.axes.angleDeg, 0.0, 360.0));
    p->setValue("SPEED_RA", std::clamp(result.axes.speedRa, 0.0, 1000.0));
    p->setValue("SPEED_DEC", std::clamp(result.axes.speedDec, 0.0, 1000.0));
    p->setValue("BACKLASH", std::clamp(result.backlashMs, 0.0, 10000.0));
    p->setState(VELNOR_STATE_OK);
    persistNumbers("settings", *p);
    storeCalibration(result.axes, result.backlashMs);
    char text[200];
    // snprintf() cuts the text at the size of the buffer and always ends it with a zero. The
    // format %+d shows parity with its sign, as +1 or -1.
    std::snprintf(
            text, sizeof text, "Calibrated: angle %.1f°, RA %.3f px/s, Dec %.3f px/s, parity %+d, backlash %.0f ms",
            result.axes.angleDeg, result.axes.speedRa, result.axes.speedDec, result.axes.parity, result.backlashMs);
    device_.update(*p, text);
}

// The run goes on without a new start, so the property stays BUSY under CALIBRATION_AND_GUIDING;
// the message is what tells clients that guiding has begun.
void GuiderAgent::guidingStarted()
{
    strand_.assertCurrent("GuiderAgent::guidingStarted");
    if (Property *p = device_.find(contract::kStartProcess)) {
        for (const char *n : {"PREVIEW", "CALIBRATION", "GUIDING"})
            p->setOn(n, false);
        p->setOn("CALIBRATION_AND_GUIDING", true);
        p->setState(VELNOR_STATE_BUSY);
        device_.update(*p, "Guiding");
    }
}

void GuiderAgent::ditherEnded(bool settled, const std::string &reason)
{
    strand_.assertCurrent("GuiderAgent::ditherEnded");
    if (Property *p = device_.find(contract::kGuiderDither)) {
        // Clears the switch that onDither() turned on, so that the next dither can be seen as a
        // new one. The reason is sent only for a failure; success is reported as "Settled".
        p->setOn("TRIGGER", false);
        p->setState(settled ? VELNOR_STATE_OK : VELNOR_STATE_ALERT);
        device_.update(*p, settled ? "Settled" : reason);
    }
    if (Property *p = device_.find(contract::kGuiderStats); p && p->value("DITHERING") != 0) {
        // Published with the next frame's statistics as 0 too; the fall to 0 is what clients watch.
    }
}

// Can be reached from within a write, as when onAbort() calls clientStop() and the loop ends the
// run. The handler still holds a reference to its property then, so removing it here would leave
// that reference dangling.
void GuiderAgent::processEnded(velnor_property_state state, const std::string &message)
{
    strand_.assertCurrent("GuiderAgent::processEnded");
    if (Property *p = device_.find(contract::kStartProcess)) {
        for (const char *n : {"PREVIEW", "CALIBRATION", "CALIBRATION_AND_GUIDING", "GUIDING"})
            p->setOn(n, false);
        p->setState(state);
        device_.update(*p, message);
    }
    // Without a camera the process properties go, once the write being answered (an abort) is done with them.
    if (!cameraSelected_)
        strand_.post([this] {
            // Tested again when the posted call runs, because by then a camera may have been
            // chosen, and its properties must stay.
            if (!cameraSelected_ && !loop_->runs())
                removeProcessProperties();
        });
}

} // namespace velnor::agents::guider
