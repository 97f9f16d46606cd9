#pragma once

// The imager panel's widgets: the capture window (ImagerAgent.ui) and its three sheets
// (ImagerSetup.ui, ImagerSync.ui, ImagerSequence.ui), built once. It fills the panel's outlets,
// connects every control to the panel's action, installs the focus-in filter that tells the panel
// which text field is being edited, and holds the battery and state pictures. GUI thread.

#include <QColor>
#include <QObject>
#include <QPixmap>

#include <memory>
#include <optional>

class ImagerAgentController;

namespace Ui {
class ImagerAgent;
class ImagerSetup;
class ImagerSync;
class ImagerSequence;
} // namespace Ui

class ImagerWindow : public QObject
{
    Q_OBJECT
public:
    // Builds the window and the sheets and fills `panel`'s outlets.
    explicit ImagerWindow(ImagerAgentController &panel);
    ~ImagerWindow() override;

    // The battery pictures "Bat100", "Bat75", "Bat50", "Bat25", "Bat0", tinted when a tint is given.
    static QPixmap batteryImage(const QString &name, std::optional<QColor> tint);
    // The palette's green, orange and red for the pictures.
    static QColor green();
    static QColor orange();
    static QColor red();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void connectActions();
    ImagerAgentController &p;
    std::unique_ptr<Ui::ImagerAgent> m_ui;
    std::unique_ptr<Ui::ImagerSetup> m_setup;
    std::unique_ptr<Ui::ImagerSync> m_sync;
    std::unique_ptr<Ui::ImagerSequence> m_sequence;
};
