#include "app/MainWindow.h"

#include "bus/Settings.h"

#include "ui_MainWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui::MainWindow>())
{
    m_ui->setupUi(this);
    m_title = windowTitle();
    m_ui->logText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

MainWindow::~MainWindow() = default;

QToolBar *MainWindow::toolbar() const
{
    return m_ui->toolbar;
}

void MainWindow::setTitleVisible(bool visible)
{
    m_titleVisible = visible;
    setWindowTitle(visible ? m_title : QString());
}

void MainWindow::restoreFrame()
{
    const QRect frame = defaults().object(QStringLiteral("mainWindowFrame")).toRect();
    if (!frame.isValid())
        return;
    for (const QScreen *screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersects(frame)) {
            setGeometry(frame);
            return;
        }
    }
}

void MainWindow::saveFrame() const
{
    defaults().setObject(QStringLiteral("mainWindowFrame"), geometry());
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!onCloseRequest || onCloseRequest())
        QMainWindow::closeEvent(event);
    else
        event->ignore();
}
