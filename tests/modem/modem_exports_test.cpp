// The modem exports as the host calls them, on links opened by QenOpen, against the emulated
// modem; and two links that call each other over two modems and carry a transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/HayesModem.h"
#include "fixtures/LinkProbe.h"
#include "fixtures/RemoteStation.h"
#include "library/Globals.h"
#include "qencom00.h"

using qencom::testing::Probe;

namespace {

using qencom::testing::MsSince;

using namespace qencom;
using qencom::testing::Bytes;
using qencom::testing::HayesModem;
using qencom::testing::PatternBlock;
using qencom::testing::TelephoneLine;
using qencom::testing::ToBytes;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr int32_t kSlot = 73;
constexpr int32_t kCaller = 74;
constexpr int32_t kAnswerer = 75;
constexpr int32_t kBitRate = 9600;
constexpr int32_t kBlockSize = 128;
constexpr uint8_t kNoFlow = 1;
constexpr char kUntouched = '\x5A';
// Time allowed for bytes that must not come; their absence cannot be awaited, only given a chance
// to fail.
constexpr Ms kSettle{300};

// QenOpen reports a port that fails to open only later, so the test looks at the port itself.
::testing::AssertionResult Opened(int32_t slot) {
  const int32_t result = QenOpen(slot, kBitRate, kBlockSize, kNoFlow);
  if (result != QEN_OK) return ::testing::AssertionFailure() << "QenOpen gave " << result;
  const TMdQencom* link = library::LinkOf(slot);
  // A slot can hold a link without a port object, or with one that is not open, so each stage is
  // checked before the next is used.
  if (link == nullptr || !link->Comm() || !link->Comm()->IsOpen()) {
    return ::testing::AssertionFailure()
           << "QenOpen could not open port " << slot << " on its pty (serial port component)";
  }
  return ::testing::AssertionSuccess();
}

// Does no null check: the slot must have been opened before. The link object stays in its slot
// after QenClose, so its fields can still be read then, though its port is gone.
TMdQencom& LinkOn(int32_t slot) {
  return *library::LinkOf(slot);
}

// ---- the AT dialogue ----

TEST(ModemExports, SendAtAndRecvAtCarryTheDialogue) {
  // The modem is created before the open, so that QenOpen finds a port to open.
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  EXPECT_EQ(SendAt(kSlot, "ATZ", 0, 1), QEN_OK);
  char line[QENCOM_RECVAT_MAX + 1] = {};
  EXPECT_EQ(RecvAt(kSlot, line, 3), QEN_OK);
  // The modem echoes the command, so the first line read is the command itself and the answer
  // comes second.
  EXPECT_STREQ(line, "ATZ");
  EXPECT_EQ(RecvAt(kSlot, line, 3), QEN_OK);
  EXPECT_STREQ(line, "OK");
  // The modem answers at the carriage return: the line feed may still be on its way.
  modem.WaitForBytes(5, Ms(3000));
  EXPECT_EQ(modem.Raw(), ToBytes("ATZ\r\n"));

  modem.SendRaw("\r\nOK\r\n");
  EXPECT_EQ(RecvAt(kSlot, line, 3), QEN_OK);
  EXPECT_STREQ(line, "OK");
  modem.SendRaw("CONNECT\r");
  EXPECT_EQ(RecvAt(kSlot, line, 3), QEN_OK);
  EXPECT_STREQ(line, "CONNECT");
  // The LF completes the CR that ended CONNECT and is skipped. CONN has no line end, so one second
  // of silence ends the read with the four characters stored.
  modem.SendRaw("\nCONN");
  EXPECT_EQ(RecvAt(kSlot, line, 1), QEN_TIMEOUT);
  EXPECT_STREQ(line, "CONN");
  EXPECT_EQ(Probe(LinkOn(kSlot)).FModemUseFLG(), 0);
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
}

TEST(ModemExports, SendAtCountAndLineEndFlag) {
  HayesModem modem(kSlot);
  // Keeps the modem from echoing or answering, as this test looks only at what reaches it.
  modem.SetSilent(true);
  ASSERT_TRUE(Opened(kSlot));
  EXPECT_EQ(SendAt(kSlot, "ATDT123", 4, 0), QEN_OK);
  // The next command discards what is still queued for the port, so let this one go out.
  modem.WaitForBytes(4, Ms(3000));
  EXPECT_EQ(SendAt(kSlot, "ATH0", -1, 2), QEN_OK);  // any nonzero flag adds the line end
  // Counts both commands: 4 bytes of ATDT, then 4 of ATH0 and 2 for the line end make 10.
  modem.WaitForBytes(10, Ms(3000));
  EXPECT_EQ(modem.Raw(), ToBytes("ATDTATH0\r\n"));
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
}

TEST(ModemExports, RecvAtStoresAtMostItsDocumentedLine) {
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  std::string longLine;
  for (int i = 0; i < QENCOM_RECVAT_MAX + 100; ++i) longLine += static_cast<char>('a' + i % 26);
  modem.SendLine(longLine);
  modem.SendLine("OK");
  // Larger than the whole line of QENCOM_RECVAT_MAX + 100 characters, so storing too much would
  // still land inside the vector and be seen.
  std::vector<char> buffer(QENCOM_RECVAT_MAX + 200, kUntouched);
  EXPECT_EQ(RecvAt(kSlot, buffer.data(), 3), QEN_OK);
  EXPECT_EQ(std::string(buffer.data()), longLine.substr(0, QENCOM_RECVAT_MAX));
  // Index QENCOM_RECVAT_MAX holds the NUL, so the untouched part begins one past it.
  for (size_t i = QENCOM_RECVAT_MAX + 1; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " written";
  }
  EXPECT_EQ(RecvAt(kSlot, buffer.data(), 3), QEN_OK);  // the rest of the long line was dropped
  EXPECT_STREQ(buffer.data(), "OK");
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
}

TEST(ModemExports, NullTextsAndBuffersGive9AndSendNothing) {
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  EXPECT_EQ(SendAt(kSlot, nullptr, 0, 1), QEN_PORT_ERROR);
  EXPECT_EQ(CheckModem(kSlot, nullptr), QEN_PORT_ERROR);
  EXPECT_EQ(RecvAt(kSlot, nullptr, 1), QEN_PORT_ERROR);
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(modem.Raw().empty());
  EXPECT_EQ(Probe(LinkOn(kSlot)).FModemUseFLG(), 0);
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
}

TEST(ModemExports, SlotsWithoutALinkGive15AndAreNotMarked) {
  // A slot the other tests here do not open. Theirs would not do, since a closed link object
  // remains in its slot.
  constexpr int32_t kFresh = 76;
  EXPECT_EQ(QenOnline(kFresh, "ATD1", 1, nullptr), QEN_BAD_SLOT);
  EXPECT_EQ(InitModem(kFresh, nullptr), QEN_BAD_SLOT);
  // QenOnline and InitModem mark a slot even when the modem refuses, so it is checked that they
  // find the link first and neither mark nor fill an empty slot.
  EXPECT_EQ(library::ModemUseMark(kFresh), 0);
  EXPECT_EQ(library::LinkOf(kFresh), nullptr);
  char line[QENCOM_RECVAT_MAX + 1] = {};
  for (int32_t slot : {0, 257, kFresh}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(CheckModem(slot, "ATZ"), QEN_BAD_SLOT);
    EXPECT_EQ(SendAt(slot, "ATZ", 0, 1), QEN_BAD_SLOT);
    EXPECT_EQ(RecvAt(slot, line, 1), QEN_BAD_SLOT);
    EXPECT_EQ(QenConnect(slot, 1), QEN_BAD_SLOT);
  }
}

TEST(ModemExports, AbortFromAnotherThreadEndsRecvAtWith1) {
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  std::thread host([] {
    std::this_thread::sleep_for(Ms(300));
    QenGetPutAbort(kSlot, 1);
  });
  char line[QENCOM_RECVAT_MAX + 1] = {};
  EXPECT_EQ(RecvAt(kSlot, line, 0), QEN_ABORTED);
  host.join();
  // The flag stays set until it is cleared, so it is taken back before the link is closed.
  QenGetPutAbort(kSlot, 0);
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
}

// ---- checking and initialising ----

TEST(ModemExports, CheckModemAnswersWithoutMarkingTheLink) {
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  EXPECT_EQ(CheckModem(kSlot, "ATZ"), QEN_OK);
  modem.SetReply("ATX9", "ERROR");
  EXPECT_EQ(CheckModem(kSlot, "ATX9"), QEN_MODEM_ERROR);
  EXPECT_EQ(modem.Commands(), (Strings{"ATZ", "ATX9"}));
  EXPECT_EQ(Probe(LinkOn(kSlot)).FModemUseFLG(), 0);
  EXPECT_EQ(library::ModemUseMark(kSlot), 0);
  EXPECT_EQ(QenClose(kSlot), QEN_MODEM_ERROR);  // a close reports the link's last result
}

TEST(ModemExports, InitModemMarksTheLinkWhateverItsResult) {
  struct Case {
    const char* name;
    const char* failing;  // nullptr: none
    int32_t expected;
  };
  // InitModem sends ATZ ahead of the caller's own commands, so an ERROR to ATZ alone makes the
  // second case fail with 10.
  const Case cases[] = {{"succeeds", nullptr, 0}, {"fails", "ATZ", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HayesModem modem(kSlot);
    if (c.failing) modem.SetReply(c.failing, "ERROR");
    ASSERT_TRUE(Opened(kSlot));
    // The case before left the mark at 1; by the time the slot is open again it must be 0.
    EXPECT_EQ(library::ModemUseMark(kSlot), 0);
    EXPECT_EQ(InitModem(kSlot, "ATE1"), c.expected);
    EXPECT_EQ(Probe(LinkOn(kSlot)).FModemUseFLG(), 1);
    EXPECT_EQ(library::ModemUseMark(kSlot), 1);
    EXPECT_EQ(QenClose(kSlot), c.expected);
  }
}

// ---- dialing, answering and the hang-up at close ----

TEST(ModemExports, QenOnlineConnectsMarksAndTheCloseHangsUp) {
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  EXPECT_EQ(QenOnline(kSlot, "ATDT5551234", 10, nullptr), QEN_OK);
  EXPECT_TRUE(modem.Online());
  EXPECT_EQ(Probe(LinkOn(kSlot)).FOffHook(), 1);
  EXPECT_EQ(Probe(LinkOn(kSlot)).FModemUseFLG(), 1);
  EXPECT_EQ(library::ModemUseMark(kSlot), 1);

  const auto start = Clock::now();
  // The close hangs up because the link is both marked as using a modem and off hook. It escapes
  // with +++ first, since a connected modem takes ATH0 for data until then.
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
  // The hang-up was answered, so it ran while the port was still open.
  EXPECT_LT(MsSince(start), 9000);
  // No ATZ comes before the dial command, because the init text was null.
  EXPECT_EQ(modem.Commands(), (Strings{"ATDT5551234", "+++", "ATH0"}));
  EXPECT_EQ(modem.Replies().back().text, "OK");
  EXPECT_FALSE(modem.OffHook());
  EXPECT_EQ(LinkOn(kSlot).Comm(), nullptr);
  EXPECT_EQ(Probe(LinkOn(kSlot)).FOffHook(), 0);
}

TEST(ModemExports, QenOnlinePassesAFailureOnAndStillMarks) {
  HayesModem modem(kSlot);
  modem.SetDialReply("BUSY");
  ASSERT_TRUE(Opened(kSlot));
  EXPECT_EQ(QenOnline(kSlot, "ATD1", 10, "ATE1"), QEN_MODEM_BUSY);
  // With an init text the modem is reset and set up before it dials; BUSY answers only the last of
  // the three commands.
  EXPECT_EQ(modem.Commands(), (Strings{"ATZ", "ATE1", "ATD1"}));
  EXPECT_EQ(Probe(LinkOn(kSlot)).FOffHook(), 0);
  EXPECT_EQ(Probe(LinkOn(kSlot)).FModemUseFLG(), 1);
  EXPECT_EQ(QenClose(kSlot), QEN_MODEM_BUSY);
  EXPECT_EQ(modem.Commands().size(), 3u);  // on hook: nothing to hang up
}

TEST(ModemExports, QenConnectAloneDoesNotMarkSoTheCloseDoesNotHangUp) {
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  modem.Ring(7, Ms(50));
  EXPECT_EQ(QenConnect(kSlot, 5), QEN_OK);
  EXPECT_EQ(Probe(LinkOn(kSlot)).FOffHook(), 1);
  // Off hook but not marked: answering with ATA sets only the first of the two conditions for a
  // hang-up, so the close sends nothing and the modem stays on the line.
  EXPECT_EQ(Probe(LinkOn(kSlot)).FModemUseFLG(), 0);
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(modem.Commands(), Strings{"ATA"});
  EXPECT_TRUE(modem.OffHook());
}

TEST(ModemExports, ReplacingAConnectedModemLinkHangsUp) {
  HayesModem modem(kSlot);
  ASSERT_TRUE(Opened(kSlot));
  EXPECT_EQ(QenOnline(kSlot, "ATD1", 10, nullptr), QEN_OK);
  // The second QenOpen replaces the link in the slot. The modem must get the old link's +++ and
  // ATH0 although QenClose was not called for it.
  ASSERT_TRUE(Opened(kSlot));  // the old link object goes, with its hang-up
  EXPECT_EQ(modem.Commands(), (Strings{"ATD1", "+++", "ATH0"}));
  EXPECT_FALSE(modem.OffHook());
  EXPECT_EQ(QenClose(kSlot), QEN_OK);
}

// ---- two stations over two modems ----

TEST(ModemLine, TwoLinksCallEachOtherCarryATransferAndBothHangUp) {
  HayesModem callerModem(kCaller);
  HayesModem answererModem(kAnswerer);
  TelephoneLine line(callerModem, answererModem);
  constexpr int kBlocks = 3;
  // Holds the caller back until the answering station is set up, so that the call does not arrive
  // during its initialisation.
  std::atomic<bool> listening{false};
  std::vector<Bytes> received;
  // Start at a value none of the checks accept, so a station that gives up early is noticed.
  int32_t answererConnect = -1, answererEnd = -1, answererClose = -1;

  std::thread answerer([&] {
    // Opened on this thread because a link's timers fire only on the thread that created them, and
    // this thread makes all the answerer's later calls.
    const ::testing::AssertionResult opened = Opened(kAnswerer);
    if (!opened) {
      ADD_FAILURE() << opened.message();
      return;
    }
    // ATS0=0 turns off automatic answering, which leaves the call to QenConnect. InitModem also
    // marks the link; without that the answerer's close would not hang up.
    const int32_t init = InitModem(kAnswerer, "ATE1;ATS0=0");
    if (init != 0) {
      ADD_FAILURE() << "InitModem gave " << init;
      return;
    }
    listening = true;
    answererConnect = QenConnect(kAnswerer, 30);
    if (answererConnect != QEN_OK) return;
    Bytes block(kBlockSize);
    for (;;) {
      const int32_t result = QenRecv(kAnswerer, block.data());
      // The first result other than QEN_OK ends the loop. The expected one is the end of
      // transmission, which the caller's QenClose brings about.
      if (result != QEN_OK) {
        answererEnd = result;
        break;
      }
      received.push_back(block);
    }
    answererClose = QenClose(kAnswerer);
  });

  const auto start = Clock::now();
  int32_t callerClose = -1;
  std::vector<int32_t> sends;
  const ::testing::AssertionResult opened = Opened(kCaller);
  // EXPECT and not ASSERT: an early return would destroy the answerer thread before it is joined,
  // which ends the whole program.
  EXPECT_TRUE(opened);
  if (opened) {
    while (!listening && MsSince(start) < 20000) std::this_thread::sleep_for(Ms(10));
    const int32_t dial = QenOnline(kCaller, "ATDT2", 30, nullptr);
    EXPECT_EQ(dial, QEN_OK);
    if (dial == 0) {
      for (int i = 0; i < kBlocks; ++i) {
        // Each block gets its own seed, so a lost, repeated or swapped block shows in the
        // comparison. The temporary block lives until QenSend has returned.
        sends.push_back(QenSend(kCaller, PatternBlock(kBlockSize, static_cast<uint8_t>(i)).data()));
      }
      callerClose = QenClose(kCaller);
    } else {
      // No call will come, so the answerer is released at once and need not wait out its 30
      // seconds before the join.
      QenGetPutAbort(kAnswerer, 1);
    }
  }
  // The answerer's results are plain variables; they may be read only after this join.
  answerer.join();
  const long elapsed = MsSince(start);

  EXPECT_TRUE(listening) << "the answering station did not get ready";
  EXPECT_EQ(answererConnect, QEN_OK);
  EXPECT_EQ(sends, std::vector<int32_t>(kBlocks, QEN_OK));
  // Stops the test on a wrong count, because the loop below indexes received up to kBlocks.
  ASSERT_EQ(received.size(), static_cast<size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(received[i], PatternBlock(kBlockSize, static_cast<uint8_t>(i))) << "block " << i;
  }
  EXPECT_EQ(answererEnd, QEN_END_OF_TRANSMISSION);
  EXPECT_EQ(answererClose, QEN_OK);
  EXPECT_EQ(callerClose, QEN_OK);
  // Each close escaped to its modem; both modems are on hook now.
  for (HayesModem* modem : {&callerModem, &answererModem}) {
    const Strings commands = modem->Commands();
    // Looks for the escape anywhere in the list, since the two modems received different commands
    // before it.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "+++"), commands.end());
    EXPECT_FALSE(modem->OffHook());
  }
  EXPECT_EQ(Probe(LinkOn(kCaller)).FOffHook(), 0);
  EXPECT_EQ(Probe(LinkOn(kAnswerer)).FOffHook(), 0);
  EXPECT_LT(elapsed, 90000);
}

}  // namespace
