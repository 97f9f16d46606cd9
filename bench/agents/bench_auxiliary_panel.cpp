// The auxiliary panel in process (the bus wrapper with a local server, the panel shown offscreen, the real auxiliary
// agent it loads and the six auxiliary simulators the wrapper loads by default) under a stream of 100 updates a
// second from all six devices; prints the GUI thread's busy time against the wall time of the same run (goal
// busy / wall <= 5 %), measured as the mount panel's benchmark does (PanelBenchSupport's BusyApplication).
//
// The agent has four slots and takes one device a slot: the power box (slot 1: outlets, heaters, USB ports and the
// information table), the light box (slot 2), the GPIO board (slot 3) and the weather station (slot 4), so that every
// group of the panel is fed. The dew heater and the USB hub, which no slot holds, still update on the bus, and the
// wrapper hands their updates to the panel like every other (the panel drops them: not its agent's).
//
// The stream: a bare client of the bus on a thread of its own (off the GUI thread) writes to one device every 10 ms
// (100 writes a second unless --rate says otherwise), the six in turn, each write one the device answers at once with
// an update of an "AUX_" property:
//   - the power box's "SIMULATOR_WEATHER" (the air its sensor sees): "AUX_INFO" read again;
//   - the dew heater's "SIMULATOR_WEATHER": its "AUX_WEATHER";
//   - the light box's "AUX_LIGHT_INTENSITY" (it has no simulation control that changes a reading);
//   - the USB hub's "SIMULATOR_ATTACHED" (a device on port 5 plugged in and pulled out): "AUX_USB_PORT_STATE",
//     and a second update a second after each plug-in, when the port comes up;
//   - the GPIO board's "SIMULATOR_INPUTS" (analogue input 5 held at a new value): "AUX_GPIO_SENSORS";
//   - the weather station's "SIMULATOR_WEATHER" (the wind speed held at a new value): "AUX_WEATHER".
// Each write is answered by the control's own update too, and the simulators' periodic readings (currents every
// second, the weather every 2 s, the GPIO drift) come on top; the agent re-publishes what its slots' devices send.
// The panel thus receives some 70 mirror updates a second from the agent and as many again of the devices' own
// properties, all of which the wrapper hands to the GUI thread.
//   bench_auxiliary_panel [--seconds N] [--rate N]   (N seconds counted, 60 by default; N writes a second in all, 100
//   by default: the goal is for 100, a higher rate shows the headroom)
#include "bench/agents/PanelBenchSupport.h"
#include "bench/libvelnor/BenchSupport.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "bus/VELNORDelegate.h"
#include "panels/auxiliary/AuxiliaryController.h"

#include <QLineEdit>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

const QString kAgent = QStringLiteral("Auxiliary Agent");
const QString kPowerBox = QStringLiteral("Power Box Simulator");
const QString kDewHeater = QStringLiteral("Dew Heater Simulator");
const QString kLightBox = QStringLiteral("Light Box Simulator");
const QString kUsbHub = QStringLiteral("USB Hub Simulator");
const QString kGpio = QStringLiteral("GPIO Simulator");
const QString kWeather = QStringLiteral("Weather Station Simulator");
// Writes a second to the six devices in all.
double streamHz = 100;

// The slots and, for each, a mirror that shows the agent has taken the device.
struct SlotChoice
{
    int slot;
    QString device, probe;
};
const SlotChoice kSlots[] = {{1, kPowerBox, QStringLiteral("AUX_1_AUX_POWER_OUTLET")},
                             {2, kLightBox, QStringLiteral("AUX_2_AUX_LIGHT_INTENSITY")},
                             {3, kGpio, QStringLiteral("AUX_3_AUX_GPIO_SENSORS")},
                             {4, kWeather, QStringLiteral("AUX_4_AUX_WEATHER")}};

velnor_result number(velnor_client *client, const QString &device, const char *property, const char *item, double value)
{
    const QByteArray name = device.toUtf8();
    return velnor_change_number_property(client, name.constData(), property, 1, &item, &value);
}

// The stream's write of tick `tick` (one every 1 / streamHz seconds, from a WriteStream off the GUI thread): device
// tick % 6, each one's value moving round its range.
velnor_result streamWrite(velnor_client *client, long tick)
{
    const long round = tick / 6;
    switch (tick % 6) {
    case 0: return number(client, kPowerBox, "SIMULATOR_WEATHER", "TEMPERATURE", 8 + 0.1 * double(round % 60));
    case 1: return number(client, kDewHeater, "SIMULATOR_WEATHER", "TEMPERATURE", 6 + 0.1 * double(round % 60));
    case 2: return number(client, kLightBox, "AUX_LIGHT_INTENSITY", "LIGHT_INTENSITY", double(1 + round % 254));
    case 3: {
        const QByteArray name = kUsbHub.toUtf8();
        const char *item = "PORT_5";
        const bool plugged = round % 2 == 0;
        return velnor_change_switch_property(client, name.constData(), "SIMULATOR_ATTACHED", 1, &item, &plugged);
    }
    case 4: return number(client, kGpio, "SIMULATOR_INPUTS", "INPUT_5", double(100 + round % 800));
    default: return number(client, kWeather, "SIMULATOR_WEATHER", "WIND_SPEED", 0.1 * double(round % 120));
    }
}

// Counts what the wrapper hands to its delegates (after the panel): the agent's mirrors, and every update.
class UpdateCounter : public VELNORDelegate
{
public:
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        ++all;
        if (property->device->name == kAgent && property->name.startsWith(QLatin1String("AUX_")))
            ++mirrors;
    }
    long all = 0, mirrors = 0;
};

int run(double seconds)
{
    QTemporaryDir scratch;
    makeBenchBundle(scratch.path(),
                    {.modules = {QStringLiteral("velnor_agent_auxiliary"), QStringLiteral("velnor_powerbox_simulator"),
                                 QStringLiteral("velnor_dewheater_simulator"),
                                 QStringLiteral("velnor_lightbox_simulator"), QStringLiteral("velnor_usbhub_simulator"),
                                 QStringLiteral("velnor_gpio_simulator"), QStringLiteral("velnor_weather_simulator")}});
    defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("auxiliary-bench-%1").arg(::getpid()));
    defaults().setObject(QStringLiteral("useGPU"), false);
    auto *bus = new VELNOR;
    setBenchBus(bus);
    // The wrapper, the panel and the counter live as long as the process, as in the application.
    auto *panel = new AuxiliaryController;
    panel->setVelnor(bus);
    auto *counter = new UpdateCounter;
    bus->addDelegate(counter);
    bus->start(true, false);
    panel->show();

    // The panel loads the agent and selects it; the wrapper loads the simulators.
    if (!waitUntil([&] { return panel->agent && panel->agent->name == kAgent; })) {
        std::fprintf(stderr, "the panel did not select the local auxiliary agent\n");
        return 1;
    }
    for (const SlotChoice &choice : kSlots) {
        const QString list = QStringLiteral("FILTER_AUX_%1_LIST").arg(choice.slot);
        if (!waitUntil([&] {
                const std::shared_ptr<Property> p = busProperty(kAgent, list);
                return p && p->itemNames.contains(choice.device);
            }) ||
            !writeSwitch(kAgent, list, choice.device) || !busDefined(kAgent, choice.probe)) {
            std::fprintf(stderr, "the agent did not take %s in slot %d\n", qPrintable(choice.device), choice.slot);
            return 1;
        }
    }
    // The devices no slot holds are connected here, as a user would from the device panel, so that they report.
    for (const QString &device : {kDewHeater, kUsbHub})
        if (!writeSwitch(device, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED"))) {
            std::fprintf(stderr, "%s did not connect\n", qPrintable(device));
            return 1;
        }

    WriteStream stream("bench auxiliary stream", streamHz, streamWrite);
    stream.start();
    const long sentBefore = stream.sent();
    // Two seconds to settle; the event loop itself waits there.
    runEventLoopFor(2);

    const long mirrorsBefore = counter->mirrors, allBefore = counter->all;
    const GuiLoad load = countGuiLoad(seconds);
    const double wall = load.wall;
    const long mirrors = counter->mirrors - mirrorsBefore, all = counter->all - allBefore;
    stream.stop();
    // The panel kept up: once the last updates are in, it shows the light box's last intensity, and both tables
    // have rows (a panel that dropped the updates would be cheap to run and measure nothing).
    runEventLoopFor(1);
    const double intensity =
            busNumber(kAgent, QStringLiteral("AUX_2_AUX_LIGHT_INTENSITY"), QStringLiteral("LIGHT_INTENSITY"));
    const bool shown = panel->flatboxIntensityField && panel->flatboxIntensityField->text().toDouble() == intensity &&
                       !panel->weatherLabel.isEmpty() && !panel->infoLabel.isEmpty();

    std::printf("Auxiliary panel shown offscreen, the real agent with four simulators in its slots and six "
                "simulators driven at %.0f writes a second in all:\n",
                streamHz);
    std::printf("  writes sent by the stream's client, settling included: %ld\n", stream.sent() - sentBefore);
    std::printf("  updates handed to the panel: %ld in %.1f s (%.1f a second), of them the agent's mirrors: %ld "
                "(%.1f a second)\n",
                all, wall, double(all) / wall, mirrors, double(mirrors) / wall);
    printGuiLoad(load, all, "an update", "", "auxiliary panel, ");
    std::printf("  the panel shows the last intensity (%g) and fills both tables (%lld and %lld rows): %s\n", intensity,
                static_cast<long long>(panel->weatherLabel.size()), static_cast<long long>(panel->infoLabel.size()),
                shown ? "yes" : "NO");
    std::fflush(stdout);
    return shown ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--rate"))
            streamHz = std::clamp(std::atof(argv[++i]), 1.0, 5000.0);
    if (seconds <= 0)
        seconds = 60;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    BusyApplication app(argc, argv);
    const int result = run(seconds);
    std::fflush(stdout);
    // The wrapper, the agent and the panel live as long as the process, as in the application.
    std::_Exit(result);
}
