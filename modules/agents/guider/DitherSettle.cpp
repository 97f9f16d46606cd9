#include "modules/agents/guider/DitherSettle.h"
