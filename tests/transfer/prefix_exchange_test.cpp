// Whole prefix exchanges on the wire: a remote station on a pty opens a file transfer with its
// record (or two), the host answers through the exports and then moves the file's blocks.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/LinkProbe.h"
#include "fixtures/PrefixRecord.h"
#include "library/Globals.h"
#include "qencom00.h"

using qencom::testing::Probe;

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;

constexpr int32_t kSlot = 9;
constexpr int32_t kRecordBlockSize = 64;
// A host block size that no record or transfer here uses, so that a block size left behind by
// an exchange shows.
constexpr int32_t kHostBlockSize = 1;
constexpr size_t kHostPathCount = 6;

using HostPaths = std::array<const char*, kHostPathCount>;
using qencom::PrefixAreas;

qencom::TMdQencom& Link() {
  return *qencom::library::LinkOf(kSlot);
}

// What the host saw right after an exchange, on its own thread.
struct Outcome {
  int32_t result = -1;
  int32_t blockSize = 0;
  int32_t linkState = 0;
};

Outcome OpenPrefix(const HostPaths& paths) {
  Outcome outcome;
  outcome.result = QenOpen_PrefixRecv(kSlot, paths[0], paths[1], paths[2], paths[3], paths[4],
                                      paths[5], 0, 0, 0, 0, 0);
  outcome.blockSize = Probe(Link()).FBlockSize();
  outcome.linkState = Probe(Link()).FLinkState();
  return outcome;
}

int32_t GetPrefix(const char* selector, PrefixFieldBuffers& buffers) {
  const auto p = buffers.Pointers();
  return QenGetPrefix(kSlot, selector, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}

// Receives blocks of the link's block size until the remote station ends its transmission.
std::vector<Bytes> ReceiveFile() {
  std::vector<Bytes> blocks;
  for (;;) {
    Bytes block(static_cast<size_t>(Probe(Link()).FBlockSize()));
    const int32_t result = QenRecv(kSlot, block.data());
    if (result != QEN_OK) {
      EXPECT_EQ(result, QEN_END_OF_TRANSMISSION);
      return blocks;
    }
    blocks.push_back(block);
  }
}

void SendFile(const std::vector<Bytes>& blocks) {
  for (const Bytes& block : blocks) EXPECT_EQ(QenSend(kSlot, block.data()), QEN_OK);
}

// The host runs on a thread of its own that opens the slot on the remote station's pty and
// then runs the body; the test thread plays the remote station. The port stays open after the
// body until the test has read what it expects, since closing it drops what is still queued
// for the line. A host left waiting when the test ends is aborted, so that a failed script
// cannot hang the suite.
class Host {
 public:
  explicit Host(std::function<void()> body, int32_t blockSize = kRecordBlockSize) {
    opened_ = opening_.get_future();
    returned_ = returning_.get_future();
    done_ = std::async(std::launch::async, [this, body = std::move(body), blockSize] {
      const bool up = QenOpen(kSlot, 9600, blockSize, 1) == QEN_OK &&
                      Probe(Link()).FOpenState() == qencom::kOpenPortOpened;
      opening_.set_value(up);
      if (up) body();
      returning_.set_value();
      released_.get_future().wait();
      QenPortClose(kSlot);
    });
  }
  ~Host() {
    if (!done_.valid()) return;
    if (returned_.wait_for(0s) != std::future_status::ready) QenGetPutAbort(kSlot, 1);
    Release();
    done_.wait();
  }
  // Whether the link's port opened on the pty.
  bool Opened() { return opened_.get(); }
  // Waits until the body has run; the port is still open.
  void Returned() { returned_.wait(); }
  // Lets the host close its port, and waits until it has.
  void Finish() {
    Release();
    done_.get();
  }

 private:
  void Release() {
    if (!releasedSet_) released_.set_value();
    releasedSet_ = true;
  }

  std::promise<bool> opening_;
  std::promise<void> returning_;
  std::promise<void> released_;
  bool releasedSet_ = false;
  std::future<bool> opened_;
  std::future<void> returned_;
  std::future<void> done_;
};

#define ASSERT_HOST_OPENED(host)                                                         \
  ASSERT_TRUE((host).Opened()) << "the serial port component could not open the pty as " \
                                  "port "                                                \
                               << kSlot

class Exchange : public ::testing::Test {
 protected:
  RemoteStation remote{kSlot};
  PrefixStation station{remote};
  HostFiles files;
};

TEST_F(Exchange, SendKindSetsTheTransfersBlockSizeAndTheFileFollows) {
  const Bytes record = PrefixRecord({.kind = 'S', .blockSize = "0128", .fileId = "FILE3"});
  const std::vector<Bytes> file = {PatternBlock(128, 1), PatternBlock(128, 2),
                                   PatternBlock(128, 3)};
  Outcome outcome;
  PrefixFieldBuffers fields;
  int32_t got = -1;
  std::vector<Bytes> received;
  Host host([&] {
    // The third path is the file the record names; only a request would make it looked at.
    outcome.result = QenOpen_PrefixRecv(kSlot, "one", "two", UntouchablePath(), "four", "five",
                                        "update", -1, INT32_MIN, INT32_MAX, 12345, 0x7F7F7F7F);
    outcome.blockSize = Probe(Link()).FBlockSize();
    outcome.linkState = Probe(Link()).FLinkState();
    got = GetPrefix("S", fields);
    received = ReceiveFile();
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(record);
  for (const Bytes& block : file) station.SendBlock(block);
  station.EndTransmission();
  host.Finish();

  EXPECT_EQ(outcome.result, QEN_PREFIX_SEND);
  EXPECT_EQ(outcome.blockSize, 128);
  EXPECT_EQ(outcome.linkState, qencom::kLinkReceiving);
  ASSERT_EQ(got, QEN_OK);
  EXPECT_EQ(Hex(fields.Joined()), Hex(record));
  EXPECT_EQ(fields.Field(3), "0128");
  EXPECT_TRUE(fields.GuardsIntact()) << "a field was written past its length";
  EXPECT_EQ(received, file);
}

TEST_F(Exchange, RequestIsAnsweredWithTheFilesSizeAndCountAndTheHostSendsTheFile) {
  const Bytes request = PrefixRecord({.kind = 'R', .blockSize = "0128", .fileId = "FILE2"});
  const std::string path = files.Make("second", 1000);
  const std::vector<Bytes> file = Blocks(files.Contents(path), 128);
  ASSERT_EQ(file.size(), 8u);
  Outcome outcome;
  PrefixFieldBuffers held;
  int32_t got = -1;
  int32_t closed = -1;
  Host host([&] {
    outcome = OpenPrefix({nullptr, path.c_str(), nullptr, nullptr, nullptr, nullptr});
    got = GetPrefix("R", held);
    SendFile(file);
    closed = QenClose(kSlot);
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(request);
  station.EndTransmission();
  const auto [answer, sent] = station.ReceiveAnswer(file.size(), 128);
  host.Finish();

  EXPECT_EQ(outcome.result, QEN_PREFIX_REQUEST);
  EXPECT_EQ(outcome.blockSize, 128);
  EXPECT_EQ(outcome.linkState, qencom::kLinkSending);
  Bytes expected = WithField(request, kFieldKind, "S");
  expected = WithField(expected, kFieldFileSize, "000001000");
  expected = WithField(expected, kFieldBlockCount, "00000008");
  EXPECT_EQ(Hex(answer), Hex(expected));
  ASSERT_EQ(got, QEN_OK);
  EXPECT_EQ(Hex(held.Joined()), Hex(WithField(expected, kFieldKind, "R")))
      << "the held request carries the size and count it was answered with";
  EXPECT_EQ(sent, file);
  EXPECT_EQ(closed, QEN_OK);
}

struct CountCase {
  const char* name;
  uint64_t size;
  const char* blockSize;
  const char* fileId;
  const char* sizeDigits;
  const char* countDigits;
  int32_t transferBlockSize;
};

class AnnouncedCount : public Exchange, public ::testing::WithParamInterface<CountCase> {};

TEST_P(AnnouncedCount, AnswerCarriesSizeAndRoundedUpCount) {
  const CountCase& c = GetParam();
  const Bytes request = PrefixRecord({.kind = 'R', .blockSize = c.blockSize, .fileId = c.fileId});
  const std::string path = files.Make("requested", c.size);
  Outcome outcome;
  Host host([&] {
    HostPaths paths{};
    paths.fill(path.c_str());
    outcome = OpenPrefix(paths);
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(request);
  station.EndTransmission();
  station.AcceptBid();
  const Bytes answer = station.ReceiveBlock(kPrefixRecordSize);
  host.Finish();
  EXPECT_EQ(outcome.result, QEN_PREFIX_REQUEST);
  EXPECT_EQ(outcome.blockSize, c.transferBlockSize);
  EXPECT_EQ(FieldBytes(answer, kFieldFileSize), c.sizeDigits);
  EXPECT_EQ(FieldBytes(answer, kFieldBlockCount), c.countDigits);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AnnouncedCount,
    ::testing::Values(
        CountCase{"Exact", 1024, "0064", "FILE1", "000001024", "00000016", 64},
        CountCase{"OneByteOver", 1025, "64", "FILE1", "000001025", "00000017", 64},
        CountCase{"HexBlockSize", 100, "$20", "FILE5", "000000100", "00000004", 32},
        CountCase{"UpdateFromTheSixthPath", 5, "4096", "UPDATE", "000000005", "00000001", 4096},
        CountCase{"LargestCount", 99'999'999, "1", "FILE4", "099999999", "99999999", 1},
        CountCase{"LargestSize", 999'999'999, "4096", "FILE3", "999999999", "00244141", 4096}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Exchange, BothWaysReceivesTheRemoteFileThenSendsTheReverseRecordAndTheRequestedFile) {
  const Bytes first = PrefixRecord({.kind = 'B',
                                    .blockSize = "0032",
                                    .fileId = "FILE1",
                                    .fileSize = "000000070",
                                    .blockCount = "00000003"});
  const Bytes second = PrefixRecord({.kind = 'R', .blockSize = "0016", .fileId = "FILE4"});
  const std::vector<Bytes> remoteFile = {PatternBlock(32, 5), PatternBlock(32, 6),
                                         PatternBlock(32, 7)};
  const std::string path = files.Make("fourth", 100);
  const std::vector<Bytes> hostFile = Blocks(files.Contents(path), 16);
  ASSERT_EQ(hostFile.size(), 7u);

  Outcome outcome;
  PrefixFieldBuffers heldFirst;
  PrefixFieldBuffers heldSecond;
  int32_t gotFirst = -1;
  int32_t gotSecond = -1;
  std::vector<Bytes> received;
  int32_t reversed = -1;
  Outcome afterReverse;
  int32_t closed = -1;
  Host host([&] {
    outcome =
        OpenPrefix({"first-is-the-remote-one", nullptr, nullptr, path.c_str(), nullptr, nullptr});
    gotFirst = GetPrefix("B", heldFirst);
    gotSecond = GetPrefix("R", heldSecond);
    received = ReceiveFile();
    reversed = QenClose_Rev_PrefixSend(kSlot);
    afterReverse.blockSize = Probe(Link()).FBlockSize();
    afterReverse.linkState = Probe(Link()).FLinkState();
    SendFile(hostFile);
    closed = QenClose(kSlot);
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(first);
  station.SendBlock(second);
  for (const Bytes& block : remoteFile) station.SendBlock(block);
  station.EndTransmission();
  const auto [reverse, sent] = station.ReceiveAnswer(hostFile.size(), 16);
  host.Finish();

  EXPECT_EQ(outcome.result, QEN_PREFIX_BOTH);
  EXPECT_EQ(outcome.blockSize, 32);
  EXPECT_EQ(outcome.linkState, qencom::kLinkReceiving);
  ASSERT_EQ(gotFirst, QEN_OK);
  EXPECT_EQ(Hex(heldFirst.Joined()), Hex(first));
  ASSERT_EQ(gotSecond, QEN_OK);
  // The held request gets the count only; the size goes with the reverse record.
  EXPECT_EQ(Hex(heldSecond.Joined()), Hex(WithField(second, kFieldBlockCount, "00000007")));
  EXPECT_EQ(received, remoteFile);
  EXPECT_EQ(reversed, QEN_OK);
  EXPECT_EQ(afterReverse.blockSize, 16);
  EXPECT_EQ(afterReverse.linkState, qencom::kLinkSending);
  Bytes expected = WithField(second, kFieldFileSize, "000000100");
  expected = WithField(expected, kFieldBlockCount, "00000007");
  EXPECT_EQ(Hex(reverse), Hex(expected)) << "the reverse record keeps the request's kind";
  EXPECT_EQ(sent, hostFile);
  EXPECT_EQ(closed, QEN_OK);
}

TEST_F(Exchange, BothWaysWithADummySecondRecordKeepsTheRemoteStationsNumbers) {
  const Bytes first = PrefixRecord({.kind = 'B', .blockSize = "0032", .fileId = "FILE2"});
  const Bytes second = PrefixRecord({.kind = 'R',
                                     .blockSize = "0016",
                                     .fileId = "DMY01",
                                     .fileSize = "000000555",
                                     .blockCount = "00000035"});
  Outcome outcome;
  PrefixAreas areas{};
  Host host([&] {
    outcome = OpenPrefix({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    areas = Probe(Link()).FPrefix();
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(first);
  station.SendBlock(second);
  host.Returned();
  station.ExpectQuiet();
  host.Finish();
  EXPECT_EQ(outcome.result, QEN_PREFIX_BOTH);
  EXPECT_EQ(outcome.blockSize, 32);
  EXPECT_EQ(Hex(Bytes(areas[0].begin(), areas[0].end())), Hex(first));
  EXPECT_EQ(Hex(Bytes(areas[2].begin(), areas[2].end())), Hex(second));
}

enum class HostFile { kSmall, kEmpty, kMissing, kNull, kUnreadable, kTooLarge, kTooManyBlocks };

struct RefusalCase {
  const char* name;
  std::vector<Bytes> records;
  bool endTransmission;
  HostFile file;  // what every host path names
  int32_t expected;
};

const PrefixFields kRequest{.kind = 'R', .blockSize = "0064", .fileId = "FILE1"};
const PrefixFields kBoth{.kind = 'B', .blockSize = "0064", .fileId = "FILE1"};

Bytes Record(PrefixFields fields, std::function<void(PrefixFields&)> change) {
  change(fields);
  return PrefixRecord(fields);
}

class Refusal : public Exchange, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  std::string PathFor(HostFile file) {
    switch (file) {
      case HostFile::kSmall:
        return files.Make("small", 100);
      case HostFile::kEmpty:
        return files.Make("empty", 0);
      case HostFile::kMissing:
        return files.Missing("absent");
      case HostFile::kUnreadable:
        return UnreadableFilePath(files);
      case HostFile::kTooLarge:
        return files.Make("huge", 1'000'000'000);
      case HostFile::kTooManyBlocks:
        return files.Make("many", 100'000'000);
      case HostFile::kNull:
        break;
    }
    return {};
  }
};

TEST_P(Refusal, ReturnsItsCodeLeavesTheHostsBlockSizeAndAnswersNothing) {
  const RefusalCase& c = GetParam();
  const std::string path = PathFor(c.file);
  HostPaths paths{};
  paths.fill(c.file == HostFile::kNull ? nullptr : path.c_str());
  Outcome outcome;
  Host host([&] { outcome = OpenPrefix(paths); }, kHostBlockSize);
  ASSERT_HOST_OPENED(host);
  station.Bid();
  for (const Bytes& record : c.records) station.SendBlock(record);
  if (c.endTransmission) station.EndTransmission();
  host.Returned();
  station.ExpectQuiet();
  host.Finish();
  EXPECT_EQ(outcome.result, c.expected);
  EXPECT_EQ(outcome.blockSize, kHostBlockSize);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Refusal,
    ::testing::Values(
        RefusalCase{"RequestForTheDummy",
                    {Record(kRequest, [](auto& s) { s.fileId = "DMY01"; })},
                    true,
                    HostFile::kSmall,
                    QEN_SEQUENCE_ERROR},
        RefusalCase{"BlockSizeZero",
                    {PrefixRecord({.kind = 'S', .blockSize = "0000"})},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_BLOCK_SIZE},
        RefusalCase{"BlockSizeAbove4096",
                    {PrefixRecord({.kind = 'S', .blockSize = "5000"})},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_BLOCK_SIZE},
        RefusalCase{"BlockSizeNotANumber",
                    {PrefixRecord({.kind = 'S', .blockSize = "12a4"})},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_BLOCK_SIZE},
        RefusalCase{"RequestBlockSizeEmpty",
                    {Record(kRequest, [](auto& s) { s.blockSize = ""; })},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_BLOCK_SIZE},
        RefusalCase{
            "UnknownKind", {PrefixRecord({.kind = 'X'})}, false, HostFile::kSmall, QEN_PREFIX_KIND},
        RefusalCase{"UpdateCutShort",
                    {PrefixRecord({.kind = 'S', .fileId = std::string("UPDAT\0", 6)})},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_FILE_ID},
        RefusalCase{"UpdateSentByTheRemoteStation",
                    {PrefixRecord({.kind = 'S', .fileId = "UPDATE"})},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_FILE_ID},
        RefusalCase{"UpdateAsBothWaysFirstRecord",
                    {Record(kBoth, [](auto& s) { s.fileId = "UPDATE"; })},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_FILE_ID},
        RefusalCase{"RequestForAnUnknownFile",
                    {Record(kRequest, [](auto& s) { s.fileId = "FILE6"; })},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_FILE_ID},
        RefusalCase{"SecondRecordAsksForUpdate",
                    {PrefixRecord(kBoth), Record(kRequest, [](auto& s) { s.fileId = "UPDATE"; })},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_FILE_ID},
        RefusalCase{"SecondRecordAsksForAnUnknownFile",
                    {PrefixRecord(kBoth), Record(kRequest, [](auto& s) { s.fileId = "FILE9"; })},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_FILE_ID},
        RefusalCase{"SecondRecordBlockSizeAbove4096",
                    {PrefixRecord(kBoth), Record(kRequest, [](auto& s) { s.blockSize = "5000"; })},
                    false,
                    HostFile::kSmall,
                    QEN_PREFIX_BLOCK_SIZE},
        RefusalCase{"RequestedFileEmpty",
                    {PrefixRecord(kRequest)},
                    true,
                    HostFile::kEmpty,
                    QEN_PREFIX_EMPTY_FILE},
        RefusalCase{"SecondRecordsFileEmpty",
                    {PrefixRecord(kBoth), PrefixRecord(kRequest)},
                    false,
                    HostFile::kEmpty,
                    QEN_PREFIX_EMPTY_FILE},
        RefusalCase{"RequestedFileMissing",
                    {PrefixRecord(kRequest)},
                    true,
                    HostFile::kMissing,
                    QEN_SEQUENCE_ERROR},
        RefusalCase{"RequestedFileWithoutAPath",
                    {PrefixRecord(kRequest)},
                    true,
                    HostFile::kNull,
                    QEN_SEQUENCE_ERROR},
        RefusalCase{"SecondRecordsFileMissing",
                    {PrefixRecord(kBoth), PrefixRecord(kRequest)},
                    false,
                    HostFile::kMissing,
                    QEN_SEQUENCE_ERROR},
        RefusalCase{"RequestedFileUnreadable",
                    {PrefixRecord(kRequest)},
                    true,
                    HostFile::kUnreadable,
                    QEN_SEQUENCE_ERROR},
        RefusalCase{"SecondRecordsFileUnreadable",
                    {PrefixRecord(kBoth), PrefixRecord(kRequest)},
                    false,
                    HostFile::kUnreadable,
                    QEN_SEQUENCE_ERROR},
        RefusalCase{"RequestedFileSizeHasTenDigits",
                    {PrefixRecord(kRequest)},
                    true,
                    HostFile::kTooLarge,
                    QEN_PREFIX_EMPTY_FILE},
        RefusalCase{"RequestedFileCountHasNineDigits",
                    {Record(kRequest, [](auto& s) { s.blockSize = "1"; })},
                    true,
                    HostFile::kTooManyBlocks,
                    QEN_PREFIX_EMPTY_FILE},
        RefusalCase{"SecondRecordsFileCountHasNineDigits",
                    {PrefixRecord(kBoth), Record(kRequest, [](auto& s) { s.blockSize = "1"; })},
                    false,
                    HostFile::kTooManyBlocks,
                    QEN_PREFIX_EMPTY_FILE},
        // A further block where the end of transmission belongs: acknowledged and dropped.
        RefusalCase{"RequestFollowedByABlock",
                    {PrefixRecord(kRequest), PatternBlock(kPrefixRecordSize)},
                    false,
                    HostFile::kSmall,
                    QEN_OK},
        RefusalCase{"BothWaysEndedBeforeTheSecondRecord",
                    {PrefixRecord(kBoth)},
                    true,
                    HostFile::kSmall,
                    QEN_END_OF_TRANSMISSION}),
    [](const auto& test) { return std::string(test.param.name); });

// What an exchange leaves in the three record areas when they held something before it.
constexpr uint8_t kEarlier = 0xEE;

struct AreaCase {
  const char* name;
  std::vector<Bytes> records;
  int32_t expected;
  std::array<Bytes, 3> areas;  // afterwards
};

const Bytes kNoRecord(kPrefixRecordSize, 0);
const Bytes kEarlierRecord(kPrefixRecordSize, kEarlier);
const Bytes kSendRecord = PrefixRecord({.kind = 'S', .blockSize = "0128", .fileId = "FILE3"});
const Bytes kSendZeroBlocks = PrefixRecord({.kind = 'S', .blockSize = "0000"});
const Bytes kRequestUnknown = PrefixRecord({.kind = 'R', .fileId = "FILE6"});
const Bytes kBothFirst = PrefixRecord({.kind = 'B', .blockSize = "0032", .fileId = "FILE2"});
const Bytes kBothDummy = PrefixRecord({.kind = 'R', .blockSize = "0016", .fileId = "DMY01"});
const Bytes kOtherKind = PrefixRecord({.kind = 'X'});

void PrintTo(const AreaCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordAreas : public Exchange, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(RecordAreas, ClearedOnlyForAValidKind) {
  const AreaCase& c = GetParam();
  int32_t result = -1;
  PrefixAreas areas{};
  Host host([&] {
    for (auto& area : Probe(Link()).FPrefix()) area.fill(kEarlier);
    result = OpenPrefix({}).result;
    areas = Probe(Link()).FPrefix();
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  for (const Bytes& record : c.records) station.SendBlock(record);
  host.Returned();
  host.Finish();
  EXPECT_EQ(result, c.expected);
  for (size_t i = 0; i < areas.size(); ++i) {
    EXPECT_EQ(Hex(Bytes(areas[i].begin(), areas[i].end())), Hex(c.areas[i])) << "area " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordAreas,
    ::testing::Values(
        AreaCase{"Send", {kSendRecord}, QEN_PREFIX_SEND, {kSendRecord, kSendRecord, kNoRecord}},
        AreaCase{"SendWithABadBlockSize",
                 {kSendZeroBlocks},
                 QEN_PREFIX_BLOCK_SIZE,
                 {kSendZeroBlocks, kNoRecord, kNoRecord}},
        AreaCase{"RequestForAnUnknownFile",
                 {kRequestUnknown},
                 QEN_PREFIX_FILE_ID,
                 {kRequestUnknown, kNoRecord, kNoRecord}},
        AreaCase{"BothWaysWithADummy",
                 {kBothFirst, kBothDummy},
                 QEN_PREFIX_BOTH,
                 {kBothFirst, kBothFirst, kBothDummy}},
        AreaCase{"UnknownKind",
                 {kOtherKind},
                 QEN_PREFIX_KIND,
                 {kEarlierRecord, kEarlierRecord, kEarlierRecord}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Exchange, UnknownKindLeavesTheHeldRecordsAsTheyWere) {
  const Bytes record = PrefixRecord({.kind = 'S', .blockSize = "0064", .fileId = "FILE1"});
  Outcome first;
  Outcome second;
  PrefixAreas before{};
  PrefixAreas after{};
  PrefixFieldBuffers fields;
  int32_t got = -1;
  Host host([&] {
    first = OpenPrefix({});
    before = Probe(Link()).FPrefix();
    Link().SetBlockSize(128);  // the host's own size, which the refusal must give back
    second = OpenPrefix({});
    after = Probe(Link()).FPrefix();
    got = GetPrefix("S", fields);
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(record);
  station.SendBlock(PrefixRecord({.kind = 'X', .fileId = "FILE2"}));
  host.Finish();
  EXPECT_EQ(first.result, QEN_PREFIX_SEND);
  EXPECT_EQ(second.result, QEN_PREFIX_KIND);
  EXPECT_EQ(second.blockSize, 128);
  EXPECT_EQ(after, before);
  ASSERT_EQ(got, QEN_OK);
  EXPECT_EQ(Hex(fields.Joined()), Hex(record));
}

TEST_F(Exchange, HostAsksForARecordKindThatIsNotHeld) {
  Host host([&] {
    EXPECT_EQ(OpenPrefix({}).result, QEN_PREFIX_SEND);
    for (const char* selector : {"R", "B", "s"}) {
      PrefixFieldBuffers fields;
      EXPECT_EQ(GetPrefix(selector, fields), QEN_PREFIX_KIND) << selector;
      EXPECT_TRUE(fields.Untouched()) << selector;
    }
    PrefixFieldBuffers fields;
    const auto p = fields.Pointers();
    EXPECT_EQ(QenGetPrefix(kSlot, nullptr, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]),
              QEN_PREFIX_KIND);
    EXPECT_EQ(QenGetPrefix(kSlot, "S", p[0], p[1], p[2], nullptr, p[4], p[5], p[6], p[7]),
              QEN_PREFIX_KIND);
    EXPECT_TRUE(fields.Untouched());
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(PrefixRecord({.kind = 'S'}));
  host.Finish();
}

TEST_F(Exchange, ReverseRecordWithoutARequestSendsNothing) {
  int32_t result = -1;
  int32_t blockSize = 0;
  Host host(
      [&] {
        result = QenClose_Rev_PrefixSend(kSlot);
        blockSize = Probe(Link()).FBlockSize();
      },
      100);
  ASSERT_HOST_OPENED(host);
  host.Returned();
  station.ExpectQuiet();
  host.Finish();
  EXPECT_EQ(result, QEN_PREFIX_BLOCK_SIZE);
  EXPECT_EQ(blockSize, 100);
}

TEST_F(Exchange, ReverseRecordThatIsNotAcknowledgedLeavesTheHostsBlockSize) {
  const Bytes first = PrefixRecord({.kind = 'B', .blockSize = "0032", .fileId = "FILE2"});
  const Bytes second = PrefixRecord({.kind = 'R', .blockSize = "0016", .fileId = "DMY01"});
  int32_t opened = -1;
  int32_t ended = -1;
  int32_t reversed = -1;
  int32_t blockSize = 0;
  Host host([&] {
    opened = OpenPrefix({}).result;
    Bytes block(32);
    ended = QenRecv(kSlot, block.data());
    reversed = QenClose_Rev_PrefixSend(kSlot);
    blockSize = Probe(Link()).FBlockSize();
  });
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(first);
  station.SendBlock(second);
  station.EndTransmission();
  EXPECT_EQ(Hex(remote.Receive(kEnquiry.size())), Hex(kEnquiry));
  remote.Send(kDisconnect);  // the remote station refuses the turn of the line
  EXPECT_EQ(Hex(remote.Receive(kDisconnect.size())), Hex(kDisconnect));
  host.Finish();
  EXPECT_EQ(opened, QEN_PREFIX_BOTH);
  EXPECT_EQ(ended, QEN_END_OF_TRANSMISSION);
  EXPECT_EQ(reversed, QEN_PROTOCOL_ERROR);
  EXPECT_EQ(blockSize, 32) << "the first record's block size, which the host received at";
}

TEST_F(Exchange, AnswerThatIsNotAcknowledgedLeavesTheHostsBlockSize) {
  const std::string path = files.Make("first", 300);
  Outcome outcome;
  PrefixFieldBuffers held;
  int32_t got = -1;
  Host host(
      [&] {
        outcome = OpenPrefix({path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr});
        got = GetPrefix("R", held);
      },
      kHostBlockSize);
  ASSERT_HOST_OPENED(host);
  const Bytes request = PrefixRecord(kRequest);
  station.Bid();
  station.SendBlock(request);
  station.EndTransmission();
  EXPECT_EQ(Hex(remote.Receive(kEnquiry.size())), Hex(kEnquiry));
  remote.Send(kDisconnect);  // the remote station refuses the turn of the line
  EXPECT_EQ(Hex(remote.Receive(kDisconnect.size())), Hex(kDisconnect));
  host.Finish();
  EXPECT_EQ(outcome.result, QEN_PROTOCOL_ERROR);
  EXPECT_EQ(outcome.blockSize, kHostBlockSize);
  ASSERT_EQ(got, QEN_OK);
  Bytes expected = WithField(request, kFieldFileSize, "000000300");
  expected = WithField(expected, kFieldBlockCount, "00000005");
  EXPECT_EQ(Hex(held.Joined()), Hex(expected)) << "the size and count were written before";
}

// A remote station that refuses its own exchange with a bad record and then sends a frame of
// the record's size must not reach past the buffer the host sized by its own block size. The
// buffers are exactly that size, on the heap, so that the sanitizers see an overrun.
TEST_F(Exchange, NextReceiveAfterAFailedExchangeStaysInsideTheHostsBuffer) {
  Outcome outcome;
  int32_t frame = -1;
  std::vector<uint8_t> frameBuffer(kHostBlockSize);
  Host host(
      [&] {
        outcome = OpenPrefix({});
        frame = RecvBlock(kSlot, frameBuffer.data(), 2);
      },
      kHostBlockSize);
  ASSERT_HOST_OPENED(host);
  station.Bid();
  station.SendBlock(PrefixRecord({.kind = 'S', .blockSize = "0000", .fileId = "FILE1"}));
  remote.Send(BccFrame(PatternBlock(kRecordBlockSize, 1)));
  host.Returned();
  host.Finish();
  EXPECT_EQ(outcome.result, QEN_PREFIX_BLOCK_SIZE);
  EXPECT_EQ(outcome.blockSize, kHostBlockSize);
  EXPECT_EQ(frame, QEN_PROTOCOL_ERROR) << "a frame longer than the host's block is refused";
  EXPECT_EQ(frameBuffer, PatternBlock(kHostBlockSize, 1));
}

}  // namespace
