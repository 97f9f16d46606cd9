#pragma once

// The auxiliary panel's window: a Qt::Tool window built from resources/ui/Auxiliary.ui. It fills
// the controller's outlets by object name, so the rows of like controls become the outlet arrays,
// and connects every control to its action (pop-ups on activated only, so that a refill never
// sends a choice; fields when editing ends). GUI thread.
//
// Also the two text colours the panel's labels take: the label colour of a shown reading and the
// disabled text colour of a default, set in the label's palette (WindowText).

#include <QColor>

#include <memory>

class AuxiliaryController;
class QLabel;
class QWidget;

namespace Ui {
class Auxiliary;
}

class AuxiliaryWindow
{
public:
    explicit AuxiliaryWindow(AuxiliaryController &controller);
    ~AuxiliaryWindow();
    AuxiliaryWindow(const AuxiliaryWindow &) = delete;
    AuxiliaryWindow &operator=(const AuxiliaryWindow &) = delete;

private:
    void fillOutlets(QWidget *panel);
    void connectActions();

    AuxiliaryController &m_controller;
    std::unique_ptr<Ui::Auxiliary> m_ui;
};

namespace auxiliary {

// The colour of a label showing a reading, and of one showing a default.
QColor labelColor();
QColor disabledTextColor();
// Sets a label's text colour (nothing for none); textColor reads it back.
void setTextColor(QLabel *label, const QColor &color);
QColor textColor(const QLabel *label);

} // namespace auxiliary
