// The simulated phone: one include for everything.
//
// Typical in-process use (a transport stand-in answering USB frames):
//
//   corvel::sim::PhoneConfig config;
//   config.tciDir = programFolder;              // where the ".tci" files are
//   corvel::sim::PhoneModel phone(config);
//   corvel::sim::UsbControlInterface control(phone);
//   control.writeFrame(frameBytes);             // 41 02 ... as built
//   control.waitForReply(std::chrono::seconds(5));
//   auto status = control.control(statusSetup); // C1 00 ...
//   auto reply = control.control(fetchSetup);   // C1 01 ...: M6 + H8 + data
//
//   corvel::sim::UsbBulkInterface bulk(phone);  // frames without set-up packet
//   bulk.write(body);
//   auto replyBytes = bulk.read(4096, std::chrono::seconds(5));
//
//   phone.faults().apply("wrong_seq");          // fault switches
#pragma once

#include "corvel/sim/codecs.h"
#include "corvel/sim/datalog.h"
#include "corvel/sim/fault_plan.h"
#include "corvel/sim/file_system.h"
#include "corvel/sim/front_ends.h"
#include "corvel/sim/phone_model.h"
#include "corvel/sim/tci.h"
#include "corvel/sim/types.h"
