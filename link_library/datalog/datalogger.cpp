// Datalogger, datalog files and relay server: arriving later. Until then a
// start with a datalog mode makes the ring buffers but runs no threads.
#include "instance/link_parts.h"

namespace zenlo {

int32_t StartDataLoggerThread(LinkInstance&) { return 0; }
int32_t StartRelayServerThread(LinkInstance&) { return 0; }
void ReleaseRelayServer(LinkInstance&) {}
void SetDataLogInterfaces(LinkInstance&, int) {}
void NewDatalogFileName(LinkInstance&, int) {}

}  // namespace zenlo
