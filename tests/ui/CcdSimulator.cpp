/*
 * Attaches a real CCD simulator driver to a running wrapper and connects it as a user would, by
 * clicking in the control panel. The steps run in order: the wrapper's own start, loading the
 * driver, then connecting, since each needs what the one before put on the bus.
 */
#include "tests/ui/CcdSimulator.h"

#include "bus/Device.h"
#include "bus/VELNOR.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFixture.h"
#include "ui/OutlineModel.h"
#include "ui/PropertiesView.h"
#include "ui/PropertyWidget.h"

#include <QAbstractButton>
#include <QTest>

namespace uitest {

bool waitForStart(VELNOR &bus)
{
    return testsupport::waitFor([&] {
        const std::shared_ptr<Device> server = bus.devices.value(QStringLiteral("Server"));
        return server && server->properties.contains(QStringLiteral("DRIVERS"));
    });
}

bool startCcdSimulator()
{
    // Static and never deleted, so a second call runs load() on the same Driver instead of adding
    // another.
    static Driver *driver = new Driver(QStringLiteral("indi_simulator_ccd"), ccdName, QStringLiteral("1.0"), false);
    return driver->load();
}

bool connectCcdSimulator(CtrlPanelController &controller)
{
    VELNOR *bus = controller.velnor();
    // Looks the device up afresh at each poll; a device not yet attached counts as not defined.
    const auto defined = [bus](const char *name) {
        const std::shared_ptr<Device> device = bus->devices.value(ccdName);
        return device && device->properties.contains(QLatin1String(name));
    };
    if (!testsupport::waitFor([&] { return defined("CONNECTION"); }, std::chrono::seconds(30)))
        return false;
    chooseGroup(controller, ccdName, QStringLiteral("Main Control"));
    PropertyWidget *connection = controller.propertiesView->widgetNamed(QStringLiteral("CONNECTION @ ") + ccdName);
    if (!connection)
        return false;
    auto *connect = qobject_cast<QAbstractButton *>(connection->values.value(QStringLiteral("CONNECT")));
    if (!connect)
        return false;
    // Clicked only while unchecked, so a simulator already connected is not toggled off.
    if (!connect->isChecked())
        QTest::mouseClick(connect, Qt::LeftButton);
    return testsupport::waitFor([&] { return defined("CCD_INFO") && defined("CCD_FRAME_TYPE"); },
                                std::chrono::seconds(30));
}

} // namespace uitest
