// The host over Hayes modems: a dialled call carries a file, and a refused dial says what the
// modem answered.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/HayesModem.h"
#include "qencom/Exit.h"
#include "qencom/Sha256.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::testing;
using qencom::host::Sha256OfFile;

// The modems' ptys are mapped as these ports in this process; the hosts inherit the map.
constexpr int32_t kCaller = 61;
constexpr int32_t kAnswerer = 62;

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

}  // namespace
