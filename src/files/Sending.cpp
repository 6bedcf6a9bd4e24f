#include "files/Sending.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "files/Paths.h"
#include "files/Printable.h"
#include "files/Sha256.h"

namespace qencom::files {
namespace {

namespace fs = std::filesystem;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The bid's tries, as the library's sending procedure makes them: each awaits its answer's
// silence, then pauses before the next.
constexpr int32_t kBidTries = QENCOM_RETRIES + 1;
constexpr int32_t kMsPerSecond = 1000;
constexpr int32_t kBidSpacingMs = QENCOM_SILENCE_SECONDS * kMsPerSecond + QENCOM_RETRY_PAUSE_MS;

// Milliseconds as seconds with as many decimals as they need: "3.5 s".
std::string DecimalSeconds(int32_t ms) {
  std::string text = std::to_string(ms / kMsPerSecond);
  if (const int32_t rest = ms % kMsPerSecond; rest != 0) {
    std::string decimals = std::to_string(kMsPerSecond + rest).substr(1);
    decimals.erase(decimals.find_last_not_of('0') + 1);
    text += "." + decimals;
  }
  return text + " s";
}

File OpenForReading(const std::string& path) {
  return File(std::fopen(path.c_str(), "rb"), &std::fclose);
}

}  // namespace

Outcome ExpandDirectories(const std::vector<std::string>& paths, size_t most,
                          std::vector<std::string>& files) {
  for (const std::string& path : paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> inside;
    for (fs::directory_iterator entry(path, error), end; !error && entry != end;
         entry.increment(error))
      if (std::error_code kind; entry->is_regular_file(kind))
        inside.push_back(entry->path().filename().string());
    if (error)
      return FileFailure("cannot read the directory " + path + ": " + error.message(), path,
                         error.value());
    if (inside.empty())
      return FileFailure(path + " is a directory without a regular file to send", path, 0);
    std::sort(inside.begin(), inside.end());
    const std::string folder = WithoutTrailingSeparators(path);
    for (const std::string& name : inside) files.push_back(folder + "/" + name);
  }
  if (files.size() > most)
    return FileFailure("the directories given hold " + std::to_string(files.size()) +
                       " files; one batch carries at most " + std::to_string(most),
                       "", 0);
  return std::nullopt;
}

Outcome CheckSource(const std::string& path, int32_t block, Source& source) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return FileFailure("cannot read " + path + ": " + error.message(), path, error.value());
  if (!fs::is_regular_file(status)) return FileFailure(path + " is not a regular file", path, 0);
  if (!OpenForReading(path)) {
    const int why = errno;
    return FileFailure("cannot read " + path + ": " + std::strerror(why), path, why);
  }
  const uintmax_t size = fs::file_size(path, error);
  if (error) return FileFailure("cannot read " + path + ": " + error.message(), path, error.value());
  source.path = path;
  source.name = NameForRecord(path);
  source.size = static_cast<uint64_t>(size);
  if (source.size > kMaxFileSize)
    return FileFailure(path + " has " + std::to_string(source.size) +
                       " bytes; the prefix record carries at most 999999999",
                       path, 0);
  if (BlocksFor(source.size, block) > kMaxBlockCount)
    return FileFailure(
        path + " needs more than 99999999 blocks of " + std::to_string(block) + " bytes", path, 0,
        QENCOM_HINT_LARGER_BLOCK);
  return std::nullopt;
}

Outcome SendRecord(const Settings& settings, const RecordBytes& record, bool first,
                   Deadline& deadline) {
  const int32_t port = settings.port;
  ChangeBlockSize(port, kRecordBlockSize);
  const int32_t result = QenSend(port, record.data());
  if (result == QEN_OK) {
    deadline.StopTimer();
    return std::nullopt;
  }
  const std::string device = DeviceOf(port);
  const std::string remark = PortRemark(port);
  if (result == QEN_ABORTED) {
    TakeAbort(settings, deadline);
    EndAsSender(port);
    return AbortFailure("receiver answered on " + device + remark, deadline);
  }
  if (result == QEN_TIMEOUT && first) {
    CloseQuietly(port);
    return Failure{result, "no receiver answered on " + device + ": the enquiry went out " +
                               std::to_string(kBidTries) + " times, " +
                               DecimalSeconds(kBidSpacingMs) + " apart" + remark};
  }
  if (result == QEN_PROTOCOL_ERROR || result == QEN_ACK_REFUSED) {
    CloseQuietly(port);
    // A station that knows only plain acknowledgements answers the numbered bid plainly, which
    // the link refuses with the disconnect, and the station then ends the transfer.
    const std::string plainOnly =
        first && settings.numbered
            ? "; a station that knows only plain blocks with BCC needs plain mode"
            : "";
    return Failure{result, "the receiver on " + device + " refused the file (result " +
                               std::to_string(result) + ": " + qencom_result_text(result) + ")" +
                               plainOnly};
  }
  CloseQuietly(port);
  return ResultFailure("sending the prefix record on " + device + " failed", result);
}

Outcome SendBlocks(const Settings& settings, const Source& source, int32_t blockSize, int32_t index,
                   Deadline& deadline) {
  const int32_t port = settings.port;
  File file = OpenForReading(source.path);
  if (!file) {
    const int why = errno;
    EndAsSender(port);
    return FileFailure("cannot read " + source.path + ": " + std::strerror(why), source.path, why);
  }
  ChangeBlockSize(port, blockSize);
  std::vector<uint8_t> data(static_cast<size_t>(blockSize));
  Sha256 digest;
  uint64_t sent = 0, blocks = 0;
  Progress progress(settings, index, true, source.name, source.path, source.size,
                    BlocksFor(source.size, blockSize), blockSize);
  while (sent < source.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, source.size - sent));
    std::fill(data.begin(), data.end(), 0);
    if (std::fread(data.data(), 1, want, file.get()) != want) {
      EndAsSender(port);
      return FileFailure(source.path + " changed while it was sent: " + std::to_string(sent) +
                             " of " + std::to_string(source.size) + " bytes sent",
                         source.path, 0);
    }
    if (AbortRequested(port)) {
      TakeAbort(settings, deadline);
      EndAsSender(port);
      return AbortFailure("", deadline);
    }
    const int32_t result = QenSend(port, data.data());
    if (result != QEN_OK) {
      const std::string after = " after " + std::to_string(sent) + " of " +
                                std::to_string(source.size) + " bytes of " + Printable(source.name);
      if (result == QEN_ABORTED) {
        TakeAbort(settings, deadline);
        EndAsSender(port);
        return AbortFailure("", deadline);
      }
      if (result == QEN_PROTOCOL_ERROR) {
        CloseQuietly(port);
        return Failure{result, "the receiver ended the transfer" + after};
      }
      if (result == QEN_TIMEOUT) {
        const std::string remark = PortRemark(port);
        CloseQuietly(port);
        return Failure{result, "the receiver stopped answering" + after + remark};
      }
      EndAsSender(port);
      return ResultFailure("the transfer failed" + after, result);
    }
    digest.Update(data.data(), want);
    sent += want;
    ++blocks;
    TraceRetries(settings, blocks, Printable(source.name));
    progress.Advance(sent, blocks, qencom_block_retries(port));
  }
  settings.Trace(Printable(source.name) + " sent: " + std::to_string(sent) + " bytes in " +
                 std::to_string(blocks) + " blocks, the last acknowledged");
  progress.Done(source.path, digest.HexDigest());
  return std::nullopt;
}

}  // namespace qencom::files
