// The prefix record's texts, and the host's access to the records a link holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "fixtures/LinkProbe.h"
#include "fixtures/PrefixRecord.h"
#include "link/QENCOM.h"
#include "protocol/PrefixRecord.h"
#include "transfer/PrefixAreas.h"

using qencom::testing::Probe;

namespace {

using namespace qencom;
using namespace qencom::testing;

// Copies exactly record.size() bytes and checks no length, so the bytes passed in must be at least
// that long; anything beyond is ignored.
prefix::Record ToRecord(const Bytes& bytes) {
  prefix::Record record{};
  std::copy_n(bytes.begin(), record.size(), record.begin());
  return record;
}

// Only the block size text is set; the other fields keep the fixture's defaults, so a differing
// result comes from this text alone.
prefix::Record WithBlockSize(const std::string& text) {
  return ToRecord(PrefixRecord({.blockSize = text}));
}

TEST(RecordLayout, FieldsOfTheLibraryAreTheRemoteStationsFields) {
  const std::array<PrefixField, 8> remote = {kFieldLead,       kFieldBody,   kFieldKind,
                                             kFieldBlockSize,  kFieldFileId, kFieldFileSize,
                                             kFieldBlockCount, kFieldTrail};
  // Must stop the test on a mismatch, because the loop below indexes kFields by the length of the
  // other table.
  ASSERT_EQ(prefix::kFields.size(), remote.size());
  for (size_t i = 0; i < remote.size(); ++i) {
    EXPECT_EQ(prefix::kFields[i].offset, remote[i].offset) << "field " << i;
    EXPECT_EQ(prefix::kFields[i].length, remote[i].length) << "field " << i;
  }
}

struct NumberCase {
  const char* text;
  // Given explicitly because some texts hold NULs: measured as a C string, "64\0Z" would shrink to
  // two characters and the case would lose its point.
  size_t length;
  std::optional<int64_t> value;
};

// Leading spaces, a sign and the hex prefixes "$" and "0x" are accepted, so "$40" gives 4 * 16 =
// 64. A leading tab or a trailing space is not. The result is 64 bits wide but the accepted range
// is that of a signed 32-bit integer: 2147483647 reads, 2147483648 gives no value.
TEST(BlockSizeText, ReadsAsAnIntegerWithNothingTrailing) {
  const NumberCase cases[] = {
      {"64", 2, 64},
      {"0064", 4, 64},
      {"0128", 4, 128},
      {"  64", 4, 64},
      {"+64", 3, 64},
      {"-1", 2, -1},
      {"$40", 3, 64},
      {"$fF", 3, 255},
      {"0x40", 4, 64},
      {"64\0\0", 4, 64},
      {"64\0Z", 4, 64},  // the text ends at the first NUL
      {"2147483647", 10, 2147483647},
      {"-2147483648", 11, -2147483648LL},
      {"", 0, std::nullopt},
      {"\0\0\0\0", 4, std::nullopt},
      {"    ", 4, std::nullopt},
      {"64 ", 3, std::nullopt},
      {"6 4", 3, std::nullopt},
      {"12a4", 4, std::nullopt},
      {"$", 1, std::nullopt},
      {"0x", 2, std::nullopt},
      {"+", 1, std::nullopt},
      {"- 1", 3, std::nullopt},
      {"$G", 2, std::nullopt},
      {"\t64", 3, std::nullopt},
      {"2147483648", 10, std::nullopt},
      {"99999999999999999999", 20, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text(c.text, c.length);
    EXPECT_EQ(prefix::ParseInteger(text), c.value) << "'" << text << "'";
  }
}

// The link and a host that reads the field through the header's reader agree on every text.
TEST(BlockSizeText, OnlyOneTo4096IsABlockSize) {
  const std::pair<std::string, std::optional<int32_t>> cases[] = {
      {"0064", 64},           {"1", 1},
      {"4096", 4096},         {"$FFF", 4095},
      {"0x40", 64},           {"+64", 64},
      {"  64", 64},           {"0000", std::nullopt},
      {"5000", std::nullopt}, {"4097", std::nullopt},
      {"12a4", std::nullopt}, {"-064", std::nullopt},
      {"64 ", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const prefix::Record record = WithBlockSize(text);
    EXPECT_EQ(prefix::ReadBlockSize(record), expected) << "'" << text << "'";
    const auto* field = reinterpret_cast<const char*>(record.data() + kFieldBlockSize.offset);
    EXPECT_EQ(qencom_prefix_block_size(field), expected.value_or(0)) << "'" << text << "'";
  }
  EXPECT_EQ(qencom_prefix_block_size(nullptr), 0);
}

// "DMY017" still matches because its sixth byte is not compared, whereas "UPDATX" fails on that
// byte alone. Matching is case sensitive.
TEST(FileIdentifier, FiveCharacterIdsMatchOnTheirFirstFiveUpdateOnAllSix) {
  using prefix::FileId;
  const std::pair<std::string, FileId> cases[] = {
      {"FILE1", FileId::kFile1},    {std::string("FILE1X"), FileId::kFile1},
      {"FILE2", FileId::kFile2},    {"FILE3 ", FileId::kFile3},
      {"FILE4", FileId::kFile4},    {"FILE5", FileId::kFile5},
      {"DMY01", FileId::kDummy},    {"DMY017", FileId::kDummy},
      {"UPDATE", FileId::kUpdate},  {std::string("UPDAT\0", 6), FileId::kUnknown},
      {"UPDATX", FileId::kUnknown}, {"update", FileId::kUnknown},
      {"file1", FileId::kUnknown},  {"FILE6", FileId::kUnknown},
      {"FILE0", FileId::kUnknown},  {"", FileId::kUnknown},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(prefix::ReadFileId(ToRecord(PrefixRecord({.fileId = text}))), expected)
        << "'" << text << "'";
}

TEST(FileIdentifier, TheHeadersReaderNamesTheFileTheLinkServes) {
  const std::pair<std::string, int32_t> cases[] = {
      {"FILE1", 1},  {"FILE1 ", 1}, {"FILE1X", 1}, {"FILE5", 5},
      {"UPDATE", 6}, {"DMY01", 0},  {"UPDAT", 0},  {"file1", 0},
  };
  for (const auto& [text, expected] : cases) {
    const Bytes record = PrefixRecord({.fileId = text});
    const auto* field = reinterpret_cast<const char*>(record.data() + kFieldFileId.offset);
    EXPECT_EQ(qencom_prefix_file(field), expected) << "'" << text << "'";
  }
  EXPECT_EQ(qencom_prefix_file(nullptr), 0);
}

// Path indexes count from zero, with the update after the five files. The dummy is a recognised id
// yet has no path, so callers must test the result before indexing with it.
TEST(FileIdentifier, SelectsTheHostsPath) {
  using prefix::FileId;
  EXPECT_EQ(prefix::PathIndexOf(FileId::kFile1), 0u);
  EXPECT_EQ(prefix::PathIndexOf(FileId::kFile5), 4u);
  EXPECT_EQ(prefix::PathIndexOf(FileId::kUpdate), 5u);
  EXPECT_EQ(prefix::PathIndexOf(FileId::kDummy), std::nullopt);
  EXPECT_EQ(prefix::PathIndexOf(FileId::kUnknown), std::nullopt);
}

struct AnnounceCase {
  uint64_t size;
  int32_t blockSize;
  std::optional<uint64_t> blocks;  // none: the file cannot be announced
};

// A partial last block counts as a whole one: 1025 bytes at 64 are 16 blocks and one byte, hence
// 17. Size is limited to nine digits and count to eight, each on its own: 100,000,000 bytes fit as
// a size, but at block size 1 the count needs nine digits, while at 2 it is 50,000,000 and fits.
TEST(Announcement, BlockCountRoundsUpAndNothingIsCutToFit) {
  const AnnounceCase cases[] = {
      {1000, 128, 8},
      {1000, 64, 16},
      {1024, 64, 16},
      {1025, 64, 17},
      {1, 4096, 1},
      {999'999'999, 4096, 244'141},
      {99'999'999, 1, 99'999'999},
      {1'000'000'000, 4096, std::nullopt},  // ten digits of size
      {100'000'000, 1, std::nullopt},       // nine digits of count
      {100'000'000, 2, 50'000'000},
  };
  for (const auto& c : cases) {
    auto announced = prefix::Announce(c.size, c.blockSize);
    // Stops on a mismatch, so that c.blocks is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(announced.has_value(), c.blocks.has_value()) << c.size << " at " << c.blockSize;
    if (announced) {
      EXPECT_EQ(announced->size, c.size);
      EXPECT_EQ(announced->blocks, *c.blocks) << c.size << " at " << c.blockSize;
    }
  }
}

TEST(Announcement, DigitsFillTheirFieldWithoutATerminator) {
  prefix::Record record = ToRecord(PrefixRecord({}));
  // Snapshot taken before the writes, to show which bytes they touched.
  const prefix::Record before = record;
  prefix::WriteDigits(record, prefix::kFileSize, 1000);
  prefix::WriteDigits(record, prefix::kBlockCount, 8);
  const Bytes bytes(record.begin(), record.end());
  EXPECT_EQ(FieldBytes(bytes, kFieldFileSize), "000001000");
  EXPECT_EQ(FieldBytes(bytes, kFieldBlockCount), "00000008");
  for (size_t i = 0; i < record.size(); ++i) {
    // Skips the span from the start of the file size up to the trail, which the two writes may
    // change. A byte written at the trail's offset or later, such as a terminator, would show as a
    // difference.
    if (i < kFieldFileSize.offset || i >= kFieldTrail.offset) {
      EXPECT_EQ(record[i], before[i]) << "byte " << i;
    }
  }
}

// The pointers follow the record's field order, so index 3 is the block size.
int32_t Get(TMdQencom& link, const char* selector, PrefixFieldBuffers& buffers) {
  const auto p = buffers.Pointers();
  return link.GetPrefix(selector, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}

class HeldRecords : public ::testing::Test {
 protected:
  // Puts the record straight into the link's own storage, so no transfer has to run first.
  void Hold(size_t area, const Bytes& record) {
    std::copy_n(record.begin(), kPrefixRecordSize, Probe(link).FPrefix()[area].begin());
  }
  TMdQencom link;
  const Bytes sent = PrefixRecord({.kind = 'S', .blockSize = "0128", .fileId = "FILE3"});
  // Differs from the other record in kind, block size and file id, so reading the wrong area
  // cannot pass unnoticed.
  const Bytes request = PrefixRecord({.kind = 'R', .blockSize = "0032", .fileId = "FILE2"});
};

TEST_F(HeldRecords, SelectorPicksTheRecordAndItsBytesArriveUnchanged) {
  Hold(prefix::kFirstArea, sent);
  Hold(prefix::kRequestArea, request);
  PrefixFieldBuffers s;
  ASSERT_EQ(Get(link, "S", s), kOk);
  // Equality with the whole record also shows that the eight fields, joined in order, leave no
  // byte out.
  EXPECT_EQ(Hex(s.Joined()), Hex(sent));
  EXPECT_EQ(s.Field(3), "0128");
  EXPECT_TRUE(s.GuardsIntact()) << "a field was written past its length";
  PrefixFieldBuffers r;
  ASSERT_EQ(Get(link, "R", r), kOk);
  EXPECT_EQ(Hex(r.Joined()), Hex(request));
  EXPECT_TRUE(r.GuardsIntact());
}

// The first area serves both "S" and "B"; the kind byte in the held record decides which selector
// is answered.
TEST_F(HeldRecords, BothWaysFirstRecordIsAskedForWithB) {
  const Bytes both = PrefixRecord({.kind = 'B', .fileId = "FILE1"});
  Hold(prefix::kFirstArea, both);
  PrefixFieldBuffers b;
  ASSERT_EQ(Get(link, "B", b), kOk);
  EXPECT_EQ(Hex(b.Joined()), Hex(both));
  PrefixFieldBuffers s;
  EXPECT_EQ(Get(link, "S", s), kPrefixKind);
  EXPECT_TRUE(s.Untouched());
}

TEST_F(HeldRecords, RefusalsCopyNothing) {
  Hold(prefix::kFirstArea, sent);  // no request held
  struct Case {
    const char* name;
    const char* selector;
    // The indexes used are the first, a middle and the last buffer. With a null trail the seven
    // earlier buffers must still be untouched, so the pointers have to be checked before any field
    // is copied.
    int nullBuffer;  // index of a null buffer, or -1
  };
  const Case cases[] = {
      {"R without a request", "R", -1}, {"B after S", "B", -1}, {"lower case", "s", -1},
      {"two letters", "SS", -1},        {"empty", "", -1},      {"unknown", "X", -1},
      {"null selector", nullptr, -1},   {"null lead", "S", 0},  {"null block size", "S", 3},
      {"null trail", "S", 7},
  };
  for (const auto& c : cases) {
    PrefixFieldBuffers buffers;
    std::array<char*, 8> pointers = buffers.Pointers();
    // Only the copied pointer is cleared; the buffers themselves stay whole, so Untouched can
    // still inspect them.
    if (c.nullBuffer >= 0) pointers[static_cast<size_t>(c.nullBuffer)] = nullptr;
    EXPECT_EQ(link.GetPrefix(c.selector, pointers[0], pointers[1], pointers[2], pointers[3],
                             pointers[4], pointers[5], pointers[6], pointers[7]),
              kPrefixKind)
        << c.name;
    EXPECT_TRUE(buffers.Untouched()) << c.name;
  }
}

TEST_F(HeldRecords, NewLinkHoldsNoRecord) {
  for (const char* selector : {"S", "B", "R"}) {
    PrefixFieldBuffers buffers;
    EXPECT_EQ(Get(link, selector, buffers), kPrefixKind) << selector;
    EXPECT_TRUE(buffers.Untouched());
  }
}

TEST_F(HeldRecords, ReverseRecordWithoutARequestIsRefusedBeforeAnythingChanges) {
  // Set beforehand so the final check can tell an unchanged block size from an altered one.
  link.SetBlockSize(256);
  EXPECT_EQ(link.SendReversePrefix(), kPrefixBlockSize);
  EXPECT_EQ(Probe(link).FBlockSize(), 256);
}

}  // namespace
