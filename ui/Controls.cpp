#include "ui/Controls.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

int buttonTag(const QObject *button)
{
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
    connect(this, &QAbstractSlider::valueChanged, this, [this] {
        if (!m_userChange)
            return;
        m_userChange = false;
        emit action();
    });
    connect(this, &QAbstractSlider::sliderPressed, this, [this] { m_tracking = true; });
    connect(this, &QAbstractSlider::sliderReleased, this, [this] {
        m_tracking = false;
        emit action();
    });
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
        tint.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        tint.fillRect(pixmap.rect(), accentColor());
        tint.end();
        option.icon = QIcon(pixmap);
    }
    if (!m_leftAligned) {
        painter.drawControl(QStyle::CE_PushButton, option);
        return;
    }
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    if (!option.icon.isNull()) {
        const QPixmap pixmap =
                option.icon.pixmap(option.iconSize, devicePixelRatio(), isEnabled() ? QIcon::Normal : QIcon::Disabled);
        const QRect place(contents.left(), contents.center().y() - option.iconSize.height() / 2,
                          option.iconSize.width(), option.iconSize.height());
        painter.drawPixmap(place, pixmap);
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
    if (!edit || edit->window() != window())
        return;
    edit->clearFocus();
    edit->setFocus(Qt::OtherFocusReason);
}

void ToolbarButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && isDown() && hitButton(event->position().toPoint()))
        commitPendingEdit();
    QPushButton::mouseReleaseEvent(event);
}

void ToolbarButton::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && isDown())
        commitPendingEdit();
    QPushButton::keyReleaseEvent(event);
}
