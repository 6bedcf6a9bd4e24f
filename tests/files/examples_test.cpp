// The C examples of the file layer, each in a process of its own as users run them: a
// directory's files sent by one and received intact by the other, with their progress.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "files/Sha256.h"
#include "fixtures/Cable.h"
#include "fixtures/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace qencom::testing;
using namespace std::chrono_literals;

constexpr int32_t kSenderPort = 71;
constexpr int32_t kReceiverPort = 72;

std::string Contents(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return bytes;
}

TEST(Examples, SendDirAndRecvDirCarryADirectoryIntactWithProgress) {
  Cable cable(kSenderPort, kReceiverPort);
  const fs::path root = fs::temp_directory_path() /
                        ("qencom-examples-" + std::to_string(::getpid()));
  fs::create_directories(root / "out");
  fs::create_directories(root / "in");
  fs::create_directories(root / "out/skipped-folder");
  const std::map<std::string, std::string> files = {
      {"empty", ""}, {"one.txt", "1"}, {"block.bin", Contents(128, 'a')},
      {"big.bin", Contents(70000, 'z')}};
  for (const auto& [name, bytes] : files)
    std::ofstream(root / "out" / name, std::ios::binary) << bytes;

  Process receiver(QENCOM_RECV_DIR_PATH, {std::to_string(kReceiverPort), (root / "in").string()});
  std::this_thread::sleep_for(300ms);
  Process sender(QENCOM_SEND_DIR_PATH, {std::to_string(kSenderPort), (root / "out").string()});
  ASSERT_TRUE(sender.Wait(60s)) << sender.Both();
  ASSERT_TRUE(receiver.Wait(60s)) << receiver.Both();
  EXPECT_EQ(sender.ExitCode(), 0) << sender.Both();
  EXPECT_EQ(receiver.ExitCode(), 0) << receiver.Both();
  for (const auto& [name, bytes] : files) {
    std::ifstream in(root / "in" / name, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got == bytes, true) << name;
    qencom::files::Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    EXPECT_NE(receiver.Output().find(digest.HexDigest() + " " + (root / "in" / name).string()),
              std::string::npos)
        << receiver.Output();
  }
  EXPECT_NE(sender.Errors().find("big.bin: 70000 of 70000 bytes\n"), std::string::npos)
      << sender.Errors();
  EXPECT_NE(receiver.Errors().find("big.bin: 70000 of 70000 bytes\n"), std::string::npos)
      << receiver.Errors();
  EXPECT_FALSE(fs::exists(root / "in/skipped-folder"));
  fs::remove_all(root);
}

}  // namespace
