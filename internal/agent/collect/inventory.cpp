#include "internal/agent/collect/inventory.h"
