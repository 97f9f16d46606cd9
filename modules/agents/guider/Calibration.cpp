#include "modules/agents/guider/Calibration.h"
