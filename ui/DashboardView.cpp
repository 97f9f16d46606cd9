// The dashboard: selecting and dragging with the mouse, and the arrangement that lasts across
// sessions and reconnections. Widgets of properties that are not defined (yet, or any more) wait
// in the arrangement at their places and come back when their properties are defined.

#include "ui/PropertiesView.h"

#include "bus/Property.h"
#include "bus/Settings.h"
#include "ui/PropertyWidget.h"

#include <QAbstractButton>
#include <QMouseEvent>

#include <QSet>

#include <array>

namespace {

// The settings keys of the current workspace's arrangement: its names, breaks and colour codes.
std::array<QString, 3> arrangementKeys()
{
    // The number is read at each call, so loading and saving follow the current workspace. With no
    // setting it is 1, giving "workspace_1", "workspace_breaks_1" and "workspace_colours_1".
    const QString number = QString::number(defaults().integerDefault(QStringLiteral("workspace"), 1));
    return {QStringLiteral("workspace_") + number, QStringLiteral("workspace_breaks_") + number,
            QStringLiteral("workspace_colours_") + number};
}

} // namespace

void DashboardView::awakeFromInterface()
{
    locked = defaults().boolDefault(QStringLiteral("locked"), false);
    if (lockButton)
        lockButton->setChecked(locked);
    if (!saveWidgets)
        return;
    // The three lists run in parallel and the names decide the length. Names A, B with breaks
    // [true] and no colours give A a break, B none, and both the colour code 111.
    const auto [namesKey, breaksKey, coloursKey] = arrangementKeys();
    const QVariantList names = defaults().arrayDefault(namesKey, {});
    const QVariantList breaks = defaults().arrayDefault(breaksKey, {});
    const QVariantList colours = defaults().arrayDefault(coloursKey, {});
    m_slots.clear();
    for (qsizetype i = 0; i < names.size(); ++i) {
        Entry entry{names.at(i).toString(), i < breaks.size() && breaks.at(i).toBool(),
                    i < colours.size() ? colours.at(i).toInt() : 111};
        // Each entry starts without a widget, that is waiting; propertyDefined fills it in.
        if (!entry.name.isEmpty())
            m_slots.append(Slot{entry, nullptr});
    }
}

QStringList DashboardView::waitingNames() const
{
    QStringList names;
    for (const Slot &slot : m_slots) {
        if (!slot.widget)
            names.append(slot.entry.name);
    }
    return names;
}

DashboardView::Entry DashboardView::entryFor(const PropertyWidget *widget)
{
    // Takes the state from the live widget, so changes of break or colour made since the last sync
    // are caught.
    return Entry{widget->name, widget->brk, colourCode(widget->fillColor())};
}

void DashboardView::syncSlots()
{
    // Rebuilds the slots in the order of the shown widgets, while each waiting entry stays behind
    // the live widget it followed. From a (waiting), B, c (waiting), D, with D dragged before B,
    // comes a, D, B, c. If B is removed instead, c has no live widget before it and joins the
    // leading entries: a, c, D.
    const QList<PropertyWidget *> shown = widgets();
    const QSet<PropertyWidget *> live(shown.cbegin(), shown.cend());
    QList<Slot> leading;
    QHash<PropertyWidget *, QList<Slot>> following;
    PropertyWidget *anchor = nullptr;
    for (const Slot &slot : std::as_const(m_slots)) {
        if (slot.widget) {
            // A widget the user removed leaves the arrangement.
            if (live.contains(slot.widget))
                anchor = slot.widget;
            continue;
        }
        (anchor ? following[anchor] : leading).append(slot);
    }
    QList<Slot> synced = leading;
    for (PropertyWidget *widget : shown) {
        synced.append(Slot{entryFor(widget), widget});
        synced += following.value(widget);
    }
    m_slots = synced;
}

void DashboardView::layoutWidgets()
{
    // Synced before the base class lays out and before saving, so what is stored matches the
    // widgets shown. As each layout saves, a separate save after an edit is not needed.
    syncSlots();
    PropertiesView::layoutWidgets();
    if (saveWidgets && scrollView())
        saveArrangement();
}

void DashboardView::saveArrangement() const
{
    QStringList names;
    QVariantList breaks;
    QVariantList colours;
    // Waiting entries are written too; otherwise a layout made while a device is away would erase
    // its widgets from the settings.
    for (const Slot &slot : m_slots) {
        names.append(slot.entry.name);
        breaks.append(slot.entry.brk);
        colours.append(slot.entry.colour);
    }
    const auto [namesKey, breaksKey, coloursKey] = arrangementKeys();
    defaults().setObject(namesKey, names);
    defaults().setObject(breaksKey, breaks);
    defaults().setObject(coloursKey, colours);
}

void DashboardView::propertyDefined(const std::shared_ptr<Property> &property, VELNOR *velnor)
{
    const QString name = PropertyWidget::widgetName(*property);
    // Brings the slots up to date first, since the insertion point below is derived from their
    // order.
    syncSlots();
    bool restored = false;
    for (qsizetype i = 0; i < m_slots.size(); ++i) {
        Slot &slot = m_slots[i];
        // The search goes on after a match, so a name that occurs in several waiting slots gets a
        // widget for each.
        if (slot.widget || slot.entry.name != name)
            continue;
        auto *widget = new PropertyWidget(this, velnor, name, nullptr);
        widget->brk = slot.entry.brk;
        widget->setFillColor(colourForCode(slot.entry.colour));
        // The next slot that has a widget marks the place. With A, b (waiting), c (waiting), D,
        // restoring b inserts it before D, and restoring c later puts it between b and D.
        PropertyWidget *before = nullptr;
        for (qsizetype j = i + 1; j < m_slots.size() && !before; ++j)
            before = m_slots.at(j).widget;
        insertWidget(widget, before);
        widget->buildWidget(property);
        // Without this the next sync would keep the entry as waiting and add a second one for the
        // new widget.
        slot.widget = widget;
        restored = true;
    }
    if (restored)
        layoutWidgets();
}

void DashboardView::propertyChanged(const std::shared_ptr<Property> &property)
{
    const QString name = PropertyWidget::widgetName(*property);
    // Several widgets may carry the same name, so the loop does not stop at the first.
    for (PropertyWidget *widget : widgets()) {
        if (widget->name == name)
            widget->refreshWidget(property);
    }
}

void DashboardView::propertyDeleted(const std::shared_ptr<Property> &property)
{
    const QString name = PropertyWidget::widgetName(*property);
    syncSlots();
    bool dropped = false;
    for (Slot &slot : m_slots) {
        if (!slot.widget || slot.widget->name != name)
            continue;
        PropertyWidget *widget = slot.widget;
        // Break and colour are saved while the widget still exists. Clearing the slot's pointer
        // then turns it into a waiting one; with the pointer left set, syncSlots would drop the
        // entry as removed by the user.
        slot.entry = entryFor(widget);
        slot.widget = nullptr;
        // The mouse handlers work on `selection` and `active`, so neither may keep a widget that
        // is about to be removed.
        selection.removeAll(widget);
        if (active == widget)
            active = nullptr;
        removeWidget(widget);
        dropped = true;
    }
    if (dropped)
        layoutWidgets();
}

void DashboardView::mousePressEvent(QMouseEvent *event)
{
    const QPointF pointer = event->position();
    m_lastPointer = pointer;
    if (active)
        active->setFillAlpha(0.2);
    active = nullptr;
    // Without Shift the old selection goes first, so pressing a selected widget selects it alone.
    // With A and B selected, a plain press on B leaves B, and a Shift press on B leaves A.
    if (!(event->modifiers() & Qt::ShiftModifier)) {
        for (const QPointer<PropertyWidget> &widget : std::as_const(selection)) {
            if (widget)
                widget->setFillAlpha(0.2);
        }
        selection.clear();
    }
    for (PropertyWidget *widget : widgets()) {
        if (!widget->geometry().contains(pointer.toPoint()))
            continue;
        active = widget;
        if (selection.contains(widget)) {
            selection.removeAll(widget);
            widget->setFillAlpha(0.2);
        } else {
            selection.append(widget);
        }
    }
    layoutWidgets();
}

void DashboardView::mouseMoveEvent(QMouseEvent *event)
{
    if (locked || !active || !(event->buttons() & Qt::LeftButton))
        return;
    const QPointF pointer = event->position();
    // With no earlier position the pointer is compared with itself, which gives a zero step.
    const QPointF delta = pointer - m_lastPointer.value_or(pointer);
    m_lastPointer = pointer;
    active->move(active->pos() + delta.toPoint());
    dragging = upwards(pointer);
    layoutWidgets();
}

void DashboardView::mouseReleaseEvent(QMouseEvent *)
{
    m_lastPointer.reset();
    // A press without movement leaves `dragging` unset and ends here, so a plain click does not
    // reorder anything.
    if (locked || !active || !dragging)
        return;
    if (dragged)
        insertWidget(active, above);
    // Cleared before the layout, which thus runs with no drag in progress and saves the new order.
    dragging.reset();
    layoutWidgets();
}
