/*
 * Edits a table of imaging batches and carries it from the settings to the agent. The shared state
 * is p.sequence, one list of texts per row: loading fills it from the settings, the cells are
 * drawn from it, and an edit writes its one text back at the control's row and "tag". Building
 * takes the field still being edited first, then stores the rows and the two options, then
 * composes the texts and sends them. The pop-ups copy their items from the panel's own pop-ups
 * when a cell is filled. Columns are recognised by the identifier in their header item, not by
 * their position in the table.
 */
#include "panels/imager/SequenceEditor.h"

#include "bus/Colors.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/ImagerNames.h"
#include "panels/imager/CaptureCommands.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/SequenceTexts.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleValidator>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTableWidget>

#include <charconv>

namespace contract = velnor::contract;

namespace {

const QString editorSequenceProperty = QLatin1String(contract::kImagerSequence);
const QString editorRunListItem = QStringLiteral("SEQUENCE");

// The kind of control a column uses. It passes through makeCell as an int, because the class
// declaration does not know this type.
enum class SequenceCell { Check, PopUp, Number, Text };

// A column of the sequence table: its identifier, the index of its value in a row, its control.
struct SequenceColumn
{
    // Matches the Qt::UserRole data of the header item, so the table's columns may stand in
    // another order than the values.
    const char *identifier;
    // Also becomes the control's "tag", which is how sequenceFieldAction finds the text to change.
    int index;
    SequenceCell cell;
};
// The indices must agree with SEQUENCE_KEYWORDS and BATCH_TEMPLATE, since the batch texts are
// built by position: index 5 is the exposure in all three. Rows in the settings use the same
// positions, so renumbering would make stored tables read wrongly.
constexpr SequenceColumn sequenceColumns[] = {
        {"enabled", 0, SequenceCell::Check}, {"focus", 1, SequenceCell::Check},
        {"iso", 2, SequenceCell::PopUp},     {"aperture", 3, SequenceCell::PopUp},
        {"shutter", 4, SequenceCell::PopUp}, {"exposure", 5, SequenceCell::Number},
        {"delay", 6, SequenceCell::Number},  {"count", 7, SequenceCell::Number},
        {"name", 8, SequenceCell::Text},     {"mode", 9, SequenceCell::PopUp},
        {"filter", 10, SequenceCell::PopUp},
};

// Null for an identifier that is not in the list; reloadTable then leaves that column alone.
const SequenceColumn *sequenceColumn(const QString &identifier)
{
    for (const SequenceColumn &column : sequenceColumns)
        if (identifier == QLatin1String(column.identifier))
            return &column;
    return nullptr;
}

QString sequenceColumnIdentifier(const QTableWidget *table, int column)
{
    const QTableWidgetItem *header = table->horizontalHeaderItem(column);
    return header ? header->data(Qt::UserRole).toString() : QString();
}

// The text a number field shows: the shortest that reads back as the same double.
QString sequenceFieldNumber(double value)
{
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room and its error code needs no check.
    char buffer[64];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

// Tells the panel which of the table's fields is being edited, so a save takes its pending text.
class SequenceFieldWatcher : public QObject
{
public:
    SequenceFieldWatcher(ImagerAgentController &panel, QObject *parent)
        : QObject(parent)
        , m_panel(panel)
    {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::FocusIn)
            m_panel.controlTextDidBeginEditing(watched);
        // The base class returns false, so the field still receives its focus event after the
        // panel has been told.
        return QObject::eventFilter(watched, event);
    }

private:
    ImagerAgentController &m_panel;
};

// The stored table when it has the shape of one: exactly 16 rows of texts.
std::optional<QList<QStringList>> storedSequence(const QVariant &stored)
{
    if (stored.typeId() != QMetaType::QVariantList && stored.typeId() != QMetaType::QStringList)
        return std::nullopt;
    const QVariantList rows = stored.toList();
    // Another row count rejects the whole table, and loadSequence falls back to the template.
    if (rows.size() != ImagerAgentController::SEQUENCE_SIZE)
        return std::nullopt;
    QList<QStringList> sequence;
    for (const QVariant &row : rows) {
        // A row may be a string list or a generic list holding only strings; both end up as the
        // same QStringList.
        if (row.typeId() == QMetaType::QStringList) {
            sequence.append(row.toStringList());
            continue;
        }
        if (row.typeId() != QMetaType::QVariantList)
            return std::nullopt;
        QStringList texts;
        for (const QVariant &value : row.toList()) {
            // One value that is not a text rejects the whole table, not just its row.
            if (value.typeId() != QMetaType::QString)
                return std::nullopt;
            texts.append(value.toString());
        }
        sequence.append(texts);
    }
    return sequence;
}

} // namespace

SequenceEditor::SequenceEditor(ImagerAgentController &panel)
    : p(panel)
{}

void SequenceEditor::loadSequence()
{
    // For example, a stored row of 9 texts gets the template's values 9 and 10, "keep" and "keep",
    // so its mode and filter stay unchanged. Longer rows are not cut.
    const QStringList &batchTemplate = sequencetexts::BATCH_TEMPLATE;
    if (std::optional<QList<QStringList>> stored = storedSequence(defaults().object(QStringLiteral("sequence4")))) {
        // Rows stored by an older table lack the last columns: they take the template's values.
        for (QStringList &row : *stored)
            for (qsizetype i = row.size(); i < batchTemplate.size(); ++i)
                row.append(batchTemplate[i]);
        p.sequence = *stored;
    } else {
        // Template rows have no "on" in the first place, so no batch is in the run list until the
        // user enables one.
        p.sequence.clear();
        for (int i = 0; i < ImagerAgentController::SEQUENCE_SIZE; ++i)
            p.sequence.append(batchTemplate);
    }
}

// Reads the settings afresh on each opening, so edits that were never built are dropped.
void SequenceEditor::showSequencePanel()
{
    loadSequence();
    reloadTable();
    // The cells have just been refilled, so a field remembered from before must not be written
    // back as a pending edit by buildSequence.
    p.lastField = nullptr;
    if (p.sequenceRepeatCountField)
        p.sequenceRepeatCountField->setText(
                QString::number(defaults().integerDefault(QStringLiteral("sequenceRepeatCount"), 1)));
    if (p.sequenceParkMountButton)
        p.sequenceParkMountButton->setChecked(defaults().boolDefault(QStringLiteral("sequenceParkMount"), false));
    p.openSheet(p.sequencePanel);
}

void SequenceEditor::ensureColumns()
{
    QTableWidget *table = p.sequenceTableView;
    if (!table || table->columnCount() > 0)
        return;
    // A table without its form's columns gets the standard ones.
    table->setColumnCount(static_cast<int>(std::size(sequenceColumns)));
    for (int column = 0; column < table->columnCount(); ++column) {
        const QString identifier = QLatin1String(sequenceColumns[column].identifier);
        auto *header = new QTableWidgetItem(identifier);
        // reloadTable looks columns up by this role and ignores the visible header text; without
        // it the column would stay without cells.
        header->setData(Qt::UserRole, identifier);
        table->setHorizontalHeaderItem(column, header);
    }
}

// The identifiers covered here are the PopUp columns of sequenceColumns. A new pop-up column needs
// a branch here too, or fillCell leaves its pop-up empty and disabled.
QComboBox *SequenceEditor::panelPopUp(const QString &identifier) const
{
    if (identifier == QLatin1String("iso"))
        return p.isoPopUp;
    if (identifier == QLatin1String("aperture"))
        return p.aperturePopUp;
    if (identifier == QLatin1String("shutter"))
        return p.shutterPopUp;
    if (identifier == QLatin1String("mode"))
        return p.modePopUp;
    if (identifier == QLatin1String("filter"))
        return p.filterPopUp;
    return nullptr;
}

QWidget *SequenceEditor::makeCell(const QString &identifier, int index, int kind)
{
    QObject *panel = &p;
    switch (static_cast<SequenceCell>(kind)) {
    case SequenceCell::Check: {
        auto *cell = new ButtonTableCellView;
        auto *box = new QCheckBox(cell);
        box->setProperty("tag", index);
        cell->button = box;
        auto *layout = new QHBoxLayout(cell);
        layout->setContentsMargins(4, 0, 4, 0);
        layout->addWidget(box, 0, Qt::AlignCenter);
        // clicked comes from the user and not from setChecked, so filling the cell does not write
        // back into the row. The panel is the context object, which ends the connection when the
        // panel is destroyed.
        QObject::connect(box, &QAbstractButton::clicked, panel, [this, box] { p.sequenceFieldAction(box); });
        return cell;
    }
    case SequenceCell::PopUp: {
        auto *cell = new PopUpTableCellView;
        auto *popUp = new QComboBox(cell);
        popUp->setProperty("tag", index);
        popUp->setObjectName(identifier);
        cell->popUp = popUp;
        auto *layout = new QHBoxLayout(cell);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(popUp);
        // activated is sent only for a choice by the user; clearing and refilling the list in
        // fillCell therefore leaves the stored value alone.
        QObject::connect(popUp, &QComboBox::activated, panel, [this, popUp] { p.sequenceFieldAction(popUp); });
        return cell;
    }
    case SequenceCell::Number:
    case SequenceCell::Text: {
        auto *field = new QLineEdit;
        field->setProperty("tag", index);
        field->setObjectName(identifier);
        // The validator also serves as a mark: sequenceFieldAction treats a field that has one as
        // a number and a field without one as plain text.
        if (static_cast<SequenceCell>(kind) == SequenceCell::Number) {
            // The number formatter: C-locale decimals, so a field reads the same everywhere.
            auto *validator = new QDoubleValidator(field);
            validator->setLocale(QLocale::c());
            field->setValidator(validator);
        }
        // One watcher serves all the fields. The panel owns it, and the QPointer turns null if it
        // is destroyed.
        if (!m_watcher)
            m_watcher = new SequenceFieldWatcher(p, &p);
        field->installEventFilter(m_watcher);
        QObject::connect(field, &QLineEdit::editingFinished, panel, [this, field] { p.sequenceFieldAction(field); });
        return field;
    }
    }
    return nullptr;
}

// Draws one value without changing the row. A row too short for the index shows as an empty value.
void SequenceEditor::fillCell(QWidget *cell, const QString &identifier, int index, const QStringList &values)
{
    const QString value = index < values.size() ? values[index] : QString();
    if (auto *field = qobject_cast<QLineEdit *>(cell)) {
        // Empty stays empty instead of turning into 0, because an empty value means the batch
        // leaves that setting out. Other numbers are shown in their shortest form, so a stored
        // "2.0" appears as "2"; a text that is no number appears as "0".
        if (value.isEmpty() || identifier == QLatin1String("name"))
            field->setText(value);
        else
            field->setText(sequenceFieldNumber(sequencetexts::parseNumber(value).value_or(0)));
        return;
    }
    if (auto *buttonCell = qobject_cast<ButtonTableCellView *>(cell)) {
        if (buttonCell->button)
            buttonCell->button->setChecked(value == QLatin1String("on"));
        return;
    }
    auto *popUpCell = qobject_cast<PopUpTableCellView *>(cell);
    if (!popUpCell || !popUpCell->popUp)
        return;
    QComboBox *popUp = popUpCell->popUp;
    // The choices follow what the bound camera offers now; "keep" only while its pop-up is usable.
    popUp->clear();
    const QComboBox *source = panelPopUp(identifier);
    if (source && source->isEnabled()) {
        // "keep" comes first and is the value that the batch text skips, leaving the setting as it
        // is.
        popUp->addItem(QStringLiteral("keep"));
        for (int i = 0; i < source->count(); ++i)
            popUp->addItem(source->itemText(i));
        popUp->setEnabled(true);
    } else {
        popUp->setEnabled(false);
    }
    // findText gives -1 for a value that is not offered, which leaves the pop-up without a
    // selection. The row keeps its text, so the value shows again once the camera offers it and
    // the cell is refilled.
    popUp->setCurrentIndex(popUp->findText(value, Qt::MatchExactly));
}

void SequenceEditor::reloadTable(int row)
{
    QTableWidget *table = p.sequenceTableView;
    if (!table)
        return;
    ensureColumns();
    if (table->rowCount() != p.sequence.size())
        table->setRowCount(static_cast<int>(p.sequence.size()));
    const int first = row < 0 ? 0 : row;
    // A row past the end makes last smaller than first, so nothing is drawn: with 16 rows, row 20
    // gives first 20 and last 15.
    const int last = row < 0 ? static_cast<int>(p.sequence.size()) - 1 : std::min(row, int(p.sequence.size()) - 1);
    for (int r = first; r <= last; ++r)
        for (int column = 0; column < table->columnCount(); ++column) {
            const QString identifier = sequenceColumnIdentifier(table, column);
            const SequenceColumn *found = sequenceColumn(identifier);
            if (!found)
                continue;
            QWidget *cell = table->cellWidget(r, column);
            // A cell is kept while it belongs to the same column identifier, so a reload only
            // changes its contents. Otherwise setCellWidget hands the new cell to the table, which
            // deletes the one it replaces.
            if (!cell || cell->property("sequenceCell").toString() != identifier) {
                cell = makeCell(identifier, found->index, static_cast<int>(found->cell));
                cell->setProperty("sequenceCell", identifier);
                table->setCellWidget(r, column, cell);
            }
            fillCell(cell, identifier, found->index, p.sequence[r]);
        }
}

int SequenceEditor::rowOf(const QObject *sender) const
{
    return tableRowOf(p.sequenceTableView, sender);
}

// Writes the control's present value into p.sequence only; the settings and the agent get it in
// buildSequence.
void SequenceEditor::sequenceFieldAction(QObject *sender)
{
    const int row = rowOf(sender);
    if (row < 0 || row >= p.sequence.size())
        return;
    bool tagged = false;
    const int tag = sender->property("tag").toInt(&tagged);
    // Without this check a control lacking a tag would read as 0 and overwrite the row's "enabled"
    // text.
    if (!tagged || tag < 0)
        return;
    QStringList &values = p.sequence[row];
    // Pads a short row so the index exists: tag 7 in a row of 5 texts grows it to 8.
    while (values.size() <= tag)
        values.append(QString());
    if (auto *popUp = qobject_cast<QComboBox *>(sender)) {
        values[tag] = popUp->currentIndex() >= 0 ? popUp->currentText() : QStringLiteral("keep");
    } else if (auto *button = qobject_cast<QAbstractButton *>(sender)) {
        // "on" is the exact text that the run list and fillCell compare with; unchecked is the
        // empty text, which adds no entry to the batch.
        values[tag] = button->isChecked() ? QStringLiteral("on") : QString();
    } else if (auto *field = qobject_cast<QLineEdit *>(sender)) {
        if (!field->validator())
            values[tag] = field->text();
        else if (field->text().isEmpty())
            values[tag] = QString();
        else
            values[tag] = sequencetexts::numberText(leadingDouble(field->text()));
    }
}

void SequenceEditor::buildSequence()
{
    // A start from the window without the sheet ever opened uses the stored table.
    if (p.sequence.isEmpty())
        loadSequence();
    // Takes text that was typed but not yet committed, and must come before the rows are stored. A
    // field outside the table has no row there, so the call then changes nothing.
    if (p.lastField)
        sequenceFieldAction(p.lastField);
    QVariantList stored;
    for (const QStringList &row : std::as_const(p.sequence))
        stored.append(QVariant(row));
    defaults().setObject(QStringLiteral("sequence4"), stored);
    defaults().setObject(QStringLiteral("sequenceRepeatCount"),
                         p.sequenceRepeatCountField ? leadingInteger(p.sequenceRepeatCountField->text()) : 1);
    defaults().setObject(QStringLiteral("sequenceParkMount"),
                         p.sequenceParkMountButton && p.sequenceParkMountButton->isChecked());
    // The table is already stored at this point, so it is kept even when the agent does not have
    // the property.
    if (p.agentProperty(editorSequenceProperty))
        sendSequence();
    if (p.startSequenceButton)
        p.startSequenceButton->setChecked(false);
    if (p.sequencePanel)
        p.sequencePanel->hide();
}

sequencetexts::PanelChoices SequenceEditor::panelChoices() const
{
    sequencetexts::PanelChoices choices;
    if (p.imagePrefixField)
        choices.prefix = p.imagePrefixField->text();
    // No selection gives nullopt and not an empty text, so the file name omits that part instead
    // of gaining a bare underscore.
    const auto selected = [](const QComboBox *popUp) -> std::optional<QString> {
        if (!popUp || popUp->currentIndex() < 0)
            return std::nullopt;
        return popUp->currentText();
    };
    choices.frameType = selected(p.frameTypePopUp);
    choices.mode = selected(p.modePopUp);
    // The mode and the filter enter the file name only while their pop-ups are enabled, so the
    // flags travel along with the titles.
    choices.modeEnabled = p.modePopUp && p.modePopUp->isEnabled();
    choices.filter = selected(p.filterPopUp);
    choices.filterEnabled = p.filterPopUp && p.filterPopUp->isEnabled();
    choices.bulb = p.isBulbExposure();
    // Used in the name only for a bulb exposure. With prefix "M31", frame type "Light", 30 seconds
    // and no mode or filter, the first batch is named "M31_Light_30s_XXX", unless its row says
    // otherwise.
    choices.exposure = p.capture().exposureValue();
    const SettingsStore &settings = defaults();
    choices.encodeFrameType = settings.boolDefault(QStringLiteral("encodeFrameType"), true);
    choices.encodeMode = settings.boolDefault(QStringLiteral("encodeMode"), true);
    choices.encodeDuration = settings.boolDefault(QStringLiteral("encodeDuration"), true);
    choices.encodeFilter = settings.boolDefault(QStringLiteral("encodeFilter"), true);
    choices.repeatCount = p.sequenceRepeatCountField ? leadingInteger(p.sequenceRepeatCountField->text()) : 1;
    choices.park = p.sequenceParkMountButton && p.sequenceParkMountButton->isChecked();
    return choices;
}

void SequenceEditor::sendSequence()
{
    // Holding the shared pointer keeps the property, and with it the item list referred to below,
    // alive until the last text is sent.
    const std::shared_ptr<Property> property = p.agentProperty(editorSequenceProperty);
    VELNOR *velnor = p.velnor();
    if (!property || !velnor)
        return;
    // All rows are built in one call, disabled ones included, because name parts carry over from
    // each row to the next.
    const sequencetexts::Texts texts = sequencetexts::build(p.sequence, panelChoices());
    const QStringList &items = property->itemNames;
    // Batch n goes to the item at position n; an agent with fewer places gets those it has, and
    // the run list never lands in a batch's place.
    int accepted = 0;
    for (int row = 0; row < texts.batches.size(); ++row) {
        // Row 0 is batch 1 and goes to position 1; position 0 is never used for a batch. With
        // "SEQUENCE" at position 0 and 5 items in all, batches 1 to 4 are sent and the other 12
        // are skipped.
        const qsizetype position = row + 1;
        if (position >= items.size() || items[position] == editorRunListItem)
            continue;
        velnor->changeTexts(property, {{items[position], texts.batches[row]}});
        ++accepted;
    }
    // Goes last because it refers to the batches by number. Rows 1 and 3 enabled, 2 repetitions
    // and parking give "1;3;1;3;park;".
    if (items.contains(editorRunListItem))
        velnor->changeTexts(property, {{editorRunListItem, texts.runList}});
    if (accepted < texts.batches.size())
        velnor->logMessage(QStringLiteral("The agent accepts only %1 batches").arg(accepted), systemRedColor());
}
