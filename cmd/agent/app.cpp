#include "cmd/agent/build_info.h"
