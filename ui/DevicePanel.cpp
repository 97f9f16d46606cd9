/*
 * Folds device sections to their first child and back, restacking the window's sections after each
 * change of height. A pop-up finds its section by walking up to the nearest DevicePanel and treats
 * index 0 as closed. awakeFromInterface has to run before the first expand, as it records the full
 * size to return to.
 */
#include "ui/DevicePanel.h"

void DevicePanel::awakeFromInterface()
{
    panel = this;
    expandedSize = size();
    collapse();
}

void DevicePanel::collapse()
{
    const QList<QWidget *> parts = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (qsizetype i = 1; i < parts.size(); ++i)
        parts.at(i)->hide();
    resize(expandedSize ? expandedSize->width() : width(), collapsedHeight);
    restack();
}

void DevicePanel::expand()
{
    const QList<QWidget *> parts = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (qsizetype i = 1; i < parts.size(); ++i)
        parts.at(i)->show();
    if (expandedSize)
        resize(*expandedSize);
    restack();
}

void DevicePanel::restack()
{
    if (auto *window = qobject_cast<PanelWindow *>(QFrame::window()))
        window->stackDevicePanels();
}

DevicePopUpButton::DevicePopUpButton(QWidget *parent)
    : QComboBox(parent)
{
    connect(this, &QComboBox::activated, this, &DevicePopUpButton::intAction);
}

void DevicePopUpButton::intAction(int index)
{
    emit picked(index);
    foldSection(index);
}

void DevicePopUpButton::selectItem(int index)
{
    setCurrentIndex(index);
    foldSection(currentIndex());
}

void DevicePopUpButton::removeAllItems()
{
    // An emptied combo box has the index -1, which foldSection would treat as a device and expand,
    // so 0 is passed explicitly.
    clear();
    foldSection(0);
}

void DevicePopUpButton::foldSection(int index)
{
    for (QWidget *ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto *section = qobject_cast<DevicePanel *>(ancestor)) {
            if (index == 0)
                section->collapse();
            else
                section->expand();
            return;
        }
    }
}
