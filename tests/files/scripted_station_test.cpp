// The file layer against a remote station played on a pty byte by byte, as a station that
// follows the block procedure and nothing more would: the bid and the frames a sender of each
// mode puts on the line, and what a receiver keeps when the blocks that arrive disagree with
// their record, when its name is taken meanwhile, or when a damaged byte breaks a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/PrefixRecord.h"
#include "fixtures/RemoteStation.h"
#include "fixtures/TempDir.h"
#include "qencom00.h"

namespace {

namespace fs = std::filesystem;
using namespace qencom::testing;
using namespace std::chrono_literals;

constexpr int32_t kSlot = 71;
constexpr size_t kBlock = 16;

void Write(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

std::string Digits(uint64_t value, size_t width) {
  std::string text = std::to_string(value);
  return std::string(width - text.size(), '0') + text;
}

// The record of kind 'S' that announces a file of size bytes in blocks of kBlock.
Bytes AnnounceRecord(const std::string& name, size_t size) {
  PrefixFields fields;
  fields.blockSize = Digits(kBlock, 4);
  fields.fileSize = Digits(size, 9);
  fields.blockCount = Digits((size + kBlock - 1) / kBlock, 8);
  fields.body = name;
  fields.lead = "";
  fields.trail = "";
  return PrefixRecord(fields);
}

// A numbered acknowledgement: kind bits 0x02 (ACK0) or 0x11 (ACK1), number n.
Bytes NumberedAck(bool ack0, int n) {
  const uint8_t kind = ack0 ? 0x02 : 0x11;
  return {0x10, static_cast<uint8_t>(kind | ((n / 8 % 4) << 2) | ((n % 8) << 5))};
}

// The notes a call gave its host.
struct Notes {
  std::mutex mutex;
  std::vector<std::string> texts;
  static void QENAPI OnNote(void* context, int32_t, const char* text) {
    auto& self = *static_cast<Notes*>(context);
    std::lock_guard<std::mutex> lock(self.mutex);
    self.texts.emplace_back(text);
  }
  // Waits until a note holding part has come; false after limit.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (All().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& text : texts) all += text + "\n";
    return all;
  }
};

qencom_file_options_t Options(Notes& notes, int32_t plain = 0) {
  qencom_file_options_t options{};
  options.size = sizeof options;
  options.block_size = static_cast<int32_t>(kBlock);
  options.no_flow = 1;
  options.timeout_ms = 20000;
  options.plain = plain;
  options.note = &Notes::OnNote;
  options.context = &notes;
  return options;
}

// A file call on a thread of its own, which drives the slot.
class Call {
 public:
  explicit Call(std::function<int32_t()> body)
      : thread_([this, body] {
          result_ = body();
          error_ = qencom_last_error(kSlot);
        }) {}
  ~Call() {
    if (thread_.joinable()) thread_.join();
  }
  int32_t Result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const std::string& Error() {
    Result();
    return error_;
  }

 private:
  int32_t result_ = -1;
  std::string error_;
  std::thread thread_;
};

// ---- a sending station's bid and frames, in each mode ----

struct ModeCase {
  const char* name;
  int32_t plain;
};

class SendingMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SendingMode, TheBidFramesAndAnswersAreThoseOfTheMode) {
  const bool numbered = GetParam().plain == 0;
  RemoteStation remote(kSlot);
  TempDir dir;
  const Bytes file = PatternBlock(40, 5);  // three blocks, the last one short
  Write(dir / "m.bin", file);
  Notes notes;
  const auto options = Options(notes, GetParam().plain);
  const std::string path = dir / "m.bin";
  Call call([&] {
    const char* paths[] = {path.c_str()};
    return qencom_send_files(kSlot, paths, 1, &options);
  });

  // A receiver that follows the procedure enters numbered mode on the numbered bid and answers
  // it with number 0; every frame then carries the CRC chained from the one before.
  EXPECT_EQ(Hex(remote.Receive(numbered ? kNumberedEnquiry.size() : kEnquiry.size())),
            Hex(numbered ? kNumberedEnquiry : kEnquiry));
  remote.Send(numbered ? NumberedAck(true, 0) : kAck0);
  uint16_t chain = 0;
  int answer = 1;
  auto expectFrame = [&](const Bytes& data, const std::string& what) {
    const Bytes frame = remote.ReceiveFrame(data.size(), numbered);
    EXPECT_EQ(Hex(frame), Hex(numbered ? CrcFrame(data, chain) : BccFrame(data))) << what;
    if (numbered) chain = Crc16(data, chain);
    const bool ack0 = answer % 2 == 0;
    remote.Send(numbered ? NumberedAck(ack0, answer) : (ack0 ? kAck0 : kAck1));
    ++answer;
  };
  Bytes record = AnnounceRecord("m.bin", file.size());
  expectFrame(record, "the record");
  for (size_t at = 0; at < file.size(); at += kBlock) {
    Bytes block = Slice(file, at, std::min(kBlock, file.size() - at));
    block.resize(kBlock, 0);
    expectFrame(block, "block at " + std::to_string(at));
  }
  EXPECT_EQ(Hex(remote.Receive(kEot.size())), Hex(kEot));
  remote.Send(kDisconnect);
  EXPECT_EQ(call.Result(), QEN_OK) << call.Error();
}

INSTANTIATE_TEST_SUITE_P(Modes, SendingMode,
                         ::testing::Values(ModeCase{"numbered", 0}, ModeCase{"plain", 1}),
                         [](const auto& mode) { return std::string(mode.param.name); });

TEST(SendingMode, AStationThatAnswersTheNumberedBidPlainlyIsToldToUsePlainMode) {
  RemoteStation remote(kSlot);
  TempDir dir;
  Write(dir / "p.bin", PatternBlock(20));
  Notes notes;
  const auto options = Options(notes);
  const std::string path = dir / "p.bin";
  Call call([&] {
    const char* paths[] = {path.c_str()};
    return qencom_send_files(kSlot, paths, 1, &options);
  });
  EXPECT_EQ(Hex(remote.Receive(kNumberedEnquiry.size())), Hex(kNumberedEnquiry));
  remote.Send(kAck0);  // a receiver of plain mode's answer
  EXPECT_EQ(Hex(remote.Receive(kDisconnect.size())), Hex(kDisconnect));
  remote.Send(kDisconnect);
  EXPECT_NE(call.Result(), QEN_OK);
  EXPECT_NE(call.Error().find("plain mode"), std::string::npos) << call.Error();
}

// ---- what a receiving station keeps ----

// The sending station's side of one file in plain mode: the bid, the record and the frames
// given, each answered in turn, with the answers read and checked.
class Sender {
 public:
  explicit Sender(RemoteStation& remote) : remote_(remote) {}
  void Bid() {
    remote_.Send(kEnquiry);
    EXPECT_EQ(Hex(remote_.Receive(kAck0.size())), Hex(kAck0)) << "the bid's answer";
  }
  // A frame, and the answer it gets: the next acknowledgement of the alternation.
  void Frame(const Bytes& frame, const std::string& what) {
    remote_.Send(frame);
    ExpectAnswer(what);
  }
  void ExpectAnswer(const std::string& what) {
    EXPECT_EQ(Hex(remote_.Receive(kAck1.size())), Hex(ack1_ ? kAck1 : kAck0)) << what;
    ack1_ = !ack1_;
  }
  // The answer repeated, as for a reply request or a damaged block.
  void ExpectRepeated(const std::string& what) {
    EXPECT_EQ(Hex(remote_.Receive(kAck1.size())), Hex(ack1_ ? kAck0 : kAck1)) << what;
  }
  void End() {
    remote_.Send(kEot);
    remote_.ReceiveUntilQuiet(300ms);
  }

 private:
  RemoteStation& remote_;
  bool ack1_ = true;
};

TEST(ReceivingStation, BlocksBeyondTheRecordsCountLeaveNoFile) {
  // A sender that took a stale acknowledgement for a new one sends a block twice: the receiver
  // has all the blocks its record announced one block early, and the last block follows where
  // the next record belongs.
  constexpr size_t kBig = 64;
  RemoteStation remote(kSlot);
  TempDir dir;
  Notes notes;
  auto options = Options(notes);
  options.block_size = 0;
  Call call([&] { return qencom_receive_files(kSlot, dir.Path().c_str(), &options); });
  PrefixFields fields;
  fields.blockSize = Digits(kBig, 4);
  fields.fileSize = Digits(2 * kBig, 9);
  fields.blockCount = Digits(2, 8);
  fields.body = "twice.bin";
  ASSERT_TRUE(notes.WaitFor("waiting for a sender"));
  Sender sender(remote);
  sender.Bid();
  sender.Frame(BccFrame(PrefixRecord(fields)), "the record");
  sender.Frame(BccFrame(PatternBlock(kBig, 1)), "block 1");
  sender.Frame(BccFrame(PatternBlock(kBig, 1)), "block 1 again");
  remote.Send(BccFrame(PatternBlock(kBig, 2)));
  remote.ReceiveUntilQuiet(500ms);
  remote.Send(kEot);
  EXPECT_NE(call.Result(), QEN_OK);
  EXPECT_NE(call.Error().find("twice.bin is not kept"), std::string::npos) << call.Error();
  EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

TEST(ReceivingStation, ANameTakenWhileTheFileArrivesIsExchangedForTheNextFreeOne) {
  RemoteStation remote(kSlot);
  TempDir dir;
  Notes notes;
  const auto options = Options(notes);
  Call call([&] { return qencom_receive_files(kSlot, dir.Path().c_str(), &options); });
  const Bytes file = PatternBlock(3 * kBlock, 9);
  ASSERT_TRUE(notes.WaitFor("waiting for a sender"));
  Sender sender(remote);
  sender.Bid();
  sender.Frame(BccFrame(AnnounceRecord("same.bin", file.size())), "the record");
  sender.Frame(BccFrame(Slice(file, 0, kBlock)), "block 1");
  // Another receiver's file takes the name after this one has checked it was free.
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  Write(dir / "same.bin", other);
  sender.Frame(BccFrame(Slice(file, kBlock, kBlock)), "block 2");
  sender.Frame(BccFrame(Slice(file, 2 * kBlock, kBlock)), "block 3");
  sender.End();
  EXPECT_EQ(call.Result(), QEN_OK) << call.Error();
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"same.bin", "same~1.bin"}));
  EXPECT_EQ(Read(dir / "same.bin"), other);
  EXPECT_EQ(Read(dir / "same~1.bin"), file);
  EXPECT_NE(notes.All().find("writing same~1.bin"), std::string::npos) << notes.All();
}

// What a receiving station made of one file that a sending station in plain mode announced with
// record and sent in blocks of kBlock.
struct Received {
  int32_t result;
  std::string error;
};

Received ReceiveOne(const std::string& directory, const Bytes& record, const Bytes& file) {
  RemoteStation remote(kSlot);
  Notes notes;
  auto options = Options(notes);
  options.block_size = 0;  // the sender's
  Call call([&] { return qencom_receive_files(kSlot, directory.c_str(), &options); });
  EXPECT_TRUE(notes.WaitFor("waiting for a sender"));
  Sender sender(remote);
  sender.Bid();
  sender.Frame(BccFrame(record), "the record");
  for (size_t at = 0; at < file.size(); at += kBlock)
    sender.Frame(BccFrame(Slice(file, at, kBlock)), "block at " + std::to_string(at));
  sender.End();
  return {call.Result(), call.Error()};
}

// Every block size text that the library's exchange takes, the file layer takes too: the blocks
// that follow the record have that size, and the file arrives whole.
struct BlockSizeTextCase {
  const char* name;
  std::string text;
};

void PrintTo(const BlockSizeTextCase& c, std::ostream* out) {
  *out << c.name;
}

class RecordBlockSize : public ::testing::TestWithParam<BlockSizeTextCase> {};

TEST_P(RecordBlockSize, ARecordTheExchangeTakesIsReceived) {
  TempDir dir;
  const Bytes file = PatternBlock(2 * kBlock, 3);
  PrefixFields fields;
  fields.blockSize = GetParam().text;
  fields.fileSize = Digits(file.size(), 9);
  fields.blockCount = Digits(2, 8);
  fields.body = "sized.bin";
  const Received received = ReceiveOne(dir.Path(), PrefixRecord(fields), file);
  EXPECT_EQ(received.result, QEN_OK) << received.error;
  EXPECT_EQ(Read(dir / "sized.bin"), file);
}

INSTANTIATE_TEST_SUITE_P(Texts, RecordBlockSize,
                         ::testing::Values(BlockSizeTextCase{"digits", "0016"},
                                           BlockSizeTextCase{"short", "16"},
                                           BlockSizeTextCase{"blanks_first", "  16"},
                                           BlockSizeTextCase{"signed", "+16"},
                                           BlockSizeTextCase{"dollar_hex", "$10"},
                                           BlockSizeTextCase{"zero_x_hex", "0x10"}),
                         [](const auto& text) { return std::string(text.param.name); });

// ---- stations that pad their records' text fields with NULs or with blanks ----

struct PaddingCase {
  const char* name;
  char pad;
};

// A text filling its field of width bytes, padded as the station pads.
std::string Padded(const std::string& text, size_t width, char pad) {
  return text + std::string(width - text.size(), pad);
}

// A record whose every text field is padded to its width.
Bytes PaddedRecord(char kind, const std::string& fileId, const std::string& name, size_t size,
                   char pad) {
  PrefixFields fields;
  fields.kind = kind;
  fields.blockSize = Digits(kBlock, kFieldBlockSize.length);
  fields.fileId = Padded(fileId, kFieldFileId.length, pad);
  fields.fileSize = Digits(size, kFieldFileSize.length);
  fields.blockCount = Digits((size + kBlock - 1) / kBlock, kFieldBlockCount.length);
  fields.lead = Padded("", kFieldLead.length, pad);
  fields.body = Padded(name, kFieldBody.length, pad);
  fields.trail = Padded("", kFieldTrail.length, pad);
  return PrefixRecord(fields);
}

void PrintTo(const PaddingCase& c, std::ostream* out) {
  *out << c.name;
}

class Padding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(Padding, TheReceivedFileHasTheNameWithoutItsPadding) {
  TempDir dir;
  const Bytes file = PatternBlock(2 * kBlock, 4);
  const Received received = ReceiveOne(
      dir.Path(), PaddedRecord('S', "FILE1", "report.bin", file.size(), GetParam().pad), file);
  EXPECT_EQ(received.result, QEN_OK) << received.error;
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"report.bin"});
  EXPECT_EQ(Read(dir / "report.bin"), file);
}

TEST_P(Padding, ANameOfNothingButPaddingIsReceivedUnderTheFallbackName) {
  TempDir dir;
  const Bytes file = PatternBlock(kBlock, 6);
  const Received received =
      ReceiveOne(dir.Path(), PaddedRecord('S', "FILE1", "", file.size(), GetParam().pad), file);
  EXPECT_EQ(received.result, QEN_OK) << received.error;
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"received.bin"});
}

// qencom_serve on a directory, on a thread of its own, until Stop().
class ServingStation {
 public:
  explicit ServingStation(const std::string& directory) : directory_(directory) {
    options_ = Options(notes_);
    options_.timeout_ms = 0;  // a serving station takes no time limit
    call_ = std::make_unique<Call>([this] {
      const int32_t result = qencom_serve(kSlot, directory_.c_str(), &options_);
      ended_ = true;
      return result;
    });
  }
  ~ServingStation() { Stop(); }
  ServingStation(const ServingStation&) = delete;
  ServingStation& operator=(const ServingStation&) = delete;

  Notes& Noted() { return notes_; }
  // The open that begins each exchange clears the abort flag, so it is set until the call ends.
  int32_t Stop() {
    while (!ended_) {
      QenGetPutAbort(kSlot, 1);
      std::this_thread::sleep_for(20ms);
    }
    return call_->Result();
  }

 private:
  std::string directory_;
  Notes notes_;
  qencom_file_options_t options_{};
  std::atomic<bool> ended_{false};
  std::unique_ptr<Call> call_;
};

// A serving station answers a request for FILE1 however the identifier is padded.
TEST_P(Padding, ARequestToAServingStationGetsTheFileItNames) {
  RemoteStation remote(kSlot);
  TempDir dir;
  const Bytes served = PatternBlock(3 * kBlock - 5, 7);
  Write(dir / "FILE1", served);
  ServingStation serving(dir.Path());
  ASSERT_TRUE(serving.Noted().WaitFor("serving"));
  PrefixStation station(remote);
  station.Bid();
  station.SendBlock(PaddedRecord('R', "FILE1", "", 0, GetParam().pad));
  station.EndTransmission();
  const PrefixStation::Answer answer = station.ReceiveAnswer(3, kBlock);
  EXPECT_EQ(answer.record[kFieldKind.offset], 'S');
  EXPECT_EQ(FieldBytes(answer.record, kFieldFileSize), Digits(served.size(), 9));
  Bytes received;
  for (const Bytes& block : answer.blocks)
    received.insert(received.end(), block.begin(), block.end());
  received.resize(served.size());
  EXPECT_EQ(received, served);
  EXPECT_EQ(serving.Stop(), QEN_ABORTED) << serving.Noted().All();
  EXPECT_EQ(serving.Noted().All().find("cannot be answered"), std::string::npos)
      << serving.Noted().All();
}

// A request for a file the station does not serve stays refused, and says which one.
TEST_P(Padding, ARequestForAFileNotServedIsRefused) {
  RemoteStation remote(kSlot);
  TempDir dir;
  Write(dir / "FILE1", PatternBlock(kBlock));
  ServingStation serving(dir.Path());
  ASSERT_TRUE(serving.Noted().WaitFor("serving"));
  PrefixStation station(remote);
  station.Bid();
  station.SendBlock(PaddedRecord('R', "FILE2", "", 0, GetParam().pad));
  station.EndTransmission();
  EXPECT_TRUE(serving.Noted().WaitFor("refused the request for FILE2 on "))
      << serving.Noted().All();
  EXPECT_EQ(serving.Stop(), QEN_ABORTED) << serving.Noted().All();
}

INSTANTIATE_TEST_SUITE_P(Paddings, Padding,
                         ::testing::Values(PaddingCase{"nul", '\0'}, PaddingCase{"blank", ' '}),
                         [](const auto& padding) { return std::string(padding.param.name); });

// A frame that damage broke: its ETX hit, or its STX, so that its data are read as what they
// hold (DLE ACK here, an acknowledgement in the middle of a file). Neither is the sender's end.
struct BrokenCase {
  const char* name;
  size_t at;  // the byte of the frame hit
};

class BrokenFrame : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFrame, TheBlockComesAgainOnTheReplyRequest) {
  RemoteStation remote(kSlot);
  TempDir dir;
  Notes notes;
  const auto options = Options(notes);
  Call call([&] { return qencom_receive_files(kSlot, dir.Path().c_str(), &options); });
  // Data whose check byte (0x16) starts nothing once the frame is read as loose bytes.
  Bytes file = {'A', 'B', 0x10, 0x06};
  file.resize(kBlock, 'x');
  file.insert(file.end(), kBlock, 'y');
  ASSERT_TRUE(notes.WaitFor("waiting for a sender"));
  Sender sender(remote);
  sender.Bid();
  sender.Frame(BccFrame(AnnounceRecord("broken.bin", file.size())), "the record");
  Bytes broken = BccFrame(Slice(file, 0, kBlock));
  broken[GetParam().at] ^= 0x01;
  remote.Send(broken);
  EXPECT_EQ(Hex(remote.ReceiveUntilQuiet(500ms)), "") << "a broken frame gets no answer";
  remote.Send(kReplyRequest);  // what the sender's silence brings
  sender.ExpectRepeated("the answer to the reply request");
  sender.Frame(BccFrame(Slice(file, 0, kBlock)), "block 1 again");
  sender.Frame(BccFrame(Slice(file, kBlock, kBlock)), "block 2");
  sender.End();
  EXPECT_EQ(call.Result(), QEN_OK) << call.Error();
  EXPECT_EQ(Read(dir / "broken.bin"), file);
}

INSTANTIATE_TEST_SUITE_P(Hits, BrokenFrame,
                         ::testing::Values(BrokenCase{"etx", 1 + kBlock}, BrokenCase{"stx", 0}),
                         [](const auto& hit) { return std::string(hit.param.name); });

// ---- the trace of a file call ----

// QENCOM_TRACE names a file for the life of one case; set before the call's thread starts.
class TraceFile {
 public:
  TraceFile() { ::setenv("QENCOM_TRACE", path_.c_str(), 1); }
  ~TraceFile() { ::unsetenv("QENCOM_TRACE"); }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  std::string path_ = dir_ / "trace";
};

// The lines of the file layer follow each other in the order given, each with the seconds
// since the call began, never fewer than the line's before; the link's own lines stay as they
// were, among them.
void ExpectTrace(const std::vector<std::string>& lines, const std::vector<std::string>& phases,
                 const std::vector<std::string>& linkLines) {
  const std::regex stamped(R"(^files port 71 \+(\d+\.\d{3}) s: (.*)$)");
  std::string all;
  double last = 0;
  size_t next = 0;
  for (const std::string& line : lines) {
    all += line + "\n";
    std::smatch match;
    if (line.rfind("files ", 0) != 0) continue;
    ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
    const double seconds = std::stod(match[1]);
    EXPECT_GE(seconds, last) << line;
    last = seconds;
    if (next < phases.size() && match[2].str().rfind(phases[next], 0) == 0) ++next;
  }
  EXPECT_EQ(next, phases.size()) << "missing, or out of order: "
                                 << phases[std::min(next, phases.size() - 1)] << "\n"
                                 << all;
  for (const std::string& own : linkLines)
    EXPECT_NE(std::find(lines.begin(), lines.end(), own), lines.end()) << own << "\n" << all;
}

TEST(FileTrace, AReceiverTracesItsPhasesWithTimesAndARetryWithItsCause) {
  TraceFile trace;
  RemoteStation remote(kSlot);
  TempDir dir;
  Notes notes;
  const auto options = Options(notes);
  Call call([&] { return qencom_receive_files(kSlot, dir.Path().c_str(), &options); });
  const Bytes file = PatternBlock(2 * kBlock, 4);
  ASSERT_TRUE(notes.WaitFor("waiting for a sender"));
  Sender sender(remote);
  sender.Bid();
  sender.Frame(BccFrame(AnnounceRecord("t.bin", file.size())), "the record");
  Bytes damaged = BccFrame(Slice(file, 0, kBlock));
  damaged[3] ^= 0x20;
  remote.Send(damaged);
  sender.ExpectRepeated("the answer to a damaged block");
  sender.Frame(BccFrame(Slice(file, 0, kBlock)), "block 1 again");
  sender.Frame(BccFrame(Slice(file, kBlock, kBlock)), "block 2");
  sender.End();
  ASSERT_EQ(call.Result(), QEN_OK) << call.Error();
  ExpectTrace(trace.Lines(),
              {"receive_files into " + dir.Path(), "opened ", "note: waiting for a sender",
               "bid answered; prefix exchange: result 83",
               "record received: t.bin, 32 bytes, 2 blocks of 16",
               "block 1 of t.bin took 1 retry, the last for result 4: block check error",
               "prefix exchange: result 6", "t.bin kept as " + dir / "t.bin", "end of the batch",
               "closed: result 0", "receive_files ends: result 0"},
              {"QenRecv ent port71", "QenRecv exit 0", "enter", "exit 0", "exit 6"});
}

TEST(FileTrace, ASenderTracesItsPhasesWithTimesAndARetryWithItsCause) {
  TraceFile trace;
  RemoteStation remote(kSlot);
  TempDir dir;
  Write(dir / "t.bin", PatternBlock(2 * kBlock, 4));
  Notes notes;
  const auto options = Options(notes, 1);
  const std::string path = dir / "t.bin";
  Call call([&] {
    const char* paths[] = {path.c_str()};
    return qencom_send_files(kSlot, paths, 1, &options);
  });
  EXPECT_EQ(Hex(remote.Receive(kEnquiry.size())), Hex(kEnquiry));
  remote.Send(kAck0);
  remote.ReceiveFrame(kPrefixRecordSize, false);
  remote.Send(kAck1);
  remote.ReceiveFrame(kBlock, false);
  remote.Send(kAck1);  // the answer repeated: the block did not arrive intact
  remote.ReceiveFrame(kBlock, false);
  remote.Send(kAck0);
  remote.ReceiveFrame(kBlock, false);
  remote.Send(kAck1);
  EXPECT_EQ(Hex(remote.Receive(kEot.size())), Hex(kEot));
  remote.Send(kDisconnect);
  ASSERT_EQ(call.Result(), QEN_OK) << call.Error();
  ExpectTrace(trace.Lines(),
              {"send_files: 1 paths, blocks of 16, plain mode", "opened ",
               "note: waiting for a receiver",
               "bidding for the line; then the record of t.bin: 32 bytes, 2 blocks of 16",
               "record of t.bin acknowledged",
               "block 1 of t.bin took 1 retry, the last for result 101: ACK1 received",
               "t.bin sent: 32 bytes in 2 blocks", "end of transmission (EOT EOT)",
               "closed: result 0", "send_files ends: result 0"},
              {});
}

}  // namespace
