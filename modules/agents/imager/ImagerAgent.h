#pragma once

// The imager agent: its device "Imager Agent" on the bus, the agent-own properties and their
// rules, the settings it keeps in config.json, the storage folder and the downloads.
//
// State lives on the agent's strand: the AgentDevice posts every client write there, and the
// handlers below run there. File work does not: reading a file for a download and deleting one
// run on the storage worker (the thread that stores frames), which posts the outcome back, so a
// large download never holds up the strand. Downloads and deletes are served one at a time, in
// the order they were accepted, whichever client asked.
//
// The agent sees the bus through a BusView: the device lists ("FILTER_CCD_LIST" …) choose the
// devices, the mirrors re-publish them, and the lists call cameraSelected() and focuserSelected(),
// which define and delete the process properties; the other agents seen fill
// "FILTER_RELATED_AGENT_LIST" through setRelatedAgents().

#include "modules/agents/common/AgentBase.h"
#include "modules/agents/common/Mirror.h"
#include "modules/agents/common/RelatedAgents.h"
#include "modules/agents/imager/AutofocusRunner.h"
#include "modules/agents/imager/CaptureRunner.h"
#include "modules/agents/imager/DitherClient.h"
#include "modules/agents/imager/Journal.h"
#include "modules/agents/imager/SequenceRunner.h"
#include "modules/agents/imager/Storage.h"
#include "modules/agents/imager/StorageWorker.h"
#include "modules/agents/imager/StreamingRun.h"
#include "modules/agents/imager/SyncCoordinator.h"
#include "modules/agents/roles/DeviceRole.h"
#include "modules/agents/roles/RoleDevices.h"

#include <QByteArray>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velnor::agents::imager {

class ImagerAgent final : public AgentBase, private ProcessHost
{
public:
    using Property = velnor::devices::Property;

    static constexpr const char *deviceName = "Imager Agent";
    static constexpr const char *version = "2.0";
    // Positions of "AGENT_IMAGER_SEQUENCE": the run list, then one batch text each.
    static constexpr int kSequenceBatches = 16;

    // attach() (AgentBase) reads the settings, opens the storage folder and attaches the device;
    // shutdown() ends the agent's work in order: the process, the strand and the storage worker
    // (files in flight finish), the image pool's helpers, the agent's client, then the device.
    ImagerAgent();
    ~ImagerAgent() override; // shutdown()

    Strand &strand() { return strand_; }
    // The agent's view of the bus; null before attach() and after shutdown().
    BusView *bus() { return bus_.get(); }
    AgentDevice &device() { return device_; }

    // Hooks for the device lists. On the strand.
    // A camera chosen (true) or let go: defines or deletes the process properties.
    void cameraSelected(bool selected);
    // A focuser chosen by its bus name, or let go: with a camera, defines "AGENT_IMAGER_FOCUS" (the
    // values kept for that focuser) and "AGENT_IMAGER_FOCUS_ESTIMATOR".
    void focuserSelected(bool selected, const std::string &focuser = {});
    // The other agents this one sees ("Mount Agent …", "Guider Agent …", "Imager Agent …"), in
    // order: "FILTER_RELATED_AGENT_LIST" is defined again with them, each on as remembered (nothing is sent
    // for the same agents in the same order).
    void setRelatedAgents(const std::vector<std::string> &agents);

    // The write handlers, by property. On the strand; public so that tests can hand them a write
    // as a remote client would send it.
    Answer onLocalMode(Property &property, const Write &write);

    // The process run; on the strand.
    CaptureRunner &runner() { return *runner_; }

private:
    struct FileRequest
    {
        bool remove = false; // a delete, else a download
        std::string name;
    };

    // AgentBase
    // The storage folder and its worker.
    void prepare() override;
    // The stored folder and prefix checked, then the catalogue.
    void defineProperties() override;
    // What the stored folder and prefix came to, then the settings file's warning.
    void announce(const std::string &settingsWarning) override;
    // The process aborted (an autofocus stays where it is); the devices, mirrors and lists deleted.
    void tearDown() override;
    // The storage worker (the files in flight finish), the autofocus, then the image pool's helpers.
    void stopWorkers() override;

    void addCatalogue();
    // The device lists, before the related agents in the catalogue.
    void addDeviceLists();
    void cameraChosen(const std::string &camera);
    void wheelChosen(const std::string &wheel);
    void focuserChosen(const std::string &focuser);
    void auxChosen(const std::string &shutter);
    void cameraFrame(const PropertySnapshot &image, const std::string &message, bool defined);
    // Queues a frame for the storage thread without waiting; when the queue is full, the frame is
    // journalled failed and a warning says so.
    void storeFrame(FrameBytesPtr bytes, const std::string &format, int64_t number);
    void defineWheelFilter(const std::vector<std::string> &names);
    void wheelMoved(velnor_property_state state, int slot);
    Answer onWheelFilter(Property &property, const Write &write);
    void agentSeen(const std::string &agent, bool present);
    void addProcessProperties();
    void removeProcessProperties();
    void addFocusProperties();
    void removeFocusProperties();

    Answer onUploadMode(Property &property, const Write &write);
    Answer onSelection(Property &property, const Write &write);
    Answer onDownloadFiles(Property &property, const Write &write);
    Answer onFileRequest(Property &property, const Write &write, bool remove);
    Answer onSequence(Property &property, const Write &write);
    Answer onResumeCondition(Property &property, const Write &write);
    Answer onBreakpoint(Property &property, const Write &write);
    Answer onResume(Property &property, const Write &write);
    Answer onRelatedAgents(Property &property, const Write &write);
    Answer onStart(Property &property, const Write &write);
    Answer onPause(Property &property, const Write &write);
    Answer onAbort(Property &property, const Write &write);
    Answer onBatch(Property &property, const Write &write);
    Answer onFeatures(Property &property, const Write &write);
    Answer onFocus(Property &property, const Write &write);
    Answer onEstimator(Property &property, const Write &write);

    // "AGENT_IMAGER_DOWNLOAD_FILES" defined again when the stored files differ from its items
    // (or always, with `force`).
    void publishFileList(bool force = false);
    // Starts the next download or delete when none is running.
    void serveNextFile();
    // A listed file opened for a download (on the storage thread) reaches the strand: it is sent from the file.
    void fileOpened(const std::string &name, const std::shared_ptr<OpenedFile> &file, const std::string &error);
    void fileRemoved(const std::string &name, const std::string &error);
    Journal *fileJournal();

    // Why a client's write to a mirror of the camera or focuser is refused now ("" forwards it); a camera write
    // that goes through is remembered, to be written again when the camera comes back during a run.
    std::string checkCameraWrite(const std::string &property, const Write &write);
    std::string checkFocuserWrite(const std::string &property, const Write &write);
    BatchValues batchValues() const;

    // ---- The runs other than the exposure batch; each kind's glue lives in a file of its own ----
    // Streaming batch (ImagerAgentStreaming.cpp).
    Answer startStreaming();
    // Autofocus (ImagerAgentFocus.cpp): as a process of its own, and as a step of a sequence's run, which
    // goes on with `done(ok, reason)`.
    Answer startAutofocus();
    void autofocusInRun(std::function<void(bool ok, const std::string &reason)> done);
    // The chosen focuser's role interface, made or let go with the choice ("" for none).
    void focuserDeviceChosen(const std::string &focuser);
    // Whether the chosen focuser reports an absolute position, which autofocus needs (true until its role device
    // says otherwise).
    bool focuserHasPosition() const;
    // The focuser's position or abort came or went: "AGENT_IMAGER_FOCUS" is defined only with a position.
    void focuserAbilitiesChanged();
    AutofocusRunner &autofocusRunner();
    // The values an autofocus run starts with.
    AutofocusSettings autofocusSettings();
    // "AGENT_IMAGER_SELECTION" shows the star autofocus follows.
    void showSelection(double x, double y, double radius);
    // Sequence (ImagerAgentSequence.cpp).
    Answer startSequence();
    // The related mount agent that is on ("Mount Agent", "Mount Agent @ host"), or "".
    std::string relatedMount() const;
    // Dithering and synchronised capture (ImagerAgentSync.cpp): the ProcessHost hooks between frames and at
    // breakpoints.
    void betweenFrames(std::function<void()> then) override;
    void heldAtBreakpoint(Breakpoint point, int batch, int64_t frame) override;
    // An exposure batch has begun: with related imager agents on, this agent controls them.
    void startSynchronised();
    // The dither client and the coordinator, made on first use (the BusView is there by then).
    void makeSyncParts();

    // ProcessHost
    CameraDevice *camera() override { return camera_.get(); }
    AuxShutterDevice *auxShutter() override { return aux_.get(); }
    std::string uploadMode() const override;
    std::string prefix() const override;
    Storage &storage() override { return *storage_; }
    StorageWorker &worker() override { return *worker_; }
    void publishFrame(const CameraDevice::Frame &frame) override;
    std::vector<HeaderCard> frameHeaderCards() override;
    void filesChanged() override
    {
        storage_->prune();
        publishFileList();
    }
    void showStats(const ProcessStats &stats) override;
    void showPause(bool pausing) override;
    void showPausedAt(const std::string &breakpoint, int batch, int64_t frame) override;
    bool breakpointSet(Breakpoint point) const override;
    void message(const std::string &text) override { warn(text); }
    void reapplyCamera(std::function<void()> then) override;
    void processEnded(bool ok, const std::string &message) override;

    std::unique_ptr<Storage> storage_;
    std::unique_ptr<StorageWorker> worker_;
    // Said once the device is there: the stored folder or prefix that could not be taken.
    std::vector<std::string> startWarnings_;

    // Follows the INFO of other agents for "FILTER_RELATED_AGENT_LIST".
    class AgentWatch : public BusView::Listener
    {
    public:
        explicit AgentWatch(ImagerAgent &agent)
            : agent_(agent)
        {}
        void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override;
        void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;

    private:
        ImagerAgent &agent_;
    };

    // Made on the strand at attach; the roles, mirrors and the wheel go before the BusView.
    std::unique_ptr<DeviceRole> cameraRole_, wheelRole_, focuserRole_, auxRole_;
    std::unique_ptr<Mirror> cameraMirror_, focuserMirror_, auxMirror_;
    std::unique_ptr<WheelDevice> wheel_;
    std::unique_ptr<CameraDevice> camera_;
    std::unique_ptr<AuxShutterDevice> aux_;
    std::unique_ptr<CaptureRunner> runner_;
    // The last client write of each camera setting a run writes again when the camera comes back.
    std::map<std::string, BusView::Request> cameraWrites_;
    // The camera's settings and the filter being written again after the camera came back. An INDI
    // driver defines its settings only once connected, one after the other, and a camera's own wheel
    // comes back with it: each is written once its property is there, in order, and the run goes on
    // (`then`) once the wheel is at its slot, or after kReapplySeconds with a warning for what never came.
    struct Reapply
    {
        std::vector<BusView::Request> settings; // not written yet
        std::string wheel;                      // the wheel to turn back to `slot`
        int slot = 0;                           // 0: no filter to turn to
        bool turning = false;                   // the wheel was told to turn
        std::function<void()> then;
        Strand::TimerId timer = 0;
    };
    static constexpr double kReapplySeconds = 10;
    std::unique_ptr<Reapply> reapply_;
    // Writes what can be written of reapply_ now; goes on with the run when nothing is left.
    void continueReapply();
    // The filter the wheel was at when it went away (its slot and name), turned to again when it comes back
    // with the camera during a run.
    int lostWheelSlot_ = 0;
    std::string lostWheel_;

    // State of the streaming batch (ImagerAgentStreaming.cpp).
    std::unique_ptr<StreamingRun> streaming_; // made at the first streaming batch

    // State of autofocus (ImagerAgentFocus.cpp).
    std::unique_ptr<FocuserDevice> focuserDevice_; // the chosen focuser, as the runs move it
    std::unique_ptr<AutofocusRunner> autofocus_;   // made at the first autofocus; its thread ends at shutdown

    // State of the sequence (ImagerAgentSequence.cpp).
    std::unique_ptr<SequenceRunner> sequence_; // made at the first sequence

    // State of dithering and synchronised capture (ImagerAgentSync.cpp).
    std::unique_ptr<AgentWatch> agentWatch_;
    RelatedAgents related_;    // "FILTER_RELATED_AGENT_LIST" and the other agents, in the order they appeared
    int64_t previewFrame_ = 0; // frames of the camera outside a process run, for the journal
    std::unique_ptr<DitherClient> dither_;
    std::unique_ptr<SyncCoordinator> sync_;

    // Strand only.
    bool cameraSelected_ = false;
    std::string focuser_; // the chosen focuser, "" when none
    std::deque<FileRequest> fileRequests_;
    bool serving_ = false;
    std::shared_ptr<Journal> fileJournal_; // "downloaded" and "deleted" outside a process run
};

// The BLOB format of a stored file: its extension with the dot (".fits", ".fits.gz").
std::string formatOfFileName(const std::string &name);

} // namespace velnor::agents::imager
