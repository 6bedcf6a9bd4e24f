// The exports that reach the frame layer directly: SendBlock and RecvBlock.
#include <gtest/gtest.h>

#include <array>

#include "fixtures/Pty.h"
#include "qencom00.h"

namespace {

using qencom::testing::Bytes;
using qencom::testing::Hex;
using qencom::testing::Pty;

constexpr int32_t kPort = 63;
constexpr int32_t kBlockSize = 4;

// A link opened through the exports on a pty, closed again without end sequences.
class OpenSlot {
 public:
  OpenSlot() : line_(kPort) {
    open_ = QenOpen(kPort, 9600, kBlockSize, 1);
    // An open whose port fails still gives 0: only a working port may send.
    ready_ = open_ == QEN_OK && SendBlock(kPort, "", 0, 0) == QEN_OK;
  }
  ~OpenSlot() { QenPortClose(kPort); }
  bool Ready() const { return ready_; }
  Pty& Line() { return line_; }

 private:
  Pty line_;
  int32_t open_ = -1;
  bool ready_ = false;
};

TEST(RecvBlockExport, ReceivesAFrameOfTheBlockSize) {
  OpenSlot slot;
  ASSERT_TRUE(slot.Ready()) << "QenOpen could not open port " << kPort << " on a pty";
  slot.Line().Write(Bytes{0x02, 0x31, 0x32, 0x33, 0x34, 0x03, 0x07});
  std::array<uint8_t, kBlockSize> buffer{};
  EXPECT_EQ(RecvBlock(kPort, buffer.data(), 3), QEN_OK);
  EXPECT_EQ(Hex(Bytes(buffer.begin(), buffer.end())), "31 32 33 34");
  slot.Line().Write(Bytes{0x10, 0x05});
  EXPECT_EQ(RecvBlock(kPort, buffer.data(), 3), QEN_RX_DLE_ENQ);
}

TEST(SendBlockExport, SendsFramedAndRaw) {
  OpenSlot slot;
  ASSERT_TRUE(slot.Ready()) << "QenOpen could not open port " << kPort << " on a pty";
  EXPECT_EQ(SendBlock(kPort, "abc", 3, 1), QEN_OK);
  EXPECT_EQ(Hex(slot.Line().Read(6, std::chrono::seconds(5))), "02 61 62 63 03 63");
  EXPECT_EQ(SendBlock(kPort, "QEN\x05", 4, 0), QEN_OK);
  EXPECT_EQ(Hex(slot.Line().Read(4, std::chrono::seconds(5))), "51 45 4E 05");
  // No data and no count: an empty frame, and nothing is read from the absent data.
  EXPECT_EQ(SendBlock(kPort, nullptr, 0, 1), QEN_OK);
  EXPECT_EQ(Hex(slot.Line().Read(3, std::chrono::seconds(5))), "02 03 03");
}

TEST(BlockExports, BadArguments) {
  OpenSlot slot;
  ASSERT_TRUE(slot.Ready()) << "QenOpen could not open port " << kPort << " on a pty";
  std::array<uint8_t, kBlockSize> buffer{};
  EXPECT_EQ(RecvBlock(kPort, nullptr, 3), QEN_PORT_ERROR);
  EXPECT_EQ(SendBlock(kPort, nullptr, 3, 1), QEN_PORT_ERROR);
  EXPECT_EQ(Hex(slot.Line().ReadUntilQuiet(std::chrono::milliseconds(100))), "");
  for (int32_t slotNo : {0, -1, 257}) {
    SCOPED_TRACE(slotNo);
    EXPECT_EQ(RecvBlock(slotNo, buffer.data(), 3), QEN_BAD_SLOT);
    EXPECT_EQ(SendBlock(slotNo, "abc", 3, 1), QEN_BAD_SLOT);
  }
}

TEST(BlockExports, ClosedPortIsAPortError) {
  OpenSlot slot;
  ASSERT_TRUE(slot.Ready()) << "QenOpen could not open port " << kPort << " on a pty";
  QenPortClose(kPort);
  std::array<uint8_t, kBlockSize> buffer{};
  EXPECT_EQ(RecvBlock(kPort, buffer.data(), 1), QEN_PORT_ERROR);
  EXPECT_EQ(SendBlock(kPort, "abc", 3, 1), QEN_PORT_ERROR);
  EXPECT_EQ(SendBlock(kPort, "abc", 3, 0), QEN_PORT_ERROR);
}

}  // namespace
