#pragma once

// Small controls that the interface files and several panels share.
//
// Button tags: a button's integer property "tag" carries meaning throughout the application. Tag 1
// marks a toggle button, drawn in the accent colour while on (ToolbarButton) and shown with a check
// mark in a toolbar's menu form; a negative tag keeps a button out of the menu form. Any button
// can carry the tag as a dynamic property set in its interface file.

#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QWidget>

#include <optional>

class QComboBox;
class Property;
class QLineEdit;
class QTableWidget;
class QToolButton;

// The tag of a button (0 when it has none).
int buttonTag(const QObject *button);

// A slider that tells whether the user is dragging it. action() is its one action: sent for every
// value the user sets, while dragging with tracking() true, and once more when the drag ends,
// with tracking() false. Panels update their own controls during a drag and send the value to
// the bus only when tracking() is false, that is once per drag.
class Slider : public QSlider
{
    Q_OBJECT
public:
    explicit Slider(QWidget *parent = nullptr);
    explicit Slider(Qt::Orientation orientation, QWidget *parent = nullptr);

    bool tracking() const { return m_tracking; }

    // Real-valued range and value over the integer slider: the value moves in units of `unit`
    // (made coarser when the range would not fit the integer slider).
    using QSlider::setRange;
    void setRange(double minimum, double maximum, double unit);
    double doubleMinimum() const;
    double doubleMaximum() const;
    double doubleValue() const;
    void setDoubleValue(double value);

signals:
    void action();

private:
    void wire();
    double m_unit = 1;
    double m_origin = 0;
    bool m_tracking = false;
    bool m_userChange = false;
};

// Cells of the imager panel's sequence table: one control each, filled by the table's owner.
class PopUpTableCellView : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
    QPointer<QComboBox> popUp;
};

class ButtonTableCellView : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
    QPointer<QAbstractButton> button;
};

// The row of `table` whose cell widget is `sender` or holds it; -1 when none does (tables whose
// cells are controls find the row of the control that acted).
int tableRowOf(const QTableWidget *table, const QObject *sender);

// A scroll area that keeps a document smaller than itself in its middle; larger documents
// scroll as usual.
class CenteringView : public QScrollArea
{
    Q_OBJECT
public:
    explicit CenteringView(QWidget *parent = nullptr);
};

// The button of toolbars and switch items. While it is on and its tag is 1, its title and its
// image are drawn in the accent colour. A click first commits the text that a field of its window
// is being edited with, so a value still being typed counts before the button acts. The title
// may be left-aligned and elided in the middle (switch items).
class ToolbarButton : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(int tag READ tag WRITE setTag)
public:
    explicit ToolbarButton(QWidget *parent = nullptr);
    explicit ToolbarButton(const QString &title, QWidget *parent = nullptr);

    int tag() const { return m_tag; }
    void setTag(int tag);
    // Left-aligned title elided in the middle, image left of it.
    void setLeftAligned(bool left);
    // Whether it is drawn in the accent colour now.
    bool showsAccent() const;
    static QColor accentColor();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    void commitPendingEdit();
    int m_tag = 0;
    bool m_leftAligned = false;
};

// A pair of arrow buttons stepping a real value between a minimum and a maximum by an increment,
// without a text of its own (the field beside it shows the value). Every stepper of the
// application is one: the panels' number triples and the viewer's black and white points (whole
// values from 0 to 255 or 65280; its point action ignores a step that leaves the point as it was).
// Each arrow sends action(), also at a limit; the size the interface file gives the stepper
// sizes its arrows.
class DoubleStepper : public QWidget
{
    Q_OBJECT
public:
    explicit DoubleStepper(QWidget *parent = nullptr);

    double value() const { return m_value; }
    // Sets the value, limited to the range, without sending action().
    void setValue(double value);
    double minimum() const { return m_minimum; }
    double maximum() const { return m_maximum; }
    void setRange(double minimum, double maximum);
    double increment() const { return m_increment; }
    void setIncrement(double increment);
    // Steps once up (+1) or down (-1) as the arrows do, and sends action().
    void step(int direction);

signals:
    void action();

private:
    double m_value = 0;
    double m_minimum = 0;
    double m_maximum = 100;
    double m_increment = 1;
    QToolButton *m_up = nullptr;
    QToolButton *m_down = nullptr;
};

// A progress bar over real values (minimum, maximum and value as doubles).
class ProgressIndicator : public QProgressBar
{
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget *parent = nullptr);

    double doubleMinimum() const { return m_minimum; }
    double doubleMaximum() const { return m_maximum; }
    double doubleValue() const { return m_value; }
    void setDoubleMinimum(double minimum);
    void setDoubleMaximum(double maximum);
    void setDoubleValue(double value);

private:
    void show();
    double m_minimum = 0;
    double m_maximum = 100;
    double m_value = 0;
};

// A number shown in a slider, a stepper and a field, as the agent panels keep gain, offset, speed
// and the like. fillNumberControls sets all three from a bus number (range, value, step; a step of
// 0 counts as 1). numberControlsAction is the action of all three: the partner control takes the
// sender's value (the slider the stepper's, else the stepper the slider's), the field shows
// round(slider / step) * step (halves away from zero), and the value to send is returned, or none
// while the slider is being dragged (so a drag sends once, when it ends). A null control is skipped.
void fillNumberControls(Slider *slider, DoubleStepper *stepper, QLineEdit *field, double minimum, double maximum,
                        double value, double step);
std::optional<double> numberControlsAction(QObject *sender, Slider *slider, DoubleStepper *stepper, QLineEdit *field,
                                           double step);

// A switch vector's items in a pop-up, in bus order: each shown by its label, its name as the
// entry's data, the item that is on selected (none selected when no item is on). The index of the
// selected entry, or -1 (also for a null pop-up, which is left alone).
int fillSwitchPopUp(QComboBox *popUp, const Property &property);
// A camera's "CCD_BINNING" as the imager and guider panels keep it: each axis that is a whole
// number goes into `horizontal` / `vertical`, and the horizontal one is also stored as the
// "binning" default. Nothing changes unless both items are there.
void keepBinning(const Property &property, qint64 &horizontal, qint64 &vertical);
// The field text of a number control value: locale-independent, without trailing zeros ("3", "0.25").
QString numberControlText(double value);
