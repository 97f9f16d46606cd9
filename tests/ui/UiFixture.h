#pragma once

// What the offscreen tests of the property panels share: records made with the bus library's
// own record functions, a wrapper that is never started and that the tests feed with those
// records through its real event handlers, and which keeps what the panels send instead of
// sending it, and small helpers to find and work controls.

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "tests/support/QStringPrinter.h"
#include "tests/support/Record.h"

#include <QModelIndex>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class CtrlPanelController;
class OutlineModel;
class PropertyWidget;
class QAbstractButton;
class QWidget;

namespace uitest {

struct NumberSpec
{
    const char *name;
    const char *format;
    double value;
};

// Records in group `group` (default "Main") of `device`.
velnor_property *textRecord(const char *device, const char *name, velnor_property_perm perm,
                            const std::vector<std::pair<const char *, const char *>> &items,
                            const char *group = "Main");
velnor_property *numberRecord(const char *device, const char *name, velnor_property_perm perm,
                              const std::vector<NumberSpec> &items, const char *group = "Main");
// Items named "S0", "S1", ... labelled with `labels`.
velnor_property *switchRecord(const char *device, const char *name, velnor_property_perm perm, velnor_switch_rule rule,
                              const std::vector<QString> &labels, const char *group = "Main");
velnor_property *lightRecord(const char *device, const char *name, int count, const char *group = "Main");
velnor_property *blobRecord(const char *device, const char *name, velnor_property_perm perm,
                            const char *group = "Main");

// One change a panel asked the wrapper to send.
struct Sent
{
    QString kind;     // "switch", "texts", "numbers", "blobs"
    QString property; // "<device>.<property>"
    QVariantMap values;
    QMap<QString, QString> formats;
};

// A wrapper that is never started: records reach it through its event handlers, and what the
// panels send is kept in `sent`, errors in `errors`.
class TestWrapper : public VELNOR
{
public:
    TestWrapper();
    ~TestWrapper() override;

    // Runs the handler and waits until the delegates have been told.
    void define(velnor_property *record);
    void update(velnor_property *record);
    void remove(velnor_property *record);

    std::shared_ptr<Property> property(const QString &device, const QString &name) const;

    void changeSwitch(const std::shared_ptr<Property> &property, const QString &item, bool value,
                      Completion completion = {}) override;
    void changeTexts(const std::shared_ptr<Property> &property, const QList<QPair<QString, QString>> &values,
                     Completion completion = {}) override;
    void changeNumbers(const std::shared_ptr<Property> &property, const QList<QPair<QString, double>> &values,
                       Completion completion = {}) override;
    void changeBLOBs(const std::shared_ptr<Property> &property, const QList<QPair<QString, QByteArray>> &data,
                     const QMap<QString, QString> &formats, Completion completion = {}) override;
    void enableBLOB(const std::shared_ptr<Property> &property, bool enable, Completion completion = {}) override;
    void logMessage(const QString &text, const std::optional<QColor> &color = std::nullopt,
                    bool speak = false) override;

    std::vector<Sent> sent;
    QStringList errors;
    QStringList blobsEnabled;

private:
    class Counter;
    std::unique_ptr<Counter> m_counter;
};

// A small PNG picture with a horizontal gradient.
QByteArray pngBytes(int width = 32, int height = 16);

// The direct child button of `parent` titled `title`, or null.
QAbstractButton *button(const QWidget *parent, const QString &title);

// Removes what the workspaces and the control panel keep in the settings (the arrangements,
// "locked", "enableBLOBTransfer"), so that a test starts without them.
void forgetSettings();

// The names of `widgets`, in order.
QStringList widgetNames(const QList<PropertyWidget *> &widgets);

// The titles of the outline's rows under `parent`.
QStringList outlineRows(const OutlineModel &model, const QModelIndex &parent = {});

// Chooses the group `group` of `device` in the control panel.
void chooseGroup(CtrlPanelController &controller, const QString &device, const QString &group);

} // namespace uitest
