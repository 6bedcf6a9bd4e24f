// The push decoder alone: byte sequences in, events out, with the acknowledgement mode and the
// CRC chain that the events move.
#include "protocol/FrameDecoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/RemoteStation.h"

namespace {

using namespace qencom;
using qencom::testing::Bytes;

constexpr int32_t kPlain = TfrmSetSeqNo::kPlain;
constexpr int32_t kAwaitingFirst = TfrmSetSeqNo::kNumberedAwaitingFirst;
constexpr int32_t kNumbered = TfrmSetSeqNo::kNumbered;

Bytes T(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An event and how many of the bytes fed made it.
struct Named {
  RxEvent event;
  int32_t length;
  bool operator==(const Named&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Named& named) {
  return out << "{event " << static_cast<int>(named.event) << ", " << named.length << " bytes}";
}

struct Decoding {
  std::vector<Named> events;
  Bytes data;  // the buffer after the last event
  int32_t mode;
  uint16_t chain;
};

struct DecoderSetup {
  int32_t blockSize = 4;
  int32_t mode = kPlain;
  bool sending = false;
  uint16_t chain = 0;
};

// Feeds every byte, one at a time, or (bulk) with the rest of a frame's data stored at once, as
// the link's receive loop does from its read-ahead.
Decoding Decode(const Bytes& input, const DecoderSetup& setup, bool bulk = false) {
  TfrmSetSeqNo seqNo;
  seqNo.FMode = setup.mode;
  CrcChain chain;
  chain.Restart(nullptr, 0, setup.chain);
  Bytes buffer(static_cast<size_t>(setup.blockSize) + 1, 0xEE);
  FrameDecoder decoder(buffer.data(), setup.blockSize, seqNo, chain);
  decoder.SetSending(setup.sending);
  Decoding out;
  for (size_t at = 0; at < input.size(); ++at) {
    const RxEvent event = decoder.Feed(input[at]);
    if (event != RxEvent::kNothing) {
      out.events.push_back({event, decoder.SequenceLength()});
      continue;
    }
    if (!bulk) continue;
    if (auto room = decoder.DataRoom()) {
      const size_t n = std::min(room->size(), input.size() - at - 1);
      std::copy_n(input.begin() + static_cast<long>(at) + 1, n, room->begin());
      decoder.DataStored(static_cast<int32_t>(n));
      at += n;
    }
  }
  out.data.assign(buffer.begin(), buffer.begin() + decoder.Count());
  out.mode = seqNo.FMode;
  out.chain = chain.Value();
  return out;
}

const Bytes kFrame1234 = {0x02, '1', '2', '3', '4', 0x03, 0x07};
const Bytes kCrcFrameAbc = {0x02, 'a', 'b', 'c', 0x03, 0x9D, 0xD6};

TEST(FrameDecoder, NamesEachSequenceWithItsLength) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Named> events;
    DecoderSetup setup = {};
  };
  const DecoderSetup sending{.sending = true};
  const DecoderSetup crc3{.blockSize = 3, .mode = kAwaitingFirst};
  const Case cases[] = {
      {"good BCC frame", kFrame1234, {{RxEvent::kFrame, 7}}},
      {"bad BCC frame", {0x02, '1', '2', '3', '4', 0x03, 0x08}, {{RxEvent::kBadCheck, 7}}},
      {"no ETX after a whole block", {0x02, '1', '2', '3', '4', '5'}, {{RxEvent::kOverlong, 6}}},
      {"ETX and DLE inside the data",
       {0x02, 0x10, 0x03, 0x02, 0x05, 0x03, 0x17},
       {{RxEvent::kFrame, 7}}},
      {"good CRC frame", kCrcFrameAbc, {{RxEvent::kFrame, 7}}, crc3},
      {"bad high CRC byte ends the frame at once",
       {0x02, 'a', 'b', 'c', 0x03, 0x9E, 0xD6},
       {{RxEvent::kBadCheck, 6}},
       crc3},
      {"bad low CRC byte",
       {0x02, 'a', 'b', 'c', 0x03, 0x9D, 0xD7},
       {{RxEvent::kBadCheck, 7}},
       crc3},
      {"enquiry after dropped bytes", T("xyQEN\x05"), {{RxEvent::kEnquiry, 4}}},
      {"numbered enquiry", T("QENH1\x05"), {{RxEvent::kNumberedEnquiry, 6}}},
      {"broken numbered enquiry gives way to a new bid",
       T("QENHQEN\x05"),
       {{RxEvent::kEnquiry, 4}}},
      {"ENQ, then a frame started by the held-over STX",
       Bytes{0x05} + kFrame1234,
       {{RxEvent::kFrame, 7}}},
      {"reply request, end of transmission, disconnect, DLE ENQ",
       {0x05, 0x05, 0x04, 0x04, 0x10, 0x04, 0x10, 0x05},
       {{RxEvent::kReplyRequest, 2},
        {RxEvent::kEndOfTransmission, 2},
        {RxEvent::kDisconnect, 2},
        {RxEvent::kDleEnq, 2}}},
      {"plain acknowledgements",
       {0x10, 0x06, 0x10, 0x15},
       {{RxEvent::kAck0, 2}, {RxEvent::kAck1, 2}}},
      {"DLE and no acknowledgement, then a held-over DLE",
       {0x10, 0x30, 0x10, 0x10, 0x06},
       {{RxEvent::kAck0, 2}}},
      {"carrier lost", T("NO CARRIER\r"), {{RxEvent::kCarrierLost, 11}}},
      {"a stray N does not hide a carrier text", T("NNO CARRIER\r"), {{RxEvent::kCarrierLost, 11}}},
      {"carrier text without CR", T("NO CARRIER\n"), {}},
      {"a sending link takes acknowledgements and bids only",
       kFrame1234 + Bytes{0x04, 0x04, 0x05, 0x05} + T("NO CARRIER\r") + Bytes{0x10, 0x06} +
           T("QEN\x05"),
       {{RxEvent::kAck0, 2}, {RxEvent::kEnquiry, 4}},
       sending},
      {"numbered: refusal, first answer, next one, a jump of two",
       {0x10, 0xFF, 0x10, 0x02, 0x10, 0x31, 0x10, 0x82},
       {{RxEvent::kAckRefused, 2},
        {RxEvent::kAck0, 2},
        {RxEvent::kAck1, 2},
        {RxEvent::kOutOfSequence, 2}},
       crc3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.input, c.setup).events, c.events);
  }
}

TEST(FrameDecoder, MovesTheModeAndTheChainOnlyWithTheirSequences) {
  const DecoderSetup crc3{.blockSize = 3, .mode = kAwaitingFirst};
  Decoding good = Decode(kCrcFrameAbc, crc3);
  EXPECT_EQ(good.data, T("abc"));
  EXPECT_EQ(good.chain, 0x9DD6);
  // Sent again with the same check, it belongs to the previous link of the chain.
  Decoding again = Decode(kCrcFrameAbc, {.blockSize = 3, .mode = kNumbered, .chain = 0x9DD6});
  EXPECT_EQ(again.events, (std::vector<Named>{{RxEvent::kBadCheck, 6}}));
  EXPECT_EQ(again.chain, 0x9DD6);
  // Cut short after its first check byte: the chain stays.
  EXPECT_EQ(Decode(Bytes(kCrcFrameAbc.begin(), kCrcFrameAbc.end() - 1), crc3).chain, 0);
  EXPECT_EQ(Decode(T("QENH1\x05"), {}).mode, kAwaitingFirst);
  EXPECT_EQ(Decode(T("QENH1"), {}).mode, kPlain);
  EXPECT_EQ(Decode(Bytes{0x10, 0x02}, crc3).mode, kNumbered);
}

// The link stores the rest of a frame's data from its read-ahead at once: that path gives the
// same events, data, mode and chain as feeding byte by byte, on any line.
TEST(FrameDecoder, StoringDataInRunsDecodesAsByteByByte) {
  std::mt19937 random(19);
  const uint8_t alphabet[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x15, 0x0D, 0xFF, 0x02, 0x9D,
                              'Q',  'E',  'N',  'H',  '1',  'O',  ' ',  'C',  'A',  'R',  'I'};
  for (int round = 0; round < 2000; ++round) {
    const DecoderSetup setup{.blockSize = 1 + static_cast<int32_t>(random() % 12),
                             .mode = static_cast<int32_t>(random() % 3),
                             .sending = random() % 4 == 0,
                             .chain = static_cast<uint16_t>(random())};
    // Good frames of the block size among stray bytes, so that both checks pass and fail.
    Bytes input;
    while (input.size() < 60) {
      Bytes data(static_cast<size_t>(setup.blockSize));
      for (uint8_t& byte : data) byte = alphabet[random() % sizeof alphabet];
      switch (random() % 3) {
        case 0:
          input = input + qencom::testing::BccFrame(data);
          break;
        case 1:
          input = input + qencom::testing::CrcFrame(data, setup.chain);
          break;
        default:
          input.push_back(alphabet[random() % sizeof alphabet]);
          break;
      }
    }
    const Decoding single = Decode(input, setup);
    const Decoding bulk = Decode(input, setup, true);
    ASSERT_EQ(bulk.events, single.events) << "round " << round;
    ASSERT_EQ(bulk.data, single.data) << "round " << round;
    ASSERT_EQ(bulk.mode, single.mode) << "round " << round;
    ASSERT_EQ(bulk.chain, single.chain) << "round " << round;
  }
}

}  // namespace
