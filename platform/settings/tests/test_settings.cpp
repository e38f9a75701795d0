/*
 * Checks IniFile against real files in a scratch folder for each test. It covers parsing and case
 * rules, writes that replace and remove, concurrent writers, and how the registry path follows the
 * environment. It also checks that a FIFO, a folder or a planted link in the file's place is
 * neither read as settings nor written through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "corvel/settings/settings.h"
#include "corvel/testing/finishes_within.h"
#include "corvel/testing/scoped.h"

namespace fs = std::filesystem;
using corvel::settings::IniFile;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  corvel::testing::TempFolder folder_{"corvel-settings"};
  // Bound to folder_'s path, and declared after folder_ so that folder_ is built first.
  const fs::path& dir_ = folder_.path();
};

}  // namespace

TEST_F(SettingsTest, ReadsSectionsKeysAndCommentsWithoutRegardToCase) {
  // One file holds padded keys and values, CRLF line ends, both comment marks and a line with no
  // '='. The getters below see only trimmed keys and values.
  std::ofstream(dir_ / "Zenlo.ini") << "; comment\n[General]\n  AutoStart = 1 \n# other\n"
                                       "[DataLog]\r\nMode=2\r\nPath=C:\\logs\\x\r\nbroken line\n";
  IniFile ini(dir_ / "Zenlo.ini");
  EXPECT_EQ(ini.get("general", "AUTOSTART"), "1");
  EXPECT_EQ(ini.get("DataLog", "path"), "C:\\logs\\x");
  EXPECT_EQ(ini.getInt("DataLog", "Mode", 9), 2);
  // Path's value has no leading digit, so getInt falls back to 9.
  EXPECT_EQ(ini.getInt("DataLog", "Path", 9), 9);
  EXPECT_FALSE(ini.get("DataLog", "broken line").has_value());
  EXPECT_FALSE(ini.get("Missing", "x").has_value());
  EXPECT_EQ(ini.get("Missing", "x", "fallback"), "fallback");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"General", "DataLog"}));
}

TEST_F(SettingsTest, WritesReplaceAndRemoveValues) {
  IniFile ini(dir_ / "sub" / "registry.ini");
  // The file does not exist yet, so remove reports false and creates nothing.
  EXPECT_FALSE(ini.remove("A", "b"));
  ini.set("Classes\\Talvix.CommZ3R", "InprocServer32", "/opt/x/libTalvix.so");
  // A key differing only in case replaces the first value instead of adding a second key, which
  // the keys() count of 1 checks.
  ini.set("Classes\\Talvix.CommZ3R", "inprocserver32", "/opt/y/libTalvix.so");
  ini.set("Other", "Key", "line\nbreak");
  EXPECT_EQ(ini.get("CLASSES\\talvix.commz3r", "InprocServer32"), "/opt/y/libTalvix.so");
  EXPECT_EQ(ini.keys("Classes\\Talvix.CommZ3R").size(), 1u);
  EXPECT_EQ(ini.get("Other", "Key"), "line break");
  EXPECT_TRUE(ini.remove("Other", "KEY"));
  EXPECT_FALSE(ini.get("Other", "Key").has_value());
  EXPECT_TRUE(ini.removeSection("classes\\talvix.commz3r"));
  // Other was left without keys and is dropped when rendered, and Classes was removed, so no named
  // section remains.
  EXPECT_TRUE(ini.sections().empty());
  EXPECT_FALSE(fs::exists(dir_ / "sub" / ("registry.ini.tmp" + std::to_string(::getpid()))));
}

TEST_F(SettingsTest, ConcurrentWritersLoseNothing) {
  IniFile ini(dir_ / "registry.ini");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each write uses its own IniFile and so its own open of the lock file. flock excludes
        // across separate opens even in one process, so every read-modify-write sees the one
        // before it.
        IniFile(dir_ / "registry.ini").set("S" + std::to_string(t), "K" + std::to_string(i), "v");
      }
    });
  }
  for (auto& w : writers) w.join();
  // A lost update would leave a section with fewer than 25 keys.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ini.keys("S" + std::to_string(t)).size(), 25u);
}

TEST_F(SettingsTest, RegistryFileFollowsTheEnvironment) {
  auto file = dir_ / "reg.ini";
  {
    corvel::testing::ScopedEnv registry("CORVEL_REGISTRY", file.string());
    corvel::settings::registry().set("Talvix", "LogFolder", "/tmp/logs");
    EXPECT_EQ(IniFile(file).get("Talvix", "LogFolder"), "/tmp/logs");
  }
  corvel::testing::ScopedEnv noRegistry("CORVEL_REGISTRY", std::nullopt);
  corvel::testing::ScopedEnv config("XDG_CONFIG_HOME", dir_.string());
  EXPECT_EQ(corvel::settings::registryPath(), dir_ / "corvel" / "registry.ini");
}

TEST_F(SettingsTest, WithoutAHomeTheRegistryIsNeverInTheSharedTemporaryFolder) {
  corvel::testing::ScopedEnv noRegistry("CORVEL_REGISTRY", std::nullopt);
  corvel::testing::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
  corvel::testing::ScopedEnv noHome("HOME", std::nullopt);
  const fs::path path = corvel::settings::registryPath();
  const fs::path shared = fs::temp_directory_path();
  // Passes when the path is empty or does not begin with every component of the temporary folder.
  EXPECT_FALSE(!path.empty() && std::mismatch(shared.begin(), shared.end(), path.begin(),
                                              path.end()).first == shared.end())
      << path;
  // Where there is no folder to keep it in, there is no store at all:
  // nothing is read, and a write fails rather than landing in the current
  // folder.
  IniFile none{fs::path()};
  EXPECT_EQ(none.get("Talvix", "LogFolder"), std::nullopt);
  EXPECT_THROW(none.set("Talvix", "LogFolder", "x"), std::system_error);
  // An empty path plus ".lock" would name this file in the current folder, but modify throws
  // before opening it.
  EXPECT_FALSE(fs::exists(".lock"));
}

// What is left in a folder besides the given names.
static std::vector<std::string> strayFiles(const fs::path& dir, std::vector<std::string> expected) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) stray.push_back(name);
  }
  return stray;
}

TEST_F(SettingsTest, AFifoInPlaceOfTheFileReadsAsMissingAndFailsWrites) {
  const fs::path fifo = dir_ / "registry.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  IniFile ini(fifo);
  // If a call blocked on the FIFO, releaseFifo is called until it returns, and ended comes back
  // false instead of the suite hanging.
  const bool ended = corvel::testing::finishesWithin(
      std::chrono::seconds(20),
      [&] {
        EXPECT_FALSE(ini.get("Talvix", "LogFolder").has_value());
        EXPECT_EQ(ini.get("Talvix", "LogFolder", "fallback"), "fallback");
        EXPECT_EQ(ini.getInt("Talvix", "Mode", 7), 7);
        EXPECT_TRUE(ini.keys("Talvix").empty());
        EXPECT_TRUE(ini.sections().empty());
        EXPECT_THROW(ini.set("Talvix", "LogFolder", "/x"), std::system_error);
        EXPECT_THROW(ini.remove("Talvix", "LogFolder"), std::system_error);
        EXPECT_THROW(ini.removeSection("Talvix"), std::system_error);
      },
      [&] { corvel::testing::releaseFifo(fifo); });
  EXPECT_TRUE(ended) << "a settings call waited on the FIFO";
  // Writes are refused before any temporary file is made, so the FIFO stays in place and only the
  // lock file is left beside it.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "the FIFO was replaced";
  EXPECT_EQ(strayFiles(dir_, {"registry.ini", "registry.ini.lock"}), std::vector<std::string>{});
}

TEST_F(SettingsTest, AFolderInPlaceOfTheFileReadsAsMissingAndFailsWrites) {
  const fs::path folder = dir_ / "registry.ini";
  fs::create_directory(folder);
  IniFile ini(folder);
  // Opening a folder read-only succeeds, but the regular-file check refuses it, so the read finds
  // nothing.
  EXPECT_FALSE(ini.get("Talvix", "LogFolder").has_value());
  EXPECT_THROW(ini.set("Talvix", "LogFolder", "/x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(SettingsTest, AWriteNeverWritesThroughAPlantedTemporaryName) {
  // A link planted under the name the writer once used for its new text.
  const fs::path target = dir_ / "victim.txt";
  std::ofstream(target) << "keep me\n";
  // The link's target must stay unchanged, because set takes its temporary file from mkstemp and
  // never opens this name.
  fs::create_symlink(target, dir_ / ("registry.ini.tmp" + std::to_string(::getpid())));
  IniFile ini(dir_ / "registry.ini");
  ini.set("Talvix", "LogFolder", "/logs");
  EXPECT_EQ(ini.get("Talvix", "LogFolder"), "/logs");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me\n");
  // rename moved a regular file into place, so the settings path is not a link.
  EXPECT_FALSE(fs::is_symlink(dir_ / "registry.ini"));
}
