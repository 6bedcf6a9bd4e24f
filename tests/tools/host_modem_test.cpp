// The host over Hayes modems: a dialled call carries a file, and a refused dial says what the
// modem answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fixtures/HayesModem.h"
#include "fixtures/Pty.h"
#include "qencom/Exit.h"
#include "qencom/Sha256.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::testing;
using qencom::host::Sha256OfFile;

// The modems' ptys are mapped as these ports in this process; the hosts inherit the map.
constexpr int32_t kCaller = 61;
constexpr int32_t kAnswerer = 62;
constexpr int32_t kEmptyLines = 63;  // and the ports after it, one for each case

TEST(HostModem, ADialledCallCarriesAFileAndBothSidesHangUp) {
  HayesModem callerModem(kCaller), answererModem(kAnswerer);
  TelephoneLine line(callerModem, answererModem);
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  WriteBytes(dir / "call.bin", Pattern(1500));
  auto receiver = Host({"recv", inbox, "--port", std::to_string(kAnswerer), "--no-flow", "--init",
                        "ATE1;ATS0=0", "--answer", "--modem-timeout", "30"});
  ASSERT_TRUE(answererModem.WaitForCommands(3, std::chrono::seconds(20))) << receiver->Both();
  auto sender = Host({"send", dir / "call.bin", "--port", std::to_string(kCaller), "--no-flow",
                      "--dial", "2", "--modem-timeout", "30"});
  ASSERT_TRUE(sender->Wait(std::chrono::seconds(90))) << sender->Both();
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(60))) << receiver->Both();
  EXPECT_EQ(sender->ExitCode(), 0) << sender->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();
  EXPECT_EQ(Sha256OfFile(inbox + "/call.bin"), Sha256OfFile(dir / "call.bin"));
  const auto commands = callerModem.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "ATDT2"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "ATH0"), commands.end());
  EXPECT_FALSE(callerModem.OffHook());
  EXPECT_FALSE(answererModem.OffHook());
}

TEST(HostModem, ABusyLineEndsTheSendWithTheModemsAnswer) {
  HayesModem modem(kCaller);
  modem.SetDialReply("BUSY");
  TempDir dir;
  WriteBytes(dir / "f", Pattern(10));
  HostResult run = RunHostToEnd(
      {"send", dir / "f", "--port", std::to_string(kCaller), "--no-flow", "--dial", "5551234"});
  EXPECT_EQ(run.exitCode, qencom::host::kExitModem) << run.err;
  EXPECT_NE(run.err.find("dialling 5551234 on"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("result 11: the modem answered \"BUSY\""), std::string::npos) << run.err;
}

// Nothing on the line, whichever way the modem was asked for: the same exit code, and the
// message names what went unanswered; a note said beforehand what was waited for and how long.
TEST(HostModem, AnEmptyLineEndsAlikeWhicheverModemOptionWasUsed) {
  struct Case {
    std::vector<std::string> options;
    std::string note, said;
    bool serving = false;  // serve DIR instead of send FILE
  };
  const Case cases[] = {
      {{"--dial", "5551234"}, "dialling 5551234 on %: waiting up to 1 s for the modem to connect",
       "no answer to dialling 5551234 on % within 1 s"},
      {{"--answer"}, "waiting up to 1 s for a call on %", "no call on % within 1 s"},
      {{"--init", "ATE1", "--dial", "5551234"}, "", "the modem on % did not answer ATZ"},
      // A serving station's wait for a call has its limit too: it does not wait until
      // interrupted.
      {{"--answer"}, "waiting up to 1 s for a call on % (answered at the seventh ring)\n",
       "no call on % within 1 s", true},
  };
  TempDir dir;
  WriteBytes(dir / "f", Pattern(10));
  // The cases run side by side: the reset alone takes some 28 s to give up.
  std::vector<std::unique_ptr<Pty>> lines;
  std::vector<std::unique_ptr<Process>> runs;
  int32_t port = kEmptyLines;
  for (const Case& c : cases) {
    lines.push_back(std::make_unique<Pty>(port++));
    std::vector<std::string> arguments{c.serving ? "serve" : "send",
                                       c.serving ? dir.Path() : dir / "f",
                                       "--device",
                                       lines.back()->SlavePath(),
                                       "--no-flow",
                                       "--modem-timeout",
                                       "1"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    runs.push_back(Host(arguments));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    auto named = [&](std::string text) {
      const size_t at = text.find('%');
      return at == std::string::npos ? text : text.replace(at, 1, lines[i]->SlavePath());
    };
    const Case& c = cases[i];
    ASSERT_TRUE(runs[i]->Wait(std::chrono::seconds(90))) << runs[i]->Both();
    const std::string err = runs[i]->Errors();
    EXPECT_EQ(runs[i]->ExitCode(), qencom::host::kExitModem) << c.options[0] << "\n" << err;
    EXPECT_NE(err.find(named(c.said)), std::string::npos) << err;
    if (!c.note.empty()) {
      EXPECT_NE(err.find(named(c.note)), std::string::npos) << err;
    }
  }
}

TEST(HostModem, ARefusalNamesThePhaseThatFailed) {
  TempDir dir;
  WriteBytes(dir / "f", Pattern(10));
  {
    HayesModem modem(kCaller);
    modem.SetDialReply("NO CARRIER");
    HostResult run = RunHostToEnd(
        {"send", dir / "f", "--port", std::to_string(kCaller), "--no-flow", "--dial", "5551234"});
    EXPECT_EQ(run.exitCode, qencom::host::kExitModem) << run.err;
    EXPECT_NE(run.err.find("no carrier after dialling 5551234 on"), std::string::npos) << run.err;
  }
  {
    HayesModem modem(kCaller);
    modem.SetReply("ATS0=0", "ERROR");
    HostResult run = RunHostToEnd({"send", dir / "f", "--port", std::to_string(kCaller),
                                   "--no-flow", "--init", "ATE1;ATS0=0", "--dial", "5551234"});
    EXPECT_EQ(run.exitCode, qencom::host::kExitModem) << run.err;
    EXPECT_NE(run.err.find("refused the initialisation ATE1;ATS0=0"), std::string::npos)
        << run.err;
  }
}

}  // namespace
