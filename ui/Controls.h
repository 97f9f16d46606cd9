#pragma once

// Small controls that the interface files and several panels share.
//
// Button tags: a button's integer property "tag" carries meaning throughout the application. Tag 1
// marks a toggle button, drawn in the accent colour while on (ToolbarButton) and shown with a check
// mark in a toolbar's menu form; a negative tag keeps a button out of the menu form. Any button
// can carry the tag as a dynamic property set in its interface file.

#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QWidget>

class QComboBox;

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

signals:
    void action();

private:
    void wire();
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
