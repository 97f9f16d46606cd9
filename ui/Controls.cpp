/*
 * Implements the shared controls and the helpers that keep them in step with bus values. Slider
 * and ProgressIndicator map real numbers onto integer Qt widgets, while DoubleStepper holds its
 * real value itself. A number triple is filled by fillNumberControls, and later user actions go
 * through numberControlsAction, which aligns the controls and decides whether there is a value to
 * send. ToolbarButton does its own painting and makes a pending field edit finish before its click
 * is delivered.
 */
#include "ui/Controls.h"

#include "bus/Property.h"
#include "bus/Settings.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

int buttonTag(const QObject *button)
{
    // property() reaches a ToolbarButton's declared tag as well as a dynamic one on another
    // button; a missing tag gives an invalid variant, which converts to 0.
    return button ? button->property("tag").toInt() : 0;
}

Slider::Slider(QWidget *parent)
    : QSlider(parent)
{
    wire();
}

Slider::Slider(Qt::Orientation orientation, QWidget *parent)
    : QSlider(orientation, parent)
{
    wire();
}

void Slider::wire()
{
    // actionTriggered comes before the value moves: remember that the next change is the user's.
    connect(this, &QAbstractSlider::actionTriggered, this, [this] { m_userChange = sliderPosition() != value(); });
    // Values set by code trigger no slider action beforehand, so the flag is unset and action()
    // stays silent. This lets panels fill the slider from the bus without sending the value back.
    connect(this, &QAbstractSlider::valueChanged, this, [this] {
        if (!m_userChange)
            return;
        m_userChange = false;
        emit action();
    });
    connect(this, &QAbstractSlider::sliderPressed, this, [this] { m_tracking = true; });
    // Tracking is cleared before action() so that the handler sees the drag as finished and sends
    // the value.
    connect(this, &QAbstractSlider::sliderReleased, this, [this] {
        m_tracking = false;
        emit action();
    });
}

void Slider::setRange(double minimum, double maximum, double unit)
{
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || maximum < minimum)
        minimum = maximum = 0;
    // The integer slider holds at most a million units of the range.
    unit = std::isfinite(unit) && unit > 0 ? unit : 1;
    // For example, 0 to 10,000,000 in units of 1 is coarsened to units of 10, giving 1,000,000
    // positions.
    unit = std::max(unit, (maximum - minimum) / 1e6);
    m_unit = unit;
    m_origin = minimum;
    // Unit and origin are already set here, since the base call may move the value and its
    // listeners then convert with the new scale. The integer position is otherwise kept, so its
    // real value can change: set the value after the range.
    QSlider::setRange(0, static_cast<int>(std::llround((maximum - minimum) / unit)));
}

double Slider::doubleMinimum() const
{
    return m_origin + minimum() * m_unit;
}

double Slider::doubleMaximum() const
{
    return m_origin + maximum() * m_unit;
}

double Slider::doubleValue() const
{
    return m_origin + value() * m_unit;
}

void Slider::setDoubleValue(double value)
{
    if (!std::isfinite(value))
        return;
    // Limited while still a double, so a huge value cannot overflow the conversion to int. With
    // origin -10 and unit 0.01, 2.5 becomes position 1250.
    const double steps = std::clamp((value - m_origin) / m_unit, double(minimum()), double(maximum()));
    setValue(static_cast<int>(std::llround(steps)));
}

int tableRowOf(const QTableWidget *table, const QObject *sender)
{
    const auto *widget = qobject_cast<const QWidget *>(sender);
    if (!table || !widget)
        return -1;
    // The ancestor test finds controls nested inside a cell's container widget, not just those
    // that are the cell widget themselves.
    for (int row = 0; row < table->rowCount(); ++row)
        for (int column = 0; column < table->columnCount(); ++column)
            if (QWidget *cell = table->cellWidget(row, column); cell && (cell == widget || cell->isAncestorOf(widget)))
                return row;
    return -1;
}

CenteringView::CenteringView(QWidget *parent)
    : QScrollArea(parent)
{
    setAlignment(Qt::AlignCenter);
}

ToolbarButton::ToolbarButton(QWidget *parent)
    : QPushButton(parent)
{}

ToolbarButton::ToolbarButton(const QString &title, QWidget *parent)
    : QPushButton(title, parent)
{}

void ToolbarButton::setTag(int tag)
{
    m_tag = tag;
    update();
}

void ToolbarButton::setLeftAligned(bool left)
{
    m_leftAligned = left;
    update();
}

bool ToolbarButton::showsAccent() const
{
    return m_tag == 1 && isChecked();
}

QColor ToolbarButton::accentColor()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

void ToolbarButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QColor title = showsAccent() ? accentColor() : palette().color(QPalette::ButtonText);
    option.palette.setColor(QPalette::ButtonText, title);
    if (showsAccent() && !option.icon.isNull()) {
        // The image tinted in place: the accent colour over the image's own shape.
        QPixmap pixmap = option.icon.pixmap(option.iconSize, devicePixelRatio());
        QPainter tint(&pixmap);
        // SourceAtop keeps the alpha of the image, so the fill colours its shape and leaves
        // transparent parts transparent.
        tint.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        tint.fillRect(pixmap.rect(), accentColor());
        tint.end();
        option.icon = QIcon(pixmap);
    }
    if (!m_leftAligned) {
        painter.drawControl(QStyle::CE_PushButton, option);
        return;
    }
    // Only the bevel is left to the style; image and title are drawn by hand below to get the left
    // alignment and the elision.
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    if (!option.icon.isNull()) {
        const QPixmap pixmap =
                option.icon.pixmap(option.iconSize, devicePixelRatio(), isEnabled() ? QIcon::Normal : QIcon::Disabled);
        const QRect place(contents.left(), contents.center().y() - option.iconSize.height() / 2,
                          option.iconSize.width(), option.iconSize.height());
        painter.drawPixmap(place, pixmap);
        // The title's room shrinks by the image, so it is elided against what remains. A 16-pixel
        // image at x = 4 ends at pixel 19, and the text starts at 24.
        contents.setLeft(place.right() + 5);
    }
    const QString elided = fontMetrics().elidedText(text(), Qt::ElideMiddle, contents.width());
    painter.setPen(isEnabled() ? title : option.palette.color(QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(contents, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elided);
}

void ToolbarButton::commitPendingEdit()
{
    // Taking the focus away and giving it back ends the edit the way leaving the field would
    // (editingFinished), and the user can go on typing.
    auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    // An edit in another window is left alone.
    if (!edit || edit->window() != window())
        return;
    edit->clearFocus();
    edit->setFocus(Qt::OtherFocusReason);
}

void ToolbarButton::mouseReleaseEvent(QMouseEvent *event)
{
    // These conditions mean that the release will click the button. The commit must precede the
    // base handler, which emits clicked(); a release outside the button commits nothing.
    if (event->button() == Qt::LeftButton && isDown() && hitButton(event->position().toPoint()))
        commitPendingEdit();
    QPushButton::mouseReleaseEvent(event);
}

void ToolbarButton::keyReleaseEvent(QKeyEvent *event)
{
    // Space is the keyboard's click; auto-repeated releases are skipped because the key is still
    // held.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && isDown())
        commitPendingEdit();
    QPushButton::keyReleaseEvent(event);
}

DoubleStepper::DoubleStepper(QWidget *parent)
    : QWidget(parent)
    , m_up(new QToolButton(this))
    , m_down(new QToolButton(this))
{
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    // Holding an arrow repeats clicked(), so every repeat makes a step and sends action().
    m_up->setAutoRepeat(true);
    m_down->setAutoRepeat(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_up);
    layout->addWidget(m_down);
    connect(m_up, &QToolButton::clicked, this, [this] { step(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { step(-1); });
}

void DoubleStepper::setValue(double value)
{
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. A value that is not finite leaves the old one in place.
    if (std::isfinite(value))
        m_value = std::clamp(value, m_minimum, std::max(m_minimum, m_maximum));
}

void DoubleStepper::setRange(double minimum, double maximum)
{
    if (!std::isfinite(minimum) || !std::isfinite(maximum))
        return;
    m_minimum = minimum;
    m_maximum = std::max(minimum, maximum);
    // Brings the current value into the new range without sending action().
    setValue(m_value);
}

void DoubleStepper::setIncrement(double increment)
{
    m_increment = std::isfinite(increment) && increment > 0 ? increment : 1;
}

void DoubleStepper::step(int direction)
{
    // The step is cut off at the limits: from 99.5 with increment 1 and maximum 100 the value
    // becomes 100.
    setValue(m_value + direction * m_increment);
    emit action();
}

ProgressIndicator::ProgressIndicator(QWidget *parent)
    : QProgressBar(parent)
{
    setTextVisible(false);
    QProgressBar::setRange(0, 1000);
    show();
}

void ProgressIndicator::setDoubleMinimum(double minimum)
{
    m_minimum = minimum;
    show();
}

void ProgressIndicator::setDoubleMaximum(double maximum)
{
    m_maximum = maximum;
    show();
}

void ProgressIndicator::setDoubleValue(double value)
{
    m_value = value;
    show();
}

// Hides QWidget::show() inside this class: it recomputes the bar and does not make the widget
// visible. Each setter calls it, so they may come in any order. With range 0 to 200, a value of 50
// gives 250 of 1000; an empty or reversed range gives 0.
void ProgressIndicator::show()
{
    const double span = m_maximum - m_minimum;
    const double part = std::isfinite(span) && span > 0 ? (m_value - m_minimum) / span : 0;
    setValue(static_cast<int>(std::lround(std::clamp(std::isfinite(part) ? part : 0.0, 0.0, 1.0) * 1000)));
}

QString numberControlText(double value)
{
    if (value == 0)
        value = 0; // no "-0"
    // Fifteen significant digits drop binary rounding noise: 0.1 * 3 reads "0.3".
    return QString::number(value, 'g', 15);
}

void fillNumberControls(Slider *slider, DoubleStepper *stepper, QLineEdit *field, double minimum, double maximum,
                        double value, double step)
{
    if (step == 0 || !std::isfinite(step))
        step = 1;
    // The slider moves in thousandths of a step, so that a value between steps is kept.
    if (slider) {
        // Beyond 1000 steps setRange coarsens this unit: 0 to 5000 with step 1 moves in units of
        // 0.005.
        slider->setRange(minimum, maximum, std::abs(step) / 1000);
        slider->setDoubleValue(value);
    }
    if (stepper) {
        stepper->setRange(minimum, maximum);
        stepper->setValue(value);
        stepper->setIncrement(std::abs(step));
    }
    if (field) {
        // Read back from the slider, so the text reflects its limits and matches what
        // numberControlsAction computes later. With step 0.5, a value of 1.3 stays 1.3 in the
        // slider but shows as "1.5".
        const double shown = slider ? slider->doubleValue() : value;
        field->setText(numberControlText(std::round(shown / step) * step));
    }
}

std::optional<double> numberControlsAction(QObject *sender, Slider *slider, DoubleStepper *stepper, QLineEdit *field,
                                           double step)
{
    if (step == 0 || !std::isfinite(step))
        step = 1;
    // The field's text is not read here: for any sender but the stepper, the slider's value wins
    // and the stepper follows it.
    if (stepper && sender == stepper) {
        if (slider)
            slider->setDoubleValue(stepper->value());
    } else if (slider && stepper) {
        stepper->setValue(slider->doubleValue());
    }
    const double source = slider ? slider->doubleValue() : stepper ? stepper->value() : 0;
    const double value = std::round(source / step) * step;
    if (field)
        field->setText(numberControlText(value));
    // Tested after the field is updated, so the text follows the drag while nothing is returned to
    // send.
    if (slider && sender == slider && slider->tracking())
        return std::nullopt;
    return value;
}

int fillSwitchPopUp(QComboBox *popUp, const Property &property)
{
    if (!popUp)
        return -1;
    popUp->clear();
    int selected = -1;
    for (const QString &name : property.itemNames) {
        const std::shared_ptr<SwitchItem> item = property.item<SwitchItem>(name);
        if (!item)
            continue;
        popUp->addItem(item->description(), name);
        if (item->value())
            selected = popUp->count() - 1;
    }
    // Set even when it is -1, because Qt selects the first entry added to an empty pop-up by
    // itself. If several items are on, the last one wins.
    popUp->setCurrentIndex(selected);
    return selected;
}

void keepBinning(const Property &property, qint64 &horizontal, qint64 &vertical)
{
    const std::optional<double> h = numberOf(property, QStringLiteral("HORIZONTAL"));
    const std::optional<double> v = numberOf(property, QStringLiteral("VERTICAL"));
    if (!h || !v)
        return;
    // The axes are judged separately: with 2 and 1.5, horizontal becomes 2 and is stored while
    // vertical keeps its earlier value.
    if (const std::optional<qint64> whole = wholeNumber(*h)) {
        horizontal = *whole;
        defaults().setObject(QStringLiteral("binning"), *whole);
    }
    if (const std::optional<qint64> whole = wholeNumber(*v))
        vertical = *whole;
}
