// The prefix record as the host fills and reads it, the names it carries, how messages show text
// from the line, and SHA-256.
#include <gtest/gtest.h>

#include <cstring>

#include "qencom/Record.h"
#include "qencom/Report.h"
#include "qencom/Sha256.h"

namespace {

using namespace qencom::host;

RecordFields FieldsOf(const RecordBytes& bytes) {
  RecordFields fields;
  static_assert(sizeof fields == kRecordBlockSize);
  std::memcpy(&fields, bytes.data(), sizeof fields);
  return fields;
}

TEST(HostRecord, TheFieldsSitAtTheirOffsets) {
  FileRecord record;
  record.blockSize = 128;
  record.fileSize = 1000;
  record.blockCount = BlocksFor(1000, 128);
  record.name = "report.pdf";
  const RecordBytes bytes = BuildRecord(record);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.substr(0, 5), std::string(5, '\0'));
  EXPECT_EQ(text.substr(5, 20), std::string("report.pdf") + std::string(10, '\0'));
  EXPECT_EQ(text.substr(25, 1), "S");
  EXPECT_EQ(text.substr(26, 4), "0128");
  EXPECT_EQ(text.substr(30, 6), std::string("FILE1") + '\0');
  EXPECT_EQ(text.substr(36, 9), "000001000");
  EXPECT_EQ(text.substr(45, 8), "00000008");
  EXPECT_EQ(text.substr(53, 11), std::string(11, '\0'));
}

TEST(HostRecord, ReadsBackWhatItWrote) {
  for (const auto& [size, block] : std::vector<std::pair<uint64_t, int32_t>>{
           {0, 128}, {1, 128}, {128, 128}, {129, 128}, {999'999'999, 4096}, {5, 1}}) {
    FileRecord record;
    record.blockSize = block;
    record.fileSize = size;
    record.blockCount = BlocksFor(size, block);
    record.name = "x";
    std::string why;
    auto read = ParseRecord(FieldsOf(BuildRecord(record)), why);
    ASSERT_TRUE(read) << size << " " << why;
    EXPECT_EQ(read->blockSize, block);
    EXPECT_EQ(read->fileSize, size);
    EXPECT_EQ(read->blockCount, record.blockCount);
    EXPECT_EQ(read->name, "x");
  }
  EXPECT_EQ(BlocksFor(1024, 64), 16u);
  EXPECT_EQ(BlocksFor(1025, 64), 17u);
}

TEST(HostRecord, NumbersThatDoNotFitAreRefusedWithTheReason) {
  struct Case {
    size_t at;
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {26, "0000", "block size"},         {26, "5000", "block size"},
      {26, "12a4", "block size"},         {36, "00000x000", "not all digits"},
      {45, "0000000 ", "not all digits"}, {45, "00000009", "announces 9 blocks for 1000 bytes"},
  };
  for (const auto& [at, text, why] : cases) {
    FileRecord record;
    record.blockSize = 128;
    record.fileSize = 1000;
    record.blockCount = 8;
    RecordBytes bytes = BuildRecord(record);
    std::memcpy(bytes.data() + at, text.data(), text.size());
    std::string reason;
    EXPECT_FALSE(ParseRecord(FieldsOf(bytes), reason)) << text;
    EXPECT_NE(reason.find(why), std::string::npos) << text << ": " << reason;
  }
  // A block size written as the library reads it: digits up to the first NUL.
  FileRecord record;
  record.blockSize = 64;
  record.fileSize = 64;
  record.blockCount = 1;
  RecordBytes bytes = BuildRecord(record);
  std::memcpy(bytes.data() + 26, "64\0\0", 4);
  std::string reason;
  auto read = ParseRecord(FieldsOf(bytes), reason);
  ASSERT_TRUE(read) << reason;
  EXPECT_EQ(read->blockSize, 64);
}

TEST(HostRecord, NamesAreShortenedToTwentyBytesKeepingTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/some/dir/short.txt", "short.txt"},
      {"exactly-twenty-bytes", "exactly-twenty-bytes"},
      {"a-name-longer-than-twenty.data", "a-name-longer-t.data"},
      {"no-extension-but-very-long-name", "no-extension-but-ver"},
      {"long-name.with-a-very-long-extension", "long-name.with-a-ver"},
      {"dir/", "dir"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(NameForRecord(path), name) << path;
}

TEST(HostRecord, AShortenedNameIsNeverCutInsideACharacter) {
  const std::pair<std::string, std::string> cases[] = {
      // The stem's room ends in the first byte of the euro sign: the cut goes before it.
      {"r\xC3\xA9sum\xC3\xA9 caf\xC3\xA9 \xE2\x82\xAC" "100.txt", "r\xC3\xA9sum\xC3\xA9 caf\xC3\xA9 .txt"},
      // ... in the second byte of a two-byte letter, without an extension.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "a"},
      // ... inside a four-byte character.
      {"abcdefghijklmnop\xF0\x9F\x98\x80.md", "abcdefghijklmnop.md"},
      // A name of exactly 20 bytes with characters in it stays whole.
      {"\xC3\xA9t\xC3\xA9-2024-01.csv", "\xC3\xA9t\xC3\xA9-2024-01.csv"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(NameForRecord(path), name) << path;
    EXPECT_LE(NameForRecord(path).size(), kNameSize) << path;
  }
}

TEST(HostRecord, TheNamesOfABatchAreDistinct) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"measurement_log_2024-01.csv", "measurement_log_2024-02.csv", "measurement_log_2024-03.csv"},
       {"measurement_log_.csv", "measurement_lo~1.csv", "measurement_lo~2.csv"}},
      // The same last part from two folders, and a name that differs only in case.
      {{"a/notes.txt", "b/notes.txt", "c/NOTES.TXT"}, {"notes.txt", "notes~1.txt", "NOTES~2.TXT"}},
      // A later file whose own name an earlier one was given.
      {{"x/data.bin", "y/data.bin", "data~1.bin"}, {"data.bin", "data~1.bin", "data~1~1.bin"}},
      // No extension; the mark replaces the end of the name.
      {{"no-extension-but-very-long-1", "no-extension-but-very-long-2"},
       {"no-extension-but-ver", "no-extension-but-v~1"}},
      // The mark never splits a character either.
      {{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-1.txt",
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-2.txt"},
       {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.txt",
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9~1.txt"}},
      // Names that differ stay as they are.
      {{"one.txt", "two.txt"}, {"one.txt", "two.txt"}},
  };
  for (const auto& [paths, names] : cases) EXPECT_EQ(NamesForBatch(paths), names) << paths[0];
}

TEST(HostReport, TextFromTheLineIsShownEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[2J\x07" "evil\r\n", "\\x1b[2J\\x07evil\\x0d\\x0a"},
      {"plain name.txt", "plain name.txt"},
      {"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC"},  // printable UTF-8 kept
      {"caf\xE2.txt", "caf\\xe2.txt"},                         // a character cut short
      {"\x80\xFF", "\\x80\\xff"},                                // bytes that are no UTF-8
      {"\xC0\xAF", "\\xc0\\xaf"},                                // an overlong '/'
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                      // a surrogate
      {"\xC2\x9B" "31m", "\\xc2\\x9b31m"},                       // the C1 control CSI
      {"abc\xE2\x80\xAEtxt.exe", "abc\\xe2\\x80\\xaetxt.exe"},  // right-to-left override
      {"\x7f", "\\x7f"},
      {"a\\x1b", "a\\\\x1b"},  // a backslash in the name cannot pass for an escape
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(Printable(text), shown) << shown;
}

TEST(HostRecord, AReceivedNameNeverLeavesTheDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes.txt", "notes.txt"},
      {"../escape", ".._escape"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "received.bin"},
      {".", "received.bin"},
      {"", "received.bin"},
      {"a\\b", "a_b"},
      {"tab\there", "tab_here"},
      {".hidden", ".hidden"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(SafeFileName(name), safe) << name;
}

TEST(HostSha256, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, digest] : cases) {
    Sha256 sha;
    sha.Update(text.data(), text.size());
    EXPECT_EQ(sha.HexDigest(), digest) << text;
  }
  // A million 'a', fed in uneven pieces.
  Sha256 sha;
  const std::string piece(997, 'a');
  size_t fed = 0;
  while (fed < 1'000'000) {
    const size_t take = std::min(piece.size(), 1'000'000 - fed);
    sha.Update(piece.data(), take);
    fed += take;
  }
  EXPECT_EQ(sha.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
