#pragma once

// The imager panel's widgets: the capture window (ImagerAgent.ui) and its three sheets
// (ImagerSetup.ui, ImagerSync.ui, ImagerSequence.ui), built once. It fills the panel's outlets,
// connects every control to the panel's action, installs the focus-in filter that tells the panel
// which text field is being edited, and holds the battery and state pictures. GUI thread.

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QStringList>

#include <memory>
#include <optional>

class ImagerAgentController;
class QComboBox;
class QLineEdit;
class QToolBar;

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

    // Tells the panel when `field` begins to be edited (its focus-in plays the start of an edit).
    // The sequence editor calls it for the fields it makes in the sequence table.
    void watchField(QLineEdit *field);

    // The identifiers of the sequence table's columns and of the synchronisation table's, in
    // column order; each is the Qt::UserRole data of its header item.
    static QStringList sequenceColumns();
    static QStringList syncColumns();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fillOutlets();
    void buildToolbar();
    void connectActions();
    void connectSheets();
    void prepareFields();
    // An editable combo box acts on Return in its field and on a choice from its list, once each.
    void connectCombo(QComboBox *combo, void (ImagerAgentController::*action)(QObject *));
    // A field acts on Return, and when it loses the focus after the user changed it.
    void connectField(QLineEdit *field, void (ImagerAgentController::*action)(QObject *));
    // Escape or closing a sheet plays its cancel action.
    bool cancelSheet(QObject *sheet);

    ImagerAgentController &p;
    std::unique_ptr<Ui::ImagerAgent> m_ui;
    std::unique_ptr<Ui::ImagerSetup> m_setup;
    std::unique_ptr<Ui::ImagerSync> m_sync;
    std::unique_ptr<Ui::ImagerSequence> m_sequence;
    QToolBar *m_toolbar = nullptr;
};
