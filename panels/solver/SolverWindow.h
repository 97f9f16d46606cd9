#pragma once

// The plate-solving panel's window: a Qt::Tool window built from resources/ui/Solver.ui. It fills
// the controller's outlets by the names the controller uses, gives the pop-ups their tagged
// entries, groups the three service buttons and connects every control to its action. GUI thread.

#include <memory>

class SolverController;

namespace Ui {
class Solver;
}

class SolverWindow
{
public:
    explicit SolverWindow(SolverController &controller);
    ~SolverWindow();
    SolverWindow(const SolverWindow &) = delete;
    SolverWindow &operator=(const SolverWindow &) = delete;

private:
    std::unique_ptr<Ui::Solver> m_ui;
};
