/*
 * Pure helpers for the datalog file names and the ring arithmetic, holding no state of their own.
 * FolderPart and NamesFolder split paths on either separator. DatalogStem and DatalogFileName
 * build a name from that stem, DatalogStamp and an optional counter. RingReadRoom and AdvanceRing
 * bound each read to the ring's end and wrap the position to 0, and LayOutRing copies the newest
 * bytes out oldest first.
 */
#include "datalog/datalog_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zenlo {

std::string DatalogStamp(const std::tm& t) {
  char stamp[64];
  // tm_year counts from 1900, so this leaves the year minus 2000; tm_mon starts at 0, hence the
  // +1.
  std::snprintf(stamp, sizeof stamp, "%02d_%02d_%02d_%02d_%02d_%02d", t.tm_year + 1900 - 2000,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

bool NamesFolder(std::string_view path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

std::string_view FolderPart(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  // sep + 1 keeps the separator, so "a/b.txt" gives "a/".
  return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep + 1);
}

std::string DatalogStem(std::string_view path) {
  const size_t start = FolderPart(path).size();
  const std::string_view last = path.substr(start);
  const size_t dot = last.rfind('.');
  // "logs/run.txt" gives dot 3 in "run.txt" and the stem "logs/run_"; "logs.d/run" has no dot in
  // its last part and stays as it is.
  if (dot == std::string_view::npos || dot + 1 == last.size()) return std::string(path);
  std::string stem(path.substr(0, start + dot));
  stem += '_';
  return stem;
}

std::string DatalogFileName(std::string_view stem, const std::tm& localTime, unsigned counter) {
  std::string name(stem);
  name += DatalogStamp(localTime);
  if (counter > 0) {
    char suffix[16];
    // %04u pads to four digits, but a counter above 9999 simply takes more.
    std::snprintf(suffix, sizeof suffix, "_%04u", counter);
    name += suffix;
  }
  name += ".bin";
  return name;
}

size_t RingReadRoom(size_t ringSize, size_t position) {
  // No room at or past the end, which ends PutInRing's copy loop.
  if (position >= ringSize) return 0;
  return std::min(kDatalogReadSize, ringSize - position);
}

void AdvanceRing(size_t ringSize, size_t count, size_t& position, bool& wrapped) {
  // Clamped so that a count reaching past the end still lands exactly on ringSize and wraps to 0.
  position = std::min(ringSize, position + count);
  if (position == ringSize) {
    position = 0;
    wrapped = true;
  }
}

size_t LayOutRing(std::span<const uint8_t> ring, size_t position, bool wrapped, size_t fileSize,
                  std::span<uint8_t> out) {
  const size_t size = ring.size();
  position = std::min(position, size);
  // A dump never takes more than the ring holds, nor more than fits.
  const size_t wanted = std::min({fileSize, wrapped ? size : position, out.size()});
  if (wanted == 0) return 0;
  if (wanted <= position) {
    std::memcpy(out.data(), ring.data() + position - wanted, wanted);
    return wanted;
  }
  // Wrapped, with the oldest part at the ring's end.
  const size_t tail = wanted - position;
  std::memcpy(out.data(), ring.data() + size - tail, tail);
  std::memcpy(out.data() + tail, ring.data(), position);
  return wanted;
}

}  // namespace zenlo
