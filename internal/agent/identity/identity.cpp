#include "internal/agent/identity/identity.h"
