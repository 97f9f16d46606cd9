// The dither contract between the imager agent and the guider agent, both modules loaded as the application loads
// them, on the in-process bus with the simulators' rig: the imager agent's batch dithers through its related guider
// between frames, starts no exposure while the guider settles, journals each settle time, and goes on with a
// warning after a settle that timed out. The guide calibration is typed in from the simulator's truth so that
// guiding starts at once.

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/guider/GuiderTestSupport.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace guider_test;

namespace {

const std::string kContractImager = "Imager Agent";
const std::string kContractCamera = "Camera Simulator";
constexpr int kContractFrames = 6;

// Every record of the imager agent's journals in `folder`, oldest file first.
std::vector<QJsonObject> contractJournal(const std::string &folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<QJsonObject> records;
    for (const std::string &file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    return records;
}

// A journal time ("…T04:16:49.123Z") or a DATE-OBS ("…T04:16:49.123", UTC) in ms since the epoch; -1 when it
// does not parse.
double contractMs(const QString &utc)
{
    QString text = utc;
    if (!text.endsWith('Z'))
        text += 'Z';
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? double(time.toMSecsSinceEpoch()) : -1;
}

} // namespace

class DitherContract : public GuiderAgentTest
{
protected:
    void TearDown() override
    {
        // The imager goes first: it watches the guider.
        if (imagerModule)
            velnor_remove_driver(imagerModule);
        imagerModule = nullptr;
        GuiderAgentTest::TearDown();
    }

    // The guider with its devices chosen, the port at full rate and the calibration the simulator's geometry
    // implies, guiding with the dither settings given; returns when its first guiding frames are in.
    void guideWith(const std::vector<std::pair<const char *, double>> &dithering)
    {
        startAgent();
        size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guidePort, "GUIDER_RATE", {{"RATE", 100}, {"DEC_RATE", 100}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guidePort, "update", "GUIDER_RATE"), 0);
        ASSERT_TRUE(bustest::waitUntil([&] { return number(guideCamera, "SIMULATOR_TRUTH", "SCALE") > 0; }));
        const double speed = 15.0 / number(guideCamera, "SIMULATOR_TRUTH", "SCALE");
        settings({{"ANGLE", 180 - number(guideCamera, "SIMULATOR_TRUTH", "CAMERA_ANGLE")},
                  {"SPEED_RA", speed},
                  {"SPEED_DEC", speed},
                  {"EXPOSURE", 0.3}});
        settings(dithering);
        guideFrom = start("GUIDING");
        ASSERT_GE(r->waitFor(guideFrom, agent, "update", contract::kStartProcess, VELNOR_STATE_BUSY), 0);
        ASSERT_GE(statsFrame(guideFrom, 3, 0), 0);
    }

    // Writes to the imager agent and waits for its answer.
    void imagerSwitch(const char *property, const char *item, bool on = true)
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeSwitch(r->client, kContractImager, property, item, on), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, kContractImager, "update", property), 0) << property;
    }
    void imagerNumber(const char *property, const char *item, double value)
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, kContractImager, property, {{item, value}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, kContractImager, "update", property), 0) << property;
    }
    bool imagerLists(const char *list, const std::string &device)
    {
        return r->waitFor(0, [&](const Event &e) {
            return e.device == kContractImager && e.kind == "define" && e.name == list &&
                   std::find(e.items.begin(), e.items.end(), device) != e.items.end();
        }) >= 0;
    }

    // The imager agent's module with "Camera Simulator" as a small chip, frames stored as FITS files, the guider
    // related and dithering on, and a batch of kContractFrames short exposures.
    void prepareImager()
    {
        size_t from = r->mark();
        ASSERT_GE(r->waitFor(0, kContractCamera, "define", "SIMULATOR_CHIP"), 0);
        ASSERT_EQ(writeNumbers(r->client, kContractCamera, "SIMULATOR_CHIP", {{"WIDTH", 320}, {"HEIGHT", 240}}),
                  VELNOR_OK);
        ASSERT_GE(r->waitFor(from,
                             [](const Event &e) {
                                 return e.device == kContractCamera && e.kind == "update" &&
                                        e.name == "SIMULATOR_CHIP" && e.state == VELNOR_STATE_OK &&
                                        e.number("WIDTH") == 320;
                             }),
                  0);

        ASSERT_EQ(velnor_load_driver("velnor_agent_imager", true, &imagerModule), VELNOR_OK);
        ASSERT_TRUE(imagerLists(contract::kCcdList, kContractCamera));
        from = r->mark();
        ASSERT_EQ(writeSwitch(r->client, kContractImager, contract::kCcdList, kContractCamera.c_str()), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, kContractImager, "define", contract::kStartProcess), 0);
        ASSERT_TRUE(imagerLists(contract::kRelatedAgentList, agent));
        imagerSwitch("CCD_IMAGE_FORMAT", "FITS");
        imagerSwitch("CCD_UPLOAD_MODE", "LOCAL");
        imagerSwitch(contract::kRelatedAgentList, agent.c_str());
        imagerSwitch(contract::kProcessFeatures, "ENABLE_DITHERING");
        imagerNumber(contract::kImagerBatch, "EXPOSURE", 0.01);
        imagerNumber(contract::kImagerBatch, "DELAY", 0);
        imagerNumber(contract::kImagerBatch, "COUNT", kContractFrames);
    }

    // Runs the batch; the imager's last "AGENT_START_PROCESS" update and the index of the run's first event.
    Event runBatch(size_t &from)
    {
        from = r->mark();
        EXPECT_EQ(writeSwitch(r->client, kContractImager, contract::kStartProcess, "EXPOSURE"), VELNOR_OK);
        const long i = r->waitFor(
                from,
                [](const Event &e) {
                    return e.device == kContractImager && e.kind == "update" && e.name == contract::kStartProcess &&
                           (e.state == VELNOR_STATE_OK || e.state == VELNOR_STATE_ALERT);
                },
                std::chrono::minutes(4));
        EXPECT_GE(i, 0) << "the batch did not end";
        return event(i);
    }

    // How the dithers of a batch went, from the events recorded since `from` in their order.
    struct Dithers
    {
        int started = 0;            // BUSY after a state that was not
        std::vector<int> endStates; // OK or ALERT, in order
        std::vector<std::string> endMessages;
        int exposuresWhileBusy = 0;    // "Camera Simulator" "CCD_EXPOSURE" BUSY while a dither was BUSY
        int exposures = 0;             // its "CCD_EXPOSURE" BUSY updates that start an exposure
        std::vector<double> rmseAtEnd; // √(RMSE_RA² + RMSE_DEC²) of the guider's last statistics before each end
    };
    Dithers dithersSince(size_t from)
    {
        Dithers d;
        bool busy = false;
        bool exposing = false;
        double rmse = -1;
        const std::vector<Event> all = r->all();
        for (size_t i = from; i < all.size(); ++i) {
            const Event &e = all[i];
            if (e.kind != "update")
                continue;
            if (e.device == agent && e.name == contract::kGuiderStats) {
                rmse = std::hypot(e.number("RMSE_RA"), e.number("RMSE_DEC"));
            } else if (e.device == agent && e.name == contract::kGuiderDither) {
                if (e.state == VELNOR_STATE_BUSY) {
                    if (!busy)
                        ++d.started;
                    busy = true;
                } else if (busy) {
                    busy = false;
                    d.endStates.push_back(e.state);
                    d.endMessages.push_back(e.message);
                    d.rmseAtEnd.push_back(rmse);
                }
            } else if (e.device == kContractCamera && e.name == "CCD_EXPOSURE") {
                const bool nowBusy = e.state == VELNOR_STATE_BUSY;
                if (nowBusy && !exposing)
                    ++d.exposures;
                if (nowBusy && busy)
                    ++d.exposuresWhileBusy;
                exposing = nowBusy;
            }
        }
        return d;
    }

    // The journal's order: each "settled" record falls between the exposures of two successive frames (the
    // dither was asked for after the exposure of frame k began and answered before that of frame k + 1 began:
    // DATE-OBS is the exposure start, to the ms). Returns the settled records.
    std::vector<QJsonObject> checkJournal()
    {
        const std::vector<QJsonObject> records = contractJournal(base + "/agents/imager/journal");
        std::map<int, double> start; // frame → exposure start, ms
        std::vector<QJsonObject> settled;
        for (const QJsonObject &record : records) {
            const QString what = record.value("event").toString();
            if (what == "saved")
                start[record.value("frame").toInt()] = contractMs(record.value("DATE-OBS").toString());
            else if (what == "settled")
                settled.push_back(record);
            else if (what == "failed")
                ADD_FAILURE() << "frame " << record.value("frame").toInt()
                              << " failed: " << record.value("reason").toString().toStdString();
        }
        EXPECT_EQ(start.size(), size_t(kContractFrames));
        if (settled.size() != size_t(kContractFrames - 1) || start.size() != size_t(kContractFrames))
            return settled;
        for (int k = 1; k < kContractFrames; ++k) {
            SCOPED_TRACE("dither after frame " + std::to_string(k));
            const QJsonObject &record = settled[size_t(k - 1)];
            const double answered = contractMs(record.value("time").toString());
            const double asked = answered - 1000 * record.value("seconds").toDouble();
            if (answered <= 0 || start[k] <= 0 || start[k + 1] <= 0) {
                ADD_FAILURE() << "a journal time does not parse";
                continue;
            }
            // 2 ms: the journal's and DATE-OBS's rounding to the ms.
            EXPECT_LE(start[k], asked + 2) << "the dither was asked for before frame " << k << " was exposed";
            EXPECT_GE(start[k + 1] + 2, answered) << "frame " << k + 1 << " was exposed before the guider settled";
        }
        return settled;
    }

    // The imager's warnings since `from`.
    std::vector<std::string> imagerWarnings(size_t from)
    {
        std::vector<std::string> found;
        for (const Event &e : r->since(from, [](const Event &e) {
                 return e.device == kContractImager && e.kind == "message" && e.message.rfind("Warning", 0) == 0;
             }))
            found.push_back(e.message);
        return found;
    }

    velnor_driver_entry *imagerModule = nullptr;
    size_t guideFrom = 0;
};

// A batch of 6 with dithering on and the guider guiding: 5 dithers, each settled, no exposure started while one
// was BUSY, each settle time journalled between the two frames' exposures, and the guider's error at the end of
// each settle shown in the imager's statistics.
TEST_F(DitherContract, EachDitherSettlesBeforeTheNextExposure)
{
    setMount(0, 480, 0, 0, 0.3);
    guideWith({{"DITHERING_MAX_AMOUNT", 5}, {"DITHERING_LIMIT", 5}, {"DITHERING_SETTLE_TIME_LIMIT", 60}});
    prepareImager();
    size_t from = 0;
    const Event last = runBatch(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Batch ended: " + std::to_string(kContractFrames) + " saved");

    const Dithers d = dithersSince(from);
    EXPECT_EQ(d.started, kContractFrames - 1);
    EXPECT_EQ(d.endStates, std::vector<int>(kContractFrames - 1, VELNOR_STATE_OK));
    EXPECT_EQ(d.exposures, kContractFrames);
    EXPECT_EQ(d.exposuresWhileBusy, 0) << "an exposure started while the guider settled";
    EXPECT_TRUE(imagerWarnings(from).empty());

    const std::vector<QJsonObject> settled = checkJournal();
    ASSERT_EQ(settled.size(), size_t(kContractFrames - 1));
    for (const QJsonObject &record : settled) {
        EXPECT_GT(record.value("seconds").toDouble(), 0);
        EXPECT_FALSE(record.value("timedOut").toBool(false));
    }

    // The imager shows the guider's error as it was when the last dither ended.
    std::vector<double> shown;
    for (const Event &e : r->since(from, kContractImager, "update", contract::kImagerStats))
        shown.push_back(e.number("DITHERING"));
    ASSERT_FALSE(shown.empty());
    ASSERT_FALSE(d.rmseAtEnd.empty());
    EXPECT_NEAR(shown.back(), d.rmseAtEnd.back(), 1e-6);

    // The guider guided throughout, with no two pulses at once on an axis.
    EXPECT_EQ(r->indexOf(guideFrom + 1,
                         [](const Event &e) {
                             return e.device == agent && e.kind == "update" && e.name == contract::kStartProcess &&
                                    e.state != VELNOR_STATE_BUSY;
                         }),
              -1);
    EXPECT_EQ(overlappingPulse(r->all(), guideFrom), -1);
    abortRun();
    runEnd(guideFrom);
}

// A settle that cannot finish (a tolerance of 0.1 px against 3″ of jitter, 3 s allowed): each dither ends ALERT
// after the guider's time limit, the imager warns and goes on, and all 6 frames are taken.
TEST_F(DitherContract, ASettleThatTimesOutLetsTheBatchGoOnWithAWarning)
{
    setMount(0, 480, 0, 0, 3);
    guideWith({{"DITHERING_LIMIT", 1}, {"DITHERING_SETTLE_TIME_LIMIT", 3}});
    prepareImager();
    size_t from = 0;
    const Event last = runBatch(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Batch ended: " + std::to_string(kContractFrames) + " saved");

    const Dithers d = dithersSince(from);
    EXPECT_EQ(d.started, kContractFrames - 1);
    EXPECT_EQ(d.endStates, std::vector<int>(kContractFrames - 1, VELNOR_STATE_ALERT));
    EXPECT_EQ(d.endMessages, std::vector<std::string>(kContractFrames - 1, "Settle timed out after 3 s"));
    EXPECT_EQ(d.exposures, kContractFrames);
    EXPECT_EQ(d.exposuresWhileBusy, 0) << "an exposure started while the guider settled";

    const std::vector<std::string> warnings = imagerWarnings(from);
    ASSERT_EQ(warnings.size(), size_t(kContractFrames - 1));
    for (const std::string &warning : warnings) {
        EXPECT_EQ(warning.rfind("Warning: the guider did not settle after ", 0), 0u) << warning;
        EXPECT_NE(warning.find("(Settle timed out after 3 s); the batch goes on"), std::string::npos) << warning;
    }

    const std::vector<QJsonObject> settled = checkJournal();
    ASSERT_EQ(settled.size(), size_t(kContractFrames - 1));
    for (const QJsonObject &record : settled) {
        EXPECT_TRUE(record.value("timedOut").toBool(false));
        EXPECT_EQ(record.value("reason").toString().toStdString(), "Settle timed out after 3 s");
        // The guider gave up after its own limit, counted from after the imager's trigger.
        EXPECT_GE(record.value("seconds").toDouble(), 3.0);
    }
    abortRun();
    runEnd(guideFrom);
}
