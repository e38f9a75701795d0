// Checks of Z3R replies: each decides a command's result and extracts the
// reply's data into hexOut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

int16_t ValidateCmdZ3R(GlobalModuleVars& state, std::string_view cmdType, std::string_view hexIn,
                       std::string& hexOut);
int16_t ValidateCmdZ3RUSB(GlobalModuleVars& state, std::string_view cmdType,
                          std::string_view hexIn, std::string& hexOut);
int16_t ValidateCmdZ3R05(GlobalModuleVars& state, std::string_view cmdType,
                         std::string_view hexIn, std::string& hexOut);

// Whether the test-command reply `reply` (hex text as a receive hands it
// over) may answer the frame `sent` (hex text as the frame builders made it)
// in the command format `format`. False only when both carry their opcode
// where it belongs and the reply's echo names another opcode: such a reply
// answers another command (a late reply to one that timed out). A reply
// whose header is not in place (no frame start and message marker where they
// belong) is left to the reply checks, which judge it as before.
//
// Where the opcode sits: in the frame sent, at bytes 9-10 of a serial frame
// (AA B0 30 00 ...) and 11-12 of a USB frame (8-byte set-up packet first);
// in a reply, at bytes 17-18 of a serial reply (AA B0 30 00, length, 00 00,
// the marker 01 00 00 00 00 00, then the header) and 9-10 of a USB reply
// (marker, then the header). A "Z3R" reply echoes the 12-bit opcode beside
// its response nibble; a "Z3R05" reply echoes the 16 bits it was sent.
bool ReplyAnswersFrame(std::string_view format, std::string_view sent, std::string_view reply);

// The same judgement with the frame sent read once: a command's receive may
// judge several replies, and the frame does not change meanwhile.
class SentFrameEcho {
 public:
  SentFrameEcho(std::string_view format, std::string_view sent);
  // ReplyAnswersFrame(format, sent, reply) for the format and frame given.
  bool answeredBy(std::string_view reply) const;

 private:
  int opcode_;  // -1: the frame carries none
  unsigned mask_;
};

}  // namespace talvix
