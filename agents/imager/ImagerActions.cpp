/*
 * The panel's actions, from pop-ups to the setup and sync sheets, return without effect, and the
 * two queries give the same answer whatever the panel shows.
 */
#include "agents/imager/ImagerActions.h"
#include "agents/imager/ImagerAgentController.h"

// Stub: filled in by the unit's own change.

ImagerActions::ImagerActions(ImagerAgentController &panel)
    : p(panel)
{}

void ImagerActions::awakeFromNib() {}

void ImagerActions::agentAction() {}

void ImagerActions::popUpSwitch(const QString &propertyName, QComboBox *popUp) {}

void ImagerActions::deviceSwitch(const QString &propertyName, QComboBox *popUp) {}

void ImagerActions::relatedAgentSwitch(QComboBox *popUp, bool byUser) {}

void ImagerActions::imagePrefix() {}

void ImagerActions::showSetupPanel() {}

void ImagerActions::folder() {}

void ImagerActions::setupOK() {}

void ImagerActions::setupCancel() {}

void ImagerActions::showSyncPanel() {}

void ImagerActions::relatedImagerAgentsField(QObject *sender) {}

void ImagerActions::syncOK() {}

void ImagerActions::syncCancel() {}

bool ImagerActions::isBulbExposure() const
{
    // Callers take the timed exposure path, as no shutter setting is looked at.
    return false;
}

QString ImagerActions::prefixKey() const
{
    // This is a null QString, for which isEmpty() is true as well.
    return {};
}
