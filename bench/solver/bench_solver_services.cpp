// The plate-solving panel's HTTP services and the astrometry agent's upload path against peers measured in the same
// run; prints ratios:
//   - local and web solves: the panel (offscreen, its own clients, its poll tick) solving the simulated 1280 x 960
//     guide-camera FITS frame on show in its viewer through velnor-local-solver on 127.0.0.1 (the FITS sent as it
//     is) and through the web service's loopback peer (login, the prepared JPEG of the viewer's picture in a
//     multipart upload, the submission and the job polled), both over solve-field, each against solve-field run
//     directly on the same FITS file with the same hints (centre, radius, CPU limit) and the same index files
//     (goal <= 1.25 each);
//   - 48 MB upload: the panel's PUT of a 6000 x 4000 16-bit FITS frame to velnor-local-solver, from the solve
//     action to "Image uploaded", against curl uploading the same file to the same server (goal <= 1.5). Each
//     upload starts a solve there with a CPU limit of 1 s, and the next upload waits until it has ended;
//   - agent upload: the same guide-camera FITS uploaded to "AGENT_PLATESOLVER_IMAGE" of velnor_agent_astrometry
//     loaded on this process's bus, to the WCS's OK, against solve-field run directly on it with the same hints
//     (centre, radius, scale, CPU limit) and index files (goal <= 1.1).
// The index files are the cone bench_solver builds (bench/cache/solver-index of the build tree). solve-field and
// curl are looked up at run time; where one is missing, its comparisons print a SKIP line and the rest runs.
//   bench_solver_services [--repeats N] [--upload-repeats N] [--tick SECONDS]
// --tick sets the panel's poll tick (its own default, 1 s, unless given).
#include "bench/agents/PanelBenchSupport.h"
#include "bench/libvelnor/BenchSupport.h"
#include "bench/solver/SolverBenchSupport.h"
#include "bus/Settings.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "image/Parallel.h"
#include "imageview/ImageController.h"
#include "modules/agents/solver/IndexFiles.h"
#include "modules/agents/solver/SolveTypes.h"
#include "modules/drivers/simulation/SkyModel.h"
#include "modules/drivers/simulation/WorkerPool.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/solver/SolverController.h"
#include "tests/panels/solver/support/WebSolvingPeer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <velnor.h>

namespace contract = velnor::contract;

using namespace bench;
using namespace solverbench;
namespace fs = std::filesystem;
namespace sim = velnor::sim;
namespace solver = velnor::solver;

namespace {

constexpr const char *kServicesAgent = "Astrometry Agent";
// The hints the panel's fields give both services: the pointing as sexagesimal text, a 2 deg radius, a 60 s CPU
// limit (no downsample, no depth, either parity).
const QString kRaHintText = QStringLiteral("5:36:00"), kDecHintText = QStringLiteral("21:00:00");
constexpr double kRadiusHintDeg = 2.0;
constexpr int kCpuHintSeconds = 60;
const QString kWebApiKey = QStringLiteral("bench-api-key");

// Turns the GUI thread's event loop until `done` holds: the time (seconds()) it was seen to hold, NAN after `limit`
// seconds. Looks every half millisecond, so that the time is that of the event that made it hold.
double servicesTurnUntil(const std::function<bool()> &done, double limit)
{
    const double start = seconds();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return seconds();
        if (seconds() - start > limit)
            return NAN;
        usleep(500);
    }
}

// velnor-local-solver on a free port of 127.0.0.1, not published, with the cone's index folder.
class ServicesLocalSolver
{
public:
    ~ServicesLocalSolver()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(20000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool start(const QString &indexFolder)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(VELNOR_LOCAL_SOLVER),
                        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--index"), indexFolder,
                         QStringLiteral("--no-publish")});
        if (!m_process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000 && m_process.state() != QProcess::NotRunning) {
            output += m_process.readAll();
            const auto match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                m_port = quint16(match.captured(1).toUInt());
                return m_port != 0;
            }
            m_process.waitForReadyRead(1000);
        }
        return false;
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // "status" of GET /api/status, read with a plain socket; empty when there was no answer.
    QString status()
    {
        // Its log lines are read as they come, so that its pipe never fills.
        m_process.readAll();
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        if (!socket.waitForConnected(5000))
            return {};
        socket.write("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray reply;
        while (socket.waitForReadyRead(10000))
            reply += socket.readAll();
        reply += socket.readAll();
        const qsizetype body = reply.indexOf("\r\n\r\n");
        if (body < 0)
            return {};
        return QJsonDocument::fromJson(reply.mid(body + 4)).object().value(QLatin1String("status")).toString();
    }

    // Waits until the service no longer solves (every upload starts a solve); false after `limit` seconds.
    bool waitUntilIdle(double limit = 120)
    {
        const double start = seconds();
        while (seconds() - start < limit) {
            const QString state = status();
            if (!state.isEmpty() && state != QLatin1String("busy"))
                return true;
            usleep(50000);
        }
        return false;
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// The panel and the viewer whose image it solves, as the application holds them.
struct ServicesPanel
{
    SolverController *panel = nullptr;
    ImageController *viewer = nullptr;
};

// Shows `fits` in the viewer and waits until the viewer has drawn it, as it would be on show before a solve.
void servicesShow(ServicesPanel &s, const QByteArray &fits)
{
    auto image = std::make_shared<Image>(fits, QStringLiteral(".fits"));
    s.viewer->setCurrent(image);
    const double drawn =
            servicesTurnUntil([&] { return !s.viewer->isBusy() && !image->cachedDisplayImage().isNull(); }, 60);
    if (std::isnan(drawn))
        std::printf("  (the viewer did not draw the frame: the JPEG preparation draws it)\n");
}

// The hint fields as the user would leave them for these solves.
void servicesHints(SolverController &p, int cpuSeconds)
{
    p.raRequestText->setText(kRaHintText);
    p.decRequestText->setText(kDecHintText);
    p.radiusRequestText->setText(QString::number(kRadiusHintDeg));
    p.downsampleRequestText->clear();
    p.depthRequestText->clear();
    p.cpuRequestText->setText(QString::number(cpuSeconds));
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
}

void chooseLocalService(SolverController &p, const ServicesLocalSolver &local)
{
    p.localServiceButton->setEnabled(true);
    p.localServiceButton->click();
    p.localURLText->setText(local.url());
    p.convertButton->setChecked(false);
}

void chooseWebService(SolverController &p, const solvertest::WebSolvingPeer &web)
{
    p.webServiceButton->click();
    p.publicURLText->setText(web.baseUrl());
    p.apiKeyText->setText(kWebApiKey);
    p.convertButton->setChecked(true);
}

// One solve through the panel's solve action with the chosen service: its time from the action to the end of the
// solve, NAN (with a line) when it did not end with `success`; `uploaded` gets the time from the action to "Image
// uploaded".
double panelSolve(SolverController &p, const QString &success, double *uploaded = nullptr)
{
    p.statusText->clear();
    double uploadedAt = NAN;
    const double start = seconds();
    p.solve();
    const double end = servicesTurnUntil(
            [&] {
                if (std::isnan(uploadedAt) && p.statusText->text() == QLatin1String("Image uploaded"))
                    uploadedAt = seconds();
                return !p.statusText->text().isEmpty() && !p.running;
            },
            600);
    if (std::isnan(end) || p.statusText->text() != success) {
        std::printf("  the panel's solve ended with \"%s\"\n", qPrintable(p.statusText->text()));
        return NAN;
    }
    if (uploaded)
        *uploaded = uploadedAt - start;
    return end - start;
}

// The local and web services against solve-field directly on the guide-camera frame.
void benchServiceSolves(ServicesPanel &s, ServicesLocalSolver &local, const QStringList &indexFiles,
                        const fs::path &scratch, int repeats, sim::WorkerPool &pool, const sim::StarSource &sky)
{
    SolverController &p = *s.panel;
    std::printf("Local and web services, 1280 x 960 guide-camera frame of the catalogue sky, poll tick %g s, "
                "%d runs each:\n",
                p.pollTickSeconds, repeats);
    const sim::RenderRequest r = frameRequest(false, sky);
    const QByteArray fits = fitsOf(r, pool);
    servicesShow(s, fits);
    servicesHints(p, kCpuHintSeconds);
    // What the local service makes of the panel's hint headers, and what solve-field is given directly.
    solver::SolveHints hints;
    hints.raHours = kSolveRaHours;
    hints.decDeg = kSolveDecDeg;
    hints.radiusDeg = kRadiusHintDeg;
    hints.cpuLimitSeconds = kCpuHintSeconds;

    solvertest::WebSolvingPeer web(indexFiles, kWebApiKey);
    if (!web.isListening()) {
        std::printf("  the web service's peer does not listen\n");
        return;
    }
    // The job is listed at the first look at the submission: what is measured is the panel's, not a delay of the
    // service's.
    web.setJobDelay(0, 0);

    std::vector<double> localTimes, webTimes, directTimes, localUploads, webUploads;
    // The three take turns going first.
    for (int round = 0; round < repeats; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            switch ((round + turn) % 3) {
            case 0: {
                chooseLocalService(p, local);
                double uploaded = NAN;
                const double elapsed = panelSolve(p, QStringLiteral("Done"), &uploaded);
                if (std::isnan(elapsed))
                    return;
                localUploads.push_back(uploaded);
                if (localTimes.empty())
                    std::printf("  local service: RA %s, Dec %s, %s\"/px, parity %s\n",
                                qPrintable(p.raResultText->text()), qPrintable(p.decResultText->text()),
                                qPrintable(p.scaleResultText->text()), qPrintable(p.parityResultText->text()));
                localTimes.push_back(elapsed);
                break;
            }
            case 1: {
                chooseWebService(p, web);
                double uploaded = NAN;
                const double elapsed = panelSolve(p, QStringLiteral("Job finished"), &uploaded);
                if (std::isnan(elapsed))
                    return;
                webUploads.push_back(uploaded);
                if (webTimes.empty()) {
                    const QList<solvertest::WebUpload> uploads = web.uploads();
                    const QImage jpeg =
                            uploads.isEmpty() ? QImage() : QImage::fromData(uploads.last().fileBytes, "JPEG");
                    std::printf("  web service: RA %s, Dec %s, %s\"/px (JPEG of %d x %d, %lld bytes)\n",
                                qPrintable(p.raResultText->text()), qPrintable(p.decResultText->text()),
                                qPrintable(p.scaleResultText->text()), jpeg.width(), jpeg.height(),
                                uploads.isEmpty() ? 0LL : qint64(uploads.last().fileBytes.size()));
                }
                webTimes.push_back(elapsed);
                break;
            }
            default: {
                const double direct =
                        directSolve(scratch, fits, hints, indexFiles, r.width, r.height, round * 3 + turn);
                if (std::isnan(direct))
                    return;
                directTimes.push_back(direct);
            }
            }
        }
    }
    printRuns("local service runs:", localTimes);
    printRuns("web service runs:", webTimes);
    printRuns("direct runs:", directTimes);
    printTime("local service, solve action to \"Image uploaded\" (median)", median(localUploads));
    printTime("web service, login + JPEG + upload to \"Image uploaded\" (median)", median(webUploads));
    printTime("local service, solve action to \"Done\" (median)", median(localTimes));
    printTime("web service, solve action to \"Job finished\" (median)", median(webTimes));
    printTime("solve-field directly on the FITS file (median)", median(directTimes));
    printRatio("local service / solve-field directly", median(localTimes) / median(directTimes), "<=", 1.25);
    printRatio("web service / solve-field directly", median(webTimes) / median(directTimes), "<=", 1.25);
}

// The panel's PUT of a 48 MB FITS against curl's upload of the same file to the same server.
void benchUpload(ServicesPanel &s, ServicesLocalSolver &local, const fs::path &scratch, int repeats,
                 sim::WorkerPool &pool, const sim::StarSource &sky)
{
    SolverController &p = *s.panel;
    const QByteArray fits = fitsOf(frameRequest(true, sky), pool);
    std::printf("Upload of a 6000 x 4000 FITS frame (%.1f MB) to the local service, %d runs each:\n",
                double(fits.size()) / 1e6, repeats);
    const fs::path file = scratch / "upload.fits";
    {
        QFile out(QString::fromStdString(file.string()));
        if (!out.open(QIODevice::WriteOnly) || out.write(fits) != fits.size()) {
            std::printf("  the frame could not be written\n");
            return;
        }
    }
    servicesShow(s, fits);
    // The solve each upload starts is given a CPU second, so that it ends soon.
    servicesHints(p, 1);
    chooseLocalService(p, local);
    const bool withCurl = onPath("curl");
    if (!withCurl)
        std::printf("SKIP 48 MB upload against curl: curl is not installed (apt-get install curl)\n");
    if (!local.waitUntilIdle()) {
        std::printf("  the local service stays busy\n");
        return;
    }

    std::vector<double> panelTimes, curlTimes;
    for (int run = 0; run < 2 * repeats; ++run) {
        const bool panelTurn = !withCurl || (run % 2 == 0) == (run / 2 % 2 == 0);
        if (!withCurl && run >= repeats)
            break;
        if (panelTurn) {
            p.statusText->clear();
            const double start = seconds();
            p.solve();
            const double uploaded = servicesTurnUntil(
                    [&] {
                        return p.statusText->text() == QLatin1String("Image uploaded") ||
                               (!p.statusText->text().isEmpty() && !p.running);
                    },
                    120);
            if (std::isnan(uploaded) || p.statusText->text() != QLatin1String("Image uploaded")) {
                std::printf("  the panel's upload ended with \"%s\"\n", qPrintable(p.statusText->text()));
                return;
            }
            panelTimes.push_back(uploaded - start);
            // The panel follows the solve to its end (a CPU second is too short to solve this frame).
            if (std::isnan(servicesTurnUntil([&] { return !p.running; }, 120))) {
                std::printf("  the panel's solve did not end\n");
                return;
            }
        } else {
            const fs::path reply = scratch / "curl-reply.json";
            const double start = seconds();
            const int status =
                    runProgram({"curl", "-sS", "-o", reply.string(), "-T", file.string(), "-H", "cpulimit: 1", "-H",
                                "Content-Disposition: attachment; filename=\"image.fits\"",
                                local.url().toStdString() + "/api/upload"},
                               scratch / "curl.log");
            const double elapsed = seconds() - start;
            std::ifstream in(reply);
            const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (status != 0 || answer.find("\"success\"") == std::string::npos) {
                std::printf("  curl's upload failed: %s %s\n", answer.c_str(), lastLine(scratch / "curl.log").c_str());
                return;
            }
            curlTimes.push_back(elapsed);
        }
        if (!local.waitUntilIdle()) {
            std::printf("  the local service stays busy\n");
            return;
        }
    }
    printRuns("panel runs:", panelTimes);
    printTime("panel, solve action to \"Image uploaded\" (median)", median(panelTimes));
    if (!withCurl)
        return;
    printRuns("curl runs:", curlTimes);
    printTime("curl -T, process start to exit (median)", median(curlTimes));
    printRatio("48 MB upload: panel / curl", median(panelTimes) / median(curlTimes), "<=", 1.5);
}

// A client of this process's bus that keeps the agent's updates with their arrival times and writes as a client
// does.
class AgentUploader
{
public:
    struct Seen
    {
        double time = 0;
        std::string property;
        bool update = false;
        int state = -1;
        std::vector<std::pair<std::string, double>> numbers;
        std::vector<std::string> items;
    };

    AgentUploader()
    {
        std::snprintf(m_record.name, sizeof m_record.name, "bench solver uploader");
        m_record.version = VELNOR_VERSION_2_0;
        m_record.define_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<AgentUploader *>(c->context)->seen(false, p);
            return VELNOR_OK;
        };
        m_record.update_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<AgentUploader *>(c->context)->seen(true, p);
            return VELNOR_OK;
        };
        m_record.context = this;
        velnor_attach_client(&m_record);
    }
    ~AgentUploader() { velnor_detach_client(&m_record); }
    AgentUploader(const AgentUploader &) = delete;
    AgentUploader &operator=(const AgentUploader &) = delete;

    size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    // The first event from `from` on that `match` takes; none after `timeout` seconds.
    std::optional<Seen> waitFor(size_t from, const std::function<bool(const Seen &)> &match, double timeout = 60)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Seen> found;
        m_changed.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
            for (; from < m_events.size(); ++from)
                if (match(m_events[from])) {
                    found = m_events[from];
                    return true;
                }
            return false;
        });
        return found;
    }
    // The agent's first update of `property` from `from` on that is not BUSY.
    std::optional<Seen> answer(size_t from, const std::string &property, double timeout = 60)
    {
        return waitFor(
                from, [&](const Seen &s) { return s.update && s.property == property && s.state != VELNOR_STATE_BUSY; },
                timeout);
    }
    std::optional<Seen> defined(const std::string &property, const std::function<bool(const Seen &)> &also = {})
    {
        return waitFor(0, [&](const Seen &s) { return s.property == property && (!also || also(s)); });
    }

    void text(const char *property, const char *item, const std::string &value)
    {
        const char *names[] = {item};
        const char *values[] = {value.c_str()};
        velnor_change_text_property(&m_record, kServicesAgent, property, 1, names, values);
    }
    void numbers(const char *property, const std::vector<std::pair<const char *, double>> &values)
    {
        std::vector<const char *> names;
        std::vector<double> numbers;
        for (const auto &[name, value] : values) {
            names.push_back(name);
            numbers.push_back(value);
        }
        velnor_change_number_property(&m_record, kServicesAgent, property, int(names.size()), names.data(),
                                      numbers.data());
    }
    void switchesOn(const char *property, const std::vector<std::string> &items)
    {
        std::vector<const char *> names;
        for (const std::string &item : items)
            names.push_back(item.c_str());
        const std::unique_ptr<bool[]> values(new bool[items.size()]);
        std::fill(values.get(), values.get() + items.size(), true);
        velnor_change_switch_property(&m_record, kServicesAgent, property, int(names.size()), names.data(),
                                      values.get());
    }
    velnor_result upload(const QByteArray &bytes, const char *format)
    {
        const char *items[] = {"IMAGE"};
        void *values[] = {const_cast<char *>(bytes.constData())};
        const long sizes[] = {long(bytes.size())};
        const char *formats[] = {format};
        const char *urls[] = {nullptr};
        return velnor_change_blob_property(&m_record, kServicesAgent, contract::kPlatesolverImage, 1, items, values,
                                           sizes, formats, urls);
    }

private:
    void seen(bool update, velnor_property *p)
    {
        if (std::strcmp(p->device, kServicesAgent) != 0)
            return;
        Seen s;
        s.time = seconds();
        s.update = update;
        s.property = p->name;
        s.state = p->state;
        for (int i = 0; i < p->count; ++i) {
            s.items.emplace_back(p->items[i].name);
            if (p->type == VELNOR_TYPE_NUMBER)
                s.numbers.emplace_back(p->items[i].name, p->items[i].number.value);
        }
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(s));
        m_changed.notify_all();
    }

    velnor_client m_record{};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_events;
};

double seenNumber(const AgentUploader::Seen &s, const char *item)
{
    for (const auto &[name, value] : s.numbers)
        if (name == item)
            return value;
    return NAN;
}

// An upload to the astrometry agent, to its WCS's OK, against solve-field directly on the same FITS.
void benchAgentUpload(const QString &indexFolder, const QStringList &indexFiles, const fs::path &scratch, int repeats,
                      sim::WorkerPool &pool, const sim::StarSource &sky)
{
    std::printf("Agent upload, 1280 x 960 guide-camera frame of the catalogue sky to \"%s\", %d runs each:\n",
                kServicesAgent, repeats);
    const sim::RenderRequest r = frameRequest(false, sky);
    const QByteArray fits = fitsOf(r, pool);
    const solver::SolveHints hints = hintsFor(r);
    startLibrary();
    velnor_driver_entry *module = nullptr;
    if (velnor_load_driver("velnor_agent_astrometry", true, &module) != VELNOR_OK) {
        std::printf("  the agent's module did not load\n");
        return;
    }
    std::vector<double> agentTimes, directTimes;
    {
        AgentUploader bus;
        const auto fail = [](const char *what) {
            std::printf("  %s\n", what);
        };
        if (!bus.defined(contract::kAstrometryIndexFolders)) {
            fail("the agent did not define its index folders");
            velnor_remove_driver(module);
            return;
        }
        size_t from = bus.size();
        bus.text(contract::kAstrometryIndexFolders, "FOLDERS", indexFolder.toStdString());
        const auto folders = bus.answer(from, contract::kAstrometryIndexFolders);
        // The index sets of the folder, all of them on.
        const auto sets = bus.waitFor(from, [&](const AgentUploader::Seen &s) {
            return s.property == contract::kPlatesolverUseIndex && !s.items.empty() &&
                   s.items.front().rfind("simsky", 0) == 0;
        });
        if (!folders || folders->state != VELNOR_STATE_OK || !sets) {
            fail("the agent did not take the index folder");
            velnor_remove_driver(module);
            return;
        }
        from = bus.size();
        bus.switchesOn(contract::kPlatesolverUseIndex, sets->items);
        bus.answer(from, contract::kPlatesolverUseIndex);
        from = bus.size();
        bus.numbers(contract::kPlatesolverHints, {{"RA", hints.raHours},
                                                  {"DEC", hints.decDeg},
                                                  {"SCALE", hints.scaleDegPerPixel},
                                                  {"DEPTH", 0},
                                                  {"PARITY", 0},
                                                  {"RADIUS", hints.radiusDeg},
                                                  {"DOWNSAMPLE", 0},
                                                  {"CPULIMIT", hints.cpuLimitSeconds}});
        const auto hinted = bus.answer(from, contract::kPlatesolverHints);
        if (!hinted || hinted->state != VELNOR_STATE_OK) {
            fail("the agent refused the hints");
            velnor_remove_driver(module);
            return;
        }
        std::printf("  index sets:");
        for (const std::string &set : sets->items)
            std::printf(" %s", set.c_str());
        std::printf("\n");

        for (int run = 0; run < 2 * repeats; ++run) {
            if ((run % 2 == 0) == (run / 2 % 2 == 0)) {
                from = bus.size();
                const double start = seconds();
                if (bus.upload(fits, ".fits") != VELNOR_OK) {
                    fail("the upload was refused");
                    break;
                }
                const auto wcs = bus.answer(from, contract::kPlatesolverWcs, 300);
                if (!wcs || wcs->state != VELNOR_STATE_OK) {
                    fail("the agent did not solve the frame");
                    break;
                }
                if (agentTimes.empty())
                    std::printf("  solved: RA %.5f h, Dec %.4f deg, angle %.2f deg, %.3f\"/px, parity %+.0f, "
                                "index %.0f\n",
                                seenNumber(*wcs, "RA"), seenNumber(*wcs, "DEC"), seenNumber(*wcs, "ANGLE"),
                                seenNumber(*wcs, "SCALE") * 3600, seenNumber(*wcs, "PARITY"),
                                seenNumber(*wcs, "INDEX"));
                agentTimes.push_back(wcs->time - start);
            } else {
                const double direct = directSolve(scratch, fits, hints, indexFiles, r.width, r.height, 100 + run);
                if (std::isnan(direct))
                    break;
                directTimes.push_back(direct);
            }
        }
    }
    velnor_remove_driver(module);
    if (agentTimes.size() < size_t(repeats) || directTimes.size() < size_t(repeats))
        return;
    printRuns("agent runs:", agentTimes);
    printRuns("direct runs:", directTimes);
    printTime("agent, upload to WCS OK (median)", median(agentTimes));
    printTime("solve-field directly on the FITS file (median)", median(directTimes));
    printRatio("agent upload / solve-field directly", median(agentTimes) / median(directTimes), "<=", 1.1);
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = 5;
    int uploadRepeats = 5;
    double tick = -1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeats"))
            repeats = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--upload-repeats"))
            uploadRepeats = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--tick"))
            tick = std::atof(argv[++i]);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir bundle;
    // The solver's private folders go under the runtime folder; a session without one gets one of its own.
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
        const QString runtime = bundle.filePath(QStringLiteral("runtime"));
        fs::create_directories(runtime.toStdString());
        fs::permissions(runtime.toStdString(), fs::perms::owner_all);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }
    // The clients write every reply of the services to the system log; here only warnings are shown.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it is printed, also into a file
    makeBenchBundle(bundle.path(), {});
    const fs::path scratch = fs::path(bundle.path().toStdString()) / "scratch";
    fs::create_directories(scratch);
    {
        sim::WorkerPool pool;
        const sim::CatalogueStarField catalogue;
        const bool withSolveField = onPath("solve-field");
        // The index files as the services find them in the folder, so that every side uses the same ones.
        const QString folder = QString::fromStdString(skyIndexFolder().string());
        QStringList indexFiles;
        if (!skyIndexFiles().isEmpty())
            for (const solver::IndexFile &file : solver::findIndexFiles({folder}))
                indexFiles << file.path;
        if (indexFiles.isEmpty()) {
            for (const char *what : {"local and web services", "48 MB upload", "agent upload"})
                std::printf("SKIP %s: no index files\n", what);
        } else {
            // Given before the panel loads: the local service is then used without looking for one on the network.
            ServicesLocalSolver local;
            if (!local.start(folder)) {
                std::printf("the local solving service did not start\n");
                return 1;
            }
            defaults().setObject(QStringLiteral("astrometry.localOverride"), local.url());
            ServicesPanel s;
            // As the application holds them: all live as long as the process.
            s.viewer = new ImageController;
            s.panel = new SolverController;
            s.panel->imagerController = new ImagerAgentController;
            s.panel->imageController = s.viewer;
            s.panel->awakeFromNib();
            if (tick > 0)
                s.panel->pollTickSeconds = tick;
            const char *noSolveField = "solve-field is not installed (apt-get install astrometry.net)";
            if (withSolveField)
                benchServiceSolves(s, local, indexFiles, scratch, repeats, pool, catalogue);
            else
                std::printf("SKIP local and web services: %s\n", noSolveField);
            benchUpload(s, local, scratch, uploadRepeats, pool, catalogue);
            s.viewer->setCurrent(nullptr);
            if (withSolveField)
                benchAgentUpload(folder, indexFiles, scratch, repeats, pool, catalogue);
            else
                std::printf("SKIP agent upload: %s\n", noSolveField);
        }
    }
    waitForImageThreadsIdle();
    return 0;
}
