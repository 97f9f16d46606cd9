/*
 * Builds the session the solver tests run against and the imager agent devices they feed to it.
 * solverSession() fills one file-level SolverSession from the hook given to startBus(), then waits
 * for the scripted agent. makeImagerAgent() builds a device from switch records, and
 * bindImagerAgent() hands a device to the session's imager and notifies the solver panel. Made
 * devices are also held in a file-level list until the global test environment is torn down.
 */
#include "tests/panels/solver/SolverPanelFixture.h"

#include "bus/Device.h"
#include "contract/AgentNames.h"
#include "image/Image.h"
#include "platform/bonjour/Bonjour.h"

#include <QBuffer>
#include <QComboBox>
#include <QImage>

#include <gtest/gtest.h>

#include <velnor.h>

namespace contract = velnor::contract;

namespace solverpaneltest {

namespace {

SolverSession theSolverSession;
// The made imager agents: a device and its properties hold each other, so the cycle is broken at
// the end of the program (the leak checker would report it).
QList<std::shared_ptr<Device>> solverFixtureDevices;

class SolverFixtureCleanup : public ::testing::Environment
{
public:
    void TearDown() override
    {
        // Clearing the list alone would leave a device and its properties holding each other, so
        // the properties are let go first.
        for (const std::shared_ptr<Device> &device : std::as_const(solverFixtureDevices)) {
            device->groups.clear();
            device->properties.clear();
        }
        solverFixtureDevices.clear();
    }
};
// Registered while the program's globals are initialised, before the tests run; googletest takes
// ownership of the object.
const auto *solverFixtureEnvironment = ::testing::AddGlobalTestEnvironment(new SolverFixtureCleanup);

// The caller must release the returned record. The name doubles as the label, and the any-of-many
// rule lets several items, or none, be on at once.
velnor_property *solverFixtureSwitches(const QString &device, const char *name,
                                       const QList<QPair<QString, bool>> &items)
{
    const QByteArray deviceName = device.toUtf8();
    velnor_property *record = velnor_init_switch_property(deviceName.constData(), name, "Main", name, VELNOR_STATE_OK,
                                                          VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, int(items.size()));
    for (int i = 0; i < items.size(); ++i) {
        const QByteArray item = items[i].first.toUtf8();
        velnor_init_switch_item(&record->items[i], item.constData(), item.constData(), items[i].second);
    }
    return record;
}

} // namespace

std::shared_ptr<Image> showPlainImage(SolverSession &s)
{
    QImage picture(32, 24, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const auto shown = std::make_shared<Image>(png, QStringLiteral("png"));
    s.viewer->setCurrent(shown);
    return shown;
}

SolverSession &solverSession()
{
    startBus({QStringLiteral("imager_test_device")}, {QStringLiteral("VELNOR_TEST_DEVICE=") + solverAgent},
             QStringLiteral("solver-test"), [](VELNOR *bus) {
                 // All live as long as the process, as in the application.
                 theSolverSession.bus = bus;
                 theSolverSession.imager = new ImagerAgentController;
                 theSolverSession.panel = new SolverController;
                 theSolverSession.panel->agentSwapDelaySeconds = 0.05;
                 // Both links are set before setVelnor() and awakeFromNib(), so the panel already
                 // has its imager and viewer when those run.
                 theSolverSession.panel->imagerController = theSolverSession.imager;
                 theSolverSession.viewer = new ImageController;
                 theSolverSession.panel->imageController = theSolverSession.viewer;
                 theSolverSession.panel->setVelnor(bus);
                 theSolverSession.panel->awakeFromNib();
                 // The flag is read here, in the start hook, so changing it once the session has
                 // started does not bring the browser back.
                 if (!solverSessionBrowses) {
                     delete theSolverSession.panel->browser;
                     theSolverSession.panel->browser = nullptr;
                 }
             });
    // The marker lets a test read the writes the panel sent up to a point (settledWrites).
    static const bool loaded = waitForProperty(solverAgent, QStringLiteral("TEST_CONTROL"), std::chrono::seconds(60)) &&
                               defineMarker(solverAgent);
    // The static initialiser runs once per process, and the marker is defined only if TEST_CONTROL
    // appeared within 60 seconds.
    Q_UNUSED(loaded);
    return theSolverSession;
}

std::shared_ptr<Device> makeImagerAgent(const QString &name, const QList<QPair<QString, bool>> &cameras,
                                        const QList<QPair<QString, bool>> &related)
{
    auto device = std::make_shared<Device>(name);
    solverFixtureDevices.append(device);
    // The properties keep their records; the fixture's own references go at once.
    const auto add = [&](const char *property, const QList<QPair<QString, bool>> &items) {
        // With two empty lists, as chooseRemoteAgentService() passes, the device gets neither
        // property.
        if (items.isEmpty())
            return;
        velnor_property *record = solverFixtureSwitches(name, property, items);
        device->addProperty(record);
        velnor_release_property(record);
    };
    add(contract::kCcdList, cameras);
    add(contract::kRelatedAgentList, related);
    return device;
}

void bindImagerAgent(const std::shared_ptr<Device> &agent)
{
    SolverSession &s = solverSession();
    // The agent is assigned before the panel is told, so the panel finds the new one if it looks
    // at the imager during the call.
    s.imager->agent = agent;
    s.panel->imagerAgentChanged();
}

void withLogLevel(int level, const std::function<void()> &work)
{
    // Reading the level first lets calls nest: an inner call puts back the level its outer call
    // had set.
    const int before = velnor_get_log_level();
    velnor_set_log_level(level);
    work();
    velnor_set_log_level(before);
}

} // namespace solverpaneltest
