#pragma once

// The application's main window: the log of every message in its middle, a toolbar and menus
// with the panels, the log commands and the preferences. Its layout comes from
// resources/ui/MainWindow.ui; the application delegate connects its actions.

#include <QMainWindow>

#include <functional>
#include <memory>

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The window's controls and actions, as the interface file names them.
    Ui::MainWindow &ui() const { return *m_ui; }
    QToolBar *toolbar() const;

    // The title as the window shows it; hidden, the window shows no title.
    bool titleVisible() const { return m_titleVisible; }
    void setTitleVisible(bool visible);

    // The window's frame is kept in the settings ("mainWindowFrame") from one run to the next; a
    // stored frame that no screen shows any more is not used.
    void restoreFrame();
    void saveFrame() const;

    // When set, a request to close the window goes to the handler, which tells whether the window
    // may close now (the application decides whether to quit, and the window stays until it does).
    std::function<bool()> onCloseRequest;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    std::unique_ptr<Ui::MainWindow> m_ui;
    bool m_titleVisible = true;
    // The title the interface file gives the window.
    QString m_title;
};
