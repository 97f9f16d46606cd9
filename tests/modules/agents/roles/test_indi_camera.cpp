// The INDI camera behind CameraDevice against Debian's indiserver running indi_simulator_ccd and
// indi_simulator_telescope (the camera reads its pointing from the telescope) with the gsc tool
// on their PATH, joined to our bus with velnor_connect_server: the camera is reached as
// "CCD Simulator @ 127.0.0.1:port" through a BusView on a strand, as an agent reaches it.
// Exposures, frame sizes and formats, abort, a counted stream, the guide head's chip and an
// upload mode set by another client. The drivers keep their settings in a home of their own.
// Beside them a scripted INDI 1.7 peer sends the orders and states the simulator never does.
#include "contract/AgentNames.h"
#include "image/Image.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/imager/ImagerAgent.h"
#include "modules/agents/roles/indi/IndiCamera.h"
#include "tests/modules/agents/roles/ScriptedIndiPeer.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace contract = velnor::contract;

using namespace velnor::agents;
using namespace std::chrono_literals;
using inditest::ScriptedIndiPeer;
using simtest::BusClient;
using simtest::nextEvent;
using simtest::Snapshot;
using velnor::agents::imager::ImagerAgent;

namespace {

// What a camera told, in order, copied for the test thread.
struct Told
{
    enum Kind { Exposure, Frame, Stream, Warning, Connection } kind = Exposure;
    velnor_property_state state = VELNOR_STATE_IDLE;
    double seconds = 0;
    std::string text; // message, warning, or the frame's format
    CameraDevice::Frame frame;
};

class Recorder
{
public:
    void attach(CameraDevice &camera)
    {
        camera.onExposure = [this](velnor_property_state state, double left, const std::string &message) {
            add({Told::Exposure, state, left, message, {}});
        };
        camera.onFrame = [this](const CameraDevice::Frame &frame) {
            add({Told::Frame, VELNOR_STATE_OK, 0, frame.format, frame});
        };
        camera.onStream = [this](velnor_property_state state, const std::string &message) {
            add({Told::Stream, state, 0, message, {}});
        };
        camera.onWarning = [this](const std::string &message) {
            add({Told::Warning, VELNOR_STATE_OK, 0, message, {}});
        };
        camera.onConnection = [this](bool on) {
            add({Told::Connection, on ? VELNOR_STATE_OK : VELNOR_STATE_IDLE, 0, {}, {}});
        };
    }
    size_t mark() const
    {
        std::lock_guard lock(mutex_);
        return told_.size();
    }
    std::vector<Told> since(size_t from) const
    {
        std::lock_guard lock(mutex_);
        return {told_.begin() + long(std::min(from, told_.size())), told_.end()};
    }
    // Waits until `done` holds over what was told from `from` on.
    bool waitFor(size_t from, const std::function<bool(const std::vector<Told> &)> &done,
                 std::chrono::milliseconds timeout = 60s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return done({told_.begin() + long(std::min(from, told_.size())), told_.end()});
        });
    }

private:
    void add(Told told)
    {
        {
            std::lock_guard lock(mutex_);
            told_.push_back(std::move(told));
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Told> told_;
};

size_t countOf(const std::vector<Told> &told, Told::Kind kind, velnor_property_state state = VELNOR_STATE_OK)
{
    return size_t(std::count_if(told.begin(), told.end(), [&](const Told &t) {
        return t.kind == kind && (kind == Told::Frame || kind == Told::Warning || t.state == state);
    }));
}

// The exposure has ended: OK or ALERT told.
bool exposureEnded(const std::vector<Told> &told)
{
    return countOf(told, Told::Exposure, VELNOR_STATE_OK) + countOf(told, Told::Exposure, VELNOR_STATE_ALERT) > 0;
}

std::string describe(const std::vector<Told> &told)
{
    static const char *const kinds[] = {"exposure", "frame", "stream", "warning", "connection"};
    static const char *const states[] = {"IDLE", "OK", "BUSY", "ALERT"};
    std::string out;
    for (const Told &t : told)
        out += std::string(kinds[t.kind]) + " " + states[t.state] + " " + std::to_string(t.seconds) + " " + t.text +
               (t.frame.error.empty() ? "" : " error: " + t.frame.error) + "\n";
    return out;
}

// The agents' data folder of this run, named in the environment before any bus thread starts (a
// setenv while other threads read the environment is undefined); "" when it cannot be made.
const std::string &runDataFolder()
{
    static const std::string base = [] {
        std::string folder = testing::TempDir() + "indi-camera-imager-XXXXXX";
        if (!mkdtemp(folder.data()))
            return std::string();
        setenv("VELNOR_CACHE_BASE", folder.c_str(), 1);
        return folder;
    }();
    return base;
}

class AgentDataEnvironment : public testing::Environment
{
public:
    void SetUp() override { runDataFolder(); }
};
[[maybe_unused]] testing::Environment *const agentData = testing::AddGlobalTestEnvironment(new AgentDataEnvironment);

// The imager agent in this process, starting from an empty data folder; a client chooses its
// camera as the panel does, and then reads and writes the agent's mirrors under our names.
class ImagerInProcess
{
public:
    explicit ImagerInProcess(BusClient &client)
        : client_(client)
    {
        const std::string &base = runDataFolder();
        std::error_code error;
        std::filesystem::remove_all(base, error);
        if (base.empty() || !std::filesystem::create_directories(base, error))
            return;
        attached_ = agent_.attach() == VELNOR_OK;
    }
    ~ImagerInProcess() { agent_.shutdown(); }
    bool attached() const { return attached_; }

    // Chooses `camera` from the agent's list and waits until it is selected and mirrored.
    bool choose(const std::string &camera)
    {
        const std::string agent = ImagerAgent::deviceName;
        const auto chosen = [&](const BusClient &b) {
            const Snapshot *list = b.current(agent, contract::kCcdList);
            const auto item = list ? list->switches.find(camera) : std::map<std::string, bool>::const_iterator();
            return list && item != list->switches.end() && item->second && list->state == VELNOR_STATE_OK;
        };
        if (!client_.waitFor([&](const BusClient &b) {
                const Snapshot *list = b.current(agent, contract::kCcdList);
                return list && list->switches.count(camera);
            }))
            return false;
        client_.switchOn(agent, contract::kCcdList, camera);
        return client_.waitFor([&](const BusClient &b) { return chosen(b) && b.has(agent, "CCD_EXPOSURE"); }, 30s);
    }

private:
    BusClient &client_;
    ImagerAgent agent_;
    bool attached_ = false;
};

bool near(double a, double b)
{
    return std::fabs(a - b) < 1e-6;
}

class IndiCameraTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const QString server = QStandardPaths::findExecutable(QStringLiteral("indiserver"));
        const QString ccd = QStandardPaths::findExecutable(QStringLiteral("indi_simulator_ccd"));
        const QString telescope = QStandardPaths::findExecutable(QStringLiteral("indi_simulator_telescope"));
        if (server.isEmpty() || ccd.isEmpty() || telescope.isEmpty())
            return;
        // The drivers load and save their settings under ~/.indi: a home of this run's own.
        home_ = new std::string(testing::TempDir() + "indi-camera-home-XXXXXX");
        if (!mkdtemp(home_->data()))
            return;
        setenv("HOME", home_->c_str(), 1);
        client_ = new BusClient; // starts the bus
        indi_ = new velnortools::IndiServerProcess({ccd.toStdString(), telescope.toStdString()}, VELNOR_TEST_GSC_DIR);
        if (!indi_->ready() || velnor_connect_server(nullptr, "127.0.0.1", indi_->port(), &entry_) != VELNOR_OK)
            return;
        const std::string suffix = " @ 127.0.0.1:" + std::to_string(indi_->port());
        camera_ = new std::string("CCD Simulator" + suffix);
        const std::string scope = "Telescope Simulator" + suffix;
        if (!client_->waitFor(
                    [&](const BusClient &b) { return b.has(*camera_, "CONNECTION") && b.has(scope, "CONNECTION"); },
                    30s))
            return;
        // The camera reads the telescope's pointing; without it the frames have no stars.
        client_->switchOn(scope, "CONNECTION", "CONNECT");
        client_->waitFor([&](const BusClient &b) { return b.has(scope, "EQUATORIAL_EOD_COORD"); }, 30s);
        strand_ = new Strand("indi camera test");
        bus_ = new BusView(*strand_, "Test Agent");
        strand_->sync([] { bus_->start(); });
        ready_ = true;
    }

    static void TearDownTestSuite()
    {
        if (strand_)
            strand_->stop();
        if (bus_)
            bus_->stop();
        delete bus_;
        delete strand_;
        if (entry_)
            velnor_disconnect_server(entry_);
        delete indi_;
        delete client_;
        delete camera_;
        bus_ = nullptr;
        strand_ = nullptr;
        entry_ = nullptr;
        indi_ = nullptr;
        client_ = nullptr;
        camera_ = nullptr;
    }

    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << "indiserver or INDI's CCD or telescope simulator is not installed, or did not start";
        camera = make(false, recorder);
        // Connected, with the chip's properties defined.
        strand_->sync([&] {
            if (!camera->connected())
                camera->connect();
        });
        ASSERT_TRUE(client_->waitFor(
                [&](const BusClient &b) {
                    const Snapshot *c = b.current(*camera_, "CONNECTION");
                    return c && c->state == VELNOR_STATE_OK && c->switches.at("CONNECT") &&
                           b.has(*camera_, "CCD_INFO") && b.has(*camera_, "UPLOAD_MODE") &&
                           b.has(*camera_, "CCD_VIDEO_STREAM");
                },
                30s));
        ASSERT_TRUE(waitOnStrand([&] { return camera->connected() && camera->frameGeometry().sensorWidth > 0; }));
    }

    void TearDown() override
    {
        if (strand_)
            strand_->sync([&] { camera.reset(); });
    }

    static std::unique_ptr<CameraDevice> make(bool guideHead, Recorder &recorder)
    {
        std::unique_ptr<CameraDevice> made;
        strand_->sync([&] {
            made = makeIndiCamera(*bus_, *camera_, guideHead);
            recorder.attach(*made);
        });
        return made;
    }

    // Polls a condition read on the strand (the camera's view of the device).
    static bool waitOnStrand(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool holds = false;
            strand_->sync([&] { holds = condition(); });
            if (holds)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Exposes and returns what was told until the exposure ended.
    std::vector<Told> exposeOnce(CameraDevice &on, Recorder &heard, double seconds)
    {
        const size_t from = heard.mark();
        strand_->sync([&] { on.expose(seconds); });
        EXPECT_TRUE(heard.waitFor(from, exposureEnded)) << describe(heard.since(from));
        return heard.since(from);
    }

    static inline std::string *home_ = nullptr;
    static inline std::string *camera_ = nullptr;
    static inline BusClient *client_ = nullptr;
    static inline velnortools::IndiServerProcess *indi_ = nullptr;
    static inline velnor_server_entry *entry_ = nullptr;
    static inline Strand *strand_ = nullptr;
    static inline BusView *bus_ = nullptr;
    static inline bool ready_ = false;

    Recorder recorder;
    std::unique_ptr<CameraDevice> camera;
};

TEST_F(IndiCameraTest, ExposureCountsDownThenDeliversItsFrameBeforeOk)
{
    const std::vector<Told> told = exposeOnce(*camera, recorder, 0.2);
    SCOPED_TRACE(describe(told));
    // BUSY with the seconds falling, then the frame, then OK: never OK before the frame.
    double last = 0.2 + 1e-9;
    size_t busy = 0;
    bool framed = false, ok = false;
    for (const Told &t : told) {
        if (t.kind == Told::Exposure && t.state == VELNOR_STATE_BUSY) {
            EXPECT_FALSE(framed);
            EXPECT_LE(t.seconds, last);
            last = t.seconds;
            ++busy;
        } else if (t.kind == Told::Frame) {
            EXPECT_GT(busy, 0u);
            EXPECT_FALSE(ok) << "a second frame";
            framed = true;
            ASSERT_EQ(t.frame.format, ".fits");
            ASSERT_TRUE(t.frame.error.empty());
            const Image image(
                    QByteArray(reinterpret_cast<const char *>(t.frame.bytes->data()), qsizetype(t.frame.bytes->size())),
                    QString::fromStdString(t.frame.format));
            EXPECT_GT(image.width(), 0) << image.decodeError().toStdString();
        } else if (t.kind == Told::Exposure && t.state == VELNOR_STATE_OK) {
            EXPECT_TRUE(framed) << "OK before the frame";
            ok = true;
        }
    }
    EXPECT_GT(busy, 0u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(countOf(told, Told::Exposure, VELNOR_STATE_ALERT), 0u);
    EXPECT_EQ(countOf(told, Told::Warning), 0u);
}

// Each case sets the camera up through the adapter (or another client for compression), takes
// one exposure and decodes its frame with the image core; the setting is put back after it.
TEST_F(IndiCameraTest, FramesHaveTheSizeAndFormatTheSettingsGive)
{
    CameraDevice::Geometry sensor;
    strand_->sync([&] { sensor = camera->frameGeometry(); });
    ASSERT_GT(sensor.sensorWidth, 64);
    ASSERT_GT(sensor.sensorHeight, 64);
    const int w = sensor.sensorWidth, h = sensor.sensorHeight;

    struct Case
    {
        const char *what;
        std::function<void()> set, reset;
        std::string format; // ours, as the frame comes
        int width, height;
    };
    const std::string device = *camera_;
    // Compression first: INDI 1.9.9's CCD simulator ended (stderr EOF) when it compressed the
    // frame after a binned subframe and a native frame had been taken.
    const std::vector<Case> cases{
            {"tile-compressed FITS", [&] { client_->switchOn(device, "CCD_COMPRESSION", "INDI_ENABLED"); },
             [&] { client_->switchOn(device, "CCD_COMPRESSION", "INDI_DISABLED"); }, ".fits.fz", w, h},
            {"subframe and 2x2 binning",
             [&] {
                 camera->setBinning(2, 2);
                 camera->setFrame(40, 20, 400, 300);
             },
             [&] {
                 camera->setBinning(1, 1);
                 camera->setFrame(0, 0, w, h);
             },
             ".fits", 200, 150},
            {"native pixels as bus RAW", [&] { camera->setFormat("NATIVE"); }, [&] { camera->setFormat("FITS"); },
             ".raw", w, h},
    };
    std::vector<std::string> formats;
    strand_->sync([&] { formats = camera->formats(); });
    EXPECT_NE(std::find(formats.begin(), formats.end(), "FITS"), formats.end());
    EXPECT_NE(std::find(formats.begin(), formats.end(), "NATIVE"), formats.end());

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        strand_->sync(c.set);
        // The driver has taken the settings once they read back (the camera's snapshot), or the
        // compression switch, which the adapter does not follow, has answered.
        ASSERT_TRUE(waitOnStrand([&] {
            const CameraDevice::Geometry g = camera->frameGeometry();
            if (c.format == ".raw")
                return camera->format() == "NATIVE";
            if (c.format == ".fits.fz")
                return true;
            return g.binX == 2 && g.width == 400;
        }));
        if (c.format == ".fits.fz") {
            ASSERT_TRUE(client_->waitFor([&](const BusClient &b) {
                const Snapshot *s = b.current(device, "CCD_COMPRESSION");
                return s && s->state == VELNOR_STATE_OK && s->switches.at("INDI_ENABLED");
            }));
        }
        const std::vector<Told> told = exposeOnce(*camera, recorder, 0.1);
        strand_->sync(c.reset);
        const auto frame = std::find_if(told.begin(), told.end(), [](const Told &t) { return t.kind == Told::Frame; });
        ASSERT_NE(frame, told.end()) << describe(told);
        EXPECT_EQ(frame->frame.format, c.format);
        ASSERT_TRUE(frame->frame.bytes);
        const Image image(QByteArray(reinterpret_cast<const char *>(frame->frame.bytes->data()),
                                     qsizetype(frame->frame.bytes->size())),
                          QString::fromStdString(frame->frame.format));
        EXPECT_EQ(image.width(), c.width) << image.decodeError().toStdString();
        EXPECT_EQ(image.height(), c.height);
        EXPECT_EQ(countOf(told, Told::Exposure, VELNOR_STATE_OK), 1u) << describe(told);
    }
    ASSERT_TRUE(waitOnStrand([&] {
        const CameraDevice::Geometry g = camera->frameGeometry();
        return g.binX == 1 && g.width == w && camera->format() == "FITS";
    }));
}

TEST_F(IndiCameraTest, AbortEndsTheExposureWithoutAFrameAndWithoutAnAlert)
{
    const size_t from = recorder.mark();
    strand_->sync([&] { camera->expose(10); });
    ASSERT_TRUE(recorder.waitFor(
            from, [](const std::vector<Told> &t) { return countOf(t, Told::Exposure, VELNOR_STATE_BUSY) > 0; }));
    strand_->sync([&] { camera->abort(); });
    ASSERT_TRUE(recorder.waitFor(from, [](const std::vector<Told> &t) {
        return countOf(t, Told::Exposure, VELNOR_STATE_IDLE) + countOf(t, Told::Exposure, VELNOR_STATE_ALERT) > 0;
    })) << describe(recorder.since(from));
    // Long enough for the frame an abort failed to stop: a ping round trip through the driver.
    exposeOnce(*camera, recorder, 0.1);
    const std::vector<Told> told = recorder.since(from);
    SCOPED_TRACE(describe(told));
    EXPECT_EQ(countOf(told, Told::Exposure, VELNOR_STATE_ALERT), 0u);
    EXPECT_EQ(countOf(told, Told::Frame), 1u) << "only the second exposure's frame";
}

TEST_F(IndiCameraTest, StreamOfFiveFramesEndsByItself)
{
    const size_t from = recorder.mark();
    strand_->sync([&] { camera->stream(0.05, 5); });
    ASSERT_TRUE(recorder.waitFor(from, [](const std::vector<Told> &t) {
        return countOf(t, Told::Stream, VELNOR_STATE_OK) + countOf(t, Told::Stream, VELNOR_STATE_ALERT) > 0;
    })) << describe(recorder.since(from));
    // Frames sent after the count, before the driver took STREAM_OFF, would come before its IDLE.
    const std::vector<Told> told = recorder.since(from);
    SCOPED_TRACE(describe(told));
    EXPECT_EQ(countOf(told, Told::Stream, VELNOR_STATE_ALERT), 0u);
    EXPECT_GT(countOf(told, Told::Stream, VELNOR_STATE_BUSY), 0u);
    ASSERT_EQ(countOf(told, Told::Frame), 5u);
    for (const Told &t : told)
        if (t.kind == Told::Frame) {
            EXPECT_TRUE(t.frame.stream);
            EXPECT_TRUE(t.frame.error.empty());
            EXPECT_TRUE(t.frame.bytes);
        }
    // The stream is off: an exposure works as before.
    EXPECT_EQ(countOf(exposeOnce(*camera, recorder, 0.1), Told::Frame), 1u);
}

// A stream container picks the driver's encoder: raw frames come as bus RAW for a SER file,
// MJPEG frames as JPEG for an AVI file; exposures stay FITS, and FITS again ends the choice.
TEST_F(IndiCameraTest, StreamContainersPickTheDriversEncoder)
{
    std::vector<std::string> formats;
    strand_->sync([&] { formats = camera->formats(); });
    for (const char *container : {"RAW_SER", "JPEG_AVI"})
        ASSERT_NE(std::find(formats.begin(), formats.end(), container), formats.end()) << container;
    const struct
    {
        const char *container;
        const char *frameFormat;
    } cases[] = {{"RAW_SER", ".raw"}, {"JPEG_AVI", ".jpeg"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.container);
        strand_->sync([&] { camera->setFormat(c.container); });
        ASSERT_TRUE(waitOnStrand([&] { return camera->format() == c.container; }));
        const size_t from = recorder.mark();
        strand_->sync([&] { camera->stream(0.05, 2); });
        ASSERT_TRUE(recorder.waitFor(from, [](const std::vector<Told> &t) {
            return countOf(t, Told::Stream, VELNOR_STATE_OK) + countOf(t, Told::Stream, VELNOR_STATE_ALERT) > 0;
        })) << describe(recorder.since(from));
        const std::vector<Told> told = recorder.since(from);
        SCOPED_TRACE(describe(told));
        ASSERT_EQ(countOf(told, Told::Frame), 2u);
        for (const Told &t : told)
            if (t.kind == Told::Frame) {
                ASSERT_EQ(t.frame.format, c.frameFormat);
                ASSERT_TRUE(t.frame.bytes);
                const Image image(QByteArray(reinterpret_cast<const char *>(t.frame.bytes->data()),
                                             qsizetype(t.frame.bytes->size())),
                                  QString::fromStdString(t.frame.format));
                EXPECT_GT(image.width(), 0) << image.decodeError().toStdString();
            }
        const std::vector<Told> exposure = exposeOnce(*camera, recorder, 0.1);
        const auto frame =
                std::find_if(exposure.begin(), exposure.end(), [](const Told &t) { return t.kind == Told::Frame; });
        ASSERT_NE(frame, exposure.end()) << describe(exposure);
        EXPECT_EQ(frame->frame.format, ".fits");
    }
    strand_->sync([&] { camera->setFormat("FITS"); });
    ASSERT_TRUE(waitOnStrand([&] { return camera->format() == "FITS"; }));
}

// What an INDI camera cannot choose is refused at once with what it lacks; the simulator's
// capture format has a single item, which is no choice of mode either.
TEST_F(IndiCameraTest, ChoicesTheCameraLacksAreRefusedNamingWhatItLacks)
{
    const struct
    {
        CameraDevice::Choice choice;
        const char *word;
    } cases[] = {{CameraDevice::Choice::Iso, "ISO"},
                 {CameraDevice::Choice::Aperture, "aperture"},
                 {CameraDevice::Choice::Shutter, "shutter"},
                 {CameraDevice::Choice::Mode, "mode"}};
    bool bulb = true;
    strand_->sync([&] { bulb = camera->bulb(); });
    EXPECT_FALSE(bulb);
    const Snapshot *capture = client_->current(*camera_, "CCD_CAPTURE_FORMAT");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        if (c.choice == CameraDevice::Choice::Mode && capture && capture->switches.size() >= 2)
            continue; // a driver with modes to choose from
        int told = 0;
        bool ok = true;
        std::string reason;
        strand_->sync([&] {
            camera->choose(c.choice, "400", [&](bool chosen, const std::string &why) {
                ++told;
                ok = chosen;
                reason = why;
            });
        });
        EXPECT_EQ(told, 1) << "told at once, and once";
        EXPECT_FALSE(ok);
        EXPECT_EQ(reason, *camera_ + " has no " + c.word + " choice");
    }
}

// The guide head's adapter, alone on a view of its own, gets the second chip's frames, and only
// those: the first chip's frame of an exposure taken meanwhile never reaches its view.
TEST_F(IndiCameraTest, GuideHeadTakesTheSecondChipsFramesOnly)
{
    ASSERT_TRUE(client_->waitFor([&](const BusClient &b) { return b.has(*camera_, "GUIDER_EXPOSURE"); }, 30s));
    Strand strand("guide head view");
    BusView view(strand, "Guide Test Agent");
    std::unique_ptr<CameraDevice> head;
    Recorder heard;
    strand.sync([&] {
        ASSERT_EQ(view.start(), VELNOR_OK);
        head = makeIndiCamera(view, *camera_, true);
        heard.attach(*head);
    });
    CameraDevice::Geometry chip;
    const auto known = [&] {
        bool ok = false;
        strand.sync([&] {
            chip = head->frameGeometry();
            ok = head->connected() && chip.sensorWidth > 0;
        });
        return ok;
    };
    for (int i = 0; i < 1500 && !known(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(chip.sensorWidth, 0);

    // The first chip's exposure, through the other view.
    exposeOnce(*camera, recorder, 0.1);
    const size_t from = heard.mark();
    strand.sync([&] { head->expose(0.2); });
    ASSERT_TRUE(heard.waitFor(from, exposureEnded)) << describe(heard.since(from));
    const std::vector<Told> told = heard.since(from);
    SCOPED_TRACE(describe(told));
    ASSERT_EQ(countOf(told, Told::Frame), 1u);
    const Told &frame = *std::find_if(told.begin(), told.end(), [](const Told &t) { return t.kind == Told::Frame; });
    EXPECT_EQ(frame.frame.format, ".fits");
    const Image image(
            QByteArray(reinterpret_cast<const char *>(frame.frame.bytes->data()), qsizetype(frame.frame.bytes->size())),
            QString::fromStdString(frame.frame.format));
    EXPECT_EQ(image.width(), chip.width / chip.binX) << image.decodeError().toStdString();
    EXPECT_EQ(image.height(), chip.height / chip.binY);
    EXPECT_EQ(countOf(told, Told::Exposure, VELNOR_STATE_OK), 1u);

    bool primaryBytes = true;
    std::vector<std::string> formats;
    strand.sync([&] {
        const DeviceSnapshot *d = view.device(*camera_);
        const PropertySnapshot *ccd1 = d ? d->property("CCD1") : nullptr;
        primaryBytes = ccd1 && !ccd1->items.empty() && ccd1->items.front().bytes;
        formats = head->formats();
        head.reset();
    });
    EXPECT_FALSE(primaryBytes) << "the first chip's frame reached the guide head's view";
    EXPECT_TRUE(formats.empty());
    strand.stop();
    view.stop();
}

// Another client sets "UPLOAD_LOCAL": the next exposure puts "UPLOAD_CLIENT" back first, says so
// once, and its frame arrives; the exposure after it finds nothing to put back.
TEST_F(IndiCameraTest, UploadLocalOfAnotherClientIsPutBackOnceBeforeTheExposure)
{
    const std::string device = *camera_;
    client_->switchOn(device, "UPLOAD_MODE", "UPLOAD_LOCAL");
    ASSERT_TRUE(client_->waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(device, "UPLOAD_MODE");
        return s && s->switches.at("UPLOAD_LOCAL");
    }));
    ASSERT_TRUE(waitOnStrand([&] {
        const DeviceSnapshot *d = bus_->device(device);
        const PropertySnapshot *p = d ? d->property("UPLOAD_MODE") : nullptr;
        return p && p->onItem() == "UPLOAD_LOCAL";
    }));
    std::vector<Told> told = exposeOnce(*camera, recorder, 0.1);
    {
        SCOPED_TRACE(describe(told));
        EXPECT_EQ(countOf(told, Told::Warning), 1u);
        EXPECT_EQ(countOf(told, Told::Frame), 1u);
        EXPECT_EQ(countOf(told, Told::Exposure, VELNOR_STATE_OK), 1u);
    }
    const Snapshot *mode = client_->current(device, "UPLOAD_MODE");
    ASSERT_TRUE(mode);
    EXPECT_TRUE(mode->switches.at("UPLOAD_CLIENT"));
    told = exposeOnce(*camera, recorder, 0.1);
    EXPECT_EQ(countOf(told, Told::Warning), 0u) << describe(told);
    EXPECT_EQ(countOf(told, Told::Frame), 1u);
}

// The imager agent's mirror of Debian's CCD simulator, written and read by a client of the agent
// under our names. The lens is ours in centimetres, the driver's "SCOPE_INFO" in millimetres. The
// simulator defines a cooler switch of its own once connected (write-only, though it reports it),
// which the mirror passes on as it is. It has "CCD_GAIN" and "CCD_OFFSET" but no sensor controls:
// no "CCD_GAMMA" is defined, so the panel disables its control. Its one capture format is no choice:
// no "CCD_MODE" either.
TEST_F(IndiCameraTest, ImagerMirrorShowsTheLensInCentimetresAndTheDriversCooler)
{
    ImagerInProcess imager(*client_);
    ASSERT_TRUE(imager.attached());
    ASSERT_TRUE(imager.choose(*camera_));
    const std::string agent = ImagerAgent::deviceName;
    ASSERT_TRUE(client_->waitFor([&](const BusClient &b) {
        for (const char *name : {"CCD_LENS", "CCD_COOLER", "CCD_TEMPERATURE", "CCD_GAIN", "CCD_OFFSET"})
            if (!b.has(agent, name))
                return false;
        return true;
    }));
    EXPECT_FALSE(client_->has(agent, "CCD_GAMMA"));
    ASSERT_TRUE(client_->has(*camera_, "CCD_CAPTURE_FORMAT"));
    EXPECT_FALSE(client_->has(agent, "CCD_MODE"));
    const Snapshot *lens = client_->current(agent, "CCD_LENS");
    ASSERT_NE(lens, nullptr);
    EXPECT_EQ(lens->labels.at("FOCAL_LENGTH"), "Focal Length (cm)");
    EXPECT_TRUE(near(lens->ranges.at("APERTURE").min, 1)) << "the driver's 10 mm";

    size_t from = client_->eventCount();
    client_->numbers(agent, "CCD_LENS", {{"APERTURE", 12.5}, {"FOCAL_LENGTH", 90}});
    const auto driverLens = nextEvent(*client_, camera_->c_str(), "SCOPE_INFO", from, [](const Snapshot &s) {
        return s.state == VELNOR_STATE_OK && near(s.value("APERTURE"), 125) && near(s.value("FOCAL_LENGTH"), 900);
    });
    EXPECT_TRUE(driverLens) << "the driver did not get millimetres";
    const auto mirroredLens = nextEvent(*client_, agent.c_str(), "CCD_LENS", from, [](const Snapshot &s) {
        return s.state == VELNOR_STATE_OK && near(s.value("APERTURE"), 12.5) && near(s.value("FOCAL_LENGTH"), 90);
    });
    EXPECT_TRUE(mirroredLens) << "the mirror did not read centimetres back";

    // On, then off again: the driver's own switch each time, and the mirror says so.
    for (const auto &[ours, indi] : {std::pair{"ON", "COOLER_ON"}, std::pair{"OFF", "COOLER_OFF"}}) {
        SCOPED_TRACE(ours);
        from = client_->eventCount();
        client_->switchOn(agent, "CCD_COOLER", ours);
        EXPECT_TRUE(nextEvent(*client_, camera_->c_str(), "CCD_COOLER", from,
                              [indi = std::string(indi)](const Snapshot &s) {
                                  return s.switches.count(indi) && s.switches.at(indi);
                              }));
        EXPECT_TRUE(
                nextEvent(*client_, agent.c_str(), "CCD_COOLER", from, [ours = std::string(ours)](const Snapshot &s) {
                    return s.state != VELNOR_STATE_ALERT && s.switches.count(ours) && s.switches.at(ours);
                }));
    }
}

// An exposure written to the imager agent outside a run (the panel's preview) gives the agent's own
// "CCD_IMAGE" the camera's frame, as our cameras' frames do.
TEST_F(IndiCameraTest, ImagerPreviewExposureGivesTheAgentsImage)
{
    ImagerInProcess imager(*client_);
    ASSERT_TRUE(imager.attached());
    ASSERT_TRUE(imager.choose(*camera_));
    const std::string agent = ImagerAgent::deviceName;
    client_->enableBlobs(agent);
    const size_t from = client_->eventCount();
    client_->numbers(agent, "CCD_EXPOSURE", {{"EXPOSURE", 0.1}});
    const auto image = nextEvent(*client_, agent.c_str(), "CCD_IMAGE", from,
                                 [](const Snapshot &s) { return s.kind == Snapshot::Update && !s.blob.empty(); });
    ASSERT_TRUE(image) << "no frame reached the agent's image";
    EXPECT_EQ(image->blobFormat, ".fits");
    EXPECT_EQ(std::string(image->blob.begin(), image->blob.begin() + 6), "SIMPLE");
}

} // namespace

namespace {

// The scripted peer answers each exposure write with the updates a case gives: the orders and
// states Debian's simulator never sends (an OK before its frame, IDLE without a frame, a format no
// agent takes, an error).
const char *const kFake = "Fake Camera";

std::string exposureUpdate(const char *state, double left, const char *message = nullptr)
{
    return std::string("<setNumberVector device=\"") + kFake + "\" name=\"CCD_EXPOSURE\" state=\"" + state + "\"" +
           (message ? std::string(" message=\"") + message + "\"" : std::string()) +
           "><oneNumber name=\"CCD_EXPOSURE_VALUE\">" + std::to_string(left) + "</oneNumber></setNumberVector>\n";
}

std::string frameUpdate(const char *format)
{
    // "SIMPLE  " in base64: the adapter hands FITS on as it came, without decoding it.
    return std::string("<setBLOBVector device=\"") + kFake + "\" name=\"CCD1\" state=\"Ok\"><oneBLOB name=\"CCD1\" " +
           "size=\"8\" format=\"" + format + "\">U0lNUExFICA=</oneBLOB></setBLOBVector>\n";
}

// A camera of the scripted driver with an exposure and its frame, nothing else.
std::string exposingCameraDefinitions()
{
    return ScriptedIndiPeer::driverDefinitions(kFake, 2) + "<defNumberVector device=\"" + kFake +
           "\" name=\"CCD_EXPOSURE\" label=\"Expose\" group=\"Main\" state=\"Idle\" perm=\"rw\" timeout=\"60\">"
           "<defNumber name=\"CCD_EXPOSURE_VALUE\" label=\"Duration (s)\" format=\"%5.2f\" min=\"0\" max=\"3600\" "
           "step=\"1\">1</defNumber></defNumberVector>\n"
           "<defBLOBVector device=\"" +
           kFake +
           "\" name=\"CCD1\" label=\"Image Data\" group=\"Image\" state=\"Idle\" perm=\"ro\" timeout=\"60\">"
           "<defBLOB name=\"CCD1\" label=\"Image\"/></defBLOBVector>\n";
}

// The adapter is connected and the view holds every definition of exposingCameraDefinitions() (the last one sent is
// "CCD1"); waits up to 20 s.
bool exposingCameraDefined(Strand &strand, BusView &view, CameraDevice &camera, const std::string &device)
{
    bool defined = false;
    for (int i = 0; i < 1000 && !defined; ++i) {
        strand.sync([&] {
            const DeviceSnapshot *d = view.device(device);
            defined = camera.connected() && d && d->property("CCD1");
        });
        if (!defined)
            std::this_thread::sleep_for(20ms);
    }
    return defined;
}

TEST(IndiCameraScripted, ExposureEndsOnlyWithItsFrameOrWithTheReasonItHasNone)
{
    BusClient client; // starts the bus
    ScriptedIndiPeer peer;
    ASSERT_GT(peer.port(), 0);
    ASSERT_TRUE(peer.join());
    const std::string device = peer.remote(kFake);
    ASSERT_TRUE(peer.send(exposingCameraDefinitions()));

    Strand strand("scripted camera");
    BusView view(strand, "Scripted Agent");
    std::unique_ptr<CameraDevice> camera;
    Recorder heard;
    strand.sync([&] {
        ASSERT_EQ(view.start(), VELNOR_OK);
        camera = makeIndiCamera(view, device, false);
        heard.attach(*camera);
    });
    // The view has every definition (the last one sent is "CCD1").
    ASSERT_TRUE(exposingCameraDefined(strand, view, *camera, device));
    // Its frames only: the adapter asks for "CCD1" alone.
    ASSERT_TRUE(peer.readUntil("<enableBLOB device=\"Fake Camera\" name=\"CCD1\">Also</enableBLOB>"));

    struct Case
    {
        const char *what;
        std::vector<std::string> answer; // the peer's updates after the exposure write
        velnor_property_state end;       // how the exposure ends
        std::string reason;              // the ALERT's text
        size_t frames;                   // frames told
    };
    const std::vector<Case> cases{
            {"frame, then OK (the simulator's order)",
             {exposureUpdate("Busy", 1), frameUpdate(".fits"), exposureUpdate("Ok", 0)},
             VELNOR_STATE_OK,
             "",
             1},
            {"OK before the frame is held until it",
             {exposureUpdate("Busy", 1), exposureUpdate("Ok", 0), frameUpdate(".fits")},
             VELNOR_STATE_OK,
             "",
             1},
            {"IDLE after BUSY without a frame",
             {exposureUpdate("Busy", 1), exposureUpdate("Idle", 0)},
             VELNOR_STATE_ALERT,
             "exposure ended without a frame",
             0},
            {"a format no agent takes",
             {exposureUpdate("Busy", 1), frameUpdate(".tiff"), exposureUpdate("Ok", 0)},
             VELNOR_STATE_ALERT,
             "unsupported frame format .tiff from " + device,
             0},
            {"the driver's error without its mark",
             {exposureUpdate("Busy", 1), exposureUpdate("Alert", 0, "[ERROR] Sensor readout failed")},
             VELNOR_STATE_ALERT,
             "Sensor readout failed",
             0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = heard.mark();
        strand.sync([&] { camera->expose(1); });
        ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
        for (const std::string &update : c.answer)
            ASSERT_TRUE(peer.send(update));
        ASSERT_TRUE(heard.waitFor(from, exposureEnded, 20s)) << describe(heard.since(from));
        const std::vector<Told> told = heard.since(from);
        SCOPED_TRACE(describe(told));
        // The end is told once, and last: an OK never before its frame.
        ASSERT_FALSE(told.empty());
        const Told &last = told.back();
        EXPECT_EQ(last.kind, Told::Exposure);
        EXPECT_EQ(last.state, c.end);
        EXPECT_EQ(last.text, c.reason);
        EXPECT_EQ(countOf(told, Told::Exposure, VELNOR_STATE_OK) + countOf(told, Told::Exposure, VELNOR_STATE_ALERT),
                  1u);
        EXPECT_EQ(countOf(told, Told::Frame), c.frames);
        for (const Told &t : told)
            if (t.kind == Told::Frame) {
                EXPECT_EQ(t.frame.format, ".fits");
                ASSERT_TRUE(t.frame.bytes);
                EXPECT_EQ(std::string(t.frame.bytes->begin(), t.frame.bytes->end()), "SIMPLE  ");
            }
    }

    // An exposure aborted before the driver answered it, and the next one asked at once: the driver
    // still answers the first (BUSY, then the abort's end) before the second; neither is the second's.
    {
        const size_t from = heard.mark();
        strand.sync([&] { camera->expose(1); });
        ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
        strand.sync([&] {
            camera->abort();
            camera->expose(1);
        });
        ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
        for (const std::string &update :
             {exposureUpdate("Busy", 1), exposureUpdate("Busy", 0.5), exposureUpdate("Idle", 0),
              exposureUpdate("Busy", 1), frameUpdate(".fits"), exposureUpdate("Ok", 0)})
            ASSERT_TRUE(peer.send(update));
        ASSERT_TRUE(heard.waitFor(from, exposureEnded, 20s)) << describe(heard.since(from));
        const std::vector<Told> told = heard.since(from);
        SCOPED_TRACE(describe(told));
        EXPECT_EQ(told.back().state, VELNOR_STATE_OK);
        EXPECT_EQ(countOf(told, Told::Exposure, VELNOR_STATE_ALERT), 0u);
        EXPECT_EQ(countOf(told, Told::Frame), 1u);
    }

    strand.sync([&] { camera.reset(); });
    strand.stop();
    view.stop();
}

// The camera's "CCD_EXPOSURE" as a mirror of it reads each update: through the camera's mirror
// translator on the agent's view, told of every update in order, as the mirror is.
class MirroredExposure : public BusView::Listener
{
public:
    MirroredExposure(BusView &view, const std::string &device)
        : view_(view)
        , device_(device)
        , translator_(makeIndiCameraTranslator(view, device, velnor::indi::roleBit(velnor::indi::Role::Camera)))
    {
        view_.addListener(this);
    }
    ~MirroredExposure() override { view_.removeListener(this); }

    struct Read
    {
        velnor_property_state state;
        double value, target;
    };
    std::vector<Read> reads; // on the strand

    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &) override
    {
        if (device.name != device_ || property.name != "CCD_EXPOSURE")
            return;
        const PropertySnapshot ours = translator_->toOurs(property);
        if (const ItemSnapshot *item = ours.item("EXPOSURE"))
            reads.push_back({ours.state, item->value, item->target});
    }

private:
    BusView &view_;
    const std::string device_;
    std::shared_ptr<IndiTranslator> translator_;
};

// The camera adapter writes its exposures itself, not through the mirror: the mirror still reads
// the duration written as the exposure's target while it runs, whatever the driver says first.
// The driver here answers as Debian's simulator does under load when the next exposure is written at
// the frame, before the last one's OK: OK for the last one, then BUSY 0 for the new one, then what
// is left of it.
TEST(IndiCameraScripted, MirroredExposureTargetIsTheDurationTheAdapterWrote)
{
    BusClient client; // starts the bus
    ScriptedIndiPeer peer;
    ASSERT_GT(peer.port(), 0);
    ASSERT_TRUE(peer.join());
    const std::string device = peer.remote(kFake);
    ASSERT_TRUE(peer.send(exposingCameraDefinitions()));

    Strand strand("scripted camera");
    BusView view(strand, "Scripted Agent");
    std::unique_ptr<CameraDevice> camera;
    std::unique_ptr<MirroredExposure> mirror;
    Recorder heard;
    strand.sync([&] {
        ASSERT_EQ(view.start(), VELNOR_OK);
        camera = makeIndiCamera(view, device, false);
        mirror = std::make_unique<MirroredExposure>(view, device);
        heard.attach(*camera);
    });
    ASSERT_TRUE(exposingCameraDefined(strand, view, *camera, device));
    ASSERT_TRUE(peer.readUntil("</enableBLOB>"));

    const size_t from = heard.mark();
    strand.sync([&] { camera->expose(0.2); });
    ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
    for (const std::string &update : {exposureUpdate("Busy", 0.2), exposureUpdate("Busy", 0), frameUpdate(".fits")})
        ASSERT_TRUE(peer.send(update));
    ASSERT_TRUE(heard.waitFor(from, [](const std::vector<Told> &told) { return countOf(told, Told::Frame) == 1; }))
            << describe(heard.since(from));
    // The next exposure at the frame, as a run writes it.
    const size_t next = heard.mark();
    strand.sync([&] { camera->expose(0.2); });
    ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
    for (const std::string &update : {exposureUpdate("Ok", 0), exposureUpdate("Busy", 0), exposureUpdate("Busy", 0.037),
                                      exposureUpdate("Busy", 0), frameUpdate(".fits"), exposureUpdate("Ok", 0)})
        ASSERT_TRUE(peer.send(update));
    ASSERT_TRUE(heard.waitFor(next, exposureEnded)) << describe(heard.since(from));
    EXPECT_EQ(heard.since(next).back().state, VELNOR_STATE_OK) << describe(heard.since(from));

    std::vector<MirroredExposure::Read> reads;
    strand.sync([&] { reads = mirror->reads; });
    ASSERT_EQ(reads.size(), 7u);
    for (const MirroredExposure::Read &read : reads) {
        if (read.state != VELNOR_STATE_BUSY)
            continue;
        EXPECT_DOUBLE_EQ(read.target, 0.2) << "value " << read.value;
        EXPECT_LE(read.value, read.target);
    }

    // A mirror made now takes none of the adapter's writes before it: another client's exposure
    // reads what the camera reports.
    std::unique_ptr<MirroredExposure> later;
    strand.sync([&] { later = std::make_unique<MirroredExposure>(view, device); });
    const size_t other = heard.mark();
    for (const std::string &update : {exposureUpdate("Busy", 0.1), exposureUpdate("Ok", 0)})
        ASSERT_TRUE(peer.send(update));
    ASSERT_TRUE(heard.waitFor(other, exposureEnded)) << describe(heard.since(other));
    strand.sync([&] { reads = later->reads; });
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_DOUBLE_EQ(reads[0].target, 0.1);

    strand.sync([&] {
        later.reset();
        mirror.reset();
        camera.reset();
    });
    strand.stop();
    view.stop();
}

// The number a client wrote for `item` in a vector the peer received, NAN when it is not there.
double sentNumber(const std::string &xml, const std::string &item)
{
    const size_t at = xml.find("name=\"" + item + "\"");
    const size_t value = at == std::string::npos ? at : xml.find('>', at);
    return value == std::string::npos ? NAN : std::strtod(xml.c_str() + value + 1, nullptr);
}

std::string temperatureUpdate(const char *state, double celsius, const char *message = nullptr)
{
    return std::string("<setNumberVector device=\"") + kFake + "\" name=\"CCD_TEMPERATURE\" state=\"" + state + "\"" +
           (message ? std::string(" message=\"") + message + "\"" : std::string()) +
           "><oneNumber name=\"CCD_TEMPERATURE_VALUE\">" + std::to_string(celsius) + "</oneNumber></setNumberVector>\n";
}

// A camera as many of INDI's CMOS drivers define it: no cooler switch, and its gain, offset and
// gamma in one "CCD_CONTROLS" vector. Through the imager agent's mirror a client still has our
// "CCD_COOLER" (standing on the temperature) and "CCD_GAIN", "CCD_OFFSET" and "CCD_GAMMA" (all
// three on the one vector); the mirrors' ALERTs carry the driver's reason without INDI's tag, and
// its other messages are left to the log. A cooler switch the driver defines later takes over.
TEST(IndiCameraScripted, ImagerMirrorOfACameraWithoutCoolerSwitchOrGainOfItsOwn)
{
    BusClient client; // starts the bus
    ScriptedIndiPeer peer;
    ASSERT_GT(peer.port(), 0);
    ASSERT_TRUE(peer.join());
    const std::string device = peer.remote(kFake);
    const std::string fake = kFake;
    ASSERT_TRUE(peer.send(
            ScriptedIndiPeer::driverDefinitions(fake, 2) + "<defNumberVector device=\"" + fake +
            "\" name=\"CCD_EXPOSURE\" label=\"Expose\" group=\"Main\" state=\"Idle\" perm=\"rw\" timeout=\"60\">"
            "<defNumber name=\"CCD_EXPOSURE_VALUE\" label=\"Duration (s)\" format=\"%5.2f\" min=\"0\" max=\"3600\" "
            "step=\"1\">1</defNumber></defNumberVector>\n"
            "<defNumberVector device=\"" +
            fake +
            "\" name=\"CCD_TEMPERATURE\" label=\"Temperature\" group=\"Main\" state=\"Idle\" perm=\"rw\" "
            "timeout=\"60\"><defNumber name=\"CCD_TEMPERATURE_VALUE\" label=\"Temperature (C)\" format=\"%5.2f\" "
            "min=\"-50\" max=\"50\" step=\"0\">20</defNumber></defNumberVector>\n"
            "<defNumberVector device=\"" +
            fake +
            "\" name=\"CCD_CONTROLS\" label=\"Controls\" group=\"Controls\" state=\"Idle\" perm=\"rw\" "
            "timeout=\"60\"><defNumber name=\"Gain\" label=\"Gain\" format=\"%.f\" min=\"0\" max=\"400\" "
            "step=\"10\">100</defNumber><defNumber name=\"Offset\" label=\"Offset\" format=\"%.f\" min=\"0\" "
            "max=\"255\" step=\"5\">10</defNumber><defNumber name=\"Gamma\" label=\"Gamma\" format=\"%.2f\" "
            "min=\"0.5\" max=\"3\" step=\"0.5\">1.5</defNumber></defNumberVector>\n"
            "<defBLOBVector device=\"" +
            fake +
            "\" name=\"CCD1\" label=\"Image Data\" group=\"Image\" state=\"Idle\" perm=\"ro\" timeout=\"60\">"
            "<defBLOB name=\"CCD1\" label=\"Image\"/></defBLOBVector>\n"));

    ImagerInProcess imager(client);
    ASSERT_TRUE(imager.attached());
    ASSERT_TRUE(imager.choose(device));
    const std::string agent = ImagerAgent::deviceName;
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) {
        for (const char *name : {"CCD_COOLER", "CCD_TEMPERATURE", "CCD_GAIN", "CCD_OFFSET", "CCD_GAMMA"})
            if (!b.has(agent, name))
                return false;
        return true;
    }));
    EXPECT_TRUE(near(client.current(agent, "CCD_GAIN")->value("GAIN"), 100));
    EXPECT_TRUE(near(client.current(agent, "CCD_OFFSET")->value("OFFSET"), 10));
    EXPECT_TRUE(near(client.current(agent, "CCD_GAMMA")->value("GAMMA"), 1.5));
    EXPECT_TRUE(client.current(agent, "CCD_COOLER")->switches.at("OFF")) << "the temperature is IDLE";

    // "OFF" cannot be said to this camera, and nothing reaches it.
    size_t from = client.eventCount();
    client.switchOn(agent, "CCD_COOLER", "OFF");
    const auto refused = nextEvent(client, agent.c_str(), "CCD_COOLER", from,
                                   [](const Snapshot &s) { return s.state == VELNOR_STATE_ALERT; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, device + " has no cooler switch; set a warmer temperature");

    // "ON" writes the set point: none was written, so the temperature now.
    from = client.eventCount();
    client.switchOn(agent, "CCD_COOLER", "ON");
    std::string before, written;
    ASSERT_TRUE(peer.readUntil("name=\"CCD_TEMPERATURE\""));
    before = peer.lastRead();
    EXPECT_EQ(before.find("CCD_COOLER"), std::string::npos) << before;
    ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
    written = peer.lastRead();
    EXPECT_TRUE(near(sentNumber(written, "CCD_TEMPERATURE_VALUE"), 20)) << written;
    ASSERT_TRUE(peer.send(temperatureUpdate("Busy", 19.5)));
    EXPECT_TRUE(nextEvent(client, agent.c_str(), "CCD_COOLER", from,
                          [](const Snapshot &s) { return s.state == VELNOR_STATE_OK && s.switches.at("ON"); }));

    // The gain is written as the whole vector; its update shows on all three mirrors.
    from = client.eventCount();
    client.numbers(agent, "CCD_GAIN", {{"GAIN", 150}});
    ASSERT_TRUE(peer.readUntil("name=\"CCD_CONTROLS\""));
    ASSERT_TRUE(peer.readUntil("</newNumberVector>"));
    written = peer.lastRead();
    EXPECT_TRUE(near(sentNumber(written, "Gain"), 150)) << written;
    EXPECT_TRUE(near(sentNumber(written, "Offset"), 10)) << written;
    EXPECT_TRUE(near(sentNumber(written, "Gamma"), 1.5)) << written;
    ASSERT_TRUE(
            peer.send("<setNumberVector device=\"" + fake +
                      "\" name=\"CCD_CONTROLS\" state=\"Ok\"><oneNumber name=\"Gain\">150</oneNumber><oneNumber "
                      "name=\"Offset\">10</oneNumber><oneNumber name=\"Gamma\">1.5</oneNumber></setNumberVector>\n"));
    EXPECT_TRUE(nextEvent(client, agent.c_str(), "CCD_GAIN", from,
                          [](const Snapshot &s) { return s.state == VELNOR_STATE_OK && near(s.value("GAIN"), 150); }));
    for (const char *other : {"CCD_OFFSET", "CCD_GAMMA"})
        EXPECT_TRUE(nextEvent(client, agent.c_str(), other, from, [](const Snapshot &s) {
            return s.kind == Snapshot::Update && s.state == VELNOR_STATE_OK;
        })) << other;

    // Why the temperature failed: the update's own message, else the driver's message before it,
    // without INDI's tag; a message with an update that is not an ALERT is not repeated.
    struct Case
    {
        std::vector<std::string> sent;
        velnor_property_state state;
        std::string message;
    };
    const std::vector<Case> cases{
            {{"<message device=\"" + fake + "\" message=\"[ERROR] Cooler power supply failed\"/>\n",
              temperatureUpdate("Alert", 19)},
             VELNOR_STATE_ALERT,
             "Cooler power supply failed"},
            {{temperatureUpdate("Alert", 19, "[ERROR] Sensor above its limit")},
             VELNOR_STATE_ALERT,
             "Sensor above its limit"},
            {{temperatureUpdate("Ok", 19, "[INFO] Temperature reached")}, VELNOR_STATE_OK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        from = client.eventCount();
        for (const std::string &text : c.sent)
            ASSERT_TRUE(peer.send(text));
        for (const char *mirror : {"CCD_TEMPERATURE", "CCD_COOLER"}) {
            const auto update = nextEvent(client, agent.c_str(), mirror, from,
                                          [&](const Snapshot &s) { return s.state == c.state; });
            ASSERT_TRUE(update) << mirror;
            EXPECT_EQ(update->message, c.message) << mirror;
        }
    }

    // A driver may define its cooler switch late (drivers define most once connected): from then
    // on the mirror is that switch, and "OFF" goes to the driver.
    from = client.eventCount();
    ASSERT_TRUE(peer.send("<defSwitchVector device=\"" + fake +
                          "\" name=\"CCD_COOLER\" label=\"Cooler\" group=\"Main\" state=\"Busy\" perm=\"rw\" "
                          "rule=\"OneOfMany\" timeout=\"60\"><defSwitch name=\"COOLER_ON\" label=\"ON\">On</defSwitch>"
                          "<defSwitch name=\"COOLER_OFF\" label=\"OFF\">Off</defSwitch></defSwitchVector>\n"));
    ASSERT_TRUE(nextEvent(client, agent.c_str(), "CCD_COOLER", from, [](const Snapshot &s) {
        return s.kind != Snapshot::Delete && s.state == VELNOR_STATE_BUSY && s.switches.count("ON") &&
               s.switches.at("ON");
    }));
    client.switchOn(agent, "CCD_COOLER", "OFF");
    ASSERT_TRUE(peer.readUntil("name=\"CCD_COOLER\""));
    ASSERT_TRUE(peer.readUntil("</newSwitchVector>"));
    written = peer.lastRead();
    EXPECT_NE(written.find("COOLER_OFF"), std::string::npos) << written;
    EXPECT_EQ(written.find("COOLER_ON"), std::string::npos) << written;
}

} // namespace
