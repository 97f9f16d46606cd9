#pragma once

// The property workspaces: views that hold PropertyWidgets and lay them out in columns.
//
// ControlPanelView shows the widgets of the group or property chosen in the control panel: one
// column that grows with its content. DashboardView holds the widgets the user pinned: it flows
// them into columns, lets the user select them with the mouse, drag them into a new order, move
// them up and down, colour them, end a column after one, delete them, dump their properties to
// the log and lock the arrangement, which it saves in the settings and restores at the next start.
//
// A workspace is the widget of a QScrollArea. Its widgets are its direct PropertyWidget children
// in child order (the order of the layout and of the saved arrangement). The layout is worked out
// in a y-up plane with the origin at the view's bottom left and turned into Qt's coordinates
// when a widget is placed. Its action buttons sit elsewhere in the window; connectButtons wires
// the ones that are set. GUI thread only.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class Property;
class PropertyWidget;
class QAbstractButton;
class QAbstractScrollArea;
class VELNOR;

class PropertiesView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int MARGIN = 5;

    explicit PropertiesView(QWidget *parent = nullptr);

    // The widgets in child order, hidden ones included.
    QList<PropertyWidget *> widgets() const;
    // Adds a widget at the end, or just before `before`.
    void addWidget(PropertyWidget *widget);
    void insertWidget(PropertyWidget *widget, PropertyWidget *before);
    // Removes a widget from the view and deletes it later.
    void removeWidget(PropertyWidget *widget);
    // The first widget named `name`, or null.
    PropertyWidget *widgetNamed(const QString &name) const;

    // Lays the widgets out and updates the action buttons; the dashboard also saves its
    // arrangement when saveWidgets is on.
    virtual void layoutWidgets();
    // Wires the action buttons that are set to their actions; called once after they are set.
    virtual void connectButtons();

    // The saved code of a widget colour: 100 trunc(2 red) + 10 trunc(2 green) + trunc(2 blue).
    static int colourCode(const QColor &colour);
    static QColor colourForCode(int code);

    void lockAction();
    void selectAllAction();
    void breakAction();
    void infoAction();
    void upAction();
    void downAction();
    void deleteAction();
    // The widget colours, in the order of their buttons and actions: gray, red, green, blue,
    // yellow, magenta and cyan.
    static const std::array<QColor, 7> widgetColours;
    void colourGrayAction() { colourAction(widgetColours[0]); }
    void colourRedAction() { colourAction(widgetColours[1]); }
    void colourGreenAction() { colourAction(widgetColours[2]); }
    void colourBlueAction() { colourAction(widgetColours[3]); }
    void colourYellowAction() { colourAction(widgetColours[4]); }
    void colourMagentaAction() { colourAction(widgetColours[5]); }
    void colourCyanAction() { colourAction(widgetColours[6]); }

    QPointer<QAbstractButton> lockButton;
    QPointer<QAbstractButton> breakButton;
    QPointer<QAbstractButton> infoButton;
    QPointer<QAbstractButton> upButton;
    QPointer<QAbstractButton> downButton;
    QPointer<QAbstractButton> deleteButton;
    QPointer<QAbstractButton> grayButton;
    QPointer<QAbstractButton> redButton;
    QPointer<QAbstractButton> greenButton;
    QPointer<QAbstractButton> blueButton;
    QPointer<QAbstractButton> yellowButton;
    QPointer<QAbstractButton> magentaButton;
    QPointer<QAbstractButton> cyanButton;

    // The widget clicked last: the one that is dragged and whose break the break button shows.
    QPointer<PropertyWidget> active;
    // The selected widgets, in the order they were selected.
    QList<QPointer<PropertyWidget>> selection;
    // During a drag: the widget before which the dragged one will be dropped, the pointer (in
    // the y-up plane), and whether the dragged widget has left its own place.
    QPointer<PropertyWidget> above;
    std::optional<QPointF> dragging;
    bool dragged = false;
    // Save the arrangement on every layout (dashboard).
    bool saveWidgets = false;
    // Forbids reordering, deleting, dragging, colouring, column breaks, pinning and unpinning.
    bool locked = false;
    // Widgets made for this view show their pin, unpin and fold buttons.
    bool showButtons = false;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

    // The scroll area that shows the view, or null.
    QAbstractScrollArea *scrollView() const;
    // A point of the view in the y-up plane.
    QPointF upwards(const QPointF &point) const;

private:
    void updateButtons();
    void colourAction(const QColor &colour);
    bool isSelected(const PropertyWidget *widget) const;
};

class ControlPanelView : public PropertiesView
{
    Q_OBJECT
public:
    using PropertiesView::PropertiesView;
};

class DashboardView : public PropertiesView
{
    Q_OBJECT
public:
    using PropertiesView::PropertiesView;

    // Takes "locked" from the settings and, when it saves, the arrangement of its last session,
    // whose widgets appear as their properties are defined. Called once its buttons are set.
    void awakeFromInterface();

    // Bus events of the properties its widgets show: a saved or dropped widget comes back when its
    // property is defined, every widget of a property follows its changes, and a deleted
    // property's widgets are dropped but keep their places in the arrangement.
    void propertyDefined(const std::shared_ptr<Property> &property, VELNOR *velnor);
    void propertyChanged(const std::shared_ptr<Property> &property);
    void propertyDeleted(const std::shared_ptr<Property> &property);

    // Names of the widgets waiting for their properties, in arrangement order.
    QStringList waitingNames() const;

    void layoutWidgets() override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // What the arrangement saves: names, breaks and colour codes, in order.
    struct Entry
    {
        QString name;
        bool brk = false;
        int colour = 111;
    };
    static Entry entryFor(const PropertyWidget *widget);
    // One place of the arrangement: a widget on the view, or a waiting entry without one.
    struct Slot
    {
        Entry entry;
        QPointer<PropertyWidget> widget;
    };
    // Brings the slots in step with the view: the widgets in view order, each waiting entry
    // right after the widget it followed.
    void syncSlots();
    // Writes the slots' entries to the current workspace's settings.
    void saveArrangement() const;
    QList<Slot> m_slots;
    std::optional<QPointF> m_lastPointer;
};
