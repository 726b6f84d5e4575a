// Debug channels (being written).
#include "debug/debug.h"
