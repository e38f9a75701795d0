// SocketEndpoint: one address of a USB LAN phone to connect to.
#pragma once

#include <cstdint>
#include <string>

#include "text/text_buf.h"

namespace zenlo {

struct SocketEndpoint {
  TextBuf ip;
  TextBuf localIp;  // empty: no local bind
  int32_t port = 0;
  int32_t localPortValue = 0;
  std::string classGuid;  // lower case, in braces; empty for none
  int32_t externalMarker = 0;
};

inline void CopyEndpoint(SocketEndpoint& destination, const SocketEndpoint& source) {
  destination = source;
}

}  // namespace zenlo
