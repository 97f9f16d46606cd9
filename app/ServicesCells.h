#pragma once

// The cells of the server list (ServicesController): a row of a server found by Bonjour
// ("bonjour") and a row of a server given by host and port ("network"). Their layouts come from
// resources/ui/BonjourCell.ui and NetworkCell.ui.

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;

namespace Ui {
class BonjourCell;
class NetworkCell;
} // namespace Ui

// A text field that tells its owner of the user's edits and of taking and losing the keyboard
// focus. Text set by the program is no edit.
class Field : public QLineEdit
{
    Q_OBJECT
public:
    explicit Field(QWidget *parent = nullptr);

    std::function<void()> onChange;
    std::function<void()> onBecomeFirstResponder;
    std::function<void()> onResignFirstResponder;

protected:
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};

class BonjourCellView : public QWidget
{
    Q_OBJECT
public:
    explicit BonjourCellView(QWidget *parent = nullptr);
    ~BonjourCellView() override;

    static constexpr const char *identifier = "bonjour";
    QPointer<QLabel> serviceField;
    QPointer<Field> aliasField;
    QPointer<QLabel> stateField; // the connection's state (showServerState)

private:
    std::unique_ptr<Ui::BonjourCell> m_ui;
};

// Shows in `label` the state of a server's connection (a velnor_server_state, or -1 when the
// application holds none): "Connected", "Reconnecting…" in red, or "Not connected".
void showServerState(QLabel *label, int state);

class NetworkCellView : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkCellView(QWidget *parent = nullptr);
    ~NetworkCellView() override;

    static constexpr const char *identifier = "network";
    QPointer<Field> hostField;
    QPointer<Field> portField;
    QPointer<Field> aliasField;
    QPointer<QLabel> stateField; // the connection's state (showServerState)

private:
    std::unique_ptr<Ui::NetworkCell> m_ui;
};
