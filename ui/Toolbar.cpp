/*
 * Builds a toolbar whose groups appear either as their own controls or, in text-only style, as a
 * button with a menu. buildPanelToolbar wraps the group views in ToolbarItems and then calls
 * buildToolbarMenus, which derives the menus from the buttons inside the views. A menu entry acts
 * by clicking its button, while the button's enabled and checked states flow back to the entry.
 * The toolbar's style signal finally decides which of its two forms a ToolbarItem shows.
 */
#include "ui/Toolbar.h"

#include "ui/Controls.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QStackedLayout>
#include <QToolBar>
#include <QToolButton>

namespace {

// Keeps a menu entry enabled exactly while its button is (there is no signal for that).
class EnabledBinding : public QObject
{
public:
    // Being a child of the entry, the binding goes when the entry does, and Qt then drops the
    // event filter.
    EnabledBinding(QAction *entry, QAbstractButton *button)
        : QObject(entry)
        , m_entry(entry)
        , m_button(button)
    {
        entry->setEnabled(button->isEnabled());
        button->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The type first: a button being destroyed still sends events, and is no button by then.
        if (event->type() == QEvent::EnabledChange && watched == m_button)
            m_entry->setEnabled(m_button->isEnabled());
        // False passes the event on, so the button still handles it.
        return false;
    }

private:
    QAction *m_entry;
    QPointer<QAbstractButton> m_button;
};

QAction *menuEntry(QAbstractButton *button, QObject *owner)
{
    auto *entry = new QAction(button->toolTip(), owner);
    QPointer<QAbstractButton> target = button;
    QObject::connect(entry, &QAction::triggered, button, [target] {
        if (target)
            target->click();
    });
    new EnabledBinding(entry, button);
    if (buttonTag(button) == 1) {
        entry->setCheckable(true);
        entry->setChecked(button->isChecked());
        // The button decides: a click toggles it, and the entry shows what it became.
        QObject::connect(button, &QAbstractButton::toggled, entry, &QAction::setChecked);
        // A checkable action flips itself before triggered is sent. If the click leaves the button
        // unchanged, as with the checked button of an exclusive group, toggled never comes and the
        // entry would stay wrong. This connection is made after the clicking one, so it copies the
        // final state.
        QObject::connect(entry, &QAction::triggered, entry, [entry, target] {
            if (target)
                entry->setChecked(target->isChecked());
        });
    }
    return entry;
}

} // namespace

ToolbarItem::ToolbarItem(QWidget *parent)
    : QWidget(parent)
    , m_menuButton(new QToolButton(this))
    , m_stack(new QStackedLayout(this))
{
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_stack->addWidget(m_menuButton);
}

ToolbarItem::~ToolbarItem()
{
    // The item owns its menu form, which buildToolbarMenus creates without a parent.
    delete m_menuForm;
}

void ToolbarItem::setLabel(const QString &label)
{
    m_label = label;
}

void ToolbarItem::setView(QWidget *view)
{
    if (m_view)
        m_view->deleteLater();
    // Sizes set earlier are applied to the new view below, so setMinSize and setMaxSize may come
    // before or after setView. An unset QSize is invalid and skipped.
    m_view = view;
    if (view) {
        m_stack->addWidget(view);
        if (m_minSize.isValid())
            view->setMinimumSize(m_minSize);
        if (m_maxSize.isValid())
            view->setMaximumSize(m_maxSize);
    }
    showForm();
}

void ToolbarItem::setMinSize(const QSize &size)
{
    m_minSize = size;
    if (m_view)
        m_view->setMinimumSize(size);
}

void ToolbarItem::setMaxSize(const QSize &size)
{
    m_maxSize = size;
    if (m_view)
        m_view->setMaximumSize(size);
}

void ToolbarItem::setMenuFormRepresentation(QAction *menuForm)
{
    // Setting the same form again must not delete it; the text and menu are then just read anew.
    if (m_menuForm && m_menuForm != menuForm)
        delete m_menuForm;
    m_menuForm = menuForm;
    m_menuButton->setText(menuForm ? menuForm->text() : QString());
    m_menuButton->setMenu(menuForm ? menuForm->menu() : nullptr);
    showForm();
}

void ToolbarItem::setTextOnly(bool textOnly)
{
    m_textOnly = textOnly;
    showForm();
}

void ToolbarItem::showForm()
{
    // Text-only style without a menu form falls back to the view.
    if (m_textOnly && m_menuForm)
        m_stack->setCurrentWidget(m_menuButton);
    else if (m_view)
        m_stack->setCurrentWidget(m_view);
}

void buildToolbarMenus(QToolBar *toolbar)
{
    // Guarded pointers, because follow outlives this call and an item may be deleted before the
    // toolbar.
    QList<QPointer<ToolbarItem>> items;
    for (QAction *action : toolbar->actions()) {
        auto *item = qobject_cast<ToolbarItem *>(toolbar->widgetForAction(action));
        if (!item)
            continue;
        items.append(item);
        if (!item->view()) {
            item->setMenuFormRepresentation(nullptr);
            continue;
        }
        if (item->label().isEmpty())
            continue;
        auto *menuForm = new QAction(item->label());
        auto *submenu = new QMenu(item);
        menuForm->setMenu(submenu);
        // Only direct children of the view are searched, and a button needs a tooltip, which
        // becomes the entry's text.
        for (QObject *child : item->view()->children()) {
            auto *button = qobject_cast<QAbstractButton *>(child);
            if (!button || button->toolTip().isEmpty() || buttonTag(button) < 0)
                continue;
            submenu->addAction(menuEntry(button, submenu));
        }
        item->setMenuFormRepresentation(menuForm);
    }
    const auto follow = [items](Qt::ToolButtonStyle style) {
        for (const QPointer<ToolbarItem> &item : items)
            if (item)
                item->setTextOnly(style == Qt::ToolButtonTextOnly);
    };
    // The signal reports later changes only, so the present style is applied once here.
    follow(toolbar->toolButtonStyle());
    QObject::connect(toolbar, &QToolBar::toolButtonStyleChanged, toolbar, follow);
}

QToolBar *buildPanelToolbar(QMainWindow *window, const QList<ToolbarGroup> &groups, QWidget *accessory)
{
    auto *toolbar = new QToolBar(QObject::tr("Toolbar"), window);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    window->addToolBar(toolbar);
    for (const ToolbarGroup &group : groups) {
        auto *item = new ToolbarItem(toolbar);
        // A view named "mount" gives an item named "mountItem"; group.view must not be null.
        item->setObjectName(group.view->objectName() + QStringLiteral("Item"));
        item->setLabel(group.label);
        item->setView(group.view);
        toolbar->addWidget(item);
        toolbar->addSeparator();
    }
    auto *spring = new QWidget(toolbar);
    // The expanding spacer takes the spare width and pushes the accessory to the far end.
    spring->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spring);
    if (accessory)
        toolbar->addWidget(accessory);
    // Must run after the items are added, since it finds them through the toolbar's actions.
    buildToolbarMenus(toolbar);
    return toolbar;
}
