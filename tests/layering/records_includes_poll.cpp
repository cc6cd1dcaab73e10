// Never built by default: proves that a lower layer (records) cannot reach a
// higher one (poll). The build of this file must fail.
#include "poll/bus_loop.h"
