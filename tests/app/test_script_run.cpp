// A script run from the script editor, in the whole application launched in this process on the
// suite's Xvfb with the real scripting agent: a one-line script is typed into the editor, set and
// run with the panel's buttons, and the log window, which another window covered, comes forward
// with the script's line, beside the editor's panel.

#include "app/Application.h"
#include "app/MainInterface.h"
#include "app/MainWindow.h"
#include "app/Y2AppDelegate.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "panels/scripting/CodeMirrorWebView.h"
#include "panels/scripting/ScriptEditorController.h"
#include "panels/scripting/ScriptOutline.h"
#include "platform/bonjour/Bonjour.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestSupport.h"
#include "ui/CtrlPanelController.h"
#include "ui/PanelWindow.h"

#include "contract/ScriptingNames.h"
#include "ui_MainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <unistd.h>

namespace contract = velnor::contract;

using namespace std::chrono_literals;
using testsupport::waitFor;

namespace {

// Web engine start-up and the agent's load on a loaded machine take seconds.
constexpr auto slow = 120s;

const QString addScript = QString::fromLatin1(contract::kScriptingAddScript);
const QString localAgent = QStringLiteral("Scripting Agent");

// A bundle whose driver list names only the scripting agent, which the script editor loads.
class AgentBundle
{
public:
    AgentBundle()
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("share/velnor-y2"));
        root.mkpath(QStringLiteral("lib/velnor-y2"));
        QFile list(root.filePath(QStringLiteral("share/velnor-y2/drivers.xml")));
        if (list.open(QIODevice::WriteOnly))
            list.write(R"(<?xml version="1.0"?>
<drivers>
  <driver name="velnor_agent_scripting" description="Scripting Agent" version="1.0"/>
</drivers>
)");
        QFile::link(QStringLiteral(VELNOR_BUILD_DIR "/lib/velnor-y2/velnor_agent_scripting.so"),
                    root.filePath(QStringLiteral("lib/velnor-y2/velnor_agent_scripting.so")));
        qputenv("VELNOR_BUNDLE_ROOT", QFile::encodeName(root.path()));
        qputenv("VELNOR_MODULE_PATH", QFile::encodeName(root.filePath(QStringLiteral("lib/velnor-y2"))));
    }

private:
    QTemporaryDir m_dir;
};

// What a part of the screen shows now.
QImage onScreen(const QRect &global)
{
    return QGuiApplication::primaryScreen()
            ->grabWindow(0, global.x(), global.y(), global.width(), global.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
}

// The share of a widget's pixels that the screen shows as the widget draws them: about 1 when
// nothing covers it.
double shownShare(QWidget *widget)
{
    const QImage own = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage screen = onScreen(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
    if (own.size() != screen.size() || own.isNull())
        return 0;
    qint64 same = 0;
    for (int y = 0; y < own.height(); ++y)
        for (int x = 0; x < own.width(); ++x)
            same += own.pixel(x, y) == screen.pixel(x, y);
    return double(same) / (qint64(own.width()) * own.height());
}

QVariant pageValue(CodeMirrorWebView *editor, const QString &source)
{
    std::optional<QVariant> value;
    editor->callJavascript(
            source, [&value](const CodeMirrorWebView::JavaScriptResult &r) { value = r.ok ? r.value : QVariant(); });
    waitFor([&value] { return value.has_value(); }, slow);
    return value.value_or(QVariant());
}

void clickRow(ScriptEditorController *panel, const QString &property)
{
    const QModelIndex index = panel->outlineModel()->indexOf(localAgent, property);
    QTreeView *outline = panel->propertiesOutlineView;
    outline->scrollTo(index);
    QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, outline->visualRect(index).center());
}

// The row is selected, its text is in the editor and the editor is writable.
bool rowReady(ScriptEditorController *panel, const QString &property)
{
    return waitFor(
                   [&] {
                       return panel->selected && panel->selected->name == property &&
                              !panel->editorView->awaitsContent();
                   },
                   slow) &&
           pageValue(panel->editorView, QStringLiteral("IsReadOnly()")) == QVariant(false);
}

TEST(ScriptRun, RunningFromTheEditorBringsTheLogWindowForwardWithTheScriptsOutput)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";

    apptest::isolateProcess();
    AgentBundle bundle;
    qputenv("VELNOR_SPEECH_ENGINE", "none");
    defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("script-run-test-%1").arg(::getpid()));
    // Lives as long as the process, as in the application.
    Y2AppDelegate *app = loadMainInterface();
    QTimer notice;
    QObject::connect(&notice, &QTimer::timeout, [] {
        if (QMessageBox *alert = apptest::visibleAlert(QStringLiteral("Important Information")))
            apptest::clickButton(alert, QStringLiteral("OK"));
    });
    notice.start(20);
    app->applicationWillFinishLaunching();
    app->window->show();
    app->applicationDidFinishLaunching();
    notice.stop();

    // The Window menu's command shows the editor. The display has no window manager: the log
    // window goes to the left, the editor's panel beside it, and the control panel over the log.
    MainWindow *logWindow = app->window;
    ScriptEditorController *editor = app->scriptEditorController;
    logWindow->ui().actionScriptEditor->trigger();
    ASSERT_TRUE(waitFor([&] { return editor->editorView->isPageLoaded(); }, slow));
    ASSERT_TRUE(waitFor([&] { return editor->outlineModel()->indexOf(localAgent, addScript).isValid(); }, slow));
    logWindow->setGeometry(20, 40, 620, 440);
    editor->panel->setGeometry(660, 40, 980, 560);
    app->controlPanelController->show();
    app->controlPanelController->panel->setGeometry(0, 0, 700, 560);
    QPlainTextEdit *log = logWindow->ui().logText;
    ASSERT_TRUE(waitFor([&] { return shownShare(log->viewport()) < 0.5; }))
            << "the control panel covers the log before the run";

    // A one-line script typed into the add row and set: the agent makes it "New script".
    const QString line = QStringLiteral("velnor.log('Hello from the editor');");
    clickRow(editor, addScript);
    ASSERT_TRUE(rowReady(editor, addScript));
    QWidget *keys = editor->editorView->webView()->focusProxy();
    QTest::mouseClick(keys, Qt::LeftButton, {}, keys->rect().center());
    QTest::keyClicks(keys, line);
    ASSERT_TRUE(waitFor([&] { return editor->editorView->content() == line && editor->setButton->isEnabled(); }, slow))
            << editor->editorView->content().toStdString();
    const QStringList before = app->velnor->devices.value(localAgent)->properties.keys();
    QTest::mouseClick(editor->setButton, Qt::LeftButton);
    QString added;
    ASSERT_TRUE(waitFor(
            [&] {
                for (const QString &name : app->velnor->devices.value(localAgent)->properties.keys())
                    if (name.startsWith(ScriptOutlineModel::scriptPrefix) && !before.contains(name) &&
                        editor->outlineModel()->indexOf(localAgent, name).isValid())
                        added = name;
                return !added.isEmpty();
            },
            slow));

    // Chosen and run with the panel's button.
    clickRow(editor, added);
    ASSERT_TRUE(rowReady(editor, added));
    ASSERT_EQ(editor->editorView->content(), line);
    ASSERT_TRUE(waitFor([&] { return editor->executeButton->isEnabled(); }, slow));
    QTest::mouseClick(editor->executeButton, Qt::LeftButton);

    // The script's line in the log, and the log on screen: above the control panel, the editor's
    // panel still beside it.
    const QString output = QStringLiteral("Scripting Agent: Hello from the editor");
    EXPECT_TRUE(waitFor([&] { return log->toPlainText().contains(output); }, slow)) << log->toPlainText().toStdString();
    EXPECT_TRUE(logWindow->isVisible() && !logWindow->isMinimized());
    EXPECT_TRUE(waitFor([&] { return shownShare(log->viewport()) > 0.999; })) << shownShare(log->viewport());
    EXPECT_TRUE(waitFor([&] { return shownShare(editor->editorView->webView()) > 0.95; }))
            << "the editor's panel stays in view";

    const QRect both = logWindow->frameGeometry().united(editor->panel->frameGeometry());
    onScreen(both).save(testsupport::artifactFolder() + QStringLiteral("/script-run-log.png"));

    app->velnor->velnorBrowser->stop();
    app->velnor->indiBrowser->stop();
    leaveBus(app->velnor);
}

} // namespace
