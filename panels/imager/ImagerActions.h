#pragma once

// The imager panel's interface side: the window's one-time set-up, the agent choice and binding,
// the pop-up and device switches, the related-agent switches, the prefix per agent, the set-up
// sheet (folder, dithering) and the synchronisation sheet, and the bulb test. GUI thread.

#include <QString>

class ImagerAgentController;
class QComboBox;
class QObject;

class ImagerActions
{
public:
    explicit ImagerActions(ImagerAgentController &panel);

    void awakeFromNib();
    void agentAction();
    void popUpSwitch(const QString &propertyName, QComboBox *popUp);
    void deviceSwitch(const QString &propertyName, QComboBox *popUp);
    // The shared body of the mount and guider pop-ups; `byUser` marks the user's own choice.
    void relatedAgentSwitch(QComboBox *popUp, bool byUser);
    void imagePrefix();
    void showSetupPanel();
    void folder();
    void setupOK();
    void setupCancel();
    void showSyncPanel();
    void relatedImagerAgentsField(QObject *sender);
    void syncOK();
    void syncCancel();
    bool isBulbExposure() const;

    // The settings key of the prefix stored for the bound agent.
    QString prefixKey() const;

private:
    // One row per related imager agent: a check box titled with its name showing its proposal.
    void reloadSyncTable();
    ImagerAgentController &p;
};
