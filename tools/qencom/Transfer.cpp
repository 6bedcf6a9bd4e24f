// The host's file commands on the library's file layer: the command line's options become the
// layer's, its notes and progress become the host's display, and its failures the host's
// messages, with the options to give in the host's own words, and its exit codes.
#include "qencom/Transfer.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "qencom/Interrupt.h"
#include "qencom00.h"

namespace qencom::host {
namespace {

constexpr double kMsPerSecond = 1000.0;
// How often the progress line is looked at between blocks: a block that is retried takes
// seconds, and the line says so meanwhile.
constexpr auto kTickInterval = std::chrono::milliseconds(250);
inline constexpr char kServedVerb[] = "served";
inline constexpr char kServingNote[] = "serving ";

// What the layer's callbacks show, for one command.
struct Display {
  const LineOptions& line;
  Reporter& report;
  bool serving;  // a serving station: each file it sends is "served", it runs until interrupted
  AbortGuard& guard;
};

void OnTick(void* context) {
  Display& display = *static_cast<Display*>(context);
  display.report.Tick(qencom_block_retries(display.line.port));
}

// Posts a tick to the thread that runs the file call, where the library runs it inside its
// wait: the report and the slot's figures are that thread's alone.
class Ticker {
 public:
  explicit Ticker(Display& display) : display_(display) {
    if (display.report.ShowsProgress()) thread_ = std::thread([this] { Loop(); });
  }
  ~Ticker() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
    // Ticks still queued run now, while the display they point to lives.
    qencom_process_messages();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_.wait_for(lock, kTickInterval, [this] { return stop_; }))
      qencom_post(display_.line.port, &OnTick, &display_);
  }

  Display& display_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

void QENAPI ShowNote(void* context, int32_t kind, const char* text) {
  Display& display = *static_cast<Display*>(context);
  if (kind == QENCOM_NOTE_FAILURE) {
    display.report.Fail({kExitFailure, text});
    return;
  }
  // The layer has taken the interruption: the close that ends the link must run in full.
  if (kind == QENCOM_NOTE_ENDING) {
    display.guard.Disarm();
    return;
  }
  std::string shown = text;
  // The serving station's own note ("serving DIR on DEVICE, ..."), not a modem's wait, which
  // has its limit.
  if (kind == QENCOM_NOTE_WAITING && display.serving && shown.rfind(kServingNote, 0) == 0)
    shown += ", until interrupted";
  display.report.Note(shown);
}

void QENAPI ShowProgress(void* context, const qencom_progress_t* progress) {
  Display& display = *static_cast<Display*>(context);
  if (progress->blocks_done == 0 && progress->done == 0) {
    const bool paced = display.line.pacedLine || !IsPseudoTerminal(DeviceOf(display.line.port));
    display.report.SetLineHasRate(paced);
    display.report.StartFile(progress->name, progress->bytes_expected, progress->block_size);
    return;
  }
  if (progress->done == 0) {
    display.report.Progress(progress->bytes_done, progress->blocks_done);
    return;
  }
  FileSummary summary;
  summary.name = progress->name;
  summary.path = progress->path;
  summary.bytes = progress->bytes_done;
  summary.blocks = progress->blocks_done;
  summary.blockSize = progress->block_size;
  summary.seconds = static_cast<double>(progress->elapsed_ms) / kMsPerSecond;
  summary.sha256 = progress->sha256;
  if (progress->sending == 1 && display.serving) summary.verb = kServedVerb;
  display.report.EndFile(summary);
}

// The layer's options for the command line's; the texts stay with line.
qencom_file_options_t OptionsOf(const LineOptions& line, Display& display) {
  qencom_file_options_t options{};
  options.size = sizeof options;
  options.bit_rate = line.rate;
  options.block_size = line.blockGiven || line.sendsBlocks ? line.block : 0;
  options.no_flow = line.noFlow ? 1 : 0;
  options.plain = line.plain ? 1 : 0;
  options.overwrite = line.overwrite ? 1 : 0;
  options.follow_symlinks = line.followSymlinks ? 1 : 0;
  if (line.timeout) options.timeout_ms = static_cast<int32_t>(line.timeout->count());
  options.modem_answer = line.answer ? 1 : 0;
  options.modem_init = line.init.empty() ? nullptr : line.init.c_str();
  options.modem_dial = line.dial.empty() ? nullptr : line.dial.c_str();
  options.modem_seconds = line.modemSeconds;
  options.progress = &ShowProgress;
  options.note = &ShowNote;
  options.context = &display;
  return options;
}

int ExitCodeOf(int32_t result) {
  return result == QEN_FILE_ERROR || result == QEN_ONE_FILE_ONLY ? kExitFile
                                                                : ResultExitCode(result);
}

// The layer's text of the failure, with what the user may give on the command line.
Failure FailureOf(const LineOptions& line, int32_t result) {
  std::string text = qencom_last_error(line.port);
  switch (qencom_last_error_hint(line.port)) {
    case QENCOM_HINT_OVERWRITE:
      text += ": give --overwrite to replace it";
      break;
    case QENCOM_HINT_LARGER_BLOCK:
      text += ": give a larger --block";
      break;
    case QENCOM_HINT_BLOCK_SIZE:
      text += " as --block says";
      break;
    case QENCOM_HINT_DEVICE:
      if (line.device.empty())
        text += " (port " + std::to_string(line.port) + "; set QENCOM_COM" +
                std::to_string(line.port) + " or give --device)";
      break;
    default:
      break;
  }
  return {ExitCodeOf(result), text};
}

// Runs one call of the layer with the slot armed for interruption, and reports its end.
template <class Call>
int Run(const LineOptions& line, Reporter& report, bool serving, Call call) {
  MapDevice(line);
  int32_t result = QEN_OK;
  {
    AbortGuard guard(line.port);
    Display display{line, report, serving, guard};
    const qencom_file_options_t options = OptionsOf(line, display);
    Ticker ticker(display);
    result = call(options);
  }
  // A serving station runs until it is interrupted: that is its normal end, with the summary
  // of what it served and no failure to report, and the interruption's exit code all the same.
  if (serving && result == QEN_ABORTED) {
    report.Finish(std::nullopt);
    return kExitInterrupted;
  }
  if (result == QEN_OK) return report.Finish(std::nullopt);
  const Failure failure = FailureOf(line, result);
  report.Fail(failure);
  return report.Finish(failure);
}

}  // namespace

std::optional<Failure> PrepareDestination(const std::string& destination, bool makeDirectory,
                                          Reporter& report) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path path(destination);
  if (fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  const std::string shown = Printable(destination);
  if (makeDirectory) {
    if (!fs::create_directories(path, error) && error)
      return Failure{kExitFile, "cannot make the directory " + shown + ": " + error.message()};
    report.Note("made the directory " + shown);
    return std::nullopt;
  }
  if (!path.has_filename())
    return Failure{kExitFile,
                   "the directory " + shown + " does not exist: give --mkdir to make it"};
  const fs::path above = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::is_directory(above, error))
    return Failure{kExitFile, "cannot write " + shown + ": there is no directory " +
                                  Printable(above.string()) + "; give --mkdir to make " + shown +
                                  " as a directory"};
  report.Note("there is no directory " + shown + ": the one file of the batch is written as " +
              shown + " (--mkdir makes it a directory)");
  return std::nullopt;
}

int SendFiles(const LineOptions& line, const std::vector<std::string>& files, Reporter& report) {
  LineOptions sending = line;
  sending.sendsBlocks = true;
  std::vector<const char*> paths;
  for (const auto& file : files) paths.push_back(file.c_str());
  return Run(sending, report, false, [&](const qencom_file_options_t& options) {
    return qencom_send_files(line.port, paths.data(), static_cast<int32_t>(paths.size()),
                             &options);
  });
}

int ReceiveFiles(const LineOptions& line, const std::string& path, Reporter& report) {
  return Run(line, report, false, [&](const qencom_file_options_t& options) {
    return qencom_receive_files(line.port, path.c_str(), &options);
  });
}

int RequestFile(const LineOptions& line, const std::string& fileId, const std::string& path,
                Reporter& report) {
  LineOptions asking = line;
  asking.sendsBlocks = true;  // the block size asked for
  return Run(asking, report, false, [&](const qencom_file_options_t& options) {
    return qencom_request_file(line.port, fileId.c_str(), path.c_str(), &options);
  });
}

int Serve(const LineOptions& line, const std::string& directory, bool followSymlinks,
          Reporter& report) {
  LineOptions serving = line;
  serving.followSymlinks = followSymlinks;
  report.SummariseEachFile();
  return Run(serving, report, true, [&](const qencom_file_options_t& options) {
    return qencom_serve(line.port, directory.c_str(), &options);
  });
}

}  // namespace qencom::host
