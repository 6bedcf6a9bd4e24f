// Fuzzes a host's session of export calls against a hostile remote station. An input is a
// little program: the first two bytes choose the block size of the session's open, then each
// step is an operation byte and its arguments: bytes or a data frame that the remote station
// puts on the line, or one export call (open again, the prefix exchange and its records,
// receive, send, the frame and reply readers, abort, close). Each piece of the station's bytes
// arrives once the link has taken everything before it, during whichever call is reading
// then; once the link has read them all the line's device reports itself gone, so that every
// wait ends at once.
//
// The host is modelled honestly: it keeps the block size that it set itself (the open's,
// ChangeBlockSize's, or the one a successful prefix exchange agreed) and hands every receive
// and send a buffer of exactly that size, allocated on its own so that a byte read or written
// beyond it shows. Every result must be one of the documented codes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzLink.h"
#include "fixtures/LinkProbe.h"
#include "protocol/BlockCheck.h"
#include "protocol/ControlSequences.h"
#include "protocol/PrefixRecord.h"
#include "qencom00.h"
#include "transfer/PrefixAreas.h"

using qencom::testing::Probe;

namespace {

using namespace qencom;
using fuzzing::Fail;

constexpr const char* kTarget = "export sequence";
// The virtual line paces characters at the bit rate. At a rate no wire has the link's output
// leaves at once, so that a session that sends many large blocks never waits for the line.
constexpr int32_t kBitRate = 100'000'000;
constexpr size_t kHeadSize = 2;

// The operations of a step, by the value of its first byte modulo kCount. fuzz/make-seeds.sh
// writes them by number: keep the two in step.
enum class Op : uint8_t {
  kStationBytes,     // n, then n bytes: one piece from the remote station
  kStationFrame,     // check, length (2 bytes), n, then n data bytes padded with NULs to length:
                     // one data frame from the remote station
  kOpen,             // block size (2 bytes), flow control
  kChangeBlockSize,  // block size (2 bytes)
  kRecv,             // QenRecv
  kAwaitEnquiry,     // QenGetNewQenEnq
  kRecvBlock,        // seconds
  kSend,             // variant (QenSend / QenSendMoto), fill byte
  kSendBlock,        // count (2 bytes), framed, fill byte
  kRecvAt,           // seconds
  kPrefixRecv,       // QenOpen_PrefixRecv with the session's host files
  kGetPrefix,        // selector
  kReversePrefix,    // QenClose_Rev_PrefixSend
  kAbort,            // code (an index into the documented codes)
  kAbortFlag,        // value
  kClose,            // variant: QenClose, QenClose_Private00 without and with turn-around
  kPortClose,        // QenPortClose
  kResetCounters,    // QenOpenArgClr
  kPortExist,        // flag
  kOtherSlot,        // slot, export: a call on a slot that is out of range or has no link
  kNumberedBid,      // value: qencom_set_numbered, and qencom_last_answer read
  kCount
};

// The session's slot is the fuzz link's; the others are out of range or never get a link.
constexpr std::array<int32_t, 4> kOtherSlots = {0, 257, -1, 199};

constexpr std::array<int32_t, 32> kDocumented = {
    QEN_OK,
    QEN_ABORTED,
    QEN_PROTOCOL_ERROR,
    QEN_TIMEOUT,
    QEN_BLOCK_CHECK_ERROR,
    QEN_NOT_ALLOWED,
    QEN_END_OF_TRANSMISSION,
    QEN_TURNED_AROUND,
    QEN_PORT_ERROR,
    QEN_MODEM_ERROR,
    QEN_MODEM_BUSY,
    QEN_NO_CARRIER,
    QEN_NO_DIALTONE,
    QEN_MODEM_SILENT,
    QEN_BAD_SLOT,
    QEN_PREFIX_BLOCK_SIZE,
    QEN_PREFIX_FILE_ID,
    QEN_PREFIX_KIND,
    QEN_PREFIX_EMPTY_FILE,
    QEN_SEQUENCE_ERROR,
    QEN_ACK_REFUSED,
    QEN_PREFIX_BOTH,
    QEN_PREFIX_REQUEST,
    QEN_PREFIX_SEND,
    QEN_RX_ACK0,
    QEN_RX_ACK1,
    QEN_RX_DISCONNECT,
    QEN_RX_EOT,
    QEN_RX_REPLY_REQUEST,
    QEN_RX_ENQUIRY,
    QEN_RX_ENQUIRY_NUMBERED,
    QEN_RX_DLE_ENQ,
};

constexpr std::array<const char*, 5> kSelectors = {"S", "B", "R", "s", ""};

// How the station checks a frame it builds.
enum class FrameCheckKind : uint8_t { kBcc, kCrcChained, kCrcFresh, kWrong, kCount };

void Expect(bool holds, const char* what) {
  if (!holds) Fail(kTarget, what);
}

// QENCOM_FUZZ_TRACE set: every call and its result go to standard error, for reading what
// an input does.
bool Tracing() {
  static const bool tracing = std::getenv("QENCOM_FUZZ_TRACE") != nullptr;
  return tracing;
}

int32_t Documented(int32_t result, const char* call) {
  if (Tracing()) std::fprintf(stderr, "%s: %d\n", call, static_cast<int>(result));
  if (std::find(kDocumented.begin(), kDocumented.end(), result) == kDocumented.end()) {
    std::fprintf(stderr, "%s returned %d\n", call, static_cast<int>(result));
    Fail(kTarget, "a result that is no documented code");
  }
  return result;
}

// The step's bytes, read one argument at a time; an input that runs out reads as zeros and
// ends the program after the step.
class Program {
 public:
  Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Done() const { return next_ >= size_; }
  uint8_t Byte() { return next_ < size_ ? data_[next_++] : 0; }
  uint16_t Word() {
    const uint16_t high = Byte();
    return static_cast<uint16_t>((high << 8) | Byte());
  }
  // Up to n of the input's bytes.
  std::string_view Bytes(size_t n) {
    const size_t taken = std::min(n, size_ - std::min(next_, size_));
    std::string_view bytes(reinterpret_cast<const char*>(data_ + next_), taken);
    next_ += taken;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;
};

// A block size argument: 0 and 4097 stand for the sizes the exports refuse.
int32_t BlockSizeArgument(uint16_t word) {
  return word % (kMaxBlockSize + 2);
}

// One buffer of exactly the size asked for, on its own allocation: the sanitizer reports any
// access beyond it.
struct Guarded {
  explicit Guarded(size_t size, uint8_t fill = 0) : bytes(std::make_unique<uint8_t[]>(size)) {
    std::memset(bytes.get(), fill, size);
  }
  std::unique_ptr<uint8_t[]> bytes;
};

// The host files a request can name: FILE1..FILE5 and UPDATE. One of each sort a request
// meets: files with data, an empty one, one that does not exist and one without a path.
class HostFiles {
 public:
  static const HostFiles& Instance() {
    static const HostFiles* files = new HostFiles();
    return *files;
  }
  const char* Path(size_t index) const {
    return paths_[index].empty() ? nullptr : paths_[index].c_str();
  }

 private:
  static constexpr std::array<int64_t, prefix::kHostPaths> kSizes = {1000, 0, -1, -2, 1, 5000};
  static constexpr int64_t kMissing = -1;
  static constexpr int64_t kNoPath = -2;

  HostFiles() {
    std::string dir = (std::filesystem::temp_directory_path() / "qencom-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) Fail(kTarget, "no directory for the host files");
    for (size_t i = 0; i < kSizes.size(); ++i) {
      if (kSizes[i] == kNoPath) continue;
      paths_[i] = dir + "/file" + std::to_string(i + 1);
      if (kSizes[i] == kMissing) continue;
      std::ofstream(paths_[i], std::ios::binary)
          << std::string(static_cast<size_t>(kSizes[i]), 'F');
    }
  }

  std::array<std::string, prefix::kHostPaths> paths_;
};

// The host's side of the session.
class Session {
 public:
  explicit Session(fuzzing::FuzzLink& fuzz) : fuzz_(fuzz), slot_(fuzz.PortNo()) {}

  // Every session starts on a freshly opened link and a quiet line.
  void Start(int32_t blockSize) {
    QenPortClose(slot_);
    fuzz_.QuietLine();
    Open(blockSize, 1);
  }

  void Step(Program& program) {
    const auto op = static_cast<Op>(program.Byte() % static_cast<uint8_t>(Op::kCount));
    switch (op) {
      case Op::kStationBytes: {
        const std::string_view bytes = program.Bytes(program.Byte());
        fuzz_.StationSends(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return;
      }
      case Op::kStationFrame:
        return StationFrame(program);
      case Op::kOpen: {
        const int32_t blockSize = BlockSizeArgument(program.Word());
        return Open(blockSize, program.Byte() & 1);
      }
      case Op::kChangeBlockSize: {
        const int32_t blockSize = BlockSizeArgument(program.Word());
        ChangeBlockSize(slot_, blockSize);
        if (blockSize >= kMinBlockSize && blockSize <= kMaxBlockSize) blockSize_ = blockSize;
        return;
      }
      case Op::kRecv: {
        Guarded block(HostBlockSize());
        Documented(QenRecv(slot_, block.bytes.get()), "QenRecv");
        return;
      }
      case Op::kAwaitEnquiry:
        Documented(QenGetNewQenEnq(slot_), "QenGetNewQenEnq");
        return;
      case Op::kRecvBlock: {
        const int32_t seconds = static_cast<int8_t>(program.Byte());
        Guarded block(HostBlockSize());
        Documented(RecvBlock(slot_, block.bytes.get(), seconds), "RecvBlock");
        return;
      }
      case Op::kSend: {
        const bool paced = program.Byte() & 1;
        Guarded block(HostBlockSize(), program.Byte());
        if (paced)
          Documented(QenSendMoto(slot_, block.bytes.get()), "QenSendMoto");
        else
          Documented(QenSend(slot_, block.bytes.get()), "QenSend");
        return;
      }
      case Op::kSendBlock: {
        const int32_t count = program.Word() % (kMaxBlockSize + 1);
        const uint8_t framed = program.Byte() & 1;
        Guarded data(static_cast<size_t>(count), program.Byte());
        Documented(SendBlock(slot_, data.bytes.get(), count, framed), "SendBlock");
        return;
      }
      case Op::kRecvAt:
        return ReadReply(static_cast<int8_t>(program.Byte()));
      case Op::kPrefixRecv:
        return PrefixExchange();
      case Op::kGetPrefix:
        GetPrefix(kSelectors[program.Byte() % kSelectors.size()]);
        return;
      case Op::kReversePrefix:
        if (Documented(QenClose_Rev_PrefixSend(slot_), "QenClose_Rev_PrefixSend") == QEN_OK)
          AgreedBlockSize(prefix::kRequestArea);
        return;
      case Op::kAbort: {
        const int32_t code = kDocumented[program.Byte() % kDocumented.size()];
        const int32_t result = QenAbort(slot_, code);
        Expect(result == code || result == QEN_NOT_ALLOWED, "QenAbort returned another code");
        return;
      }
      case Op::kAbortFlag: {
        const int32_t value = static_cast<int8_t>(program.Byte());
        const int32_t before = QenGetPutAbort(slot_, -1);
        const int32_t flag = QenGetPutAbort(slot_, value);
        Expect(flag == (value >= 0 ? (value & 0xFF) : before), "the abort flag read wrongly");
        return;
      }
      case Op::kClose:
        return Close(program.Byte() % 3);
      case Op::kPortClose:
        QenPortClose(slot_);
        return;
      case Op::kResetCounters:
        Documented(QenOpenArgClr(slot_), "QenOpenArgClr");
        return;
      case Op::kPortExist:
        Expect(QencomSetCommPortExist(slot_, program.Byte() & 1) == QEN_OK,
               "QencomSetCommPortExist refused the slot's link");
        return;
      case Op::kOtherSlot: {
        const int32_t slot = kOtherSlots[program.Byte() % kOtherSlots.size()];
        return OtherSlot(slot, program.Byte());
      }
      case Op::kNumberedBid:
        Expect(qencom_set_numbered(slot_, program.Byte() & 1) == QEN_OK,
               "qencom_set_numbered refused the slot's link");
        Documented(qencom_last_answer(slot_), "qencom_last_answer");
        return;
      case Op::kCount:
        break;
    }
  }

 private:
  size_t HostBlockSize() const {
    // A host that does not know the block size gives room for the largest.
    return static_cast<size_t>(blockSize_.value_or(kMaxBlockSize));
  }

  void Open(int32_t blockSize, uint8_t noFlow) {
    const int32_t result = Documented(QenOpen(slot_, kBitRate, blockSize, noFlow), "QenOpen");
    // A refused open leaves a new link object whose block size the host never set.
    blockSize_ = result == QEN_OK ? std::optional<int32_t>(blockSize) : std::nullopt;
    stationCrc_ = 0;
  }

  void StationFrame(Program& program) {
    const auto check =
        static_cast<FrameCheckKind>(program.Byte() % static_cast<uint8_t>(FrameCheckKind::kCount));
    const size_t length = program.Word() % (kMaxBlockSize + 1);
    const std::string_view given = program.Bytes(std::min<size_t>(program.Byte(), length));
    std::string body(given);
    body.resize(length, '\0');
    const auto* data = reinterpret_cast<const uint8_t*>(body.data());
    const auto count = static_cast<int32_t>(length);
    std::string frame = static_cast<char>(STX) + body + static_cast<char>(ETX);
    switch (check) {
      case FrameCheckKind::kBcc:
        frame += static_cast<char>(Bcc(data, count));
        break;
      case FrameCheckKind::kCrcChained:
      case FrameCheckKind::kCrcFresh: {
        const uint16_t seed = check == FrameCheckKind::kCrcChained ? stationCrc_ : 0;
        const uint16_t crc = Crc16(data, count, seed);
        stationCrc_ = crc;
        frame += static_cast<char>(crc >> 8);
        frame += static_cast<char>(crc & 0xFF);
        break;
      }
      case FrameCheckKind::kWrong:
      case FrameCheckKind::kCount:
        frame += static_cast<char>(Bcc(data, count) ^ 0xFF);
        break;
    }
    fuzz_.StationSends(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  }

  void ReadReply(int32_t seconds) {
    constexpr size_t kCapacity = QENCOM_RECVAT_MAX + 1;
    Guarded reply(kCapacity, 0x7F);
    char* text = reinterpret_cast<char*>(reply.bytes.get());
    if (Documented(RecvAt(slot_, text, seconds), "RecvAt") == QEN_OK)
      Expect(strnlen(text, kCapacity) < kCapacity, "a reply without its NUL");
  }

  void PrefixExchange() {
    const HostFiles& files = HostFiles::Instance();
    const int32_t result =
        Documented(QenOpen_PrefixRecv(slot_, files.Path(0), files.Path(1), files.Path(2),
                                      files.Path(3), files.Path(4), files.Path(5), 0, 0, 0, 0, 0),
                   "QenOpen_PrefixRecv");
    // Only an exchange that succeeded changes the block size, to the record's.
    switch (result) {
      case QEN_PREFIX_SEND:
      case QEN_PREFIX_BOTH:
        return AgreedBlockSize(prefix::kFirstArea);
      case QEN_PREFIX_REQUEST:
        return AgreedBlockSize(prefix::kRequestArea);
      default:
        return;
    }
  }

  // The block size of the held record that the host reads it from after a successful
  // exchange; such a record always carries one.
  void AgreedBlockSize(size_t area) {
    const prefix::Record& record = Probe(fuzz_.Link()).FPrefix()[area];
    const std::optional<int32_t> agreed = prefix::ReadBlockSize(record);
    Expect(agreed.has_value(), "a successful exchange without a block size");
    blockSize_ = *agreed;
  }

  // The host's eight buffers, each exactly its field's length.
  int32_t GetPrefix(const char* selector) {
    std::array<std::unique_ptr<char[]>, prefix::kFields.size()> fields;
    for (size_t i = 0; i < fields.size(); ++i)
      fields[i] = std::make_unique<char[]>(prefix::kFields[i].length);
    const int32_t result = QenGetPrefix(slot_, selector, fields[0].get(), fields[1].get(),
                                        fields[2].get(), fields[3].get(), fields[4].get(),
                                        fields[5].get(), fields[6].get(), fields[7].get());
    Expect(result == QEN_OK || result == QEN_PREFIX_KIND, "QenGetPrefix returned another code");
    return result;
  }

  void Close(uint8_t variant) {
    if (variant == 0) {
      Documented(QenClose(slot_), "QenClose");
      return;
    }
    Documented(QenClose_Private00(slot_, variant - 1), "QenClose_Private00");
  }

  // A slot that has no link: every guarded export refuses it, and an out-of-range one is
  // refused by the opening and closing exports too.
  void OtherSlot(int32_t slot, uint8_t which) {
    constexpr int kCalls = 8;
    Guarded block(kMaxBlockSize);
    void* buffer = block.bytes.get();
    char* text = reinterpret_cast<char*>(buffer);
    const bool outOfRange = slot < QENCOM_FIRST_SLOT || slot > QENCOM_LAST_SLOT;
    int32_t result = QEN_BAD_SLOT;
    switch (which % kCalls) {
      case 0:
        result = QenRecv(slot, buffer);
        break;
      case 1:
        result = RecvBlock(slot, buffer, 1);
        break;
      case 2:
        result = QenSend(slot, buffer);
        break;
      case 3:
        result = RecvAt(slot, text, 1);
        break;
      case 4:
        result = QenOpen_PrefixRecv(slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                    0, 0, 0, 0);
        break;
      case 5:
        result = QenClose_Rev_PrefixSend(slot);
        break;
      case 6:
        result = QenGetPutAbort(slot, 1);
        break;
      default:
        if (outOfRange) result = (which & 8) ? QenOpen(slot, kBitRate, 1, 1) : QenClose(slot);
        break;
    }
    Expect(result == QEN_BAD_SLOT, "a slot without a link accepted");
  }

  fuzzing::FuzzLink& fuzz_;
  const int32_t slot_;
  std::optional<int32_t> blockSize_;
  uint16_t stationCrc_ = 0;
};

}  // namespace

// The port's workers outlive the input whose open started them (each ends a little after its
// port has closed), so to libFuzzer's count of allocations every input looks as if it leaked,
// and each would run again under the leak checker, at twenty times its cost. Leaks still show
// when the process ends. Put first, so that a -detect_leaks given on the command line wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char noLeakCheckPerInput[] = "-detect_leaks=0";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, noLeakCheckPerInput);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeadSize) return 0;
  fuzzing::FuzzLink& fuzz = fuzzing::FuzzLink::Instance();
  static const bool fast = (fuzz.SpeedUpTheClock(), true);
  (void)fast;
  Program program(data, size);
  Session session(fuzz);
  session.Start(kMinBlockSize + program.Word() % kMaxBlockSize);
  while (!program.Done()) session.Step(program);
  return 0;
}
