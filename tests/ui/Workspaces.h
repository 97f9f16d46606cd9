#pragma once

// A window with the two workspaces in their scroll areas, as the control panel has them.

#include "ui/PropertiesView.h"
#include "ui/PropertyWidget.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QWidget>

#include <memory>

namespace uitest {

struct Workspaces
{
    Workspaces()
    {
        window.resize(1300, 800);
        auto *layout = new QHBoxLayout(&window);
        panelScroll = new QScrollArea;
        dashboardScroll = new QScrollArea;
        layout->addWidget(panelScroll);
        layout->addWidget(dashboardScroll);
        panel = new ControlPanelView;
        dashboard = new DashboardView;
        panelScroll->setWidget(panel);
        dashboardScroll->setWidget(dashboard);
        panel->showButtons = true;
        dashboard->showButtons = true;
        window.show();
    }

    // A control-panel widget for `property`, added to the panel before it is built.
    PropertyWidget *make(VELNOR &velnor, const std::shared_ptr<Property> &property)
    {
        auto *widget = new PropertyWidget(panel, &velnor, PropertyWidget::widgetName(*property), dashboard);
        panel->addWidget(widget);
        widget->buildWidget(property);
        panel->layoutWidgets();
        return widget;
    }

    QWidget window;
    QScrollArea *panelScroll;
    QScrollArea *dashboardScroll;
    ControlPanelView *panel;
    DashboardView *dashboard;
};

} // namespace uitest
