/*
 * Tests registration and creation end to end, with a separate regsvr program registering a test
 * server library into a registry file that each test owns. They check creation in any letter case
 * and the error numbers of each failed creation. They also check regsvr's exit statuses and that a
 * FIFO in place of the registry ends in failure rather than a wait. The scripting host's C
 * interface is driven through one object.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvel/automation/scripting_host.h"
#include "corvel/automation/server.h"
#include "corvel/settings/settings.h"
#include "corvel/testing/finishes_within.h"
#include "corvel/testing/scoped.h"

extern char** environ;

namespace fs = std::filesystem;
namespace automation = corvel::automation;
using automation::Variant;

namespace {

// Runs a program by its path, without a PATH search, and returns its exit status, or -1 if it
// could not be started or did not exit normally.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the number CreateObject raised, or 0 if it made an object.
int creationError(const char* progId) {
  try {
    automation::CreateObject(progId);
  } catch (const automation::AutomationError& e) {
    return e.number();
  }
  return 0;
}

// A registry file of the test's own, in a scratch folder.
class ServerTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, which matters here: registry_ uses folder_, and
  // registryEnv_ uses registry_.
  corvel::testing::TempFolder folder_{"corvel-reg"};
  const fs::path registry_ = folder_.path() / "registry.ini";
  corvel::testing::ScopedEnv registryEnv_{"CORVEL_REGISTRY", registry_.string()};
};

}  // namespace

TEST_F(ServerTest, RegistrationMakesTheProgIdCreatableAndUnregistrationUndoesIt) {
  // The fresh registry holds nothing yet, so creation gives 429.
  EXPECT_EQ(creationError("AutoTest.Calculator"), 429);
  EXPECT_EQ(run({REGSVR_PATH, "/s", TEST_SERVER_PATH}), 0);
  // regsvr records the library's canonical path.
  EXPECT_EQ(corvel::settings::registry().get("Classes\\AutoTest.Calculator", "InprocServer32"),
            fs::canonical(TEST_SERVER_PATH).string());

  // Found under a case other than the registered one.
  automation::Object calc = automation::CreateObject("autotest.CALCULATOR");  // any case
  std::vector<Variant> args{Variant(int16_t{20}), Variant("22")};
  EXPECT_EQ(automation::invoke(*calc, "add", args), Variant(int16_t{42}));
  // Each creation is a new object with its own state.
  automation::Object other = automation::CreateObject("AutoTest.Calculator");
  std::vector<Variant> none;
  EXPECT_EQ(automation::invoke(*other, "Total", none), Variant(int32_t{0}));

  EXPECT_EQ(run({REGSVR_PATH, "/u", "/s", TEST_SERVER_PATH}), 0);
  // Unregistration removed the section, so creation fails as before.
  EXPECT_EQ(creationError("AutoTest.Calculator"), 429);
}

TEST_F(ServerTest, CreationFailsWithTheNumbersClientsExpect) {
  corvel::settings::registry().set("Classes\\AutoTest.Gone", "InprocServer32",
                                   "/nonexistent/libGone.so");
  // An absolute path that cannot be loaded gives ModuleNotFound.
  EXPECT_EQ(creationError("AutoTest.Gone"), automation::err::ModuleNotFound);
  // Registered to a library that does not offer the class.
  corvel::settings::registry().set("Classes\\AutoTest.Other", "InprocServer32", TEST_SERVER_PATH);
  // The library loads but hands out no creation function for this ProgID, so creation gives 429.
  EXPECT_EQ(creationError("AutoTest.Other"), 429);
  EXPECT_EQ(creationError(""), 429);
  // Only a full path is loaded: a relative one would depend on the folder
  // the client happens to run in.
  corvel::settings::registry().set("Classes\\AutoTest.Calculator", "InprocServer32",
                                   fs::path(TEST_SERVER_PATH).filename().string());
  // A bare file name is rejected before any load is tried.
  EXPECT_EQ(creationError("AutoTest.Calculator"), automation::err::ModuleNotFound);
}

TEST_F(ServerTest, RegsvrReportsEachFailureByExitStatus) {
  // The expected statuses are 1 without arguments, 3 for a library that cannot be loaded, 4 for
  // one without the entry, and 5 when the server's registration fails.
  EXPECT_EQ(run({REGSVR_PATH}), 1);
  EXPECT_EQ(run({REGSVR_PATH, "/s", "/nonexistent/libX.so"}), 3);
  // A shared library without the registration entry.
  std::string noEntry = (fs::path(REGSVR_PATH).parent_path() / "libCorvelAutomation.so").string();
  EXPECT_EQ(run({REGSVR_PATH, "/s", noEntry}), 4);
}

TEST_F(ServerTest, ARegistryThatIsAFifoFailsRegistrationAndCreationInsteadOfHanging) {
  // Opening a FIFO blocks until its other end is opened, so any plain read or write of the
  // registry could wait forever.
  ASSERT_EQ(::mkfifo(registry_.c_str(), 0600), 0);
  const bool ended = corvel::testing::finishesWithin(
      std::chrono::seconds(30),
      [&] {
        // CreateObject treats the unreadable store as no registration.
        EXPECT_EQ(creationError("AutoTest.Calculator"), 429);
        // The registration cannot be written: regsvr reports the server's failure.
        EXPECT_EQ(run({REGSVR_PATH, "/s", TEST_SERVER_PATH}), 5);
      },
      [&] { corvel::testing::releaseFifo(registry_); });
  EXPECT_TRUE(ended) << "creation or regsvr waited on the FIFO";
  // The FIFO is still in place rather than replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(registry_)));
}

TEST_F(ServerTest, ScriptingHostInterfaceDrivesAnObject) {
  ASSERT_EQ(run({REGSVR_PATH, "/s", TEST_SERVER_PATH}), 0);
  AutoObject* object = nullptr;
  EXPECT_EQ(AutoCreateObject("AutoTest.Nope", &object), 429);
  // A failed creation leaves the handle null and the standard text as the last error.
  EXPECT_EQ(object, nullptr);
  EXPECT_STREQ(AutoLastError(), "ActiveX component can't create object");
  ASSERT_EQ(AutoCreateObject("AutoTest.Calculator", &object), 0);

  AutoVariant* a = AutoVariantNew();
  AutoVariant* b = AutoVariantNew();
  AutoVariant* result = AutoVariantNew();
  AutoVariantSetText(a, "left");
  AutoVariantSetText(b, "right");
  AutoVariant* swapArgs[] = {a, b};
  int32_t noRef[] = {0, 0};
  ASSERT_EQ(AutoInvoke(object, "Swap", 2, swapArgs, noRef, result), 0);
  // Without by-reference flags, the variants keep their values.
  EXPECT_STREQ(AutoVariantText(a), "left");
  int32_t byRef[] = {1, 1};
  ASSERT_EQ(AutoInvoke(object, "SWAP", 2, swapArgs, byRef, result), 0);
  EXPECT_STREQ(AutoVariantText(a), "right");
  EXPECT_STREQ(AutoVariantText(b), "left");

  AutoVariant* greetArgs[] = {a, nullptr};  // optional greeting left out
  // The null second entry is passed as a missing argument.
  ASSERT_EQ(AutoInvoke(object, "Greet", 2, greetArgs, nullptr, result), 0);
  EXPECT_EQ(AutoVariantType(result), 8);
  EXPECT_STREQ(AutoVariantText(result), "Hello, right");
  // A text read twice from an unchanged variant: the first pointer stays good.
  const char* first = AutoVariantText(result);
  // The value has not changed, so the same pointer comes back.
  EXPECT_EQ(AutoVariantText(result), first);
  EXPECT_STREQ(first, "Hello, right");

  AutoVariantSetInt(a, 2, 30000);
  AutoVariantSetInt(b, 3, 30000);
  AutoVariant* addArgs[] = {a, b};
  // result keeps its earlier value, since only a successful call writes it.
  EXPECT_EQ(AutoInvoke(object, "Add", 2, addArgs, nullptr, result), 6);
  EXPECT_STREQ(AutoLastError(), "Overflow");
  AutoVariantSetReal(b, 5, 2.5);
  ASSERT_EQ(AutoInvoke(object, "Add", 2, addArgs, nullptr, result), 0);
  EXPECT_EQ(AutoVariantType(result), 2);
  // With 2.5 in b, the call succeeds and the result is an Int16.
  EXPECT_EQ(AutoVariantInt(result), 30002);

  AutoVariantSetInt(a, 3, 91);
  AutoVariant* failArgs[] = {a};
  // A number raised by the member comes back as the return value.
  EXPECT_EQ(AutoInvoke(object, "Fail", 1, failArgs, nullptr, result), 91);
  EXPECT_EQ(AutoInvoke(object, "Unknown", 0, nullptr, nullptr, result), 438);
  // A null object gives ObjectNotSet, which these tests also expect as 91.
  EXPECT_EQ(AutoInvoke(nullptr, "Add", 0, nullptr, nullptr, result), 91);
  // Type 7 is not accepted for an integer and gives 5; an Int16 of 40000 gives 6.
  EXPECT_EQ(AutoVariantSetInt(a, 7, 1), 5);
  EXPECT_EQ(AutoVariantSetInt(a, 2, 40000), 6);

  AutoVariantSetInt(a, 11, 1);
  // A truth value reads as -1 and is written as "True".
  EXPECT_EQ(AutoVariantInt(a), -1);
  EXPECT_STREQ(AutoVariantText(a), "True");

  AutoVariantFree(a);
  AutoVariantFree(b);
  AutoVariantFree(result);
  AutoRelease(object);
  // Releasing or freeing null does nothing.
  AutoRelease(nullptr);
  AutoVariantFree(nullptr);
}
