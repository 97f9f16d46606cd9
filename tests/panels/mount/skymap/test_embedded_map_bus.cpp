// The embedded sky map on a real bus: the property renderer's widget of the real mount agent's
// "MOUNT_EQUATORIAL_COORDINATES", the agent driving the mount simulator, with the real map
// registered as the seam's factory. The map takes the agent's site, follows the mount while it
// slews to a goto, and a pick on the map fills the coordinate targets.

#include "bus/Driver.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyGeometry.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"
#include "tests/panels/support/PanelSession.h"
#include "tests/ui/Workspaces.h"
#include "ui/PropertyWidget.h"

#include <velnor.h>
#include <velnorcat.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace contract = velnor::contract;

namespace {

const QString kMapAgent = QStringLiteral("Mount Agent");
const QString kMapMount = QStringLiteral("Mount Simulator");
const QString kMapCoordinates = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES");

// Hands every change of the coordinates to the widget, as the control panel does, and notes where
// the map was centred while the mount was busy.
struct WidgetFollower : VELNORDelegate
{
    PropertyWidget *widget = nullptr;
    MapView *map = nullptr;
    int busyUpdates = 0;
    int busyUpdatesCentredOnTheMount = 0;
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (!widget || property->device->name != kMapAgent || property->name != kMapCoordinates)
            return;
        widget->refreshWidget(property);
        if (property->state() != VELNOR_STATE_BUSY || !map->centerEntry() || !map->positionEntry())
            return;
        ++busyUpdates;
        if (map->centerEntry()->j2kRA == map->positionEntry()->j2kRA &&
            map->centerEntry()->j2kDec == map->positionEntry()->j2kDec)
            ++busyUpdatesCentredOnTheMount;
    }
};

// Loads the mount agent as its panel does: when the driver list names it, on the list's worker.
struct MountAgentLoader : VELNORDelegate
{
    std::atomic<bool> loaded{false};
    void driverAdded(const std::shared_ptr<Driver> &driver) override
    {
        if (driver->name == QLatin1String("velnor_agent_mount"))
            loaded = driver->load();
    }
};

TEST(EmbeddedMapOnTheBus, TheAgentsCoordinatesShowTheMapThatFollowsAGotoAndFillsTheTargets)
{
    setSkyMapFactory([](QWidget *parent) { return std::make_unique<MapView>(parent); });
    static MountAgentLoader loader;
    VELNOR *bus =
            paneltest::startBus({QStringLiteral("velnor_mount_simulator"), QStringLiteral("velnor_agent_mount")}, {},
                                QStringLiteral("skymap-bus-test"), [](VELNOR *made) { made->addDelegate(&loader); });
    ASSERT_TRUE(bus);
    ASSERT_TRUE(paneltest::waitFor([] { return loader.loaded.load(); }));

    ASSERT_TRUE(paneltest::waitForProperty(kMapMount, QStringLiteral("SIMULATOR_SPEED")));
    ASSERT_TRUE(paneltest::setNumbers(kMapMount, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 50}}));
    ASSERT_TRUE(paneltest::waitForProperty(kMapAgent, QString::fromLatin1(contract::kMountList)));
    ASSERT_TRUE(paneltest::waitFor([] {
        const auto list = paneltest::property(kMapAgent, QString::fromLatin1(contract::kMountList));
        return list && list->itemNames.contains(kMapMount);
    }));
    ASSERT_TRUE(paneltest::setSwitch(kMapAgent, QString::fromLatin1(contract::kMountList), kMapMount));
    ASSERT_TRUE(paneltest::waitForProperty(kMapAgent, QStringLiteral("MOUNT_PARK")));
    ASSERT_TRUE(paneltest::setSwitch(kMapAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED")));
    ASSERT_TRUE(paneltest::waitForProperty(kMapAgent, QStringLiteral("GEOGRAPHIC_COORDINATES")));
    ASSERT_TRUE(paneltest::setNumbers(kMapAgent, QStringLiteral("GEOGRAPHIC_COORDINATES"),
                                      {{QStringLiteral("LATITUDE"), 48.5}, {QStringLiteral("LONGITUDE"), 9.25}}));
    // The agent hands the site on to the mount, whose horizontal coordinates then follow it.
    ASSERT_TRUE(paneltest::waitFor([] {
        return paneltest::number(kMapMount, QStringLiteral("GEOGRAPHIC_COORDINATES"), QStringLiteral("LATITUDE")) ==
               48.5;
    }));
    ASSERT_TRUE(paneltest::waitForProperty(kMapAgent, kMapCoordinates));
    const std::shared_ptr<Property> coordinates = paneltest::property(kMapAgent, kMapCoordinates);
    ASSERT_FALSE(coordinates->isReadOnly());

    uitest::Workspaces spaces;
    PropertyWidget *widget = spaces.make(*bus, coordinates);
    auto *map = dynamic_cast<MapView *>(widget->mapView());
    ASSERT_TRUE(map) << "the widget embeds the registered map";
    WidgetFollower follower;
    follower.widget = widget;
    follower.map = map;
    bus->addDelegate(&follower);

    // The map's site is the agent's, and the mount's place is on it.
    ASSERT_TRUE(paneltest::waitFor([&] { return map->positionEntry() && map->site(); }));
    EXPECT_NEAR(map->site()->latitude, 48.5, 1e-6);
    EXPECT_NEAR(map->site()->longitude, 9.25, 1e-6);

    // A goto an hour east of the meridian: while the mount slews the map stays centred on it.
    double ra = std::fmod(velnor_lst(0, 9.25) + 1 + 24, 24), dec = 30;
    velnorcat_jnow_to_j2k(&ra, &dec);
    bus->changeNumbers(coordinates, {{QStringLiteral("RA"), ra}, {QStringLiteral("DEC"), dec}});
    ASSERT_TRUE(paneltest::waitFor([&] { return coordinates->state() == VELNOR_STATE_BUSY; }));
    ASSERT_TRUE(paneltest::waitFor(
            [&] {
                return coordinates->state() == VELNOR_STATE_OK && std::abs(map->positionEntry()->j2kRA - ra) < 0.01 &&
                       std::abs(map->positionEntry()->j2kDec - dec) < 0.1;
            },
            std::chrono::seconds(60)));
    EXPECT_GT(follower.busyUpdates, 0);
    EXPECT_EQ(follower.busyUpdatesCentredOnTheMount, follower.busyUpdates);
    // The mount stands where the agent says at the widget's next refresh: the widget reads the
    // horizontal coordinates only when the equatorial ones change, and the agent may send its last
    // horizontal update after its last equatorial one.
    widget->refreshWidget(coordinates);
    EXPECT_NEAR(map->positionEntry()->alt,
                paneltest::number(kMapAgent, QStringLiteral("MOUNT_HORIZONTAL_COORDINATES"), QStringLiteral("ALT")),
                0.1)
            << "a goto an hour east at declination 30 from latitude 48.5 stands about 68 degrees high";
    EXPECT_NEAR(map->positionEntry()->az,
                paneltest::number(kMapAgent, QStringLiteral("MOUNT_HORIZONTAL_COORDINATES"), QStringLiteral("AZ")),
                0.1);

    // A pick on the map fills the targets.
    ASSERT_TRUE(paneltest::waitFor([&] { return map->refreshesFinished() > 0; }));
    skymaptest::picture(*map);
    MapEntryPtr star;
    for (const MapEntryPtr &candidate : map->stars()) {
        if (candidate->visible && candidate->name && candidate->alt > 20) {
            star = candidate;
            break;
        }
    }
    ASSERT_TRUE(star);
    map->setCenterEntry(star);
    QTest::mouseClick(map, Qt::LeftButton, {},
                      skymaptest::viewPoint(*map, skygeometry::zenithProjection(star->alt, star->az)));
    ASSERT_EQ(map->selectionEntry(), star);
    EXPECT_EQ(widget->entryNameLabel->text(), *star->name);
    const QString colon = QStringLiteral(":");
    EXPECT_EQ(widget->targets.value(QStringLiteral("RA"))->text(), sexagesimalString(star->j2kRA, colon, colon));
    EXPECT_EQ(widget->targets.value(QStringLiteral("DEC"))->text(), sexagesimalString(star->j2kDec, colon, colon));

    follower.widget = nullptr;
    setSkyMapFactory({});
}

} // namespace
