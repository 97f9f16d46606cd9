#pragma once

// The plate-solving panel. It solves the image on show in the imager panel's viewer, or a fresh
// exposure, with one of three services: the public web service, a local solving service found by
// Bonjour, or the bus's solver agents ("Astrometry Agent", else "ASTAP Agent", on the imager
// agent's host). It shows the result, uses it on the mount, runs the solver agent's polar
// alignment, and serves "SOLVER_CONTROL" and "SOLVER_RESULT" on the application's own device
// "Server" to other bus clients.
//
// SolverController keeps the panel's state and outlets; its members are defined in one file per
// concern:
//   SolverController.cpp  status operations, following the imager panel, the actions, the routing
//                         of property traffic, the drivers, the limit every solve runs under
//   SolverWindow.cpp      the window from resources/ui/Solver.ui, its outlets and connections
//   SolverSettings.cpp    load, the service choice and enabling of every control (setup), the
//                         settings with the "astrometry." keys, the API key in the keyring, the
//                         Bonjour discovery of local services and the solver agent swap, the
//                         prepared image, the related mount agent's name
//   SolverServerDevice.cpp  the own device's "SOLVER_CONTROL" and "SOLVER_RESULT"
//   SolverServices.cpp    the entry points of the solving services and the mount and polar-alignment
//                         steps, each one function, which the service code fills
//
// Threads: the actions, the bus handlers for drivers and properties, setup and the Bonjour results
// run on the GUI thread. driverAdded runs on the worker that reads the driver list. The own-device
// hooks run on the bus library's threads and touch only the two records (OwnSolverRecords), under
// its mutex, which the GUI thread never takes: the status operations post their record updates to
// the global queue. The service runs work on global workers and report through the status
// operations, which hop to the GUI thread and wait (directly when already there).

#include "panels/imager/ImagerAgentController.h"
#include "panels/solver/SolverMountActions.h"
#include "panels/solver/SolverOutlets.h"
#include "ui/AgentBinding.h"
#include "ui/BaseController.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class BonjourBrowser;
class BonjourService;
class Device;
class Driver;
class Image;
class ImageController;
class Property;
class SolverWindow;

namespace Keyring {
class Store;
}

// The own device's two records and their lock, shared with the tasks that update them, so that a
// task queued before the panel goes still finds the lock. `released` is set, under the lock, when
// the device is detached; from then on nothing touches the records.
struct OwnSolverRecords
{
    std::mutex mutex;
    velnor_device *device = nullptr;
    velnor_property *control = nullptr;
    velnor_property *result = nullptr;
    bool released = false;
};

// The solution that "SOLVER_RESULT" publishes: RA in hours, Dec in degrees, the orientation in
// degrees and the scale in arcseconds per pixel.
struct SolverSolution
{
    double raHours = 0;
    double decDegrees = 0;
    double orientationDegrees = 0;
    double scaleArcsecPerPixel = 0;
};

// The solver agent that goes with an imager agent: "Astrometry Agent" plus the imager agent's host
// part (from its first "@", with the blank before it), else "ASTAP Agent" plus the same part, else
// none. `exists` tells whether the bus has a device of that name.
std::optional<QString> pairedSolverAgentName(const QString &imagerAgentName,
                                             const std::function<bool(const QString &name)> &exists);
// The device name of the related mount agent: none without an agent or a related name; the related
// name itself when it has a host part or the agent has none; else the related name with the agent's
// host part.
std::optional<QString> relatedMountAgentName(const std::shared_ptr<Device> &agent,
                                             const std::optional<QString> &relatedName);
// A percentage field's value as a fraction: taken to the nearest whole number (halves away from
// zero), clamped to (0, 100], divided by 100. Text that does not read gives `fallback`.
double percentFraction(const QString &text, double fallback);
// A number as the result and hint fields show it: the shortest form that reads back the same, in
// fixed notation (0.0001, never "1e-04") and without the sign of a zero.
QString shortestNumberText(double value);
// A result value (an orientation in degrees, a scale in arcseconds per pixel) as its field shows
// it: taken to 4 decimals (halves away from zero), then shortestNumberText.
QString fourDecimalsText(double value);
// The log line of a status text: what speaks ("Plate solving", "Polar alignment") and the text,
// "Plate solving: Done"; a text that already begins with that name is left as it is.
QString solverLogLine(const QString &subject, const QString &text);
// The index field's text for the index number a solver reports: the number truncated to a whole
// number, or empty when it is not finite (never converted to an integer then).
QString indexNumberText(double value);

class SolverController : public VELNORController, public ImagerAgentListener, public SolverOutlets
{
    Q_OBJECT
public:
    explicit SolverController(QObject *parent = nullptr);
    ~SolverController() override;

    // --- linked panels ---------------------------------------------------------------------------
    QPointer<ImageController> imageController;
    QPointer<ImagerAgentController> imagerController;

    // --- service state ------------------------------------------------------------------------------
    std::optional<QString> astrometryOverride;
    QString baseURL;
    std::optional<QString> currentSession;
    std::optional<qint64> currentSubmission;
    std::optional<qint64> currentJob;
    BonjourBrowser *browser = nullptr;
    QList<QPointer<BonjourService>> services;
    // Fractions of the prepared image, read by the upload steps on their workers.
    std::atomic<double> cropSize{0.8};
    std::atomic<double> scale{0.25};
    std::atomic<bool> convert{false};
    // The last solve read the frame's own bytes (the agent service, or the local service without
    // conversion) rather than the picture as shown: its solution follows the FITS row order.
    bool solvedStoredRows = false;
    QString apiKey;
    // The token the local service wants when it serves beyond its computer (empty: none sent);
    // kept in the keyring. Set from its field as a local solve starts.
    QString localToken;
    // The multipart boundary of the web upload: "Boundary-" and an upper-case UUID, fixed for the
    // panel's life.
    const QString boundary;
    // The keyring the API key is kept in (the desktop's unless a test hands another).
    std::shared_ptr<Keyring::Store> keyring;

    // --- solving state --------------------------------------------------------------------------------
    // The image last handed to the web or local service. Written on the GUI thread (setImage);
    // workers read it through solvedImage().
    std::shared_ptr<Image> image;
    void setImage(const std::shared_ptr<Image> &newImage);
    std::shared_ptr<Image> solvedImage() const;
    std::atomic<bool> running{false};
    std::atomic<bool> aborted{false};
    bool isSolved = false;
    bool cameraIsAvailable = false;
    bool mountAgentIsAvailable = false;
    bool waitingForWCS = false;
    bool waitingForPA = false;
    // The status texts belong to a polar-alignment measurement (set as one starts), not to a solve: the log
    // names the one it speaks for.
    bool polarAlignmentStatus = false;
    // The solver agent paired with the imager agent ("Astrometry Agent", else "ASTAP Agent", on the
    // imager agent's host), or none.
    std::shared_ptr<Device> agent;
    double longitude = 0;
    // The paired agent's property of that name, or null.
    std::shared_ptr<Property> agentProperty(const QString &name) const;

    // The two solver agent drivers, once announced (written on the driver-list worker).
    std::shared_ptr<Driver> astrometryAgent() const;
    std::shared_ptr<Driver> astapAgent() const;

    // The own device's records.
    const std::shared_ptr<OwnSolverRecords> ownRecords;

    // The poll tick of the HTTP services in seconds (tests shorten it).
    double pollTickSeconds = 1.0;
    // Delay before imagerAgentChanged after a solver agent swap, in seconds (tests shorten it).
    double agentSwapDelaySeconds = 3.0;

    static const QString astapAgentModule;      // "velnor_agent_astap"
    static const QString astrometryAgentModule; // "velnor_agent_astrometry"
    static const QString defaultWebServiceURL;  // the public service's API over HTTPS
    static const QString apiKeyKeyringName;     // the keyring entry of the API key
    static const QString localTokenKeyringName; // the keyring entry of the local service's token

    // --- status operations (any thread; they run on the GUI thread, the caller waits) ---------------
    void setBusy(const std::optional<QString> &message = std::nullopt);
    void setSolved(const std::optional<QString> &message = std::nullopt);
    void setFailed(const std::optional<QString> &message = std::nullopt);

    // --- following the imager panel (GUI thread) ----------------------------------------------------
    void imagerAgentChanged() override;
    // The camera check and the mount check on the imager agent's lists (part of imagerAgentChanged).
    void checkCamera();
    void checkMountAgents();
    // The pairing part of imagerAgentChanged (after its log line): the solver agent that goes with
    // the imager agent, its properties replayed, the camera and mount checks, the enumeration, setup.
    void pairSolverAgent();
    // A solver agent came, went or was replaced on the imager agent's host: when the agent that
    // goes with the imager agent is no longer the one paired, the panel pairs again. True when it
    // did and `property` belongs to the agent now paired (its replay included it).
    bool followSolverAgents(const std::shared_ptr<Property> &property);

    // --- the centre hint (GUI thread) -----------------------------------------------------------------
    // Shows `centre` in the RA and Dec hint fields (none empties them) as the panel's own text, so
    // that text the user types over it is told apart.
    void showCentreHint(const std::optional<SolverEquatorial> &centre);
    // Keeps what the fields show now as the panel's own text.
    void keepShownCentreHint();
    // The fields hold a centre the user typed: not empty, and not what the panel last put there.
    bool centreHintTyped() const;
    // Where the related mount agent reports it points ("MOUNT_EQUATORIAL_COORDINATES"), and the
    // target of its last goto (the items' targets; none when never set). None without a related
    // mount agent or its coordinates.
    std::optional<SolverEquatorial> relatedMountPosition() const;
    std::optional<SolverEquatorial> relatedMountTarget() const;

    // --- actions (GUI thread; the sender is ignored) ---------------------------------------------------
    void show(QObject *sender = nullptr);
    void solve(QObject *sender = nullptr);
    void abort(QObject *sender = nullptr);
    void sync(QObject *sender = nullptr);
    void syncCenter(QObject *sender = nullptr);
    void slew(QObject *sender = nullptr);
    void startAligment(QObject *sender = nullptr);
    void recalculateError(QObject *sender = nullptr);
    void resetAlignmentPoints(QObject *sender = nullptr);
    void save(QObject *sender = nullptr);

    // --- bus delegate -------------------------------------------------------------------------------
    void driverAdded(const std::shared_ptr<Driver> &driver) override;
    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;
    void serverDeviceAttached(velnor_device *device) override;
    void serverDeviceEnumerateProperties(velnor_device *device, velnor_client *client,
                                         velnor_property *property) override;
    void serverDeviceChangeProperty(velnor_device *device, velnor_client *client, velnor_property *property) override;
    void serverDeviceDetached(velnor_device *device) override;

    // --- settings and service choice (SolverSettings.cpp; GUI thread) ---------------------------------
    void awakeFromNib();
    void setup(QObject *sender);
    void saveSolverSettings();
    // Bonjour results.
    void serviceFound(BonjourService *service);
    void serviceResolved(BonjourService *service);
    void serviceRemoved(BonjourService *service);
    // The swap of the solver agent drivers; on a queue of their own (one at a time, in the order
    // asked), then imagerAgentChanged on the GUI thread after agentSwapDelaySeconds.
    void useAstrometryAgent();
    void useAstapAgent();
    // The centred crop of `image`'s display picture, scaled; none without an image. Any thread.
    std::optional<QImage> preparedImage() const;
    // The prepared image as the HTTP services upload it: JPEG of quality 90; empty without an image.
    QByteArray preparedJpeg() const;
    // The related mount agent chosen in the imager panel, or none.
    std::optional<QString> relatedMountAgent() const;
    // That mount agent's "MOUNT_EQUATORIAL_COORDINATES", or null.
    std::shared_ptr<Property> relatedMountCoordinates() const;
    // The viewer has an image on show.
    bool hasImage() const;

    // --- services and mount steps (SolverServices.cpp) ----------------------------------------------------
    // The agent service's solve with the solve mode ("DISABLED", "SYNC", "CENTER"); GUI thread.
    void startSolve(const QString &mode);
    // The web and local services' runs, on a global worker.
    void solveWithWebService();
    void solveWithLocalService();
    // The mount steps; GUI thread.
    void syncMount();
    void syncAndCenter();
    void slewMount();
    // The polar-alignment steps; GUI thread.
    void startPolarAlignment(bool first);
    // A property of the solver agent that the agent path or the polar alignment reads
    // ("AGENT_PLATESOLVER_WCS", "…_USE_INDEX", "…_HINTS", "…_PA_STATE"); GUI thread.
    void agentReported(const std::shared_ptr<Property> &property);
    // "MOUNT_GEOGRAPHIC_COORDINATES" or "MOUNT_EQUATORIAL_COORDINATES" of the related mount agent
    // while the agent service is chosen; GUI thread.
    void mountReported(const std::shared_ptr<Property> &property);

    // --- the limit every solve runs under -----------------------------------------------------------------
    // Starts a limit of `seconds` for the solve under way: when it passes while that solve still
    // runs, `aborted` is set and the solve fails with `message`. A later solve or the end of this
    // one disarms it. Any thread.
    void armSolveLimit(double seconds, const QString &message);
    // The limits of the web service ("astrometry.webTimeout", default 900 s) and the local service
    // (the CPU limit + 120 s, or 900 s when the CPU limit is 0).
    double webSolveLimitSeconds() const;
    double localSolveLimitSeconds() const;

private:
    enum class Outcome { Busy, Solved, Failed };
    void applyStatus(Outcome outcome, const std::optional<QString> &message);
    void publishStatus(Outcome outcome, const SolverSolution &solution);
    SolverSolution shownSolution() const;
    void routeAgentServiceProperty(const std::shared_ptr<Property> &property);
    void routeHttpServiceProperty(const std::shared_ptr<Property> &property);
    void loadApiKey();
    void storeApiKey(const QString &key);
    // A secret of a field kept in the keyring under `entry`: read into the field at load (unless
    // the user typed first), written when it changed (removed when emptied). `stored` is what the
    // keyring holds as far as the panel knows; none until the keyring answered the read.
    void loadSecret(const QString &entry, QLineEdit *field, std::optional<QString> &stored);
    void storeSecret(const QString &entry, const QString &secret, std::optional<QString> &stored);
    void changeService(QAbstractButton *button);

    std::unique_ptr<SolverWindow> m_window;
    mutable std::mutex m_imageMutex;
    mutable std::mutex m_driversMutex;
    std::shared_ptr<Driver> m_astrometryAgent;
    std::shared_ptr<Driver> m_astapAgent;
    // Counts solve starts and ends; a limit fires only while the count it was armed at holds.
    const std::shared_ptr<std::atomic<quint64>> m_solveGeneration;
    // The API key last handed to the keyring (or found there), so that setup writes it only when
    // it changed.
    std::optional<QString> m_storedApiKey;
    std::optional<QString> m_storedLocalToken;
    bool m_loaded = false;
    // The hint fields' text as the panel last wrote it.
    QString m_shownHintRa;
    QString m_shownHintDec;
    // Paired, never chosen: no pop-up and no hooks.
    AgentBinding m_binding;
};
