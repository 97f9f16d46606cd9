// The imager panel's sequence sheet against the scripted test device playing the local imager agent: the table
// loaded from the settings (template rows, a table of the wrong shape replaced, short rows padded), edits stored as
// number texts, the field still being edited taken by the save, the worked example's 16 batch texts and run list
// written before anything else and in order, and an agent with fewer places than batches written only where it has
// places, never into the run list.
#include "tests/panels/imager/PanelFixture.h"
#include "tests/panels/imager/ScriptedAgent.h"

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "contract/ImagerNames.h"
#include "panels/imager/SequenceTexts.h"
#include "panels/imager/YQAgentController.h"
#include "ui/Controls.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFocusEvent>
#include <QLineEdit>
#include <QTableWidget>

namespace contract = velnor::contract;

using namespace imagertest;
using namespace scriptedagent;

namespace {

const QStringList sequenceKeys = {QStringLiteral("sequence4"),         QStringLiteral("sequenceRepeatCount"),
                                  QStringLiteral("sequenceParkMount"), QStringLiteral("encodeFrameType"),
                                  QStringLiteral("encodeMode"),        QStringLiteral("encodeDuration"),
                                  QStringLiteral("encodeFilter")};

// An "AGENT_IMAGER_SEQUENCE" of the run list and `batches` batch items.
QString sequenceProperty(int batches)
{
    QStringList items = {QStringLiteral(R"({"name": "SEQUENCE", "value": ""})")};
    for (int i = 1; i <= batches; ++i)
        items.append(QStringLiteral(R"({"name": "BATCH_%1", "value": ""})").arg(i));
    return QStringLiteral(R"({"define": {"name": "AGENT_IMAGER_SEQUENCE", "type": "text", "perm": "rw",
                                          "items": [%1]}})")
            .arg(items.join(u','));
}

} // namespace

class ImagerSequencePanel : public ScriptedPanelTest
{
protected:
    void SetUp() override
    {
        ScriptedPanelTest::SetUp();
        if (HasFatalFailure())
            return;
        for (const QString &key : sequenceKeys)
            defaults().removeObject(key);
        answerDialogs({});
    }

    // The table's cell of row `row` in the column with `identifier`.
    QWidget *cell(int row, const QString &identifier) const
    {
        QTableWidget *table = panel->sequenceTableView;
        for (int column = 0; column < table->columnCount(); ++column)
            if (table->horizontalHeaderItem(column) &&
                table->horizontalHeaderItem(column)->data(Qt::UserRole).toString() == identifier)
                return table->cellWidget(row, column);
        return nullptr;
    }
    QLineEdit *field(int row, const QString &identifier) const
    {
        QWidget *found = cell(row, identifier);
        auto *edit = qobject_cast<QLineEdit *>(found);
        return edit ? edit : found ? found->findChild<QLineEdit *>() : nullptr;
    }
    QComboBox *popUp(int row, const QString &identifier) const
    {
        QWidget *found = cell(row, identifier);
        return found ? found->findChild<QComboBox *>() : nullptr;
    }
    QAbstractButton *box(int row, const QString &identifier) const
    {
        QWidget *found = cell(row, identifier);
        return found ? found->findChild<QAbstractButton *>() : nullptr;
    }

    // Types `text` into the field as the user does: focus in (the panel then knows the field being edited), the
    // text, and the edit ended.
    void type(QLineEdit *edit, const QString &text, bool finish = true)
    {
        QFocusEvent focusIn(QEvent::FocusIn, Qt::MouseFocusReason);
        QCoreApplication::sendEvent(edit, &focusIn);
        EXPECT_EQ(panel->lastField, edit);
        edit->setText(text);
        if (finish)
            panel->sequenceFieldAction(edit);
    }
};

// The first opening shows 16 template rows: boxes off, fields empty, pop-ups on "keep" where the panel's pop-up is
// usable and empty and disabled where it is not. The sheet's repeat count and park button come from the settings.
TEST_F(ImagerSequencePanel, FirstOpeningShowsTemplateRows)
{
    panel->filterPopUp->clear();
    panel->filterPopUp->addItems({QStringLiteral("Red"), QStringLiteral("Green")});
    panel->filterPopUp->setEnabled(true);
    panel->modePopUp->clear();
    panel->modePopUp->setEnabled(false);
    defaults().setObject(QStringLiteral("sequenceRepeatCount"), 3);
    defaults().setBool(QStringLiteral("sequenceParkMount"), true);
    panel->showSequencePanel(nullptr);
    EXPECT_TRUE(panel->sequencePanel->isVisible());
    ASSERT_EQ(panel->sequence.size(), 16);
    for (const QStringList &row : std::as_const(panel->sequence))
        EXPECT_EQ(row, sequencetexts::BATCH_TEMPLATE);
    ASSERT_EQ(panel->sequenceTableView->rowCount(), 16);
    EXPECT_EQ(panel->numberOfRowsInTableView(panel->sequenceTableView), 16);
    for (int row = 0; row < 16; ++row) {
        ASSERT_TRUE(box(row, QStringLiteral("enabled")));
        EXPECT_FALSE(box(row, QStringLiteral("enabled"))->isChecked());
        EXPECT_FALSE(box(row, QStringLiteral("focus"))->isChecked());
        EXPECT_TRUE(field(row, QStringLiteral("exposure"))->text().isEmpty());
        EXPECT_TRUE(field(row, QStringLiteral("name"))->text().isEmpty());
        QComboBox *filter = popUp(row, QStringLiteral("filter"));
        ASSERT_TRUE(filter);
        EXPECT_TRUE(filter->isEnabled());
        EXPECT_EQ(filter->currentText(), QStringLiteral("keep"));
        EXPECT_EQ(filter->count(), 3);
        QComboBox *mode = popUp(row, QStringLiteral("mode"));
        EXPECT_FALSE(mode->isEnabled());
        EXPECT_EQ(mode->count(), 0);
    }
    EXPECT_EQ(panel->sequenceRepeatCountField->text(), QStringLiteral("3"));
    EXPECT_TRUE(panel->sequenceParkMountButton->isChecked());
    panel->sequenceCancelAction(nullptr);
}

// A stored table is taken when it has 16 rows of texts (short rows padded with the template's last values);
// otherwise it is replaced by 16 template rows.
TEST_F(ImagerSequencePanel, StoredTablesOfTheWrongShapeAreReplaced)
{
    const QStringList nineValues = {"on", "", "keep", "keep", "keep", "5.0", "", "3.0", "Dark"};
    const auto rows = [](int count, const QStringList &row) {
        QVariantList stored;
        for (int i = 0; i < count; ++i)
            stored.append(QVariant(row));
        return stored;
    };
    struct Case
    {
        const char *name;
        QVariant stored;
        QStringList firstRow;
    };
    QStringList padded = nineValues;
    padded << "keep"
           << "keep";
    const Case cases[] = {
            {"15 rows", rows(15, sequencetexts::BATCH_TEMPLATE), sequencetexts::BATCH_TEMPLATE},
            {"17 rows", rows(17, padded), sequencetexts::BATCH_TEMPLATE},
            {"not a list", QVariant(QStringLiteral("sequence")), sequencetexts::BATCH_TEMPLATE},
            {"rows of 9 values", rows(16, nineValues), padded},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setObject(QStringLiteral("sequence4"), c.stored);
        panel->showSequencePanel(nullptr);
        ASSERT_EQ(panel->sequence.size(), 16);
        EXPECT_EQ(panel->sequence.front(), c.firstRow);
        EXPECT_EQ(panel->sequence.back(), c.firstRow);
        panel->sequenceCancelAction(nullptr);
    }
    // The padded row shows what it holds.
    EXPECT_TRUE(box(0, QStringLiteral("enabled"))->isChecked());
    EXPECT_EQ(field(0, QStringLiteral("name"))->text(), QStringLiteral("Dark"));
    EXPECT_EQ(field(0, QStringLiteral("exposure"))->text().toDouble(), 5.0);
}

// Edits become the row's texts: a number as its number text ("30.0"), a cleared field as the empty text, a name as
// typed, a check box as "on" or empty, a pop-up as its title. The save takes the field still being edited, stores
// the table and the sheet's values, sets the start button off and closes the sheet; without the sequence property
// nothing is written.
TEST_F(ImagerSequencePanel, EditsAreStoredAndThePendingFieldIsSaved)
{
    if (property(localAgent, QString::fromLatin1(contract::kImagerSequence))) {
        ASSERT_TRUE(deleteProperty(localAgent, QString::fromLatin1(contract::kImagerSequence)));
    }
    panel->filterPopUp->clear();
    panel->filterPopUp->addItems({QStringLiteral("Red"), QStringLiteral("Blue")});
    panel->filterPopUp->setEnabled(true);
    panel->showSequencePanel(nullptr);
    type(field(2, QStringLiteral("exposure")), QStringLiteral("30"));
    EXPECT_EQ(panel->sequence[2][5], QStringLiteral("30.0"));
    type(field(2, QStringLiteral("delay")), QStringLiteral("0.001"));
    EXPECT_EQ(panel->sequence[2][6], QStringLiteral("0.001"));
    type(field(2, QStringLiteral("delay")), QString());
    EXPECT_EQ(panel->sequence[2][6], QString());
    box(2, QStringLiteral("enabled"))->click();
    EXPECT_EQ(panel->sequence[2][0], QStringLiteral("on"));
    box(2, QStringLiteral("focus"))->click();
    EXPECT_EQ(panel->sequence[2][1], QStringLiteral("on"));
    QComboBox *filter = popUp(2, QStringLiteral("filter"));
    filter->setCurrentIndex(filter->findText(QStringLiteral("Blue")));
    panel->sequenceFieldAction(filter);
    EXPECT_EQ(panel->sequence[2][10], QStringLiteral("Blue"));
    // Still being typed when the save comes.
    type(field(2, QStringLiteral("name")), QStringLiteral("Orion Flats"), false);
    panel->sequenceRepeatCountField->setText(QStringLiteral("4"));
    panel->sequenceParkMountButton->setChecked(true);
    panel->startSequenceButton->setChecked(true);
    const qsizetype from = writeCount(localAgent);
    panel->sequenceSaveAction(nullptr);
    EXPECT_EQ(panel->sequence[2][8], QStringLiteral("Orion Flats"));
    EXPECT_FALSE(panel->sequencePanel->isVisible());
    EXPECT_FALSE(panel->startSequenceButton->isChecked());
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("sequenceRepeatCount"), 0), 4);
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("sequenceParkMount"), false));

    // The next opening shows what was saved.
    panel->sequence.clear();
    panel->showSequencePanel(nullptr);
    const QStringList expected = {"on", "on", "keep", "keep", "keep", "30.0", "", "", "Orion Flats", "keep", "Blue"};
    EXPECT_EQ(panel->sequence[2], expected);
    EXPECT_EQ(field(2, QStringLiteral("name"))->text(), QStringLiteral("Orion Flats"));
    EXPECT_EQ(popUp(2, QStringLiteral("filter"))->currentText(), QStringLiteral("Blue"));
    panel->sequenceCancelAction(nullptr);
}

// The worked example: prefix M31, frame type Light, mode "RAW 16", filters usable, two enabled rows, repeat 2 and
// park. The agent gets the 16 batch texts in order, then the run list, each as one write, and nothing else.
TEST_F(ImagerSequencePanel, WorkedExampleIsWrittenInOrder)
{
    ASSERT_TRUE(defineProperties(localAgent, sequenceProperty(16), {QString::fromLatin1(contract::kImagerSequence)}));
    panel->imagePrefixField->setText(QStringLiteral("M31"));
    panel->frameTypePopUp->clear();
    panel->frameTypePopUp->addItem(QStringLiteral("Light"), QStringLiteral("FRAME_LIGHT"));
    panel->frameTypePopUp->setCurrentIndex(0);
    panel->modePopUp->clear();
    panel->modePopUp->addItem(QStringLiteral("RAW 16"), QStringLiteral("RAW16"));
    panel->modePopUp->setCurrentIndex(0);
    panel->modePopUp->setEnabled(true);
    panel->filterPopUp->clear();
    panel->filterPopUp->addItems({QStringLiteral("Red"), QStringLiteral("Blue")});
    panel->filterPopUp->setEnabled(true);

    panel->showSequencePanel(nullptr);
    box(0, QStringLiteral("enabled"))->click();
    type(field(0, QStringLiteral("exposure")), QStringLiteral("300"));
    type(field(0, QStringLiteral("count")), QStringLiteral("10"));
    popUp(0, QStringLiteral("filter"))->setCurrentIndex(popUp(0, QStringLiteral("filter"))->findText("Red"));
    panel->sequenceFieldAction(popUp(0, QStringLiteral("filter")));
    box(1, QStringLiteral("enabled"))->click();
    type(field(1, QStringLiteral("name")), QStringLiteral("Flats"));
    type(field(1, QStringLiteral("exposure")), QStringLiteral("0.5"));
    type(field(1, QStringLiteral("count")), QStringLiteral("20"));
    popUp(1, QStringLiteral("filter"))->setCurrentIndex(popUp(1, QStringLiteral("filter"))->findText("Blue"));
    panel->sequenceFieldAction(popUp(1, QStringLiteral("filter")));
    panel->sequenceRepeatCountField->setText(QStringLiteral("2"));
    panel->sequenceParkMountButton->setChecked(true);

    const qsizetype from = writeCount(localAgent);
    panel->sequenceSaveAction(nullptr);
    QStringList expected = {QStringLiteral("AGENT_IMAGER_SEQUENCE BATCH_1=exposure=300.0;count=10.0;filter=Red;"
                                           "name=M31_Light_RAW_16_Red_300s_XXX;"),
                            QStringLiteral("AGENT_IMAGER_SEQUENCE BATCH_2=exposure=0.5;count=20.0;filter=Blue;"
                                           "name=Flats_Light_RAW_16_Blue_0.5000s_XXX;")};
    for (int batch = 3; batch <= 16; ++batch)
        expected.append(
                QStringLiteral("AGENT_IMAGER_SEQUENCE BATCH_%1=name=Flats_Light_RAW_16_Blue_0.5000s_XXX;").arg(batch));
    expected.append(QStringLiteral("AGENT_IMAGER_SEQUENCE SEQUENCE=1;2;1;2;park;"));
    EXPECT_EQ(settledWrites(localAgent, from), expected);
    EXPECT_EQ(text(localAgent, QString::fromLatin1(contract::kImagerSequence), QStringLiteral("SEQUENCE")),
              QStringLiteral("1;2;1;2;park;"));
    EXPECT_FALSE(logged(QStringLiteral("The agent accepts only 15 batches")));
}

// An agent whose sequence property has places for 9 batches gets those 9 and the run list, nothing past its items
// and no batch in the run list's place; the panel says in red how many it accepts.
TEST_F(ImagerSequencePanel, ShortSequencePropertyGetsOnlyItsPlaces)
{
    ASSERT_TRUE(defineProperties(localAgent, sequenceProperty(9), {QString::fromLatin1(contract::kImagerSequence)}));
    ASSERT_TRUE(waitFor([&] {
        const std::shared_ptr<Property> sequence = property(localAgent, QString::fromLatin1(contract::kImagerSequence));
        return sequence && sequence->itemNames.size() == 10;
    }));
    panel->imagePrefixField->setText(QStringLiteral("Short_XXX"));
    panel->showSequencePanel(nullptr);
    box(0, QStringLiteral("enabled"))->click();
    box(12, QStringLiteral("enabled"))->click();
    panel->sequenceRepeatCountField->setText(QStringLiteral("1"));
    panel->sequenceParkMountButton->setChecked(false);
    const qsizetype from = writeCount(localAgent);
    panel->sequenceSaveAction(nullptr);
    QStringList expected;
    for (int batch = 1; batch <= 9; ++batch)
        expected.append(QStringLiteral("AGENT_IMAGER_SEQUENCE BATCH_%1=name=Short_XXX;").arg(batch));
    expected.append(QStringLiteral("AGENT_IMAGER_SEQUENCE SEQUENCE=1;13;"));
    EXPECT_EQ(settledWrites(localAgent, from), expected);
    const std::optional<LogLine> line = []() -> std::optional<LogLine> {
        for (const LogLine &l : logLines())
            if (l.text == QStringLiteral("The agent accepts only 9 batches"))
                return l;
        return std::nullopt;
    }();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->color, systemRedColor());
}
