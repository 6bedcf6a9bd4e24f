#include "files/Station.h"

#include <algorithm>
#include <cstring>

namespace qencom::files {
namespace {

constexpr uint8_t kDisconnect[] = {0x10, 0x04};  // DLE EOT
// A second disconnect right behind the first stands in for the later repetitions of a full
// close: one damaged disconnect still ends the remote station's wait.
constexpr int kDisconnectsAtOnce = 2;
inline constexpr char kDialPrefix[] = "ATDT";
inline constexpr char kDialCommandStart[] = "AT";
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

Failure FileFailure(const std::string& text, int32_t hint) {
  return {QEN_FILE_ERROR, text, hint};
}

void Settings::Note(int32_t kind, const std::string& text) const {
  if (note != nullptr) note(context, kind, text.c_str());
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

Failure AbortFailure(const std::string& waitingFor, const Deadline& deadline) {
  if (deadline.Expired() && deadline.Limit())
    return {QEN_TIMEOUT, "no " + waitingFor + " within " + Seconds(*deadline.Limit())};
  return {QEN_ABORTED, "interrupted"};
}

Outcome OpenStation(const Settings& settings, int32_t blockSize) {
  const int32_t port = settings.port;
  const int32_t opened = QenOpen(port, settings.rate, blockSize, settings.noFlow ? 1 : 0);
  if (opened != QEN_OK) return ResultFailure("cannot open port " + std::to_string(port), opened);
  qencom_port_status_t status{};
  qencom_port_status(port, &status);
  if (status.open != 1) {
    QenPortClose(port);
    std::string message = std::string("cannot open ") + status.device;
    message += status.error_text[0] != '\0' ? std::string(": ") + status.error_text
                                            : std::string(": the port could not be set up");
    return Failure{QEN_PORT_ERROR, message, QENCOM_HINT_DEVICE};
  }
  int32_t modem = QEN_OK;
  std::string step;
  const char* init = settings.init.empty() ? nullptr : settings.init.c_str();
  if (!settings.dial.empty()) {
    const std::string command = settings.dial.rfind(kDialCommandStart, 0) == 0
                                    ? settings.dial
                                    : std::string(kDialPrefix) + settings.dial;
    step = "dialling " + settings.dial;
    modem = QenOnline(port, command.c_str(), settings.modemSeconds, init);
  } else if (init != nullptr) {
    step = "initialising the modem";
    modem = InitModem(port, init);
  }
  if (modem == QEN_OK && settings.answer) {
    step = "waiting for a call";
    modem = QenConnect(port, settings.modemSeconds);
  }
  if (modem != QEN_OK) {
    if (modem == QEN_ABORTED)
      settings.Note(QENCOM_NOTE_ENDING, "interrupted: ending the link on " + DeviceOf(port));
    CloseQuietly(port);
    if (modem == QEN_ABORTED) return Failure{QEN_ABORTED, "interrupted"};
    return ResultFailure(step + " on " + status.device + " failed", modem);
  }
  return std::nullopt;
}

// Ends a transfer that this side breaks off, in either direction. The abort that ended the
// wait is cleared first, so that the close (a modem's hang-up among it) runs in full; the close
// skips the end sequences and the pause, and lets the second disconnect leave the port first.
void BreakOff(int32_t port) {
  QenGetPutAbort(port, 0);
  SendBlock(port, kDisconnect, sizeof kDisconnect, 0);
  const auto until = std::chrono::steady_clock::now() + kLeaveLimit;
  while (GetTransLength(port) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kLeaveTurn);
  std::this_thread::sleep_for(kSecondDisconnectAfter);
  SendBlock(port, kDisconnect, sizeof kDisconnect, 0);
  QenAbort(port, QEN_ABORTED);
  QenClose(port);
}

void EndAsReceiver(int32_t port) {
  BreakOff(port);
}

void EndAtOnce(int32_t port) {
  for (int i = 0; i < kDisconnectsAtOnce; ++i) SendBlock(port, kDisconnect, sizeof kDisconnect, 0);
  CloseQuietly(port);
}

void EndAsSender(int32_t port) {
  BreakOff(port);
}

void CloseQuietly(int32_t port) {
  QenAbort(port, QEN_ABORTED);
  QenClose(port);
}

}  // namespace qencom::files
