#include "panels/mount/AlignmentPoints.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "panels/mount/MountAgentController.h"
#include "ui/PanelWindow.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include <velnor.h>

const QString AlignmentPoints::propertyName = QStringLiteral("MOUNT_ALIGNMENT_DELETE_POINTS");

AlignmentPoints::AlignmentPoints(MountAgentController &panel)
    : p(panel)
{}

void AlignmentPoints::reported(const std::shared_ptr<Property> &property, bool definition)
{
    if (!p.agent || property->device != p.agent)
        return;
    if (p.checkAlignmentPoints) {
        // The first report after a mount choice spends the question, with points or without.
        // After the choice of no mount the report is the outgoing mount's: nothing to ask about.
        p.checkAlignmentPoints = false;
        if (!property->itemNames.isEmpty() && mountChosen()) {
            ask(definition);
            return;
        }
    }
    if (!p.removeAlignmentPoints)
        return;
    const bool updateOfShrinkExpected = m_updateOfShrinkExpected;
    m_updateOfShrinkExpected = false;
    if (property->state() == VELNOR_STATE_ALERT) {
        stop();
        return;
    }
    if (property->itemNames.size() >= m_itemsAtDelete.size()) {
        // The update that completes the shrink the delete was sent at still holds the point.
        if (updateOfShrinkExpected && !definition && property->itemNames == m_itemsAtDelete)
            return;
        // The agent kept the point: asking again would never end.
        stop();
        return;
    }
    deleteFirstPoint(property, definition);
}

bool AlignmentPoints::mountChosen() const
{
    return p.mountPopUp && p.mountPopUp->currentIndex() >= 0 &&
           p.mountPopUp->currentData().toString() != QLatin1String("NONE");
}

void AlignmentPoints::ask(bool definition)
{
    const auto tr = [](const char *text) {
        return QCoreApplication::translate("AlignmentPoints", text);
    };
    QMessageBox alert(QMessageBox::Warning, QString(), tr("There are alignment points defined"), QMessageBox::NoButton,
                      p.window);
    alert.setTextFormat(Qt::PlainText);
    alert.setInformativeText(tr("Do you want to use them?"));
    QPushButton *use = alert.addButton(tr("Use"), QMessageBox::AcceptRole);
    QPushButton *remove = alert.addButton(tr("Remove"), QMessageBox::DestructiveRole);
    alert.setDefaultButton(use);
    alert.setWindowModality(Qt::WindowModal);

    const std::shared_ptr<Device> asked = p.agent;
    p.runAlert(alert);
    if (alert.clickedButton() != remove)
        return;
    // While the alert was open the agent may have gone or another mount been chosen: the answer
    // was about points that are no longer the ones in view.
    if (!p.agent || p.agent != asked || p.checkAlignmentPoints)
        return;
    const std::shared_ptr<Property> points = p.agentProperty(propertyName);
    if (!points)
        return;
    p.removeAlignmentPoints = true;
    if (p.velnor())
        p.velnor()->logMessage(QStringLiteral("Removing saved alignment points"), systemRedColor(), true);
    deleteFirstPoint(points, definition);
}

void AlignmentPoints::deleteFirstPoint(const std::shared_ptr<Property> &property, bool atDefinition)
{
    const QString first = property->itemNames.value(0);
    if (first.isEmpty() || !std::dynamic_pointer_cast<SwitchItem>(property->items.value(first))) {
        stop();
        return;
    }
    m_itemsAtDelete = property->itemNames;
    m_updateOfShrinkExpected = atDefinition;
    if (p.velnor())
        p.velnor()->changeSwitchByName(p.agent->name, propertyName, first, true);
}

void AlignmentPoints::stop()
{
    p.removeAlignmentPoints = false;
    m_itemsAtDelete.clear();
    m_updateOfShrinkExpected = false;
}
