#pragma once

// The imager panel: the capture window of the application. It drives one imager agent of the bus
// (local, or on a connected server) only through that agent's properties and mirrors them in its
// controls: the agent's camera, filter wheel and focuser, previews, streaming, batches and
// sequences, the files the captures leave, and the agents it works with.
//
// ImagerAgentController keeps the panel's state and the names of its operations; the work is done
// by the units it owns, one per concern:
//   ImagerDispatch   every property update of the bound agent, image reception, related agents
//   CaptureCommands  previews, batches, streaming, sequences, subframe, live stack, batch values
//   ImageDownloads   the download folder, numbered saving on a file worker, the download cycle
//   FocuserControl   focuser moves, speed, autofocus, star selection on the image
//   ControlStates    which controls are enabled, the controlling/controlled relation
//   ImagerActions    the window's set-up, agent choice, pop-up switches, set-up and sync sheets
//
// Threads: everything runs on the GUI thread except driverAdded (the driver-list worker; it only
// loads the agent), the decoding and stacking of received frames (the global queue), and the
// writing of saved files (one serial file worker). The viewer's lock (its BaseController
// semaphore) is only ever tried on the GUI thread.

#include "imageview/ClickableView.h"
#include "panels/imager/ImagerOutlets.h"
#include "ui/AgentBinding.h"
#include "ui/BaseController.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class BLOBItem;
class CaptureCommands;
class ControlStates;
class Device;
class FocuserControl;
class Image;
class ImageController;
class ImageDownloads;
class ImagerActions;
class ImagerDispatch;
class Property;
class QDialog;
class QMessageBox;
class SwitchItem;

// What the imager panel tells the plate-solving panel: the bound imager agent changed. Called on
// the GUI thread after the new agent is bound and before the old controls are cleared.
class ImagerAgentListener
{
public:
    virtual ~ImagerAgentListener() = default;
    virtual void imagerAgentChanged() = 0;
};

class ImagerAgentController : public VELNORController, public ClickableViewDelegate, public ImagerOutlets
{
    Q_OBJECT
public:
    explicit ImagerAgentController(QObject *parent = nullptr);
    ~ImagerAgentController() override;

    // --- collaborators ---------------------------------------------------------------------------
    // The panel's image viewer (the application hands it over once both exist).
    QPointer<ImageController> imageController;
    // Told when the bound agent changes; may be null.
    ImagerAgentListener *solverController = nullptr;

    // --- stored state ------------------------------------------------------------------------------
    bool savedAutostretch = false;
    std::shared_ptr<Device> agent;
    QList<QStringList> sequence;
    QList<std::shared_ptr<SwitchItem>> relatedImagerAgents;
    QPointer<QLineEdit> lastField;
    double fpsStart = 0;
    qint64 fpsCount = 0;
    qint64 frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0;
    qint64 ccdWidth = 0, ccdHeight = 0;
    qint64 horizontalBin = 1, verticalBin = 1;
    bool processInProgress = false;
    bool captureInProgress = false;
    bool repeatCapture = false;
    bool enableExposureControls = false, enableStreaming = false, enableFrameType = false, enableMode = false,
         enableGain = false, enableOffset = false, enableGamma = false, enableProgramm = false,
         enableCompression = false, enableCaptureMode = false, enableISO = false, enableAperture = false,
         enableShutter = false, enableExposureCompensation = false, enableWhiteBalance = false, enableZoom = false,
         enableBatch = false, enableDithering = false, enableAutofocus = false, enableWheelControls = false;
    bool focusInProgress = false;
    bool enableFocuserControls = false;
    bool autofocusInProgress = false;
    bool enableSpeed = false;
    qint64 direction = 0;
    QString prefix = QStringLiteral("IMG");
    QString suffix = QStringLiteral(".jpeg");
    bool downloadImages = false;
    bool saveImages = false;
    std::optional<QString> downloading;
    QStringList imagesToDownload;
    bool stack = false;
    bool initialized = false;
    bool zoom = false;

    static const QList<double> DURATIONS;
    static const QList<double> DELAYS;
    static const QList<qint64> COUNTS;
    static const QStringList CELSIUS;
    static const QStringList FARENHEIT;
    static constexpr int SEQUENCE_SIZE = 16;
    static const QList<QPair<QString, bool>> BREAKPOINTS_OFF;
    static const QList<QPair<QString, bool>> BREAKPOINTS_ON;

    // The appliance pair of the server labels lives in Device::hostLabel; the local server's title:
    static const QString localServerTitle; // "VELNOR Y2"

    // --- bus delegate --------------------------------------------------------------------------------
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;
    void applyPreferences() override;

    // --- image reception -------------------------------------------------------------------------------
    // On the global queue: the item's image, stacked onto the shown one when `stack` is on.
    void decodeReceivedImage(const std::shared_ptr<BLOBItem> &item);
    // On the GUI thread: shows the image (none when it could not be built) and frees the viewer.
    void showReceivedImage(const std::shared_ptr<Image> &image);

    // --- capture commands --------------------------------------------------------------------------------
    void startProcess(const std::shared_ptr<Device> &device, bool streaming, bool sequenceFlag);
    void takePreviewExposure(std::optional<double> duration = std::nullopt,
                             const std::optional<QString> &format = std::nullopt);
    void imageFilePrefix();
    void getExposurePreviewAction(QObject *sender = nullptr);
    void startExposurePreviewAction(QObject *sender = nullptr);
    void startExposureAction(QObject *sender = nullptr);
    void startStreamingPreviewAction(QObject *sender = nullptr);
    void startStreamingAction(QObject *sender = nullptr);
    void pauseResumeAction(QObject *sender = nullptr);
    void stopExposureAction(QObject *sender = nullptr);
    void setFrameAction(QObject *sender = nullptr);
    void stackAction(QObject *sender = nullptr);
    void sequenceStartAction(QObject *sender = nullptr);
    void sequenceCancelAction(QObject *sender = nullptr);
    // The batch combo boxes and the focuser's number fields.
    void numberFieldAction(QObject *sender);
    // The cooler set point (the combo box's text), gain, offset and gamma controls.
    void coolerAction(QObject *sender = nullptr);
    void gainAction(QObject *sender);
    void offsetAction(QObject *sender);
    void gammaAction(QObject *sender);

    // --- files and downloads -----------------------------------------------------------------------------
    // Queues `data` for the file worker, which writes it into the download folder under the first
    // free numbered name made from `name` (or `prefix` and `suffix`); `done` runs on the GUI thread
    // with the path written, or none when nothing was written (the failure is logged).
    void saveImage(const QByteArray &data, const std::optional<QString> &name,
                   std::function<void(std::optional<QString> path)> done = {});
    // The folder sheet; `continuation` runs once the user confirmed a folder (stored first).
    void chooseDownloadFolder(std::function<void()> continuation);
    void downloadAction(QObject *sender = nullptr);
    void downloadNextImage();
    void openFolderAction(QObject *sender = nullptr);

    // --- focuser and selection ------------------------------------------------------------------------------
    void showFocuserState();
    void updateFocuserControls();
    void focusAction(QObject *sender);
    void speedAction(QObject *sender);
    void overshootAction(QObject *sender);
    void autofocusAction(QObject *sender = nullptr);
    void stopFocuserAction(QObject *sender = nullptr);
    void selectedWithPoint(QPointF point) override;
    void draggedWithRect(QRectF rect, bool finished) override;
    void deselected() override;
    void movedWithPoint(QPointF point) override;
    void exited() override;

    // --- control states ---------------------------------------------------------------------------------------
    void updateControls();
    void updateWheelControls();
    void refreshAgentProperties();
    int numberOfRowsInTableView(const QObject *tableView) const;
    // A text field began to be edited (the focus-in filter of the panel's fields calls it).
    void controlTextDidBeginEditing(QObject *field);

    // --- actions ----------------------------------------------------------------------------------------------
    void awakeFromNib();
    void agentAction(QObject *sender = nullptr);
    void cameraAction(QObject *sender = nullptr);
    void wheelAction(QObject *sender = nullptr);
    void focuserAction(QObject *sender = nullptr);
    void auxShutterAction(QObject *sender = nullptr);
    void estimatorAction(QObject *sender = nullptr);
    void frameTypeAction(QObject *sender = nullptr);
    void modeAction(QObject *sender = nullptr);
    void filterAction(QObject *sender = nullptr);
    void mountAgentAction(QObject *sender = nullptr);
    void guiderAgentAction(QObject *sender = nullptr);
    void imagePrefixAction(QObject *sender = nullptr);
    void showSetupPanel(QObject *sender = nullptr);
    void folderAction(QObject *sender = nullptr);
    void setupOKAction(QObject *sender = nullptr);
    void setupCancelAction(QObject *sender = nullptr);
    void showSyncPanel(QObject *sender = nullptr);
    void relatedImagerAgentsFieldAction(QObject *sender);
    void syncOKAction(QObject *sender = nullptr);
    void syncCancelAction(QObject *sender = nullptr);
    // Shows the image viewer in front.
    void viewerAction(QObject *sender = nullptr);
    // Switches on the item named by the pop-up's selected entry in the bound agent's property.
    void popUpSwitch(const QString &propertyName, QComboBox *popUp);
    // The same after logging "'<title>' selected", with or without an agent.
    void deviceSwitch(const QString &propertyName, QComboBox *popUp);
    // True when the exposure is timed by the panel's exposure value, not the camera's shutter.
    bool isBulbExposure() const;

    // --- sequence editor hooks (YQAgentController fills them) ------------------------------------------------
    virtual void showSequencePanel(QObject *sender = nullptr);
    virtual void sequenceSaveAction(QObject *sender = nullptr);
    virtual void sequenceFieldAction(QObject *sender);
    virtual void buildSequence(QObject *sender);

    // --- helpers the units share -----------------------------------------------------------------------------
    // The bound agent's property of that name, or null.
    std::shared_ptr<Property> agentProperty(const QString &name) const;
    // The property of that name of the device called `device`, or null.
    std::shared_ptr<Property> deviceProperty(const QString &device, const QString &name) const;
    // The device of an agent pop-up entry: its device when it is still on the bus, else none.
    std::shared_ptr<Device> deviceOfAgentItem(int index) const;
    // The device name an agent pop-up entry stands for, or none ("No agent").
    std::optional<QString> agentItemName(int index) const;

    // The current time for "HOST_TIME" (the system clock unless a test sets another).
    std::function<QDateTime()> clock;
    // The time text "HOST_TIME" gets: "yyyy-MM-ddTHH:mm:ss" and the zone offset "±hhmm".
    static QString hostTimeText(const QDateTime &time);

    // Sheets are opened window-modal with open(); alerts block. When set, this runs with every
    // sheet or alert the panel opens, right after it opened (tests answer them through it; an
    // alert is answered by calling done() on it, which ends its loop).
    static std::function<void(QDialog *dialog)> dialogShown;

    // The units (tests reach them only through the operations above).
    ImagerDispatch &dispatch() { return *m_dispatch; }
    CaptureCommands &capture() { return *m_capture; }
    ImageDownloads &downloads() { return *m_downloads; }
    FocuserControl &focuser() { return *m_focuser; }
    ControlStates &controlStates() { return *m_states; }
    ImagerActions &actions() { return *m_actions; }
    const AgentBinding &binding() const { return m_binding; }

    // Opens a sheet window-modally on the panel's window and tells dialogShown.
    void openSheet(QDialog *sheet);
    // Runs an alert to its answer and tells dialogShown; the button chosen.
    int runAlert(QMessageBox &alert);

signals:
    // The file worker has written every file queued so far (tests wait for it).
    void filesWritten();

private:
    std::unique_ptr<ImagerDispatch> m_dispatch;
    std::unique_ptr<CaptureCommands> m_capture;
    std::unique_ptr<ImageDownloads> m_downloads;
    std::unique_ptr<FocuserControl> m_focuser;
    std::unique_ptr<ControlStates> m_states;
    std::unique_ptr<ImagerActions> m_actions;
    AgentBinding m_binding;
};
