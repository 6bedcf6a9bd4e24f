// The serial port component: one communications port, its line settings, a transmit worker
// and a receive worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/Messages.h"
#include "platform/SerialPort.h"

namespace qencom {

// What an operation of the component came to: done, with the bytes it moved where it moves
// bytes (a write: every byte handed over; a read: those read, 0 for none before its time limit
// or an abort), or the component's text for what failed. A failed open leaves the port closed,
// a failed setting the port's previous settings, a failed write the bytes after the failed
// request unsent, a failed read nothing read.
class CommResult {
 public:
  constexpr CommResult() = default;
  static constexpr CommResult Done(int32_t Bytes) { return CommResult(nullptr, Bytes); }
  static constexpr CommResult Failed(const char* Why) { return CommResult(Why, 0); }
  constexpr bool Ok() const { return FFailure == nullptr; }
  constexpr const char* Failure() const { return FFailure == nullptr ? "" : FFailure; }
  constexpr int32_t Bytes() const { return FBytes; }

 private:
  constexpr CommResult(const char* Why, int32_t Bytes) : FFailure(Why), FBytes(Bytes) {}
  const char* FFailure = nullptr;
  int32_t FBytes = 0;
};

enum TCommParityBits : uint8_t { cpbNone = 0, cpbOdd = 1, cpbEven = 2 };
enum TCommStopBits : uint8_t { csb1 = 0, csb1p5 = 1, csb2 = 2 };
enum TCommFlowCtrls : uint8_t {
  cfcRtsCts = 0,
  cfcDtrDsr = 1,
  cfcXonXoff = 2,
  cfcHalfHigh = 3,
  cfcHalfLow = 4,
  cfcNone = 5
};

class TCustomCommX;
using TCommReceiveEvent = std::function<void(TCustomCommX* Sender, int32_t ReceiveSize)>;
using TCommBreakEvent = std::function<void(TCustomCommX* Sender)>;
using TCommErrEvent = std::function<void(TCustomCommX* Sender, int32_t ErrorState)>;

class TCommTransThread;
class TCommReceiveThread;
struct TCommTransState;

class TCustomCommX {
 public:
  static constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;

  TCustomCommX();
  virtual ~TCustomCommX();
  TCustomCommX(const TCustomCommX&) = delete;
  TCustomCommX& operator=(const TCustomCommX&) = delete;

  // Opening and closing.
  [[nodiscard]] CommResult Open();
  void Close();
  bool IsOpen() const;

  // Transmit path. TransData copies the bytes into write requests of at most BufLenTrans bytes
  // each and hands them over in order. While the transmit worker holds none and no purge runs
  // (and RTS is not turned around each write), the calling thread starts the write itself,
  // never waiting: what the driver takes at once is done, a write still pending goes on to the
  // worker, which waits for it within the write time limit, and later requests queue behind it.
  virtual CommResult TransData(const void* Data, int32_t Count);
  CommResult TransChar(uint8_t Value);
  void PurgeTrans();
  // The bytes of the requests that the transmit path has not finished: those queued for the
  // worker or being written by it, a pending write started by the calling thread among them.
  // The bytes of a write that the driver finished at once are not counted; TransQueued adds
  // what the driver still holds.
  int32_t TransLength();
  // Milliseconds until everything handed to TransData can have left the port, 0 once it has
  // (and while the port is closed): the later of the line time at the bit rate of the bytes
  // handed over since the remote station last answered, counted on from when each was handed
  // over, and the line time of what the transmit queue and the driver still hold. The first
  // bound is for the devices whose queue empties before the line does (a pty, a USB adapter's
  // own buffer), the second for a line held up by flow control.
  uint32_t TransTimeLeft();
  // The same for a caller that has just read TransQueued.
  uint32_t TransTimeLeft(int64_t Queued);
  // The remote station has answered: what was handed over before has left the line, however
  // much sooner than its line time (a pty, a USB adapter, which ignore the bit rate), so none of
  // it counts in TransTimeLeft any more.
  void OutputAnswered();
  // The bytes that the transmit queue and the driver still hold for the line.
  int64_t TransQueued();

  // Receive path. The bytes of the component's read-ahead come first: ReceiveData returns them
  // before what the port holds, ReceiveLength counts them, PurgeReceive drops them. A read
  // fails on a closed port, without a buffer, while another read waits, or when the port fails.
  virtual CommResult ReceiveData(void* Buffer, int32_t Count);
  int32_t ReceiveLength();
  // Whether a byte waits (ReceiveLength at least 1), without counting them. BeforeSleep: the
  // caller sleeps in its message wait next if none does, and the port may answer from what it
  // knows where that wait ends at once on what is there.
  bool InputWaits(bool BeforeSleep);
  void PurgeReceive();
  // The link's readers take one byte at a time from the read-ahead, which a single ReceiveData
  // fills with everything waiting whenever it has run dry. Done with 1 byte and the byte, else
  // what that ReceiveData gave: done with none, or failed.
  CommResult ReceiveByte(uint8_t& Byte);
  // Bytes in the read-ahead: the readers take them without asking the port.
  int32_t ReadAheadLength() const { return FReadAheadEnd - FReadAheadNext; }
  // Moves up to Count bytes of the read-ahead to Buffer, never reading the port; returns how
  // many. The frame receiver takes a frame's data so, rather than byte by byte.
  int32_t TakeReadAhead(uint8_t* Buffer, int32_t Count);
  // The reader needs Count more bytes before it can act on any (the rest of a frame's data).
  // Where the line has been delivering at its bit rate they cannot all be there before their
  // line time, so the owner's wait is not woken for the batches before then; on a line that
  // delivers faster, or where the owner does not watch the device, nothing changes.
  void ExpectBytes(int32_t Count);
  // The milliseconds that Count bytes take on the line at the port's bit rate.
  uint32_t LineTimeMs(int32_t Count) const;
  // How many bytes the purges of the output discarded before they had left the line, since the
  // last call; at least what a frame on its way lost of its end.
  int32_t TakeCutBytes();

  // Line control and status.
  void SetRts(uint8_t Value);
  void SetDtr(uint8_t Value);
  bool IsCts();
  bool IsDsr();
  bool IsRlsd();
  bool TestModemStatus(uint32_t Mask);
  // True while the port is open on a device that has gone away (a pty whose other side closed,
  // a USB adapter pulled): reads and writes fail until Close. False while closed.
  bool PortLost();
  // PortLost as the look at the input just made (ReceiveLength, InputWaits) found it.
  bool PortFoundLost();

  // Properties; while the port is open each setter applies its value and says whether the port
  // took it. A closed component only keeps the value, for the next Open.
  uint32_t Handle() const;
  int32_t PortNo() const;
  CommResult SetPortNo(int32_t Value);
  int32_t BitRate() const;
  CommResult SetBitRate(int32_t Value);
  int32_t CharSize() const;
  CommResult SetCharSize(int32_t Value);
  TCommParityBits ParityBit() const;
  CommResult SetParityBit(TCommParityBits Value);
  TCommStopBits StopBit() const;
  CommResult SetStopBit(TCommStopBits Value);
  TCommFlowCtrls FlowCtrl() const;
  CommResult SetFlowCtrl(TCommFlowCtrls Value);
  int32_t TimeOutTrans() const;
  CommResult SetTimeOutTrans(int32_t Value);
  int32_t TimeOutReceive() const;
  CommResult SetTimeOutReceive(int32_t Value);
  uint8_t XonChar() const;
  CommResult SetXonChar(uint8_t Value);
  uint8_t XoffChar() const;
  CommResult SetXoffChar(uint8_t Value);
  int32_t BufLenTrans() const;
  CommResult SetBufLenTrans(int32_t Value);
  int32_t BufLenReceive() const;
  CommResult SetBufLenReceive(int32_t Value);

  // A flag that, once 1, ends a read waiting in ReceiveData with the bytes it has so far: the
  // link's abort flag, which any thread may set. Unset, a read runs until its time limit.
  void WatchAbortFlag(const std::atomic<uint8_t>* Flag) { FAbortFlag = Flag; }
  // What the open port found out about its far end (SerialPort::Remark); empty when closed.
  std::string PortRemark() const { return IsOpen() ? FPort->Remark() : std::string(); }

  bool JetEye = false;
  TCommReceiveEvent OnReceive;
  TCommBreakEvent OnBreak;
  TCommErrEvent OnError;

 private:
  intptr_t WindowProc(const platform::WindowMessage& Message);
  void TakeOwnArrival();
  void DoReceive();
  void DoBreak();
  void DoError(int32_t ErrorState);
  // The settings of a port just opened, then its workers.
  CommResult Configure();
  CommResult StartWorkers();
  CommResult ApplyTimeouts();
  CommResult ApplyBufferSizes();
  void ApplyJetEye();
  CommResult SendDcb(const char* Failure);
  // Sets a field of the open port's line settings and applies them; a value the port has no
  // code for, or a closed port, leaves the settings as they are.
  template <class Field>
  CommResult ApplyLineSetting(Field& Setting, std::type_identity_t<std::optional<Field>> Value,
                              const char* Failure);
  // Whether the chunk just counted may be written by the calling thread itself.
  bool MayWriteDirectly() const;
  // Starts the write of Count bytes of Copy; a write still pending goes on to the worker with
  // the copy, else the copy is released. True: the copy is no longer the caller's.
  bool WriteDirectly(uint8_t* Copy, int32_t Count);
  void SendEscape(uint32_t Function);
  void ReportLineErrors(const platform::SerialPortRef& Port);
  CommResult ReadPort(void* Buffer, int32_t Count);
  void DropReadAhead();
  void NoteRefill(int32_t Count);
  // The line time of Count characters at the bit rate, in microseconds.
  int64_t LineTimeUs(int64_t Count) const;

  platform::WindowHandle FWindow;
  std::shared_ptr<TCommTransThread> FTransThread;
  std::shared_ptr<TCommReceiveThread> FReceiveThread;
  // FWriteLock, FCountLock, FTransBytes and FTransCount, shared with the transmit worker so that
  // a worker still draining after Close never reaches into a released component.
  std::shared_ptr<TCommTransState> FTransState;
  int32_t FCutBytes = 0;          // discarded by purges before they left; taken by TakeCutBytes
  bool FPurging = false;          // PurgeTrans is waiting for the worker to drop its requests
  platform::SerialPortRef FPort;  // the open port; empty while closed
  uint32_t FHandle = kInvalidHandle;
  int32_t FPortNo = 1;
  int32_t FBitRate = 9600;
  int32_t FCharSize = 8;
  TCommParityBits FParityBit = cpbNone;
  TCommStopBits FStopBit = csb1;
  TCommFlowCtrls FFlowCtrl = cfcRtsCts;
  int32_t FTimeOutTrans = 3000;
  int32_t FTimeOutReceive = 3000;
  uint8_t FXonChar = 17;
  uint8_t FXoffChar = 19;
  int32_t FBufLenTrans = 2048;
  int32_t FBufLenReceive = 2048;
  platform::LineSettings FDcb;
  bool FReading = false;  // a ReceiveData is waiting for its read
  const std::atomic<uint8_t>* FAbortFlag = nullptr;
  std::unique_ptr<uint8_t[]> FReadAhead;
  int32_t FReadAheadNext = 0;  // the next byte to take
  int32_t FReadAheadEnd = 0;   // one past the last byte read ahead
  // When the read-ahead was last filled, and whether that refill's bytes took about their line
  // time since the one before (the line is paced at its bit rate).
  std::chrono::steady_clock::time_point FLastRefill{};
  bool FLinePaced = false;
  // The bytes the reader last said it needed (0: none) and when the last of them is due.
  int32_t FExpectedLeft = 0;
  std::chrono::steady_clock::time_point FExpectedDue{};
  // When the last byte handed to TransData can have left, if the line took each at its bit rate
  // from the last answer on. A purge leaves it: on a pty the bytes already went on, and a wait it
  // lengthens stays bounded by the purged bytes' line time.
  std::chrono::steady_clock::time_point FLineFree{};
};

class TCommX : public TCustomCommX {
 public:
  TCommX() = default;
};

// Why the last open of port PortNo failed, kept until an open of that port succeeds (then
// systemError 0 and no text), also after the component that tried has been released, so that
// a host can be told why its port is not open.
platform::OpenFailure LastOpenFailure(int32_t PortNo);

}  // namespace qencom
