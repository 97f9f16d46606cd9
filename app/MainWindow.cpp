#include "MainWindow.h"

#include "Bundle.h"

#include <QLabel>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("VELNOR Y2"));
    auto *label = new QLabel(tr("VELNOR Y2 %1 (%2)").arg(Bundle::shortVersion(), Bundle::buildVersion()),
                             this);
    label->setAlignment(Qt::AlignCenter);
    setCentralWidget(label);
    resize(800, 500);
}
