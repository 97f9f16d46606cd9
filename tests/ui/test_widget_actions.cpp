// What the controls of a property widget do: Set and Reset, the edit marker, switches, BLOB
// files, the guiding graph's zoom and modes, pinning, unpinning and folding.

#include "contract/GuiderNames.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFixture.h"
#include "tests/ui/Workspaces.h"
#include "ui/Fields.h"
#include "ui/GraphView.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>

namespace contract = velnor::contract;

using namespace uitest;

namespace {

// Looks up the editable field of an item; value() gives null when the widget has no such row.
QLineEdit *target(PropertyWidget *widget, const char *item)
{
    return widget->targets.value(QLatin1String(item));
}

} // namespace

TEST(WidgetActions, SetSendsTheTargetsAndShowsTheBusValuesAgain)
{
    TestWrapper w;
    Workspaces spaces;
    // The three items cover the three ways a number is shown and read back: sexagesimal, without a
    // format, and with a printf format.
    Record record(
            numberRecord("Mount", "COORD", VELNOR_PERM_RW, {{"RA", "%10.6m", 3}, {"PLAIN", "", 1.5}, {"G", "%g", 2}}));
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Mount"), QStringLiteral("COORD")));

    // Key events go through the field as a user's typing does, which setText would not.
    QTest::keyClicks(target(widget, "RA"), QStringLiteral("x"));
    EXPECT_TRUE(hasEditMarker(target(widget, "RA"))) << "typing marks the field";
    // Replaces the whole text, including the stray x typed above.
    target(widget, "RA")->setText(QStringLiteral("12:30:00"));
    target(widget, "PLAIN")->setText(QStringLiteral("7.25"));
    target(widget, "G")->setText(QStringLiteral("4.5e1 degrees"));
    button(widget, QStringLiteral("Set"))->click();

    // One press of Set sends all items of the property in a single request.
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].kind, QStringLiteral("numbers"));
    // 12:30:00 is read as 12 + 30/60 = 12.5, and of "4.5e1 degrees" only the leading number
    // counts, giving 45.
    EXPECT_EQ(
            w.sent[0].values,
            (QVariantMap{{QStringLiteral("RA"), 12.5}, {QStringLiteral("PLAIN"), 7.25}, {QStringLiteral("G"), 45.0}}));
    // Until the device answers, the fields show the old bus values, unmarked.
    EXPECT_EQ(target(widget, "RA")->text(), QStringLiteral("3:00:00"));
    EXPECT_EQ(target(widget, "PLAIN")->text(), QStringLiteral("1.5"));
    EXPECT_FALSE(hasEditMarker(target(widget, "RA")));
}

TEST(WidgetActions, ResetShowsTheValueNotTheTarget)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(numberRecord("Foc", "POS", VELNOR_PERM_RW, {{"P", "", 100}}));
    // The target is set apart from the value before the property is defined, so the test can tell
    // which of the two a field shows.
    record.item(0).number.target = 250;
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Foc"), QStringLiteral("POS")));
    // A freshly built field starts with the target, 250; only Reset turns to the value, 100.
    EXPECT_EQ(target(widget, "P")->text(), QStringLiteral("250"));
    QTest::keyClicks(target(widget, "P"), QStringLiteral("9"));
    button(widget, QStringLiteral("Reset"))->click();
    EXPECT_EQ(target(widget, "P")->text(), QStringLiteral("100"));
    EXPECT_FALSE(hasEditMarker(target(widget, "P")));
    // Reset is purely local and sends no request.
    EXPECT_TRUE(w.sent.empty());
}

TEST(WidgetActions, TextsAndSwitchesAreSentByItem)
{
    TestWrapper w;
    Workspaces spaces;
    Record text(textRecord("Dev", "SITE", VELNOR_PERM_RW, {{"NAME", "home"}, {"NOTE", ""}}));
    Record rate(switchRecord("Dev", "RATE", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                             {QStringLiteral("Slow"), QStringLiteral("Fast")}));
    // Slow is on from the start, so the click on Fast below is a real change.
    velnor_set_switch(rate.p, &rate.item(0), true);
    w.define(text.p);
    w.define(rate.p);
    PropertyWidget *site = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("SITE")));
    PropertyWidget *rates = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("RATE")));

    // Texts are edited in the value field itself, unlike numbers, which have a separate target
    // field.
    auto *name = static_cast<QLineEdit *>(site->values.value(QStringLiteral("NAME")));
    QTest::keyClicks(name, QStringLiteral(" 2"));
    EXPECT_TRUE(hasEditMarker(name));
    button(site, QStringLiteral("Set"))->click();
    // A switch is sent by the click alone, without Set.
    QTest::mouseClick(static_cast<QAbstractButton *>(rates->values.value(QStringLiteral("S1"))), Qt::LeftButton);

    // The requests are kept in the order they were made: the texts first, then the switch.
    ASSERT_EQ(w.sent.size(), 2u);
    // Set sends the untouched NOTE too, as an empty string, and not just the edited item.
    EXPECT_EQ(w.sent[0].values,
              (QVariantMap{{QStringLiteral("NAME"), QStringLiteral("home 2")}, {QStringLiteral("NOTE"), QString()}}));
    EXPECT_EQ(w.sent[1].kind, QStringLiteral("switch"));
    EXPECT_EQ(w.sent[1].values, (QVariantMap{{QStringLiteral("S1"), true}})) << "one item, switched on";
}

TEST(WidgetActions, BLOBFilesAreSentWithTheirFileNamesSuffix)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(blobRecord("Cam", "UPLOAD", VELNOR_PERM_RW));
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Cam"), QStringLiteral("UPLOAD")));
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("frames.d"));
    // The format starts at the last dot of the file name, so a.fits.gz gives .gz. A dot in a
    // folder name does not count, which is why frames.d/plain has no format.
    const struct
    {
        const char *file;
        const char *format;
    } cases[] = {{"m31.fits", ".fits"}, {"frames.d/plain", ""}, {"noext", ""}, {"a.fits.gz", ".gz"}};
    for (const auto &c : cases) {
        const QString path = dir.filePath(QLatin1String(c.file));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("bytes");
        // Closed before Set so that the bytes are on disk when the widget reads the file.
        file.close();
        // Each case starts from an empty list; otherwise the wait below would end at once on the
        // previous case's request.
        w.sent.clear();
        // Hands over a path as the file dialog would; false says that it is a file and not a
        // directory.
        widget->takeChosenPath(path, false);
        EXPECT_TRUE(hasEditMarker(widget->textField));
        button(widget, QStringLiteral("Set"))->click();
        // The file is read off the GUI thread.
        ASSERT_TRUE(testsupport::waitFor([&] { return !w.sent.empty(); })) << c.file;
        ASSERT_EQ(w.sent.size(), 1u) << c.file;
        EXPECT_EQ(w.sent[0].values.value(QStringLiteral("BLOB")).toByteArray(), QByteArray("bytes"));
        EXPECT_EQ(w.sent[0].formats.value(QStringLiteral("BLOB")), QLatin1String(c.format)) << c.file;
        EXPECT_EQ(widget->textField->text(), QString()) << "Set ends with Reset";
    }
}

TEST(WidgetActions, AnUnreadableBLOBFileIsReportedAndKept)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(blobRecord("Cam", "UPLOAD", VELNOR_PERM_RW));
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Cam"), QStringLiteral("UPLOAD")));
    // The folder does not exist either, so opening the file must fail.
    const QString missing = QStringLiteral("/nonexistent/velnor/m31.fits");
    widget->takeChosenPath(missing, false);
    button(widget, QStringLiteral("Set"))->click();
    // The read takes place on another thread, so the error arrives some time after the click.
    ASSERT_TRUE(testsupport::waitFor([&] { return !w.errors.isEmpty(); }));
    EXPECT_TRUE(w.sent.empty());
    ASSERT_EQ(w.errors.size(), 1);
    EXPECT_TRUE(w.errors[0].contains(missing));
    // Unlike a successful Set, a failed one does not reset the field, and the user can correct the
    // path or try again.
    EXPECT_EQ(widget->textField->text(), missing);
    EXPECT_TRUE(hasEditMarker(widget->textField));
}

TEST(WidgetActions, OnlyRegularFilesWithinTheBLOBLimitAreSent)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(blobRecord("Cam", "UPLOAD", VELNOR_PERM_RW));
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Cam"), QStringLiteral("UPLOAD")));
    QTemporaryDir dir;
    // One byte over the limit, sparse (ftruncate): no block of it is ever written.
    const QString huge = dir.filePath(QStringLiteral("huge.fits"));
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(VELNOR_MAX_BLOB_BYTES) + 1));
    }
    // Opening a FIFO to read waits for a writer, which never comes.
    const QString fifo = dir.filePath(QStringLiteral("pipe.fits"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The first three are no regular files: a device without an end, a folder and a pipe. The last
    // is a regular file and is refused for its size alone.
    const struct
    {
        QString path;
        QString reason;
    } cases[] = {
            {QStringLiteral("/dev/zero"), QStringLiteral("not a regular file")},
            {dir.path(), QStringLiteral("not a regular file")},
            {fifo, QStringLiteral("not a regular file")},
            {huge, QStringLiteral("is more than a BLOB may hold")},
    };
    // Runs one Set with the given path and waits for its error. Clearing the old errors first
    // keeps an earlier message from ending the wait.
    const auto attempt = [&](const QString &path) {
        w.errors.clear();
        widget->takeChosenPath(path, false);
        button(widget, QStringLiteral("Set"))->click();
        return testsupport::waitFor([&] { return !w.errors.isEmpty(); });
    };
    // The first attempt starts the workers that read files, with descriptors of their own.
    ASSERT_TRUE(attempt(QStringLiteral("/dev/zero")));
    // The baseline is counted after that first attempt, so the workers' own descriptors are
    // already in it and only a file left open can change the number.
    const int descriptors = testsupport::openFileDescriptors();
    for (const auto &c : cases) {
        ASSERT_TRUE(attempt(c.path)) << c.path.toStdString();
        ASSERT_EQ(w.errors.size(), 1) << c.path.toStdString();
        // The message names the path before the reason, so the user sees which file was refused.
        EXPECT_TRUE(w.errors[0].startsWith(QStringLiteral("Cannot read ") + c.path)) << w.errors[0].toStdString();
        EXPECT_TRUE(w.errors[0].contains(c.reason)) << w.errors[0].toStdString();
        // The list is not cleared anywhere in this test, so the check covers the earlier attempts
        // as well.
        EXPECT_TRUE(w.sent.empty()) << c.path.toStdString();
        // The field keeps the path, marked, for the user to correct.
        EXPECT_EQ(widget->textField->text(), c.path);
        EXPECT_TRUE(hasEditMarker(widget->textField));
    }
    // Every refused file must have been closed again, whichever check turned it down.
    EXPECT_EQ(testsupport::openFileDescriptors(), descriptors);
}

TEST(WidgetActions, AFailedSaveIsReported)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(blobRecord("Cam", "CCD1", VELNOR_PERM_RO));
    const QByteArray png = pngBytes();
    // The value is put into the record before it is defined, so the widget has an image to save
    // from the start.
    velnor_set_blob_item_value(&record.item(0), png.constData(), png.size(), ".png");
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Cam"), QStringLiteral("CCD1")));
    // The save button becomes usable only some time after the widget is built, so the test waits
    // for it.
    ASSERT_TRUE(testsupport::waitFor([&] { return widget->button3 && widget->button3->isEnabled(); }));

    widget->button3->click();
    QFileDialog *dialog = nullptr;
    // The assignment inside the condition keeps the dialog that was found for the lines below.
    ASSERT_TRUE(testsupport::waitFor([&] { return (dialog = spaces.window.findChild<QFileDialog *>()) != nullptr; }));
    // The suffix comes from the BLOB's format, .png, without its dot.
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("png"));
    const QString target = QStringLiteral("/nonexistent/velnor/out.png");
    // Raises the signal that a choice by the user would raise, with a path whose folder does not
    // exist.
    emit dialog->fileSelected(target);
    // Closes the dialog; rejecting does not emit fileSelected, so there is just the one attempt to
    // save.
    dialog->reject();
    // No wait here: the failed write must be reported by the time the signal has been handled.
    ASSERT_EQ(w.errors.size(), 1);
    EXPECT_TRUE(w.errors[0].contains(target));
}

TEST(WidgetActions, GuidingGraphZoomAndModes)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(numberRecord("Guider Agent", contract::kGuiderStats, VELNOR_PERM_RO, {{"FRAME", "", 0}}));
    w.define(record.p);
    // On the dashboard, where button1 is the fold button.
    auto *widget =
            new PropertyWidget(spaces.dashboard, &w, QStringLiteral("AGENT_GUIDER_STATS @ Guider Agent"), nullptr);
    spaces.dashboard->addWidget(widget);
    widget->buildWidget(w.property(QStringLiteral("Guider Agent"), QString::fromLatin1(contract::kGuiderStats)));
    GraphView *graph = widget->graphView;
    ASSERT_TRUE(graph);
    // Zooming in halves the number of samples shown, down to 25, and zooming out doubles it, up to
    // 400. An odd number is rounded down, so 801 becomes 400, and 25 and 400 stay as they are at
    // their ends.
    const struct
    {
        int show;
        bool in;
        int after;
    } zooms[] = {{50, true, 25},   {25, true, 25},    {801, true, 400},
                 {50, false, 100}, {200, false, 400}, {400, false, 400}};
    for (const auto &z : zooms) {
        // Set directly, so that no case depends on the result of the one before.
        graph->show = z.show;
        if (z.in)
            widget->zoomInAction();
        else
            widget->zoomOutAction();
        EXPECT_EQ(graph->show, z.after) << z.show << (z.in ? " in" : " out");
    }
    // The mode buttons switch each other off, never the header's fold button.
    ASSERT_TRUE(widget->button1->isChecked());
    button(widget, QStringLiteral("EQ"))->click();
    EXPECT_EQ(graph->mode, 1);
    EXPECT_TRUE(button(widget, QStringLiteral("EQ"))->isChecked());
    EXPECT_FALSE(button(widget, QStringLiteral("XY"))->isChecked());
    EXPECT_TRUE(widget->button1->isChecked());
    button(widget, QStringLiteral("Corr"))->click();
    EXPECT_EQ(graph->mode, 2);
    EXPECT_FALSE(button(widget, QStringLiteral("EQ"))->isChecked());
    // Reset empties the graph.
    graph->addGraphSample(1, 1, 1, 1, 1, 1, 0);
    button(widget, QStringLiteral("Reset"))->click();
    EXPECT_TRUE(graph->driftsXY.isEmpty());
}

TEST(WidgetActions, PinUnpinAndFold)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(numberRecord("Dev", "N", VELNOR_PERM_RW, {{"A", "", 1}, {"B", "", 2}}));
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("N")));

    // On the control panel button1 pins a copy to the dashboard; the original stays where it is.
    widget->button1->click();
    widget->button1->click();
    QList<PropertyWidget *> pinned = spaces.dashboard->widgets();
    ASSERT_EQ(pinned.size(), 2) << "pinning twice makes two copies";
    EXPECT_EQ(pinned[0]->name, widget->name);
    // A copy has no dashboard of its own to pin to, and its button1 folds instead.
    EXPECT_EQ(pinned[0]->dashboardView, nullptr);

    // Folding leaves the header alone; unfolding brings the rows back.
    PropertyWidget *copy = pinned[0];
    copy->button1->click();
    EXPECT_EQ(copy->height(), PropertyWidget::defaultHeight);
    // isVisibleTo asks about the field relative to the widget, so the answer does not depend on
    // whether the window is shown.
    EXPECT_FALSE(copy->targets.value(QStringLiteral("A"))->isVisibleTo(copy));
    EXPECT_TRUE(copy->titleField->isVisibleTo(copy));
    EXPECT_EQ(pinned[1]->y(), copy->y() + PropertyWidget::defaultHeight + PropertiesView::MARGIN)
            << "the widget below moves up";
    copy->button1->click();
    // The full height survives folding, so the widget can unfold without being rebuilt.
    EXPECT_EQ(copy->height(), copy->fullHeight);
    EXPECT_TRUE(copy->targets.value(QStringLiteral("A"))->isVisibleTo(copy));

    // A locked control panel pins nothing; a locked dashboard keeps its widgets.
    spaces.panel->locked = true;
    widget->button1->click();
    // Still the two copies from the start: the lock on the control panel stopped this click.
    EXPECT_EQ(spaces.dashboard->widgets().size(), 2);
    spaces.panel->locked = false;
    spaces.dashboard->locked = true;
    widget->button1->click();
    EXPECT_EQ(spaces.dashboard->widgets().size(), 3) << "a locked dashboard still accepts pins";
    // The layout is run again after the lock has changed, and the unpin button is expected to
    // follow it.
    spaces.dashboard->layoutWidgets();
    EXPECT_FALSE(copy->button2->isEnabled());
    // Called directly because a disabled button ignores clicks; the action has to respect the lock
    // by itself.
    copy->unpinAction();
    EXPECT_EQ(spaces.dashboard->widgets().size(), 3);
    spaces.dashboard->locked = false;
    spaces.dashboard->layoutWidgets();
    // Unlocked and laid out again, the button works and takes this copy away, leaving two of the
    // three widgets.
    copy->button2->click();
    EXPECT_EQ(spaces.dashboard->widgets().size(), 2);
}

TEST(WidgetActions, ChoosersFillTheirFieldAndMarkIt)
{
    TestWrapper w;
    Workspaces spaces;
    Record record(textRecord("Dev", "FILES", VELNOR_PERM_RW, {{"DIR", "/old/"}}));
    w.define(record.p);
    PropertyWidget *widget = spaces.make(w, w.property(QStringLiteral("Dev"), QStringLiteral("FILES")));
    // The button belongs to the DIR item, and the dialog it opens therefore asks for a directory.
    button(widget, QStringLiteral("..."))->click();
    QFileDialog *dialog = nullptr;
    ASSERT_TRUE(testsupport::waitFor([&] { return (dialog = spaces.window.findChild<QFileDialog *>()) != nullptr; }));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Select directory"));
    dialog->reject();
    EXPECT_EQ(widget->textField->text(), QStringLiteral("/old/")) << "cancelling changes nothing";
    // The second argument marks a directory, which gets a closing slash: /data/frames becomes
    // /data/frames/.
    widget->takeChosenPath(QStringLiteral("/data/frames"), true);
    EXPECT_EQ(widget->textField->text(), QStringLiteral("/data/frames/"));
    EXPECT_TRUE(hasEditMarker(widget->textField));
    // Choosing a path only fills the field; nothing leaves the widget until Set is pressed.
    EXPECT_TRUE(w.sent.empty());
}
