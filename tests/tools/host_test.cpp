// The command-line host: a transfer between two processes over a pty cable, and its demo.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "fixtures/Cable.h"
#include "fixtures/RemoteStation.h"

namespace {

using namespace qencom::testing;

struct HostRun {
  int status;
  std::string output;
};

HostRun RunHost(const std::string& arguments) {
  std::string command = std::string(QENCOM_HOST_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string TempPath(const char* name) {
  return (testing::TempDir() + "qencom-host-" + std::to_string(getpid()) + "-") + name;
}

TEST(Host, SendsAFileToAnotherProcessOverACable) {
  Cable cable(31, 32);  // maps QENCOM_COM31 and QENCOM_COM32, which the children inherit
  const std::string in = TempPath("in"), out = TempPath("out");
  const Bytes data = PatternBlock(1000, 5);
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 1000);

  auto receiver = std::async(std::launch::async,
                             [&] { return RunHost("recv " + out + " --port 32 --block 64"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the receiver opens first
  HostRun sender = RunHost("send " + in + " --port 31 --block 64");
  HostRun received = receiver.get();
  EXPECT_EQ(sender.status, 0) << sender.output;
  EXPECT_EQ(received.status, 0) << received.output;

  std::ifstream file(out, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), 1024u);  // 16 whole blocks, the last one padded
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 1000), data);
  EXPECT_EQ(Bytes(got.begin() + 1000, got.end()), Bytes(24, 0));
  std::remove(in.c_str());
  std::remove(out.c_str());
}

TEST(Host, DemoCarriesItsFileIntact) {
  HostRun demo = RunHost("demo --bytes 5000 --block 100");
  EXPECT_EQ(demo.status, 0) << demo.output;
  EXPECT_NE(demo.output.find("5000 bytes in blocks of 100"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("intact"), std::string::npos) << demo.output;
}

TEST(Host, SpyRelaysBothDirectionsAndPrintsTheTraffic) {
  Pty left(51), right(52);
  auto spy =
      std::async(std::launch::async, [] { return RunHost("spy 51 52 --no-flow --seconds 3"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // both ports open
  left.Write(Bytes{0x41, 0x42, 0x43});
  EXPECT_EQ(Hex(right.Read(3, std::chrono::seconds(2))), "41 42 43");
  right.Write(Bytes{0x10, 0x06});
  EXPECT_EQ(Hex(left.Read(2, std::chrono::seconds(2))), "10 06");
  HostRun run = spy.get();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(" 51 > 52  41 42 43"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" 52 > 51  10 06"), std::string::npos) << run.output;
}

TEST(Host, RefusesBadArguments) {
  for (const char* arguments : {"", "send", "send f --block 0", "recv f --port 257", "demo x",
                                "fly f", "send f --rate", "spy 3", "spy 3 3", "spy 3 300"}) {
    EXPECT_EQ(RunHost(arguments).status, 2) << arguments;
  }
  EXPECT_EQ(RunHost("send /nonexistent/qencom-file --port 3").status, 1);
  ::setenv("QENCOM_COM53", "/nonexistent/qencom-tty", 1);
  EXPECT_EQ(RunHost("spy 53 54 --seconds 1").status, 1);
  ::unsetenv("QENCOM_COM53");
}

}  // namespace
