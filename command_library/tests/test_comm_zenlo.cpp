// CommZenlo: its wrappers and its function interface against the real link
// library on the simulated phone, its argument and buffer handling against a
// recording stand-in of the link library, and the binding errors of a
// program folder without the link library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "classes/comm_zenlo.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "corvel/text/ascii.h"
#include "state/library_paths.h"
#include "talvix_test_support.h"
#include "transports/driver_libraries.h"
#include "zenlo.h"

namespace fs = std::filesystem;
namespace automation = corvel::automation;
using talvix::CommZenlo;
using talvix::testing::automationErrorOf;
using talvix::testing::onFreshThread;
using talvix::testing::ProgramFolder;

namespace {

struct Answer {
  int32_t result;
  std::string out;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.result << " \"" << a.out << "\"";
}

Answer fi(CommZenlo& zenlo, const std::string& stringIn) {
  Answer a{0, "(untouched)"};
  a.result = zenlo.FunctionInterface(stringIn, a.out);
  return a;
}

// Runs `body` with a CommZenlo on a thread of its own (a fresh state record).
void withZenlo(const std::function<void(CommZenlo&)>& body) {
  onFreshThread([&] {
    auto object = CommZenlo::create();
    body(static_cast<CommZenlo&>(*object));
  });
}

// Asks until `done` holds; each ask waits in the link library itself, so
// the asks give a busy machine many seconds.
bool askUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 150; ++i) {
    if (done()) return true;
  }
  return false;
}

// The link library's version text and the texts of the link codes these
// tests meet, as the link library's error table lists them.
constexpr const char* kLinkVersion = "Zenlo.dll_Version_2.3.1";
constexpr const char* kNoErrorText = "No error. USB Communication/Enumeration successful.";
constexpr const char* kText1 =
    "Timeout occurred while waiting for USB Rx control response: "
    "SUI::ReadCtlData()->GetOverlappedResult() = 0";
constexpr const char* kText53 = "An undefined SUI-class error code was requested.";
constexpr const char* kText257 =
    "Zenlo instance unintialized. Call ZenloStart() with desired configuration.";
constexpr const char* kText267 =
    "Failed attempt to send test command, Test Command Interface is not present.";

// ---------------------------------------------------------------------------
// The real link library of the program folder, on a simulated bulk phone.

class ZenloOnSimulatedPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("CORVEL_REGISTRY", (scratch.path() / "registry.ini").string());
    env.set("XDG_DATA_HOME", (scratch.path() / "data").string());
    env.set("ZENLO_DEVICE_BACKEND", "simulated");
    env.set("ZENLO_SIM_PHONES", "bulk");
    env.unset("ZENLO_SIM_STATE");
    talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
  }
  void TearDown() override { talvix::setLibraryFolderForTesting({}); }

  corvel::testing::TempFolder scratch{"talvix-zenlo"};
  talvix::testing::Environment env;
};

// VERSION (opcode 0001) without data in "Z3R05" frames, as a bulk phone
// takes them: the 12-byte header only.
constexpr const char* kVersionZ3R05 = "4102000008000C00000500010000000000000000";

TEST_F(ZenloOnSimulatedPhone, KeywordsAreRefusedUntilStartedAndAnswerWithTheResultText) {
  withZenlo([](CommZenlo& zenlo) {
    struct Step {
      const char* name;
      const char* stringIn;
      std::function<Answer()> expected;
    };
    const Step steps[] = {
        {"fresh thread", "Function=ZENLOGETVERSPARM",
         [] {
           return Answer{-3, "Zenlo not started yet"};
         }},
        {"answer-only keyword before the start", "Function=KELBRANTEST",
         [] {
           return Answer{-3, "Zenlo not started yet"};
         }},
        {"no keyword", "Log=NO",
         [] {
           return Answer{-2, "Function not specified in input string"};
         }},
        {"start without keys", "function=zenlostart",
         [] {
           return Answer{0, ""};
         }},
        {"version", "Function=ZENLOGETVERSPARM",
         [&] {
           std::string version;
           EXPECT_EQ(zenlo.TVX_ZenloGetVersParm(version), 0);
           EXPECT_EQ(version, kLinkVersion);
           return Answer{0, std::string("pVers=") + kLinkVersion};
         }},
        // Results that are no link codes carry the link's text of no error,
        // never the text of the link code that happens to share the number.
        {"answer-only keyword after the start", "Function=KELBRANTEST",
         [] {
           return Answer{1, std::string("KELBRANTEST=BECAUSEWEWANTTO|pStrErr=") + kNoErrorText};
         }},
        {"library version", "Function=TVXVERSION",
         [] {
           return Answer{1, std::string("TVXVERS=5.7.1|pStrErr=") + kNoErrorText};
         }},
        {"unknown keyword", "Function=ZENLONOSUCH",
         [] {
           return Answer{-1, std::string("Unknown or unsupported function|pStrErr=") + kNoErrorText};
         }},
        // The error-text keyword answers whether the code is known (1); its
        // text is the code's, once more behind "|pStrErr=".
        {"error text of a known code", "Function=ZENLOGETERRORSTR|errCode=257",
         [] {
           return Answer{1, std::string("pStrErr=") + kText257 + "|pStrErr=" + kText257};
         }},
        {"error text of code 1", "Function=ZENLOGETERRORSTR|errCode=1",
         [] {
           return Answer{1, std::string("pStrErr=") + kText1 + "|pStrErr=" + kText1};
         }},
        {"error text of an unlisted code", "Function=ZENLOGETERRORSTR|errCode=53",
         [] {
           return Answer{0, std::string("pStrErr=") + kText53};
         }},
        // A link export's failure carries the text of its own code.
        {"no network slot", "Function=ZENLOGETCURRENTBLANINFO|seqId=5",
         [] {
           return Answer{267, std::string("pIp=0.0.0.0|pPort=-1|pStrErr=") + kText267};
         }},
        {"stop", "Function=ZENLOSTOP",
         [] {
           return Answer{0, ""};
         }},
        {"refused again after the stop", "Function=ZENLOGETDEVICELIST",
         [] {
           return Answer{-3, "Zenlo not started yet"};
         }},
    };
    for (const auto& step : steps) {
      const Answer expected = step.expected();
      EXPECT_EQ(fi(zenlo, step.stringIn), expected) << step.name;
    }
  });
}

TEST_F(ZenloOnSimulatedPhone, EachWrapperCarriesTheExportsValuesBothWays) {
  withZenlo([](CommZenlo& zenlo) {
    ASSERT_EQ(fi(zenlo, "Function=ZENLOSTART|ums=0"), (Answer{0, ""}));
    ASSERT_TRUE(zenlo.state().bZenloActive);

    int32_t transport = -1;
    int32_t seq = -1;
    int32_t protocol = -1;
    ASSERT_EQ(zenlo.TVX_ZenloGetUSBTransport(transport, seq, ZENLO_DEVICE_TEST_CMD, 1, protocol),
              0);

    // Each row: what a member or keyword gives, and what it should give.
    struct Row {
      const char* name;
      std::function<std::string()> actual;
      std::string expected;
    };
    const std::string seqText = std::to_string(seq);
    const Row rows[] = {
        {"transport of the bulk phone", [&] { return std::to_string(transport); }, "2"},
        {"its framing", [&] { return std::to_string(protocol); }, "1"},
        {"transport keyword",
         [&] { return fi(zenlo, "Function=ZENLOGETUSBTRANSPORT|reqDevType=8|devCnt=1").out; },
         "pDevTransp=2|pSeqID=" + seqText + "|pTcProt=1"},
        {"device list",
         [&] {
           std::string list;
           EXPECT_EQ(zenlo.TVX_ZenloGetDeviceList(list), 0);
           return list;
         },
         "|DEV_6=1|DEV_7=1|DEV_8=1"},
        {"device list keyword", [&] { return fi(zenlo, "Function=ZENLOGETDEVICELIST").out; },
         "pDevLst=|DEV_6=1|DEV_7=1|DEV_8=1"},
        {"descriptor keyword",
         [&] {
           return fi(zenlo, "Function=ZENLOGETDEVSTRINGDESCR|devId=" + seqText + "|descType=4").out;
         },
         "pStrBuf=Quorvane Test Command"},
        {"test command sent through its own data key",
         [&] {
           return std::to_string(fi(zenlo, std::string("Function=ZENLOSENDTESTCMD|pDat=") +
                                               kVersionZ3R05 + "|DevIndex=" + seqText +
                                               "|cmdType=8")
                                     .result);
         },
         "0"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.actual(), row.expected) << row.name;

    // The reply, collected as a client does: receive until a message came.
    std::string data;
    int32_t length = -1;
    int32_t messages = 0;
    int32_t result = 0;
    ASSERT_TRUE(askUntil([&] {
      result = zenlo.TVX_ZenloRecvTestCmd(data, length, 200, messages, seq, ZENLO_DEVICE_TEST_CMD);
      return result != 0 || messages > 0;
    }));
    ASSERT_EQ(result, 0);
    EXPECT_EQ(messages, 1);
    ASSERT_GT(length, 12);
    EXPECT_EQ(data.size(), 2u * static_cast<std::size_t>(length));
    EXPECT_EQ(data, corvel::text::upper(data));
    EXPECT_EQ(data.substr(0, 8), "02050001");  // data present, sequence 05, VERSION

    // The same through the keywords: a second command and its reply.
    ASSERT_EQ(fi(zenlo, std::string("Function=ZENLOSENDTESTCMD|pDat=") + kVersionZ3R05 +
                            "|DevIndex=" + seqText + "|cmdType=8")
                  .result,
              0);
    Answer reply;
    ASSERT_TRUE(askUntil([&] {
      reply = fi(zenlo, "Function=ZENLORECVTESTCMD|tmo=200|DevIndex=" + seqText + "|cmdType=8");
      return reply.result != 0 || reply.out.find("|pMsgCnt=0") == std::string::npos;
    }));
    EXPECT_EQ(reply,
              (Answer{0, "pDatRet=" + data + "|pLenOut=" + std::to_string(length) + "|pMsgCnt=1"}));

    EXPECT_EQ(fi(zenlo, "Function=ZENLOSTOP").result, 0);
    EXPECT_FALSE(zenlo.state().bZenloActive);
  });
}

// ---------------------------------------------------------------------------
// A recording stand-in of the link library in a scratch program folder.

using StandInCalls = int32_t (*)(char*, int32_t);

class ZenloStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(ZENLO_STANDIN_PATH, folder.path() / "libZenlo.so");
    env.set("CORVEL_REGISTRY", (folder.path() / "registry.ini").string());
  }

  // The exports called since the last look, one a line.
  static std::string calls() {
    auto entry = talvix::zenloLibrary().entry<StandInCalls>("ZenloStandInCalls");
    std::string text(8192, '\0');
    text.resize(static_cast<std::size_t>(entry(text.data(), static_cast<int32_t>(text.size()))));
    return text;
  }

  ProgramFolder folder;
  talvix::testing::Environment env;
};

TEST_F(ZenloStandIn, WrappersCutTrimAndConvertAsEachMemberSays) {
  withZenlo([&](CommZenlo& zenlo) {
    calls();
    struct Row {
      const char* name;
      std::function<std::string()> actual;
      std::string expected;
    };
    const std::string folderText = folder.path().string();
    const Row rows[] = {
        {"version texts are trimmed",
         [&] {
           std::string version = "old";
           zenlo.TVX_ZenloGetVersParm(version);
           return version;
         },
         "Version of the stand-in"},
        {"error texts are trimmed",
         [&] {
           std::string text;
           zenlo.TVX_ZenloGetErrorStr(12, text);
           return text;
         },
         "text of 12"},
        {"addresses are not",
         [&] {
           std::string ip;
           std::string port;
           zenlo.TVX_ZenloGetCurrentBLANInfo(ip, port, 3);
           return ip + "|" + port;
         },
         " 10.0.0.7 | 3 "},
        {"received text is upper-cased, the offered length is the buffer's",
         [&] {
           std::string data;
           int32_t length = 0;
           int32_t messages = 0;
           zenlo.TVX_ZenloRecvTestCmd(data, length, 250, messages, 1, 8);
           return data + " " + std::to_string(length) + " " + std::to_string(messages) + "\n" +
                  calls();
         },
         "0A1B2C 3 1\nZenloRecvTestCmd 30000 250 1 8\n"},
        {"the datalog path of none is empty, the state as set",
         [&] {
           int32_t errorState = 0;
           const std::string path = zenlo.TVX_ZenloSigExcep(errorState);
           return "[" + path + "] " + std::to_string(errorState);
         },
         "[] 5"},
        {"the port goes as decimal text",
         [&] {
           zenlo.TVX_ZenloAddBLANIntfc("10.1.2.3", 11000, 48);
           return calls();
         },
         "ZenloAddBLANIntfc [10.1.2.3] [11000] 48\n"},
        {"the TI wrapper is loaded from the library's own folder",
         [&] {
           const int32_t result = zenlo.TVX_ZenloTICommInit(4, 115200, 900);
           return std::to_string(result) + " " + calls();
         },
         "0 ZenloTICommInit [" + folderText + "] 4 115200 900\n"},
        {"TI answers come back untrimmed",
         [&] {
           std::string read = "old";
           zenlo.TVX_ZenloTIExecCmd("PING", 1, -2, 3, read);
           return "[" + read + "] " + calls();
         },
         "[ PING done ] ZenloTIExecCmd [PING] 1 -2 3\n"},
        {"the TI close result as it is",
         [&] { return std::to_string(zenlo.TVX_ZenloTICommClose()); }, "41"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.actual(), row.expected) << row.name;
    EXPECT_FALSE(zenlo.state().bZenloActive) << "no wrapper starts the keywords";
  });
}

// A text that fills the whole buffer the export was given did not fit: the
// call fails with the invalid-argument error, the caller's text untouched,
// rather than hand back a text cut at the buffer's size.
TEST_F(ZenloStandIn, ATextThatFillsItsBufferFailsTheCall) {
  withZenlo([&](CommZenlo& zenlo) {
    struct Row {
      const char* name;
      std::function<void(std::string&)> call;
    };
    const Row rows[] = {
        {"TI answer of 5000 characters",
         [&](std::string& text) { zenlo.TVX_ZenloTIExecCmd("FILL", 0, 0, 0, text); }},
        {"error text of 65535 characters",
         [&](std::string& text) { zenlo.TVX_ZenloGetErrorStr(-7, text); }},
        {"received text of 30000 characters",
         [&](std::string& text) {
           int32_t length = 0;
           int32_t messages = 0;
           zenlo.TVX_ZenloRecvTestCmd(text, length, 250, messages, 99, 8);
         }},
        {"error text through the function interface",
         [&](std::string& text) {
           ASSERT_EQ(fi(zenlo, "Function=ZENLOSTART").result, 3);
           zenlo.FunctionInterface("Function=ZENLOGETERRORSTR|errCode=-7", text);
         }},
    };
    for (const auto& row : rows) {
      std::string text = "kept";
      EXPECT_EQ(automationErrorOf([&] { row.call(text); }), automation::err::InvalidCall)
          << row.name;
      EXPECT_EQ(text, "kept") << row.name;
    }
    calls();
  });
}

TEST_F(ZenloStandIn, KeywordsPassTheirKeysAndFailedStartsStillCount) {
  withZenlo([&](CommZenlo& zenlo) {
    calls();
    struct Row {
      const char* name;
      const char* stringIn;
      Answer answer;
      std::string called;
    };
    const Row rows[] = {
        {"a start without keys passes zeros and empty texts; its failure is reported",
         "Function=ZENLOSTART",
         {3, "|pStrErr=text of 3"},
         "ZenloStart 0 0 0 [] 0 [] 0\n"},
        {"a start with every key",
         "Function=ZENLOSTART|ums=1|Lg=2|lgBufSz=3|logFilPth=/l/x.txt|"
         "logFilSz=4|trigDat=AB|pTDatSz=5",
         {3, "|pStrErr=text of 3"},
         "ZenloStart 1 2 3 [/l/x.txt] 4 [AB] 5\n"},
        {"test command data from its own key",
         "Function=ZENLOSENDTESTCMD|pDat=0102|DevIndex=2|cmdType=255",
         {0, ""},
         "ZenloSendTestCmd [0102] 2 255\n"},
        {"no data key sends an empty text",
         "Function=ZENLOSENDTESTCMD|DevIndex=2|cmdType=8",
         {0, ""},
         "ZenloSendTestCmd [] 2 8\n"},
        {"the exception state is the result",
         "Function=ZENLOSIGEXCEP",
         {5, "pErrCode=5|pStrErr=text of 5"},
         ""},
        {"address keyword, untrimmed",
         "Function=ZENLOGETCURRENTBLANINFO|seqId=7",
         {0, "pIp= 10.0.0.7 |pPort= 7 "},
         ""},
        {"address added with a strict port",
         "Function=ZENLOADDBLANINTFC|pIp=1.2.3.4|pPort=11000|mode=48",
         {0, ""},
         "ZenloAddBLANIntfc [1.2.3.4] [11000] 48\n"},
    };
    for (const auto& row : rows) {
      EXPECT_EQ(fi(zenlo, row.stringIn), row.answer) << row.name;
      EXPECT_EQ(calls(), row.called) << row.name;
      EXPECT_TRUE(zenlo.state().bZenloActive) << row.name;
    }

    // A missing or bad port fails before the link library is called.
    for (const char* port : {"", "|pPort=", "|pPort=abc"}) {
      std::string out = "kept";
      EXPECT_EQ(automationErrorOf([&] {
                  zenlo.FunctionInterface(
                      std::string("Function=ZENLOADDBLANINTFC|pIp=1.2.3.4|mode=48") + port, out);
                }),
                automation::err::TypeMismatch)
          << port;
      EXPECT_EQ(out, "kept");
      EXPECT_EQ(calls(), "") << port;
    }
  });
}

TEST_F(ZenloStandIn, LoggedCallsWriteTheirLinesToTheirOwnLog) {
  withZenlo([&](CommZenlo& zenlo) {
    fi(zenlo, "Log=YES|Function=ZENLOGETVERSPARM");
    fi(zenlo, "Log=YES|Function=ZENLOSTART");
    fi(zenlo, "Function=ZENLOSTOP");  // logging off: no lines
    fi(zenlo, "log=yes");
    EXPECT_TRUE(zenlo.state().bLogging);
  });
  EXPECT_EQ(folder.read("TalvixLogZENLO.txt"),
            "\r\n"
            "FunctionInterface called with StringIn = Log=YES|Function=ZENLOGETVERSPARM\r\n"
            "Zenlo not started yet\r\n"
            "\r\n"
            "FunctionInterface called with StringIn = Log=YES|Function=ZENLOSTART\r\n"
            "Calling Function: ZENLOSTART\r\n"
            "Function return value: 3\r\n"
            "StringOut value: |pStrErr=text of 3\r\n"
            "\r\n"
            "FunctionInterface called with StringIn = log=yes\r\n"
            "Function not specified in input string\r\n");
  EXPECT_EQ(folder.read("TalvixLogZ3R.txt"), "");
}

// ---------------------------------------------------------------------------
// A program folder without a usable link library.

TEST(ZenloBinding, AMissingLibraryOrExportRaisesItsErrorToTheClient) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    int32_t error;
  } cases[] = {
      {"no library", [](const fs::path&) {}, automation::err::FileNotFound},
      {"a file that is no library",
       [](const fs::path& f) { std::ofstream(f / "libZenlo.so") << "not a library"; },
       automation::err::DllLoad},
      {"a library without the exports",
       [](const fs::path& f) {
         fs::copy_file(fs::path(CORVEL_BIN_DIR) / "libCorvelClock.so", f / "libZenlo.so");
       },
       automation::err::EntryNotFound},
  };
  for (const auto& c : cases) {
    ProgramFolder folder;
    c.prepare(folder.path());
    withZenlo([&](CommZenlo& zenlo) {
      std::string text = "kept";
      EXPECT_EQ(automationErrorOf([&] { zenlo.TVX_ZenloGetVersParm(text); }), c.error) << c.name;
      EXPECT_EQ(text, "kept") << c.name;
      // Through late binding, as a client sees it.
      EXPECT_EQ(automationErrorOf([&] { automation::invoke(zenlo, "TVX_ZenloStop", {}); }), c.error)
          << c.name;
      // A keyword passes it on and leaves the flag as it was.
      EXPECT_EQ(automationErrorOf([&] { zenlo.FunctionInterface("Function=ZENLOSTART", text); }),
                c.error)
          << c.name;
      EXPECT_FALSE(zenlo.state().bZenloActive) << c.name;
    });
  }
}

// The client is told which file is missing, by the name it has in the
// program folder here.
TEST(ZenloBinding, AMissingLibraryIsNamedByItsFileName) {
  ProgramFolder folder;
  withZenlo([&](CommZenlo& zenlo) {
    std::string description = "(nothing raised)";
    try {
      zenlo.TVX_ZenloStop();
    } catch (const automation::AutomationError& e) {
      EXPECT_EQ(e.number(), automation::err::FileNotFound);
      description = e.description();
    }
    EXPECT_NE(description.find("libZenlo.so"), std::string::npos) << description;
  });
}

// An export is bound once per program folder: a client whose folder
// changes to one without the link library is told so, not served by the
// library of the folder before, and a folder that has it again is served by
// that folder's library.
TEST(ZenloBinding, AnExportBoundInOneProgramFolderIsLookedUpAgainInTheNext) {
  // The version call's automation error, 0 when it returns.
  auto versionError = [](std::string& text) {
    int32_t error = -1;
    withZenlo([&](CommZenlo& zenlo) {
      error = automationErrorOf([&] { zenlo.TVX_ZenloGetVersParm(text); });
    });
    return error;
  };
  {
    ProgramFolder folder;
    fs::copy_file(ZENLO_STANDIN_PATH, folder.path() / "libZenlo.so");
    std::string text;
    EXPECT_EQ(versionError(text), 0);
    EXPECT_EQ(text, "Version of the stand-in");
  }
  {
    ProgramFolder empty;
    std::string text = "kept";
    EXPECT_EQ(versionError(text), automation::err::FileNotFound);
    EXPECT_EQ(text, "kept");
  }
  {
    ProgramFolder withoutExports;
    fs::copy_file(fs::path(CORVEL_BIN_DIR) / "libCorvelClock.so",
                  withoutExports.path() / "libZenlo.so");
    std::string text = "kept";
    EXPECT_EQ(versionError(text), automation::err::EntryNotFound);
  }
}

}  // namespace
