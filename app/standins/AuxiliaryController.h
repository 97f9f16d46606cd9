#pragma once

// Stand-in for the auxiliary panel (see StandInWindow.h).

#include "ui/BaseController.h"

class QWidget;

class AuxiliaryController : public VELNORController
{
    Q_OBJECT
public:
    explicit AuxiliaryController(QObject *parent = nullptr);
    ~AuxiliaryController() override;

    // A floating panel, shown at launch when "AuxiliaryIsVisible" is on.
    QWidget *const panel;
};
