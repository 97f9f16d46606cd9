#pragma once

// The ports tab of the preferences sheet: every device that has a "DEVICE_PORT" property, each
// with a combo box of the ports its "DEVICE_PORTS" property offers (the items after the first,
// "REFRESH"). Refresh asks every listed device to rescan its ports. Confirming the sheet writes
// each port the user chose to its device ("DEVICE_PORT" item "PORT") and asks the device to save
// its configuration ("CONFIG" item "SAVE"); a row left as it was shown, or showing "undefined",
// sends nothing. The rows follow the bus for the whole run. GUI thread only.

#include "ui/BaseController.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QComboBox;
class QLabel;
class QTableWidget;
class QAbstractButton;

namespace Ui {
class PortsCell;
}

class PortsCellView : public QWidget
{
    Q_OBJECT
public:
    explicit PortsCellView(QWidget *parent = nullptr);
    ~PortsCellView() override;

    static constexpr const char *identifier = "port";
    QPointer<QLabel> textField;
    QPointer<QLabel> imageView;
    QPointer<QComboBox> comboBox;
    // The port the cell showed when it was made.
    QString shownPort;

private:
    std::unique_ptr<Ui::PortsCell> m_ui;
};

class PortsController : public VELNORController
{
    Q_OBJECT
public:
    explicit PortsController(QObject *parent = nullptr);

    QPointer<QTableWidget> portsTableView;
    QPointer<QAbstractButton> refreshButton;
    // One device name per row.
    QList<QString> devices;
    // The cell of each row once the table made it.
    QList<QPointer<PortsCellView>> ports;

    // Shown for a "DEVICE_PORT" without a text item "PORT".
    static QString undefinedPort() { return QStringLiteral("undefined"); }

    void awakeFromNib();

    void propertyDefined(const std::shared_ptr<Property> &property) override;
    void propertyChanged(const std::shared_ptr<Property> &property) override;
    void propertyDeleted(const std::shared_ptr<Property> &property) override;

    void reloadData();
    // The row's cell; null when its device or its "DEVICE_PORT" is gone.
    PortsCellView *viewForRow(int row);
    void refreshAction();

    void loadPreferences() override;
    void applyPreferences() override;
};
