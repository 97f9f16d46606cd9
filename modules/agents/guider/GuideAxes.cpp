#include "modules/agents/guider/GuideAxes.h"
