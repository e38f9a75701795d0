// Settings: the store that stands in for the registry, and the INI files the
// deliverables read. Both are INI-style text files:
//
//   ; comment
//   [Section]
//   Key=Value
//
// Section and key names are matched without regard to case; values keep
// theirs. Every read parses the file afresh, so a change made by another
// process (the registration program, say) is seen at once. Writes take an
// exclusive lock on the file and replace it atomically.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::settings {

class IniFile {
 public:
  explicit IniFile(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }

  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  std::string get(std::string_view section, std::string_view key, std::string_view fallback) const;
  // Integers as the INI readers take them: leading decimal digits, else the fallback.
  long getInt(std::string_view section, std::string_view key, long fallback) const;
  std::vector<std::string> keys(std::string_view section) const;
  std::vector<std::string> sections() const;

  // Creates the file and its folder as needed. Throws std::system_error when
  // the file cannot be written.
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Removing what does not exist is not an error; false when nothing was removed.
  bool remove(std::string_view section, std::string_view key);
  bool removeSection(std::string_view section);

 private:
  std::filesystem::path path_;
};

// The registry stand-in: the file named by the environment variable
// CORVEL_REGISTRY, else "registry.ini" in $XDG_CONFIG_HOME/corvel (or
// ~/.config/corvel). Resolved at every call so tests can point it elsewhere.
IniFile registry();
std::filesystem::path registryPath();

}  // namespace corvel::settings
