// The property renderer's embedded sky map with the real map registered as the seam's factory:
// the widget of a writable "MOUNT_EQUATORIAL_COORDINATES" shows it, it follows the mount's
// position while the mount slews, and a pick on the map fills the coordinate targets. Records are
// made by hand and fed through the wrapper's real event handlers (the test wrapper of tests/ui).

#include "bus/Sexagesimal.h"
#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyGeometry.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFixture.h"
#include "tests/ui/Workspaces.h"
#include "ui/PropertyWidget.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace uitest;
using testsupport::waitFor;

class EmbeddedMap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        skymaptest::isolateSettings();
        setSkyMapFactory([](QWidget *parent) { return std::make_unique<MapView>(parent); });
    }
    void TearDown() override { setSkyMapFactory({}); }
};

TEST_F(EmbeddedMap, TheMountsCoordinatesShowTheMapWhichFollowsTheMountAndFillsTheTargets)
{
    TestWrapper w;
    Workspaces spaces;
    Record coords(numberRecord("Mount Agent", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_PERM_RW,
                               {{"RA", "%10.6m", 5.5}, {"DEC", "%10.6m", 22}}));
    Record site(numberRecord("Mount Agent", "GEOGRAPHIC_COORDINATES", VELNOR_PERM_RW,
                             {{"LATITUDE", "", 48.5}, {"LONGITUDE", "", 9.25}, {"ELEVATION", "", 410}}));
    Record horizontal(numberRecord("Mount Agent", "MOUNT_HORIZONTAL_COORDINATES", VELNOR_PERM_RO,
                                   {{"ALT", "%10.6m", 40}, {"AZ", "%10.6m", 100}}));
    w.define(site.p);
    w.define(horizontal.p);
    w.define(coords.p);
    const auto current = [&] {
        return w.property(QStringLiteral("Mount Agent"), QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
    };
    PropertyWidget *widget = spaces.make(w, current());
    auto *map = dynamic_cast<MapView *>(widget->mapView());
    ASSERT_TRUE(map) << "the widget embeds the registered map";
    auto *scroll = qobject_cast<QScrollArea *>(map->parentWidget()->parentWidget());
    ASSERT_TRUE(scroll);
    EXPECT_FALSE(scroll->widgetResizable());

    // The mount's place: J2000 from the property, altitude and azimuth from the agent's.
    ASSERT_TRUE(waitFor([&] { return map->positionEntry() != nullptr; }));
    EXPECT_EQ(map->positionEntry()->j2kRA, 5.5);
    EXPECT_EQ(map->positionEntry()->j2kDec, 22);
    EXPECT_EQ(map->positionEntry()->alt, 40);
    EXPECT_EQ(map->positionEntry()->az, 100);
    EXPECT_EQ(map->site(), (MapView::Site{48.5, 9.25, 410}));
    EXPECT_NEAR(map->zoom(), 10, 1e-9);
    ASSERT_TRUE(map->centerEntry());
    ASSERT_TRUE(waitFor([&] { return map->refreshesFinished() >= 1; }));

    // While the mount slews the view follows it: its place is in the middle of the scroll area.
    auto middleOfView = [&] {
        const QSize visible = scroll->viewport()->size();
        return map->skyTransform().inverted().map(
                QPointF(scroll->horizontalScrollBar()->value() + visible.width() / 2.0,
                        scroll->verticalScrollBar()->value() + visible.height() / 2.0));
    };
    coords->state = VELNOR_STATE_BUSY;
    coords.item(0).number.value = 6.0;
    horizontal.item(0).number.value = 25;
    horizontal.item(1).number.value = 200;
    w.update(horizontal.p);
    w.update(coords.p);
    widget->refreshWidget(current());
    ASSERT_TRUE(waitFor([&] { return map->positionEntry()->j2kRA == 6.0; }));
    EXPECT_EQ(map->centerEntry()->j2kRA, 6.0);
    const QPointF slewing = skygeometry::zenithProjection(25, 200);
    EXPECT_NEAR(middleOfView().x(), slewing.x(), 1);
    EXPECT_NEAR(middleOfView().y(), slewing.y(), 1);

    // A pick on the map: a named star drawn near the middle of the view.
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
    const QPoint at = skymaptest::viewPoint(*map, skygeometry::zenithProjection(star->alt, star->az));
    QTest::mouseClick(map, Qt::LeftButton, {}, at);
    ASSERT_EQ(map->selectionEntry(), star);
    EXPECT_EQ(widget->entryNameLabel->text(), *star->name);
    const QString colon = QStringLiteral(":");
    EXPECT_EQ(widget->targets.value(QStringLiteral("RA"))->text(), sexagesimalString(star->j2kRA, colon, colon));
    EXPECT_EQ(widget->targets.value(QStringLiteral("DEC"))->text(), sexagesimalString(star->j2kDec, colon, colon));
    // A right click clears the selection and the name.
    QTest::mouseClick(map, Qt::RightButton, {}, at);
    EXPECT_FALSE(map->selectionEntry());
    EXPECT_TRUE(widget->entryNameLabel->text().isEmpty());

    // The widget's search field is the map's.
    ASSERT_TRUE(map->objectSearch());
    QSignalSpy searches(map, &MapView::searchRequested);
    map->objectSearch()->setText(QStringLiteral("Vega"));
    QTest::keyClick(map->objectSearch(), Qt::Key_Return);
    ASSERT_EQ(searches.count(), 1);
    EXPECT_EQ(searches.at(0).at(0).toString(), QStringLiteral("Vega"));
}

TEST_F(EmbeddedMap, AReadOnlyPropertyOrAnotherNameShowsNoMap)
{
    TestWrapper w;
    Workspaces spaces;
    Record readOnly(numberRecord("Mount Agent", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_PERM_RO,
                                 {{"RA", "%10.6m", 5.5}, {"DEC", "%10.6m", 22}}));
    Record other(numberRecord("Mount Agent", "TARGET_COORDINATES", VELNOR_PERM_RW,
                              {{"RA", "%10.6m", 5.5}, {"DEC", "%10.6m", 22}}));
    w.define(readOnly.p);
    w.define(other.p);
    for (const char *name : {"MOUNT_EQUATORIAL_COORDINATES", "TARGET_COORDINATES"}) {
        PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Mount Agent"), QString::fromLatin1(name)));
        EXPECT_FALSE(widget->mapView()) << name;
    }
}

} // namespace
