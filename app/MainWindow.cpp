#include "MainWindow.h"

#include "ui_MainWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui::MainWindow>())
{
    m_ui->setupUi(this);
    m_ui->logText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

MainWindow::~MainWindow() = default;

QToolBar *MainWindow::toolbar() const
{
    return m_ui->toolbar;
}

void MainWindow::setTitleVisible(bool visible)
{
    if (visible == m_titleVisible)
        return;
    if (visible) {
        setWindowTitle(m_title);
    } else {
        m_title = windowTitle();
        setWindowTitle(QString());
    }
    m_titleVisible = visible;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!onCloseRequest || onCloseRequest())
        QMainWindow::closeEvent(event);
    else
        event->ignore();
}
