#pragma once

// The application delegate: what the application does when it finishes launching, when the user
// quits and when it terminates, and the preferences sheet. ApplicationDelegate holds what every
// edition shares (the sleep inhibitor, the launch line, the end-of-life notice, colours, sounds,
// the main window's title and toolbar, the help page, the quit confirmation and the general
// settings of the sheet); Y2AppDelegate adds this edition's work.
//
// The delegate is made by the main interface (MainInterface.h), which also fills its outlets.
// Everything here runs on the GUI thread unless a comment says otherwise.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>

class CtrlPanelController;
class MainWindow;
class PreferencesSheet;
class QAction;
class ScriptEditorController;
class VELNOR;

namespace Keyring {
struct Answer;
class Store;
} // namespace Keyring
namespace Ui {
class Preferences;
}

class ApplicationDelegate : public QObject
{
    Q_OBJECT
public:
    enum class TerminateReply { TerminateNow, TerminateCancel };

    explicit ApplicationDelegate(QObject *parent = nullptr);
    ~ApplicationDelegate() override;

    // Outlets.
    QPointer<MainWindow> window;
    QPointer<PreferencesSheet> preferencePanel;
    QPointer<VELNOR> velnor;
    QPointer<CtrlPanelController> controlPanelController;
    QPointer<ScriptEditorController> scriptEditorController;
    // The sound toggle of the main window.
    QPointer<QAction> enableSoundsButton;
    QIcon soundOn;
    QIcon soundOff;
    // Where the master access token is kept: the desktop's keyring, or a stand-in that a test
    // puts here before applicationWillFinishLaunching.
    std::shared_ptr<Keyring::Store> keyring;
    // Set once the user confirmed the quit sheet.
    bool doTerminate = false;

    virtual void awakeFromNib();

    // Actions.
    virtual void soundAction();
    virtual void preferences();
    virtual void preferencesOK();
    virtual void resetColors();
    virtual void preferencesCancel();
    // Opens the help page; the anchor "whats_new" when the sender is the delegate itself.
    virtual void showHelp(QObject *sender);
    virtual void toggleTitle();
    virtual void resetPrefs();

    // Application life.
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    virtual void applicationWillFinishLaunching();
    virtual void applicationDidFinishLaunching();
    virtual void applicationWillTerminate();
    virtual TerminateReply applicationShouldTerminate();

    // Asks applicationShouldTerminate; on TerminateNow runs applicationWillTerminate once and
    // emits terminated(), after which the event loop should end.
    void terminate(QObject *sender);
    // Terminates without asking: a request from the system (a session that ends, a kill).
    void terminateWithoutAsking();
    bool isTerminated() const { return m_terminated; }

    // The help page's address.
    static QUrl helpURL(bool whatsNew);
    // The launch information line.
    static QString launchLine();
    // The name the master access token has in the keyring.
    static QString accessTokenKey() { return QStringLiteral("velnorAccessaToken"); }
    // The setting that says a token is kept in the keyring (never the token itself).
    static QString accessTokenKeptKey() { return QStringLiteral("velnorAccessTokenInKeyring"); }

signals:
    void terminated();

protected:
    Ui::Preferences &sheet() const;
    // The local bus server runs in this process: its three controls are filled and stored.
    bool hasLocalServer() const;
    // Termination steps every edition shares: the main window's toolbar mode, the driver
    // subprocesses, and the settings written out.
    void terminateCommon();

private:
    void restoreAccessToken();
    // The keyring's answer to the launch's read; `kept`: the settings said a token is kept.
    void takeAccessToken(const Keyring::Answer &answer, bool kept);
    void storeAccessToken(quint64 token);
    void showEndOfLifeNotice();

    bool m_terminated = false;
    // The access token field as the sheet last showed it.
    QString m_shownAccessToken;
    // Tokens the user set or cleared in the sheet: a keyring answer that comes later does not
    // undo them.
    int m_accessTokenChanges = 0;
    QPointer<QWidget> m_quitSheet;
};
