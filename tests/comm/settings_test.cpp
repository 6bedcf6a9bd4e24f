// Line settings on a real pseudo-terminal: what Open applies, what a setter applies, what is
// refused, and the failures of Open.
#include <gtest/gtest.h>

// termios2 from the kernel, read back through the pty's master, which shares the slave's modes.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>

#include "comm/CommX.h"
#include "fixtures/CommOutcome.h"
#include "fixtures/Pty.h"
#include "platform/Clock.h"

namespace qencom {
namespace {

using testing::Outcome;
using testing::Pty;
using namespace std::chrono_literals;

constexpr int32_t kPort = 61;
constexpr int32_t kOtherPort = 62;
constexpr int32_t kMissingPort = 63;

termios2 ModesOf(const Pty& pty) {
  termios2 modes{};
  EXPECT_EQ(::ioctl(pty.MasterFd(), TCGETS2, &modes), 0);
  return modes;
}

// What an open or a setting said of its failure ("" when it took effect).
std::string FailureOf(const CommResult& result) {
  return result.Failure();
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { comm_.SetPortNo(kPort); }
  Pty pty_{kPort};
  TCommX comm_;
};

TEST_F(Settings, DefaultsOfANewComponent) {
  EXPECT_EQ(comm_.BitRate(), 9600);
  EXPECT_EQ(comm_.CharSize(), 8);
  EXPECT_EQ(comm_.ParityBit(), cpbNone);
  EXPECT_EQ(comm_.StopBit(), csb1);
  EXPECT_EQ(comm_.FlowCtrl(), cfcRtsCts);
  EXPECT_FALSE(comm_.JetEye);
  EXPECT_EQ(comm_.TimeOutTrans(), 3000);
  EXPECT_EQ(comm_.TimeOutReceive(), 3000);
  EXPECT_EQ(comm_.XonChar(), 17);
  EXPECT_EQ(comm_.XoffChar(), 19);
  EXPECT_EQ(comm_.BufLenTrans(), 2048);
  EXPECT_EQ(comm_.BufLenReceive(), 2048);
  EXPECT_EQ(comm_.Handle(), 0xFFFFFFFFu);
  EXPECT_FALSE(comm_.IsOpen());
}

TEST_F(Settings, ValuesSetWhileClosedTouchNoPortAndOpenAppliesThemAll) {
  const termios2 before = ModesOf(pty_);
  comm_.SetBitRate(19200);
  comm_.SetCharSize(7);
  comm_.SetParityBit(cpbOdd);
  comm_.SetStopBit(csb2);
  comm_.SetFlowCtrl(cfcXonXoff);
  comm_.SetXonChar(0x01);
  comm_.SetXoffChar(0x02);
  const termios2 untouched = ModesOf(pty_);
  EXPECT_EQ(untouched.c_cflag, before.c_cflag);
  EXPECT_EQ(untouched.c_iflag, before.c_iflag);
  EXPECT_EQ(comm_.BitRate(), 19200);

  ASSERT_TRUE(comm_.Open().Ok());
  // A pty keeps 8 data bits and no parity whatever it is told; the virtual line's tests check
  // those members of the record.
  const termios2 modes = ModesOf(pty_);
  EXPECT_EQ(modes.c_cflag & CBAUD, tcflag_t{B19200});
  EXPECT_TRUE(modes.c_cflag & CSTOPB);
  EXPECT_FALSE(modes.c_cflag & CRTSCTS);
  EXPECT_TRUE(modes.c_iflag & IXON);
  EXPECT_TRUE(modes.c_iflag & IXOFF);
  EXPECT_TRUE(modes.c_iflag & INPCK) << "parity checking is on in every mode";
  EXPECT_EQ(modes.c_cc[VSTART], 0x01);
  EXPECT_EQ(modes.c_cc[VSTOP], 0x02);
  EXPECT_FALSE(modes.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(modes.c_oflag & OPOST);
}

TEST_F(Settings, SettersApplyToTheOpenPort) {
  ASSERT_TRUE(comm_.Open().Ok());
  EXPECT_TRUE(ModesOf(pty_).c_cflag & CRTSCTS) << "RTS/CTS by default";
  EXPECT_EQ(ModesOf(pty_).c_cflag & CSIZE, tcflag_t{CS8});
  comm_.SetBitRate(12345);  // not a standard rate
  termios2 modes = ModesOf(pty_);
  EXPECT_EQ(modes.c_cflag & CBAUD, tcflag_t{BOTHER});
  EXPECT_EQ(modes.c_ospeed, 12345u);
  comm_.SetBitRate(115200);
  EXPECT_EQ(ModesOf(pty_).c_cflag & CBAUD, tcflag_t{B115200});
  comm_.SetStopBit(csb2);
  EXPECT_TRUE(ModesOf(pty_).c_cflag & CSTOPB);
  comm_.SetFlowCtrl(cfcXonXoff);
  EXPECT_FALSE(ModesOf(pty_).c_cflag & CRTSCTS);
  EXPECT_EQ(ModesOf(pty_).c_iflag & (IXON | IXOFF), tcflag_t{IXON | IXOFF});
  comm_.SetFlowCtrl(cfcNone);
  EXPECT_FALSE(ModesOf(pty_).c_iflag & (IXON | IXOFF));
}

TEST_F(Settings, ValuesOutsideTheEnumerationsAreStoredAndSendNothing) {
  ASSERT_TRUE(comm_.Open().Ok());
  comm_.SetStopBit(csb2);
  const termios2 before = ModesOf(pty_);
  comm_.SetParityBit(static_cast<TCommParityBits>(7));
  comm_.SetStopBit(static_cast<TCommStopBits>(9));
  EXPECT_EQ(comm_.ParityBit(), 7);
  EXPECT_EQ(comm_.StopBit(), 9);
  EXPECT_EQ(ModesOf(pty_).c_cflag, before.c_cflag);
}

TEST_F(Settings, ValuesOutsideTheEnumerationsSendNoRecord) {
  ASSERT_TRUE(comm_.Open().Ok());
  // A refused stop-bit value stays in the record, so any setter that sends it is refused too.
  ASSERT_EQ(FailureOf(comm_.SetStopBit(csb1p5)),
            "通信ストップビット数の設定でエラーが発生しました");
  EXPECT_EQ(FailureOf(comm_.SetParityBit(static_cast<TCommParityBits>(3))), "");
  EXPECT_EQ(FailureOf(comm_.SetStopBit(static_cast<TCommStopBits>(3))), "");
  EXPECT_EQ(comm_.ParityBit(), 3);
  EXPECT_EQ(comm_.StopBit(), 3);
  EXPECT_EQ(FailureOf(comm_.SetParityBit(cpbNone)),
            "通信パリティチェックの設定でエラーが発生しました")
      << "a value inside the enumeration sends the record";
}

TEST_F(Settings, RefusedSettingsRaiseTheirOwnMessage) {
  ASSERT_TRUE(comm_.Open().Ok());
  // Linux (like the Windows driver) offers 1.5 stop bits only with 5 data bits.
  EXPECT_EQ(FailureOf(comm_.SetStopBit(csb1p5)),
            "通信ストップビット数の設定でエラーが発生しました");
  EXPECT_EQ(comm_.StopBit(), csb1p5) << "the refused value is kept";
  // The refused value stays in the record: the next setter is refused too.
  EXPECT_EQ(FailureOf(comm_.SetXonChar(0x11)), "Ｘｏｎ文字の設定でエラーが発生しました");
  EXPECT_EQ(FailureOf(comm_.SetCharSize(5)), "");  // 5 data bits carry 1.5 stop bits
  EXPECT_EQ(FailureOf(comm_.SetCharSize(9)), "通信ビット数の設定でエラーが発生しました");
  EXPECT_EQ(FailureOf(comm_.SetBitRate(0)), "通信速度の設定でエラーが発生しました");
  EXPECT_TRUE(comm_.IsOpen()) << "a setter's refusal leaves the port open";
}

TEST_F(Settings, SoftwareFlowControlNeedsTwoDifferentCharacters) {
  comm_.SetFlowCtrl(cfcXonXoff);
  ASSERT_TRUE(comm_.Open().Ok());
  EXPECT_EQ(FailureOf(comm_.SetXoffChar(17)), "Ｘｏｆｆ文字の設定でエラーが発生しました");
  EXPECT_EQ(FailureOf(comm_.SetFlowCtrl(cfcNone)), "");
}

TEST_F(Settings, ARefusedSettingDuringOpenClosesThePort) {
  comm_.SetStopBit(csb1p5);
  EXPECT_EQ(FailureOf(comm_.Open()), "通信ストップビット数の設定でエラーが発生しました");
  EXPECT_FALSE(comm_.IsOpen());
  EXPECT_EQ(comm_.Handle(), 0xFFFFFFFFu);
  comm_.SetStopBit(csb1);
  EXPECT_EQ(FailureOf(comm_.Open()), "") << "the device was released";
}

TEST_F(Settings, ARateWithoutACharacterTimeFailsToStartTheTransmitWorker) {
  comm_.SetBitRate(5);
  EXPECT_EQ(FailureOf(comm_.Open()), "送信用スレッドを生成できませんでした");
  EXPECT_FALSE(comm_.IsOpen());
  EXPECT_FALSE(comm_.TransChar('x').Ok());
  comm_.SetBitRate(9600);
  ASSERT_TRUE(comm_.Open().Ok());
  // While open, such a rate is refused rather than dividing by zero.
  EXPECT_EQ(FailureOf(comm_.SetBitRate(9)), "通信速度の設定でエラーが発生しました");
  EXPECT_TRUE(comm_.TransChar('y').Ok());
  EXPECT_EQ(pty_.Read(1, 2s), testing::ToBytes("y"));
}

TEST_F(Settings, OpenOnAnOpenComponentLeavesThePortAsItWas) {
  ASSERT_TRUE(comm_.Open().Ok());
  const uint32_t handle = comm_.Handle();
  EXPECT_EQ(FailureOf(comm_.Open()), "ポートは、すでにオープンされています");
  EXPECT_TRUE(comm_.IsOpen());
  EXPECT_EQ(comm_.Handle(), handle);
  ASSERT_TRUE(comm_.TransChar('z').Ok());
  EXPECT_EQ(pty_.Read(1, 2s), testing::ToBytes("z"));
}

TEST_F(Settings, TheDeviceIsOpenedExclusively) {
  ASSERT_TRUE(comm_.Open().Ok());
  TCommX second;
  second.SetPortNo(kPort);
  EXPECT_EQ(FailureOf(second.Open()), "ポートをオープンできませんでした");
  EXPECT_EQ(second.Handle(), 0xFFFFFFFFu);
  comm_.Close();
  EXPECT_EQ(FailureOf(second.Open()), "");
}

TEST_F(Settings, PortNoWhileOpenMovesThePort) {
  Pty other(kOtherPort);
  ASSERT_TRUE(comm_.Open().Ok());
  comm_.SetPortNo(kOtherPort);
  EXPECT_TRUE(comm_.IsOpen());
  EXPECT_EQ(comm_.PortNo(), kOtherPort);
  ASSERT_TRUE(comm_.TransChar('m').Ok());
  EXPECT_EQ(other.Read(1, 2s), testing::ToBytes("m"));
  EXPECT_TRUE(pty_.Read(1, 0ms).empty());

  ::setenv(("QENCOM_COM" + std::to_string(kMissingPort)).c_str(), "/nonexistent/tty63", 1);
  EXPECT_EQ(FailureOf(comm_.SetPortNo(kMissingPort)), "ポートをオープンできませんでした");
  EXPECT_FALSE(comm_.IsOpen());
  EXPECT_EQ(comm_.PortNo(), kMissingPort);
  ::unsetenv(("QENCOM_COM" + std::to_string(kMissingPort)).c_str());
}

TEST_F(Settings, TimeLimitAndQueueSettersWorkClosedAndOpen) {
  comm_.SetTimeOutReceive(100);
  ASSERT_TRUE(comm_.Open().Ok());
  uint8_t byte;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(comm_.ReceiveData(&byte, 1)), 0);
  comm_.SetTimeOutReceive(400);
  EXPECT_EQ(Outcome(comm_.ReceiveData(&byte, 1)), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 480ms);
  EXPECT_LT(took, 3s);
  comm_.SetBufLenReceive(4096);
  comm_.SetBufLenTrans(4096);
  EXPECT_EQ(comm_.BufLenReceive(), 4096);
  EXPECT_TRUE(ModesOf(pty_).c_cflag & CRTSCTS) << "the flow control was applied again";
}

}  // namespace
}  // namespace qencom
