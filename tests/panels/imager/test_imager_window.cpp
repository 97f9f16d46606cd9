// The imager window as the interface files build it: every outlet of the panel, the toolbar and
// its menu forms, the sheets and their tables, the number fields, the focus-in filter and the
// connections the panel's own class can be seen through. Offscreen, no bus.

#include "bus/Settings.h"
#include "panels/imager/FocusButton.h"
#include "panels/imager/ImagerWindow.h"
#include "panels/imager/YQAgentController.h"
#include "ui/Controls.h"
#include "ui/PanelWindow.h"
#include "ui/Toolbar.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <QValidator>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The application's panel class, with the sequence editor's entry points recorded.
class RecordingPanel : public YQAgentController
{
public:
    // Stands in for the panel's own handler, which is not called from here, so a click leaves a
    // record and opens no sheet. The sender is stored as a bare pointer for comparison with the
    // button that was clicked.
    void showSequencePanel(QObject *sender) override { calls.append({QStringLiteral("show"), sender}); }
    void sequenceSaveAction(QObject *sender) override { calls.append({QStringLiteral("save"), sender}); }
    // Entries are in order of arrival, so the n-th click of a test is found at index n - 1. The
    // pointers are borrowed from the panel and are good only for comparison while it lives.
    QList<std::pair<QString, QObject *>> calls;
};

// Removes the stored switches and frames from the settings that outlive one panel, so that a
// column hidden by one test does not start hidden in the next.
void forgetWindowSettings()
{
    // Each key is a base name followed by the window's object name, as in "leftPanelsImager". A
    // window renamed from "Imager" would need the same change here, or its old state would leak
    // between tests.
    for (const char *key : {"leftPanels", "rightPanels", "bottomPanels", "miniView", "normalFrame", "miniFrame"})
        defaults().removeObject(QLatin1String(key) + QStringLiteral("Imager"));
}

// Pairs a member's name with the object it points to. The name is a string literal and lives for
// the whole run; the object belongs to the panel, so a list of these must not outlive it.
struct Outlet
{
    const char *name;
    QObject *object;
};

// Takes the name and the pointer from a single token, so the two cannot drift apart: gainField
// becomes Outlet{"gainField", panel.gainField.data()}. It relies on a variable called panel being
// in scope where it is used.
#define IMAGER_OUTLET(name)                                                                                            \
    Outlet                                                                                                             \
    {                                                                                                                  \
#name, panel.name.data()                                                                                       \
    }

// The list is written by hand, since C++ offers no way to walk the members. An outlet added to the
// panel has to be added here too, and the expected count in the test that reads this list goes up
// with it.
std::vector<Outlet> outletsOf(ImagerAgentController &panel)
{
    return {IMAGER_OUTLET(accessoryView),
            IMAGER_OUTLET(agentPopUp),
            IMAGER_OUTLET(relatedMountAgentPopUp),
            IMAGER_OUTLET(relatedGuiderAgentPopUp),
            IMAGER_OUTLET(ditheringButton),
            IMAGER_OUTLET(syncButton),
            IMAGER_OUTLET(syncPanel),
            IMAGER_OUTLET(relatedImagerAgentsTableView),
            IMAGER_OUTLET(setupButton),
            IMAGER_OUTLET(setupPanel),
            IMAGER_OUTLET(downloadFolderField),
            IMAGER_OUTLET(viewerButton),
            IMAGER_OUTLET(cameraPopUp),
            IMAGER_OUTLET(frameTypePopUp),
            IMAGER_OUTLET(modePopUp),
            IMAGER_OUTLET(coolerCombo),
            IMAGER_OUTLET(auxShutterPopUp),
            IMAGER_OUTLET(gainSlider),
            IMAGER_OUTLET(gainField),
            IMAGER_OUTLET(gainStepper),
            IMAGER_OUTLET(offsetSlider),
            IMAGER_OUTLET(offsetField),
            IMAGER_OUTLET(offsetStepper),
            IMAGER_OUTLET(gammaSlider),
            IMAGER_OUTLET(gammaField),
            IMAGER_OUTLET(gammaStepper),
            IMAGER_OUTLET(programPopUp),
            IMAGER_OUTLET(compressionPopUp),
            IMAGER_OUTLET(captureModePopUp),
            IMAGER_OUTLET(isoPopUp),
            IMAGER_OUTLET(aperturePopUp),
            IMAGER_OUTLET(shutterPopUp),
            IMAGER_OUTLET(exposureCompensationPopUp),
            IMAGER_OUTLET(whiteBalancePopUp),
            IMAGER_OUTLET(batteryLevelImage),
            IMAGER_OUTLET(wheelPopUp),
            IMAGER_OUTLET(filterPopUp),
            IMAGER_OUTLET(focuserPopUp),
            IMAGER_OUTLET(speedSlider),
            IMAGER_OUTLET(speedField),
            IMAGER_OUTLET(speedStepper),
            IMAGER_OUTLET(stepsField),
            IMAGER_OUTLET(backlashField),
            IMAGER_OUTLET(initialStepField),
            IMAGER_OUTLET(finalStepField),
            IMAGER_OUTLET(overshootSlider),
            IMAGER_OUTLET(overshootField),
            IMAGER_OUTLET(overshootStepper),
            IMAGER_OUTLET(estimatorPopUp),
            IMAGER_OUTLET(focusInButton),
            IMAGER_OUTLET(focusOutButton),
            IMAGER_OUTLET(autofocusButton),
            IMAGER_OUTLET(stopFocusButton),
            IMAGER_OUTLET(focusInMenu),
            IMAGER_OUTLET(focusOutMenu),
            IMAGER_OUTLET(focuserStateField),
            IMAGER_OUTLET(focuserStateImage),
            IMAGER_OUTLET(exposureCombo),
            IMAGER_OUTLET(delayCombo),
            IMAGER_OUTLET(countCombo),
            IMAGER_OUTLET(imagePrefixField),
            IMAGER_OUTLET(getExposurePreviewButton),
            IMAGER_OUTLET(setFrameButton),
            IMAGER_OUTLET(startExposurePreviewButton),
            IMAGER_OUTLET(stopPreviewButton),
            IMAGER_OUTLET(recordExposureBatchButton),
            IMAGER_OUTLET(startSequenceButton),
            IMAGER_OUTLET(pauseResumeButton),
            IMAGER_OUTLET(stopExposureButton),
            IMAGER_OUTLET(downloadButton),
            IMAGER_OUTLET(startStreamingPreviewButton),
            IMAGER_OUTLET(setZoomButton),
            IMAGER_OUTLET(recordStreamingBatchButton),
            IMAGER_OUTLET(stopStreamingButton),
            IMAGER_OUTLET(stackButton),
            IMAGER_OUTLET(sequencePanel),
            IMAGER_OUTLET(sequenceTableView),
            IMAGER_OUTLET(sequenceRepeatCountField),
            IMAGER_OUTLET(sequenceParkMountButton),
            IMAGER_OUTLET(sequenceStateField),
            IMAGER_OUTLET(batchStateField),
            IMAGER_OUTLET(imagerProgressIndicator),
            IMAGER_OUTLET(imagerProgressField),
            IMAGER_OUTLET(imagerStateImage),
            IMAGER_OUTLET(fpsField),
            IMAGER_OUTLET(ditheringRMSEField)};
}

// Reads the identifier kept under Qt::UserRole and not the visible title, so the column names
// compared here do not depend on the wording of the headers.
QStringList headerIdentifiers(const QTableWidget *table)
{
    QStringList identifiers;
    for (int column = 0; column < table->columnCount(); ++column) {
        const QTableWidgetItem *header = table->horizontalHeaderItem(column);
        // A column without a header item yields an empty string instead of being skipped. The
        // result then has one entry for each column, and an index in it is still the column's
        // number.
        identifiers.append(header ? header->data(Qt::UserRole).toString() : QString());
    }
    return identifiers;
}

// The toolbar item whose view holds `button`, or null.
ToolbarItem *itemHolding(QToolBar *toolbar, QAbstractButton *button)
{
    // Only the direct parent is compared, so a button nested one widget deeper inside the view
    // would not be found. Items without a view are passed over first.
    for (ToolbarItem *item : toolbar->findChildren<ToolbarItem *>())
        if (item->view() && button->parent() == item->view())
            return item;
    return nullptr;
}

// Delivers the event straight to the widget, passing through the event filters installed on it. No
// window has to be active or even shown, which is what lets the focus tests run offscreen.
void sendFocusIn(QWidget *widget)
{
    // The event can live on the stack because sendEvent() handles it before returning; a posted
    // event would have to be on the heap.
    QFocusEvent event(QEvent::FocusIn, Qt::TabFocusReason);
    QCoreApplication::sendEvent(widget, &event);
}

} // namespace

// Each case starts with the window's switches and frames forgotten.
class ImagerWindowTest : public ::testing::Test
{
protected:
    // GoogleTest makes a new fixture object for each test, so this runs before the test body
    // builds its panel, early enough for the window to start from its defaults.
    ImagerWindowTest() { forgetWindowSettings(); }
    // The panel is a local of the test body and is gone by now, so settings written while it was
    // being torn down are removed as well.
    ~ImagerWindowTest() override { forgetWindowSettings(); }
};

TEST_F(ImagerWindowTest, EveryOutletIsFilledUnderItsOwnName)
{
    // Building the panel is all the set-up there is: its constructor has already made the window
    // and filled the outlets when the checks start.
    YQAgentController panel;
    ASSERT_NE(panel.window, nullptr);
    EXPECT_EQ(panel.window->objectName(), QStringLiteral("Imager")) << "the frame autosave name";
    const std::vector<Outlet> outlets = outletsOf(panel);
    // Catches a change in the length of the hand-written list, such as an entry dropped by
    // mistake, which the loop below could not notice.
    EXPECT_EQ(outlets.size(), 86u);
    for (const Outlet &outlet : outlets) {
        SCOPED_TRACE(outlet.name);
        // An assertion and not an expectation, because the next line dereferences the pointer.
        ASSERT_NE(outlet.object, nullptr);
        EXPECT_EQ(outlet.object->objectName(), QLatin1String(outlet.name));
        // Everything belongs to the window, so that it goes with it.
        bool inWindow = false;
        // Climbs the parent chain from the object itself up to its root. Qt deletes children with
        // their parent, so meeting the window on the way proves that the outlet is destroyed with
        // it, also when it sits in a sheet.
        for (QObject *owner = outlet.object; owner; owner = owner->parent())
            inWindow = inWindow || owner == panel.window;
        EXPECT_TRUE(inWindow);
    }
    // The focus buttons keep a pointer back to their panel; it has to be this very instance, not
    // merely non-null.
    EXPECT_EQ(panel.focusInButton->agentController, &panel);
    EXPECT_EQ(panel.focusOutButton->agentController, &panel);
    // The combo boxes that hold a value as text can be typed into; the pop-ups cannot.
    for (QComboBox *combo :
         {panel.exposureCombo.data(), panel.delayCombo.data(), panel.countCombo.data(), panel.coolerCombo.data()})
        EXPECT_TRUE(combo->isEditable()) << combo->objectName().toStdString();
    for (QComboBox *popUp : {panel.agentPopUp.data(), panel.cameraPopUp.data(), panel.filterPopUp.data(),
                             panel.isoPopUp.data(), panel.estimatorPopUp.data()})
        EXPECT_FALSE(popUp->isEditable()) << popUp->objectName().toStdString();
    // The sheets are window-modal dialogs of the window, shut until a panel action opens them.
    for (QDialog *sheet : {panel.setupPanel.data(), panel.syncPanel.data(), panel.sequencePanel.data()}) {
        // The parent matters for the modality checked next: a window-modal dialog blocks input to
        // its parent window and that window's ancestors, and leaves unrelated windows usable.
        EXPECT_EQ(sheet->parentWidget(), panel.window);
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_FALSE(sheet->isVisible());
    }
    // window() stops at the nearest ancestor that is a window of its own. A dialog is one, so a
    // control in a sheet answers with the sheet and not with the panel window behind it.
    EXPECT_EQ(panel.downloadFolderField->window(), panel.setupPanel);
    EXPECT_EQ(panel.ditheringButton->window(), panel.setupPanel);
    EXPECT_EQ(panel.relatedImagerAgentsTableView->window(), panel.syncPanel);
    EXPECT_EQ(panel.sequenceTableView->window(), panel.sequencePanel);
    EXPECT_EQ(panel.sequenceParkMountButton->window(), panel.sequencePanel);
    // The focus moves of the menu work through the window's shortcuts.
    EXPECT_TRUE(panel.window->actions().contains(panel.focusInMenu.data()));
    // A shortcut of a QAction fires only if the action has been added to a widget; being an entry
    // in a menu form that is never shown would not be enough.
    EXPECT_TRUE(panel.window->actions().contains(panel.focusOutMenu.data()));
    EXPECT_FALSE(panel.focusInMenu->shortcut().isEmpty());
    EXPECT_NE(panel.findChild<ImagerWindow *>(), nullptr) << "the sequence editor finds the builder there";
}

TEST_F(ImagerWindowTest, TheTablesNameTheirColumns)
{
    YQAgentController panel;
    // The order counts as much as the names, because cells are addressed by column number.
    // "exposure" is the sixth entry, so it is column 5, the one the focus test puts its field in.
    EXPECT_EQ(headerIdentifiers(panel.sequenceTableView),
              (QStringList{"enabled", "focus", "iso", "aperture", "shutter", "exposure", "delay", "count", "name",
                           "mode", "filter"}));
    EXPECT_EQ(headerIdentifiers(panel.relatedImagerAgentsTableView), QStringList{"agent"});
    // Ties the static list to the table that was really built, so code that looks up a column's
    // position in the list lands on the right cell.
    EXPECT_EQ(ImagerWindow::sequenceColumns(), headerIdentifiers(panel.sequenceTableView));
    EXPECT_EQ(panel.sequenceTableView->rowCount(), 0) << "the editor makes the rows";
    // The cells are controls: the tables never open editors of their own.
    EXPECT_EQ(panel.sequenceTableView->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(panel.relatedImagerAgentsTableView->editTriggers(), QAbstractItemView::NoEditTriggers);
}

// German is chosen because it swaps the two marks: the comma separates decimals and the dot groups
// thousands. A field that followed the locale would take "1,5" and read "1.000" as one thousand.
TEST_F(ImagerWindowTest, NumbersAreTypedTheSameWayInEveryLocale)
{
    const QLocale before;
    // The default locale has to change before the panel is built, since widgets and validators
    // pick it up when they are constructed.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    {
        // The inner block destroys the panel before the old locale is restored. The checks inside
        // are expectations, which do not return on failure, so the restoring line is still
        // reached.
        YQAgentController panel;
        struct Case
        {
            QLineEdit *field;
            QString text;
            bool acceptable;
        };
        // The same text can be right for one field and wrong for another: "1.000" is a valid
        // decimal for speedField, while stepsField takes whole numbers and refuses it. coolerCombo
        // accepts the word "Off" next to numbers.
        const Case cases[] = {
                {panel.gainField, "1.5", true},
                {panel.gainField, "1,5", false},
                {panel.overshootField, "-0.25", true},
                {panel.speedField, "1.000", true},
                {panel.exposureCombo->lineEdit(), "0.001", true},
                {panel.exposureCombo->lineEdit(), "0,001", false},
                {panel.delayCombo->lineEdit(), "2.5", true},
                {panel.countCombo->lineEdit(), "12", true},
                {panel.countCombo->lineEdit(), "1.5", false},
                {panel.stepsField, "1000", true},
                {panel.stepsField, "1.000", false},
                {panel.stepsField, "1,000", false},
                {panel.backlashField, "1.5", false},
                {panel.initialStepField, "250", true},
                {panel.sequenceRepeatCountField, "3", true},
                {panel.sequenceRepeatCountField, "x", false},
                {panel.coolerCombo->lineEdit(), "Off", true},
                {panel.coolerCombo->lineEdit(), "-10", true},
                {panel.imagePrefixField, "M31_Light", true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE((c.field->parent()->objectName() + "/" + c.field->objectName() + " " + c.text).toStdString());
            // validate() takes both the text and the cursor position by reference and may change
            // them, so it gets copies and the table of cases stays constant.
            QString text = c.text;
            int position = int(text.size());
            const QValidator *validator = c.field->validator();
            // A field without a validator takes any text. Where there is one, Intermediate counts
            // as refused, so text that could still become a number by more typing is not enough.
            const bool acceptable = !validator || validator->validate(text, position) == QValidator::Acceptable;
            EXPECT_EQ(acceptable, c.acceptable);
        }
        // A number the user types is not completed into another one of the list.
        EXPECT_EQ(panel.exposureCombo->completer(), nullptr);
        // With NoInsert, pressing Enter leaves the typed value in the edit part and does not add
        // it to the list of choices.
        EXPECT_EQ(panel.exposureCombo->insertPolicy(), QComboBox::NoInsert);
    }
    QLocale::setDefault(before);
}

TEST_F(ImagerWindowTest, TheToolbarShowsTheCaptureButtonsAndTheirMenuForms)
{
    YQAgentController panel;
    auto *toolbar = panel.window->findChild<QToolBar *>();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(panel.accessoryView->parentWidget(), toolbar) << "the accessory sits at the right of the toolbar";
    const QList<QAbstractButton *> toggles = {panel.getExposurePreviewButton,
                                              panel.startExposurePreviewButton,
                                              panel.setFrameButton,
                                              panel.recordExposureBatchButton,
                                              panel.startSequenceButton,
                                              panel.pauseResumeButton,
                                              panel.startStreamingPreviewButton,
                                              panel.setZoomButton,
                                              panel.recordStreamingBatchButton,
                                              panel.stackButton,
                                              panel.syncButton};
    const QList<QAbstractButton *> commands = {panel.stopPreviewButton, panel.stopExposureButton,
                                               panel.downloadButton,    panel.stopStreamingButton,
                                               panel.setupButton,       panel.viewerButton};
    // Both groups go through one loop, and membership in the first decides what is expected: a
    // toggle is checkable with tag 1, a command is not checkable and has tag 0.
    for (QAbstractButton *button : toggles + commands) {
        SCOPED_TRACE(button->objectName().toStdString());
        const bool toggle = toggles.contains(button);
        EXPECT_EQ(button->isCheckable(), toggle);
        EXPECT_EQ(buttonTag(button), toggle ? 1 : 0);
        EXPECT_FALSE(button->toolTip().isEmpty());
        ToolbarItem *item = itemHolding(toolbar, button);
        // The item, its menu form and the menu are each asserted before use, because every step
        // dereferences the result of the one before.
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->menuFormRepresentation(), nullptr);
        QMenu *menu = item->menuFormRepresentation()->menu();
        ASSERT_NE(menu, nullptr);
        QAction *entry = nullptr;
        // The tooltip doubles as the entry's title, and that text is the link between a button and
        // its menu entry here. Rewording one without the other makes the lookup fail.
        for (QAction *candidate : menu->actions())
            if (candidate->text() == button->toolTip())
                entry = candidate;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->isCheckable(), toggle);
    }
    // In text-only mode the items show their menus, and an entry plays its button.
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The item is found through the stack button, as an item's view can hold several buttons that
    // share one menu.
    ToolbarItem *streaming = itemHolding(toolbar, panel.stackButton);
    EXPECT_TRUE(streaming->isTextOnly());
    QAction *stackEntry = nullptr;
    for (QAction *candidate : streaming->menuFormRepresentation()->menu()->actions())
        if (candidate->text() == panel.stackButton->toolTip())
            stackEntry = candidate;
    ASSERT_NE(stackEntry, nullptr);
    stackEntry->trigger();
    // Compares the entry with the button and not with a fixed value: whatever state the click ends
    // in, the two must agree.
    EXPECT_EQ(stackEntry->isChecked(), panel.stackButton->isChecked());
}

TEST_F(ImagerWindowTest, TheRegionButtonsSwitchTheColumns)
{
    YQAgentController panel;
    PanelWindow &window = *panel.window;
    ASSERT_NE(window.leftPanelsButton, nullptr);
    ASSERT_NE(window.rightPanelsButton, nullptr);
    ASSERT_NE(window.bottomPanelsButton, nullptr);
    EXPECT_EQ(window.leftPanelsButton->parentWidget(), panel.accessoryView);
    EXPECT_TRUE(window.leftPanels && window.rightPanels && window.bottomPanels);
    // isVisible() is true only when the widget and all its ancestors are shown, so without this
    // the checks below would be false for every column whatever the switches say.
    window.show();
    // Lays the regions out at once, so the first visibility check does not depend on events that
    // are still waiting.
    window.layoutPanels();
    EXPECT_TRUE(panel.cameraPopUp->isVisible());
    window.leftPanelsButton->click();
    // The click has to change both the window's flag and the widgets; the flag alone would not
    // show that the column went away.
    EXPECT_FALSE(window.leftPanels);
    EXPECT_FALSE(panel.cameraPopUp->isVisible()) << "the camera column is the left one";
    EXPECT_TRUE(panel.exposureCombo->isVisible());
    window.rightPanelsButton->click();
    EXPECT_FALSE(panel.focuserPopUp->isVisible()) << "the focuser column is the right one";
    window.bottomPanelsButton->click();
    EXPECT_FALSE(panel.imagerProgressIndicator->isVisible());
    // The second click on the same button brings the region back, which shows that it toggles and
    // does not merely hide.
    window.bottomPanelsButton->click();
    EXPECT_TRUE(panel.imagerProgressIndicator->isVisible());
}

TEST_F(ImagerWindowTest, AFieldThatGetsTheFocusIsTheOneBeingEdited)
{
    YQAgentController panel;
    auto *builder = panel.findChild<ImagerWindow *>();
    ASSERT_NE(builder, nullptr);
    // Fields of the window and of the sheets, and the text part of the combo boxes.
    for (QLineEdit *field :
         {panel.gainField.data(), panel.stepsField.data(), panel.imagePrefixField.data(),
          panel.downloadFolderField.data(), panel.sequenceRepeatCountField.data(), panel.exposureCombo->lineEdit()}) {
        // Each field in turn must replace the previous one in lastField, so a value left over from
        // the last round cannot pass for the right answer.
        sendFocusIn(field);
        EXPECT_EQ(panel.lastField, field) << field->objectName().toStdString();
    }
    // A field made later in the sequence table reports once the editor hands it over.
    auto *cellField = new QLineEdit;
    // The row must exist before a widget can be placed in it. The table then owns the field, so
    // the test does not delete it.
    panel.sequenceTableView->setRowCount(1);
    panel.sequenceTableView->setCellWidget(0, 5, cellField);
    sendFocusIn(cellField);
    // Until the field is handed over nobody watches it, and lastField still points to the edit
    // part of exposureCombo, the last one in the loop above.
    EXPECT_NE(panel.lastField, cellField);
    // This is the call that code creating table cells must make for each new field; being a child
    // of a watched table does not bring it in.
    builder->watchField(cellField);
    sendFocusIn(cellField);
    EXPECT_EQ(panel.lastField, cellField);
    // Other widgets do not count as fields.
    sendFocusIn(panel.agentPopUp);
    // agentPopUp is not editable, so it has no text part to report. The panel must keep the last
    // real field instead of clearing it.
    EXPECT_EQ(panel.lastField, cellField);
}

TEST_F(ImagerWindowTest, TheSequenceButtonsReachTheSequenceEditor)
{
    // The connections are made while the base class is being built, yet a click arrives later,
    // when the object is complete, so the virtual call reaches the recording overrides.
    RecordingPanel panel;
    // Without an agent the control states may disable the button: enabled to reach the action.
    panel.startSequenceButton->setEnabled(true);
    panel.startSequenceButton->click();
    // Asserted before the entry is read. Exactly one call also rules out a button that is
    // connected twice.
    ASSERT_EQ(panel.calls.size(), 1);
    EXPECT_EQ(panel.calls[0].first, QStringLiteral("show"));
    EXPECT_EQ(panel.calls[0].second, panel.startSequenceButton);
    auto *save = panel.sequencePanel->findChild<QAbstractButton *>(QStringLiteral("sequenceSaveButton"));
    ASSERT_NE(save, nullptr);
    save->click();
    ASSERT_EQ(panel.calls.size(), 2);
    EXPECT_EQ(panel.calls[1].first, QStringLiteral("save"));
    // The sender must be the save button inside the sheet, not the toolbar button that was clicked
    // first; the action receives whichever control started it.
    EXPECT_EQ(panel.calls[1].second, save);
}

TEST_F(ImagerWindowTest, EscapeLeavesEverySheet)
{
    YQAgentController panel;
    panel.window->show();
    for (QDialog *sheet : {panel.setupPanel.data(), panel.syncPanel.data(), panel.sequencePanel.data()}) {
        SCOPED_TRACE(sheet->objectName().toStdString());
        // Opening goes through the panel's own method, as its actions do, and must return while
        // the sheet is still open; a blocking dialog would never let the key press below run.
        panel.openSheet(sheet);
        // Without this check a sheet that failed to open would pass the last line, since it is
        // hidden either way.
        ASSERT_TRUE(sheet->isVisible());
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_FALSE(sheet->isVisible());
    }
}

// A plain test without the fixture: the pictures and colours come from static functions, so no
// panel is built and no setting is touched.
TEST(ImagerWindowPictures, TheBatteryLevelsAreDistinctAndTinted)
{
    QList<QImage> levels;
    for (const char *name : {"Bat100", "Bat75", "Bat50", "Bat25", "Bat0"}) {
        SCOPED_TRACE(name);
        // An empty optional asks for the picture in its own colours; the call further down passes
        // a tint for the same name.
        const QPixmap plain = ImagerWindow::batteryImage(QLatin1String(name), std::nullopt);
        ASSERT_FALSE(plain.isNull()) << "the picture is in the bundle";
        EXPECT_EQ(plain.size(), QSize(16, 16));
        // The plain pictures are kept, not the tinted ones, in order from full to empty, so
        // neighbours in the list are neighbouring levels.
        levels.append(plain.toImage());
        const QImage tinted = ImagerWindow::batteryImage(QLatin1String(name), ImagerWindow::orange()).toImage();
        int drawn = 0;
        for (int y = 0; y < tinted.height(); ++y)
            for (int x = 0; x < tinted.width(); ++x) {
                // Faint pixels are left out because colour stored premultiplied by alpha is
                // rounded. At alpha 96 half a step is about 255 / 96 / 2 = 1.3 per channel, or 4
                // over the three, which fits the tolerance of 6; at lower alpha the error grows.
                const QColor pixel = tinted.pixelColor(x, y);
                if (pixel.alpha() < 96)
                    continue;
                ++drawn;
                // Only the colour changes: every drawn pixel is the tint, at the picture's opacity.
                const QColor tint = ImagerWindow::orange();
                EXPECT_LE(std::abs(pixel.red() - tint.red()) + std::abs(pixel.green() - tint.green()) +
                                  std::abs(pixel.blue() - tint.blue()),
                          6)
                        << x << "," << y << " " << pixel.name().toStdString();
            }
        // Of the 256 pixels more than 20 must have been compared. A fully transparent picture
        // would otherwise skip every colour check and pass.
        EXPECT_GT(drawn, 20);
    }
    // More bars, more ink: each level differs from the next.
    for (int i = 0; i + 1 < levels.size(); ++i)
        EXPECT_NE(levels[i], levels[i + 1]);
    // An unknown name gives a null pixmap, not a neighbouring level, so callers can tell that
    // there is no such picture.
    EXPECT_TRUE(ImagerWindow::batteryImage(QStringLiteral("Bat33"), std::nullopt).isNull());
    EXPECT_NE(ImagerWindow::green(), ImagerWindow::orange());
    EXPECT_NE(ImagerWindow::orange(), ImagerWindow::red());
}

// A number's slider and stepper reach the panel's action, which shows the value in the partner
// control and in the field (without an agent nothing is sent).
TEST_F(ImagerWindowTest, TheNumberTriplesShowWhatTheirSliderAndStepperSet)
{
    YQAgentController panel;
    struct Triple
    {
        const char *name;
        Slider *slider;
        DoubleStepper *stepper;
        QLineEdit *field;
    };
    const Triple triples[] = {{"gain", panel.gainSlider, panel.gainStepper, panel.gainField},
                              {"offset", panel.offsetSlider, panel.offsetStepper, panel.offsetField},
                              {"gamma", panel.gammaSlider, panel.gammaStepper, panel.gammaField}};
    for (const Triple &t : triples) {
        SCOPED_TRACE(t.name);
        // Sets the range 0 to 100, the value 10 and the step 1 on all three controls, which gives
        // the numbers expected below.
        fillNumberControls(t.slider, t.stepper, t.field, 0, 100, 10, 1);
        EXPECT_TRUE(t.field->isReadOnly()) << "the field shows the value sent";
        // One step up from 10 makes 11. The slider and the field can only learn of it through the
        // panel's action, as the test touches neither.
        t.stepper->step(1);
        EXPECT_EQ(t.slider->doubleValue(), 11);
        EXPECT_EQ(t.field->text(), QStringLiteral("11"));
        // The other direction: End moves the slider to its maximum of 100, and now the stepper has
        // to follow. Together the two halves show that neither control is the only source.
        QTest::keyClick(t.slider, Qt::Key_End);
        EXPECT_EQ(t.stepper->value(), 100);
        EXPECT_EQ(t.field->text(), QStringLiteral("100"));
    }
}

// Escape, the Cancel button and closing the sequence sheet all run its cancel action, which also
// turns the sequence button off.
TEST_F(ImagerWindowTest, TheSequenceSheetIsLeftThroughItsCancelAction)
{
    YQAgentController panel;
    panel.window->show();
    auto *cancel = panel.sequencePanel->findChild<QAbstractButton *>(QStringLiteral("sequenceCancelButton"));
    ASSERT_NE(cancel, nullptr);
    // The lambdas capture the panel and the button by reference, which is fine because they run
    // while both are still in scope.
    const std::pair<const char *, std::function<void()>> ways[] = {{"escape",
                                                                    [&] {
                                                                        // The key goes to the sheet itself, so the result
                                                                        // does not depend on which of its controls has the
                                                                        // focus.
                                                                        QTest::keyClick(panel.sequencePanel,
                                                                                        Qt::Key_Escape);
                                                                    }},
                                                                   {"cancel",
                                                                    [&] {
                                                                        cancel->click();
                                                                    }},
                                                                   {"close", [&] {
                                                                        panel.sequencePanel->close();
                                                                    }}};
    for (const auto &[way, leave] : ways) {
        SCOPED_TRACE(way);
        // setChecked() does not emit clicked(), so the button is turned on without running its
        // click action. It has to be on beforehand, or finding it off at the end would prove
        // nothing.
        panel.startSequenceButton->setChecked(true);
        // The same sheet is opened again in each round, so leaving it may hide it but must not
        // delete it.
        panel.openSheet(panel.sequencePanel);
        ASSERT_TRUE(panel.sequencePanel->isVisible());
        leave();
        EXPECT_FALSE(panel.sequencePanel->isVisible());
        // A hidden sheet alone is not enough: the button turning off is the sign that the cancel
        // action ran and the dialog was not simply hidden.
        EXPECT_FALSE(panel.startSequenceButton->isChecked());
    }
}
