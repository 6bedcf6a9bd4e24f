// The serial device on Windows: "\\.\COM<n>" opened for overlapped I/O without sharing, each
// operation of the seam passed through to its namesake of the communications API.
//
// Wine's serial layer on a pseudo-terminal differs from Windows in a few answers; the three that
// are handled here cost nothing on Windows: a read that reaches its time limit with nothing may
// fail with ERROR_TIMEOUT (Windows succeeds with 0 bytes); a wait for line events that ends at
// once with no event although nobody changed the mask (Windows does not) is not repeated
// straight away, so that the receive worker does not spin; and a read of bytes already waiting,
// which Windows ends at once, may be reported pending and end a moment later, so the read waits
// for that itself (StartRead).
//
// A port is taken as gone at its first failure that is neither an abort nor a time limit; the
// trace names the call and its system error then.
#include "platform/SerialPort.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/DeviceUrl.h"
#include "platform/Files.h"
#include "platform/NetworkPort.h"
#include "platform/PortUse.h"
#include "platform/Trace.h"
#include "platform/win32/MessageWait.h"

namespace qencom::platform {
namespace {

constexpr uint32_t kInvalidNativeHandle = 0xFFFFFFFF;
constexpr DWORD kEmptyWaitPauseMs = 10;
constexpr DWORD kWaitingBytesReadMs = 500;  // a read of bytes already waiting has ended by then
constexpr std::chrono::milliseconds kCloseRetry{20};

static_assert(sizeof(DCB) == 28, "the line-settings record of the comm API");

// The DCB's flag bits form the 32-bit word that follows BaudRate.
uint32_t FlagWordOf(const DCB& dcb) {
  uint32_t flags;
  std::memcpy(&flags, reinterpret_cast<const uint8_t*>(&dcb) + offsetof(DCB, BaudRate) + 4,
              sizeof flags);
  return flags;
}

void SetFlagWord(DCB& dcb, uint32_t flags) {
  std::memcpy(reinterpret_cast<uint8_t*>(&dcb) + offsetof(DCB, BaudRate) + 4, &flags, sizeof flags);
}

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE handle, HANDLE readEvent, HANDLE writeEvent, HANDLE waitEvent)
      : handle_(handle) {
    read_.hEvent = readEvent;
    write_.hEvent = writeEvent;
    wait_.hEvent = waitEvent;
  }
  ~Win32SerialPort() override {
    Close();
    for (HANDLE event : {read_.hEvent, write_.hEvent, wait_.hEvent}) CloseHandle(event);
  }

  uint32_t NativeHandle() const override {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    return uses_.closed ? kInvalidNativeHandle
                        : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle_));
  }

  bool SetupQueues(uint32_t inQueue, uint32_t outQueue) override {
    PortUse use(uses_);
    return use && SetupComm(handle_, inQueue, outQueue);
  }

  bool GetState(LineSettings& settings) override {
    PortUse use(uses_);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!use || !GetCommState(handle_, &dcb)) return false;
    settings.baudRate = dcb.BaudRate;
    settings.flags = FlagWordOf(dcb);
    settings.xonLim = dcb.XonLim;
    settings.xoffLim = dcb.XoffLim;
    settings.byteSize = dcb.ByteSize;
    settings.parity = dcb.Parity;
    settings.stopBits = dcb.StopBits;
    settings.xonChar = static_cast<uint8_t>(dcb.XonChar);
    settings.xoffChar = static_cast<uint8_t>(dcb.XoffChar);
    return true;
  }

  // The members the record does not carry (error, end and event characters) stay as the port
  // has them.
  bool SetState(const LineSettings& settings) override {
    PortUse use(uses_);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!use || !GetCommState(handle_, &dcb)) return false;
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = settings.baudRate;
    SetFlagWord(dcb, settings.flags);
    dcb.XonLim = settings.xonLim;
    dcb.XoffLim = settings.xoffLim;
    dcb.ByteSize = settings.byteSize;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stopBits;
    dcb.XonChar = static_cast<char>(settings.xonChar);
    dcb.XoffChar = static_cast<char>(settings.xoffChar);
    return SetCommState(handle_, &dcb);
  }

  bool SetTimeouts(const Timeouts& timeouts) override {
    PortUse use(uses_);
    if (!use) return false;
    COMMTIMEOUTS limits{};
    GetCommTimeouts(handle_, &limits);  // every member is replaced below
    limits.ReadIntervalTimeout = timeouts.readInterval;
    limits.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
    limits.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
    limits.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
    limits.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
    return SetCommTimeouts(handle_, &limits);
  }

  bool SetEventMask(uint32_t mask) override {
    PortUse use(uses_);
    if (!use) return false;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      ++maskGeneration_;
    }
    return SetCommMask(handle_, mask);
  }

  bool WaitEvent(uint32_t& events) override {
    events = 0;
    PortUse use(uses_);
    if (!use) return true;
    uint32_t generation;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      generation = maskGeneration_;
    }
    DWORD mask = 0;
    // The event may still be set by a wait that ended at once; the result is waited for.
    ResetEvent(wait_.hEvent);
    bool ended = WaitCommEvent(handle_, &mask, &wait_) != 0;
    if (!ended) {
      if (GetLastError() != ERROR_IO_PENDING) return Refused("WaitCommEvent");
      WaitForSingleObject(wait_.hEvent, INFINITE);
      DWORD ignored = 0;
      ended = GetOverlappedResult(handle_, &wait_, &ignored, TRUE) != 0;
      if (!ended && GetLastError() != ERROR_OPERATION_ABORTED) return Refused("WaitCommEvent");
    }
    events = ended ? mask : 0;
    bool unasked;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      unasked = events == 0 && !uses_.closed && generation == maskGeneration_;
    }
    if (unasked) Sleep(kEmptyWaitPauseMs);
    return true;
  }

  // The aborts also cancel this port's pending read or write by name: Windows' purge has ended
  // them already, Wine's purge may leave them to their own time limits.
  bool Purge(uint32_t flags) override {
    PortUse use(uses_);
    if (!use) return false;
    const bool purged = PurgeComm(handle_, flags) != 0;
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if ((flags & kPurgeTxAbort) && writePending_) CancelIoEx(handle_, &write_);
    if ((flags & kPurgeRxAbort) && readPending_) CancelIoEx(handle_, &read_);
    return purged;
  }

  bool EscapeFunction(uint32_t function) override {
    PortUse use(uses_);
    return use && EscapeCommFunction(handle_, function);
  }

  bool GetModemStatus(uint32_t& status) override {
    status = 0;
    PortUse use(uses_);
    DWORD lines = 0;
    if (!use || !GetCommModemStatus(handle_, &lines)) return false;
    status = lines;
    return true;
  }

  bool ClearError(uint32_t& errors, uint32_t& inQueue) override {
    errors = 0;
    inQueue = 0;
    PortUse use(uses_);
    if (!use) return false;
    DWORD bits = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &bits, &status)) return Refused("ClearCommError");
    std::lock_guard<std::mutex> lock(uses_.mutex);
    errors = bits | heldErrors_;
    heldErrors_ = 0;
    inQueue = status.cbInQue;
    return true;
  }

  // The error bits read on the way are kept for the next ClearError.
  uint32_t OutputQueued() override {
    PortUse use(uses_);
    if (!use) return 0;
    DWORD bits = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &bits, &status)) return 0;
    std::lock_guard<std::mutex> lock(uses_.mutex);
    heldErrors_ |= bits;
    return status.cbOutQue;
  }

  // With bytes waiting the read asks for no more than those: Windows returns them at once under
  // the time limits the component sets, and Wine, which would wait for the whole count, does too.
  // Wine may report such a read pending all the same and end it a moment later, when nothing
  // would wake the owner's wait for messages: so its end is waited for here. The error bits read
  // on the way are kept for the next ClearError.
  IoStatus StartRead(void* buffer, uint32_t count, uint32_t& done) override {
    done = 0;
    PortUse use(uses_);
    if (!use) return IoStatus::Failed;
    DWORD bits = 0;
    COMSTAT status{};
    const bool bytesWaiting = ClearCommError(handle_, &bits, &status) && status.cbInQue > 0;
    if (bytesWaiting) count = std::min<uint32_t>(count, status.cbInQue);
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      heldErrors_ |= bits;
    }
    ResetEvent(read_.hEvent);
    const DWORD error =
        ReadFile(handle_, buffer, count, nullptr, &read_) ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_TIMEOUT) return IoStatus::Done;  // Wine: the time limit, nothing received
    const IoStatus started = Started("ReadFile", error, read_, readPending_, done);
    if (started == IoStatus::Pending && bytesWaiting &&
        WaitForSingleObject(read_.hEvent, kWaitingBytesReadMs) == WAIT_OBJECT_0)
      return Ended("ReadFile", read_, readPending_, false, done);
    return started;
  }

  IoStatus ReadResult(uint32_t& done) override {
    done = 0;
    PortUse use(uses_);
    if (!use) return IoStatus::Failed;
    return Ended("ReadFile", read_, readPending_, false, done);
  }

  // A driver need not report the characters that a pending read took as a line event, and Wine
  // does not, so the receive worker's notification may never come: the read's own event, which
  // its end sets, wakes the owner too.
  bool WaitForReadOrMessages(uint32_t milliseconds) override {
    bool pending;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      pending = readPending_ && !uses_.closed;
    }
    return WaitForMessagesOrEvent(pending ? read_.hEvent : nullptr, milliseconds);
  }

  IoStatus StartWrite(const void* data, uint32_t count, uint32_t& done) override {
    done = 0;
    PortUse use(uses_);
    if (!use) return IoStatus::Failed;
    ResetEvent(write_.hEvent);
    const DWORD error =
        WriteFile(handle_, data, count, nullptr, &write_) ? ERROR_SUCCESS : GetLastError();
    return Started("WriteFile", error, write_, writePending_, done);
  }

  IoStatus WaitWrite(uint32_t& done) override {
    done = 0;
    PortUse use(uses_);
    if (!use) return IoStatus::Failed;
    WaitForSingleObject(write_.hEvent, INFINITE);
    return Ended("WriteFile", write_, writePending_, true, done);
  }

  bool DeviceLost() override {
    uint32_t errors, waiting;
    ClearError(errors, waiting);  // a device that went away refuses even this
    std::lock_guard<std::mutex> lock(uses_.mutex);
    return gone_ && !uses_.closed;
  }

  // Ends whatever waits on the port, waits for the reads and writes to let go of their buffers,
  // and only then releases the handle.
  void Close() override {
    bool readPending, writePending;
    {
      std::unique_lock<std::mutex> lock(uses_.mutex);
      if (uses_.closed) return;
      uses_.closed = true;
      // Repeated while an operation is under way: a wait for line events that was only being
      // started when the first cancel came must be ended too.
      while (uses_.busy != 0) {
        SetCommMask(handle_, 0);
        CancelIoEx(handle_, nullptr);
        uses_.idle.wait_for(lock, kCloseRetry);
      }
      readPending = readPending_;
      writePending = writePending_;
    }
    DWORD ignored = 0;
    if (readPending) GetOverlappedResult(handle_, &read_, &ignored, TRUE);
    if (writePending) GetOverlappedResult(handle_, &write_, &ignored, TRUE);
    CloseHandle(handle_);
  }

 private:
  // How a read or a write started (error: what its call reported). One that ended at once
  // reports its count through the overlapped record too; a pending one is marked as such for
  // the purge and the close. The caller holds a use of the port.
  IoStatus Started(const char* call, DWORD error, OVERLAPPED& record, bool& pending,
                   uint32_t& done) {
    if (error == ERROR_SUCCESS) {
      DWORD moved = 0;
      GetOverlappedResult(handle_, &record, &moved, FALSE);
      done = moved;
      return IoStatus::Done;
    }
    if (error != ERROR_IO_PENDING) return Failure(call, error);
    std::lock_guard<std::mutex> lock(uses_.mutex);
    pending = true;
    return IoStatus::Pending;
  }

  // The state of a pending read or write, waited for when wait is set: Done also when its time
  // limit ended it; done holds the bytes moved either way. The caller holds a use of the port.
  IoStatus Ended(const char* call, OVERLAPPED& record, bool& pending, bool wait, uint32_t& done) {
    DWORD moved = 0;
    const bool finished = GetOverlappedResult(handle_, &record, &moved, wait) != 0;
    const DWORD error = finished ? ERROR_SUCCESS : GetLastError();
    done = moved;
    if (!finished && error == ERROR_IO_INCOMPLETE) return IoStatus::Pending;
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      pending = false;
    }
    if (finished || error == ERROR_TIMEOUT) return IoStatus::Done;
    return Failure(call, error);
  }

  // A failure other than an abort or a time limit means the device is in trouble.
  IoStatus Failure(const char* call, DWORD error) {
    if (error != ERROR_OPERATION_ABORTED) MarkGone(call, error);
    return IoStatus::Failed;
  }
  // The call that failed just now, with its system error.
  bool Refused(const char* call) {
    MarkGone(call, GetLastError());
    return false;
  }
  void MarkGone(const char* call, DWORD error) {
    {
      std::lock_guard<std::mutex> lock(uses_.mutex);
      if (gone_) return;
      gone_ = true;
    }
    DebugOutput(std::string("serial port taken as gone: ") + call + " failed with error " +
                std::to_string(error));
  }

  const HANDLE handle_;
  OVERLAPPED read_{};
  OVERLAPPED write_{};
  OVERLAPPED wait_{};

  mutable PortUses uses_;
  bool gone_ = false;
  bool readPending_ = false;
  bool writePending_ = false;
  uint32_t maskGeneration_ = 0;
  uint32_t heldErrors_ = 0;
};

}  // namespace

namespace {

void Describe(DWORD error, OpenFailure* failure) {
  if (failure == nullptr) return;
  failure->systemError = static_cast<int32_t>(error);
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  failure->text.assign(text, length);
  while (!failure->text.empty() && (failure->text.back() == '\n' || failure->text.back() == '\r' ||
                                    failure->text.back() == ' '))
    failure->text.pop_back();
}

}  // namespace

// A COM port is the system's own, passed through; a network device is the port engine's over
// Winsock. A COM port's open does not wait: there is nothing for the stop flag to break off.
SerialPortRef OpenDeviceSerialPort(int32_t portNo, OpenFailure* failure,
                                   const OpenStopFlag* stop) {
  const std::string name = SerialDeviceName(portNo);
  if (IsNetworkDevice(name)) return OpenNetworkPort(name, failure, stop);
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Describe(GetLastError(), failure);
    return nullptr;
  }
  HANDLE events[3];
  for (HANDLE& event : events) event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!events[0] || !events[1] || !events[2]) {
    Describe(GetLastError(), failure);
    for (HANDLE event : events)
      if (event) CloseHandle(event);
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_shared<Win32SerialPort>(handle, events[0], events[1], events[2]);
}

}  // namespace qencom::platform
