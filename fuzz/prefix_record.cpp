// Fuzzes the prefix record parser: the file identifier, the block size and the integers a
// remote station writes (also through the readers the header offers hosts), the announcement of
// a file's size and block count, the copies of a record's fields to the host, and the file
// layer's reading of a record. An input is a selector byte for QenGetPrefix, eight bytes of a
// file size, the 64-byte record (padded with NULs when the input is shorter) and, after it, a
// text read as an integer. Each result is compared with a reading made independently here.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzLink.h"
#include "files/Record.h"
#include "fixtures/LinkProbe.h"
#include "protocol/PrefixRecord.h"
#include "qencom00.h"
#include "transfer/PrefixAreas.h"

using qencom::testing::Probe;

namespace {

using namespace qencom;
using namespace qencom::prefix;
using fuzzing::Fail;

constexpr const char* kTarget = "prefix record parser";
constexpr size_t kSizeBytes = 8;
constexpr size_t kHeadSize = 1 + kSizeBytes + kPrefixSize;
constexpr std::array<const char*, 5> kSelectors = {"S", "B", "R", "s", ""};

// An integer as the record's texts carry it, read with the standard library's conversion.
std::optional<int64_t> ReferenceInteger(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("$")) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, magnitude, base);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  const uint64_t limit = std::numeric_limits<int32_t>::max();
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

std::string_view Bytes(const Record& record, Field field) {
  return {reinterpret_cast<const char*>(record.data() + field.offset), field.length};
}

std::optional<FileId> ReferenceFileId(const Record& record) {
  const std::string_view id = Bytes(record, kFileId);
  for (size_t i = 0; i < kShortIds.size(); ++i)
    if (id.substr(0, kShortIdLength) == kShortIds[i]) return static_cast<FileId>(i);
  if (id == "UPDATE") return FileId::kUpdate;
  return FileId::kUnknown;
}

void CheckFileId(const Record& record) {
  const FileId id = ReadFileId(record);
  if (id != ReferenceFileId(record)) Fail(kTarget, "a file identifier read wrongly");
  const std::optional<size_t> path = PathIndexOf(id);
  if (path && *path >= kHostPaths) Fail(kTarget, "a host path beyond the six");
  if (path.has_value() != (id != FileId::kDummy && id != FileId::kUnknown))
    Fail(kTarget, "a path for an identifier that names no file, or none for a file");
  // A host that matches the field through the header's reader finds the file the link serves.
  const char* field = reinterpret_cast<const char*>(record.data() + kFileId.offset);
  if (qencom_prefix_file(field) != (path ? static_cast<int32_t>(*path) + 1 : 0))
    Fail(kTarget, "the host's reader of the file identifier disagrees with the link");
}

std::optional<int32_t> CheckBlockSize(const Record& record) {
  const std::optional<int32_t> size = ReadBlockSize(record);
  const std::optional<int64_t> reference = ReferenceInteger(Bytes(record, kBlockSizeText));
  const bool inRange = reference && *reference >= kMinBlockSize && *reference <= kMaxBlockSize;
  if (size.has_value() != inRange || (size && *size != *reference))
    Fail(kTarget, "a block size read wrongly");
  const char* field = reinterpret_cast<const char*>(record.data() + kBlockSizeText.offset);
  if (qencom_prefix_block_size(field) != size.value_or(0))
    Fail(kTarget, "the host's reader of the block size disagrees with the link");
  return size;
}

void CheckAnnouncement(const Record& record, uint64_t fileSize, int32_t blockSize) {
  const std::optional<Announcement> announced = Announce(fileSize, blockSize);
  const uint64_t blocks = fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
  const bool fits = fileSize < 1'000'000'000 && blocks < 100'000'000;
  if (announced.has_value() != fits)
    Fail(kTarget, "a size announced that does not fit, or not one that does");
  if (!announced) return;
  if (announced->size != fileSize || announced->blocks != blocks)
    Fail(kTarget, "a wrong size or block count announced");
  Record written = record;
  WriteDigits(written, kFileSize, announced->size);
  WriteDigits(written, kBlockCount, announced->blocks);
  if (ParseInteger(FieldText(written, kFileSize)) != static_cast<int64_t>(fileSize) ||
      ParseInteger(FieldText(written, kBlockCount)) != static_cast<int64_t>(blocks))
    Fail(kTarget, "announced digits that do not read back");
  for (size_t i = 0; i < kPrefixSize; ++i) {
    const bool inFields = (i >= kFileSize.offset && i < kFileSize.offset + kFileSize.length) ||
                          (i >= kBlockCount.offset && i < kBlockCount.offset + kBlockCount.length);
    if (!inFields && written[i] != record[i]) Fail(kTarget, "digits written outside their field");
  }
}

// A text the file layer took from a field: within the field, cut at the first NUL, no padding
// blank left behind it.
bool TakenText(const std::string& text, Field field) {
  return text.size() <= field.length && text.find('\0') == std::string::npos &&
         (text.empty() || text.back() != ' ');
}

// The file layer reads the record as a host would, through the header: it takes a block size
// exactly when the link does, and the name it keeps is one it can write inside its directory.
void CheckFileLayerReading(const Record& record) {
  std::string why;
  const std::optional<files::FileRecord> read =
      files::ParseRecord(files::FieldsOf(record.data()), why);
  const std::optional<int32_t> linkSize = ReadBlockSize(record);
  if (!linkSize && read) Fail(kTarget, "the file layer took a block size the link refuses");
  if (!read) return;
  if (read->blockSize != *linkSize) Fail(kTarget, "the file layer read another block size");
  if (!TakenText(read->name, kBody) || !TakenText(read->fileId, kFileId))
    Fail(kTarget, "a text taken with its padding or beyond its NUL");
  const std::string safe = files::SafeFileName(read->name);
  if (safe.empty() || safe == "." || safe == ".." || safe.find('/') != std::string::npos)
    Fail(kTarget, "a received name that leaves its directory");
}

// The host's field buffers of exactly their lengths: a copy too long writes beyond one.
void CheckGetPrefix(const Record& record, uint8_t selectorByte) {
  TMdQencom& link = fuzzing::FuzzLink::Instance().Link();
  Probe(link).FPrefix()[kFirstArea] = record;
  Probe(link).FPrefix()[kRequestArea] = record;
  std::array<std::unique_ptr<char[]>, kFields.size()> fields;
  for (size_t i = 0; i < kFields.size(); ++i)
    fields[i] = std::make_unique<char[]>(kFields[i].length);
  const char* selector = kSelectors[selectorByte % kSelectors.size()];
  const int32_t result =
      QenGetPrefix(fuzzing::FuzzLink::Instance().PortNo(), selector, fields[0].get(),
                   fields[1].get(), fields[2].get(), fields[3].get(), fields[4].get(),
                   fields[5].get(), fields[6].get(), fields[7].get());
  const char kind = static_cast<char>(record[kKind.offset]);
  const bool held = selector[0] != '\0' && selector[1] == '\0' &&
                    (selector[0] == 'S' || selector[0] == 'B' || selector[0] == 'R') &&
                    kind == selector[0];
  if (result != (held ? QEN_OK : QEN_PREFIX_KIND)) Fail(kTarget, "a record handed out wrongly");
  if (!held) return;
  for (size_t i = 0; i < kFields.size(); ++i)
    if (std::memcmp(fields[i].get(), record.data() + kFields[i].offset, kFields[i].length) != 0)
      Fail(kTarget, "a field handed out other than received");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, kHeadSize> head{};
  std::copy_n(data, std::min(size, kHeadSize), head.begin());
  uint64_t fileSize = 0;
  for (size_t i = 0; i < kSizeBytes; ++i) fileSize = (fileSize << 8) | head[1 + i];
  Record record;
  std::copy_n(head.begin() + 1 + kSizeBytes, kPrefixSize, record.begin());

  CheckFileId(record);
  if (std::optional<int32_t> blockSize = CheckBlockSize(record))
    CheckAnnouncement(record, fileSize, *blockSize);
  CheckGetPrefix(record, head[0]);
  CheckFileLayerReading(record);

  if (size > kHeadSize) {
    const std::string_view text(reinterpret_cast<const char*>(data + kHeadSize), size - kHeadSize);
    if (ParseInteger(text) != ReferenceInteger(text)) Fail(kTarget, "an integer read wrongly");
  }
  return 0;
}
