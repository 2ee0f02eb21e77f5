#include "internal/agent/pipeline/ring.h"
