// The serving station: files sent to it land in its directory, requests for FILE1..FILE5 and
// UPDATE are answered from it, a request it cannot answer is refused at once, and SIGINT stops
// it cleanly between clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "fixtures/Elapsed.h"
#include "qencom/Exit.h"
#include "qencom/Sha256.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::testing;
using qencom::host::Sha256OfFile;

TEST(HostServe, AnswersRequestsReceivesFilesAndStopsOnSigint) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string served = dir / "served", fetched = dir / "fetched";
  std::filesystem::create_directory(served);
  std::filesystem::create_directory(fetched);
  WriteBytes(served + "/FILE2", Pattern(3000));
  WriteBytes(dir / "upload.bin", Pattern(700, 3));
  auto server = Host({"serve", served, "--device", cable.B(), "--no-flow"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  HostResult fetch = RunHostToEnd({"recv", fetched + "/two", "--request", "FILE2", "--device",
                                   cable.A(), "--no-flow", "--block", "256"});
  EXPECT_EQ(fetch.exitCode, 0) << fetch.err;
  EXPECT_EQ(Sha256OfFile(fetched + "/two"), Sha256OfFile(served + "/FILE2"));
  // The answer came at once: no retry of the protocol waited 3 s.
  EXPECT_LT(fetch.seconds, 6) << fetch.err;

  HostResult upload =
      RunHostToEnd({"send", dir / "upload.bin", "--device", cable.A(), "--no-flow"});
  EXPECT_EQ(upload.exitCode, 0) << upload.err;
  EXPECT_EQ(Sha256OfFile(served + "/upload.bin"), Sha256OfFile(dir / "upload.bin"));

  HostResult missing = RunHostToEnd(
      {"recv", fetched + "/three", "--request", "FILE3", "--device", cable.A(), "--no-flow"});
  EXPECT_EQ(missing.exitCode, qencom::host::kExitPeerEnded) << missing.err;
  EXPECT_NE(missing.err.find("refused the request for FILE3"), std::string::npos) << missing.err;
  EXPECT_LT(missing.seconds, 10);  // refused, not left to time out
  EXPECT_FALSE(std::filesystem::exists(fetched + "/three"));

  ASSERT_TRUE(server->Running()) << server->Both();
  const auto stopped = std::chrono::steady_clock::now();
  server->Signal(SIGINT);
  ASSERT_TRUE(server->Wait(std::chrono::seconds(10))) << server->Both();
  EXPECT_LT(MsBetween(stopped, server->EndedAt()), 5000);
  EXPECT_EQ(server->ExitCode(), 0) << server->Both();
  EXPECT_NE(server->Output().find("served "), std::string::npos) << server->Output();
  EXPECT_NE(server->Output().find("received " + served + "/upload.bin"), std::string::npos)
      << server->Output();
}

}  // namespace
