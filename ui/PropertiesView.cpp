// The layout and the actions that both kinds of workspace share.

#include "ui/PropertiesView.h"

#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "ui/PropertyWidget.h"

#include <QAbstractButton>
#include <QEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QToolButton>

#include <cmath>

// Keeps a column of property widgets in order and places it by hand, with the view's direct
// children as the only record of that order. Actions change the order, the selection, a break or a
// colour and then call the virtual layoutWidgets, so a derived view's version runs as well. A
// layout pass sizes the view from its scroll area, places the widgets and then brings the buttons
// into line with the selection and the lock. A resize of the viewport starts the same pass.
const std::array<QColor, 7> PropertiesView::widgetColours = {
        QColor::fromRgbF(0.5f, 0.5f, 0.5f), QColor::fromRgbF(0.5f, 0, 0),    QColor::fromRgbF(0, 0.5f, 0),
        QColor::fromRgbF(0, 0, 0.5f),       QColor::fromRgbF(0.5f, 0.5f, 0), QColor::fromRgbF(0.5f, 0, 0.5f),
        QColor::fromRgbF(0, 0.5f, 0.5f)};

PropertiesView::PropertiesView(QWidget *parent)
    : QWidget(parent)
{}

// Builds a new list on each call, so a caller can reorder or remove widgets while walking its
// copy. PropertyWidgets nested deeper than direct children are left out.
QList<PropertyWidget *> PropertiesView::widgets() const
{
    return findChildren<PropertyWidget *>(Qt::FindDirectChildrenOnly);
}

void PropertiesView::addWidget(PropertyWidget *widget)
{
    widget->setParent(this);
    widget->raise();
    widget->show();
}

// Also moves a widget that is already in the view. A null `before`, the widget itself or a widget
// of another parent all put it at the end.
void PropertiesView::insertWidget(PropertyWidget *widget, PropertyWidget *before)
{
    widget->setParent(this);
    // Child order is stacking order: stackUnder puts the widget just before `before`.
    if (before && before != widget && before->parentWidget() == this)
        widget->stackUnder(before);
    else
        widget->raise();
    // Changing a widget's parent hides it, so it has to be shown again.
    widget->show();
}

void PropertiesView::removeWidget(PropertyWidget *widget)
{
    if (!widget || widget->parentWidget() != this)
        return;
    widget->hide();
    // Leaving the parent takes the widget out of widgets() at once, so a layout that follows
    // closes the gap although the object still exists.
    widget->setParent(nullptr);
    // Deletion waits for the event loop, so a handler of the widget that is still running keeps a
    // live object.
    widget->deleteLater();
}

PropertyWidget *PropertiesView::widgetNamed(const QString &name) const
{
    for (PropertyWidget *widget : widgets()) {
        if (widget->name == name)
            return widget;
    }
    return nullptr;
}

// QScrollArea makes its widget a child of the viewport, so the scroll area is the grandparent.
// With another kind of parent the cast gives null and layoutWidgets places nothing.
QAbstractScrollArea *PropertiesView::scrollView() const
{
    QWidget *viewport = parentWidget();
    return viewport ? qobject_cast<QAbstractScrollArea *>(viewport->parentWidget()) : nullptr;
}

// ParentAboutToChange arrives while the old parent is still set and ParentChange once the new one
// is, so the filter moves from one viewport to the next.
bool PropertiesView::event(QEvent *event)
{
    // The scroll area's viewport tells the view when it is resized.
    if (event->type() == QEvent::ParentAboutToChange && parentWidget())
        parentWidget()->removeEventFilter(this);
    else if (event->type() == QEvent::ParentChange && parentWidget())
        parentWidget()->installEventFilter(this);
    return QWidget::event(event);
}

bool PropertiesView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && scrollView())
        layoutWidgets();
    return QWidget::eventFilter(watched, event);
}

// Uses the present height: in a view 300 high, y 40 becomes 260. A point converted before a resize
// no longer matches the plane after it.
QPointF PropertiesView::upwards(const QPointF &point) const
{
    return QPointF(point.x(), height() - point.y());
}

bool PropertiesView::isSelected(const PropertyWidget *widget) const
{
    for (const QPointer<PropertyWidget> &selected : selection) {
        if (selected == widget)
            return true;
    }
    return false;
}

void PropertiesView::layoutWidgets()
{
    const QList<PropertyWidget *> list = widgets();
    const bool dashboard = qobject_cast<DashboardView *>(this) != nullptr;
    if (QAbstractScrollArea *scroll = scrollView()) {
        const QSize visible = scroll->viewport()->size();
        int viewWidth = width();
        int viewHeight = height();
        // The dashboard takes its height from the viewport, at least 50, and grows sideways; its
        // width is known only after the pass.
        if (dashboard) {
            viewHeight = std::max(50, visible.height());
        } else if (qobject_cast<ControlPanelView *>(this)) {
            viewWidth = std::max(PropertyWidget::defaultWidth, visible.width());
            int total = 0;
            for (const PropertyWidget *widget : list)
                total += widget->height() + MARGIN;
            // The total counts one MARGIN for each widget, so the last one just fits: its y equals
            // its height and the wrap test below stays false.
            viewHeight = std::max(visible.height(), total);
        }
        resize(viewWidth, viewHeight);

        // The pass, in the y-up plane: y is the top of the next widget's slot, less MARGIN.
        above = nullptr;
        dragged = false;
        double x = 0;
        double y = viewHeight - MARGIN;
        bool endColumn = false;
        for (PropertyWidget *widget : list) {
            widget->button2->setEnabled(!locked);
            const int frameHeight = widget->height();
            // With a view height of 300 and three widgets 100 high, y goes 295, 190, 85. The third
            // would need 100, so it starts the next column at the top.
            if (endColumn || y - frameHeight < 0) {
                y = viewHeight - MARGIN;
                x += PropertyWidget::defaultWidth + MARGIN;
            }
            // Read before the drag test, so the break of a widget being dragged still ends its
            // column.
            endColumn = widget->brk;
            if (dragging && widget == active) {
                // The dragged widget stays under the pointer; over its own place it keeps a gap.
                const QRectF place(x, y - 50, widget->fullWidth, widget->fullHeight);
                if (place.contains(*dragging)) {
                    dragged = false;
                    y -= 50;
                } else {
                    dragged = true;
                }
                // The dragged widget is not moved and takes no slot of its own height; those after
                // it close up, apart from the 50 kept while the pointer is over its place.
                continue;
            }
            double bottom = y + MARGIN - frameHeight;
            if (dragging && QRectF(x, bottom, widget->width(), frameHeight).contains(*dragging)) {
                // Room above the widget under the pointer for the one being dragged.
                bottom -= 50;
                y -= 50;
                above = widget;
            }
            // Turns the bottom edge in the y-up plane into Qt's top edge; for the first widget of
            // a column this gives 0, unless a drag has opened room above it.
            widget->move(int(x), int(viewHeight - bottom - frameHeight));
            y -= frameHeight + MARGIN;
        }
        // x is now the left edge of the last column, so the view becomes wide enough to scroll to
        // it.
        if (dashboard)
            resize(std::max(visible.width(), int(x) + PropertyWidget::defaultWidth), viewHeight);
    }
    updateButtons();
}

void PropertiesView::updateButtons()
{
    if (active) {
        if (breakButton) {
            // A break belongs to one widget, so the button works only with a single selection.
            // setChecked does not emit clicked, so showing the state here does not run
            // breakAction.
            breakButton->setEnabled(!locked && selection.size() == 1);
            breakButton->setChecked(active->brk);
        }
    } else if (breakButton) {
        breakButton->setEnabled(false);
    }
    const QList<QPointer<QAbstractButton>> editing = {grayButton,    redButton,  greenButton, blueButton, yellowButton,
                                                      magentaButton, cyanButton, upButton,    downButton, deleteButton};
    if (!selection.isEmpty()) {
        if (infoButton)
            infoButton->setEnabled(true);
        for (const QPointer<QAbstractButton> &button : editing) {
            if (button)
                button->setEnabled(!locked);
        }
        for (const QPointer<PropertyWidget> &widget : std::as_const(selection)) {
            if (widget)
                widget->setFillAlpha(0.5);
        }
    } else {
        if (breakButton)
            breakButton->setChecked(false);
        if (infoButton)
            infoButton->setEnabled(false);
        for (const QPointer<QAbstractButton> &button : editing) {
            if (button)
                button->setEnabled(false);
        }
    }
}

// Yellow (0.5, 0.5, 0) gives 110 and gray 111; a full component gives the digit 2. Alpha is not
// part of the code.
int PropertiesView::colourCode(const QColor &colour)
{
    // Components are stored in 16 bits: a hair of slack keeps 0.5 from reading as 0.49999.
    const auto part = [](float component) {
        return int(std::floor(2 * component + 1e-3));
    };
    return 100 * part(colour.redF()) + 10 * part(colour.greenF()) + part(colour.blueF());
}

// Any digit above 0 becomes 0.5, so 110 gives back yellow, while 200 gives the same red as 100.
// Alpha is set to 0.2 whatever the widget had.
QColor PropertiesView::colourForCode(int code)
{
    const auto part = [](int digit) {
        return digit > 0 ? 0.5f : 0.0f;
    };
    return QColor::fromRgbF(part(code / 100 % 10), part(code / 10 % 10), part(code % 10), 0.2f);
}

// Each call adds new connections; after a second one a click on the lock button would run
// lockAction twice and leave the lock as it was.
void PropertiesView::connectButtons()
{
    const auto wire = [this](const QPointer<QAbstractButton> &button, void (PropertiesView::*action)()) {
        if (button)
            connect(button, &QAbstractButton::clicked, this, action);
    };
    wire(lockButton, &PropertiesView::lockAction);
    wire(breakButton, &PropertiesView::breakAction);
    wire(infoButton, &PropertiesView::infoAction);
    wire(upButton, &PropertiesView::upAction);
    wire(downButton, &PropertiesView::downAction);
    wire(deleteButton, &PropertiesView::deleteAction);
    wire(grayButton, &PropertiesView::colourGrayAction);
    wire(redButton, &PropertiesView::colourRedAction);
    wire(greenButton, &PropertiesView::colourGreenAction);
    wire(blueButton, &PropertiesView::colourBlueAction);
    wire(yellowButton, &PropertiesView::colourYellowAction);
    wire(magentaButton, &PropertiesView::colourMagentaAction);
    wire(cyanButton, &PropertiesView::colourCyanAction);
}

void PropertiesView::mousePressEvent(QMouseEvent *)
{
    layoutWidgets();
}

void PropertiesView::lockAction()
{
    // The flag flips at once, while the button, the setting and the layout follow in the posted
    // call. The guarded pointer lets that call do nothing if the view has gone by then.
    locked = !locked;
    QPointer<PropertiesView> self = this;
    asyncMain([self] {
        if (!self)
            return;
        if (self->lockButton)
            self->lockButton->setChecked(self->locked);
        defaults().setBool(QStringLiteral("locked"), self->locked);
        self->layoutWidgets();
    });
}

void PropertiesView::selectAllAction()
{
    selection.clear();
    const QList<PropertyWidget *> list = widgets();
    for (PropertyWidget *widget : list)
        selection.append(widget);
    active = list.isEmpty() ? nullptr : list.first();
    layoutWidgets();
}

void PropertiesView::breakAction()
{
    if (!active)
        return;
    // A checkable button changes its state before it emits clicked, so this reads the new state.
    // The lock is not tested here; updateButtons disables the button while it is on.
    active->brk = breakButton && breakButton->isChecked();
    layoutWidgets();
}

void PropertiesView::infoAction()
{
    for (const QPointer<PropertyWidget> &widget : std::as_const(selection)) {
        if (!widget || !widget->property)
            continue;
        // The level is raised to trace just for the dump and then put back, so other logging keeps
        // its setting.
        const int level = velnor_get_log_level();
        velnor_set_log_level(VELNOR_LOG_TRACE);
        velnor_trace_property(nullptr, nullptr, widget->property->property, true, true);
        velnor_set_log_level(level);
    }
}

// Moves each selected widget one place up, working from the top. With B and C selected in A B C D,
// B passes A, then C passes A, giving B C A D. A selected widget already at the top stays, and
// selected ones right behind it stay too, so the selection keeps its order.
void PropertiesView::upAction()
{
    if (locked)
        return;
    const QList<PropertyWidget *> before = widgets();
    for (PropertyWidget *widget : before) {
        const QList<PropertyWidget *> current = widgets();
        const qsizetype index = current.indexOf(widget);
        if (!isSelected(widget) || index <= 0)
            continue;
        PropertyWidget *previous = current.at(index - 1);
        if (!isSelected(previous))
            insertWidget(widget, previous);
    }
    layoutWidgets();
}

// Works from the bottom, so that a lower selected widget makes room first: with B and C selected
// in A B C D, C passes D, then B passes D, giving A D B C.
void PropertiesView::downAction()
{
    if (locked)
        return;
    const QList<PropertyWidget *> before = widgets();
    for (auto it = before.crbegin(); it != before.crend(); ++it) {
        PropertyWidget *widget = *it;
        const QList<PropertyWidget *> current = widgets();
        const qsizetype index = current.indexOf(widget);
        if (!isSelected(widget) || index < 0 || index + 1 >= current.size())
            continue;
        PropertyWidget *next = current.at(index + 1);
        // To pass `next`, the widget goes before the one after it; if there is none, null sends it
        // to the end.
        if (!isSelected(next))
            insertWidget(widget, index + 2 < current.size() ? current.at(index + 2) : nullptr);
    }
    layoutWidgets();
}

void PropertiesView::deleteAction()
{
    if (locked)
        return;
    // Entries whose widget is already gone read as null, which removeWidget ignores.
    for (const QPointer<PropertyWidget> &widget : std::as_const(selection))
        removeWidget(widget);
    layoutWidgets();
}

void PropertiesView::colourAction(const QColor &colour)
{
    QColor fill = colour;
    // The table's colours are opaque; half alpha matches what updateButtons gives selected
    // widgets.
    fill.setAlphaF(0.5f);
    bool coloured = false;
    for (const QPointer<PropertyWidget> &widget : std::as_const(selection)) {
        if (!widget)
            continue;
        widget->setFillColor(fill);
        coloured = true;
    }
    if (coloured)
        layoutWidgets();
}
