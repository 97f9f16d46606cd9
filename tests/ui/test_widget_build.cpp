// The property widget as built: its height and rows by property type, the controls each item
// gets, and a rebuild that leaves no old control behind.

#include "contract/GuiderNames.h"
#include "tests/ui/UiFixture.h"
#include "tests/ui/Workspaces.h"
#include "ui/Fields.h"
#include "ui/GraphView.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QValidator>

namespace contract = velnor::contract;

using namespace uitest;

namespace {

// Makes labels of a given length, each a single letter repeated: labels(2, 5) gives aaaaa and
// bbbbb. The letters start over after 26, so longer lists hold duplicates, which does no harm
// where only count and length matter.
std::vector<QString> labels(int count, int length)
{
    std::vector<QString> made;
    for (int i = 0; i < count; ++i)
        made.push_back(QString(length, QLatin1Char('a' + i % 26)));
    return made;
}

} // namespace

TEST(WidgetBuild, HeightsByPropertyType)
{
    TestWrapper w;
    Workspaces spaces;
    // Most heights are 40 for the header plus 25 for each row, and 30 more where there is a Set
    // button. Two writable numbers give 40 + 50 + 30 = 120 and three read-only texts 40 + 75 =
    // 115. Two short switches share one row, 65, and five lights take two rows, 90.
    const struct
    {
        const char *what;
        velnor_property *record;
        int height;
    } cases[] = {
            {"writable number, 2 items", numberRecord("Dev", "N2", VELNOR_PERM_RW, {{"A", "", 1}, {"B", "", 2}}), 120},
            {"read-only text, 3 items", textRecord("Dev", "T3", VELNOR_PERM_RO, {{"A", "a"}, {"B", "b"}, {"C", "c"}}),
             115},
            {"2 short switches", switchRecord("Dev", "S2", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, labels(2, 5)), 65},
            {"switches without items", switchRecord("Dev", "S0", VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, {}), 40},
            {"5 lights", lightRecord("Dev", "L5", 5), 90},
            {"read-only BLOB", blobRecord("Dev", "B1", VELNOR_PERM_RO), 365},
            {"writable BLOB", blobRecord("Dev", "B2", VELNOR_PERM_RW), 95},
            {"script", textRecord("Dev", "SCRIPTS", VELNOR_PERM_RW, {{"SCRIPT", "x = 1"}}), 270},
            {"guider statistics, 8 items",
             numberRecord("Dev", contract::kGuiderStats, VELNOR_PERM_RO,
                          {{"FRAME", "", 0},
                           {"DRIFT_X", "", 0},
                           {"DRIFT_Y", "", 0},
                           {"DRIFT_RA", "", 0},
                           {"DRIFT_DEC", "", 0},
                           {"CORR_RA", "", 0},
                           {"CORR_DEC", "", 0},
                           {"DITHERING", "", 0}}),
             430},
            // No sky map is registered here: the coordinates are shown like other numbers.
            {"equatorial coordinates without a map",
             numberRecord("Dev", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_PERM_RW,
                          {{"RA", "%10.6m", 1}, {"DEC", "%10.6m", 2}}),
             120},
    };
    for (const auto &c : cases) {
        // The records have different names, so each lookup below finds the property just defined
        // and not one from an earlier case.
        w.define(c.record);
        PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Dev"), QString::fromUtf8(c.record->name)));
        EXPECT_EQ(widget->fullHeight, c.height) << c.what;
        EXPECT_EQ(widget->height(), c.height) << c.what;
        EXPECT_EQ(widget->width(), 400) << c.what;
    }
    // The table holds bare pointers and no Record objects, so the records are released by hand
    // once all widgets have been checked.
    for (const auto &c : cases)
        velnor_release_property(c.record);
}

TEST(WidgetBuild, RowsOfAWritableNumberProperty)
{
    TestWrapper w;
    Workspaces spaces;
    // All three items hold 12.5, so a difference in the text can only come from the format.
    Record record(
            numberRecord("Dev", "POS", VELNOR_PERM_RW, {{"A", "%10.6m", 12.5}, {"B", "%g", 12.5}, {"C", "", 12.5}}));
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("POS")));
    // Three rows, the header and the row with Set and Reset: 75 + 40 + 30 = 145.
    ASSERT_EQ(widget->fullHeight, 3 * 25 + 40 + 30);
    // Rows hang from the top edge, 25 points apart; Set and Reset sit on the bottom edge.
    EXPECT_EQ(widget->values.value(QStringLiteral("A"))->geometry(), QRect(180, 40, 100, 20));
    // The second row lies at 40 + 25 = 65. The target column starts at 285, which is 5 to the
    // right of where the value column ends, 180 + 100.
    EXPECT_EQ(widget->targets.value(QStringLiteral("B"))->geometry(), QRect(285, 65, 100, 20));
    // Set ends at 335 + 50 = 385, in line with the right edge of the target fields.
    EXPECT_EQ(button(widget, QStringLiteral("Set"))->geometry(), QRect(335, widget->fullHeight - 25, 50, 20));
    EXPECT_EQ(button(widget, QStringLiteral("Reset"))->geometry(), QRect(280, widget->fullHeight - 25, 50, 20));
    EXPECT_EQ(widget->titleField->text(), QStringLiteral("POS @ Dev"));
    // Sexagesimal and printf formats give text; only an empty format gives the plain number with
    // the number form's input rule.
    const struct
    {
        const char *item;
        const char *text;
        bool validated;
    } shown[] = {{"A", "12:30:00", false}, {"B", "12.5", false}, {"C", "12.5", true}};
    for (const auto &s : shown) {
        const QString item = QLatin1String(s.item);
        // Value and target are equal in this record, so both fields must show the same text.
        EXPECT_EQ(fieldText(widget->values.value(item)), QLatin1String(s.text)) << s.item;
        EXPECT_EQ(widget->targets.value(item)->text(), QLatin1String(s.text)) << s.item;
        EXPECT_EQ(widget->targets.value(item)->validator() != nullptr, s.validated) << s.item;
        // The value column only displays what the bus reports, even in a writable property.
        EXPECT_TRUE(static_cast<QLineEdit *>(widget->values.value(item))->isReadOnly()) << s.item;
    }
}

TEST(WidgetBuild, ReadOnlyPropertiesCannotBeEdited)
{
    TestWrapper w;
    Workspaces spaces;
    // The item name PASSWORD is what makes the widget mask its field.
    Record text(textRecord("Dev", "INFO", VELNOR_PERM_RO, {{"NAME", "x"}, {"PASSWORD", "secret"}}));
    Record number(numberRecord("Dev", "TEMP", VELNOR_PERM_RO, {{"T", "%.1f", -5}}));
    Record toggle(switchRecord("Dev", "MODE", VELNOR_PERM_RO, VELNOR_RULE_ANY_OF_MANY, {QStringLiteral("A")}));
    for (velnor_property *r : {text.p, number.p, toggle.p})
        w.define(r);
    PropertyWidget *info = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("INFO")));
    PropertyWidget *temp = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("TEMP")));
    PropertyWidget *mode = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("MODE")));
    for (PropertyWidget *widget : {info, temp, mode}) {
        // The button helper gives null when the widget has no button with that title.
        EXPECT_EQ(button(widget, QStringLiteral("Set")), nullptr);
        EXPECT_TRUE(widget->targets.isEmpty());
    }
    for (QWidget *field : info->values)
        EXPECT_TRUE(static_cast<QLineEdit *>(field)->isReadOnly());
    EXPECT_EQ(static_cast<QLineEdit *>(info->values.value(QStringLiteral("PASSWORD")))->echoMode(),
              QLineEdit::Password);
    // Without a target beside it, the value moves to the right, to the column where a writable
    // property has its targets.
    EXPECT_EQ(temp->values.value(QStringLiteral("T"))->x(), 285);
    // A read-only switch still shows its state, but it cannot be clicked.
    EXPECT_FALSE(mode->values.value(QStringLiteral("S0"))->isEnabled());
}

TEST(WidgetBuild, SwitchColumnsDependOnLabelsAndWorkspace)
{
    TestWrapper w;
    Workspaces spaces;
    // Switches have no Set row, so the height is 40 plus 25 for each row. In the control panel 25
    // labels of 30 letters take one column, 40 + 25 * 25 = 665; on the dashboard two columns need
    // 13 rows, 365. For 50 labels of 20 letters it is the other way round: three columns and 17
    // rows, 465, against two columns and 25 rows, 665.
    const struct
    {
        int count;
        int labelLength;
        int inPanel;     // height in the control panel
        int onDashboard; // height when built on the dashboard, as pinning does
    } cases[] = {{25, 30, 665, 365}, {50, 20, 465, 665}, {2, 5, 65, 65}, {1, 40, 65, 65}};
    for (const auto &c : cases) {
        // The name carries the count, so each case defines a property of its own.
        const QByteArray name = "SW" + QByteArray::number(c.count);
        Record record(switchRecord("Dev", name.constData(), VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY,
                                   labels(c.count, c.labelLength)));
        w.define(record.p);
        const std::shared_ptr<Property> p = w.property(QStringLiteral("Dev"), QString::fromLatin1(name));
        EXPECT_EQ(spaces.make(w, p)->fullHeight, c.inPanel) << c.count;
        // This widget is never added to a workspace, so the number of columns has to come from the
        // one passed to its constructor.
        PropertyWidget unplaced(spaces.panel, &w, QStringLiteral("x"), spaces.dashboard);
        unplaced.buildWidget(p);
        EXPECT_EQ(unplaced.fullHeight, c.inPanel) << c.count << " unplaced";
        auto *pinned = new PropertyWidget(spaces.dashboard, &w, QStringLiteral("x"), nullptr);
        // Added before it is built, in the order pinning is meant to be imitated here.
        spaces.dashboard->addWidget(pinned);
        pinned->buildWidget(p);
        EXPECT_EQ(pinned->fullHeight, c.onDashboard) << c.count << " dashboard";
    }
}

TEST(WidgetBuild, OneOfManySwitchesAndTheirButtons)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(switchRecord("Dev", "RATE", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                               {QStringLiteral("Slow"), QStringLiteral("Fast"), QStringLiteral("Max")}));
    // Switched on before the property is defined, so the widget is built with Fast already on.
    velnor_set_switch(record.p, &record.item(1), true);
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("RATE")));
    auto *slow = qobject_cast<QAbstractButton *>(widget->values.value(QStringLiteral("S0")));
    auto *fast = qobject_cast<QAbstractButton *>(widget->values.value(QStringLiteral("S1")));
    ASSERT_TRUE(slow && fast);
    // Three short labels share one row.
    EXPECT_EQ(slow->geometry(), QRect(5, 40, 126, 20));
    // Each button is 126 wide with a gap of 1, so the second starts at 5 + 126 + 1 = 132.
    EXPECT_EQ(fast->geometry(), QRect(132, 40, 126, 20));
    EXPECT_TRUE(fast->isChecked());
    EXPECT_FALSE(fast->isEnabled()) << "an item that is on under one-of-many cannot be switched off";
    EXPECT_TRUE(slow->isEnabled());
    // The tags count from 1 while the item names count from S0.
    EXPECT_EQ(slow->property("tag").toInt(), 1);
}

TEST(WidgetBuild, ChooserFieldsAndSpecialRenderings)
{
    TestWrapper w;
    Workspaces spaces;
    // Both items get a chooser button, but the widget has a single textField pointer for the path
    // chosen.
    Record paths(textRecord("Dev", "FILES", VELNOR_PERM_RW, {{"DIR", "/a/"}, {"PATH", "/b"}}));
    // The item name SCRIPT brings up the editor; the property itself is called something else.
    Record script(textRecord("Dev", "CODE", VELNOR_PERM_RW, {{"SCRIPT", "line"}}));
    Record stats(numberRecord("Dev", contract::kGuiderStats, VELNOR_PERM_RO, {{"FRAME", "", 0}}));
    for (velnor_property *r : {paths.p, script.p, stats.p})
        w.define(r);
    PropertyWidget *files = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("FILES")));
    EXPECT_EQ(files->textField.data(), files->values.value(QStringLiteral("PATH"))) << "the later chooser field wins";
    PropertyWidget *code = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("CODE")));
    // The cast gives null for a field of another class, so the check below proves that a
    // multi-line editor was made.
    auto *edit = qobject_cast<QPlainTextEdit *>(code->values.value(QStringLiteral("SCRIPT")));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->geometry(), QRect(5, 40, 379, 195));
    EXPECT_EQ(edit->toPlainText(), QStringLiteral("line"));
    PropertyWidget *graph =
            spaces.make(w, w.property(QStringLiteral("Dev"), QString::fromLatin1(contract::kGuiderStats)));
    ASSERT_TRUE(graph->graphView);
    // The graph is placed from the bottom edge, and with its height of 150 it ends 35 above that
    // edge whatever the number of rows.
    EXPECT_EQ(graph->graphView->geometry(), QRect(7, graph->fullHeight - 185, 377, 150));
    // XY is the mode a new graph starts in.
    EXPECT_TRUE(button(graph, QStringLiteral("XY"))->isChecked());
}

TEST(WidgetBuild, ARebuildReplacesTheRows)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(numberRecord("Dev", "N", VELNOR_PERM_RW, {{"A", "", 1}, {"B", "", 2}}));
    w.define(record.p);
    const std::shared_ptr<Property> p = w.property(QStringLiteral("Dev"), QStringLiteral("N"));
    PropertyWidget *widget = spaces.make(w, p);
    // Only direct children are counted, so the inner parts of a compound control do not blur the
    // comparison.
    const qsizetype controls = widget->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size();
    // Built twice more without returning to the event loop in between, so the old controls must be
    // gone from the widget at once and cannot wait for a deferred deletion.
    widget->buildWidget(p);
    widget->buildWidget(p);
    EXPECT_EQ(widget->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size(), controls);
    // Two items with a value field and a target field each.
    EXPECT_EQ(widget->findChildren<QLineEdit *>().size(), 4);
    // A control panel widget shows its pin button; a dashboard widget its fold and unpin buttons.
    EXPECT_TRUE(widget->button1->isEnabled());
    EXPECT_FALSE(widget->button1->icon().isNull());
}
