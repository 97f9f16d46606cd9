#include "modules/agents/guider/StarTracker.h"
