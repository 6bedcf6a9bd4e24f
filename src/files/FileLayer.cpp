// The file layer's exports: the arguments and options checked and turned into the settings of
// a call, the call run, and its failure kept for the host per slot.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "files/Calls.h"
#include "qencom00.h"

namespace qencom::files {
namespace {

constexpr int32_t kFirstSlot = QENCOM_FIRST_SLOT;
constexpr int32_t kLastSlot = QENCOM_LAST_SLOT;
constexpr int32_t kMinRate = 50;
constexpr int32_t kMaxRate = 4'000'000;
constexpr int32_t kLargestBlock = QENCOM_MAX_BLOCK;
constexpr int32_t kShortestModemWait = 1;
constexpr int32_t kLongestModemWait = 3600;
constexpr int32_t kMostFiles = 10'000;
inline constexpr const char* kRequestIds[] = {QENCOM_FILE_ID_1, QENCOM_FILE_ID_2,
                                              QENCOM_FILE_ID_3, QENCOM_FILE_ID_4,
                                              QENCOM_FILE_ID_5, QENCOM_FILE_ID_UPDATE};

// A range as the messages give it: "1..256".
std::string Range(int32_t first, int32_t last) {
  return std::to_string(first) + ".." + std::to_string(last);
}

bool InRange(int32_t port) {
  return port >= kFirstSlot && port <= kLastSlot;
}

// The last failure of each slot's file call. The host reads a slot's text on the thread that
// drives the slot, which is also the one that writes it; the lock keeps calls on other slots
// apart.
struct Failures {
  std::mutex mutex;
  std::array<std::array<char, QENCOM_ERROR_MAX>, kLastSlot + 1> texts{};
  std::array<std::array<char, QENCOM_PATH_MAX>, kLastSlot + 1> paths{};
  std::array<int32_t, kLastSlot + 1> hints{};
  std::array<int32_t, kLastSlot + 1> systemErrors{};
};

template <size_t N>
void KeepText(std::array<char, N>& kept, const std::string& text) {
  kept.fill('\0');
  std::memcpy(kept.data(), text.data(), std::min(text.size(), kept.size() - 1));
}

Failures& Kept() {
  static Failures failures;
  return failures;
}

int32_t Keep(int32_t port, const Outcome& outcome) {
  if (!InRange(port)) return outcome ? outcome->result : QEN_OK;
  Failures& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  KeepText(kept.texts[port], outcome ? outcome->text : std::string());
  KeepText(kept.paths[port], outcome ? outcome->path : std::string());
  kept.hints[port] = outcome ? outcome->hint : QENCOM_HINT_NONE;
  kept.systemErrors[port] = outcome ? outcome->systemError : 0;
  return outcome ? outcome->result : QEN_OK;
}

// The file layer's entry points are the host's calls, so nothing raised below them may cross
// into its code: what one catches answers as an internal error (a port error), with the reason
// as the slot's text, kept without allocating.
int32_t KeepInternal(int32_t port, const char* why) noexcept {
  if (!InRange(port)) return QEN_PORT_ERROR;
  Failures& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  auto& text = kept.texts[port];
  text.fill('\0');
  std::strncpy(text.data(), why, text.size() - 1);
  kept.paths[port].fill('\0');
  kept.hints[port] = QENCOM_HINT_NONE;
  kept.systemErrors[port] = 0;
  return QEN_PORT_ERROR;
}

template <class Body>
int32_t Shielded(int32_t port, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    return KeepInternal(port, error.what());
  } catch (...) {
    return KeepInternal(port, "internal error");
  }
}

Failure Refused(const std::string& why) {
  return {QEN_NOT_ALLOWED, why};
}

// The settings of a call from the host's options; a refusal when they cannot be used.
enum class Role { kSend, kReceive, kRequest, kServe };

Outcome SettingsOf(int32_t port, const qencom_file_options_t* given, Role role,
                   Settings& settings) {
  if (!InRange(port))
    return Failure{QEN_BAD_SLOT,
                   "port " + std::to_string(port) + " is outside " + Range(kFirstSlot, kLastSlot)};
  settings.port = port;
  if (given == nullptr) return std::nullopt;
  if (given->size < QENCOM_FILE_OPTIONS_V1_SIZE)
    return Refused("the options' size " + std::to_string(given->size) + " is less than " +
                   std::to_string(QENCOM_FILE_OPTIONS_V1_SIZE) +
                   ": set size to sizeof(qencom_file_options_t)");
  // A later host's struct may be larger: the fields this library knows are at its start.
  qencom_file_options_t options{};
  std::memcpy(&options, given, std::min(static_cast<size_t>(given->size), sizeof options));
  if (options.bit_rate != 0 && (options.bit_rate < kMinRate || options.bit_rate > kMaxRate))
    return Refused("bit rate " + std::to_string(options.bit_rate) + " is not within " +
                   Range(kMinRate, kMaxRate));
  if (options.block_size < 0 || options.block_size > kLargestBlock)
    return Refused("block size " + std::to_string(options.block_size) + " is not within " +
                   Range(QENCOM_MIN_BLOCK, kLargestBlock) + " (or 0 for the default)");
  if (options.timeout_ms < 0)
    return Refused("time limit " + std::to_string(options.timeout_ms) + " ms is negative");
  if (role == Role::kServe && options.timeout_ms > 0)
    return Refused("a serving station waits for its clients as long as it runs: no time limit");
  if (options.modem_seconds < 0 || options.modem_seconds > kLongestModemWait)
    return Refused("modem time limit " + std::to_string(options.modem_seconds) +
                   " s is not within " + Range(kShortestModemWait, kLongestModemWait) +
                   " (or 0 for the default)");
  const bool dial = options.modem_dial != nullptr && options.modem_dial[0] != '\0';
  if (dial && options.modem_answer != 0)
    return Refused("dialling and answering exclude each other");
  for (int32_t flag : {options.no_flow, options.overwrite, options.follow_symlinks,
                       options.modem_answer, options.plain})
    if (flag != 0 && flag != 1) return Refused("a yes-or-no option is neither 0 nor 1");
  if (options.bit_rate != 0) settings.rate = options.bit_rate;
  settings.blockGiven = options.block_size != 0;
  if (settings.blockGiven) settings.block = options.block_size;
  settings.noFlow = options.no_flow == 1;
  // A serving station answers a request in the mode its client bid in.
  settings.numbered = options.plain == 0 && role != Role::kServe;
  settings.overwrite = options.overwrite == 1;
  settings.followSymlinks = options.follow_symlinks == 1;
  if (options.timeout_ms > 0) settings.timeout = std::chrono::milliseconds(options.timeout_ms);
  if (options.modem_init != nullptr) settings.init = options.modem_init;
  if (dial) settings.dial = options.modem_dial;
  settings.answer = options.modem_answer == 1;
  if (options.modem_seconds != 0) settings.modemSeconds = options.modem_seconds;
  settings.progress = options.progress;
  settings.note = options.note;
  settings.context = options.context;
  return std::nullopt;
}

void TraceResult(const Settings& settings, const char* call, const Outcome& outcome) {
  settings.Trace(std::string(call) + " ends: " +
                 (outcome ? ResultWords(outcome->result) + "; " + outcome->text
                          : std::string("result 0: success")));
}

bool IsRequestId(const char* id) {
  for (const char* known : kRequestIds)
    if (std::strcmp(id, known) == 0) return true;
  return false;
}

}  // namespace
}  // namespace qencom::files

using namespace qencom::files;

extern "C" {

int32_t qencom_send_files(int32_t PortNo, const char* const* Paths, int32_t Count,
                          const qencom_file_options_t* Options) {
  return Shielded(PortNo, [&] {
    Settings settings;
    Outcome outcome = SettingsOf(PortNo, Options, Role::kSend, settings);
    if (!outcome && (Paths == nullptr || Count < 1 || Count > kMostFiles))
      outcome = Refused("give 1 to " + std::to_string(kMostFiles) + " files to send");
    std::vector<std::string> paths;
    for (int32_t i = 0; !outcome && i < Count; ++i) {
      if (Paths[i] == nullptr)
        outcome = Refused("file " + std::to_string(i + 1) + " of " + std::to_string(Count) +
                          " has no path");
      else
        paths.emplace_back(Paths[i]);
    }
    if (!outcome) {
      CurrentCall current(settings);
      settings.Trace("send_files: " + std::to_string(paths.size()) + " paths, blocks of " +
                     std::to_string(settings.block) +
                     (settings.numbered ? ", numbered mode" : ", plain mode"));
      outcome = SendFiles(settings, paths, kMostFiles);
      TraceResult(settings, "send_files", outcome);
    }
    return Keep(PortNo, outcome);
  });
}

int32_t qencom_receive_files(int32_t PortNo, const char* Destination,
                             const qencom_file_options_t* Options) {
  return Shielded(PortNo, [&] {
    Settings settings;
    Outcome outcome = SettingsOf(PortNo, Options, Role::kReceive, settings);
    if (!outcome && (Destination == nullptr || Destination[0] == '\0'))
      outcome = Refused("give a directory or a file to receive into");
    if (!outcome) {
      CurrentCall current(settings);
      settings.Trace(std::string("receive_files into ") + Destination);
      outcome = ReceiveFiles(settings, Destination);
      TraceResult(settings, "receive_files", outcome);
    }
    return Keep(PortNo, outcome);
  });
}

int32_t qencom_request_file(int32_t PortNo, const char* FileId, const char* Destination,
                            const qencom_file_options_t* Options) {
  return Shielded(PortNo, [&] {
    Settings settings;
    Outcome outcome = SettingsOf(PortNo, Options, Role::kRequest, settings);
    if (!outcome && (FileId == nullptr || !IsRequestId(FileId)))
      outcome =
          Refused("ask for " QENCOM_FILE_ID_1 ".." QENCOM_FILE_ID_5 " or " QENCOM_FILE_ID_UPDATE);
    if (!outcome && (Destination == nullptr || Destination[0] == '\0'))
      outcome = Refused("give a directory or a file to receive into");
    if (!outcome) {
      CurrentCall current(settings);
      settings.Trace(std::string("request_file ") + FileId + " into " + Destination);
      outcome = RequestFile(settings, FileId, Destination);
      TraceResult(settings, "request_file", outcome);
    }
    return Keep(PortNo, outcome);
  });
}

int32_t qencom_serve(int32_t PortNo, const char* Directory, const qencom_file_options_t* Options) {
  return Shielded(PortNo, [&] {
    Settings settings;
    Outcome outcome = SettingsOf(PortNo, Options, Role::kServe, settings);
    if (!outcome && (Directory == nullptr || Directory[0] == '\0'))
      outcome = Refused("give the directory to serve");
    if (!outcome) {
      CurrentCall current(settings);
      settings.Trace(std::string("serve ") + Directory);
      outcome = Serve(settings, Directory);
      TraceResult(settings, "serve", outcome);
    }
    return Keep(PortNo, outcome);
  });
}

const char* qencom_last_error(int32_t PortNo) {
  if (!InRange(PortNo)) return "";
  Failures& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  return kept.texts[PortNo].data();
}

int32_t qencom_last_error_hint(int32_t PortNo) {
  if (!InRange(PortNo)) return QENCOM_HINT_NONE;
  Failures& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  return kept.hints[PortNo];
}

const char* qencom_last_error_path(int32_t PortNo) {
  if (!InRange(PortNo)) return "";
  Failures& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  return kept.paths[PortNo].data();
}

int32_t qencom_last_error_errno(int32_t PortNo) {
  if (!InRange(PortNo)) return 0;
  Failures& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  return kept.systemErrors[PortNo];
}

}  // extern "C"
