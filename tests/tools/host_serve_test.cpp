// The serving station: requests for FILE1..FILE5 and UPDATE are answered from its directory,
// files sent to it land in the directory's inbox "incoming" and never stand in for a served
// file, a name that leads out of the directory is not served, a request it cannot answer is
// refused at once and the next exchange works, and SIGINT stops it cleanly between clients.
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
  EXPECT_EQ(Sha256OfFile(served + "/incoming/upload.bin"), Sha256OfFile(dir / "upload.bin"));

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
  EXPECT_EQ(server->ExitCode(), qencom::host::kExitInterrupted) << server->Both();
  EXPECT_NE(server->Output().find("served "), std::string::npos) << server->Output();
  EXPECT_NE(server->Output().find("received " + served + "/incoming/upload.bin"),
            std::string::npos)
      << server->Output();
}

// A serving station over its own cable, and the stations that ask it for files or send it some.
struct Station {
  CableProcess cable;
  TempDir dir;
  std::string served = dir / "served";
  std::unique_ptr<Process> server;

  Station() { std::filesystem::create_directory(served); }
  void Serve(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments{"serve", served, "--device", cable.B(), "--no-flow"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    server = Host(arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  HostResult Request(const std::string& id, const std::string& into) {
    return RunHostToEnd({"recv", into, "--request", id, "--device", cable.A(), "--no-flow"});
  }
  HostResult Send(const std::vector<std::string>& files) {
    std::vector<std::string> arguments{"send"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    arguments.insert(arguments.end(), {"--device", cable.A(), "--no-flow"});
    return RunHostToEnd(arguments);
  }
  void Stop(int signal = SIGINT) {
    ASSERT_TRUE(server->Running()) << server->Both();
    server->Signal(signal);
    ASSERT_TRUE(server->Wait(std::chrono::seconds(10))) << server->Both();
    EXPECT_EQ(server->ExitCode(), qencom::host::kExitInterrupted) << server->Both();
  }
};

// SIGINT and SIGTERM both end a serving station between exchanges with the exit code of an
// interruption, as the exit table says.
TEST(HostServe, EitherSignalEndsTheServerWithTheInterruptionsExitCode) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    Station station;
    ASSERT_TRUE(station.cable.Ready()) << station.cable.Errors();
    station.Serve();
    station.Stop(signal);
  }
}

// Files named as the served ones, sent to a station that overwrites: they land in its inbox, and
// a request still gets the served file, or a refusal when there is none.
TEST(HostServe, UploadsLandInTheInboxAndNeverStandInForAServedFile) {
  Station station;
  ASSERT_TRUE(station.cable.Ready()) << station.cable.Errors();
  const std::string local = station.dir / "local", fetched = station.dir / "fetched";
  std::filesystem::create_directory(local);
  std::filesystem::create_directory(fetched);
  WriteBytes(station.served + "/FILE1", Pattern(500, 1));
  WriteBytes(local + "/FILE1", Pattern(600, 2));
  WriteBytes(local + "/UPDATE", Pattern(700, 3));
  station.Serve({"--overwrite"});

  HostResult upload = station.Send({local + "/FILE1", local + "/UPDATE"});
  EXPECT_EQ(upload.exitCode, 0) << upload.err;
  const std::string inbox = station.served + "/incoming";
  EXPECT_EQ(Sha256OfFile(inbox + "/FILE1"), Sha256OfFile(local + "/FILE1"));
  EXPECT_EQ(Sha256OfFile(inbox + "/UPDATE"), Sha256OfFile(local + "/UPDATE"));
  const Bytes original = Pattern(500, 1);
  const std::string originalText(original.begin(), original.end());
  EXPECT_EQ(ReadWholeFile(station.served + "/FILE1"), originalText);

  HostResult first = station.Request("FILE1", fetched + "/one");
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(ReadWholeFile(fetched + "/one"), originalText);
  HostResult update = station.Request("UPDATE", fetched + "/update");
  EXPECT_EQ(update.exitCode, qencom::host::kExitPeerEnded) << update.err;
  EXPECT_FALSE(std::filesystem::exists(fetched + "/update"));
  EXPECT_FALSE(std::filesystem::exists(station.served + "/UPDATE"));
  station.Stop();
}

// A served name that is a symbolic link: served while its file is a regular one inside the
// directory, outside the inbox; elsewhere only with --follow-symlinks.
TEST(HostServe, ANameThatLeadsOutOfTheDirectoryIsNotServed) {
  for (const bool follow : {false, true}) {
    Station station;
    ASSERT_TRUE(station.cable.Ready()) << station.cable.Errors();
    const std::string served = station.served, fetched = station.dir / "fetched";
    std::filesystem::create_directory(fetched);
    std::filesystem::create_directories(served + "/sub");
    std::filesystem::create_directories(served + "/incoming");
    WriteBytes(station.dir / "secret", Pattern(300, 4));
    WriteBytes(served + "/sub/inside", Pattern(400, 5));
    WriteBytes(served + "/incoming/uploaded", Pattern(200, 6));
    std::filesystem::create_symlink(station.dir / "secret", served + "/FILE2");
    std::filesystem::create_symlink("sub/inside", served + "/FILE3");
    std::filesystem::create_symlink("incoming/uploaded", served + "/FILE4");
    std::filesystem::create_symlink("sub", served + "/FILE5");
    station.Serve(follow ? std::vector<std::string>{"--follow-symlinks"}
                         : std::vector<std::string>{});
    struct Case {
      const char* id;
      std::string source;  // empty: refused
    };
    const Case cases[] = {
        {"FILE2", follow ? station.dir / "secret" : ""},
        {"FILE3", served + "/sub/inside"},
        {"FILE4", follow ? served + "/incoming/uploaded" : ""},
        {"FILE5", ""},  // a directory is never served
    };
    for (const auto& [id, source] : cases) {
      const std::string into = fetched + "/" + id;
      HostResult fetch = station.Request(id, into);
      if (source.empty()) {
        EXPECT_EQ(fetch.exitCode, qencom::host::kExitPeerEnded) << id << follow << fetch.err;
        EXPECT_FALSE(std::filesystem::exists(into)) << id << follow;
      } else {
        EXPECT_EQ(fetch.exitCode, 0) << id << follow << fetch.err;
        EXPECT_EQ(Sha256OfFile(into), Sha256OfFile(source)) << id << follow;
      }
    }
    station.Stop();
  }
}

// A refused request, then at once a file sent, then at once the next: each works, the names that
// exist in the inbox get distinct ones, and the station's log says so while it still runs.
TEST(HostServe, EveryExchangeAfterARefusalWorksAndTheLogIsCurrent) {
  Station station;
  ASSERT_TRUE(station.cable.Ready()) << station.cable.Errors();
  WriteBytes(station.dir / "upload.bin", Pattern(700, 3));
  station.Serve();
  const std::string inbox = station.served + "/incoming";
  for (const char* received : {"upload.bin", "upload~1.bin"}) {
    HostResult missing = station.Request("FILE3", station.dir / "three");
    EXPECT_EQ(missing.exitCode, qencom::host::kExitPeerEnded) << missing.err;
    HostResult upload = station.Send({station.dir / "upload.bin"});
    EXPECT_EQ(upload.exitCode, 0) << received << "\n" << upload.err << station.server->Both();
    EXPECT_EQ(Sha256OfFile(inbox + "/" + received), Sha256OfFile(station.dir / "upload.bin"))
        << received;
  }
  HostResult again = station.Send({station.dir / "upload.bin"});
  EXPECT_EQ(again.exitCode, 0) << again.err << station.server->Both();
  EXPECT_EQ(Sha256OfFile(inbox + "/upload~2.bin"), Sha256OfFile(station.dir / "upload.bin"));

  ASSERT_TRUE(station.server->Running()) << station.server->Both();
  for (const char* received : {"upload.bin", "upload~1.bin", "upload~2.bin"})
    EXPECT_NE(station.server->Output().find("received " + inbox + "/" + received),
              std::string::npos)
        << station.server->Output();
  EXPECT_NE(station.server->Errors().find("refused the request for FILE3"), std::string::npos)
      << station.server->Errors();
  station.Stop();
}

}  // namespace
