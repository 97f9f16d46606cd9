#pragma once

// A plate-solving agent: its device on the bus ("Astrometry Agent" or "ASTAP Agent"), the
// properties a plate-solving panel reads and writes, and the frames it solves with the solve
// engine (SolverEngine.h): frames uploaded to "AGENT_PLATESOLVER_IMAGE", and the frames of a
// related imager agent while that agent is on in "FILTER_RELATED_AGENT_LIST".
//
// One class serves both agents; SolverAgentConfig says what differs: the device name, the folder
// property ("AGENT_ASTROMETRY_INDEX_FOLDERS" "FOLDERS", ":"-separated, or "AGENT_ASTAP_DATABASE"
// "FOLDER"), the index rule (any of many index sets, or one of many star databases) and the range
// of the "PARITY" hint (ASTAP takes none: min = max = 0). The ASTAP agent solves with astap_cli
// when a database folder is configured, otherwise with solve-field and the index files found in
// the default folders, and says so at load and in "INFO" "ENGINE".
//
// A solve: WCS BUSY, then OK with the solution or ALERT with the engine's reason ("Aborted",
// "Timed out", "Did not solve …", "Not an image: …"). One solve at a time: an upload replaces a
// running solve (the engine stops it first); a frame of the imager agent that arrives while a
// solve runs is skipped, never queued. The mode armed in "AGENT_PLATESOLVER_SYNC" goes back to
// "DISABLED" when a solve ends; a solve that ends solved with a mode other than "DISABLED" armed
// goes through finishArmedMode(), the one place the procedures (sync, centring, polar alignment)
// take over.
//
// Threads: as every agent (modules/agents/common/README.md), the state lives on the strand. The
// engine answers on its worker thread; the answer is posted to the strand with the number of the
// solve it belongs to, so an answer of a replaced solve is told apart.

#include "modules/agents/common/AgentBase.h"
#include "modules/agents/common/RelatedAgents.h"
#include "modules/agents/solver/SolverEngine.h"
#include "modules/agents/solver/SolverProcedures.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor::agents::solver {

struct SolverAgentConfig
{
    const char *deviceName;     // "Astrometry Agent"
    const char *dataName;       // the data folder's name: "astrometry"
    const char *folderProperty; // "AGENT_ASTROMETRY_INDEX_FOLDERS"
    const char *folderItem;     // "FOLDERS"
    const char *folderLabel;
    bool astap; // one-of-many star databases, no parity hint, astap_cli with a database
};

SolverAgentConfig astrometryAgentConfig();
SolverAgentConfig astapAgentConfig();

class SolverAgent : public AgentBase, private BusView::Listener
{
public:
    using Property = velnor::devices::Property;

    static constexpr const char *version = "2.0";
    static constexpr const char *kNoDatabaseMessage =
            "ASTAP Agent: no ASTAP star database configured; solving with astrometry.net";

    // attach() (AgentBase) reads the settings and attaches the device; shutdown() stops the running solve,
    // the strand, the engine and the image pool, then leaves the bus.
    explicit SolverAgent(SolverAgentConfig config);
    ~SolverAgent() override; // shutdown()

    Strand &strand() { return strand_; }
    // The folders searched for index files (astrometry: the folder property; ASTAP: the defaults).
    QStringList indexFolders() const;

private:
    // ---- AgentBase ----
    // The solve engine, the watch of the bus and the procedures.
    void prepare() override;
    // The catalogue, then the watch of the bus.
    void defineProperties() override;
    // The settings file's warning; the ASTAP agent without a star database says it solves with solve-field.
    void announce(const std::string &settingsWarning) override;
    // A running procedure aborted (its slew stopped), the watch removed.
    void tearDown() override;
    // The engine (its running solve stopped), then the image pool.
    void stopWorkers() override;

    // ---- Catalogue ----
    void addCatalogue();
    Answer onHints(Property &property, const Write &write);
    Answer onMode(Property &property, const Write &write);
    Answer onImage(Property &property, const Write &write);
    Answer onAbort(Property &property, const Write &write);
    Answer onStoredNumbers(Property &property, const Write &write, const char *key);
    Answer onFolders(Property &property, const Write &write);
    Answer onUseIndex(Property &property, const Write &write);
    Answer onRelatedAgents(Property &property, const Write &write);
    std::string engineName() const;

    // ---- Index sets ----
    // Looks for index sets (or star databases) and re-defines "AGENT_PLATESOLVER_USE_INDEX".
    void discoverIndex();
    // The index files of the sets that are on (every set found for the ASTAP agent's solve-field).
    QStringList chosenIndexFiles() const;
    // The configured ASTAP database folder, "" when none.
    QString astapDatabase() const;

    // ---- Solving ----
    // Starts a solve of `bytes` (a replaced solve ends with the engine's Replaced answer, which says nothing).
    void startSolve(QByteArray bytes, const std::string &format, const std::string &source,
                    const velnor::solver::Equatorial *centre = nullptr);
    void solveEnded(uint64_t serial, const velnor::solver::SolveResult &result);
    // A solve ended solved with a mode other than "DISABLED" armed: the mode is reset and the
    // procedure of the mode takes over (SolverProcedures.h).
    void finishArmedMode(const std::string &mode, const velnor::solver::SolveResult &result);
    // A solve of a frame a procedure took, its centre hint the mount's position when RADIUS > 0;
    // its answer goes to the procedure.
    void startProcedureSolve(QByteArray bytes, const std::string &format, const velnor::solver::Equatorial *centre);
    void abortProcedureSolve();
    void publishSolution(const velnor::solver::SolveResult &result);
    void resetMode();
    void failWcs(const std::string &message);

    // ---- Related agents and their frames ----
    // BusView::Listener: the related agents coming and going, the followed imager agent's frames and
    // upload mode, and what a procedure waits for.
    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override;
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void agentSeen(const std::string &agent, bool present);
    // The imager agent that is on in the related list, "" when none.
    std::string relatedImager() const;
    // Asks for that imager agent's frames; a message when its upload mode keeps them from the bus.
    void followImager();
    void imagerFrame(const DeviceSnapshot &device, const PropertySnapshot &image);

    friend class SolverProcedures;

    SolverAgentConfig setup_; // what tells the two solver agents apart
    std::unique_ptr<velnor::solver::SolverEngine> engine_;
    std::unique_ptr<SolverProcedures> procedures_;

    // Strand only.
    uint64_t serial_ = 0;                 // the number of the latest solve started
    bool solving_ = false;                // the latest solve has not ended
    uint64_t procedureSerial_ = 0;        // the number of the latest solve a procedure asked for
    double frameArrivedAt_ = 0;           // unix time the frame of the running solve arrived
    std::optional<double> frameMiddle_;   // unix time of the middle of its exposure, from its FITS header
    std::string solveMode_;               // the mode armed when the running solve started
    RelatedAgents related_;               // "FILTER_RELATED_AGENT_LIST": the imager and mount agents on the bus
    std::vector<std::string> indexNames_; // the items of "AGENT_PLATESOLVER_USE_INDEX"
    std::vector<QStringList> indexFiles_; // their files, by item
    std::string followed_;                // the imager agent whose frames are asked for
};

} // namespace velnor::agents::solver
