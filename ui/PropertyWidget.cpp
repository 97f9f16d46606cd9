// PropertyWidget: the header at construction, and the rows that buildWidget makes per item type.

#include "ui/PropertyWidget.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "contract/GuiderNames.h"
#include "ui/Controls.h"
#include "ui/Fields.h"
#include "ui/GraphView.h"
#include "ui/Images.h"
#include "ui/PropertiesView.h"
#include "ui/SkyMap.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace {

// Rows hang from the top: row r has its controls at y(r) = h - 60 - 25 r.
double rowY(double height, int row)
{
    // Rows are counted from 0. A writable property with two items is 120 high, so its rows lie at
    // y 60 and 35, and the lowest 30 points stay free for Set and Reset.
    return height - 60 - 25.0 * row;
}

// Columns of a switch or light property: long labels get one column in the control panel and
// two on the dashboard; short ones share rows three at a time.
int columnCount(qsizetype count, qsizetype longestLabel, const QWidget *superview)
{
    // The result is a divisor in buildWidget, so it must not be 0. An empty property gets three
    // columns and no lines.
    if (count == 0)
        return 3;
    if (count == 1)
        return 1;
    const bool onDashboard = qobject_cast<const DashboardView *>(superview) != nullptr;
    // A widget without a parent is laid out as if it were in the control panel.
    const bool inControlPanel = !superview || qobject_cast<const ControlPanelView *>(superview);
    // Very long labels need the full width. Outside the control panel this holds only below 20
    // items: 25 items with 30-character labels on the dashboard go on to the next test and get two
    // columns.
    if (longestLabel >= 27 && (count < 20 || inControlPanel))
        return 1;
    // Two items share one line even when their labels are short, unless the test above has already
    // given each a line of its own.
    if ((longestLabel >= 14 && (count < 40 || onDashboard)) || count == 2)
        return 2;
    return 3;
}

void setElidedText(QLabel *label, const QString &text, Qt::TextElideMode mode)
{
    // The tool tip keeps the whole text, because the label may show only part of it.
    label->setToolTip(text);
    // The text is cut to the label's present width, so the label needs its geometry before this
    // call, and a later resize does not cut it anew.
    label->setText(label->fontMetrics().elidedText(text, mode, label->width()));
}

QLineEdit *plainField(QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    return field;
}

// A field that shows a bus value only: no frame, no editing, transparent.
void makeReadOnly(QLineEdit *field, bool bordered)
{
    field->setReadOnly(true);
    // Number values keep their frame, while read-only texts and the file name of a BLOB go without
    // one.
    field->setFrame(bordered);
    field->setFocusPolicy(Qt::NoFocus);
    setFieldBackground(field, Qt::transparent);
}

} // namespace

// The two views decide the role of the buttons. With a dashboardView, button1 pins a copy there;
// without one the widget counts as being on the dashboard itself, where button1 folds it and
// button2 removes it. No property is attached yet, so actions that need one return early until
// buildWidget has run.
PropertyWidget::PropertyWidget(PropertiesView *propertiesView, VELNOR *velnor, const QString &name,
                               PropertiesView *dashboardView)
    : stateIcon(new ImageView(this))
    , titleField(new QLabel(this))
    , button1(new QToolButton(this))
    , button2(new QToolButton(this))
    , propertiesView(propertiesView)
    , dashboardView(dashboardView)
    , velnor(velnor)
    , name(name)
    , m_fillColor(QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.2f))
{
    resize(fullWidth, fullHeight);
    stateIcon->setPixmap(QPixmap::fromImage(statusNoneImage()));
    stateIcon->setAlignment(Qt::AlignCenter);
    titleField->setTextFormat(Qt::PlainText);
    for (QToolButton *button : {button1, button2}) {
        button->setAutoRaise(true);
        // Both buttons start disabled, and only those that have a role here are enabled below.
        button->setEnabled(false);
        button->setIconSize(QSize(14, 14));
    }
    // The header is placed before the title is set, since eliding measures the title's width, here
    // 320.
    placeHeader();
    setElidedText(titleField, name, Qt::ElideRight);

    // A widget may come without a workspace, and then it gets no icons.
    const bool showButtons = propertiesView && propertiesView->showButtons;
    if (dashboardView) {
        if (showButtons) {
            button1->setIcon(pinIcon());
            button1->setToolTip(tr("Pin to the dashboard"));
            button1->setEnabled(true);
        }
        connect(button1, &QToolButton::clicked, this, [this] { pinAction(); });
    } else {
        // The fold button: on means unfolded.
        button1->setCheckable(true);
        if (showButtons) {
            const auto arrow = [this](bool unfolded) {
                button1->setArrowType(unfolded ? Qt::DownArrow : Qt::RightArrow);
            };
            // No toggled signal is sent for the initial unchecked state, so the first arrow is set
            // by hand.
            arrow(false);
            // toggled also follows setChecked, so the arrow turns when buildWidget unfolds the
            // widget from code.
            connect(button1, &QToolButton::toggled, this, arrow);
            button2->setIcon(unpinIcon());
            button2->setToolTip(tr("Remove from the dashboard"));
            button2->setEnabled(true);
        }
        // clicked comes from the user only, so setChecked in buildWidget turns the arrow without
        // running collapseAction.
        connect(button1, &QToolButton::clicked, this, [this] { collapseAction(); });
        connect(button2, &QToolButton::clicked, this, [this] { unpinAction(); });
    }
}

// The class header only declares SkyMap, and unique_ptr needs the complete type to delete it. The
// destructor therefore has to be defined here, where SkyMap.h is included.
PropertyWidget::~PropertyWidget() = default;

QString PropertyWidget::widgetName(const Property &property)
{
    return property.name + QStringLiteral(" @ ") + property.device->name;
}

QRect PropertyWidget::frame(double x, double y, double width, double height) const
{
    // Qt wants the top edge, measured downwards. In a box 120 high, a button at y 5 with height 20
    // gets top 95 and ends 5 above the bottom. The result depends on fullHeight, which must be
    // final before a row is placed.
    return QRect(qRound(x), qRound(fullHeight - y - height), qRound(width), qRound(height));
}

void PropertyWidget::placeHeader()
{
    // fullHeight cancels out in frame(), so the icon's top is 14 and the title's 15 at any height.
    // The title ends at 35, which is defaultHeight, and so the header fits exactly into a folded
    // widget.
    stateIcon->setGeometry(frame(2, fullHeight - 34, 18, 20));
    titleField->setGeometry(frame(20, fullHeight - 35, fullWidth - 80, 20));
    button2->setGeometry(frame(fullWidth - 53, fullHeight - 33, 18, 18));
    button1->setGeometry(frame(fullWidth - 33, fullHeight - 33, 18, 18));
}

bool PropertyWidget::isHeader(const QWidget *child) const
{
    // Whatever is not listed here counts as a row: clearRows deletes it and collapseAction hides
    // it. A new header control has to be added to this test.
    return child == stateIcon || child == titleField || child == button1 || child == button2;
}

void PropertyWidget::setFillColor(const QColor &color)
{
    m_fillColor = color;
    update();
}

void PropertyWidget::setFillAlpha(double alpha)
{
    // Only the alpha changes, and the colour last given to setFillColor stays. The range is 0 to
    // 1.
    m_fillColor.setAlphaF(float(alpha));
    update();
}

void PropertyWidget::paintEvent(QPaintEvent *)
{
    // The base class is not called, so a frame style set on this QFrame would not be drawn.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fillColor);
    painter.drawRoundedRect(QRectF(rect()), 5, 5);
}

void PropertyWidget::clearRows()
{
    // A rebuild starts from the header alone, so no control is ever stacked over an old one.
    m_map.reset();
    m_blobLoads.clear();
    // findChildren returns a list of its own, so children can be detached while the loop runs.
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (isHeader(child))
            continue;
        child->hide();
        // deleteLater frees the control only when the event loop runs again, which also allows a
        // rebuild from within one of its signals. Detaching it now keeps it out of the loop at the
        // end of buildWidget, which would otherwise show it again.
        child->setParent(nullptr);
        child->deleteLater();
    }
    // These maps hold plain pointers, which would dangle once the old controls are deleted.
    values.clear();
    targets.clear();
    // The guarded pointers below turn null by themselves only when the objects are really deleted,
    // which is later. They are reset here so that the new build does not meet the old controls.
    textField = nullptr;
    button3 = nullptr;
    // buildReadOnlyBLOB creates a check box only while this is null, so without the reset a
    // rebuilt widget would have none.
    transferBox = nullptr;
    graphView = nullptr;
    entryNameLabel = nullptr;
    variableSize = false;
}

QLabel *PropertyWidget::addCaption(const QString &text, double y)
{
    auto *caption = new QLabel(text + QLatin1Char(':'), this);
    caption->setGeometry(frame(5, y, 180, 20));
    return caption;
}

QPushButton *PropertyWidget::addButton(const QString &title, double x, double y, double width)
{
    auto *button = new QPushButton(title, this);
    button->setGeometry(frame(x, y, width, 20));
    // Push buttons inside a QDialog are auto-default unless told otherwise, and Enter in a field
    // could then press one of them.
    button->setAutoDefault(false);
    return button;
}

void PropertyWidget::addSetAndReset()
{
    // Both buttons lie at y 5 to 25, within the 30 points that buildWidget adds for a writable
    // property.
    connect(addButton(tr("Reset"), 280, 5, 50), &QPushButton::clicked, this, [this] { resetAction(); });
    connect(addButton(tr("Set"), 335, 5, 50), &QPushButton::clicked, this, [this] { setAction(); });
}

void PropertyWidget::buildWidget(const std::shared_ptr<Property> &newProperty)
{
    // The old rows go first, even when there is no new property; a null property leaves just the
    // header. After that the order is fixed: the height is settled, then the header is placed,
    // then the rows, because each frame() depends on the height.
    clearRows();
    property = newProperty;
    if (!property)
        return;
    const int type = property->type();
    const bool writable = !property->isReadOnly();
    const qsizetype n = property->itemNames.size();
    // Room for the line with Set and Reset, which a read-only property does not have.
    const int extra = writable ? 30 : 0;
    const bool textOrNumber = type == VELNOR_TYPE_TEXT || type == VELNOR_TYPE_NUMBER;
    const bool hasScript = property->itemNames.contains(QStringLiteral("SCRIPT"));
    // Without a map the coordinates are shown like those of any other number property.
    const bool withMap =
            textOrNumber && property->name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES") && bool(skyMapFactory());

    int columns = 1;
    if (type == VELNOR_TYPE_SWITCH || type == VELNOR_TYPE_LIGHT) {
        qsizetype longest = 0;
        for (const std::shared_ptr<Item> &item : std::as_const(property->items))
            longest = std::max(longest, item->description().size());
        // The parent decides between the dashboard and the control panel layout, so the widget
        // must be put into its workspace before it is built, as pinAction does.
        columns = columnCount(n, longest, parentWidget());
        // The division is done in double so that a started line counts in full: 7 short switches
        // in 3 columns need 3 lines, hence 3 * 25 + 40 = 115.
        fullHeight = int(std::ceil(double(n) / columns)) * 25 + 40;
    } else if (type == VELNOR_TYPE_BLOB) {
        // 95 is one row with Set and Reset, 25 + 40 + 30. The 365 of a read-only BLOB holds the
        // file name and Save, the image from 25 to 300, the check box from 303 to 323 and the
        // header.
        fullHeight = writable ? 95 : 365;
        variableSize = true;
    } else if (withMap) {
        // The map part takes 320 points below the rows. With two writable items the box is 440
        // high and the lower row sits at y 355, just above the map, whose area ends at 345.
        fullHeight = int(n) * 25 + 40 + extra + 320;
        variableSize = true;
    } else if (textOrNumber && property->name == QLatin1String(velnor::contract::kGuiderStats)) {
        // However many items there are, a read-only property has its lowest row at y 195 with
        // these 190 points, and the graph ends at 185.
        fullHeight = int(n) * 25 + 40 + extra + 190;
        variableSize = true;
    } else if (textOrNumber && hasScript) {
        // The script field is 195 high, one row's 20 plus these 175. Rows after it do not move
        // down, so the layout fits a SCRIPT that is the last item.
        fullHeight = int(n) * 25 + 40 + extra + 175;
        variableSize = true;
    } else {
        fullHeight = int(n) * 25 + 40 + extra;
    }

    resize(fullWidth, fullHeight);
    placeHeader();
    stateIcon->setPixmap(QPixmap::fromImage(property->stateImage()));
    setElidedText(titleField, property->description() + QStringLiteral(" @ ") + property->device->name, Qt::ElideRight);
    // A pin button is not checkable and ignores this. The fold button turns its arrow down, since
    // a fresh build is always unfolded.
    button1->setChecked(true);
    button1->setEnabled(true);

    int row = 0;
    // itemNames gives the order of the rows. A name without an item is skipped and uses up no row.
    for (const QString &itemName : std::as_const(property->itemNames)) {
        const std::shared_ptr<Item> item = property->items.value(itemName);
        if (!item)
            continue;
        if (std::dynamic_pointer_cast<TextItem>(item)) {
            buildTextItem(itemName, row, writable);
        } else if (std::dynamic_pointer_cast<NumberItem>(item)) {
            buildNumberItem(itemName, row, writable);
            // The row test makes sure that the map, and likewise the graph below, is built once
            // and not for each item.
            if (row == 0 && writable && withMap)
                buildSkyMap();
            if (row == 0 && property->name == QLatin1String(velnor::contract::kGuiderStats))
                buildGraph();
        } else if (const auto s = std::dynamic_pointer_cast<SwitchItem>(item)) {
            // In a one-of-many property the switch that is on cannot be clicked, because that
            // would leave none on. The user switches it off by choosing another one.
            const bool enabled = writable && !(s->value() && property->property->rule == VELNOR_RULE_ONE_OF_MANY);
            buildSwitchItem(itemName, row, columns, enabled);
        } else if (std::dynamic_pointer_cast<LightItem>(item)) {
            buildLightItem(itemName, row, columns);
        } else if (std::dynamic_pointer_cast<BLOBItem>(item)) {
            if (writable)
                buildWritableBLOB(itemName, row);
            else
                buildReadOnlyBLOB(itemName);
        }
        ++row;
    }
    // Children added to a widget that is already visible stay hidden until they are shown
    // explicitly.
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        child->show();
}

void PropertyWidget::buildTextItem(const QString &itemName, int row, bool writable)
{
    const auto item = property->item<TextItem>(itemName);
    const double y = rowY(fullHeight, row);
    const bool script = itemName == QLatin1String("SCRIPT");
    // A script fills the whole width, which leaves no place for a caption.
    if (!script)
        addCaption(item->description(), y);

    QWidget *field = nullptr;
    if (script) {
        auto *edit = new QPlainTextEdit(this);
        // The field starts at the top of its row and reaches 175 points below it. For a single
        // writable item the box is 270 high and y is 210, so the field covers 35 to 230 and stays
        // clear of Set.
        edit->setGeometry(frame(5, y - 175, 379, 195));
        edit->setReadOnly(!writable);
        // QPlainTextEdit has no signal for user edits alone: textChanged is also sent when code
        // changes the text.
        connect(edit, &QPlainTextEdit::textChanged, this, [this, edit] { controlTextDidChange(edit); });
        field = edit;
    } else {
        QLineEdit *edit = plainField(this);
        const bool chooser = itemName == QLatin1String("DIR") || itemName == QLatin1String("PATH");
        // A chooser's field ends at 355 to leave room for the button from 360 to 385, where the
        // other fields end.
        edit->setGeometry(frame(180, y, chooser ? 175 : 205, 20));
        if (itemName == QLatin1String("PASSWORD"))
            edit->setEchoMode(QLineEdit::Password);
        if (chooser) {
            // folderAction and pathAction deliver the chosen path into this field.
            textField = edit;
            QPushButton *choose = addButton(QStringLiteral("..."), 360, y, 25);
            if (itemName == QLatin1String("DIR"))
                connect(choose, &QPushButton::clicked, this, [this] { folderAction(); });
            else
                connect(choose, &QPushButton::clicked, this, [this] { pathAction(); });
        }
        if (!writable)
            makeReadOnly(edit, false);
        // textEdited reports only what the user types, so setting a bus value from code does not
        // mark the field.
        connect(edit, &QLineEdit::textEdited, this, [this, edit] { controlTextDidChange(edit); });
        field = edit;
    }
    // The first text is set before the field is entered in `values`. controlTextDidChange looks
    // fields up there, so it cannot take this bus value for an edit.
    setFieldText(field, item->value());
    setFieldBackground(field, writable ? textBackgroundColor() : QColor(Qt::transparent));
    values.insert(itemName, field);
    // Set and Reset serve the whole property, so the first row alone adds them.
    if (writable && row == 0)
        addSetAndReset();
}

void PropertyWidget::buildNumberItem(const QString &itemName, int row, bool writable)
{
    const auto item = property->item<NumberItem>(itemName);
    const double y = rowY(fullHeight, row);
    const QString format = item->format();
    addCaption(item->description(), y);

    QLineEdit *value = plainField(this);
    // A writable number has its value at 180 and the editable target at 285. Without a target the
    // value moves into the right column.
    value->setGeometry(frame(writable ? 180 : 285, y, 100, 20));
    value->setAlignment(Qt::AlignRight);
    makeReadOnly(value, true);
    value->setText(numberText(format, item->value()));
    values.insert(itemName, value);
    // A read-only number gets no entry in `targets`, and setAction and resetAction pass over items
    // without one.
    if (!writable)
        return;

    QLineEdit *target = plainField(this);
    target->setGeometry(frame(285, y, 100, 20));
    target->setAlignment(Qt::AlignRight);
    // With a format the text need not be a plain decimal number, so no validator restricts it;
    // setAction passes the format to fieldNumber along with the text.
    if (format.isEmpty()) {
        // The plain number form: floats, at most six fraction digits.
        auto *validator = new QDoubleValidator(target);
        validator->setNotation(QDoubleValidator::StandardNotation);
        validator->setDecimals(6);
        target->setValidator(validator);
    }
    // The field starts from the item's target, while resetAction later fills it from the item's
    // value.
    target->setText(numberText(format, item->target()));
    setFieldBackground(target, textBackgroundColor());
    connect(target, &QLineEdit::textEdited, this, [this, target] { controlTextDidChange(target); });
    targets.insert(itemName, target);
    if (row == 0)
        addSetAndReset();
}

void PropertyWidget::buildSwitchItem(const QString &itemName, int row, int columns, bool enabled)
{
    const auto item = property->item<SwitchItem>(itemName);
    QRect place;
    switch (columns) {
    case 3: place = frame(5 + 127 * (row % 3), fullHeight - 60 - 25 * (row / 3), 126, 20); break;
    case 2: place = frame(5 + 191 * (row % 2), fullHeight - 60 - 25 * (row / 2), 189, 20); break;
    default: place = frame(5, rowY(fullHeight, row), 380, 20); break;
    }
    auto *button = new ToolbarButton(item->description(), this);
    button->setGeometry(place);
    button->setCheckable(true);
    button->setChecked(item->value());
    button->setEnabled(enabled);
    button->setLeftAligned(true);
    button->setIcon(QIcon(QPixmap::fromImage(statusNoneImage())));
    button->setIconSize(QSize(14, 14));
    button->setTag(1);
    button->setAutoDefault(false);
    // clicked is not sent by setChecked, so showing a bus state sends nothing back. By the time it
    // arrives the button already has its new state, which switchAction reads.
    connect(button, &QAbstractButton::clicked, this, [this, button] { switchAction(button); });
    values.insert(itemName, button);
}

void PropertyWidget::buildLightItem(const QString &itemName, int row, int columns)
{
    const auto item = property->item<LightItem>(itemName);
    double imageX = 2, labelX = 25, labelWidth = 350;
    int line = row;
    if (columns == 3) {
        // The same split of the item number as for switches. In three columns a label ends at 252
        // at the latest in the first column, just before the next image at 256.
        imageX = 2 + 127 * (row % 3);
        labelX = 25 + 127 * (row % 3);
        labelWidth = 100;
        line = row / 3;
    } else if (columns == 2) {
        imageX = 2 + 190 * (row % 2);
        labelX = 25 + 190 * (row % 2);
        labelWidth = 165;
        line = row / 2;
    }
    auto *image = new ImageView(this);
    image->setGeometry(frame(imageX, fullHeight - 60 - 25 * line, 18, 20));
    image->setAlignment(Qt::AlignCenter);
    image->setPixmap(QPixmap::fromImage(imageForState(item->value())));
    auto *label = new QLabel(this);
    label->setGeometry(frame(labelX, fullHeight - 61 - 25 * line, labelWidth, 20));
    setElidedText(label, item->description(), Qt::ElideRight);
    // The image is registered and not the label, since the image is what carries the light's
    // state.
    values.insert(itemName, image);
}

void PropertyWidget::buildReadOnlyBLOB(const QString &itemName)
{
    QLineEdit *fileName = plainField(this);
    fileName->setGeometry(frame(7, 0, 280, 20));
    makeReadOnly(fileName, false);
    QFont small = fileName->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    fileName->setFont(small);
    // In a read-only BLOB textField is only a display for the file name, with no chooser button to
    // fill it.
    textField = fileName;

    button3 = addButton(tr("Save"), 335, 5, 50);
    button3->setEnabled(false);
    connect(button3, &QPushButton::clicked, this, [this] { saveAction(); });

    // The transfer switch above the image, which gives up its top 25 points for it: the box
    // keeps its height. One switch for the whole property.
    if (!transferBox) {
        auto *receive = new QCheckBox(tr("Receive images"), this);
        receive->setGeometry(frame(7, 303, 250, 20));
        // The box shrinks to its text, so that a click in the empty space beside it does not
        // switch the transfer.
        receive->resize(std::min(receive->sizeHint().width(), 250), 20);
        receive->setToolTip(tr("Ask the devices for the contents of their BLOB properties; images can be large"));
        // clicked is used instead of toggled, so ticking the box from code is not reported as a
        // choice by the user.
        connect(receive, &QCheckBox::clicked, this, [this](bool on) { emit blobTransferToggled(on); });
        transferBox = receive;
    }

    auto *image = new ImageView(this);
    image->setGeometry(frame(5, 25, 379, 275));
    image->setAlignment(Qt::AlignCenter);
    image->setWordWrap(true);
    values.insert(itemName, image);
    // This comes after the image is in `values` and the check box exists, because both have to
    // show the setting.
    showBLOBTransfer(defaults().boolDefault(blobTransferKey(), false));
    loadBLOBImage(property->item<BLOBItem>(itemName), false);
}

void PropertyWidget::buildWritableBLOB(const QString &itemName, int row)
{
    const auto item = property->item<BLOBItem>(itemName);
    const double y = rowY(fullHeight, row);
    addCaption(item->description(), y);
    QLineEdit *path = plainField(this);
    path->setGeometry(frame(180, y, 175, 20));
    setFieldBackground(path, textBackgroundColor());
    connect(path, &QLineEdit::textEdited, this, [this, path] { controlTextDidChange(path); });
    textField = path;
    // sendBLOBFile and resetAction find the path field here by the item's name.
    values.insert(itemName, path);
    connect(addButton(QStringLiteral("..."), 360, y, 25), &QPushButton::clicked, this, [this] { pathAction(); });
    addSetAndReset();
}

void PropertyWidget::buildSkyMap()
{
    entryNameLabel = new QLabel(tr("No selection"), this);
    entryNameLabel->setGeometry(frame(7, 27, 377, 20));
    QFont small = entryNameLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    entryNameLabel->setFont(small);

    auto *scroll = new QScrollArea(this);
    scroll->setGeometry(frame(7, 55, 377, 290));
    // The factory is called without a test. buildWidget has made sure through withMap that there
    // is one.
    m_map = skyMapFactory()(scroll);
    // The view is larger than the 377 by 290 scroll area, which keeps the view's own size and
    // scrolls over it. The zoom actions start from this width.
    m_map->view()->resize(1024, 1024);
    // The scroll area takes ownership of the view, while m_map stays with this widget; clearRows
    // releases m_map before it removes the scroll area.
    scroll->setWidget(m_map->view());
    m_map->selectedWithEntry = [this](const std::optional<SkyMapEntry> &entry) {
        selectedWithEntry(entry);
    };
    m_map->addHistoryWithEntry = [this](const SkyMapEntry &entry) {
        addHistoryWithEntry(entry);
    };

    connect(addButton(QStringLiteral("+"), 5, 5, 25), &QPushButton::clicked, this, [this] { zoomInAction(); });
    connect(addButton(QStringLiteral("-"), 35, 5, 25), &QPushButton::clicked, this, [this] { zoomOutAction(); });
    connect(addButton(tr("Pos"), 65, 5, 50), &QPushButton::clicked, this, [this] { centerPositionAction(); });
    connect(addButton(tr("Sel"), 120, 5, 50), &QPushButton::clicked, this, [this] { centerSelectionAction(); });
    QLineEdit *search = plainField(this);
    search->setGeometry(frame(175, 5, 100, 20));
    search->setClearButtonEnabled(true);
    m_map->setObjectSearch(search);

    // The map's zoom, rotation and the mount's position once the widget has settled.
    QTimer::singleShot(100, this, [this] { updateMapPosition(true); });
}

void PropertyWidget::buildGraph()
{
    graphView = new GraphView(this);
    graphView->setGeometry(frame(7, 35, 377, 150));
    // The mode has to agree with the button that is checked below, because checking a button from
    // code does not run its action.
    graphView->mode = 0;
    graphView->update();
    connect(addButton(QStringLiteral("+"), 5, 5, 25), &QPushButton::clicked, this, [this] { zoomInAction(); });
    connect(addButton(QStringLiteral("-"), 35, 5, 25), &QPushButton::clicked, this, [this] { zoomOutAction(); });
    // The mode buttons are a group of their own: choosing one switches off only the other two.
    auto *modes = new QButtonGroup(graphView);
    modes->setExclusive(true);
    const auto modeButton = [&](const QString &title, double x, auto action) {
        QPushButton *button = addButton(title, x, 5, 50);
        button->setCheckable(true);
        modes->addButton(button);
        connect(button, &QPushButton::clicked, this, action);
        return button;
    };
    modeButton(tr("XY"), 65, [this] { xyAction(); })->setChecked(true);
    modeButton(tr("EQ"), 120, [this] { eqAction(); });
    modeButton(tr("Corr"), 175, [this] { corrAction(); });
    // This stands where Set is in other properties. For the guider statistics resetAction resets
    // the graph and touches no field.
    connect(addButton(tr("Reset"), 335, 5, 50), &QPushButton::clicked, this, [this] { resetAction(); });
}
