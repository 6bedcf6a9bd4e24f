// The modem lines around a check: DTR and RTS go down before the command and up again after
// the verdict, whatever it is. A pty has no modem lines, so the virtual serial line carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/LinkProbe.h"
#include "fixtures/VirtualSerial.h"
#include "link/QENCOM.h"

using qencom::testing::Probe;

namespace {

using namespace qencom;
using qencom::testing::Bytes;
using qencom::testing::ToBytes;
using qencom::testing::VirtualSerial;
using End = VirtualSerial::End;
using Signal = VirtualSerial::Signal;
using Ms = std::chrono::milliseconds;

constexpr int32_t kPort = 77;

// The position in the log of the first event matching signal and value, at or after from.
size_t Find(const std::vector<VirtualSerial::LineEvent>& log, Signal signal, int value,
            size_t from = 0) {
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].signal == signal && log[i].value == value) return i;
  }
  return log.size();
}

size_t FindLast(const std::vector<VirtualSerial::LineEvent>& log, Signal signal) {
  for (size_t i = log.size(); i-- > 0;) {
    if (log[i].signal == signal) return i;
  }
  return log.size();
}

TEST(ModemCheckLines, DtrAndRtsAreLowDuringTheExchangeAndHighAfterIt) {
  struct Case {
    const char* reply;
    int32_t expected;
  };
  for (const Case c : {Case{"OK", kOk}, Case{"ERROR", kModemError}}) {
    SCOPED_TRACE(c.reply);
    VirtualSerial line(kPort);
    TMdQencom link;
    auto comm = std::make_unique<TCommX>();
    comm->SetPortNo(kPort);
    comm->SetFlowCtrl(cfcNone);
    if (const CommResult opened = comm->Open(); !opened.Ok())
      FAIL() << "the serial port component cannot open the virtual line: " << opened.Failure();
    comm->SetDtr(1);
    comm->SetRts(1);
    Probe(link).AttachPort(std::move(comm));
    Probe(link).FLinkState() = kLinkOpen;
    line.ClearLog();

    bool dtrDuring = true, rtsDuring = true;
    Bytes command;
    std::thread modem([&] {
      command = line.PeerRead(5, Ms(3000));
      dtrDuring = line.Dtr(End::A);
      rtsDuring = line.Rts(End::A);
      line.PeerWrite(ToBytes(std::string("ATZ\r\r\n") + c.reply + "\r\n"));
    });
    const int32_t result = link.ModemCheck("ATZ");
    modem.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(command, ToBytes("ATZ\r\n"));
    EXPECT_FALSE(dtrDuring);
    EXPECT_FALSE(rtsDuring);
    EXPECT_TRUE(line.Dtr(End::A));
    EXPECT_TRUE(line.Rts(End::A));

    // DTR before RTS each way, both down before the first character, both up after the last.
    const auto log = line.Log(End::A);
    const size_t dtrDown = Find(log, Signal::Dtr, 0);
    const size_t rtsDown = Find(log, Signal::Rts, 0);
    const size_t firstChar = Find(log, Signal::TxStart, 'A');
    const size_t lastChar = FindLast(log, Signal::TxEnd);
    const size_t dtrUp = Find(log, Signal::Dtr, 1, firstChar);
    const size_t rtsUp = Find(log, Signal::Rts, 1, firstChar);
    ASSERT_LT(rtsUp, log.size()) << "RTS never went up again";
    EXPECT_LT(dtrDown, rtsDown);
    EXPECT_LT(rtsDown, firstChar);
    EXPECT_LT(lastChar, dtrUp);
    EXPECT_LT(dtrUp, rtsUp);
  }
}

}  // namespace
