#pragma once

// The imager panel's interface side: the window's one-time set-up, the agent choice and binding,
// the pop-up and device switches, the related-agent switches, the prefix per agent, the set-up
// sheet (folder, dithering) and the synchronisation sheet, and the bulb test. GUI thread.

#include <QString>

#include <memory>

class Device;
class ImagerAgentController;
class QComboBox;
class QObject;

class ImagerActions
{
public:
    explicit ImagerActions(ImagerAgentController &panel);

    void awakeFromNib();
    // The agent binding's hooks: the old agent stops sending its frames to this panel (before the
    // choice is logged); the chosen agent (none for entry 0) is bound, nothing the user started
    // on the old one goes on, its controls are cleared and the new agent's properties replayed.
    void unbind(const std::shared_ptr<Device> &old);
    void bind(const std::shared_ptr<Device> &chosen);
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
