#include "internal/agent/emit/client.h"
