#pragma once

// The control panel: the generic client of the bus. A panel window with an outline of every
// device on the bus, its property groups and their properties; beside it the workspace of
// property widgets of the chosen group or property, and the dashboard of pinned widgets. Choosing
// a group shows a widget for each of its properties, choosing a property only its widget, and
// choosing a device opens it and shows its group "Main". The panel follows the bus live through
// the delegate notifications and, when "enableBLOBTransfer" is on, asks for the contents of every
// BLOB property that is defined. The setting is off by default (BLOBs are large); the "Receive
// images" check box of every BLOB image, in both workspaces, switches it (setBLOBTransfer).
//
// The chosen group is kept by its device's and its own name, so it stays chosen when the device
// goes away and comes back. GUI thread only.

#include "ui/BaseController.h"

#include <QPointer>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

class ControlPanelView;
class DashboardView;
class OutlineModel;
class PropertyWidget;
class QModelIndex;
class QTreeView;
class QWidget;

namespace Ui {
class ControlPanel;
}

class CtrlPanelController : public VELNORController
{
    Q_OBJECT
public:
    explicit CtrlPanelController(QObject *parent = nullptr);
    ~CtrlPanelController() override;

    // Also shows the wrapper's current devices and brings back the dashboard's saved widgets of
    // properties that are defined already.
    void setVelnor(VELNOR *velnor) override;

    // Makes the panel hide while the application is inactive when "hidePanels" (default true) is
    // on, and brings it to the front.
    void show();

    // What choosing a row of the outline does.
    void chooseItem(const QModelIndex &index);

    // What "Receive images" does: stores "enableBLOBTransfer"; on, asks for the contents of every
    // BLOB property defined now, as a definition does while the setting is on; off, stops the
    // delivery that the panel asked for. Every widget of both workspaces shows the choice.
    void setBLOBTransfer(bool on);

    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;

    struct GroupName
    {
        QString device;
        QString group;
        bool operator==(const GroupName &) const = default;
    };
    std::optional<GroupName> selectedGroup;
    std::shared_ptr<Property> selectedProperty;
    // The widget name of a chosen property that was deleted: chosen again when it comes back.
    std::optional<QString> reselectName;

    QWidget *const panel;
    QTreeView *propertiesOutlineView = nullptr;
    ControlPanelView *propertiesView = nullptr;
    DashboardView *dashboardView = nullptr;
    OutlineModel *const outline;

protected:
    // Wires the "Receive images" check box of every widget that enters a workspace, whoever made
    // it (the panel, a pin, the dashboard's saved arrangement).
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Turns on BLOB delivery of `property` unless it is on already, and remembers that the panel did.
    void receiveBLOBs(const std::shared_ptr<Property> &property);
    void rebuildWidgets();
    void reselectProperty(const std::shared_ptr<Property> &property);
    // Reloads the outline, keeping open what was open.
    void reloadOutline();
    // Highlights the rows of the chosen group and property again.
    void selectChosenRows();
    void selectRow(const QModelIndex &index);
    // Whether the row is shown: every row above it is expanded.
    bool isRowVisible(const QModelIndex &index) const;
    PropertyWidget *makeWidget(const std::shared_ptr<Property> &property);

    std::unique_ptr<Ui::ControlPanel> m_ui;
    QSet<QString> m_expanded;
    // The BLOB properties whose delivery this panel turned on, for switching it off again.
    std::vector<std::weak_ptr<Property>> m_receiving;
    bool m_quiet = false;
};
