// The file layer over the pty cable: two stations in this process, each on a thread of its own
// that drives its slot, as two hosts would.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/Sha256.h"
#include "fixtures/Cable.h"
#include "fixtures/Pty.h"
#include "fixtures/RemoteStation.h"
#include "fixtures/TempDir.h"
#include "qencom00.h"

namespace {

namespace fs = std::filesystem;
using namespace qencom::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSender = 61;
constexpr int32_t kReceiver = 62;
constexpr auto kCallLimit = 60s;
// What a file's progress may take between two calls that are not its first or last.
constexpr auto kProgressGap = 100ms;
constexpr auto kClockSlack = 5ms;

std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string DigestOf(const std::string& bytes) {
  qencom::files::Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

// What one call told its host, and on which thread.
struct Recorder {
  std::mutex mutex;
  std::vector<qencom_progress_t> progress;
  std::vector<Clock::time_point> times;
  std::vector<std::pair<int32_t, std::string>> notes;
  std::thread::id caller;
  bool otherThread = false;
  std::atomic<bool> waiting{false};
  std::atomic<bool> ending{false};
  std::atomic<uint64_t> bytes{0};

  static void QENAPI OnProgress(void* context, const qencom_progress_t* state) {
    auto& self = *static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(self.mutex);
    if (std::this_thread::get_id() != self.caller) self.otherThread = true;
    self.progress.push_back(*state);
    self.times.push_back(Clock::now());
    self.bytes = state->bytes_done;
  }
  static void QENAPI OnNote(void* context, int32_t kind, const char* text) {
    auto& self = *static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(self.mutex);
    if (std::this_thread::get_id() != self.caller) self.otherThread = true;
    self.notes.emplace_back(kind, text);
    if (kind == QENCOM_NOTE_WAITING) self.waiting = true;
    if (kind == QENCOM_NOTE_ENDING) self.ending = true;
  }
  bool Noted(int32_t kind, const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [noted, text] : notes)
      if (noted == kind && text.find(part) != std::string::npos) return true;
    return false;
  }
  std::string AllNotes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& note : notes) all += std::to_string(note.first) + ": " + note.second + "\n";
    return all;
  }
};

qencom_file_options_t OptionsFor(Recorder& recorder, int32_t block = 0) {
  qencom_file_options_t options{};
  options.size = sizeof options;
  options.block_size = block;
  options.no_flow = 1;  // a pty has no modem lines
  options.progress = &Recorder::OnProgress;
  options.note = &Recorder::OnNote;
  options.context = &recorder;
  return options;
}

// One file call on a thread of its own, which drives its slot; its result and the texts the
// layer kept for it, read on that thread.
class Call {
 public:
  Call(int32_t slot, Recorder& recorder, std::function<int32_t()> body) : slot_(slot) {
    thread_ = std::thread([this, &recorder, body] {
      recorder.caller = std::this_thread::get_id();
      started_ = Clock::now();
      result_ = body();
      error_ = qencom_last_error(slot_);
      hint_ = qencom_last_error_hint(slot_);
      ended_ = Clock::now();
      done_ = true;
    });
  }
  ~Call() {
    if (thread_.joinable()) {
      Cancel();
      thread_.join();
    }
  }
  // Waits for the call's end; false when it does not end within limit.
  bool Wait(std::chrono::milliseconds limit = kCallLimit) {
    const auto until = Clock::now() + limit;
    while (!done_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!done_) return false;
    thread_.join();
    return true;
  }
  // Ends the call as the header tells a host to: the abort flag, again every 20 ms (an open
  // inside the call clears it) until the call has returned or, with its recorder, has said that
  // it ends the link.
  void Cancel(const Recorder* recorder = nullptr) {
    while (!done_ && !(recorder && recorder->ending)) {
      QenGetPutAbort(slot_, 1);
      std::this_thread::sleep_for(20ms);
    }
  }
  int32_t Result() const { return result_; }
  const std::string& Error() const { return error_; }
  int32_t Hint() const { return hint_; }
  Clock::time_point Ended() const { return ended_; }
  double Seconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }

 private:
  int32_t slot_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int32_t result_ = -1;
  std::string error_;
  int32_t hint_ = -1;
  Clock::time_point started_, ended_;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::unique_ptr<Call> Receive(const std::string& destination, Recorder& recorder,
                              qencom_file_options_t options) {
  return std::make_unique<Call>(kReceiver, recorder, [destination, options] {
    return qencom_receive_files(kReceiver, destination.c_str(), &options);
  });
}

std::unique_ptr<Call> Send(const std::vector<std::string>& files, Recorder& recorder,
                           qencom_file_options_t options, int32_t slot = kSender) {
  return std::make_unique<Call>(slot, recorder, [files, options, slot] {
    std::vector<const char*> paths;
    for (const auto& file : files) paths.push_back(file.c_str());
    return qencom_send_files(slot, paths.data(), static_cast<int32_t>(paths.size()), &options);
  });
}

// The calls one file got, in order.
std::vector<qencom_progress_t> CallsFor(Recorder& recorder, int32_t index,
                                        std::vector<Clock::time_point>* times = nullptr) {
  std::vector<qencom_progress_t> calls;
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (size_t i = 0; i < recorder.progress.size(); ++i) {
    if (recorder.progress[i].file_index != index) continue;
    calls.push_back(recorder.progress[i]);
    if (times) times->push_back(recorder.times[i]);
  }
  return calls;
}

// A file's progress: a first call at 0, counts that never fall, calls between them no closer
// than the interval, a last one complete with the file's digest.
void ExpectProgress(Recorder& recorder, int32_t index, const std::string& bytes, int32_t block,
                    const std::string& path, bool sending) {
  std::vector<Clock::time_point> times;
  const auto calls = CallsFor(recorder, index, &times);
  ASSERT_GE(calls.size(), 2u) << "file " << index;
  const uint64_t blocks = (bytes.size() + block - 1) / block;
  EXPECT_EQ(calls.front().blocks_done, 0u);
  EXPECT_EQ(calls.front().done, 0);
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    EXPECT_EQ(call.size, static_cast<int32_t>(sizeof(qencom_progress_t)));
    EXPECT_EQ(call.sending, sending ? 1 : 0);
    EXPECT_EQ(call.bytes_expected, bytes.size());
    EXPECT_EQ(call.blocks_expected, blocks);
    EXPECT_EQ(call.block_size, block);
    EXPECT_EQ(call.done, i + 1 == calls.size() ? 1 : 0) << "file " << index << " call " << i;
    if (i == 0) continue;
    EXPECT_GE(call.bytes_done, calls[i - 1].bytes_done);
    EXPECT_GE(call.blocks_done, calls[i - 1].blocks_done);
    EXPECT_GE(call.elapsed_ms, calls[i - 1].elapsed_ms);
    if (i >= 2 && i + 1 < calls.size()) {
      EXPECT_GE(times[i] - times[i - 1], kProgressGap - kClockSlack) << "call " << i;
    }
  }
  const auto& last = calls.back();
  EXPECT_EQ(last.bytes_done, bytes.size());
  EXPECT_EQ(last.blocks_done, blocks);
  EXPECT_EQ(std::string(last.sha256), DigestOf(bytes));
  EXPECT_EQ(std::string(last.path), path);
}

TEST(FileLayer, ABatchArrivesExactWithProgressOnTheCallingThreadEndingComplete) {
  constexpr int32_t kBlock = 1024;
  const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 1 << 20};
  Cable cable(kSender, kReceiver);
  TempDir from, into;
  std::vector<std::string> files, contents;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    files.push_back(from / ("size" + std::to_string(sizes[i]) + ".bin"));
    contents.push_back(Pattern(sizes[i], static_cast<uint32_t>(i + 1)));
    Write(files.back(), contents.back());
  }
  Recorder receiving, sending;
  auto receiver = Receive(into.Path(), receiving, OptionsFor(receiving));
  ASSERT_TRUE(WaitFor([&] { return receiving.waiting.load(); }));
  auto sender = Send(files, sending, OptionsFor(sending, kBlock));
  ASSERT_TRUE(sender->Wait()) << sender->Error();
  ASSERT_TRUE(receiver->Wait()) << receiver->Error();
  EXPECT_EQ(sender->Result(), QEN_OK) << sender->Error();
  EXPECT_EQ(receiver->Result(), QEN_OK) << receiver->Error();
  EXPECT_EQ(sender->Error(), "");
  EXPECT_EQ(receiver->Error(), "");
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = fs::path(files[i]).filename().string();
    EXPECT_EQ(Read(into / name) == contents[i], true) << name;
    ExpectProgress(sending, static_cast<int32_t>(i), contents[i], kBlock, files[i], true);
    ExpectProgress(receiving, static_cast<int32_t>(i), contents[i], kBlock, into / name, false);
  }
  EXPECT_EQ(into.Names().size(), files.size()) << "a temporary file was left";
  // The last file is done when it is safe, before the close's end sequences and pauses.
  for (auto [recorder, call] : {std::pair{&sending, sender.get()}, {&receiving, receiver.get()}}) {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    ASSERT_FALSE(recorder->times.empty());
    EXPECT_GE(call->Ended() - recorder->times.back(), 1s);
  }
  EXPECT_FALSE(sending.otherThread);
  EXPECT_FALSE(receiving.otherThread);
  EXPECT_TRUE(
      sending.Noted(QENCOM_NOTE_WAITING, "waiting for a receiver on " + cable.Line().PathA()));
  EXPECT_TRUE(
      receiving.Noted(QENCOM_NOTE_WAITING, "waiting for a sender on " + cable.Line().PathB()));
}

TEST(FileLayer, NamesThatRepeatInABatchTravelDistinct) {
  Cable cable(kSender, kReceiver);
  TempDir one, two, into;
  fs::create_directory(one / "x");
  fs::create_directory(two / "x");
  Write(one / "x/same.txt", "first");
  Write(two / "x/SAME.txt", "second");
  Recorder receiving, sending;
  auto receiver = Receive(into.Path(), receiving, OptionsFor(receiving));
  ASSERT_TRUE(WaitFor([&] { return receiving.waiting.load(); }));
  auto sender = Send({one / "x/same.txt", two / "x/SAME.txt"}, sending, OptionsFor(sending));
  ASSERT_TRUE(sender->Wait());
  ASSERT_TRUE(receiver->Wait());
  ASSERT_EQ(sender->Result(), QEN_OK) << sender->Error();
  ASSERT_EQ(receiver->Result(), QEN_OK) << receiver->Error();
  EXPECT_EQ(Read(into / "same.txt"), "first");
  EXPECT_EQ(Read(into / "SAME~1.txt"), "second");
  EXPECT_TRUE(sending.Noted(QENCOM_NOTE_NAME, "SAME.txt is sent as \"SAME~1.txt\""))
      << sending.AllNotes();
}

// A directory given with a separator at its end: the file's path names it once.
TEST(FileLayer, AReceivingDirectoryWrittenWithATrailingSeparatorJoinsItsFilesOnce) {
  Cable cable(kSender, kReceiver);
  TempDir from, into;
  Write(from / "notes.txt", "notes");
  Recorder receiving, sending;
  auto receiver = Receive(into.Path() + "//", receiving, OptionsFor(receiving));
  ASSERT_TRUE(WaitFor([&] { return receiving.waiting.load(); }));
  auto sender = Send({from / "notes.txt"}, sending, OptionsFor(sending));
  ASSERT_TRUE(sender->Wait());
  ASSERT_TRUE(receiver->Wait());
  ASSERT_EQ(receiver->Result(), QEN_OK) << receiver->Error();
  const auto calls = CallsFor(receiving, 0, nullptr);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::string(calls.back().path), into / "notes.txt");
}

TEST(FileLayer, AFileThatExistsIsKeptUnlessOverwriteIsSet) {
  for (const bool overwrite : {false, true}) {
    Cable cable(kSender, kReceiver);
    TempDir from, into;
    Write(from / "a.txt", Pattern(700, 3));
    Write(into / "a.txt", "old");
    Recorder receiving, sending;
    qencom_file_options_t receiveOptions = OptionsFor(receiving);
    receiveOptions.overwrite = overwrite ? 1 : 0;
    auto receiver = Receive(into.Path(), receiving, receiveOptions);
    ASSERT_TRUE(WaitFor([&] { return receiving.waiting.load(); }));
    auto sender = Send({from / "a.txt"}, sending, OptionsFor(sending));
    ASSERT_TRUE(sender->Wait());
    ASSERT_TRUE(receiver->Wait());
    if (overwrite) {
      EXPECT_EQ(receiver->Result(), QEN_OK) << receiver->Error();
      EXPECT_EQ(sender->Result(), QEN_OK) << sender->Error();
      EXPECT_EQ(Read(into / "a.txt"), Pattern(700, 3));
    } else {
      EXPECT_EQ(receiver->Result(), QEN_FILE_ERROR);
      EXPECT_EQ(receiver->Error(), into / "a.txt" + " exists");
      EXPECT_EQ(receiver->Hint(), QENCOM_HINT_OVERWRITE);
      EXPECT_EQ(sender->Result(), QEN_PROTOCOL_ERROR) << sender->Error();
      EXPECT_NE(
          sender->Error().find("the receiver ended the transfer after 0 of 700 bytes of a.txt"),
          std::string::npos)
          << sender->Error();
      EXPECT_EQ(Read(into / "a.txt"), "old");
    }
    EXPECT_EQ(into.Names(), std::vector<std::string>{"a.txt"});
  }
}

// The destination as cp takes its target: a directory receives the batch, any other path one
// file, and a second file offered there is refused with a result of its own before any of it is
// written, the first kept whole. A directory given to send stands for its regular files.
TEST(FileLayer, ADestinationTakesTheBatchAsCpTakesItsTarget) {
  TempDir from;
  Write(from / "b.txt", Pattern(300, 2));
  Write(from / "a.txt", Pattern(200, 1));
  fs::create_directory(from / "sub");
  Write(from / "sub/c.txt", "not sent");
  struct Case {
    const char* what;
    std::vector<std::string> sent;  // under from
    const char* destination;        // under the receiver's folder; "" the folder itself
    int32_t receiverResult;
    std::vector<std::string> kept;  // the folder's names afterwards
  };
  const Case cases[] = {
      {"a directory sent into a directory", {""}, "", QEN_OK, {"a.txt", "b.txt"}},
      {"one file to a new name", {"b.txt"}, "new", QEN_OK, {"new"}},
      {"two files to a new name", {"a.txt", "b.txt"}, "new", QEN_ONE_FILE_ONLY, {"new"}},
      {"a directory to a new name", {""}, "new", QEN_ONE_FILE_ONLY, {"new"}},
  };
  for (const Case& c : cases) {
    Cable cable(kSender, kReceiver);
    TempDir into;
    const std::string destination = c.destination[0] ? into / c.destination : into.Path();
    std::vector<std::string> sent;
    for (const std::string& name : c.sent) sent.push_back(name.empty() ? from.Path() : from / name);
    Recorder receiving, sending;
    auto receiver = Receive(destination, receiving, OptionsFor(receiving));
    ASSERT_TRUE(WaitFor([&] { return receiving.waiting.load(); })) << c.what;
    auto sender = Send(sent, sending, OptionsFor(sending));
    ASSERT_TRUE(sender->Wait()) << c.what;
    ASSERT_TRUE(receiver->Wait()) << c.what;
    EXPECT_EQ(receiver->Result(), c.receiverResult) << c.what << ": " << receiver->Error();
    EXPECT_EQ(into.Names(), c.kept) << c.what;
    if (c.receiverResult == QEN_OK) {
      EXPECT_EQ(sender->Result(), QEN_OK) << c.what << ": " << sender->Error();
    } else {
      EXPECT_EQ(receiver->Error(), destination +
                                       " is not a directory and takes one file; the sender "
                                       "offered a second, b.txt, which was refused: give a "
                                       "directory to receive a batch")
          << c.what;
      EXPECT_EQ(Read(destination), Pattern(200, 1)) << c.what << ": the first file is not whole";
      const auto first = CallsFor(receiving, 0);
      ASSERT_FALSE(first.empty()) << c.what;
      EXPECT_EQ(first.back().done, 1) << c.what;
      EXPECT_TRUE(CallsFor(receiving, 1).empty()) << c.what << ": the second file was started";
      EXPECT_NE(sender->Result(), QEN_OK) << c.what;
    }
    if (c.destination[0] == '\0') {
      EXPECT_EQ(Read(into / "a.txt"), Pattern(200, 1));
      EXPECT_EQ(Read(into / "b.txt"), Pattern(300, 2));
      const auto second = CallsFor(sending, 1);
      ASSERT_FALSE(second.empty());
      EXPECT_STREQ(second.back().name, "b.txt") << "not sent in the order of the names";
    }
  }
  EXPECT_STREQ(qencom_result_text(QEN_ONE_FILE_ONLY),
               "one file only: the destination is not a directory and takes one file; the "
               "sender offered a second, which was refused");
}

// A serving station answers a request, takes an upload apart from its files, refuses a request
// for a file it does not have and goes on, and ends when its host cancels it.
TEST(FileLayer, AServingStationAnswersRequestsTakesUploadsAndEndsOnCancel) {
  constexpr int32_t kServer = kReceiver, kClient = kSender;
  Cable cable(kClient, kServer);
  TempDir served, into, from;
  Write(served / "FILE1", Pattern(3000, 9));
  Write(from / "up.bin", Pattern(999, 4));
  Recorder serving;
  qencom_file_options_t serveOptions = OptionsFor(serving);
  Call server(kServer, serving,
              [&] { return qencom_serve(kServer, served.Path().c_str(), &serveOptions); });
  ASSERT_TRUE(WaitFor([&] { return serving.waiting.load(); }));
  EXPECT_TRUE(serving.Noted(QENCOM_NOTE_WAITING, "serving " + served.Path() + " on " +
                                                     cable.Line().PathB() + ", receiving into " +
                                                     served / "incoming"))
      << serving.AllNotes();

  Recorder asking;
  qencom_file_options_t askOptions = OptionsFor(asking, 500);
  Call request(kClient, asking, [&] {
    return qencom_request_file(kClient, "FILE1", into.Path().c_str(), &askOptions);
  });
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(request.Result(), QEN_OK) << request.Error();
  EXPECT_EQ(Read(into / "FILE1"), Pattern(3000, 9));
  ExpectProgress(asking, 0, Pattern(3000, 9), 500, into / "FILE1", false);

  Recorder uploading;
  auto upload = Send({from / "up.bin"}, uploading, OptionsFor(uploading), kClient);
  ASSERT_TRUE(upload->Wait());
  EXPECT_EQ(upload->Result(), QEN_OK) << upload->Error();
  EXPECT_EQ(Read(served / "incoming/up.bin"), Pattern(999, 4));

  Recorder missing;
  qencom_file_options_t missingOptions = OptionsFor(missing);
  Call refused(kClient, missing, [&] {
    return qencom_request_file(kClient, "FILE3", into.Path().c_str(), &missingOptions);
  });
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(refused.Result(), QEN_PROTOCOL_ERROR);
  EXPECT_NE(refused.Error().find("refused the request for FILE3"), std::string::npos)
      << refused.Error();
  ASSERT_TRUE(WaitFor([&] { return serving.Noted(QENCOM_NOTE_FAILURE, "FILE3"); }))
      << serving.AllNotes();

  // The served file went out as the station's first file, the upload came in as its second.
  const auto served0 = CallsFor(serving, 0);
  ASSERT_FALSE(served0.empty());
  EXPECT_EQ(served0.back().sending, 1);
  EXPECT_EQ(served0.back().done, 1);
  const auto uploaded = CallsFor(serving, 1);
  ASSERT_FALSE(uploaded.empty());
  EXPECT_EQ(uploaded.back().sending, 0);
  EXPECT_EQ(std::string(uploaded.back().path), served / "incoming/up.bin");

  const auto cancelled = Clock::now();
  server.Cancel();
  ASSERT_TRUE(server.Wait());
  EXPECT_EQ(server.Result(), QEN_ABORTED) << server.Error();
  EXPECT_LT(server.Ended() - cancelled, 5s);
  EXPECT_FALSE(serving.otherThread);
}

// Cancelling from another thread ends each phase of a call with QEN_ABORTED, and a remote
// station that was in the transfer ends soon after, told by the disconnect, with no file left
// half written under its name.
TEST(FileLayer, CancelFromAnotherThreadEndsEachPhase) {
  enum class Phase {
    kSenderWaits,
    kReceiverWaits,
    kRequestWaits,
    kServerWaits,
    kSending,
    kReceiving
  };
  struct Case {
    const char* name;
    Phase phase;
  };
  const Case cases[] = {
      {"sender waiting for a receiver", Phase::kSenderWaits},
      {"receiver waiting for a sender", Phase::kReceiverWaits},
      {"request waiting for a server", Phase::kRequestWaits},
      {"server waiting for a client", Phase::kServerWaits},
      {"sender in the middle of a file", Phase::kSending},
      {"receiver in the middle of a file", Phase::kReceiving},
  };
  for (const auto& [name, phase] : cases) {
    SCOPED_TRACE(name);
    // Paced, so that a transfer surely runs when the cancel comes.
    Cable cable(kSender, kReceiver, 19200);
    TempDir from, into;
    Write(from / "f", Pattern(40000, 5));
    Recorder a, b;
    qencom_file_options_t optionsA = OptionsFor(a), optionsB = OptionsFor(b);
    optionsA.bit_rate = optionsB.bit_rate = 19200;
    std::unique_ptr<Call> cancelled, other;
    switch (phase) {
      case Phase::kSenderWaits:
        cancelled = Send({from / "f"}, a, optionsA);
        break;
      case Phase::kReceiverWaits:
        cancelled = Receive(into.Path(), a, optionsA);
        break;
      case Phase::kRequestWaits:
        cancelled = std::make_unique<Call>(kSender, a, [&] {
          return qencom_request_file(kSender, "FILE1", into.Path().c_str(), &optionsA);
        });
        break;
      case Phase::kServerWaits:
        cancelled = std::make_unique<Call>(
            kSender, a, [&] { return qencom_serve(kSender, into.Path().c_str(), &optionsA); });
        break;
      case Phase::kSending:
        other = Receive(into.Path(), b, optionsB);
        ASSERT_TRUE(WaitFor([&] { return b.waiting.load(); }));
        cancelled = Send({from / "f"}, a, optionsA);
        break;
      case Phase::kReceiving:
        cancelled = Receive(into.Path(), a, optionsA);
        ASSERT_TRUE(WaitFor([&] { return a.waiting.load(); }));
        other = Send({from / "f"}, b, optionsB);
        break;
    }
    ASSERT_TRUE(WaitFor([&] { return a.waiting.load(); })) << a.AllNotes() << cancelled->Error();
    if (other) {
      ASSERT_TRUE(WaitFor([&] { return a.bytes.load() > 0; }));
    }
    std::this_thread::sleep_for(200ms);
    const auto cancelledAt = Clock::now();
    cancelled->Cancel(&a);
    ASSERT_TRUE(cancelled->Wait());
    EXPECT_TRUE(a.ending.load()) << a.AllNotes();
    EXPECT_EQ(cancelled->Result(), QEN_ABORTED) << cancelled->Error();
    EXPECT_EQ(cancelled->Error(), "interrupted");
    EXPECT_LT(cancelled->Ended() - cancelledAt, 5s);
    if (other) {
      ASSERT_TRUE(other->Wait());
      EXPECT_TRUE(other->Result() == QEN_PROTOCOL_ERROR ||
                  other->Result() == QEN_END_OF_TRANSMISSION)
          << other->Result() << " " << other->Error();
      EXPECT_NE(other->Error().find(" after "), std::string::npos) << other->Error();
      EXPECT_LT(other->Ended() - cancelledAt, 5s) << "the remote station was not told";
    }
    for (const auto& entry : into.Names())
      EXPECT_EQ(entry, phase == Phase::kServerWaits ? "incoming" : "") << "left behind";
  }
}

TEST(FileLayer, BadArgumentsAndOptionsAreRefusedWithATextBeforeThePortIsTouched) {
  constexpr int32_t kSlot = 63;
  Pty line(kSlot);
  TempDir dir;
  Write(dir / "f", "x");
  const std::string file = dir / "f";
  const char* files[] = {file.c_str()};
  const char* holes[] = {file.c_str(), nullptr};
  struct Case {
    const char* what;
    std::function<void(qencom_file_options_t&)> change;
    std::function<int32_t(const qencom_file_options_t*)> call;
  };
  const auto send = [&](const qencom_file_options_t* options) {
    return qencom_send_files(kSlot, files, 1, options);
  };
  const auto none = [](qencom_file_options_t&) {};
  const Case cases[] = {
      {"size 0", [](auto& o) { o.size = 0; }, send},
      {"size of a struct that is too small", [](auto& o) { o.size = 8; }, send},
      {"block size above 4096", [](auto& o) { o.block_size = 4097; }, send},
      {"negative block size", [](auto& o) { o.block_size = -1; }, send},
      {"bit rate below 50", [](auto& o) { o.bit_rate = 49; }, send},
      {"bit rate above 4000000", [](auto& o) { o.bit_rate = 4000001; }, send},
      {"negative time limit", [](auto& o) { o.timeout_ms = -5; }, send},
      {"modem wait above 3600 s", [](auto& o) { o.modem_seconds = 3601; }, send},
      {"dialling and answering", [](auto& o) { o.modem_dial = "123", o.modem_answer = 1; }, send},
      {"a flag of 2", [](auto& o) { o.no_flow = 2; }, send},
      {"a serving station with a time limit", [](auto& o) { o.timeout_ms = 1000; },
       [&](const qencom_file_options_t* o) { return qencom_serve(kSlot, dir.Path().c_str(), o); }},
      {"no files", none, [&](const auto* o) { return qencom_send_files(kSlot, files, 0, o); }},
      {"a null list", none, [&](const auto* o) { return qencom_send_files(kSlot, nullptr, 1, o); }},
      {"a null path", none, [&](const auto* o) { return qencom_send_files(kSlot, holes, 2, o); }},
      {"no destination", none, [&](const auto* o) { return qencom_receive_files(kSlot, "", o); }},
      {"a null destination", none,
       [&](const auto* o) { return qencom_receive_files(kSlot, nullptr, o); }},
      {"an unknown identifier", none,
       [&](const auto* o) { return qencom_request_file(kSlot, "FILE9", dir.Path().c_str(), o); }},
      {"a null identifier", none,
       [&](const auto* o) { return qencom_request_file(kSlot, nullptr, dir.Path().c_str(), o); }},
      {"no directory to serve", none,
       [&](const auto* o) { return qencom_serve(kSlot, nullptr, o); }},
  };
  for (const auto& [what, change, call] : cases) {
    qencom_file_options_t options{};
    options.size = sizeof options;
    change(options);
    EXPECT_EQ(call(&options), QEN_NOT_ALLOWED) << what;
    EXPECT_NE(std::string(qencom_last_error(kSlot)), "") << what;
    EXPECT_EQ(IsOpen(kSlot), 0) << what << ": the slot got a link";
  }
  EXPECT_EQ(Hex(line.Read(1, 200ms)), "") << "something reached the line";
  EXPECT_EQ(qencom_send_files(0, files, 1, nullptr), QEN_BAD_SLOT);
  EXPECT_EQ(qencom_serve(257, dir.Path().c_str(), nullptr), QEN_BAD_SLOT);
  EXPECT_STREQ(qencom_last_error(257), "");
}

TEST(FileLayer, FailuresNameTheFileOrTheDevice) {
  constexpr int32_t kSlot = 64;
  TempDir dir;
  fs::create_directory(dir / "folder");
  Write(dir / "f", "x");
  const std::string missingDevice = "/nonexistent/qencom-files-tty";
  ASSERT_EQ(qencom_set_device(kSlot, missingDevice.c_str()), QEN_OK);
  const std::string file = dir / "f", folder = dir / "folder";
  const char* one[] = {file.c_str()};
  const char* directory[] = {folder.c_str()};
  qencom_file_options_t options{};
  options.size = sizeof options;
  EXPECT_EQ(qencom_send_files(kSlot, one, 1, &options), QEN_PORT_ERROR);
  EXPECT_EQ(std::string(qencom_last_error(kSlot)),
            "cannot open " + missingDevice + ": No such file or directory");
  EXPECT_EQ(qencom_last_error_hint(kSlot), QENCOM_HINT_DEVICE);
  EXPECT_STREQ(qencom_last_error_path(kSlot), "") << "a port's failure concerns no file";
  EXPECT_EQ(qencom_last_error_errno(kSlot), 0);
  // A local file's failure names the file and the system's error.
  const std::string absent = dir / "absent";
  const char* missing[] = {absent.c_str()};
  const struct {
    std::function<int32_t()> call;
    std::string path;
    int systemError;
  } refusals[] = {
      {[&] { return qencom_send_files(kSlot, missing, 1, &options); }, absent, ENOENT},
      {[&] { return qencom_receive_files(kSlot, file.c_str(), &options); }, file, EEXIST},
      {[&] { return qencom_receive_files(kSlot, (dir / "none/f").c_str(), &options); },
       dir / "none/f", ENOTDIR},
      {[&] { return qencom_serve(kSlot, file.c_str(), &options); }, file, ENOTDIR},
  };
  for (const auto& [call, path, systemError] : refusals) {
    EXPECT_EQ(call(), QEN_FILE_ERROR) << path;
    EXPECT_EQ(std::string(qencom_last_error_path(kSlot)), path);
    EXPECT_EQ(qencom_last_error_errno(kSlot), systemError) << path;
  }
  EXPECT_EQ(qencom_send_files(kSlot, directory, 1, &options), QEN_FILE_ERROR);
  EXPECT_EQ(std::string(qencom_last_error(kSlot)),
            folder + " is a directory without a regular file to send");
  EXPECT_EQ(qencom_receive_files(kSlot, (dir / "none/f").c_str(), &options), QEN_FILE_ERROR);
  EXPECT_NE(std::string(qencom_last_error(kSlot)).find("is not a directory"), std::string::npos);
  qencom_set_device(kSlot, nullptr);

  // Nobody answers within the time limit.
  Pty line(kSlot);
  options.no_flow = 1;
  options.timeout_ms = 500;
  const auto started = Clock::now();
  EXPECT_EQ(qencom_send_files(kSlot, one, 1, &options), QEN_TIMEOUT);
  const auto took = Clock::now() - started;
  EXPECT_EQ(std::string(qencom_last_error(kSlot)),
            "no receiver answered on " + line.SlavePath() + " within 500 ms");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
}

TEST(PortExtensions, SetDeviceTakesPrecedenceOverTheVariableUntilCleared) {
  constexpr int32_t kSlot = 65;
  Pty line(kSlot + 1);  // its slave, named here for another port
  ::setenv(("QENCOM_COM" + std::to_string(kSlot)).c_str(), "/nonexistent/qencom-variable", 1);
  ASSERT_EQ(qencom_set_device(kSlot, line.SlavePath().c_str()), QEN_OK);
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
  EXPECT_EQ(std::string(status.device), line.SlavePath());
  ASSERT_EQ(QenOpen(kSlot, 9600, 128, 1), QEN_OK);
  ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
  EXPECT_EQ(status.open, 1);
  QenPortClose(kSlot);
  EXPECT_EQ(qencom_set_device(kSlot, nullptr), QEN_OK);
  ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
  EXPECT_EQ(std::string(status.device), "/nonexistent/qencom-variable");
  EXPECT_EQ(qencom_set_device(kSlot, std::string(QENCOM_TEXT_MAX, 'x').c_str()), QEN_NOT_ALLOWED);
  ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
  EXPECT_EQ(std::string(status.device), "/nonexistent/qencom-variable");
  EXPECT_EQ(qencom_set_device(0, "/dev/null"), QEN_BAD_SLOT);
  EXPECT_EQ(qencom_set_device(257, "/dev/null"), QEN_BAD_SLOT);
  ::unsetenv(("QENCOM_COM" + std::to_string(kSlot)).c_str());
}

TEST(PortExtensions, ListPortsCountsAndNamesTheDevicesTheHostSet) {
  constexpr int32_t kSlot = 67;
  Pty line(kSlot + 1);
  ASSERT_EQ(qencom_set_device(kSlot, line.SlavePath().c_str()), QEN_OK);
  ::unsetenv(("QENCOM_COM" + std::to_string(kSlot + 1)).c_str());
  int32_t count = -1;
  ASSERT_EQ(qencom_list_ports(nullptr, nullptr, 0, &count), QEN_OK);
  ASSERT_GE(count, 1);
  std::vector<qencom_port_info_t> ports(static_cast<size_t>(count) + 1);
  int32_t again = -1;
  ASSERT_EQ(qencom_list_ports(nullptr, ports.data(), count + 1, &again), QEN_OK);
  EXPECT_EQ(again, count);
  bool found = false;
  for (int32_t i = 0; i < again; ++i)
    if (std::string(ports[i].device) == line.SlavePath()) {
      found = true;
      EXPECT_EQ(ports[i].port, kSlot);
      EXPECT_EQ(std::string(ports[i].description), "named by qencom_set_device");
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(qencom_list_ports(nullptr, ports.data(), 1, nullptr), QEN_NOT_ALLOWED);
  EXPECT_EQ(qencom_list_ports(nullptr, ports.data(), -1, &count), QEN_NOT_ALLOWED);
  EXPECT_EQ(qencom_list_ports(nullptr, nullptr, 1, &count), QEN_NOT_ALLOWED);
  qencom_set_device(kSlot, nullptr);
}

// A damaged block, answered, is one retry of the call that received it; the next call starts
// again at none.
TEST(PortExtensions, BlockRetriesCountWhatTheLastBlockNeeded) {
  constexpr int32_t kSlot = 69;
  constexpr size_t kBlock = 16;
  RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, kBlock, 1), QEN_OK);
  std::thread script([&] {
    remote.Send(kEnquiry);
    remote.Receive(2);  // ACK0
    Bytes damaged = BccFrame(PatternBlock(kBlock));
    damaged.back() ^= 0x01;
    remote.Send(damaged);
    remote.Receive(2);  // the acknowledgement again
    remote.Send(BccFrame(PatternBlock(kBlock)));
    remote.Receive(2);
    remote.Send(BccFrame(PatternBlock(kBlock, 1)));
    remote.Receive(2);
  });
  std::vector<uint8_t> buffer(kBlock);
  EXPECT_EQ(QenRecv(kSlot, buffer.data()), QEN_OK);
  EXPECT_EQ(qencom_block_retries(kSlot), 1);
  EXPECT_EQ(QenRecv(kSlot, buffer.data()), QEN_OK);
  EXPECT_EQ(qencom_block_retries(kSlot), 0);
  script.join();
  int32_t fromOtherThread = -1;
  std::thread([&] { fromOtherThread = qencom_block_retries(kSlot); }).join();
  EXPECT_EQ(fromOtherThread, 0);
  QenPortClose(kSlot);
}

TEST(ResultText, TheFileLayersCodeHasItsOwnMeaning) {
  const std::string text = qencom_result_text(QEN_FILE_ERROR);
  EXPECT_EQ(text.rfind("file error", 0), 0u) << text;
}

}  // namespace
