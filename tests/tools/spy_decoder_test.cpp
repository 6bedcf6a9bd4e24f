// The spy's decoder: control sequences named, frames found by their verified check, the chained
// CRC followed across both directions, and sizes learnt from the traffic.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "protocol/BlockCheck.h"
#include "qencom/SpyDecoder.h"

namespace {

using namespace qencom::host::spy;

std::vector<Event> FeedAll(Decoder& decoder, int direction, const Bytes& bytes) {
  return decoder.Feed(direction, bytes.data(), bytes.size(), 1.5);
}

Bytes BccFrame(const Bytes& data) {
  Bytes frame{0x02};
  uint8_t bcc = 0x03;
  for (uint8_t byte : data) bcc ^= byte;
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(0x03);
  frame.push_back(bcc);
  return frame;
}

Bytes CrcFrame(const Bytes& data, uint16_t seed) {
  const uint16_t crc = FrameCrc(data.data(), data.size(), seed);
  Bytes frame{0x02};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.insert(frame.end(), {0x03, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  return frame;
}

TEST(SpyDecoder, NamesEachControlSequence) {
  struct Case {
    Bytes bytes;
    EventKind kind;
  };
  const Case cases[] = {
      {{'Q', 'E', 'N', 0x05}, EventKind::Enquiry},
      {{0x10, 0x06}, EventKind::Ack0},
      {{0x10, 0x15}, EventKind::Ack1},
      {{0x04, 0x04}, EventKind::EndOfTransmission},
      {{0x10, 0x04}, EventKind::Disconnect},
      {{0x05, 0x05}, EventKind::ReplyRequest},
      {{0x10, 0x05}, EventKind::DleEnq},
      {{'N', 'O', ' ', 'C', 'A', 'R', 'R', 'I', 'E', 'R', 0x0D}, EventKind::CarrierLost},
      {{'O', 'K', 0x0D, 0x0A}, EventKind::Text},
      {{0x10, 0x30}, EventKind::Unknown},
  };
  for (const auto& [bytes, kind] : cases) {
    Decoder decoder;
    auto events = FeedAll(decoder, 0, bytes);
    ASSERT_EQ(events.size(), 1u) << KindName(kind);
    EXPECT_EQ(events[0].kind, kind) << KindName(kind);
    EXPECT_EQ(events[0].bytes, bytes) << KindName(kind);
    EXPECT_EQ(events[0].time, 1.5);
  }
}

TEST(SpyDecoder, ASequenceSplitAcrossReadsWaitsForItsEnd) {
  Decoder decoder;
  EXPECT_TRUE(decoder.Feed(1, Bytes{'Q', 'E'}.data(), 2, 1.0).empty());
  auto events = decoder.Feed(1, Bytes{'N', 0x05, 0x10}.data(), 3, 1.2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::Enquiry);
  EXPECT_EQ(events[0].time, 1.0);  // the time of its first byte
  EXPECT_EQ(events[0].direction, 1);
  events = decoder.Feed(1, Bytes{0x06}.data(), 1, 1.3);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::Ack0);
}

TEST(SpyDecoder, TheNumberedModeGivesAcknowledgementsTheirNumbers) {
  Decoder decoder;
  auto events = FeedAll(decoder, 0, {'Q', 'E', 'N', 'H', '1', 0x05});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::NumberedEnquiry);
  // Numbers 0, 1, 2 and 8 of the 0x06 / 0x15 kinds, then the numbered negative one.
  struct Case {
    uint8_t value;
    EventKind kind;
    int number;
  };
  const Case cases[] = {{0x02, EventKind::Ack0, 0}, {0x31, EventKind::Ack1, 1},
                        {0x42, EventKind::Ack0, 2}, {0x06, EventKind::Ack0, 8},
                        {0x15, EventKind::Ack1, 8}, {0xFD, EventKind::Ack1, 31}};
  for (const auto& [value, kind, number] : cases) {
    events = FeedAll(decoder, 1, {0x10, value});
    ASSERT_EQ(events.size(), 1u) << int(value);
    EXPECT_EQ(events[0].kind, kind) << int(value);
    EXPECT_EQ(events[0].ackNumber, number) << int(value);
  }
  events = FeedAll(decoder, 1, {0x10, 0xFF});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::NumberedNak);
  // A disconnect ends the link: plain acknowledgements again.
  FeedAll(decoder, 0, {0x10, 0x04});
  events = FeedAll(decoder, 1, {0x10, 0x06});
  EXPECT_EQ(events[0].ackNumber, -1);
}

TEST(SpyDecoder, ABccFrameIsVerifiedAndItsDataKept) {
  Decoder decoder;
  auto events = FeedAll(decoder, 0, {0x02, 'a', 'b', 'c', 0x03, 0x63});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::Frame);
  EXPECT_EQ(events[0].check, Check::Bcc);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_EQ(events[0].data, (Bytes{'a', 'b', 'c'}));
  EXPECT_NE(FormatEvent(events[0], std::array<std::string, 2>{"A", "B"}.data(), false)
                .find("STX <3 bytes> ETX BCC 63 ok"),
            std::string::npos);
}

TEST(SpyDecoder, DataBytesEqualToEtxDoNotEndTheFrame) {
  const Bytes data{0x03, 0x41, 0x03, 0x00, 0x03, 0x10};
  Decoder decoder;
  auto events = FeedAll(decoder, 0, BccFrame(data));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_EQ(events[0].data, data);
}

TEST(SpyDecoder, ADamagedFrameOfAKnownSizeIsReportedBad) {
  Decoder decoder(4);
  auto events = FeedAll(decoder, 0, {0x02, '1', '2', '3', '4', 0x03, 0x08});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].checkOk);
  EXPECT_EQ(events[0].checkValue, 0x08);
  EXPECT_EQ(events[0].expectedCheck, 0x07);
  const std::string labels[2] = {"3", "4"};
  EXPECT_NE(FormatEvent(events[0], labels, false).find("BCC 08 BAD (expected 07)"),
            std::string::npos);
}

TEST(SpyDecoder, SizesAreLearntFromGoodFramesAndPrefixRecords) {
  Decoder decoder;
  Bytes record(64, 0);
  const std::string fields = "S0100FILE1000000250";
  std::copy(fields.begin(), fields.begin() + 1, record.begin() + 25);
  std::copy(fields.begin() + 1, fields.begin() + 5, record.begin() + 26);
  std::copy(fields.begin() + 5, fields.begin() + 10, record.begin() + 30);
  const std::string size = "000000250", count = "00000003", name = "notes.txt";
  std::copy(size.begin(), size.end(), record.begin() + 36);
  std::copy(count.begin(), count.end(), record.begin() + 45);
  std::copy(name.begin(), name.end(), record.begin() + 5);
  auto events = FeedAll(decoder, 0, BccFrame(record));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_EQ(events[0].note,
            "prefix record: kind 'S', FILE1, blocks of 100, 000000250 bytes in 00000003 blocks, "
            "name \"notes.txt\"");
  // A damaged block of the announced size is reported at that size, not read on.
  Bytes block = BccFrame(Bytes(100, 0x55));
  block.back() ^= 0xFF;
  events = FeedAll(decoder, 0, block);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.size(), 100u);
  EXPECT_FALSE(events[0].checkOk);
}

// The spy reads a record's block size as the link does: what the link takes sizes the blocks
// that follow, and what it refuses is no record.
TEST(SpyDecoder, ARecordsBlockSizeIsReadAsTheLinkReadsIt) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"0100", "blocks of 100"}, {"+100", "blocks of 100"}, {"$64", "blocks of 100"},
      {"0x64", "blocks of 100"}, {"100 ", std::nullopt},    {"1e2", std::nullopt},
  };
  for (const auto& [text, note] : cases) {
    Decoder decoder;
    Bytes record(64, 0);
    record[25] = 'S';
    std::copy(text.begin(), text.end(), record.begin() + 26);
    const auto events = FeedAll(decoder, 0, BccFrame(record));
    ASSERT_EQ(events.size(), 1u) << text;
    if (!note) {
      EXPECT_EQ(events[0].note, "") << text;
      continue;
    }
    EXPECT_NE(events[0].note.find(*note), std::string::npos) << text << ": " << events[0].note;
    Bytes block = BccFrame(Bytes(100, 0x55));
    block.back() ^= 0xFF;
    const auto damaged = FeedAll(decoder, 0, block);
    ASSERT_EQ(damaged.size(), 1u) << text;
    EXPECT_EQ(damaged[0].data.size(), 100u) << text << ": the announced size is learnt";
  }
}

TEST(SpyDecoder, CrcFramesFollowTheChainAndRecogniseARepeatedBlock) {
  Decoder decoder;
  FeedAll(decoder, 0, {'Q', 'E', 'N', 'H', '1', 0x05});
  const Bytes abc{'a', 'b', 'c'};
  auto events = FeedAll(decoder, 0, {0x02, 'a', 'b', 'c', 0x03, 0x9D, 0xD6});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].check, Check::Crc);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_FALSE(events[0].repeated);
  // Sent again with the check of its first sending.
  events = FeedAll(decoder, 0, {0x02, 'a', 'b', 'c', 0x03, 0x9D, 0xD6});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_TRUE(events[0].repeated);
  // The next block, from the other side, is chained from the first: 0x183F.
  events = FeedAll(decoder, 1, CrcFrame(abc, 0x9DD6));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_EQ(events[0].checkValue, 0x183F);
  EXPECT_FALSE(events[0].repeated);
}

TEST(SpyDecoder, AFrameWithoutAValidEndIsReportedWhenTheSideFallsQuiet) {
  Decoder decoder;
  EXPECT_TRUE(FeedAll(decoder, 0, {0x02, 'x', 'y', 0x03}).empty());
  auto events = decoder.Flush(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::Frame);
  EXPECT_FALSE(events[0].complete);
  EXPECT_EQ(events[0].bytes.size(), 4u);
}

// A prefix record of kind 'S' announcing blocks of blockSize.
Bytes PrefixRecord(const std::string& blockSize) {
  Bytes record(64, 0);
  record[25] = 'S';
  std::copy(blockSize.begin(), blockSize.end(), record.begin() + 26);
  const std::string id = "FILE1";
  std::copy(id.begin(), id.end(), record.begin() + 30);
  return record;
}

TEST(SpyDecoder, AfterADamagedFrameTheNextFrameIsFoundAgain) {
  // Data with the values of STX, ETX and text in them, so that what is read as a sequence after
  // a lost frame boundary shows as fragments.
  const Bytes data{'h', 'e',  0x02, 'l', 'l', 'o',  0x03, ' ',
                   'w', 0x83, 'r',  'l', 'd', 0x0D, 0x0A, '!'};
  const Bytes good = BccFrame(data);
  const auto with = [&](auto change) {
    Bytes frame = good;
    change(frame);
    return frame;
  };
  const size_t etx = 1 + data.size();
  struct Case {
    const char* damage;
    Bytes frame;
    EventKind kind;
    size_t length;  // of the frame's data
    bool complete, startOk, checkOk;
  };
  const Case cases[] = {
      {"ETX dropped", with([&](Bytes& f) { f.erase(f.begin() + etx); }), EventKind::Frame, 17,
       false, true, false},
      {"a data byte dropped", with([&](Bytes& f) { f.erase(f.begin() + 4); }), EventKind::Frame, 15,
       true, true, false},
      {"noise in the data", with([&](Bytes& f) { f[8] ^= 0x20; }), EventKind::Frame, 16, true, true,
       false},
      {"a data byte turned ETX", with([&](Bytes& f) { f[3] = 0x03; }), EventKind::Frame, 16, true,
       true, false},
      {"wrong check", with([&](Bytes& f) { f.back() ^= 0x01; }), EventKind::Frame, 16, true, true,
       false},
      {"STX damaged", with([&](Bytes& f) { f[0] = 0x12; }), EventKind::Frame, 16, true, false,
       true},
      {"STX dropped", with([&](Bytes& f) { f.erase(f.begin()); }), EventKind::Unknown, 0, true,
       true, false},
      {"STX damaged and ETX dropped", with([&](Bytes& f) {
         f.erase(f.begin() + etx);
         f[0] = 0x42;
       }),
       EventKind::Unknown, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    Decoder decoder;
    FeedAll(decoder, 0, {'Q', 'E', 'N', 0x05});
    FeedAll(decoder, 1, {0x10, 0x06});
    ASSERT_EQ(FeedAll(decoder, 0, BccFrame(PrefixRecord("16"))).size(), 1u);
    FeedAll(decoder, 1, {0x10, 0x15});
    // The damaged frame, then its retransmission, read together.
    Bytes line = c.frame;
    line.insert(line.end(), good.begin(), good.end());
    std::vector<Event> events = FeedAll(decoder, 0, line);
    const std::vector<Event> rest = decoder.Flush(0);
    events.insert(events.end(), rest.begin(), rest.end());
    const std::string labels[2] = {"A", "B"};
    std::string trace;
    for (const Event& event : events) trace += FormatEvent(event, labels, false);
    EXPECT_EQ(events.size(), 2u) << trace;
    if (events.size() != 2) continue;
    EXPECT_EQ(events[0].bytes, c.frame);
    EXPECT_EQ(events[0].kind, c.kind);
    if (c.kind == EventKind::Frame) {
      EXPECT_EQ(events[0].data.size(), c.length);
      EXPECT_EQ(events[0].complete, c.complete);
      EXPECT_EQ(events[0].startOk, c.startOk);
      EXPECT_EQ(events[0].checkOk, c.checkOk);
    }
    EXPECT_EQ(events[1].kind, EventKind::Frame);
    EXPECT_TRUE(events[1].checkOk && events[1].startOk);
    EXPECT_EQ(events[1].data, data);
  }
}

TEST(SpyDecoder, ACheckThatVerifiesInsideABlockOfAKnownSizeDoesNotEndIt) {
  Decoder decoder;
  ASSERT_EQ(FeedAll(decoder, 0, BccFrame(PrefixRecord("8"))).size(), 1u);
  // 'a' ETX: an ETX followed by the check of the byte before it, three bytes into the block.
  const Bytes data{'a', 0x03, 0x62, 'x', 'y', 'z', 'w', 'v'};
  ASSERT_EQ(qencom::Bcc(data.data(), 1), 0x62);
  auto events = FeedAll(decoder, 0, BccFrame(data));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_EQ(events[0].data, data);
}

TEST(SpyDecoder, ABlockWithAnEtxWhereARecordWouldEndIsReadToItsOwnEnd) {
  Decoder decoder;
  ASSERT_EQ(FeedAll(decoder, 0, BccFrame(PrefixRecord("128"))).size(), 1u);
  Bytes data(128, 'x');
  data[64] = 0x03;
  Bytes damaged = BccFrame(data);
  damaged.back() ^= 0x01;
  struct Case {
    Bytes frame;
    bool good;
  };
  for (const auto& [frame, good] : {Case{BccFrame(data), true}, Case{damaged, false}}) {
    std::vector<Event> events = FeedAll(decoder, 0, frame);
    const std::vector<Event> rest = decoder.Flush(0);
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_EQ(events.size(), 1u) << good;
    EXPECT_EQ(events[0].data, data) << good;
    EXPECT_EQ(events[0].checkOk, good);
  }
}

TEST(SpyDecoder, TheDumpFoldsAtSixteenBytesWithTheirText) {
  Bytes bytes;
  for (int i = 0; i < 17; ++i) bytes.push_back(static_cast<uint8_t>('A' + i));
  bytes[1] = 0x00;
  const std::string dump = HexDump(bytes, "  ");
  EXPECT_EQ(dump,
            "  0000  41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A.CDEFGHIJKLMNOP\n"
            "  0010  51                                               Q\n");
}

TEST(SpyDecoder, JsonCarriesTheEventAndItsBytes) {
  Decoder decoder;
  auto events = FeedAll(decoder, 1, {0x02, 'a', 'b', 'c', 0x03, 0x63});
  const std::string labels[2] = {"/dev/a", "/dev/b"};
  EXPECT_EQ(FormatEventJson(events[0], labels),
            "{\"t\":1.5,\"from\":\"/dev/b\",\"to\":\"/dev/a\",\"event\":\"frame\","
            "\"text\":\"STX <3 bytes> ETX BCC 63 ok\",\"bytes\":\"026162630363\",\"length\":3,"
            "\"check\":\"bcc\",\"check_ok\":true,\"repeated\":false,\"complete\":true,"
            "\"start_ok\":true}");
}

}  // namespace
