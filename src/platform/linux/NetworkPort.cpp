// The network port on Linux: a non-blocking TCP socket, a reader thread that takes everything
// the server sends (data into the port's input queue; for RFC 2217 the Telnet negotiation, the
// answers to settings, modem and line states and flow control beside it) and eventfds that end
// the waits. The owner's thread watches the input queue's arrival eventfd the way it watches a
// terminal, so that input wakes it directly.
#include "platform/linux/NetworkPort.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/PortUse.h"
#include "platform/Trace.h"
#include "platform/linux/DeviceWatch.h"
#include "platform/linux/DeviceUrl.h"
#include "platform/linux/PendingIo.h"
#include "platform/linux/Telnet.h"

namespace qencom::platform {
namespace {

namespace tn = telnet;
namespace cp = telnet::comport;
using Bytes = tn::Bytes;

constexpr uint32_t kInvalidNativeHandle = 0xFFFFFFFF;
// The most one turn of the reader takes from the socket: a turn then looks again at the stop
// request, the room in the input queue and the clock.
constexpr size_t kReadPiece = 16384;
// Data bytes encoded per step of a write: the most that waits beside the kernel's buffer.
constexpr uint32_t kWriteChunk = 1024;
// The input queue holds what a terminal's would, or what the host asked for when that is more;
// once it is full the reader leaves the bytes in the socket, so that TCP holds the server back
// and nothing is lost.
constexpr uint32_t kMinInputQueue = 4096;
// Answers owed to the server beyond which the reader stops taking its commands: a server that
// asks and never reads is held back by TCP as one that floods the input is.
constexpr size_t kMaxOwedOutput = 4096;
// Changes of one option that the port follows; a server that flips it for ever (WILL, WONT,
// WILL...) is answered no further.
constexpr uint8_t kMaxOptionChanges = 16;
// Purges whose answers are awaited in the stream at once; a server this far behind is taken
// for one that does not answer them.
constexpr size_t kMaxPurgesAwaited = 16;
// What the kernel holds of the server's bytes behind the input queue: TCP's window for a serial
// line's rate over a long path (4 Mbit/s over 100 ms round trips is 50 KB) and little enough
// that a purge drops it at once. Set before the connection, as the window is agreed then.
constexpr int kSocketReceiveBuffer = 65536;
constexpr size_t kMaxNotes = 32;
// A raw port's first bytes that are looked at for a Telnet server's greeting.
constexpr size_t kRawLookBytes = 64;
constexpr uint64_t kRateTolerancePercent = 3;
constexpr uint32_t kDefaultRate = 9600;
constexpr char kSignature[] = "QENCOM00";
constexpr uint64_t kStartBits = 1;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint32_t kMsPerSecond = 1000;
constexpr int kKeepaliveProbes = 3;
// How often an open that waits looks at its stop flag: the pace of the host's interruption.
constexpr uint32_t kStopLookMs = 20;

bool Stopped(const OpenStopFlag* stop) {
  return stop != nullptr && stop->load() == kStopOpen;
}

void Signal(int eventFd) {
  uint64_t one = 1;
  ssize_t ignored = ::write(eventFd, &one, sizeof one);
  (void)ignored;
}

void Drain(int eventFd) {
  uint64_t count;
  ssize_t ignored = ::read(eventFd, &count, sizeof count);
  (void)ignored;
}

// poll until the time given, to the microsecond; without one, for as long as it takes.
int PollUntil(pollfd* fds, nfds_t count, std::optional<SteadyClock::time_point> until) {
  timespec wait{};
  if (until) {
    const auto left = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(*until - SteadyClock::now()).count(),
        0);
    wait.tv_sec = static_cast<time_t>(left / kNsPerSecond);
    wait.tv_nsec = static_cast<long>(left % kNsPerSecond);
  }
  return ::ppoll(fds, count, until ? &wait : nullptr, nullptr);
}

int MillisecondsUntil(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
}

bool CloseEnough(uint32_t actual, uint32_t wanted) {
  const uint64_t difference = actual > wanted ? actual - wanted : wanted - actual;
  return difference * 100 <= uint64_t{wanted} * kRateTolerancePercent;
}

// What a line can carry of a settings record, as the serial driver judges it: 1.5 stop bits only
// with 5 data bits, 2 not with 5, software flow control with distinct Xon and Xoff.
bool Expressible(const LineSettings& s) {
  if (s.baudRate == 0 || s.byteSize < 5 || s.byteSize > 8 || s.parity > kSpaceParity)
    return false;
  if (s.stopBits == kOne5StopBits && s.byteSize != 5) return false;
  if (s.stopBits == kTwoStopBits && s.byteSize == 5) return false;
  if (s.stopBits > kTwoStopBits) return false;
  const bool softwareFlow = (s.flags & (kFlagOutX | kFlagInX)) != 0;
  return !softwareFlow || s.xonChar != s.xoffChar;
}

uint8_t ParityValue(uint8_t parity) {
  switch (parity) {
    case kOddParity:
      return cp::kParityOdd;
    case kEvenParity:
      return cp::kParityEven;
    case kMarkParity:
      return cp::kParityMark;
    case kSpaceParity:
      return cp::kParitySpace;
    default:
      return cp::kParityNone;
  }
}

uint8_t StopValue(uint8_t stopBits) {
  switch (stopBits) {
    case kOne5StopBits:
      return cp::kStopOneAndHalf;
    case kTwoStopBits:
      return cp::kStopTwo;
    default:
      return cp::kStopOne;
  }
}

uint8_t FlowValue(uint32_t flags) {
  if ((flags & kFlagOutxCtsFlow) || RtsControlOf(flags) == kLineControlHandshake)
    return cp::kControlHardware;
  if (flags & (kFlagOutX | kFlagInX)) return cp::kControlXonXoff;
  if (flags & kFlagOutxDsrFlow) return cp::kControlDsrFlow;
  return cp::kControlNoFlow;
}

// The answers of the server are kept per question: each command of its own, SET-CONTROL per
// group of values (flow control, break, DTR, RTS), since one answer names the group's state.
enum class Question : uint8_t {
  kBaudRate,
  kDataSize,
  kParity,
  kStopSize,
  kFlow,
  kBreak,
  kDtr,
  kRts,
  kLineStateMask,
  kModemStateMask,
  kPurge,
  kCount
};
constexpr size_t kQuestions = static_cast<size_t>(Question::kCount);

const char* QuestionName(Question question) {
  switch (question) {
    case Question::kBaudRate:
      return "SET-BAUDRATE";
    case Question::kDataSize:
      return "SET-DATASIZE";
    case Question::kParity:
      return "SET-PARITY";
    case Question::kStopSize:
      return "SET-STOPSIZE";
    case Question::kFlow:
      return "SET-CONTROL (flow control)";
    case Question::kBreak:
      return "SET-CONTROL (break)";
    case Question::kDtr:
      return "SET-CONTROL (DTR)";
    case Question::kRts:
      return "SET-CONTROL (RTS)";
    case Question::kLineStateMask:
      return "SET-LINESTATE-MASK";
    case Question::kModemStateMask:
      return "SET-MODEMSTATE-MASK";
    default:
      return "PURGE-DATA";
  }
}

std::optional<Question> QuestionOfCommand(uint8_t command, uint8_t firstValue) {
  switch (command) {
    case cp::kSetBaudRate:
      return Question::kBaudRate;
    case cp::kSetDataSize:
      return Question::kDataSize;
    case cp::kSetParity:
      return Question::kParity;
    case cp::kSetStopSize:
      return Question::kStopSize;
    case cp::kSetLineStateMask:
      return Question::kLineStateMask;
    case cp::kSetModemStateMask:
      return Question::kModemStateMask;
    case cp::kPurgeData:
      return Question::kPurge;
    case cp::kSetControl:
      if (firstValue <= cp::kControlHardware || firstValue >= cp::kControlDcdFlow)
        return Question::kFlow;
      if (firstValue <= cp::kControlBreakOff) return Question::kBreak;
      if (firstValue <= cp::kControlDtrOff) return Question::kDtr;
      if (firstValue <= cp::kControlRtsOff) return Question::kRts;
      return std::nullopt;  // inbound flow control: not asked
    default:
      return std::nullopt;
  }
}

uint32_t BigEndian32(const Bytes& value) {
  if (value.size() < 4) return 0;
  return uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
}

std::string ValueText(Question question, const Bytes& value) {
  if (question == Question::kBaudRate) return std::to_string(BigEndian32(value));
  return value.empty() ? std::string("nothing") : std::to_string(value[0]);
}

// One side of one option, after RFC 1143 without its queue: a request of ours is pending while
// kWantYes.
enum class OptionState : uint8_t { kNo, kWantYes, kYes };

// A side's refusal is sent once: a server that offers the option again is not answered again.
struct OptionSide {
  OptionState state = OptionState::kNo;
  bool refused = false;
  uint8_t changes = 0;  // agreements and withdrawals followed, up to kMaxOptionChanges
};

struct OptionPair {
  OptionSide us;   // our side: WILL / WONT; the server's DO / DONT
  OptionSide him;  // the server's side: its WILL / WONT; our DO / DONT
};

class NetworkPort final : public SerialPort {
 public:
  static SerialPortRef Open(const std::string& device, OpenFailure* failure,
                            const OpenStopFlag* stop);
  // The port on a connected socket, negotiated until the deadline or the stop.
  static SerialPortRef OnSocket(const DeviceUrl& url, int fd, SteadyClock::time_point deadline,
                                const OpenStopFlag* stop, OpenFailure* failure);
  NetworkPort(DeviceUrl url, int fd, int readerWake, int writeWake, int arrivals)
      : url_(std::move(url)),
        endpoint_(EndpointText(url_)),
        fd_(fd),
        readerWake_(readerWake),
        writeWake_(writeWake),
        arrivals_(arrivals) {
    settings_.baudRate = kDefaultRate;
    settings_.flags = kFlagBinary | DtrControlFlags(kLineControlEnable) |
                      RtsControlFlags(kLineControlEnable);
  }
  ~NetworkPort() override { Close(); }

  uint32_t NativeHandle() const override;
  bool SetupQueues(uint32_t inQueue, uint32_t outQueue) override;
  bool GetState(LineSettings& settings) override;
  bool SetState(const LineSettings& settings) override;
  bool SetTimeouts(const Timeouts& timeouts) override;
  bool SetEventMask(uint32_t mask) override;
  bool WaitEvent(uint32_t& events) override;
  bool HandWatchToOwner(const WindowHandle& window, uint32_t message) override;
  uint32_t TakeLineEvents(uint32_t& errors) override;
  void DeferArrivals(uint32_t milliseconds) override;
  bool Purge(uint32_t flags) override;
  bool EscapeFunction(uint32_t function) override;
  bool GetModemStatus(uint32_t& status) override;
  bool ClearError(uint32_t& errors, uint32_t& inQueue) override;
  IoStatus StartRead(void* buffer, uint32_t count, uint32_t& done) override;
  IoStatus ReadResult(uint32_t& done) override;
  IoStatus StartWrite(const void* data, uint32_t count, uint32_t& done) override;
  IoStatus WaitWrite(uint32_t& done) override;
  bool DeviceLost() override;
  void Close() override;

  std::vector<std::string> Notes();
  // Starts the reader and, for RFC 2217, negotiates the options until the deadline or the stop;
  // false when the connection ended or the open was stopped meanwhile (failure says why).
  bool Start(SteadyClock::time_point deadline, const OpenStopFlag* stop, OpenFailure* failure);
  std::string Remark() override;

 private:
  struct Asked {
    uint64_t asked = 0;     // questions sent
    uint64_t answered = 0;  // answers counted against them
    Bytes value;            // the last value asked
    Bytes answer;           // the last answer
    SteadyClock::time_point at;
    bool silent = false;    // once unanswered: no longer waited for
  };

  bool Telnet() const { return url_.scheme == NetworkScheme::kRfc2217; }
  bool CarriesSettingsLocked() const { return Telnet() && comPort_; }

  void ReaderLoop();
  ssize_t Pump();
  void DropHeldInput();
  void NoteTelnetOnRawLocked(const Bytes& data);
  void HandleCommandLocked(const tn::Command& command, Bytes& replies, bool& events);
  void HandleOptionLocked(uint8_t verb, uint8_t option, Bytes& replies);
  void HandleComPortLocked(const Bytes& payload, bool& events);
  void UpdateNvtLocked();
  void LostLocked(int error, const char* what);
  void NoteLocked(const std::string& text);
  void NoteOverdueLocked();
  void GiveUpLocked(Question question);

  // Queues bytes behind whatever waits to go out and sends what the socket takes.
  void Send(const Bytes& wire);
  // Sends from the queue what the socket takes; false when the connection failed.
  bool FlushOutLocked();
  void QueueOutLocked(const uint8_t* bytes, size_t count);
  void Ask(Question question, uint8_t command, const Bytes& value, Bytes& wire);
  size_t TakeInputLocked(uint8_t* buffer, size_t count);
  IoStatus AdvanceWrite(uint32_t& done, bool wait);
  SteadyClock::duration LineTimeLocked(uint32_t count) const;

  const DeviceUrl url_;
  const std::string endpoint_;
  const int fd_;
  const int readerWake_;  // ends the reader's poll: close, room in the input queue, output
  const int writeWake_;   // ends a wait of the write: abort, close, resume, loss
  const int arrivals_;    // counts arrivals for the owner's watch

  mutable PortUses uses_;
  std::condition_variable changed_;  // with uses_.mutex: answers, events, loss, mask, close
  std::thread reader_;
  std::atomic<bool> stopReader_{false};

  tn::Decoder decoder_;  // the reader's alone

  std::mutex outMutex_;  // the queue of bytes to go out, and every send
  Bytes out_;
  SteadyClock::time_point outMovedAt_;  // when the queue last took its first byte or sent some

  // Under uses_.mutex from here on.
  bool gone_ = false;
  std::string lostText_;
  std::array<OptionPair, 256> options_{};
  bool comPort_ = false;  // the server took the com-port option
  bool nvtOut_ = true;    // our side is not binary (yet)
  bool signatureSent_ = false;
  bool telnetSeen_ = false;  // the server has sent a Telnet command
  std::string remark_;  // what the port found out that explains a silence or a refusal
  size_t rawBytesLooked_ = 0;  // of a raw port's first bytes, looked at for Telnet commands
  std::array<Asked, kQuestions> asked_{};
  std::deque<bool> purgesAwaited_;  // per PURGE-DATA unanswered: whether it purges the input
  std::vector<std::string> notes_;

  LineSettings settings_{};
  LineSettings sent_{};
  bool sentKnown_ = false;
  bool dtrSent_ = false, dtrOn_ = false;
  bool rtsSent_ = false, rtsOn_ = false;
  Timeouts timeouts_{};
  uint32_t inputLimit_ = kMinInputQueue;
  std::deque<uint8_t> input_;
  bool readerHeld_ = false;  // the reader waits for room in the input queue
  bool readSinceWrite_ = false;  // input was taken since the last write began
  size_t dropLeft_ = 0;  // bytes of the socket's that a purge left for the reader to drop
  uint8_t modem_ = 0;
  bool suspended_ = false;  // the server asked us to stop sending data

  LineEvents events_;

  uint32_t rxAbortGeneration_ = 0;
  uint32_t txAbortGeneration_ = 0;
  PendingRead read_;
  PendingWrite write_;
  SteadyClock::time_point lineFree_{};  // when the server's line has sent what the socket took
};

OpenFailure FailureOf(int error, const std::string& text) {
  return {error, text};
}

// A vanished server is noticed within keepaliveMs: a quiet connection is probed from half of it
// on, kKeepaliveProbes times over the other half, and data left unacknowledged as long ends it.
void KeepAlive(int fd, uint32_t keepaliveMs) {
  const int on = 1;
  const int idle = std::max<int>(1, static_cast<int>(keepaliveMs / 2 / kMsPerSecond));
  const int interval =
      std::max<int>(1, static_cast<int>(keepaliveMs / 2 / kKeepaliveProbes / kMsPerSecond));
  const int probes = kKeepaliveProbes;
  const unsigned userTimeout = keepaliveMs;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

OpenFailure StoppedFailure(const std::string& endpoint) {
  return FailureOf(ECANCELED,
                   "the connection to " + endpoint + " was broken off before it was set up");
}

// A connection before the deadline to the first address that takes it; -1 with the last error.
int Connect(const DeviceUrl& url, const std::string& endpoint, SteadyClock::time_point deadline,
            const OpenStopFlag* stop, OpenFailure& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(url.port);
  const int resolved = ::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    failure = FailureOf(EHOSTUNREACH,
                        "cannot resolve " + url.host + ": " + ::gai_strerror(resolved));
    return -1;
  }
  int error = ETIMEDOUT;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    int attempt = ::socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (attempt < 0) {
      error = errno;
      continue;
    }
    ::setsockopt(attempt, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
                 sizeof kSocketReceiveBuffer);
    int result = ::connect(attempt, at->ai_addr, at->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd ready{attempt, POLLOUT, 0};
      result = -1;
      int polled;
      do {
        polled = ::poll(&ready, 1, std::min<int>(MillisecondsUntil(deadline), kStopLookMs));
      } while ((polled < 0 && errno == EINTR) ||
               (polled == 0 && !Stopped(stop) && SteadyClock::now() < deadline));
      if (polled == 0 && Stopped(stop)) {
        ::close(attempt);
        ::freeaddrinfo(found);
        failure = StoppedFailure(endpoint);
        return -1;
      }
      if (polled > 0) {
        socklen_t length = sizeof error;
        if (::getsockopt(attempt, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
          result = 0;
      } else {
        error = polled == 0 ? ETIMEDOUT : errno;
      }
    } else if (result != 0) {
      error = errno;
    }
    if (result == 0)
      fd = attempt;
    else
      ::close(attempt);
    if (SteadyClock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    failure = FailureOf(error, "cannot connect to " + endpoint + ": " + std::strerror(error));
    return -1;
  }
  // Each acknowledgement of the block procedure is a few bytes that must not wait for more.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  KeepAlive(fd, url.keepaliveMs);
  return fd;
}

SerialPortRef NetworkPort::Open(const std::string& device, OpenFailure* failure,
                                const OpenStopFlag* stop) {
  OpenFailure reason;
  auto fail = [&](OpenFailure why) -> SerialPortRef {
    if (failure) *failure = std::move(why);
    return nullptr;
  };
  std::string error;
  auto url = ParseDeviceUrl(device, error);
  if (!url) return fail(FailureOf(EINVAL, "bad network device " + device + ": " + error));
  // The device's time limit covers the connection and the negotiation together.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(url->connectMs);
  const int fd = Connect(*url, EndpointText(*url), deadline, stop, reason);
  if (fd < 0) return fail(reason);
  return OnSocket(*url, fd, deadline, stop, failure);
}

SerialPortRef NetworkPort::OnSocket(const DeviceUrl& url, int fd, SteadyClock::time_point deadline,
                                    const OpenStopFlag* stop, OpenFailure* failure) {
  const int wakes[3] = {::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                        ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC),
                        ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  if (std::any_of(std::begin(wakes), std::end(wakes), [](int wake) { return wake < 0; })) {
    const int code = errno;
    for (int wake : wakes)
      if (wake >= 0) ::close(wake);
    ::close(fd);
    if (failure) *failure = FailureOf(code, std::strerror(code));
    return nullptr;
  }
  auto port = std::make_shared<NetworkPort>(url, fd, wakes[0], wakes[1], wakes[2]);
  OpenFailure reason;
  if (!port->Start(deadline, stop, &reason)) {
    if (failure) *failure = std::move(reason);
    return nullptr;
  }
  return port;
}

bool NetworkPort::Start(SteadyClock::time_point deadline, const OpenStopFlag* stop,
                        OpenFailure* failure) {
  // Our requests are pending before the reader runs: ser2net greets with its own offers at
  // once, and an offer taken before them would be agreed and then asked for again, which a
  // server does not answer for an option already on.
  if (Telnet()) {
    Bytes wire;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead}) {
        tn::AppendOption(wire, tn::kWill, option);
        tn::AppendOption(wire, tn::kDo, option);
        options_[option].us.state = options_[option].him.state = OptionState::kWantYes;
      }
      tn::AppendOption(wire, tn::kWill, tn::kOptionComPort);
      options_[tn::kOptionComPort].us.state = OptionState::kWantYes;
    }
    Send(wire);
  }
  reader_ = std::thread([this] { ReaderLoop(); });
  std::unique_lock<std::mutex> lock(uses_.mutex);
  if (Telnet()) {
    // The negotiation is done when none of our requests waits for its answer. Until it is,
    // the connection cannot carry a byte correctly, and a server that takes many connections
    // at once answers late: it may take as long as the connection may.
    const auto settled = [this] {
      if (gone_) return true;
      for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead, tn::kOptionComPort})
        if (options_[option].us.state == OptionState::kWantYes ||
            options_[option].him.state == OptionState::kWantYes)
          return false;
      return true;
    };
    while (!settled() && !Stopped(stop) && SteadyClock::now() < deadline)
      changed_.wait_until(
          lock, std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(kStopLookMs)),
          settled);
    if (!telnetSeen_)
      remark_ = "no Telnet answer from " + endpoint_ + ": is it a raw TCP port (socket://" +
                endpoint_ + ")?";
    if (!settled() && Stopped(stop)) {
      if (failure)
        *failure = telnetSeen_ ? StoppedFailure(endpoint_) : FailureOf(ECANCELED, remark_);
      lock.unlock();
      Close();
      return false;
    }
    for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead, tn::kOptionComPort}) {
      OptionPair& pair = options_[option];
      if (pair.us.state == OptionState::kWantYes || pair.him.state == OptionState::kWantYes)
        NoteLocked("no answer to the negotiation of option " + std::to_string(option));
      // Unanswered counts as refused: the server does not use the option.
      for (OptionSide* side : {&pair.us, &pair.him})
        if (side->state == OptionState::kWantYes) side->state = OptionState::kNo;
    }
    UpdateNvtLocked();
    comPort_ = options_[tn::kOptionComPort].us.state == OptionState::kYes;
    if (!comPort_)
      NoteLocked("the server does not take the com-port option: line settings and modem lines "
                 "are not carried");
  }
  if (gone_) {
    if (failure) *failure = FailureOf(ECONNRESET, lostText_);
    lock.unlock();
    Close();
    return false;
  }
  if (CarriesSettingsLocked()) {
    Bytes wire;
    const uint8_t lineMask = cp::kLineOverrun | cp::kLineParity | cp::kLineFraming | cp::kLineBreak;
    Ask(Question::kLineStateMask, cp::kSetLineStateMask, {lineMask}, wire);
    Ask(Question::kModemStateMask, cp::kSetModemStateMask, {cp::kModemAll}, wire);
    lock.unlock();
    Send(wire);
  }
  return true;
}

void NetworkPort::NoteLocked(const std::string& text) {
  DebugOutput(endpoint_ + ": " + text);
  if (notes_.size() < kMaxNotes) notes_.push_back(text);
}

std::string NetworkPort::Remark() {
  std::lock_guard<std::mutex> lock(uses_.mutex);
  return remark_;
}

std::vector<std::string> NetworkPort::Notes() {
  std::lock_guard<std::mutex> lock(uses_.mutex);
  NoteOverdueLocked();
  return notes_;
}

// A question left unanswered is noted once and not waited for again; a late answer to it is
// not counted against a later question.
void NetworkPort::GiveUpLocked(Question question) {
  Asked& asked = asked_[static_cast<size_t>(question)];
  if (asked.answered >= asked.asked) return;
  if (!asked.silent)
    NoteLocked(std::string("no answer to ") + QuestionName(question) + " " +
               ValueText(question, asked.value) + " within " + std::to_string(kAnswerLimitMs) +
               " ms");
  asked.silent = true;
  asked.answered = asked.asked;
  if (question == Question::kPurge) purgesAwaited_.clear();
}

void NetworkPort::NoteOverdueLocked() {
  const auto now = SteadyClock::now();
  for (size_t i = 0; i < kQuestions; ++i)
    if (now - asked_[i].at >= std::chrono::milliseconds(kAnswerLimitMs))
      GiveUpLocked(static_cast<Question>(i));
}

void NetworkPort::Ask(Question question, uint8_t command, const Bytes& value, Bytes& wire) {
  tn::AppendComPort(wire, command, value.data(), value.size());
  Asked& asked = asked_[static_cast<size_t>(question)];
  ++asked.asked;
  asked.value = value;
  asked.at = SteadyClock::now();
}

void NetworkPort::UpdateNvtLocked() {
  nvtOut_ = options_[tn::kOptionBinary].us.state != OptionState::kYes;
  const bool nvtIn = options_[tn::kOptionBinary].him.state != OptionState::kYes;
  // Only the reader feeds the decoder; the flag it reads changes between its pieces.
  decoder_.SetNvtLineEnds(nvtIn);
}

void NetworkPort::LostLocked(int error, const char* what) {
  if (gone_) return;
  gone_ = true;
  lostText_ = "the connection to " + endpoint_ + " " + what +
              (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
  DebugOutput(lostText_);
  changed_.notify_all();
  Signal(arrivals_);
  Signal(writeWake_);
}

// ---------------------------------------------------------------------------------------------
// The reader

// Each turn takes at most one piece of the socket and looks again at the stop request, the room
// in the input queue, the answers still owed and the clock, so that no server keeps the reader
// (or a purge, or the close waiting for it) busy.
void NetworkPort::ReaderLoop() {
  bool hungUp = false;  // the server has ended its side while the reader was held
  while (!stopReader_.load()) {
    bool held;
    std::optional<SteadyClock::duration> stallLimit;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      if (gone_) return;
      held = readerHeld_ = input_.size() >= inputLimit_ && dropLeft_ == 0;
      if (timeouts_.writeTotalConstant != 0)
        stallLimit = std::chrono::milliseconds(timeouts_.writeTotalConstant);
    }
    size_t owed;
    SteadyClock::time_point movedAt;
    {
      std::lock_guard<std::mutex> lock(outMutex_);
      owed = out_.size();
      movedAt = outMovedAt_;
    }
    held = held || owed >= kMaxOwedOutput;
    std::optional<SteadyClock::time_point> until;
    if (owed > 0 && stallLimit) {
      until = movedAt + *stallLimit;
      if (SteadyClock::now() >= *until) {
        std::lock_guard<std::mutex> lock(uses_.mutex);
        LostLocked(ETIMEDOUT, "stood still: the server does not read what the port sends");
        return;
      }
    }
    // A held reader whose server has hung up would be told so on every poll: it leaves the
    // socket alone until there is room to read the rest.
    const bool watchSocket = !(held && hungUp);
    pollfd fds[2] = {
        {watchSocket ? fd_ : -1, static_cast<short>((held ? 0 : POLLIN) | (owed > 0 ? POLLOUT : 0)),
         0},
        {readerWake_, POLLIN, 0}};
    if (PollUntil(fds, 2, until) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(uses_.mutex);
      LostLocked(errno, "failed");
      return;
    }
    if (fds[1].revents & POLLIN) Drain(readerWake_);
    if (fds[0].revents & POLLOUT) {
      std::lock_guard<std::mutex> lock(outMutex_);
      if (!FlushOutLocked()) return;
    }
    const bool readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (held) {
      hungUp = hungUp || (fds[0].revents & (POLLHUP | POLLERR)) != 0;
      continue;
    }
    hungUp = false;
    if (readable && Pump() < 0) return;
  }
}

// Reads one piece and sorts it: no more than the input queue has room for, or a piece of what a
// purge left to drop; the bytes read, 0 when there was nothing or no room, -1 once the
// connection has ended.
ssize_t NetworkPort::Pump() {
  size_t most;
  bool discardData;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    discardData = dropLeft_ > 0;
    most = discardData ? dropLeft_ : inputLimit_ - std::min<size_t>(inputLimit_, input_.size());
  }
  most = std::min(most, kReadPiece);
  if (most == 0) return 0;
  uint8_t piece[kReadPiece];
  ssize_t n;
  do {
    n = ::recv(fd_, piece, most, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n <= 0) {
    const int error = n < 0 ? errno : 0;
    std::lock_guard<std::mutex> lock(uses_.mutex);
    LostLocked(error, n < 0 ? "failed" : "was closed by the server");
    return -1;
  }
  // A server that holds its next piece until this one is acknowledged (Nagle) would otherwise
  // wait for the delayed acknowledgement, some 40 ms, before each answer of the block
  // procedure; the kernel leaves the quick mode on its own, so it is asked for after each read.
  const int quick = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
  Bytes data;
  Bytes replies;
  bool events = false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (discardData) dropLeft_ -= std::min(dropLeft_, static_cast<size_t>(n));
    // The data goes into the queue in its place among the commands: the answer to a purge of
    // the input drops what came before it and keeps what follows.
    size_t delivered = 0;
    const auto deliver = [&](size_t upTo) {
      if (!discardData && upTo > delivered) {
        input_.insert(input_.end(), data.begin() + static_cast<ptrdiff_t>(delivered),
                      data.begin() + static_cast<ptrdiff_t>(upTo));
        events_.NoteArrival();
        events = true;
      }
      delivered = std::max(delivered, upTo);
    };
    if (Telnet()) {
      std::vector<tn::Command> commands;
      decoder_.Feed(piece, static_cast<size_t>(n), data, commands);
      for (const tn::Command& command : commands) {
        deliver(command.at);
        HandleCommandLocked(command, replies, events);
      }
    } else {
      data.assign(piece, piece + n);
      NoteTelnetOnRawLocked(data);
    }
    deliver(data.size());
    if (events) {
      changed_.notify_all();
      Signal(arrivals_);
    }
  }
  if (!replies.empty()) Send(replies);
  return n;
}

// A raw port whose server opens with Telnet commands is a Telnet server's port: its first bytes
// are looked at for them, and the likely cause of the garbage that follows is noted once.
void NetworkPort::NoteTelnetOnRawLocked(const Bytes& data) {
  for (size_t i = 0; i + 1 < data.size() && rawBytesLooked_ < kRawLookBytes;
       ++i, ++rawBytesLooked_) {
    if (data[i] != tn::kIac || !(tn::IsVerb(data[i + 1]) || data[i + 1] == tn::kSb)) continue;
    remark_ = "Telnet negotiation seen on the raw port " + endpoint_ +
                   ": is it rfc2217://" + endpoint_ + "?";
    NoteLocked(remark_);
    rawBytesLooked_ = kRawLookBytes;
    return;
  }
}

void NetworkPort::HandleCommandLocked(const tn::Command& command, Bytes& replies, bool& events) {
  telnetSeen_ = true;
  if (command.kind == tn::Command::Kind::kOption) {
    HandleOptionLocked(command.verb, command.option, replies);
    changed_.notify_all();
    return;
  }
  // Subnegotiations of other options, and a com-port one cut short, say nothing to this port.
  if (command.option != tn::kOptionComPort || command.cut || command.payload.empty()) return;
  if (command.payload[0] == cp::kSignature + cp::kServerCode && command.payload.size() == 1) {
    // The server asks who we are: it is told once.
    if (!signatureSent_)
      tn::AppendComPort(replies, cp::kSignature, reinterpret_cast<const uint8_t*>(kSignature),
                        sizeof kSignature - 1);
    signatureSent_ = true;
    return;
  }
  HandleComPortLocked(command.payload, events);
  changed_.notify_all();  // an answer that a setting may wait for
}

// Our side may be binary, suppress go-ahead and take the com-port option; the server's side may
// be binary and suppress go-ahead. Everything else is refused, once per option and side, and a
// confirmation of what is already so is not answered, so that no exchange loops; an option the
// server keeps flipping is followed kMaxOptionChanges times and then no further.
void NetworkPort::HandleOptionLocked(uint8_t verb, uint8_t option, Bytes& replies) {
  const bool ourSide = verb == tn::kDo || verb == tn::kDont;
  const bool enable = verb == tn::kDo || verb == tn::kWill;
  const bool supported = option == tn::kOptionBinary || option == tn::kOptionSuppressGoAhead ||
                         (ourSide && option == tn::kOptionComPort);
  OptionSide& side = ourSide ? options_[option].us : options_[option].him;
  const uint8_t agree = ourSide ? tn::kWill : tn::kDo;
  const uint8_t refuse = ourSide ? tn::kWont : tn::kDont;
  if (enable && !supported) {
    if (!side.refused) tn::AppendOption(replies, refuse, option);
    side.refused = true;
    return;
  }
  const OptionState now = enable ? OptionState::kYes : OptionState::kNo;
  if (side.state == now) return;
  if (side.changes == kMaxOptionChanges) return;
  if (++side.changes == kMaxOptionChanges)
    NoteLocked("the server keeps changing option " + std::to_string(option) +
               ": its further changes go unanswered");
  if (side.state == OptionState::kNo) tn::AppendOption(replies, agree, option);
  if (side.state == OptionState::kYes) tn::AppendOption(replies, refuse, option);
  if (side.state == OptionState::kWantYes && !enable)
    NoteLocked("the server refused option " + std::to_string(option));
  if (!enable && ourSide && option == tn::kOptionComPort) comPort_ = false;
  side.state = now;
  if (option == tn::kOptionBinary) UpdateNvtLocked();
}

void NetworkPort::HandleComPortLocked(const Bytes& payload, bool& events) {
  if (payload[0] < cp::kServerCode) return;  // a client's command from the server
  const uint8_t command = payload[0] - cp::kServerCode;
  const Bytes value(payload.begin() + 1, payload.end());
  switch (command) {
    case cp::kNotifyLineState: {
      if (value.empty()) return;
      uint32_t errors = 0;
      if (value[0] & cp::kLineOverrun) errors |= kErrOverrun;
      if (value[0] & cp::kLineParity) errors |= kErrRxParity;
      if (value[0] & cp::kLineFraming) errors |= kErrFrame;
      if (value[0] & cp::kLineBreak) errors |= kErrBreak;
      if (errors == 0) return;
      events_.errors |= errors;
      if (errors & kErrBreak) events_.Note(kEvBreak);
      if (errors & ~kErrBreak) events_.Note(kEvErr);
      events = true;
      return;
    }
    case cp::kNotifyModemState:
      if (!value.empty()) modem_ = value[0] & cp::kModemLines;
      return;
    case cp::kFlowControlSuspend:
      suspended_ = true;
      return;
    case cp::kFlowControlResume:
      suspended_ = false;
      Signal(writeWake_);
      return;
    default:
      break;
  }
  if (value.empty()) return;
  const auto question = QuestionOfCommand(command, value[0]);
  if (!question) return;
  Asked& asked = asked_[static_cast<size_t>(*question)];
  if (asked.answered >= asked.asked) return;  // unasked, or already counted as unanswered
  ++asked.answered;
  asked.answer = value;
  if (*question == Question::kPurge && !purgesAwaited_.empty()) {
    // The server purged its input here: what it sent before is what it had received before.
    if (purgesAwaited_.front()) input_.clear();
    purgesAwaited_.pop_front();
  }
}

// ---------------------------------------------------------------------------------------------
// Output

void NetworkPort::QueueOutLocked(const uint8_t* bytes, size_t count) {
  if (out_.empty()) outMovedAt_ = SteadyClock::now();
  out_.insert(out_.end(), bytes, bytes + count);
}

bool NetworkPort::FlushOutLocked() {
  size_t sent = 0;
  while (sent < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const int error = errno;
    out_.clear();
    std::lock_guard<std::mutex> lock(uses_.mutex);
    LostLocked(error, "failed");
    return false;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(sent));
  if (sent > 0) outMovedAt_ = SteadyClock::now();
  return true;
}

void NetworkPort::Send(const Bytes& wire) {
  bool left;
  {
    std::lock_guard<std::mutex> lock(outMutex_);
    QueueOutLocked(wire.data(), wire.size());
    FlushOutLocked();
    left = !out_.empty();
  }
  // What the socket did not take, the reader sends as room comes.
  if (left) Signal(readerWake_);
}

// ---------------------------------------------------------------------------------------------
// The seam

uint32_t NetworkPort::NativeHandle() const {
  std::lock_guard<std::mutex> lock(uses_.mutex);
  return uses_.closed ? kInvalidNativeHandle : static_cast<uint32_t>(fd_);
}

bool NetworkPort::SetupQueues(uint32_t inQueue, uint32_t) {
  PortUse use(uses_);
  if (!use) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  inputLimit_ = std::max(inQueue, kMinInputQueue);
  return true;
}

bool NetworkPort::GetState(LineSettings& settings) {
  PortUse use(uses_);
  if (!use) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  settings = settings_;
  return true;
}

bool NetworkPort::SetState(const LineSettings& s) {
  PortUse use(uses_);
  if (!use || !Expressible(s)) return false;
  std::unique_lock<std::mutex> lock(uses_.mutex);
  if (gone_) return false;
  if (!CarriesSettingsLocked()) {
    settings_ = s;
    return true;
  }
  NoteOverdueLocked();
  Bytes wire;
  std::vector<Question> awaited;
  const auto ask = [&](Question question, uint8_t command, const Bytes& value) {
    Ask(question, command, value, wire);
    if (!asked_[static_cast<size_t>(question)].silent) awaited.push_back(question);
  };
  if (!sentKnown_ || sent_.baudRate != s.baudRate)
    ask(Question::kBaudRate, cp::kSetBaudRate,
        {static_cast<uint8_t>(s.baudRate >> 24), static_cast<uint8_t>(s.baudRate >> 16),
         static_cast<uint8_t>(s.baudRate >> 8), static_cast<uint8_t>(s.baudRate)});
  if (!sentKnown_ || sent_.byteSize != s.byteSize)
    ask(Question::kDataSize, cp::kSetDataSize, {s.byteSize});
  if (!sentKnown_ || sent_.parity != s.parity)
    ask(Question::kParity, cp::kSetParity, {ParityValue(s.parity)});
  if (!sentKnown_ || sent_.stopBits != s.stopBits)
    ask(Question::kStopSize, cp::kSetStopSize, {StopValue(s.stopBits)});
  if (!sentKnown_ || FlowValue(sent_.flags) != FlowValue(s.flags))
    ask(Question::kFlow, cp::kSetControl, {FlowValue(s.flags)});
  // The line controls of the record set the lines at once, as each new record does on Windows;
  // their answers are not waited for, as those of the line functions are not.
  const bool dtr = DtrControlOf(s.flags) != kLineControlDisable;
  const bool rts = RtsControlOf(s.flags) != kLineControlDisable;
  if (!dtrSent_ || dtrOn_ != dtr)
    Ask(Question::kDtr, cp::kSetControl, {dtr ? cp::kControlDtrOn : cp::kControlDtrOff}, wire);
  if (!rtsSent_ || rtsOn_ != rts)
    Ask(Question::kRts, cp::kSetControl, {rts ? cp::kControlRtsOn : cp::kControlRtsOff}, wire);
  dtrSent_ = rtsSent_ = true;
  dtrOn_ = dtr;
  rtsOn_ = rts;
  lock.unlock();
  if (!wire.empty()) Send(wire);
  lock.lock();
  const auto answered = [&] {
    if (gone_ || uses_.closed) return true;
    for (Question question : awaited) {
      const Asked& asked = asked_[static_cast<size_t>(question)];
      if (asked.answered < asked.asked) return false;
    }
    return true;
  };
  changed_.wait_for(lock, std::chrono::milliseconds(kAnswerLimitMs), answered);
  if (gone_ || uses_.closed) return false;
  bool refused = false;
  for (Question question : awaited) {
    Asked& asked = asked_[static_cast<size_t>(question)];
    if (asked.answered < asked.asked) continue;  // noted below, carried on without
    const bool same = question == Question::kBaudRate
                          ? CloseEnough(BigEndian32(asked.answer), s.baudRate)
                          : asked.answer.size() == asked.value.size() && asked.answer == asked.value;
    if (same) continue;
    refused = true;
    remark_ = std::string("the server answered ") + QuestionName(question) + " " +
              ValueText(question, asked.value) + " with " + ValueText(question, asked.answer);
    NoteLocked(remark_);
  }
  // A question not answered within the limit lets the setting stand: the server may have taken
  // it and only not said so.
  for (Question question : awaited) GiveUpLocked(question);
  if (refused) {
    sentKnown_ = false;  // the next record asks for everything again
    return false;
  }
  settings_ = s;
  sent_ = s;
  sentKnown_ = true;
  return true;
}

bool NetworkPort::SetTimeouts(const Timeouts& timeouts) {
  PortUse use(uses_);
  if (!use) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  timeouts_ = timeouts;
  return true;
}

bool NetworkPort::SetEventMask(uint32_t mask) {
  PortUse use(uses_);
  if (!use) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  events_.SetMask(mask);
  changed_.notify_all();
  return true;
}

bool NetworkPort::WaitEvent(uint32_t& events) {
  events = 0;
  PortUse use(uses_);
  if (!use) return true;
  std::unique_lock<std::mutex> lock(uses_.mutex);
  const uint32_t generation = events_.maskGeneration;
  for (;;) {
    if (uses_.closed || generation != events_.maskGeneration) return true;
    if (events_.TakeForWait(events)) return true;
    if (gone_) return false;
    changed_.wait(lock);
  }
}

bool NetworkPort::HandWatchToOwner(const WindowHandle& window, uint32_t message) {
  PortUse use(uses_);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (events_.ownerWatches) return true;
  }
  if (!WatchDevice(window, arrivals_, message)) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  events_.ownerWindow = window;
  events_.ownerWatches = true;
  // Line errors and breaks stay for the owner to take; arrivals are its own to see.
  events_.pending &= ~kEvRxChar;
  // Input already queued shows as an arrival when the watch starts.
  if (!input_.empty()) Signal(arrivals_);
  return true;
}

uint32_t NetworkPort::TakeLineEvents(uint32_t& errors) {
  errors = 0;
  PortUse use(uses_);
  if (!use) return 0;
  Drain(arrivals_);
  std::lock_guard<std::mutex> lock(uses_.mutex);
  errors = events_.TakeErrors();
  return events_.Take(!input_.empty());
}

void NetworkPort::DeferArrivals(uint32_t milliseconds) {
  PortUse use(uses_);
  if (!use) return;
  WindowHandle window;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (!events_.ownerWatches) return;
    window = events_.ownerWindow;
  }
  DeferDevice(window, arrivals_, milliseconds);
}

// A purge of a terminal is done when the call returns, and what arrives afterwards is kept. The
// server's purge is done when its answer comes, which marks the place in the stream: what came
// before it (received by the server before its purge) is dropped when the answer arrives, what
// follows it is kept. What the port holds is cleared at once. The answer is waited for only
// where the caller may depend on it: a purge on a quiet line (the open, a host's discard) waits,
// so that the remote station's next bytes are not lost to a purge still on its way; a purge
// after input was read and before the next write does not, since the station answers what it
// read, its answer reaches the server behind the purge and the remote station's reply comes
// after it. Without an answer to look for (a raw port, a server that does not answer) what the
// socket holds at the call is the input it drops.
bool NetworkPort::Purge(uint32_t flags) {
  PortUse use(uses_);
  if (!use) return false;
  const bool input = (flags & kPurgeRxClear) != 0;
  Bytes wire;
  bool marked = false;   // the server's answer will mark where its purge took the input
  uint64_t awaited = 0;  // the purge's number among the asked ones; 0 when not waited for
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (flags & kPurgeTxAbort) ++txAbortGeneration_;
    if (flags & kPurgeRxAbort) ++rxAbortGeneration_;
    if (flags & kPurgeTxClear) lineFree_ = SteadyClock::now();
    if (CarriesSettingsLocked() && !gone_ && (flags & (kPurgeTxClear | kPurgeRxClear))) {
      const uint8_t which = input && (flags & kPurgeTxClear)
                                ? static_cast<uint8_t>(cp::kPurgeReceive | cp::kPurgeTransmit)
                            : input ? cp::kPurgeReceive
                                    : cp::kPurgeTransmit;
      if (purgesAwaited_.size() >= kMaxPurgesAwaited) GiveUpLocked(Question::kPurge);
      Ask(Question::kPurge, cp::kPurgeData, {which}, wire);
      const Asked& asked = asked_[static_cast<size_t>(Question::kPurge)];
      if (!asked.silent) {
        purgesAwaited_.push_back(input);
        marked = input;
        if (input && !readSinceWrite_) awaited = asked.asked;
      }
    }
    if (input) {
      input_.clear();
      if (readerHeld_) Signal(readerWake_);
    }
  }
  if (flags & kPurgeTxAbort) Signal(writeWake_);
  if (!wire.empty()) Send(wire);
  if (awaited != 0) {
    std::unique_lock<std::mutex> lock(uses_.mutex);
    const Asked& asked = asked_[static_cast<size_t>(Question::kPurge)];
    changed_.wait_for(lock, std::chrono::milliseconds(kAnswerLimitMs),
                      [&] { return gone_ || uses_.closed || asked.answered >= awaited; });
    marked = !asked.silent && asked.answered >= awaited;
    if (!marked) GiveUpLocked(Question::kPurge);
  }
  if (input && !marked) DropHeldInput();
  return true;
}

// Has the reader drop what the socket holds now, and no more: a server that keeps sending cannot
// keep the purge, or the reader, at it.
void NetworkPort::DropHeldInput() {
  int held = 0;
  if (::ioctl(fd_, FIONREAD, &held) != 0) held = 0;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  input_.clear();
  dropLeft_ = static_cast<size_t>(std::max(held, 0));
  Signal(readerWake_);
}

bool NetworkPort::EscapeFunction(uint32_t function) {
  PortUse use(uses_);
  if (!use) return false;
  Bytes wire;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (!CarriesSettingsLocked() || gone_) return false;
    NoteOverdueLocked();
    switch (function) {
      case kSetRts:
      case kClrRts:
        rtsSent_ = true;
        rtsOn_ = function == kSetRts;
        Ask(Question::kRts, cp::kSetControl, {rtsOn_ ? cp::kControlRtsOn : cp::kControlRtsOff},
            wire);
        break;
      case kSetDtr:
      case kClrDtr:
        dtrSent_ = true;
        dtrOn_ = function == kSetDtr;
        Ask(Question::kDtr, cp::kSetControl, {dtrOn_ ? cp::kControlDtrOn : cp::kControlDtrOff},
            wire);
        break;
      case kSetBreak:
      case kClrBreak:
        Ask(Question::kBreak, cp::kSetControl,
            {function == kSetBreak ? cp::kControlBreakOn : cp::kControlBreakOff}, wire);
        break;
      default:
        return false;
    }
  }
  Send(wire);
  return true;
}

bool NetworkPort::GetModemStatus(uint32_t& status) {
  status = 0;
  PortUse use(uses_);
  if (!use) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  if (!CarriesSettingsLocked()) return false;
  // The com-port option's modem bits are the lines' own, in the places of the modem status.
  status = modem_ & (kCtsOn | kDsrOn | kRingOn | kRlsdOn);
  return true;
}

bool NetworkPort::ClearError(uint32_t& errors, uint32_t& inQueue) {
  errors = 0;
  inQueue = 0;
  PortUse use(uses_);
  if (!use) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  errors = events_.TakeErrors();
  inQueue = static_cast<uint32_t>(input_.size());
  return !gone_ || !input_.empty();
}

size_t NetworkPort::TakeInputLocked(uint8_t* buffer, size_t count) {
  const size_t taken = std::min(count, input_.size());
  if (taken > 0) readSinceWrite_ = true;
  std::copy_n(input_.begin(), taken, buffer);
  input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(taken));
  if (readerHeld_ && input_.size() < inputLimit_) Signal(readerWake_);
  return taken;
}

IoStatus NetworkPort::StartRead(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  read_ = PendingRead{};
  if (gone_ && input_.empty()) return IoStatus::Failed;
  if (count == 0) return IoStatus::Done;
  const uint64_t totalMs =
      TotalLimitMs(timeouts_.readTotalConstant, timeouts_.readTotalMultiplier, count);
  if (timeouts_.readInterval == kNoIntervalLimit) {
    done = static_cast<uint32_t>(TakeInputLocked(static_cast<uint8_t*>(buffer), count));
    if (done > 0 || totalMs == 0) return IoStatus::Done;
  }
  read_.Begin(buffer, count, totalMs, rxAbortGeneration_);
  return IoStatus::Pending;
}

IoStatus NetworkPort::ReadResult(uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  if (!read_.pending) return IoStatus::Failed;
  read_.got += static_cast<uint32_t>(TakeInputLocked(read_.buffer + read_.got, read_.count - read_.got));
  done = read_.got;
  if (read_.abortGeneration != rxAbortGeneration_ || (gone_ && read_.got < read_.count)) {
    read_.pending = false;
    return IoStatus::Failed;
  }
  if (read_.got >= read_.count || SteadyClock::now() >= read_.deadline) {
    read_.pending = false;
    return IoStatus::Done;
  }
  return IoStatus::Pending;
}

IoStatus NetworkPort::StartWrite(const void* data, uint32_t count, uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    write_ = PendingWrite::Of(data, count, timeouts_, txAbortGeneration_);
    readSinceWrite_ = false;
  }
  return AdvanceWrite(done, false);
}

IoStatus NetworkPort::WaitWrite(uint32_t& done) {
  done = 0;
  PortUse use(uses_);
  if (!use) return IoStatus::Failed;
  return AdvanceWrite(done, true);
}

// A write is done when the socket has taken every byte and the server's line has had the time
// to send them at the port's rate, as a terminal's write is done once its driver has sent the
// last byte: a purge of the output that follows, which reaches the server behind the data,
// then finds nothing of the write left to cut. The bytes go out a chunk at a time behind what
// waits already, so that a command never lands inside an IAC pair and a time limit or an abort
// leaves at most one chunk on its way.
IoStatus NetworkPort::AdvanceWrite(uint32_t& done, bool wait) {
  for (;;) {
    PendingWrite state;
    bool suspended, nvt;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      if (!write_.pending) return IoStatus::Failed;
      done = write_.accepted;
      if (uses_.closed || gone_ || write_.abortGeneration != txAbortGeneration_) {
        write_.pending = false;
        return IoStatus::Failed;
      }
      state = write_;
      suspended = suspended_;
      nvt = Telnet() && nvtOut_;
    }
    bool outEmpty;
    {
      std::lock_guard<std::mutex> lock(outMutex_);
      if (out_.empty() && !suspended && state.accepted < state.count) {
        const uint32_t chunk = std::min(kWriteChunk, state.count - state.accepted);
        if (Telnet()) {
          Bytes encoded;
          tn::AppendData(encoded, state.data + state.accepted, chunk, nvt);
          QueueOutLocked(encoded.data(), encoded.size());
        } else {
          QueueOutLocked(state.data + state.accepted, chunk);
        }
        state.accepted += chunk;
        FlushOutLocked();
      } else if (!out_.empty()) {
        FlushOutLocked();
      }
      outEmpty = out_.empty();
    }
    // The reader keeps the time that the output stands still.
    if (!outEmpty) Signal(readerWake_);
    SteadyClock::time_point lineFree;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      const auto now = SteadyClock::now();
      lineFree_ = std::max(lineFree_, now) + LineTimeLocked(state.accepted - write_.accepted);
      lineFree = lineFree_;
      write_.accepted = state.accepted;
      done = state.accepted;
      if (gone_) {
        write_.pending = false;
        return IoStatus::Failed;
      }
      if (state.accepted == state.count && outEmpty && now >= lineFree) {
        write_.pending = false;
        return IoStatus::Done;
      }
      if (state.limited && now >= state.deadline) {
        write_.pending = false;
        return IoStatus::Done;
      }
    }
    const bool allTaken = state.accepted == state.count && outEmpty;
    if (outEmpty && !suspended && !allTaken) continue;  // the next chunk at once
    if (!wait) return IoStatus::Pending;
    pollfd fds[2] = {{fd_, static_cast<short>(outEmpty ? 0 : POLLOUT), 0}, {writeWake_, POLLIN, 0}};
    std::optional<SteadyClock::time_point> until;
    if (allTaken) until = lineFree;
    if (state.limited) until = until ? std::min(*until, state.deadline) : state.deadline;
    if (PollUntil(fds, 2, until) > 0 && (fds[1].revents & POLLIN)) Drain(writeWake_);
  }
}

// The time the server's line takes for count characters of the current line settings.
SteadyClock::duration NetworkPort::LineTimeLocked(uint32_t count) const {
  if (count == 0) return SteadyClock::duration::zero();
  const uint64_t bits = kStartBits + settings_.byteSize + (settings_.parity != kNoParity ? 1 : 0) +
                        (settings_.stopBits == kOneStopBit ? 1 : 2);
  const uint64_t rate = std::max<uint32_t>(settings_.baudRate, 1);
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::nanoseconds(uint64_t{count} * bits * kNsPerSecond / rate));
}

bool NetworkPort::DeviceLost() {
  PortUse use(uses_);
  if (!use) return false;
  std::lock_guard<std::mutex> lock(uses_.mutex);
  return gone_;
}

void NetworkPort::Close() {
  {
    std::unique_lock<std::mutex> lock(uses_.mutex);
    if (uses_.closed) return;
    uses_.closed = true;
    changed_.notify_all();
    Signal(writeWake_);
    uses_.idle.wait(lock, [this] { return uses_.busy == 0; });
  }
  stopReader_.store(true);
  Signal(readerWake_);
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    NoteOverdueLocked();
  }
  if (events_.ownerWatches) UnwatchDevice(events_.ownerWindow, arrivals_);
  events_.ownerWindow.reset();
  ::close(fd_);
  ::close(readerWake_);
  ::close(writeWake_);
  ::close(arrivals_);
}

}  // namespace

SerialPortRef OpenNetworkPort(const std::string& device, OpenFailure* failure,
                              const OpenStopFlag* stop) {
  return NetworkPort::Open(device, failure, stop);
}

SerialPortRef OpenNetworkPortOnSocketForTesting(int fd, bool telnet, uint32_t connectMs) {
  DeviceUrl url;
  url.scheme = telnet ? NetworkScheme::kRfc2217 : NetworkScheme::kRaw;
  url.host = "socket";
  url.connectMs = connectMs;
  return NetworkPort::OnSocket(url, fd, SteadyClock::now() + std::chrono::milliseconds(connectMs),
                               nullptr, nullptr);
}

std::vector<std::string> NetworkPortNotes(SerialPort& port) {
  auto* network = dynamic_cast<NetworkPort*>(&port);
  return network ? network->Notes() : std::vector<std::string>{};
}

}  // namespace qencom::platform
