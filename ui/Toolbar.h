#pragma once

// Toolbar items that hold a view of controls, and their text-only menu form.
//
// A ToolbarItem is placed into a QToolBar with addWidget. It shows its view; when the toolbar
// shows text only (Qt::ToolButtonTextOnly), it shows its menu form instead: a button titled with
// the item's label whose menu holds one entry per button of the view. buildToolbarMenus makes
// those menu forms once per window; the entries stay in step with their buttons' enabled and
// on states afterwards.

#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

class QAction;
class QStackedLayout;
class QMainWindow;
class QToolBar;
class QToolButton;

class ToolbarItem : public QWidget
{
    Q_OBJECT
public:
    explicit ToolbarItem(QWidget *parent = nullptr);
    ~ToolbarItem() override;

    QString label() const { return m_label; }
    void setLabel(const QString &label);
    // The controls the item shows; the item owns it. Null for an item without a view.
    QWidget *view() const { return m_view; }
    void setView(QWidget *view);
    // Replace the view's own minimum and maximum size.
    QSize minSize() const { return m_minSize; }
    void setMinSize(const QSize &size);
    QSize maxSize() const { return m_maxSize; }
    void setMaxSize(const QSize &size);

    // The menu form: an action titled with the label whose menu holds the entries; may be null.
    QAction *menuFormRepresentation() const { return m_menuForm; }
    void setMenuFormRepresentation(QAction *menuForm);
    // Shows the menu form (when there is one) instead of the view.
    void setTextOnly(bool textOnly);
    bool isTextOnly() const { return m_textOnly; }

private:
    void showForm();

    QString m_label;
    QPointer<QWidget> m_view;
    QSize m_minSize;
    QSize m_maxSize;
    QPointer<QAction> m_menuForm;
    QToolButton *m_menuButton;
    QStackedLayout *m_stack;
    bool m_textOnly = false;
};

// Gives every ToolbarItem of the toolbar its menu form: for an item with a view and a label, a
// menu entry for each direct child button of the view that has a tool tip and a tag of 0 or more,
// titled with the tool tip and clicking the button; tag 1 entries are checkable and follow the
// button's state. An item without a view loses its menu form; one with an empty label keeps
// whatever it had. The items then follow the toolbar's text-only mode. Called once per window.
void buildToolbarMenus(QToolBar *toolbar);

// The panels' toolbar: a fixed toolbar named "toolbar" added to `window`, one labelled ToolbarItem
// per group (named after its view, "<view>Item") each followed by a separator, then a spring and
// `accessory` (the title-bar accessory) at the right end; the menu forms are built.
struct ToolbarGroup
{
    QWidget *view;
    QString label;
};
QToolBar *buildPanelToolbar(QMainWindow *window, const QList<ToolbarGroup> &groups, QWidget *accessory);
