// The simulated phone's file system: two volumes ("/a" and "/b") with nested
// folders and files of many sizes (empty, one byte, around the 1024-byte
// read size, one over 1 MiB, and one whose path fills the 75 bytes the
// tool reads of a record). Contents are generated deterministically
// from the path, so tests can compare a saved file with `find(path)->content`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/sim/types.h"

namespace corvel::sim {

struct PhoneFile {
  std::string path;  // "/a/audio/ring1.mid"; at most 75 bytes
  std::uint16_t attribute = 0x0020;
  Bytes content;
};

class PhoneFileSystem {
 public:
  // The standard content described above.
  static PhoneFileSystem standard();
  // The standard content with the additions of the file-system switches
  // (FaultSettings::hostileNames, manyFiles).
  static PhoneFileSystem extended(bool hostileNames, std::size_t manyFiles);
  // The paths "hostile_names" adds.
  static const std::vector<std::string>& hostilePaths();

  // Volume names as their two characters ("/a", "/b").
  const std::vector<std::string>& volumes() const { return volumes_; }
  // Every file, in listing order (volume by volume, depth first, names sorted).
  const std::vector<PhoneFile>& files() const { return files_; }
  // The files of one volume ("/a"), in listing order.
  std::vector<const PhoneFile*> filesOf(std::string_view volume) const;
  const PhoneFile* find(std::string_view path) const;

  void addVolume(std::string name);
  void addFile(PhoneFile file);

 private:
  std::vector<std::string> volumes_;
  std::vector<PhoneFile> files_;
};

}  // namespace corvel::sim
