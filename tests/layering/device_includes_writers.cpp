// Never built by default: the device layer hands its records, rows, status
// and alarms to the outputs interface it owns, so a device-layer source
// cannot reach the history writer or the publisher. The build must fail.
#if defined(SMD_PROBE_PUBLISH)
#include "publish/mqtt_publisher.h"
#else
#include "store/history_writer.h"
#endif
