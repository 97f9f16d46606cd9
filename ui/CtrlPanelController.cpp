/*
 * Drives the control panel window. A click or a change of the current row in the outline ends in
 * chooseItem, which records a group or a property and has rebuildWidgets fill the workspace. Bus
 * notifications reload the outline, put the highlight back and then pass the property on to the
 * workspace and the dashboard. reloadOutline and selectRow set m_quiet, because the view signals
 * they cause would otherwise be handled like the user's own. A chosen property that is deleted
 * leaves its name in reselectName, from which propertyDefined can choose it again.
 */
#include "ui/CtrlPanelController.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "ui/HideOnDeactivate.h"
#include "ui/OutlineModel.h"
#include "ui/PropertiesView.h"
#include "ui/PropertyWidget.h"

#include "ui_ControlPanel.h"

#include <QChildEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QTreeView>

namespace {

QIcon swatch(const QColor &colour)
{
    QPixmap pixmap(14, 14);
    // A new pixmap holds undefined pixels, so it is cleared before anything is drawn on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(colour.darker(150));
    painter.setBrush(colour);
    // The circle spans 1.5 to 12.5 in a square of 14 pixels, so its outline, one pixel wide,
    // covers 1 to 13 and is not cut off at the edge.
    painter.drawEllipse(QRectF(1.5, 1.5, 11, 11));
    return QIcon(pixmap);
}

} // namespace

CtrlPanelController::CtrlPanelController(QObject *parent)
    : VELNORController(parent)
    , panel(new QWidget(nullptr, Qt::Tool))
    , outline(new OutlineModel(this))
    , m_ui(std::make_unique<Ui::ControlPanel>())
{
    m_ui->setupUi(panel);
    panel->setObjectName(QStringLiteral("ControlPanel"));
    propertiesOutlineView = m_ui->propertiesOutlineView;
    propertiesView = m_ui->propertiesView;
    dashboardView = m_ui->dashboardView;
    propertiesOutlineView->setModel(outline);

    // The control panel's widgets can be pinned; the dashboard's can be folded, unpinned and are
    // kept in the settings.
    propertiesView->showButtons = true;
    dashboardView->showButtons = true;
    // Must be set before awakeFromInterface below, which returns without loading the saved
    // arrangement while this is off. The same goes for lockButton, which receives the stored
    // locked state there.
    dashboardView->saveWidgets = true;
    dashboardView->lockButton = m_ui->lockButton;
    dashboardView->breakButton = m_ui->breakButton;
    dashboardView->infoButton = m_ui->infoButton;
    dashboardView->upButton = m_ui->upButton;
    dashboardView->downButton = m_ui->downButton;
    dashboardView->deleteButton = m_ui->deleteButton;
    dashboardView->grayButton = m_ui->grayButton;
    dashboardView->redButton = m_ui->redButton;
    dashboardView->greenButton = m_ui->greenButton;
    dashboardView->blueButton = m_ui->blueButton;
    dashboardView->yellowButton = m_ui->yellowButton;
    dashboardView->magentaButton = m_ui->magentaButton;
    dashboardView->cyanButton = m_ui->cyanButton;
    // The order has to match PropertiesView::widgetColours, because the loop pairs button and
    // colour by index alone.
    const std::array<QToolButton *, 7> colourButtons = {m_ui->grayButton, m_ui->redButton,    m_ui->greenButton,
                                                        m_ui->blueButton, m_ui->yellowButton, m_ui->magentaButton,
                                                        m_ui->cyanButton};
    for (size_t i = 0; i < colourButtons.size(); ++i)
        colourButtons[i]->setIcon(swatch(PropertiesView::widgetColours[i]));
    // The filters are in place before a bus is attached, so widgets restored later by
    // propertyDefined are wired as they enter.
    propertiesView->installEventFilter(this);
    dashboardView->installEventFilter(this);
    dashboardView->connectButtons();
    // Loads the saved arrangement and so has to precede layoutWidgets, which writes the current
    // one back: in the opposite order an empty arrangement could replace the stored one.
    dashboardView->awakeFromInterface();
    dashboardView->layoutWidgets();

    connect(propertiesOutlineView, &QTreeView::clicked, this, [this](const QModelIndex &index) {
        // Device rows cannot be selected: the click alone chooses them.
        if (outline->level(index) == OutlineModel::Level::Device)
            chooseItem(index);
    });
    // Covers moves with the keyboard as well as the mouse. While m_quiet is on the change comes
    // from selectRow or a reload, and choosing again would rebuild the widgets for nothing.
    connect(propertiesOutlineView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (!m_quiet && current.isValid() && outline->level(current) != OutlineModel::Level::Device)
                    chooseItem(current);
            });
    // The key is recorded even while m_quiet is on; only the highlighting is held back. Recording
    // a key twice is harmless, as m_expanded is a set.
    connect(propertiesOutlineView, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        m_expanded.insert(outline->key(index));
        if (!m_quiet && selectedProperty)
            selectRow(outline->propertyIndex(*selectedProperty));
    });
    connect(propertiesOutlineView, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        m_expanded.remove(outline->key(index));
        if (!m_quiet && selectedProperty)
            selectRow(outline->propertyIndex(*selectedProperty));
    });
}

CtrlPanelController::~CtrlPanelController()
{
    // The panel has no parent widget that would delete it. Deleting it here, in the destructor's
    // body, also means that the outline and the members used by the connected handlers still exist
    // while its views go away.
    delete panel;
}

void CtrlPanelController::setVelnor(VELNOR *velnor)
{
    VELNORController::setVelnor(velnor);
    outline->setVelnor(velnor);
    if (!velnor)
        return;
    // Properties that exist already are handed to the dashboard here, so that its waiting widgets
    // need not wait for a new definition. With a null wrapper only the base class and the outline
    // are told.
    for (const std::shared_ptr<Device> &device : std::as_const(velnor->devices)) {
        for (const std::shared_ptr<Property> &property : std::as_const(device->properties))
            dashboardView->propertyDefined(property, velnor);
    }
}

bool CtrlPanelController::eventFilter(QObject *watched, QEvent *event)
{
    // A workspace adopts its widgets after they are made (PropertiesView::addWidget), so the
    // child is a whole PropertyWidget here.
    if (event->type() == QEvent::ChildAdded) {
        if (auto *widget = qobject_cast<PropertyWidget *>(static_cast<QChildEvent *>(event)->child()))
            connect(widget, &PropertyWidget::blobTransferToggled, this, &CtrlPanelController::setBLOBTransfer,
                    Qt::UniqueConnection);
    }
    return VELNORController::eventFilter(watched, event);
}

void CtrlPanelController::receiveBLOBs(const std::shared_ptr<Property> &property)
{
    // A property whose delivery is already on is left alone and not remembered, so switching the
    // setting off later does not stop a delivery that the panel did not ask for.
    if (!velnor() || property->type() != VELNOR_TYPE_BLOB || property->blobEnabled)
        return;
    velnor()->enableBLOB(property, true);
    // Entries of destroyed properties are dropped on each addition, which keeps the list from
    // growing as devices come and go.
    std::erase_if(m_receiving, [](const std::weak_ptr<Property> &kept) { return kept.expired(); });
    m_receiving.push_back(property);
}

void CtrlPanelController::setBLOBTransfer(bool on)
{
    // Stored first and without regard to a wrapper: with none attached the choice still takes
    // effect, because propertyDefined reads the setting for each BLOB property.
    defaults().setBool(PropertyWidget::blobTransferKey(), on);
    if (velnor()) {
        if (on) {
            for (const std::shared_ptr<Device> &device : std::as_const(velnor()->devices)) {
                for (const std::shared_ptr<Property> &property : std::as_const(device->properties))
                    receiveBLOBs(property);
            }
        } else {
            // Only deliveries recorded by receiveBLOBs are stopped. The weak pointers may have
            // expired, and a property marked deleted can still be held by someone, so both cases
            // are skipped.
            for (const std::weak_ptr<Property> &kept : m_receiving) {
                const std::shared_ptr<Property> property = kept.lock();
                if (property && !property->deleted)
                    velnor()->enableBLOB(property, false);
            }
            m_receiving.clear();
        }
    }
    // The two views have different types, and the braced list needs a common one, hence the casts
    // to the base class.
    for (PropertiesView *space :
         {static_cast<PropertiesView *>(propertiesView), static_cast<PropertiesView *>(dashboardView)}) {
        for (PropertyWidget *widget : space->widgets())
            widget->showBLOBTransfer(on);
    }
}

void CtrlPanelController::show()
{
    showPanel(panel);
}

void CtrlPanelController::reloadOutline()
{
    // Reloading and expanding make the view emit signals; without this they could choose another
    // row or move the highlight halfway through the reload.
    const QScopedValueRollback<bool> quiet(m_quiet, true);
    outline->reload();
    // Rows open as before, also those of devices that went away and came back.
    for (int d = 0; d < outline->rowCount(); ++d) {
        // Open rows are matched by key, not by index, because an index does not outlast a reload.
        // Devices come before their groups, down to the second level; properties have no rows to
        // open.
        const QModelIndex device = outline->index(d, 0);
        if (m_expanded.contains(outline->key(device)))
            propertiesOutlineView->expand(device);
        for (int g = 0; g < outline->rowCount(device); ++g) {
            const QModelIndex group = outline->index(g, 0, device);
            if (m_expanded.contains(outline->key(group)))
                propertiesOutlineView->expand(group);
        }
    }
}

void CtrlPanelController::selectRow(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // setCurrentIndex emits currentRowChanged at once, which would call chooseItem and rebuild the
    // workspace. The rollback restores the former value, so a call made while m_quiet is already
    // on leaves it on.
    const QScopedValueRollback<bool> quiet(m_quiet, true);
    QItemSelectionModel *selection = propertiesOutlineView->selectionModel();
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void CtrlPanelController::selectChosenRows()
{
    // chooseItem keeps at most one of the two set. Were both set, the property's row would win,
    // being highlighted last.
    if (selectedGroup)
        selectRow(outline->groupIndex(selectedGroup->device, selectedGroup->group));
    if (selectedProperty)
        selectRow(outline->propertyIndex(*selectedProperty));
}

bool CtrlPanelController::isRowVisible(const QModelIndex &index) const
{
    if (!index.isValid())
        return false;
    // The row's own expansion does not matter, only that of its ancestors. A device row has none
    // and therefore counts as visible.
    for (QModelIndex above = index.parent(); above.isValid(); above = above.parent()) {
        if (!propertiesOutlineView->isExpanded(above))
            return false;
    }
    return true;
}

void CtrlPanelController::chooseItem(const QModelIndex &index)
{
    switch (outline->level(index)) {
    case OutlineModel::Level::Property:
        // A row without a property leaves the former choice and its widgets untouched.
        if (const std::shared_ptr<Property> chosen = outline->property(index)) {
            selectedProperty = chosen;
            selectedGroup.reset();
            rebuildWidgets();
        }
        break;
    case OutlineModel::Level::Group:
        selectedProperty.reset();
        selectedGroup = GroupName{outline->deviceName(index), outline->groupName(index)};
        rebuildWidgets();
        break;
    case OutlineModel::Level::Device: {
        // Cleared before the row is expanded, because the expanded handler would otherwise
        // highlight the old property's row again.
        selectedProperty.reset();
        propertiesOutlineView->expand(index);
        const std::shared_ptr<Device> device = outline->device(index);
        // A device without this group leaves selectedGroup and the shown widgets as they were.
        if (device && device->groups.contains(QStringLiteral("Main"))) {
            selectedGroup = GroupName{device->name, QStringLiteral("Main")};
            // Moves the highlight only, since selectRow is quiet; the group was chosen by the
            // assignment above and is shown by the rebuild below.
            selectRow(outline->groupIndex(device->name, QStringLiteral("Main")));
            rebuildWidgets();
        }
        break;
    }
    }
}

PropertyWidget *CtrlPanelController::makeWidget(const std::shared_ptr<Property> &property)
{
    // The caller still has to build the widget and add it to the workspace.
    return new PropertyWidget(propertiesView, velnor(), PropertyWidget::widgetName(*property), dashboardView);
}

void CtrlPanelController::rebuildWidgets()
{
    for (PropertyWidget *widget : propertiesView->widgets())
        propertiesView->removeWidget(widget);
    // The group is looked up by name each time. If its device or the group is gone the workspace
    // stays empty, but selectedGroup is kept, so propertyDefined can fill it when the properties
    // return.
    if (selectedGroup) {
        const std::shared_ptr<Device> device = velnor() ? velnor()->devices.value(selectedGroup->device) : nullptr;
        const std::shared_ptr<Group> group = device ? device->groups.value(selectedGroup->group) : nullptr;
        if (group) {
            // The properties map is sorted by name already.
            for (const std::shared_ptr<Property> &property : std::as_const(group->properties)) {
                PropertyWidget *widget = makeWidget(property);
                propertiesView->addWidget(widget);
                widget->buildWidget(property);
            }
        }
    } else if (selectedProperty) {
        PropertyWidget *widget = makeWidget(selectedProperty);
        widget->buildWidget(selectedProperty);
        propertiesView->addWidget(widget);
    }
    propertiesView->layoutWidgets();
    // Scrolls back to the top widget, as the scroll position may stem from a longer list shown
    // before.
    const QList<PropertyWidget *> shown = propertiesView->widgets();
    if (!shown.isEmpty())
        m_ui->propertiesScrollView->ensureWidgetVisible(shown.first(), 0, 0);
}

void CtrlPanelController::propertyDefined(const std::shared_ptr<Property> &property)
{
    if (property->type() == VELNOR_TYPE_BLOB && defaults().boolDefault(PropertyWidget::blobTransferKey(), false))
        receiveBLOBs(property);
    // The outline has to hold the new property before rows are highlighted in it.
    reloadOutline();
    selectChosenRows();
    const QString name = PropertyWidget::widgetName(*property);
    if (reselectName == name) {
        QPointer<CtrlPanelController> self = this;
        // Choosing is put off until this notification has been handled. The controller may be
        // destroyed in the meantime, so it is held by a QPointer, while the captured shared
        // pointer keeps the property alive.
        asyncMain([self, property] {
            if (self)
                self->reselectProperty(property);
        });
    }
    if (selectedGroup && !selectedProperty && selectedGroup->device == property->device->name &&
        selectedGroup->group == property->group) {
        const std::shared_ptr<Group> group = property->device->groups.value(property->group);
        // Only the object that the group currently holds under this name gets a widget; one that
        // has been replaced is ignored.
        if (group && group->properties.value(property->name) == property) {
            if (PropertyWidget *existing = propertiesView->widgetNamed(name)) {
                existing->buildWidget(property);
            } else {
                PropertyWidget *widget = makeWidget(property);
                widget->buildWidget(property);
                // Finds the first widget whose name sorts after the new one. With A, C and D
                // shown, B goes before C; for E nothing is found and `before` stays null.
                PropertyWidget *before = nullptr;
                for (PropertyWidget *candidate : propertiesView->widgets()) {
                    if (candidate->name > name) {
                        before = candidate;
                        break;
                    }
                }
                propertiesView->insertWidget(widget, before);
            }
            propertiesView->layoutWidgets();
        }
    }
    dashboardView->propertyDefined(property, velnor());
}

void CtrlPanelController::reselectProperty(const std::shared_ptr<Property> &property)
{
    const QModelIndex row = outline->propertyIndex(*property);
    // A property inside a closed branch is not chosen. chooseItem is called directly because
    // selectRow is quiet and would only move the highlight.
    if (isRowVisible(row)) {
        chooseItem(row);
        selectRow(row);
    }
    // Forgotten in either case, so a later definition does not take the choice away from the user.
    reselectName.reset();
}

void CtrlPanelController::propertyChanged(const std::shared_ptr<Property> &property)
{
    outline->propertyChanged(*property);
    // The workspace has a widget for this property only if it or its group is chosen, so finding
    // none is normal.
    if (PropertyWidget *widget = propertiesView->widgetNamed(PropertyWidget::widgetName(*property)))
        widget->refreshWidget(property);
    dashboardView->propertyChanged(property);
}

void CtrlPanelController::propertyDeleted(const std::shared_ptr<Property> &property)
{
    reloadOutline();
    const QString name = PropertyWidget::widgetName(*property);
    if (PropertyWidget *widget = propertiesView->widgetNamed(name)) {
        propertiesView->removeWidget(widget);
        propertiesView->layoutWidgets();
    }
    // Compares the objects, not their names. The choice is cleared before selectChosenRows, which
    // would otherwise look for the deleted property's row; a chosen group stays chosen.
    if (selectedProperty == property) {
        reselectName = name;
        selectedProperty.reset();
    }
    selectChosenRows();
    dashboardView->propertyDeleted(property);
}
