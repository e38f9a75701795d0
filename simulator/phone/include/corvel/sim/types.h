// Byte types shared by the simulated phone's model, wire codecs and front ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace corvel::sim {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One piece of what the phone sends back: the front end waits `delay`
// (counted from the previous piece, or from the request for the first one)
// and then writes `bytes`. Replies normally are one piece; the "late" and
// "split" fault switches make more.
struct Emission {
  std::chrono::milliseconds delay{0};
  Bytes bytes;
};

// Everything a stream codec wants written after one feed: the pieces in
// order, and whether the phone then drops the connection (the "close" fault).
struct Replies {
  std::vector<Emission> pieces;
  bool closeConnection = false;

  bool empty() const { return pieces.empty() && !closeConnection; }
  // All pieces run together, delays ignored (handy for in-process callers).
  Bytes joined() const {
    Bytes out;
    for (const auto& piece : pieces) out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    return out;
  }
  void append(Replies more) {
    for (auto& piece : more.pieces) pieces.push_back(std::move(piece));
    closeConnection = closeConnection || more.closeConnection;
  }
};

}  // namespace corvel::sim
