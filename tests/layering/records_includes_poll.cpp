// Never built by default: proves that a lower layer (records) cannot reach a
// higher one (poll), by its layer name or by its path in the tree. The build
// of this file must fail.
#if defined(SMD_PROBE_BY_PATH)
#include "runtime/poll/bus_loop.h"
#else
#include "poll/bus_loop.h"
#endif
