#pragma once

// Stand-in for the image viewers of the imager and guider panels (see StandInWindow.h).

#include "BaseController.h"

class ImageController : public BaseController
{
    Q_OBJECT
public:
    using BaseController::BaseController;

    // The real viewer applies "showCrosshair" and "showStarProfile" to its canvas.
    void applyPreferences() override {}
};
