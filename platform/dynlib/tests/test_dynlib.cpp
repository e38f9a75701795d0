// Loading shared libraries by path, finding entry points by plain name, and
// the file and folder that an address belongs to.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "corvel/dynlib/dynlib.h"
#include "corvel/testing/scoped.h"

namespace fs = std::filesystem;
using corvel::dynlib::LoadError;

namespace {

// Returns the kind of the thrown LoadError. If the load succeeds instead, the test is marked
// failed and LoadFailed is returned as a placeholder.
LoadError::Kind loadErrorOf(const fs::path& path) {
  try {
    corvel::dynlib::load(path);
  } catch (const LoadError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "loaded " << path;
  return LoadError::Kind::LoadFailed;
}

}  // namespace

TEST(Dynlib, LoadsOnceAndFindsEntryPointsByPlainName) {
  const auto& library = corvel::dynlib::load(TEST_LIBRARY_PATH);
  // The second load returns the cached object itself, not an equal copy.
  EXPECT_EQ(&corvel::dynlib::load(TEST_LIBRARY_PATH), &library);
  // The library is stored under its canonical path, not the spelling that was passed in.
  EXPECT_EQ(library.path(), fs::canonical(TEST_LIBRARY_PATH));

  using Answer = int32_t (*)();
  auto answer = reinterpret_cast<Answer>(library.symbol("DynlibTestAnswer"));
  EXPECT_EQ(answer(), 42);
  // Both lookups go through dlsym, so they give the same address.
  EXPECT_EQ(library.findSymbol("DynlibTestAnswer"), reinterpret_cast<void*>(answer));
  EXPECT_EQ(library.findSymbol("NoSuchEntry"), nullptr);
  try {
    library.symbol("NoSuchEntry");
    ADD_FAILURE() << "a missing entry point was found";
  } catch (const LoadError& e) {
    EXPECT_EQ(e.kind(), LoadError::Kind::EntryNotFound);
  }
}

TEST(Dynlib, TellsAMissingFileFromOneThatIsNoLibrary) {
  corvel::testing::TempFolder folder("corvel-dynlib");
  // The file does not exist, so load reports NotFound before dlopen is tried.
  EXPECT_EQ(loadErrorOf(folder.path() / "libMissing.so"), LoadError::Kind::NotFound);
  const auto notALibrary = folder.path() / "libText.so";
  // The file exists but dlopen rejects its contents, which gives LoadFailed.
  std::ofstream(notALibrary) << "not a shared library";
  EXPECT_EQ(loadErrorOf(notALibrary), LoadError::Kind::LoadFailed);
}

TEST(Dynlib, AnAddressTellsItsLibrarysFileAndFolder) {
  const auto& library = corvel::dynlib::load(TEST_LIBRARY_PATH);
  const void* marker = library.symbol("DynlibTestMarker");
  EXPECT_EQ(corvel::dynlib::fileOf(marker), fs::canonical(TEST_LIBRARY_PATH));
  EXPECT_EQ(corvel::dynlib::folderOf(marker), fs::canonical(TEST_LIBRARY_PATH).parent_path());
  // dladdr finds nothing for nullptr, so the path is empty.
  EXPECT_TRUE(corvel::dynlib::fileOf(nullptr).empty());
}
