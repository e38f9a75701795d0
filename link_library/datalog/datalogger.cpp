// Datalogger, datalog files and relay server: stubs. A start with a datalog
// mode makes the ring buffers but runs no threads; nothing reads a datalog
// interface, so there is nothing to hold when one leaves.
#include "instance/link_parts.h"

namespace zenlo {

int32_t StartDataLoggerThread(LinkInstance&) { return 0; }
int32_t StartRelayServerThread(LinkInstance&) { return 0; }
void ReleaseRelayServer(LinkInstance&) {}
void SetDataLogInterfaces(LinkInstance&, int) {}
void NewDatalogFileName(LinkInstance&, int) {}
void PauseDatalogger(LinkInstance&) {}

}  // namespace zenlo
