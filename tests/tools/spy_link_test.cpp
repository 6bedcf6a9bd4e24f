// The spy and the link read the line with one decoder: whatever the remote station puts on the
// line, the spy names it as the receiving link does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/LinkOnPty.h"
#include "fixtures/RemoteStation.h"
#include "qencom/SpyDecoder.h"

namespace {

using namespace qencom;
using qencom::testing::Bytes;
using qencom::testing::Hex;
using qencom::testing::LinkOnPty;
using qencom::testing::LinkSetup;
namespace spy = qencom::host::spy;

constexpr int32_t kPort = 83;
constexpr int32_t kBlockSize = 4;
constexpr int32_t kSilenceSeconds = 1;

Bytes T(const std::string& text) {
  return qencom::testing::ToBytes(text);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the link's call gives, in words.
std::string LinkSays(int32_t result) {
  switch (result) {
    case kOk:
      return "good frame";
    case kBlockCheckError:
      return "bad frame";
    case kProtocolError:
      return "unfinished frame";
    case kRxEnquiry:
      return "enquiry";
    case kRxAck0:
      return "ACK0";
    case kRxAck1:
      return "ACK1";
    case kAckRefused:
      return "refused";
    case kSequenceError:
      return "out of sequence";
    case kRxDisconnect:
      return "disconnect";
    case kRxEndOfTransmission:
      return "end of transmission";
    case kRxReplyRequest:
      return "reply request";
    case kRxDleEnq:
      return "DLE ENQ";
    case kNoCarrier:
      return "carrier lost";
    case kTimeout:
      return "nothing";
    default:
      return "result " + std::to_string(result);
  }
}

// The first event the spy names, in the same words: text and unknown bytes are what the link
// drops.
std::string SpySays(const std::vector<spy::Event>& events) {
  for (const spy::Event& event : events) {
    switch (event.kind) {
      case spy::EventKind::Text:
      case spy::EventKind::Unknown:
        continue;
      case spy::EventKind::Frame:
        if (!event.complete) return "unfinished frame";
        return event.checkOk && !event.repeated ? "good frame" : "bad frame";
      case spy::EventKind::Enquiry:
      case spy::EventKind::NumberedEnquiry:
        return "enquiry";
      case spy::EventKind::Ack0:
      case spy::EventKind::Ack1:
        if (event.note == "out of sequence") return event.note;
        if (!event.note.empty()) return "refused";
        return event.kind == spy::EventKind::Ack0 ? "ACK0" : "ACK1";
      case spy::EventKind::NumberedNak:
        return "refused";
      case spy::EventKind::Disconnect:
        return "disconnect";
      case spy::EventKind::EndOfTransmission:
        return "end of transmission";
      case spy::EventKind::ReplyRequest:
        return "reply request";
      case spy::EventKind::DleEnq:
        return "DLE ENQ";
      case spy::EventKind::CarrierLost:
        return "carrier lost";
    }
  }
  return "nothing";
}

TEST(SpyAndLink, NameTheSameLineContentAlike) {
  struct Case {
    Bytes line;
    bool numbered = false;  // after a numbered bid
  };
  const Bytes frame1234 = qencom::testing::BccFrame(T("1234"));
  const Bytes crcFrame = qencom::testing::CrcFrame(T("abcd"), 0);
  const Case cases[] = {
      {frame1234},
      {T("ZZ") + frame1234},
      {Bytes{0x02, '1', '2', '3', '4', 0x03, 0x08}},
      {Bytes{0x02, 0x03, 0x10, 0x03, 0x02, 0x03, 0x11}},
      {Bytes{0x05} + frame1234},
      {Bytes{0x10} + frame1234},
      {Bytes{0x05, 0x05}},
      {Bytes{0x04, 0x04}},
      {Bytes{0x04, 0x05, 0x05}},
      {Bytes{0x10, 0x04}},
      {Bytes{0x10, 0x05}},
      {Bytes{0x10, 0x06}},
      {Bytes{0x10, 0x15}},
      {Bytes{0x10, 0x30, 0x10, 0x15}},
      {T("QEN\x05")},
      {T("QENH1\x05")},
      {T("QEX") + Bytes{0x05, 0x05}},
      {T("QENHQEN\x05")},
      {T("OK\r\nNO CARRIER\r\n")},
      {T("NNO CARRIER\r")},
      {T("NO DIALTONE\r\nQEN\x05")},
      {T("CONNECT 9600\r\n") + Bytes{0x10, 0x06}},
      {crcFrame, true},
      {qencom::testing::CrcFrame(T("abcd"), 0x1234), true},
      {Bytes{0x10, 0x02}, true},
      {Bytes{0x10, 0x31}, true},
      {Bytes{0x10, 0xFF}, true},
      {Bytes{0x10, 0x00, 0x10, 0x02}, true},
  };
  LinkOnPty wire(kPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.line) + (c.numbered ? " after a numbered bid" : ""));
    const int32_t mode = c.numbered ? TfrmSetSeqNo::kNumberedAwaitingFirst : TfrmSetSeqNo::kPlain;
    wire.Reset(LinkSetup{.blockSize = kBlockSize, .mode = mode});
    wire.Line().Write(c.line);
    wire.AwaitInput(static_cast<int32_t>(c.line.size()));
    const int32_t result = wire.Receive(kSilenceSeconds);

    spy::Decoder decoder(kBlockSize);
    if (c.numbered) decoder.Feed(1, T("QENH1\x05").data(), 6, 0);
    std::vector<spy::Event> events = decoder.Feed(0, c.line.data(), c.line.size(), 0);
    const std::vector<spy::Event> rest = decoder.Flush(0);
    events.insert(events.end(), rest.begin(), rest.end());
    EXPECT_EQ(SpySays(events), LinkSays(result));
  }
}

}  // namespace
