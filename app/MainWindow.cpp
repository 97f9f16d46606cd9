/*
 * Wraps the generated window layout, remembers its title so that it can be hidden and shown again,
 * and lets a handler decide on close requests.
 */
#include "app/MainWindow.h"

#include "app/WindowState.h"

#include "ui_MainWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui::MainWindow>())
{
    m_ui->setupUi(this);
    // Kept now, because hiding the title overwrites the window's own copy with an empty string.
    m_title = windowTitle();
    m_ui->logText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

// Defined here, where Ui::MainWindow is complete, as the unique_ptr needs to delete it.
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
    restoreWindowFrame(this, QStringLiteral("mainWindowFrame"));
}

void MainWindow::saveFrame() const
{
    saveWindowFrame(this, QStringLiteral("mainWindowFrame"));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Without a handler the window simply closes.
    if (!onCloseRequest || onCloseRequest())
        QMainWindow::closeEvent(event);
    else
        event->ignore();
}
