// The network port as the port engine's byte stream, on every system: a non-blocking TCP
// socket, a reader thread that takes everything the server sends (data into the port's input
// queue; for RFC 2217 the Telnet negotiation, the answers to settings, modem and line states
// and flow control beside it) and wakes that end the waits. Where the owner's thread can watch
// devices (Linux), it watches the input queue's arrival wake the way it watches a terminal, so
// that input wakes it directly.
//
// Its pieces: the com-port option's values and questions (NetworkQuestions.cpp), the open and
// the negotiation (NetworkOpen.cpp), the reader and the output queue (NetworkReader.cpp), the
// stream's operations (NetworkPort.cpp), and beneath them the system's sockets and waits
// (NetSystem.h).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceUrl.h"
#include "platform/NetSystem.h"
#include "platform/NetworkPort.h"
#include "platform/PortEngine.h"
#include "platform/System.h"
#include "platform/Telnet.h"

namespace qencom::platform::network {

namespace tn = telnet;
namespace cp = telnet::comport;
using Bytes = tn::Bytes;

// The input queue holds what a terminal's would, or what the host asked for when that is more;
// once it is full the reader leaves the bytes in the socket, so that TCP holds the server back
// and nothing is lost.
inline constexpr uint32_t kMinInputQueue = 4096;
inline constexpr uint32_t kDefaultRate = 9600;
inline constexpr uint64_t kNsPerSecond = 1'000'000'000;


// The com-port option's values of a settings record.
uint8_t ParityValue(uint8_t parity);
uint8_t StopValue(uint8_t stopBits);
uint8_t FlowValue(uint32_t flags);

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
inline constexpr size_t kQuestions = static_cast<size_t>(Question::kCount);

const char* QuestionName(Question question);
std::optional<Question> QuestionOfCommand(uint8_t command, uint8_t firstValue);
uint32_t BigEndian32(const Bytes& value);
std::string ValueText(Question question, const Bytes& value);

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

class NetworkStream final : public ByteStream {
 public:
  static SerialPortRef Open(const std::string& device, OpenFailure* failure,
                            const OpenStopFlag* stop);
  // The port on a connected socket, negotiated until the deadline or the stop.
  static SerialPortRef OnSocket(const DeviceUrl& url, NetHandle socket,
                                SteadyClock::time_point deadline, const OpenStopFlag* stop,
                                OpenFailure* failure);
  NetworkStream(DeviceUrl url, NetHandle socket, const NetHandle (&wakes)[4]);

  void Attach(LineNotes& notes) override { line_ = &notes; }
  uint32_t NativeHandle() const override { return static_cast<uint32_t>(socket_); }
  int WatchHandle() const override { return static_cast<int>(arrivals_); }
  bool SetupQueues(uint32_t inQueue, uint32_t outQueue) override;
  bool GetState(LineSettings& settings) override;
  bool SetState(const LineSettings& settings) override;
  void TimeoutsChanged(const Timeouts& timeouts) override;
  bool EscapeFunction(uint32_t function) override;
  bool GetModemStatus(uint32_t& status) override;
  bool Clear(uint32_t flags) override;

  bool InputWaiting(uint32_t& waiting) override;
  StreamRead Read(uint8_t* into, uint32_t count) override;
  uint32_t TakeArrival() override;

  void BeginWrite() override;
  StreamWrite Write(const uint8_t* data, uint32_t count) override;
  StreamOutput Output(bool allTaken) override;
  uint32_t CutOutput(const StreamOutput&) override { return 0; }
  bool AwaitOutput(bool allTaken, const StreamOutput& output,
                   std::optional<SteadyClock::time_point> until) override;
  void WakeWriter() override { RaiseWake(writeWake_); }

  bool AwaitLineChange(bool watchArrivals, bool& arrived) override;
  void WakeLineWait() override { RaiseWake(lineWake_); }
  void OwnerWatches() override;

  bool Gone() override;
  std::string Remark() override;
  std::vector<std::string> Notes() override;
  void Closing() override;
  void Release() override;

  // Starts the reader and, for RFC 2217, negotiates the options until the deadline or the stop;
  // false when the connection ended or the open was stopped meanwhile (failure says why).
  bool Start(SteadyClock::time_point deadline, const OpenStopFlag* stop, OpenFailure* failure);

 private:
  struct Asked {
    uint64_t asked = 0;     // questions sent
    uint64_t answered = 0;  // answers counted against them
    Bytes value;            // the last value asked
    Bytes answer;           // the last answer
    SteadyClock::time_point at;
    bool silent = false;    // once unanswered: no longer waited for
  };
  // What one piece from the server has to tell the engine once the lock is let go.
  struct LineNews {
    uint32_t errors = 0;
    bool arrived = false;
  };

  bool Telnet() const { return url_.scheme == NetworkScheme::kRfc2217; }
  bool CarriesSettingsLocked() const { return Telnet() && comPort_; }

  void ReaderLoop();
  int64_t Pump();
  void Tell(const LineNews& news);
  void DropHeldInput();
  void NoteTelnetOnRawLocked(const Bytes& data);
  void HandleCommandLocked(const tn::Command& command, Bytes& replies, LineNews& news);
  void HandleOptionLocked(uint8_t verb, uint8_t option, Bytes& replies);
  void HandleComPortLocked(const Bytes& payload, LineNews& news);
  void UpdateNvtLocked();
  void LostLocked(int error, const char* what);
  void NoteLocked(const std::string& text);
  void NoteOverdueLocked();
  void GiveUpLocked(Question question);
  bool SettledLocked() const;
  void EndNegotiationLocked();

  // Queues bytes behind whatever waits to go out and sends what the socket takes.
  void Send(const Bytes& wire);
  // Sends from the queue what the socket takes; false when the connection failed.
  bool FlushOutLocked();
  void QueueOutLocked(const uint8_t* bytes, size_t count);
  void Ask(Question question, uint8_t command, const Bytes& value, Bytes& wire);
  size_t TakeInputLocked(uint8_t* buffer, size_t count);
  SteadyClock::duration LineTimeLocked(uint32_t count) const;

  const DeviceUrl url_;
  const std::string endpoint_;
  const NetHandle socket_;
  const NetHandle readerWake_;  // ends the reader's wait: close, room in the input queue, output
  const NetHandle writeWake_;   // ends a wait of the write: abort, close, resume, loss
  const NetHandle arrivals_;    // raised on arrivals, for the owner's watch
  const NetHandle lineWake_;    // ends the wait for line events: events, loss, mask, close

  LineNotes* line_ = nullptr;
  std::unique_ptr<NativeThread> reader_;
  std::atomic<bool> stopReader_{false};

  tn::Decoder decoder_;  // the reader's alone

  std::mutex outMutex_;  // the queue of bytes to go out, and every send
  Bytes out_;
  SteadyClock::time_point outMovedAt_;  // when the queue last took its first byte or sent some

  // Whether the queue was empty after the write's last step: the writing thread's alone.
  bool outEmpty_ = true;

  mutable std::mutex mutex_;  // the rest
  std::condition_variable changed_;  // with mutex_: answers, loss, close
  bool closing_ = false;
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
  uint32_t writeStallMs_ = 0;  // the write time limit's constant: how long output may stand
  uint32_t inputLimit_ = kMinInputQueue;
  std::deque<uint8_t> input_;
  bool readerHeld_ = false;  // the reader waits for room in the input queue
  bool readSinceWrite_ = false;  // input was taken since the last write began
  size_t dropLeft_ = 0;  // bytes of the socket's that a purge left for the reader to drop
  uint8_t modem_ = 0;
  bool suspended_ = false;  // the server asked us to stop sending data
  SteadyClock::time_point lineFree_{};  // when the server's line has sent what the socket took
};

}  // namespace qencom::platform::network
