// One AT command out, one reply line in, at the wire: the test plays the modem on the pty's
// master.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/LinkOnPty.h"
#include "fixtures/LinkProbe.h"
#include "platform/Messages.h"

using qencom::testing::Probe;

namespace {

using qencom::testing::MsSince;

using namespace qencom;
using qencom::testing::Bytes;
using qencom::testing::Hex;
using qencom::testing::LinkOnPty;
using qencom::testing::LinkSetup;
using qencom::testing::ReadsGiving;
using qencom::testing::ToBytes;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int32_t kPort = 71;
// Fill value put into a buffer before a call; a byte that still holds it afterwards was not
// written.
constexpr char kUntouched = '\x5A';

// The link's own receive buffer seen as text. Every ReadLine on that link stores here, so a line
// must be compared before the next one is read.
char* WorkBuffer(TMdQencom& link) {
  return reinterpret_cast<char*>(Probe(link).FRecvBuf().data());
}

// Offers the buffer's full size as capacity. A limit of 0 seconds means no limit at all, so such a
// read needs a line end, an abort or a port error to return.
int32_t ReadLine(TMdQencom& link, int32_t seconds) {
  return link.ReadReply(WorkBuffer(link), seconds, kRecvBufSize);
}

// Writes text as the modem and waits until the link has it queued.
void ModemWrites(LinkOnPty& pty, const std::string& text) {
  // Taken before the write, because bytes from an earlier step may still be queued. With one line
  // feed left over and "CONNECT\r" written, the wait is for 1 + 8 = 9 bytes.
  const int32_t before = pty.Comm().ReceiveLength();
  pty.Line().Write(text);
  pty.AwaitInput(before + static_cast<int32_t>(text.size()));
}

// ---- SendCommand ----

TEST(SendCommand, WritesTheCharactersAndTheLineEnd) {
  struct Case {
    // A positive count cuts the text to that many characters; zero or a negative count sends it up
    // to its NUL. "ATZ" with count 2 gives AT, with -5 all three letters.
    const char* text;
    int32_t count;
    bool addCrLf;
    Bytes wire;
  };
  const Case cases[] = {
      {"ATZ", 0, true, {0x41, 0x54, 0x5A, 0x0D, 0x0A}},
      {"ATZ", 2, false, {0x41, 0x54}},
      {"ATZ", -5, false, {0x41, 0x54, 0x5A}},
      {"+++", 0, false, {0x2B, 0x2B, 0x2B}},
      {"ATDT 0123;", 0, true, ToBytes("ATDT 0123;\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " count " + std::to_string(c.count));
    // A new pty for each case, so that Written() holds this command alone.
    LinkOnPty pty(kPort);
    EXPECT_EQ(pty.Link().SendCommand(c.text, c.count, c.addCrLf), kOk);
    EXPECT_EQ(Hex(pty.Written()), Hex(c.wire));
  }
}

TEST(SendCommand, DiscardsWhatTheModemSaidBefore) {
  LinkOnPty pty(kPort);
  ModemWrites(pty, "\r\nRING\r\n");
  ASSERT_EQ(pty.Link().SendCommand("ATA", 0, true), kOk);
  // The eight bytes of the RING message were queued before the command and are gone after it.
  // Otherwise the next read would return RING as if it were the answer to ATA.
  EXPECT_EQ(pty.Comm().ReceiveLength(), 0);
  ModemWrites(pty, "\r\nCONNECT\r\n");
  ASSERT_EQ(ReadLine(pty.Link(), 3), kOk);
  EXPECT_STREQ(WorkBuffer(pty.Link()), "CONNECT");
}

// Fails every transmission without passing anything on, so the failure path of SendCommand can be
// reached while the pty itself works.
class RefusingComm : public TCommX {
 public:
  CommResult TransData(const void*, int32_t) override {
    return CommResult::Failed("the port refused the bytes");
  }
};

TEST(SendCommand, BytesThePortRefusesGive2) {
  LinkOnPty pty(kPort, LinkSetup{}, std::make_unique<RefusingComm>());
  EXPECT_EQ(pty.Link().SendCommand("ATZ", 0, true), kProtocolError);
  EXPECT_EQ(Hex(pty.Written()), "");
}

TEST(SendCommand, WithoutAPortOrTextGives9) {
  TMdQencom closed;
  EXPECT_EQ(closed.SendCommand("ATZ", 0, true), kPortError);
  LinkOnPty pty(kPort);
  // The missing text is refused before anything goes out: although the line end was asked for, not
  // even CR LF reaches the wire.
  EXPECT_EQ(pty.Link().SendCommand(nullptr, 0, true), kPortError);
  EXPECT_EQ(Hex(pty.Written()), "");
}

// ---- ReadReply ----

TEST(ReadReply, TakesOneLineAtATimeSkippingLeadingLineEnds) {
  struct Case {
    const char* input;
    std::vector<std::string> lines;
  };
  // A line ends at the first CR or LF, and line ends ahead of its first character are skipped. In
  // the first case one call skips CR LF and stops at the CR after OK; the next skips LF LF and
  // reads CONNECT up to its CR. Letter case and trailing spaces are kept.
  const Case cases[] = {
      {"\r\nOK\r\n\nCONNECT\r", {"OK", "CONNECT"}},
      {"ATZ\rOK\r\n", {"ATZ", "OK"}},  // the echo is a line like any other
      {"\n\n\r\r\nRING\n", {"RING"}},
      {"\r\nCONNECT 9600/ARQ\r\n", {"CONNECT 9600/ARQ"}},
      {"ok\r\nOk \r\n", {"ok", "Ok "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(ToBytes(c.input)));
    LinkOnPty pty(kPort);
    ModemWrites(pty, c.input);
    for (const std::string& line : c.lines) {
      ASSERT_EQ(ReadLine(pty.Link(), 3), kOk);
      EXPECT_EQ(std::string(WorkBuffer(pty.Link())), line);
    }
  }
}

TEST(ReadReply, LeavesTheLfOfCrLfForTheNextCall) {
  LinkOnPty pty(kPort);
  ModemWrites(pty, "\r\nOK\r\n");
  ASSERT_EQ(ReadLine(pty.Link(), 3), kOk);
  EXPECT_STREQ(WorkBuffer(pty.Link()), "OK");
  // Of the six bytes the read took five, up to the CR. The LF left behind is skipped as a leading
  // line end by the next read, so it gives no empty line.
  EXPECT_EQ(pty.Comm().ReceiveLength(), 1);
  ModemWrites(pty, "CONNECT\r");
  ASSERT_EQ(ReadLine(pty.Link(), 3), kOk);
  EXPECT_STREQ(WorkBuffer(pty.Link()), "CONNECT");
}

TEST(ReadReply, SilenceEndsTheReadWithWhatWasStored) {
  struct Case {
    const char* input;
    const char* buffer;  // afterwards
  };
  const Case cases[] = {
      {"CONN", "CONN"},           // NUL-terminated after the four characters
      {"", "previous contents"},  // nothing stored: the buffer keeps what it held
      {"\r\n\r\n", "previous contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(ToBytes(c.input)));
    LinkOnPty pty(kPort);
    // Known contents show whether a read that stores no character leaves the buffer alone, without
    // even writing a NUL at its start.
    std::strcpy(WorkBuffer(pty.Link()), "previous contents");
    if (*c.input) ModemWrites(pty, c.input);
    const auto start = Clock::now();
    EXPECT_EQ(ReadLine(pty.Link(), 1), kTimeout);
    EXPECT_GE(MsSince(start), 950);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_STREQ(WorkBuffer(pty.Link()), c.buffer);
  }
}

TEST(ReadReply, EachSilenceGetsTheWholeLimit) {
  LinkOnPty pty(kPort);
  std::thread modem([&] {
    // Five pieces, each after 600 ms, take about 3000 ms, three times the limit of one second. The
    // read succeeds only because the limit starts again with the characters that arrive.
    for (const char* piece : {"CON", "NE", "CT 2", "400", "\r"}) {
      std::this_thread::sleep_for(Ms(600));
      pty.Line().Write(piece);
    }
  });
  const auto start = Clock::now();
  const int32_t result = ReadLine(pty.Link(), 1);
  const long elapsed = MsSince(start);
  modem.join();
  EXPECT_EQ(result, kOk);
  EXPECT_STREQ(WorkBuffer(pty.Link()), "CONNECT 2400");
  // A little under 3000, since the modem thread may begin its first sleep before the start time is
  // taken.
  EXPECT_GE(elapsed, 2900);  // longer than the limit in all, shorter at each gap
}

TEST(ReadReply, NoLimitWaitsForTheFirstCharacter) {
  LinkOnPty pty(kPort);
  std::thread modem([&] {
    std::this_thread::sleep_for(Ms(1500));
    pty.Line().Write("OK\r");
  });
  const auto start = Clock::now();
  const int32_t result = ReadLine(pty.Link(), 0);
  const long elapsed = MsSince(start);
  modem.join();
  EXPECT_EQ(result, kOk);
  EXPECT_STREQ(WorkBuffer(pty.Link()), "OK");
  EXPECT_GE(elapsed, 1400);
}

TEST(ReadReply, AbortFromAnotherThreadEndsTheWaitWith1) {
  LinkOnPty pty(kPort);
  std::thread host([&] {
    std::this_thread::sleep_for(Ms(300));
    pty.Link().GetPutAbort(1);
  });
  // With no limit and no input, only the abort flag set by the other thread can end this read.
  const int32_t result = ReadLine(pty.Link(), 0);
  host.join();
  EXPECT_EQ(result, kAborted);
}

TEST(ReadReply, AbortSetWhileInputWaitsReadsNothing) {
  LinkOnPty pty(kPort);
  ModemWrites(pty, "OK\r\n");
  pty.Link().GetPutAbort(1);
  EXPECT_EQ(ReadLine(pty.Link(), 3), kAborted);
  // The abort is noticed before the queue is touched, so all four bytes of "OK\r\n" are still
  // there.
  EXPECT_EQ(pty.Comm().ReceiveLength(), 4);
}

TEST(ReadReply, PortDeclaredMissingDuringTheWaitGives9) {
  LinkOnPty pty(kPort);
  std::thread host([&] {
    std::this_thread::sleep_for(Ms(300));
    // Posted to the link's queue, so the change runs on the reading thread, from inside the wait.
    // The read must therefore keep processing messages while it waits.
    platform::PostCallback(pty.Link().Queue(), [&] { pty.Link().SetPortExist(0); });
  });
  const int32_t result = ReadLine(pty.Link(), 0);
  host.join();
  EXPECT_EQ(result, kPortError);
}

TEST(ReadReply, FailedOrEmptyReadOfTheQueue) {
  struct Case {
    int32_t readResult;
    int32_t expected;
  };
  for (const Case c : {Case{-1, kProtocolError}, Case{0, kTimeout}}) {
    SCOPED_TRACE(c.readResult);
    LinkOnPty pty(kPort, LinkSetup{}, std::make_unique<ReadsGiving>(c.readResult));
    // One byte is queued so that the wait ends and the read is tried; its forced result then
    // decides: -1 is an error, 0 counts as silence.
    ModemWrites(pty, "O");
    EXPECT_EQ(ReadLine(pty.Link(), 3), c.expected);
  }
}

TEST(ReadReply, WithoutAPortOrBufferGives9) {
  TMdQencom closed;
  EXPECT_EQ(ReadLine(closed, 1), kPortError);
  EXPECT_EQ(closed.ReadReply(nullptr, 1, 16), kPortError);
  char buffer[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  // A capacity of 0 has no room even for the terminating NUL, so the first byte must stay as it
  // was.
  EXPECT_EQ(closed.ReadReply(buffer, 1, 0), kPortError);
  EXPECT_EQ(buffer[0], kUntouched);
}

TEST(ReadReply, LongerLineIsCutAtTheBufferAndReadToItsEnd) {
  struct Case {
    int32_t capacity;
    size_t lineLength;
  };
  for (const Case c : {Case{8, 20}, Case{8, 7}, Case{kRecvBufSize, 5000}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", line " +
                 std::to_string(c.lineLength));
    LinkOnPty pty(kPort);
    std::string line;
    for (size_t i = 0; i < c.lineLength; ++i) line += static_cast<char>('A' + i % 26);
    // The 64 extra bytes catch a store beyond the capacity inside the vector, where the check
    // below can see it.
    std::vector<char> buffer(static_cast<size_t>(c.capacity) + 64, kUntouched);
    // Written from a second thread because a pty holds a limited amount: a long write can block
    // until the link takes bytes out.
    std::thread modem([&] { pty.Line().Write(line + "\r\nOK\r\n"); });
    const int32_t result = pty.Link().ReadReply(buffer.data(), 3, c.capacity);
    modem.join();
    ASSERT_EQ(result, kOk);
    // One place is kept for the NUL. Capacity 8 keeps 7 of 20 characters, and a line of 7 just
    // fits.
    const size_t kept = std::min(line.size(), static_cast<size_t>(c.capacity) - 1);
    EXPECT_EQ(std::string(buffer.data()), line.substr(0, kept));
    for (size_t i = kept + 1; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " written";
    }
    // Getting OK here shows that the cut-off rest of the long line was consumed and not left as a
    // line of its own.
    ASSERT_EQ(pty.Link().ReadReply(buffer.data(), 3, c.capacity), kOk);
    EXPECT_STREQ(buffer.data(), "OK");
  }
}

}  // namespace
