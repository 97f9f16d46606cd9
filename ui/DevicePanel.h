#pragma once

// Collapsible device sections of a PanelWindow's left column, and their device pop-ups.
//
// A DevicePanel shrinks to its header row (its first child, the device pop-up) while the pop-up
// selects its first item, which stands for "no device", and shows everything when a device is
// selected. Sections start collapsed.

#include "ui/PanelWindow.h"

#include <QComboBox>

#include <optional>

class DevicePanel : public LeftPanel
{
    Q_OBJECT
public:
    using LeftPanel::LeftPanel;

    // Height of a collapsed section.
    static constexpr int collapsedHeight = 46;

    // Load-time set-up: the current size becomes the expanded size, and the section collapses.
    void awakeFromInterface();
    void collapse();
    void expand();

    // The content whose children (all but the first) fold away.
    QPointer<QWidget> panel;
    // The expanded size.
    std::optional<QSize> expandedSize;

private:
    void restack();
};

// The device pop-up of a section. A choice of the user first runs what the panel connected to
// picked(), then collapses the section for the first item and expands it for any other.
// selectItem and removeAllItems fold the section the same way without reporting a choice;
// setCurrentIndex and setCurrentText leave the section as it is.
class DevicePopUpButton : public QComboBox
{
    Q_OBJECT
public:
    explicit DevicePopUpButton(QWidget *parent = nullptr);

    void selectItem(int index);
    void removeAllItems();

signals:
    // The user picked the item at `index`.
    void picked(int index);

private:
    void intAction(int index);
    void foldSection(int index);
};
