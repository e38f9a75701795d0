#include "corvel/sim/file_system.h"

#include <algorithm>
#include <cstdio>

namespace corvel::sim {

namespace {

// Deterministic content of a file: text files hold readable lines, the
// others a pseudo-random run seeded by the path.
Bytes makeContent(std::string_view path, std::size_t size) {
  Bytes out;
  out.reserve(size);
  const bool text = path.ends_with(".txt") || path.ends_with(".ini") || path.ends_with(".log") ||
                    path.ends_with(".vcf");
  if (text) {
    std::size_t line = 0;
    while (out.size() < size) {
      const std::string row = std::string(path) + " line " + std::to_string(line++) + "\r\n";
      for (char c : row) {
        if (out.size() == size) break;
        out.push_back(static_cast<std::uint8_t>(c));
      }
    }
    return out;
  }
  std::uint32_t state = 2166136261u;
  for (char c : path) state = (state ^ static_cast<std::uint8_t>(c)) * 16777619u;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out.push_back(static_cast<std::uint8_t>(state >> 24));
  }
  return out;
}

}  // namespace

PhoneFileSystem PhoneFileSystem::standard() {
  // Made once per process; every phone gets its own copy.
  static const PhoneFileSystem made = [] {
    PhoneFileSystem fs;
    fs.addVolume("/a");
    fs.addVolume("/b");
    struct Preset {
      const char* path;
      std::size_t size;
    };
    // Folder names avoid single letters so that "/a/" and "/b/" occur in a
    // path only at its start.
    const Preset presets[] = {
        {"/a/readme.txt", 300},
        {"/a/empty.dat", 0},
        {"/a/one.bin", 1},
        {"/a/sys/config.ini", 777},
        {"/a/sys/boot.log", 5000},
        {"/a/audio/ring1.mid", 20000},
        {"/a/audio/tones/beep.wav", 3000},
        {"/a/pics/wallpaper.jpg", 1048576 + 12345},
        {"/b/data/log1023.bin", 1023},
        {"/b/data/log1024.bin", 1024},
        {"/b/data/log1025.bin", 1025},
        {"/b/data/tail08.bin", 1025},
        {"/b/user/contacts.vcf", 4096},
        {"/b/user/notes/today.txt", 150},
        {"/b/user/notes/archive/2025/january.txt", 2500},
        // 75 bytes: the whole of what the tool reads of a path field.
        {"/a/long_names/a_file_name_that_fills_every_byte_the_listing_reads_00001.txt", 64},
    };
    for (const auto& preset : presets) {
      PhoneFile file;
      file.path = preset.path;
      file.content = makeContent(preset.path, preset.size);
      if (file.path == "/b/data/tail08.bin") {
        // Its last byte is 08 right after a full 1024-byte piece: the reply
        // that looks like the end-of-file mark.
        file.content.back() = 0x08;
      }
      fs.addFile(std::move(file));
    }
    return fs;
  }();
  return made;
}

const std::vector<std::string>& PhoneFileSystem::hostilePaths() {
  static const std::vector<std::string> paths = {
      "/b/../../x",
      "/b/evil/..",
      "/b/evil/ctl\x01\x1b[2J\x7f.bin",
      "/b/evil/back\\slash.bin",
  };
  return paths;
}

PhoneFileSystem PhoneFileSystem::extended(bool hostileNames, std::size_t manyFiles) {
  PhoneFileSystem fs = standard();
  if (hostileNames) {
    for (const auto& path : hostilePaths()) {
      PhoneFile file;
      file.path = path;
      file.content = makeContent(path, 100);
      fs.addFile(std::move(file));
    }
  }
  for (std::size_t i = 0; i < manyFiles; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/b/many/file%05zu.bin", i);
    PhoneFile file;
    file.path = name;
    file.content = makeContent(name, 16);
    fs.addFile(std::move(file));
  }
  return fs;
}

std::vector<const PhoneFile*> PhoneFileSystem::filesOf(std::string_view volume) const {
  std::vector<const PhoneFile*> out;
  const std::string prefix = std::string(volume) + "/";
  for (const auto& file : files_) {
    if (file.path.starts_with(prefix)) out.push_back(&file);
  }
  return out;
}

const PhoneFile* PhoneFileSystem::find(std::string_view path) const {
  for (const auto& file : files_) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

void PhoneFileSystem::addVolume(std::string name) { volumes_.push_back(std::move(name)); }

void PhoneFileSystem::addFile(PhoneFile file) {
  // Listing order: by path, so that a folder's files come together.
  auto it =
      std::upper_bound(files_.begin(), files_.end(), file,
                       [](const PhoneFile& a, const PhoneFile& b) { return a.path < b.path; });
  files_.insert(it, std::move(file));
}

}  // namespace corvel::sim
