#include "internal/agent/config/config.h"
