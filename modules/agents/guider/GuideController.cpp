#include "modules/agents/guider/GuideController.h"
