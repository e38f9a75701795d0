// The rules of the datalog files and the ring, apart from any thread or
// file: the names the files get, the stem a rotation keeps, the bounded
// reads into the ring and the bytes a dump on request takes.
//
// Everything here is a pure function of its arguments; the datalogger
// (datalogger.cpp) holds the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace zenlo {

// Each read of a datalog interface takes at most this much.
inline constexpr size_t kDatalogReadSize = 4096;

// YY_MM_DD_HH_MM_SS of a local time (year minus 2000; every part at least
// two digits).
std::string DatalogStamp(const std::tm& localTime);

// Whether a path names a folder (it ends in "/" or "\").
bool NamesFolder(std::string_view path);
// The folder part of a path: up to and including its last "/" or "\";
// empty when it has none.
std::string_view FolderPart(std::string_view path);

// The stem that the date and time pattern and ".bin" are appended to. A
// folder stays as it is. For a file, only its last component is searched
// for a ".": an extension (characters after the last ".") is dropped and
// the "." becomes "_"; a name ending in "." or without "." stays as it is.
// A "." in a folder name never counts.
std::string DatalogStem(std::string_view path);

// stem + stamp + ".bin". A counter above 0 goes between the stamp and
// ".bin" as "_" and at least four digits: the name of a file that cannot
// take the plain one (one second held several files), which sorts after it
// and before the next second's.
std::string DatalogFileName(std::string_view stem, const std::tm& localTime, unsigned counter = 0);

// How many bytes the next read may put at `position` of a ring of
// `ringSize` bytes: never past its end, at most kDatalogReadSize.
size_t RingReadRoom(size_t ringSize, size_t position);

// Moves the ring position past `count` bytes just read; exactly at the
// ring's end it goes back to 0 and the ring counts as wrapped.
void AdvanceRing(size_t ringSize, size_t count, size_t& position, bool& wrapped);

// Lays out the latest min(fileSize, ring size) bytes of the ring, oldest
// first, into `out` (which holds at least that many): the dump on request.
// Without a wrap only [0, position) exists. The count laid out.
size_t LayOutRing(std::span<const uint8_t> ring, size_t position, bool wrapped, size_t fileSize,
                  std::span<uint8_t> out);

}  // namespace zenlo
