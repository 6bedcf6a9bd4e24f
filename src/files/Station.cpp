#include "files/Station.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Trace.h"

namespace qencom::files {
namespace {

constexpr uint8_t kDisconnect[] = {0x10, 0x04};  // DLE EOT
// A second disconnect right behind the first stands in for the later repetitions of a full
// close: one damaged disconnect still ends the remote station's wait.
constexpr int kDisconnectsAtOnce = 2;
inline constexpr char kDialPrefix[] = "ATDT";
inline constexpr char kDialCommandStart[] = "AT";
inline constexpr char kResetCommand[] = "ATZ";  // what InitModem sends first
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// How often the abort flag is set again once the limit has run out: the shortest a wait of the
// library takes to notice.
constexpr auto kResetInterval = std::chrono::milliseconds(20);
// A remote station discards a disconnect that reaches it at the wrong moment: a receiver
// drops what arrives right behind a frame it takes (our last frame, unanswered when the
// transfer was broken off), a sender drops what arrives during the pause of its recovery step
// (500 ms, before a retry). The second disconnect comes after the first has left the port and
// after longer than either moment lasts, so the remote station hears one of the two.
constexpr auto kSecondDisconnectAfter = std::chrono::milliseconds(600);
// How long the first may take to leave: the frame queued before it on a slow line.
constexpr auto kLeaveLimit = std::chrono::seconds(5);
constexpr auto kLeaveTurn = std::chrono::milliseconds(10);

std::string Seconds(std::chrono::milliseconds span) {
  const auto ms = span.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The modem's phases, each named in its failure: the reset, the initialisation, the dial and
// the wait for a call. A phase that hears nothing within its time is the modem's silence,
// whichever it was, so that an empty line ends alike however the modem was asked for.
enum class ModemStep { kNone, kInit, kDial, kAnswer };

Failure ModemFailure(const Settings& settings, ModemStep step, const std::string& device,
                     int32_t result) {
  const std::string seconds = std::to_string(settings.modemSeconds) + " s";
  const bool silent = result == QEN_TIMEOUT || result == QEN_MODEM_SILENT;
  std::string text;
  switch (step) {
    case ModemStep::kInit:
      text = (silent ? "the modem on " + device + " did not answer the initialisation "
                     : "the modem on " + device + " refused the initialisation ") +
             settings.init;
      break;
    case ModemStep::kDial:
      if (silent)
        text = "no answer to dialling " + settings.dial + " on " + device + " within " + seconds;
      else if (result == QEN_NO_CARRIER)
        text = "no carrier after dialling " + settings.dial + " on " + device;
      else
        text = "dialling " + settings.dial + " on " + device + " failed";
      break;
    case ModemStep::kAnswer:
      text = silent ? "no call on " + device + " within " + seconds
                    : "waiting for a call on " + device + " failed";
      break;
    case ModemStep::kNone:
      text = "the modem on " + device + " failed";
      break;
  }
  // A dial or a wait for a call that heard nothing has no command the modem left unanswered:
  // the text says what was waited for, not the result's.
  if (silent && step != ModemStep::kInit) return Failure{QEN_MODEM_SILENT, text};
  return ResultFailure(text, silent ? QEN_MODEM_SILENT : result);
}

template <size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

Failure ResultFailure(const std::string& what, int32_t result) {
  return {result,
          what + " (result " + std::to_string(result) + ": " + qencom_result_text(result) + ")"};
}

Failure FileFailure(const std::string& text, const std::string& path, int systemError,
                    int32_t hint) {
  return {QEN_FILE_ERROR, text, hint, path, systemError};
}

void Settings::Note(int32_t kind, const std::string& text) const {
  Trace("note: " + text);
  if (note != nullptr) note(context, kind, text.c_str());
}

void Settings::Trace(const std::string& text) const {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  platform::DebugOutput("files port " + std::to_string(port) + " +" + seconds + " s: " + text);
}

namespace {
// A plain pointer: nothing to destroy when the thread ends.
thread_local const Settings* tCurrent = nullptr;

void TraceEnd(int32_t port, const std::string& text) {
  if (tCurrent != nullptr && tCurrent->port == port) tCurrent->Trace(text);
}
}  // namespace

CurrentCall::CurrentCall(const Settings& settings) : outer_(tCurrent) {
  tCurrent = &settings;
}

CurrentCall::~CurrentCall() {
  tCurrent = outer_;
}

std::string ResultWords(int32_t result) {
  return "result " + std::to_string(result) + ": " + qencom_result_text(result);
}

void TraceRetries(const Settings& settings, uint64_t block, const std::string& name) {
  const int32_t retries = qencom_block_retries(settings.port);
  if (retries == 0) return;
  settings.Trace("block " + std::to_string(block) + " of " + name + " took " +
                 std::to_string(retries) + (retries == 1 ? " retry" : " retries") +
                 ", the last for " + ResultWords(qencom_block_retry_cause(settings.port)));
}

Progress::Progress(const Settings& settings, int32_t index, bool sending, const std::string& name,
                   const std::string& path, uint64_t bytes, uint64_t blocks, int32_t blockSize)
    : settings_(settings), started_(Clock::now()) {
  state_.size = static_cast<int32_t>(sizeof state_);
  state_.file_index = index;
  state_.sending = sending ? 1 : 0;
  CopyText(name, state_.name);
  CopyText(path, state_.path);
  state_.bytes_expected = bytes;
  state_.blocks_expected = blocks;
  state_.block_size = blockSize;
  Send();
}

void Progress::Advance(uint64_t bytes, uint64_t blocks, int32_t retries) {
  state_.bytes_done = bytes;
  state_.blocks_done = blocks;
  state_.retries = retries;
  if (Clock::now() - sent_ >= kProgressInterval) Send();
}

void Progress::Done(const std::string& path, const std::string& digest) {
  CopyText(path, state_.path);
  CopyText(digest, state_.sha256);
  state_.done = 1;
  Send();
}

double Progress::Seconds() const {
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

void Progress::Send() {
  sent_ = Clock::now();
  state_.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sent_ - started_).count());
  if (settings_.progress != nullptr) settings_.progress(settings_.context, &state_);
}

Deadline::Deadline(int32_t port, std::optional<std::chrono::milliseconds> limit)
    : port_(port), limit_(limit) {
  if (!limit_) return;
  due_ = Clock::now() + *limit_;
  thread_ = std::thread([this] { Watch(); });
}

Deadline::~Deadline() {
  Disarm();
  if (thread_.joinable()) thread_.join();
}

void Deadline::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (changed_.wait_until(lock, due_, [this] { return stopped_; })) return;
  expired_ = true;
  while (!stopped_) {
    QenGetPutAbort(port_, 1);
    changed_.wait_for(lock, kResetInterval, [this] { return stopped_; });
  }
}

void Deadline::StopTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!limit_ || expired_) return;
  if (Clock::now() >= due_) {
    expired_ = true;  // the watch sets the flag in a moment
    return;
  }
  stopped_ = true;
  changed_.notify_all();
}

bool Deadline::Expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

void Deadline::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::string DeviceOf(int32_t port) {
  qencom_port_status_t status{};
  if (qencom_port_status(port, &status) != QEN_OK) return "port " + std::to_string(port);
  return status.device;
}

void TakeAbort(const Settings& settings, Deadline& deadline) {
  deadline.Disarm();
  settings.Note(QENCOM_NOTE_ENDING, "interrupted: ending the link on " + DeviceOf(settings.port));
}

bool AbortRequested(int32_t port) {
  return IsOpen(port) == 1 && QenGetPutAbort(port, -1) != 0;
}

std::string PortRemark(int32_t port) {
  qencom_port_status_t status{};
  if (qencom_port_status(port, &status) != QEN_OK || status.error_text[0] == '\0') return {};
  return std::string(" (") + status.error_text + ")";
}

Outcome OpenWithin(const Settings& settings, int32_t blockSize, const Deadline& deadline,
                   const std::string& waitingFor) {
  Outcome failure = OpenStation(settings, blockSize);
  if (!failure) return failure;
  const bool expired = deadline.Expired() && deadline.Limit();
  if (!expired && QenGetPutAbort(settings.port, -1) != 1) return failure;
  // The limit or the host's abort broke the open off, as either ends any other wait.
  Failure why = AbortFailure(waitingFor + " on " + DeviceOf(settings.port), deadline);
  if (expired) why.text += PortRemark(settings.port);
  return why;
}

Failure AbortFailure(const std::string& waitingFor, const Deadline& deadline) {
  if (deadline.Expired() && deadline.Limit())
    return {QEN_TIMEOUT, "no " + waitingFor + " within " + Seconds(*deadline.Limit())};
  return {QEN_ABORTED, "interrupted"};
}

namespace {

// Resets, initialises, dials or answers the modem as settings ask, with a note while it
// waits for a connection or a call.
Outcome PrepareModem(const Settings& settings, const std::string& device) {
  const int32_t port = settings.port;
  if (!settings.init.empty()) {
    // The reset goes first on its own, so that a modem that does not answer at all is told from
    // one that refuses a command of the initialisation.
    if (const int32_t reset = InitModem(port, nullptr); reset != QEN_OK) {
      if (reset == QEN_ABORTED) return Failure{QEN_ABORTED, "interrupted"};
      const bool silent = reset == QEN_MODEM_SILENT || reset == QEN_TIMEOUT;
      return ResultFailure("the modem on " + device + (silent ? " did not answer " : " refused ") +
                               kResetCommand,
                           silent ? QEN_MODEM_SILENT : reset);
    }
  }
  int32_t modem = QEN_OK;
  ModemStep step = ModemStep::kNone;
  // Each phase its own call, so that a failure is the phase's.
  if (!settings.init.empty()) {
    step = ModemStep::kInit;
    modem = InitModem(port, settings.init.c_str());
  }
  if (modem == QEN_OK && !settings.dial.empty()) {
    const std::string command = settings.dial.rfind(kDialCommandStart, 0) == 0
                                    ? settings.dial
                                    : std::string(kDialPrefix) + settings.dial;
    step = ModemStep::kDial;
    settings.Note(QENCOM_NOTE_WAITING, "dialling " + settings.dial + " on " + device +
                                           ": waiting up to " +
                                           std::to_string(settings.modemSeconds) +
                                           " s for the modem to connect");
    modem = QenOnline(port, command.c_str(), settings.modemSeconds, nullptr);
  }
  if (modem == QEN_OK && settings.answer) {
    step = ModemStep::kAnswer;
    settings.Note(QENCOM_NOTE_WAITING, "waiting up to " + std::to_string(settings.modemSeconds) +
                                           " s for a call on " + device +
                                           " (answered at the seventh ring)");
    modem = QenConnect(port, settings.modemSeconds);
  }
  if (modem == QEN_ABORTED) return Failure{QEN_ABORTED, "interrupted"};
  if (modem != QEN_OK) return ModemFailure(settings, step, device, modem);
  return std::nullopt;
}

}  // namespace

Outcome OpenStation(const Settings& settings, int32_t blockSize) {
  const int32_t port = settings.port;
  const int32_t opened = QenOpen(port, settings.rate, blockSize, settings.noFlow ? 1 : 0);
  if (opened != QEN_OK) return ResultFailure("cannot open port " + std::to_string(port), opened);
  qencom_set_numbered(port, settings.numbered ? 1 : 0);
  qencom_port_status_t status{};
  qencom_port_status(port, &status);
  settings.Trace(std::string(status.open == 1 ? "opened " : "cannot open ") + status.device +
                 " at " + std::to_string(settings.rate) + " bit/s, blocks of " +
                 std::to_string(blockSize) + (settings.noFlow ? ", no flow control" : ""));
  if (status.open != 1) {
    QenPortClose(port);
    std::string message = std::string("cannot open ") + status.device;
    message += status.error_text[0] != '\0' ? std::string(": ") + status.error_text
                                            : std::string(": the port could not be set up");
    return Failure{QEN_PORT_ERROR, message, QENCOM_HINT_DEVICE};
  }
  if (auto failure = PrepareModem(settings, status.device)) {
    if (failure->result == QEN_ABORTED)
      settings.Note(QENCOM_NOTE_ENDING, "interrupted: ending the link on " + DeviceOf(port));
    CloseQuietly(port);
    if (failure->result == QEN_ABORTED) return Failure{QEN_ABORTED, "interrupted"};
    return failure;
  }
  return std::nullopt;
}

// Ends a transfer that this side breaks off, in either direction. The abort that ended the
// wait is cleared first, so that the close (a modem's hang-up among it) runs in full; the close
// skips the end sequences and the pause, and lets the second disconnect leave the port first.
void BreakOff(int32_t port) {
  TraceEnd(port, "breaking off: the disconnect, again after 0.6 s, then the close without end "
                 "sequences");
  QenGetPutAbort(port, 0);
  SendBlock(port, kDisconnect, sizeof kDisconnect, 0);
  const auto until = std::chrono::steady_clock::now() + kLeaveLimit;
  while (GetTransLength(port) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kLeaveTurn);
  std::this_thread::sleep_for(kSecondDisconnectAfter);
  SendBlock(port, kDisconnect, sizeof kDisconnect, 0);
  QenAbort(port, QEN_ABORTED);
  TraceEnd(port, "closed: " + ResultWords(QenClose(port)));
}

void EndAsReceiver(int32_t port) {
  BreakOff(port);
}

void EndAtOnce(int32_t port) {
  TraceEnd(port, "ending at once: the disconnect twice, then the close without end sequences");
  for (int i = 0; i < kDisconnectsAtOnce; ++i) SendBlock(port, kDisconnect, sizeof kDisconnect, 0);
  CloseQuietly(port);
}

void EndAsSender(int32_t port) {
  BreakOff(port);
}

void CloseQuietly(int32_t port) {
  QenAbort(port, QEN_ABORTED);
  TraceEnd(port, "closed without end sequences (the remote station has ended): " +
                     ResultWords(QenClose(port)));
}

}  // namespace qencom::files
