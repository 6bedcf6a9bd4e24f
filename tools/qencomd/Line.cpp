/*
 * Runs one configured line on a thread of its own. Run picks the loop of the line's role, and the
 * loops make their transfers through FileCall, which sets the shared state before a library call
 * and settles it after. During a call the library reports through OnProgress, OnNote and OnTick,
 * which get the Line as context and change state, counters and the file under way under mutex_;
 * Snapshot copies these under the same lock. Failures lead to BackOff or, for outbox files, to a
 * later retry and at last the failed folder. Ending takes RequestStop, then Abort repeated until
 * Finished, then Join.
 */
#include "qencomd/Line.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "files/Printable.h"
#include "qencomd/Log.h"

namespace qencom::daemon {
namespace {

namespace fs = std::filesystem;

inline constexpr char kSentFolder[] = "sent";
inline constexpr char kFailedFolder[] = "failed";
inline constexpr char kReasonSuffix[] = ".reason";
inline constexpr char kStateListening[] = "listening";
inline constexpr char kStateCalling[] = "calling";
inline constexpr char kStateTransferring[] = "transferring";
inline constexpr char kStateIdle[] = "idle";
inline constexpr char kStateDown[] = "down";
inline constexpr char kStateStopped[] = "stopped";
// The header initialises state_ with this same text, and Started and UpLocked compare by content,
// so the two must change together.
inline constexpr char kStateStarting[] = "starting";
constexpr double kMsPerSecond = 1000.0;
constexpr int kMsPerSecondInt = 1000;
// A call that fails sooner than this failed to start: it waits out the backoff before the
// next, so that a missing device is not opened in a tight loop.
constexpr auto kQuickFailure = std::chrono::seconds(1);
// Ticks in a row that must find the port closed before the line counts as down: a serving
// station closes and opens its port between two exchanges.
constexpr int kTicksToDown = 2;
// Holds at least 16 events with names of full length. A read fails outright when the buffer cannot
// take even the next event, so the room must never drop below one such event.
constexpr size_t kEventRoom = 16 * (sizeof(inotify_event) + NAME_MAX + 1);
// A schedule is looked at again at least this often, so that a change of the clock is seen.
constexpr auto kLongestScheduleWait = std::chrono::seconds(30);

// An outbox name that is sent: a regular file, not a dot-name (a file being written under a
// temporary name).
bool Sendable(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name[0] == '.') return false;
  std::error_code error;
  // The link itself is looked at, so a symlink is not sendable. A file that is gone gives false
  // too, which is how SendOutbox drops vanished entries.
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// A free name in folder for name: name itself, else name.1, name.2, ...
fs::path FreeName(const fs::path& folder, const std::string& name) {
  fs::path target = folder / name;
  std::error_code error;
  // A rename would silently replace an existing target, so a dangling symlink must count as taken
  // too. With a.txt and a.txt.1 present, the result is a.txt.2.
  for (int n = 1; fs::exists(fs::symlink_status(target, error)); ++n)
    target = folder / (name + "." + std::to_string(n));
  return target;
}

// Tells failures of the port or modem from those of a transfer. RunReceive backs off after these
// however long the call had run, and RunPoll shows the line as down.
bool PortFailure(int32_t result) {
  switch (result) {
    case QEN_PORT_ERROR:
    case QEN_MODEM_ERROR:
    case QEN_MODEM_BUSY:
    case QEN_NO_CARRIER:
    case QEN_NO_DIALTONE:
    case QEN_MODEM_SILENT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string RemoteOf(const LineConfig& config) {
  if (!config.dial.empty()) return config.dial;
  const size_t scheme = config.device.find("://");
  if (scheme != std::string::npos) return config.device.substr(scheme + 3);
  return {};
}

Line::Line(LineConfig config, int32_t slot)
    : config_(std::move(config)), slot_(slot), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// One abort may fall between two calls or be cleared by an open, so it is repeated every 20 ms
// until Run has set finished_. A line that was never started has no joinable thread and skips the
// loop. The eventfd is closed only after the join, because the thread polls it.
Line::~Line() {
  RequestStop();
  while (thread_.joinable() && !Finished()) {
    Abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Join();
  if (wake_ >= 0) ::close(wake_);
}

void Line::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Line::RequestStop() {
  stop_.store(true);
  {
    // The lock closes a gap in WaitFor: without it the notify could fall between the waiter's look
    // at stop_ and its sleep, and the waiter would then sleep out its whole span.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  // The counter is never read back, so after this write the descriptor stays readable and a later
  // poll in RunSend returns at once as well.
  const uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
    // The counter is full only after 2^64 - 1 wakes: the outbox's wait ends all the same.
  }
}

void Line::Abort() {
  bool calling = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calling = inCall_;
  }
  // Once OnNote has seen the library begin to end the link, ending_ holds back further aborts
  // until FileCall clears it for the next call.
  if (calling && !ending_.load()) QenGetPutAbort(slot_, 1);
}

void Line::Join() {
  if (thread_.joinable()) thread_.join();
}

void Line::PostTick() {
  // The post is made under the lock so that FileCall cannot clear inCall_ between the test and the
  // post. A tick is thus queued before FileCall drains the queue, and none comes after that until
  // the next call.
  std::lock_guard<std::mutex> lock(mutex_);
  if (inCall_) qencom_post(slot_, &Line::OnTick, this);
}

bool Line::Up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return UpLocked();
}

// The caller holds mutex_, as Up and Snapshot do; taking it again here would deadlock, since
// std::mutex is not recursive.
bool Line::UpLocked() const {
  return state_ != kStateDown && state_ != kStateStarting && state_ != kStateStopped &&
         !portDown_;
}

bool Line::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ != kStateStarting;
}

LineSnapshot Line::Snapshot() const {
  LineSnapshot snapshot;
  // config_ and slot_ are const, so they are copied before the lock is taken.
  snapshot.config = config_;
  snapshot.slot = slot_;
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot.up = UpLocked();
  snapshot.device = config_.device.empty() ? "port " + std::to_string(config_.portNumber)
                                           : config_.device;
  // portDown_ only covers state_, which keeps its value and shows again as soon as the port is
  // back.
  snapshot.state = portDown_ ? kStateDown : state_;
  snapshot.file = file_;
  snapshot.backoffSeconds = backoffShown_;
  snapshot.lastError = lastError_;
  snapshot.lastErrorAt = lastErrorAt_;
  snapshot.lastGood = lastGood_;
  snapshot.nextPoll = nextPoll_;
  snapshot.counters = counters_;
  return snapshot;
}

void Line::SetState(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void Line::Failed(const std::string& text) {
  // The snapshot keeps the escaped text, while the log call below is handed the raw one.
  const std::string shown = files::Printable(text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = shown;
    lastErrorAt_ = Clock::now();
  }
  LogEvent(Priority::kWarning, "failure", {{"line", config_.name}, {"error", text}});
}

// The caller holds mutex_, as OnProgress does. A completed file brings the backoff down to one
// second, so the next failure starts the doubling afresh.
void Line::Good() {
  lastGood_ = Clock::now();
  backoff_ = std::chrono::seconds(1);
}

bool Line::WaitFor(std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate absorbs spurious wakeups and ends the wait at once when the stop came before it.
  // A span of zero or less does not wait.
  changed_.wait_for(lock, span, [this] { return stop_.load(); });
  return !stop_.load();
}

bool Line::BackOff() {
  const std::chrono::seconds wait = backoff_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = kStateDown;
    backoffShown_ = static_cast<uint32_t>(wait.count());
  }
  LogEvent(Priority::kInfo, "backoff", {{"line", config_.name}, {"seconds", int64_t{wait.count()}}});
  const bool more = WaitFor(wait);
  std::lock_guard<std::mutex> lock(mutex_);
  // The wait was taken before this doubling: with a maximum of 10 seconds, failures in a row wait
  // 1, 2, 4, 8, 10 and 10 seconds.
  backoff_ = std::min(backoff_ * 2, config_.backoffMax);
  backoffShown_ = 0;
  if (more) ++counters_.reopens;
  return more;
}

qencom_file_options_t Line::Options() {
  qencom_file_options_t options{};
  options.size = sizeof options;
  options.bit_rate = config_.rate;
  options.block_size = config_.block;
  options.no_flow = config_.noFlow ? 1 : 0;
  options.plain = config_.plain ? 1 : 0;
  options.overwrite = config_.overwrite ? 1 : 0;
  options.follow_symlinks = config_.followSymlinks ? 1 : 0;
  // A timeout of 30 becomes 30000 ms. A serving line keeps the zero from the initialisation, even
  // when a timeout is configured.
  if (config_.timeout && config_.role != Role::kServe)
    options.timeout_ms = static_cast<int32_t>(config_.timeout->count() * kMsPerSecondInt);
  options.modem_answer = config_.answer ? 1 : 0;
  // The strings are lent, not copied: the pointers lead into config_, which is const and outlives
  // the call. An empty setting is passed as null.
  options.modem_init = config_.modemInit.empty() ? nullptr : config_.modemInit.c_str();
  options.modem_dial = config_.dial.empty() ? nullptr : config_.dial.c_str();
  options.modem_seconds = config_.modemSeconds;
  options.progress = &Line::OnProgress;
  options.note = &Line::OnNote;
  options.context = this;
  return options;
}

template <class Call>
int32_t Line::FileCall(const char* activity, Call call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inCall_ = true;
    // A line that is down or has not yet opened stays so until the call has its port open
    // (its first note), so that a port that cannot be opened never looks up.
    if (state_ != kStateDown && state_ != kStateStarting) state_ = activity;
    // Kept apart from state_, so that the callbacks can go back to it after a file or a failed
    // exchange.
    activity_ = activity;
    file_.reset();
    sentPaths_.clear();
    downTicks_ = 0;
  }
  ending_.store(false);
  const qencom_file_options_t options = Options();
  const int32_t result = call(options);
  std::optional<FileUnderWay> broken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inCall_ = false;
    portDown_ = false;
    // A file still here was cut off by the end of the call, since OnProgress clears it on
    // completion and OnNote takes it on a failed exchange. Swapping it out keeps a file from being
    // reported twice.
    broken.swap(file_);
  }
  // Ticks still queued run now, while the line's state is whole.
  qencom_process_messages();
  if (broken) FileFailed(*broken, result, qencom_last_error(slot_));
  // An abort after a requested stop is the expected end and leaves no error; an abort without one
  // is recorded like other failures.
  if (result != QEN_OK && !(result == QEN_ABORTED && stop_.load())) Failed(qencom_last_error(slot_));
  return result;
}

void Line::FileFailed(const FileUnderWay& file, std::optional<int32_t> result,
                      const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.filesFailed;
  }
  std::vector<Field> fields{{"line", config_.name}};
  const std::string remote = RemoteOf(config_);
  if (!remote.empty()) fields.emplace_back("remote", remote);
  fields.emplace_back("file", file.name);
  fields.emplace_back("bytes", file.bytesDone);
  fields.emplace_back("expected", file.bytesExpected);
  if (result) fields.emplace_back("result", *result);
  fields.emplace_back("error", error);
  LogEvent(Priority::kWarning, file.sending ? "send-broken" : "receive-broken", fields);
}

void QENAPI Line::OnProgress(void* context, const qencom_progress_t* progress) {
  Line& line = *static_cast<Line*>(context);
  const bool sending = progress->sending == 1;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(line.mutex_);
    // A file begins when none is under way, or at a report with no blocks done that is not the
    // final one. The second case also replaces an entry left by a file before it.
    if (!line.file_ || (progress->blocks_done == 0 && progress->done == 0)) {
      line.file_ = FileUnderWay{progress->name, sending, 0, progress->bytes_expected};
      line.fileBytesCounted_ = 0;
      line.fileBlocksCounted_ = 0;
      line.state_ = kStateTransferring;
    }
    // bytes_done is a running total, and the counters take only its growth. Reports of 0, 1000 and
    // 2500 add 0, 1000 and 1500; a later 2000 adds 0, because the min keeps the unsigned
    // subtraction from wrapping.
    const uint64_t delta = progress->bytes_done - std::min(progress->bytes_done, line.fileBytesCounted_);
    (sending ? line.counters_.bytesSent : line.counters_.bytesReceived) += delta;
    line.fileBytesCounted_ = std::max(line.fileBytesCounted_, progress->bytes_done);
    line.file_->bytesDone = progress->bytes_done;
    // The retries reported are the last block's: counted once per report of a new block.
    if (progress->blocks_done > line.fileBlocksCounted_ && progress->retries > 0)
      (sending ? line.counters_.retriesSending : line.counters_.retriesReceiving) +=
          static_cast<uint64_t>(progress->retries);
    line.fileBlocksCounted_ = std::max(line.fileBlocksCounted_, progress->blocks_done);
    if (progress->done == 1) {
      finished = true;
      ++(sending ? line.counters_.filesSent : line.counters_.filesReceived);
      line.file_.reset();
      line.state_ = line.activity_;
      // Only complete files get here, so SendOutbox can move them away even when the call as a
      // whole fails later.
      if (sending) line.sentPaths_.push_back(progress->path);
      line.Good();
    }
  }
  // Logging waits until the lock is released and uses only the report and the const configuration.
  if (!finished) return;
  std::vector<Field> fields{{"line", line.config_.name}};
  const std::string remote = RemoteOf(line.config_);
  if (!remote.empty()) fields.emplace_back("remote", remote);
  fields.emplace_back("file", std::string(progress->name));
  fields.emplace_back("path", std::string(progress->path));
  fields.emplace_back("bytes", progress->bytes_done);
  fields.emplace_back("seconds", static_cast<double>(progress->elapsed_ms) / kMsPerSecond);
  fields.emplace_back("sha256", std::string(progress->sha256));
  fields.emplace_back("result", "ok");
  LogEvent(Priority::kInfo, sending ? "sent" : "received", fields);
}

void QENAPI Line::OnNote(void* context, int32_t kind, const char* text) {
  Line& line = *static_cast<Line*>(context);
  switch (kind) {
    case QENCOM_NOTE_ENDING:
      line.ending_.store(true);
      return;
    case QENCOM_NOTE_FAILURE: {
      std::optional<FileUnderWay> broken;
      {
        std::lock_guard<std::mutex> lock(line.mutex_);
        broken.swap(line.file_);
        // The call goes on after a failed exchange, so the line returns to its activity, which
        // also takes it out of "starting" or "down".
        line.state_ = line.activity_;
      }
      if (broken) line.FileFailed(*broken, std::nullopt, text);
      line.Failed(text);
      return;
    }
    case QENCOM_NOTE_WAITING:
      {
        std::lock_guard<std::mutex> lock(line.mutex_);
        line.state_ = line.activity_;
      }
      LogEvent(Priority::kDebug, "waiting", {{"line", line.config_.name}, {"note", text}});
      return;
    default:
      LogEvent(Priority::kNotice, "note", {{"line", line.config_.name}, {"note", text}});
      return;
  }
}

void Line::OnTick(void* context) {
  Line& line = *static_cast<Line*>(context);
  qencom_port_status_t status{};
  if (qencom_port_status(line.slot_, &status) != QEN_OK) return;
  bool lost = false, back = false;
  {
    std::lock_guard<std::mutex> lock(line.mutex_);
    // Closed looks are counted in a row: closed, closed marks the port down at the second, while
    // closed, open, closed does not. Only a listening line can be marked, so a port closed in
    // another state raises no alarm.
    if (status.open == 1) {
      line.downTicks_ = 0;
      if (line.portDown_) {
        line.portDown_ = false;
        ++line.counters_.reopens;
        back = true;
      }
    } else if (++line.downTicks_ >= kTicksToDown && !line.portDown_ &&
               line.state_ == kStateListening) {
      line.portDown_ = true;
      lost = true;
    }
  }
  if (lost)
    LogEvent(Priority::kWarning, "port-lost",
             {{"line", line.config_.name}, {"device", std::string(status.device)},
              {"error", std::string(status.error_text)}});
  if (back) LogEvent(Priority::kInfo, "port-back", {{"line", line.config_.name}});
}

void Line::Run() {
  if (!config_.device.empty()) qencom_set_device(slot_, config_.device.c_str());
  LogEvent(Priority::kInfo, "line-started",
           {{"line", config_.name}, {"role", RoleName(config_.role)},
            {"device", config_.device.empty() ? std::to_string(config_.portNumber) : config_.device},
            {"slot", slot_}});
  switch (config_.role) {
    case Role::kServe:
      RunServe();
      break;
    case Role::kReceive:
      RunReceive();
      break;
    case Role::kSend:
      RunSend();
      break;
    case Role::kPoll:
      RunPoll();
      break;
  }
  // The device name is taken back from the slot before the thread reports its end.
  if (!config_.device.empty()) qencom_set_device(slot_, nullptr);
  SetState(kStateStopped);
  LogEvent(Priority::kInfo, "line-stopped", {{"line", config_.name}});
  // Must stay last: the destructor stops aborting and joins once this is set, and whoever sees it
  // also finds the state "stopped".
  finished_.store(true);
}

void Line::RunServe() {
  while (!stop_.load()) {
    // The result is not needed: a return without a requested stop leads to BackOff whatever it
    // was.
    FileCall(kStateListening, [&](const qencom_file_options_t& options) {
      return qencom_serve(slot_, config_.directory.c_str(), &options);
    });
    // The serving station ends only when it cannot start or is asked to end.
    if (stop_.load() || !BackOff()) return;
  }
}

void Line::RunReceive() {
  while (!stop_.load()) {
    const auto started = std::chrono::steady_clock::now();
    const int32_t result = FileCall(kStateListening, [&](const qencom_file_options_t& options) {
      return qencom_receive_files(slot_, config_.inbox.c_str(), &options);
    });
    if (stop_.load()) return;
    if (result == QEN_OK) continue;
    // A transfer that breaks after 40 seconds is followed by a new call at once. One that fails
    // after 200 ms, or with a port failure after any time, waits first. The steady clock keeps a
    // change of the system time out of this.
    if ((PortFailure(result) || std::chrono::steady_clock::now() - started < kQuickFailure) &&
        !BackOff())
      return;
  }
}

void Line::SendOutbox(std::map<std::string, Pending>& pending) {
  const auto now = Clock::now();
  std::vector<std::string> batch;
  for (auto it = pending.begin(); it != pending.end();) {
    if (!Sendable(it->first)) {
      it = pending.erase(it);
      continue;
    }
    // A new entry's notBefore is the clock's epoch, so it is due at once; an entry that failed
    // waits for its retry time.
    if (it->second.notBefore <= now) batch.push_back(it->first);
    ++it;
  }
  if (batch.empty()) return;
  std::vector<const char*> paths;
  // The pointers lead into batch, which must stay unchanged until the call has returned.
  for (const auto& path : batch) paths.push_back(path.c_str());
  const int32_t result = FileCall(kStateCalling, [&](const qencom_file_options_t& options) {
    return qencom_send_files(slot_, paths.data(), static_cast<int32_t>(paths.size()), &options);
  });
  std::vector<std::string> sent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent = sentPaths_;
  }
  for (const auto& path : sent) {
    MoveSent(path);
    pending.erase(path);
  }
  // A call broken off by a stop costs the files no try.
  if (result == QEN_OK || stop_.load()) return;
  const std::string reason = qencom_last_error(slot_);
  // The files left over share one retry time and so go out together again. BackOff is not used
  // here, so RunSend can still send new arrivals during the wait.
  const auto retryAt = Clock::now() + backoff_;
  for (const auto& path : batch) {
    auto it = pending.find(path);
    if (it == pending.end()) continue;
    // With retries at 3, the third failed call moves the file to the failed folder.
    if (++it->second.tries >= config_.retries) {
      MoveFailed(path, reason);
      pending.erase(it);
    } else {
      it->second.notBefore = retryAt;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  backoff_ = std::min(backoff_ * 2, config_.backoffMax);
}

std::optional<std::string> Line::MoveInto(const std::string& path, const char* folderName) {
  const fs::path folder = fs::path(config_.outbox) / folderName;
  std::error_code error;
  // A folder that exists already is no error, and if it cannot be made the rename below fails and
  // reports it.
  fs::create_directory(folder, error);
  const fs::path target = FreeName(folder, fs::path(path).filename().string());
  fs::rename(path, target, error);
  if (error) {
    Failed("cannot move " + path + " to " + target.string() + ": " + error.message());
    return std::nullopt;
  }
  return target.string();
}

void Line::MoveSent(const std::string& path) {
  MoveInto(path, kSentFolder);
}

void Line::MoveFailed(const std::string& path, const std::string& reason) {
  const std::optional<std::string> moved = MoveInto(path, kFailedFolder);
  if (!moved) return;
  const std::string& target = *moved;
  // The reason goes beside the file under its final name: a.txt.1 gets a.txt.1.reason.
  std::ofstream(target + kReasonSuffix) << reason << '\n';
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.filesFailed;
  }
  LogEvent(Priority::kWarning, "send-failed",
           {{"line", config_.name}, {"path", target}, {"error", reason}});
}

void Line::RunSend() {
  // Non-blocking, so that the read loop below ends when the queued events are drained instead of
  // hanging there.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  while (!stop_.load() &&
         (watch < 0 || ::inotify_add_watch(watch, config_.outbox.c_str(),
                                           IN_CLOSE_WRITE | IN_MOVED_TO) < 0)) {
    Failed("cannot watch " + config_.outbox + ": " +
           std::error_code(errno, std::generic_category()).message());
    if (!BackOff()) break;
  }
  std::map<std::string, Pending> pending;
  std::error_code error;
  // The scan comes after the watch is set, so a file arriving in between is not missed. One found
  // both ways stays a single entry, since emplace keeps the existing one.
  for (const auto& entry : fs::directory_iterator(config_.outbox, error))
    if (Sendable(entry.path())) pending.emplace(entry.path().string(), Pending{});
  alignas(inotify_event) std::array<char, kEventRoom> events{};
  while (!stop_.load() && watch >= 0) {
    ssize_t length = 0;
    while ((length = ::read(watch, events.data(), events.size())) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
        // Events without a name do not tell of a file in the folder and are skipped.
        if (event->len > 0) {
          const fs::path path = fs::path(config_.outbox) / event->name;
          // A path already pending keeps its tries and retry time.
          if (Sendable(path)) pending.emplace(path.string(), Pending{});
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (const auto& [path, entry] : pending)
      if (!next || entry.notBefore < *next) next = entry.notBefore;
    // After a send the loop starts over, to collect the events that came in during the call.
    if (next && *next <= now) {
      SendOutbox(pending);
      continue;
    }
    SetState(next ? kStateDown : kStateIdle);
    std::array<pollfd, 2> fds{pollfd{watch, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    // The cast cuts off the fraction: 1500.7 ms becomes 1500, and the added 1 keeps poll from
    // waking early and spinning until the entry is due. With nothing pending, -1 waits for an
    // event or the stop.
    const int timeout =
        next ? static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count()) + 1
             : -1;
    ::poll(fds.data(), fds.size(), timeout);
  }
  if (watch >= 0) ::close(watch);
}

void Line::RunPoll() {
  // Lives across the polls, so that tries and retry times carry over from one to the next.
  std::map<std::string, Pending> pending;
  auto since = Clock::now();
  while (!stop_.load()) {
    const auto next = NextRun(config_.schedule, since, Clock::now());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nextPoll_ = next;
      if (state_ != kStateDown) state_ = kStateIdle;
    }
    bool due = false;
    // The clock is compared with next after each wait. due stays false only when the stop ended
    // the loop, and the poll is then skipped.
    while (!stop_.load() && !(due = Clock::now() >= next))
      WaitFor(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()),
                       std::chrono::duration_cast<std::chrono::milliseconds>(kLongestScheduleWait)));
    if (!due) return;
    since = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nextPoll_.reset();
    }
    LogEvent(Priority::kInfo, "poll", {{"line", config_.name}});
    bool portFailed = false;
    if (!config_.outbox.empty()) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(config_.outbox, error))
        if (Sendable(entry.path())) pending.emplace(entry.path().string(), Pending{});
      // Files whose retry time has not come are left for a later poll.
      SendOutbox(pending);
    }
    for (const auto& id : config_.requests) {
      if (stop_.load()) return;
      const int32_t result = FileCall(kStateCalling, [&](const qencom_file_options_t& options) {
        return qencom_request_file(slot_, id.c_str(), config_.inbox.c_str(), &options);
      });
      // A failed request does not keep the remaining ones from being tried, and one port failure
      // among them is enough to show the line as down.
      portFailed = portFailed || PortFailure(result);
    }
    SetState(portFailed ? kStateDown : kStateIdle);
  }
}

}  // namespace qencom::daemon
