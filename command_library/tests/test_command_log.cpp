// The command library's logs are regular files of their own: a link planted
// under a log's name in the log folder is never written through, neither by
// an object's start-up, nor by a logged command, nor by a logged
// function-interface call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "classes/comm_qc.h"
#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "function_interface/dispatcher.h"
#include "talvix_test_support.h"

namespace automation = corvel::automation;
namespace fs = std::filesystem;
using automation::Variant;
using talvix::testing::automationErrorOf;
using talvix::testing::onFreshThread;
using talvix::testing::ProgramFolder;

namespace {

const char* const kLogNames[] = {"TalvixLogQC.txt", "TalvixLogZ3R.txt", "TalvixLogZENLO.txt"};

void enableLogging(talvix::CommZ3R& comm) {
  std::vector<Variant> args{Variant("enabled")};
  automation::invoke(comm, "SetTalvixLoggingMode", args);
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each log name in the program folder is a link to a file elsewhere.
class PlantedLogLinks : public ::testing::Test {
 protected:
  PlantedLogLinks() {
    for (const char* name : kLogNames) {
      std::ofstream(elsewhere_.path() / name, std::ios::binary) << "not a log: " << name;
      fs::create_symlink(elsewhere_.path() / name, folder_.path() / name);
    }
  }

  void expectUntouched() {
    for (const char* name : kLogNames) {
      EXPECT_EQ(contentOf(elsewhere_.path() / name), std::string("not a log: ") + name) << name;
      EXPECT_TRUE(fs::is_symlink(folder_.path() / name)) << name;
    }
  }

  ProgramFolder folder_;
  corvel::testing::TempFolder elsewhere_{"talvix-log-targets"};
};

struct LinkCase {
  const char* name;
  std::function<void()> run;
};

class PlantedLogLinkCases : public PlantedLogLinks,
                            public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLogLinkCases, TheLinkAndItsTargetAreLeftAlone) {
  onFreshThread([] { GetParam().run(); });
  expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PlantedLogLinkCases,
    ::testing::Values(
        LinkCase{"ObjectCreation",
                 [] {
                   talvix::CommZ3R z3r;
                   talvix::CommQC qc;
                 }},
        LinkCase{"LoggedCommand",
                 [] {
                   talvix::CommZ3R comm;
                   enableLogging(comm);
                   std::vector<Variant> args{
                       Variant("X|OPCODE=0001"), Variant(""), Variant(""), Variant(""), Variant(""),
                       Variant::boolean(false)};
                   // A command asked to log fails when its log cannot be
                   // opened, as it does in an unwritable folder.
                   EXPECT_EQ(automation::invoke(comm, "TESTCMD", args),
                             Variant(int32_t{-999}));
                 }},
        LinkCase{"LoggedFunctionInterfaceCall",
                 [] {
                   talvix::CommZ3R comm;
                   std::string out = "untouched";
                   // A log that cannot be opened fails a call that asked for
                   // logging, as an unwritable folder does.
                   EXPECT_EQ(automationErrorOf([&] {
                               comm.FunctionInterface(
                                   "Function=SETCOMMANDFORMAT|Format=Z3R05|Log=YES", out);
                             }),
                             talvix::function_interface::kPathFileAccessError);
                   EXPECT_EQ(out, "untouched");
                 }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CommandLogFiles, ARegularLogIsStillClearedAtStartUpAndWrittenByALoggedCommand) {
  ProgramFolder folder;
  folder.write("TalvixLogZ3R.txt", "old run\r\n");
  onFreshThread([] {
    talvix::CommZ3R comm;
    enableLogging(comm);
    std::vector<Variant> args{
        Variant("X|OPCODE=0001"), Variant(""), Variant(""), Variant(""), Variant(""),
        Variant::boolean(false)};
    automation::invoke(comm, "TESTCMD", args);
  });
  const std::string log = folder.read("TalvixLogZ3R.txt");
  EXPECT_EQ(log.find("old run"), std::string::npos) << log;
  EXPECT_NE(log.find("About to call"), std::string::npos) << log;
}

}  // namespace
