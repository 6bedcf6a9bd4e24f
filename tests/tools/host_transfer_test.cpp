// Files carried by the host between two processes over its own cable: exactly the bytes sent,
// whatever their number against the block size, and several files in one batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "qencom/Sha256.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::testing;
using qencom::host::Sha256OfFile;

// Has to cover the largest case below: 1 << 20 bytes in blocks of 128 is 8192 blocks sent one
// after another.
constexpr auto kTransferLimit = std::chrono::seconds(240);

// The parameter is the file size, then the block size. The test unpacks the pair in that order and
// the name generator reads it by index, so a swap has to be made in all three places.
class ExactTransfer : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

// Runs a real receiver and a real sender on the two ends of one cable, then compares what landed
// in the inbox with the source by size, by hash and by number of files.
TEST_P(ExactTransfer, TheReceivedFileIsTheFileSent) {
  const auto [size, block] = GetParam();
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string source = dir / "source.bin", inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  // The second argument differs in each of the twelve cases: size 127 gives 255 with block 128 and
  // 4223 with block 4096.
  WriteBytes(source, Pattern(size, static_cast<uint32_t>(size + block)));

  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--timeout", "60"});
  // Nothing tells the test that the receiver is listening, so the sender is held back for a fixed
  // time after the receiver starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sender = Host({"send", source, "--device", cable.A(), "--no-flow", "--block",
                      std::to_string(block), "--timeout", "60"});
  // The sender gets the long limit; once it has ended, the receiver only has to finish, so 30
  // seconds do. Both waits are ASSERTs because the exit codes and files mean something only after
  // the processes have ended.
  ASSERT_TRUE(sender->Wait(kTransferLimit)) << sender->Both();
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(sender->ExitCode(), 0) << sender->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();

  const std::string received = inbox + "/source.bin";
  // Must stop the test on failure: file_size below throws for a path that does not exist.
  ASSERT_TRUE(std::filesystem::exists(received)) << receiver->Both();
  EXPECT_EQ(std::filesystem::file_size(received), size);
  EXPECT_EQ(Sha256OfFile(received), Sha256OfFile(source));
  // Nothing else is left in the directory: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inbox),
                          std::filesystem::directory_iterator()),
            1);
}

// Nothing, one byte, then one below, exactly at and one above a block of 128. With blocks of 4096
// the same five sizes all fit within a single block, and 1 << 20 bytes fill 256 blocks exactly.
INSTANTIATE_TEST_SUITE_P(SizesAroundTheBlock, ExactTransfer,
                         ::testing::Combine(::testing::Values(0, 1, 127, 128, 129, 1 << 20),
                                            ::testing::Values(128, 4096)),
                         [](const auto& test) {
                           // GoogleTest wants each suffix unique and made of letters, digits or
                           // underscores, so the numbers are joined by words, as in
                           // Bytes129Block128.
                           return "Bytes" + std::to_string(std::get<0>(test.param)) + "Block" +
                                  std::to_string(std::get<1>(test.param));
                         });

// With blocks of 64 the three files cover a short last block (300 is four blocks and 44 bytes), no
// data at all, and exactly one block.
TEST(HostTransfer, ABatchOfFilesArrivesWithTheirNamesAndSizes) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  const std::vector<std::pair<std::string, size_t>> files = {
      {"first.txt", 300}, {"empty", 0}, {"a-name-longer-than-twenty.data", 64}};
  std::vector<std::string> arguments{"send"};
  for (const auto& [name, size] : files) {
    WriteBytes(dir / name, Pattern(size, static_cast<uint32_t>(size)));
    arguments.push_back(dir / name);
  }
  // The empty string holds the place of the device path, which is filled in after the loop.
  for (const char* option : {"--device", "", "--no-flow", "--block", "64", "--json"})
    arguments.push_back(option);
  // Six options were appended last and the path is the second of them, so it stands five from the
  // end: index 5 of 10 here. An option added to or taken from the list after it shifts this
  // offset.
  arguments[arguments.size() - 5] = cable.A();

  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--json"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sender = Host(arguments);
  ASSERT_TRUE(sender->Wait(std::chrono::seconds(60))) << sender->Both();
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(sender->ExitCode(), 0) << sender->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();

  // The long name is shortened to the record's 20 bytes with its extension kept.
  for (const auto& [name, announced] : std::vector<std::pair<std::string, std::string>>{
           {"first.txt", "first.txt"},
           {"empty", "empty"},
           {"a-name-longer-than-twenty.data", "a-name-longer-t.data"}}) {
    // The announced long name is 15 bytes of stem and the 5 of ".data", 20 in all.
    const std::string path = inbox + "/" + announced;
    ASSERT_TRUE(std::filesystem::exists(path)) << announced << "\n" << receiver->Both();
    EXPECT_EQ(Sha256OfFile(path), Sha256OfFile(dir / name)) << name;
  }
  const std::string summary = receiver->Output();
  // The summary is searched as plain text, so these checks also fix its layout, with no space
  // after a colon. The byte count is the batch's total: 300 + 0 + 64 = 364.
  EXPECT_NE(summary.find("\"ok\":true"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"bytes\":364"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"name\":\"a-name-longer-t.data\""), std::string::npos) << summary;
}

// Names that shorten alike, and the same name from two folders, in one batch to a receiver that
// does not overwrite: every file arrives, under a distinct name that the sender announces.
TEST(HostTransfer, NamesThatShortenAlikeArriveAsDistinctFiles) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directories(inbox);
  std::filesystem::create_directories(dir / "other");
  // Each source path is paired with the name it must arrive under. With ".csv" kept, 16 bytes
  // remain for the stem; a clash gives up two of them to "~1", then "~2". In the last name the
  // euro sign would take bytes 16 to 18, so it is dropped whole and the stem ends at 15. Its
  // literal is split because a hex escape would otherwise swallow the digits of "100".
  const std::vector<std::pair<std::string, std::string>> files = {
      {"measurement_log_2024-01.csv", "measurement_log_.csv"},
      {"measurement_log_2024-02.csv", "measurement_lo~1.csv"},
      {"other/measurement_log_.csv", "measurement_lo~2.csv"},
      {"r\xC3\xA9sum\xC3\xA9 caf\xC3\xA9 \xE2\x82\xAC" "100.txt", "r\xC3\xA9sum\xC3\xA9 caf\xC3\xA9 .txt"},
  };
  std::vector<std::string> arguments{"send"};
  for (size_t i = 0; i < files.size(); ++i) {
    // Lengths run from 100 to 103, so no two files are equal and a swap of contents between
    // similar names shows in the hashes.
    WriteBytes(dir / files[i].first, Pattern(100 + i, static_cast<uint32_t>(i)));
    arguments.push_back(dir / files[i].first);
  }
  arguments.insert(arguments.end(), {"--device", cable.A(), "--no-flow"});
  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--timeout", "60"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sender = Host(arguments);
  ASSERT_TRUE(sender->Wait(std::chrono::seconds(60))) << sender->Both();
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(sender->ExitCode(), 0) << sender->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();
  for (const auto& [name, announced] : files) {
    EXPECT_EQ(Sha256OfFile(inbox + "/" + announced), Sha256OfFile(dir / name)) << announced;
    // The renaming is looked for on the sender's error output, with the full source path, which
    // tells apart files of the same name from two folders.
    EXPECT_NE(sender->Errors().find(dir / name + " is sent as \"" + announced + "\""),
              std::string::npos)
        << sender->Errors();
  }
  // Fewer than four would mean one file replaced another; more would mean something was left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inbox),
                          std::filesystem::directory_iterator()),
            4);
}

// Eight blocks of 1024 at 2400 bit/s over a cable paced at that rate: each frame lasts 4.3 s on
// the line, longer than the sender's 3-second wait for its answer. Both ends must agree: the
// file arrives whole, and the sender's success is the receiver's.
TEST(HostTransfer, BlocksLongerOnTheLineThanTheAnswerWaitArriveWhole) {
  // At ten bits a byte a block takes 1024 * 10 / 2400 = 4.27 s, and all eight about 34 s, well
  // within the 120 s given to the sender. Blocks of 512 would last about 2.1 s, less than the
  // answer wait, and the test would lose its point.
  constexpr int kRate = 2400, kBlock = 1024, kBlocks = 8;
  CableProcess cable({"--rate", std::to_string(kRate)});
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string source = dir / "slow.bin", inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  WriteBytes(source, Pattern(kBlock * kBlocks, kRate));

  // Both hosts are given the cable's own rate, so that their idea of the line's speed matches its
  // real pace.
  const std::string rate = std::to_string(kRate);
  auto receiver =
      Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--rate", rate, "--timeout", "60"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sender = Host({"send", source, "--device", cable.A(), "--no-flow", "--rate", rate, "--block",
                      std::to_string(kBlock), "--timeout", "60"});
  ASSERT_TRUE(sender->Wait(std::chrono::seconds(120))) << sender->Both();
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(sender->ExitCode(), 0) << sender->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();
  const std::string received = inbox + "/slow.bin";
  ASSERT_TRUE(std::filesystem::exists(received)) << receiver->Both();
  EXPECT_EQ(Sha256OfFile(received), Sha256OfFile(source));
}

}  // namespace
