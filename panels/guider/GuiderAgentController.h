#pragma once

// The guider panel: the window that drives one guider agent of the bus (local, or on a connected
// server) only through that agent's properties. The user chooses the agent, its guide camera and
// guider device, sets the camera and guiding parameters, takes previews, calibrates, guides,
// watches the statistics and graphs, records the samples to a file and nudges the mount by hand.
//
// GuiderAgentController keeps the panel's state and the names of its operations, binds the agent
// and decides which controls are enabled; the work is done by the units it owns:
//   GuiderUpdates   the camera, process, statistics and star-tracking properties; guide frames
//   GuiderSettings  the settings controls in both directions (triples, fields, pop-ups)
//   GuiderCommands  the process commands (preview, subframe, calibrate, guide, abort) and the
//                   choice and display commands (pop-ups, options, graphs, panels)
//   GuidingRecord   the record file; ManualPulses the pulses of the manual-control panel
//
// Threads: everything runs on the GUI thread except driverAdded (the driver-list worker; it only
// loads the agent) and the decoding of guide frames (the global queue). The viewer's lock is only
// ever tried on the GUI thread.

#include "imageview/ClickableView.h"
#include "panels/guider/GuiderOutlets.h"
#include "panels/guider/GuidingRecord.h"
#include "panels/guider/ManualPulses.h"
#include "ui/AgentBinding.h"
#include "ui/BaseController.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Device;
class GuiderCommands;
class GuiderSettings;
class GuiderUpdates;
class GuiderWindow;
class ImageController;
class Property;
class QComboBox;
class QDialog;

class GuiderAgentController : public VELNORController, public ClickableViewDelegate, public GuiderOutlets
{
    Q_OBJECT
public:
    explicit GuiderAgentController(QObject *parent = nullptr);
    ~GuiderAgentController() override;

    // --- collaborators ---------------------------------------------------------------------------
    // The guider's image viewer (the application hands it over once both exist; setting it makes
    // the panel the delegate of its canvas).
    void setImageController(ImageController *controller);
    QPointer<ImageController> imageController;

    // --- state -------------------------------------------------------------------------------------
    std::shared_ptr<Device> agent;
    double fpsStart = 0; // seconds since 1970 at the first frame of the running process; 0 before one
    qint64 frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0;
    qint64 ccdWidth = 0, ccdHeight = 0;
    double scale = 1.0; // arcseconds per guide pixel
    qint64 horizontalBin = 1, verticalBin = 1;
    bool processInProgress = false;
    bool enableCameraControls = false;
    bool enableGuideControls = false;
    bool enableFrame = false, enableMode = false, enableGain = false, enableOffset = false, enableGamma = false;
    double lastDithering = 0;
    // The record's separator: ";" where the decimal separator is ",", else ",".
    QString listSeparator = QStringLiteral(",");

    // The local server's title of the local agent until the next applyPreferences.
    static const QString localServerTitle; // "VELNOR Y2"
    static const QString agentModule;      // "velnor_agent_guider"
    static const QString localAgent;       // "Guider Agent"
    // The setting that keeps the main graph's type (0 radial, 1 linear) from one run to the next.
    static const QString graphTypeKey; // "guiderGraphType"
    // The most stars a selection names ("X", "Y", then "X_2" ... "X_10"): a larger "COUNT" is
    // taken as this many.
    static constexpr int maxStars = 10;

    // --- bus delegate --------------------------------------------------------------------------------
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;
    void applyPreferences() override;

    // --- binding and control states --------------------------------------------------------------------
    void awakeFromNib();
    // Runs propertyChanged for every property of the bound agent.
    void reloadAgentProperties();
    void updateControls();
    // Brings the window to the front and makes it key.
    void show(QObject *sender = nullptr);

    // --- choice and display commands -------------------------------------------------------------------
    void agentAction(QObject *sender = nullptr);
    void cameraAction(QObject *sender = nullptr);
    void guiderAction(QObject *sender = nullptr);
    void modeAction(QObject *sender = nullptr);
    void detectionModeAction(QObject *sender = nullptr);
    void correctionModeAction(QObject *sender = nullptr);
    void multistarAction(QObject *sender = nullptr);
    void autoSubframeAction(QObject *sender = nullptr);
    void graphModeXYAction(QObject *sender = nullptr);
    void graphModeEQAction(QObject *sender = nullptr);
    void graphModeCorrectionAction(QObject *sender = nullptr);
    void graphTypeRadialAction(QObject *sender = nullptr);
    void graphTypeLinearAction(QObject *sender = nullptr);
    void graphResetAction(QObject *sender = nullptr);
    void graphZoomAction(QObject *sender = nullptr);
    void graphsPanelAction(QObject *sender = nullptr);
    void manualControlPanelAction(QObject *sender = nullptr);
    // Shows the guider's image viewer in front.
    void viewerAction(QObject *sender = nullptr);

    // --- process commands ---------------------------------------------------------------------------------
    void preview1Action(QObject *sender = nullptr);
    void frameAction(QObject *sender = nullptr);
    void previewAction(QObject *sender = nullptr);
    void calibrateAction(QObject *sender = nullptr);
    void guideAction(QObject *sender = nullptr);
    void abortAction(QObject *sender = nullptr);

    // --- settings (sender: the slider, stepper, field or combo box that changed) ----------------------------
    void offsetAction(QObject *sender);
    void gainAction(QObject *sender);
    void gammaAction(QObject *sender);
    void guidingRateAction(QObject *sender);
    void guidingDecRateAction(QObject *sender);
    void exposureAction(QObject *sender);
    void calibrationStepAction(QObject *sender);
    void angleAction(QObject *sender);
    void decBacklashAction(QObject *sender);
    void raSpeedAction(QObject *sender);
    void decSpeedAction(QObject *sender);
    void raAggressivityAction(QObject *sender);
    void decAggressivityAction(QObject *sender);
    void minErrorAction(QObject *sender);
    void maxPulseAction(QObject *sender);
    void stackingAction(QObject *sender);
    void raIntegraGainAction(QObject *sender);
    void decIntegralGainAction(QObject *sender);
    void ditheringAmountAction(QObject *sender);
    void ditheringMinAction(QObject *sender);
    void ditheringMaxAction(QObject *sender);

    // --- guiding record ------------------------------------------------------------------------------------
    // Stops an open record, else asks for a folder (a sheet) and starts one there.
    void recordAction(QObject *sender = nullptr);
    // The record is open (rows are written for every complete statistics sample).
    bool recording() const { return m_record && m_record->isOpen(); }
    // Appends one row to the open record; a write failure is logged once and closes the record.
    void writeRecordRow(const GuidingRecord::Sample &sample);
    // Closes an open record and resets the record's buttons.
    void closeRecord();

    // --- manual pulses -------------------------------------------------------------------------------------
    void manualControlAction(QObject *sender);
    ManualPulses &manualPulses() { return *m_pulses; }

    // --- star selection on the guider image ---------------------------------------------------------------
    void selectedWithPoint(QPointF point) override;
    void draggedWithRect(QRectF rect, bool finished) override;
    void deselected() override;
    void movedWithPoint(QPointF point) override;
    void exited() override;

    // --- helpers the units share -----------------------------------------------------------------------------
    // The bound agent's property of that name, or null.
    std::shared_ptr<Property> agentProperty(const QString &name) const;
    // The device of an agent pop-up entry while it is on the bus, else none (entry 0: none).
    std::shared_ptr<Device> deviceOfAgentItem(int index) const;
    // Height of the shown guide image in image pixels (0 without a viewer or image): the agent
    // counts rows from the top, the canvas from the bottom.
    double shownImageHeight() const;
    // Logs "'<title>' selected" (no colour, not spoken) and switches on, in the bound agent's
    // `propertyName`, the item named by the pop-up's selected entry.
    void popUpSwitch(const QString &propertyName, QComboBox *popUp, bool logChoice);

    // The current time: wall clock for the frame rate, local time for the record's names and rows
    // and "HOST_TIME" (tests set another).
    std::function<QDateTime()> clock;
    // The time text "HOST_TIME" gets: "yyyy-MM-ddTHH:mm:ss" and the zone offset "±hhmm".
    static QString hostTimeText(const QDateTime &time);

    // Sheets are opened window-modal; when set, this runs with every sheet the panel opens right
    // after it opened (tests answer them through it).
    static std::function<void(QDialog *dialog)> dialogShown;
    void openSheet(QDialog *sheet);

    GuiderUpdates &updates() { return *m_updates; }
    GuiderSettings &settings() { return *m_settings; }
    GuiderCommands &commands() { return *m_commands; }

private:
    void connectActions();
    void startRecord(const QString &folder);
    // Hands the agent a guide star at a position with y from the image's top ((0, 0): none), and
    // zeros for the further stars of its count.
    void sendGuideStar(QPointF busPosition);

    std::unique_ptr<GuiderUpdates> m_updates;
    std::unique_ptr<GuiderSettings> m_settings;
    std::unique_ptr<GuiderCommands> m_commands;
    std::unique_ptr<ManualPulses> m_pulses;
    std::unique_ptr<ManualPulses::Port> m_pulsePort;
    std::unique_ptr<GuidingRecord> m_record;
    GuiderWindow *m_window = nullptr;
    AgentBinding m_binding;
};
