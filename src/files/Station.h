// One station of the file layer on one port: the settings of a call, its failures, the notes
// and progress it gives the host, the time limit on the remote station, the open with a clear
// reason when the device cannot be had, the modem dialogue, and the ways of ending a link so
// that the remote station stops at once. Above the exports, as a host would write it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "qencom00.h"

namespace qencom::files {

// A failure as the host gets it: the call's result, the text that names the file or the
// device, and what the host may suggest.
struct Failure {
  Failure(int32_t code = QEN_PORT_ERROR, std::string message = {},
          int32_t suggestion = QENCOM_HINT_NONE, std::string file = {}, int error = 0)
      : result(code),
        text(std::move(message)),
        hint(suggestion),
        path(std::move(file)),
        systemError(error) {}
  int32_t result = QEN_PORT_ERROR;
  std::string text;
  int32_t hint = QENCOM_HINT_NONE;
  // A local file's failure: the file, and the system's error number (0 where the system
  // reported none: a file too large, say).
  std::string path;
  int systemError = 0;
};
using Outcome = std::optional<Failure>;

// "what (result N: meaning)".
Failure ResultFailure(const std::string& what, int32_t result);
// A local file or directory, path, that cannot be used.
Failure FileFailure(const std::string& text, const std::string& path, int systemError,
                    int32_t hint = QENCOM_HINT_NONE);

// The options of one call, the defaults filled in.
struct Settings {
  int32_t port = 1;
  int32_t rate = 9600;
  int32_t block = 128;
  bool blockGiven = false;  // the host chose the block size
  bool noFlow = false;
  // This station bids for numbered acknowledgements and CRC frames when it sends.
  bool numbered = true;
  bool overwrite = false;
  bool followSymlinks = false;
  std::optional<std::chrono::milliseconds> timeout;  // for the remote station to answer
  std::string init;  // modem: ';'-separated commands
  std::string dial;  // modem: number to dial, or a whole AT command
  bool answer = false;
  int32_t modemSeconds = 60;
  qencom_progress_fn progress = nullptr;
  qencom_note_fn note = nullptr;
  void* context = nullptr;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Tells the host, and the trace.
  void Note(int32_t kind, const std::string& text) const;
  // A line of QENCOM_TRACE: the port and the seconds since the call began, then text.
  void Trace(const std::string& text) const;
};

// The state of one file for the host's progress callback: at its start, after blocks at most
// every kProgressInterval, and at its end.
class Progress {
 public:
  Progress(const Settings& settings, int32_t index, bool sending, const std::string& name,
           const std::string& path, uint64_t bytes, uint64_t blocks, int32_t blockSize);
  void Advance(uint64_t bytes, uint64_t blocks, int32_t retries);
  // The file is complete under path; digest is its SHA-256.
  void Done(const std::string& path, const std::string& digest);
  double Seconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Send();

  const Settings& settings_;
  qencom_progress_t state_{};
  Clock::time_point started_;
  Clock::time_point sent_;
};

// The limit on the remote station's first answer: when it runs out, the abort flag of the slot
// is set, and again every kResetInterval (an open clears it) until the call disarms it. Without
// a limit it does nothing.
class Deadline {
 public:
  Deadline(int32_t port, std::optional<std::chrono::milliseconds> limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The remote station has answered: the limit stops, unless it has run out already.
  void StopTimer();
  bool Expired() const;
  // Stops setting the abort flag, so that the ending that follows can send its end sequence.
  void Disarm();
  std::optional<std::chrono::milliseconds> Limit() const { return limit_; }

 private:
  using Clock = std::chrono::steady_clock;
  void Watch();

  const int32_t port_;
  const std::optional<std::chrono::milliseconds> limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point due_;
  bool stopped_ = false;
  bool expired_ = false;
  std::thread thread_;
};

std::string DeviceOf(int32_t port);

// The call that runs on this thread, while it runs: the ways of ending a link know only its
// port, and trace through it.
class CurrentCall {
 public:
  explicit CurrentCall(const Settings& settings);
  ~CurrentCall();
  CurrentCall(const CurrentCall&) = delete;
  CurrentCall& operator=(const CurrentCall&) = delete;

 private:
  const Settings* outer_;
};

// "result N: meaning", for the trace.
std::string ResultWords(int32_t result);

// The trace of a block that needed retries: how many, and what brought the last.
void TraceRetries(const Settings& settings, uint64_t block, const std::string& name);

// The call has taken the abort that ended a wait: the time limit stops setting the flag, and
// the host is told that it may stop too, before the link is ended.
void TakeAbort(const Settings& settings, Deadline& deadline);

// Whether the host asked the running call to end: the slot's abort flag is set.
bool AbortRequested(int32_t port);

// Opens the link at blockSize and makes sure the port really is open; then initialises, dials
// or answers the modem when asked. On failure the link is closed again.
Outcome OpenStation(const Settings& settings, int32_t blockSize);

// The failure for a wait that the abort ended: the host's abort, or the time limit ran out
// while waitingFor was awaited.
Failure AbortFailure(const std::string& waitingFor, const Deadline& deadline);

// What the port found out about the far end that explains a silence, as " (...)" to follow a
// message; empty when it found nothing. Taken before the link ends.
std::string PortRemark(int32_t port);

// OpenStation within the time limit: an open that the limit broke off (a network port's
// connection or negotiation) is the silence of what was awaited.
Outcome OpenWithin(const Settings& settings, int32_t blockSize, const Deadline& deadline,
                   const std::string& waitingFor);

// Ends a transfer that this side breaks off, on either side: the disconnect at once, again
// once the first has left the line and the remote station has had time to take it, then the
// close without further end sequences or pauses. The remote station ends on whichever of the
// two it hears (see Station.cpp for why one may be lost).
void EndAsReceiver(int32_t port);
void EndAsSender(int32_t port);
// Either side, for a station that listens again right afterwards: the disconnect twice at once,
// then the close without end sequences or pauses. The full close of a receiving link repeats
// the disconnect for two more seconds, and a repetition that arrives after the remote station
// has gone meets the next station's bid for the line and makes it fail.
void EndAtOnce(int32_t port);
// The remote station has ended the link already: close without end sequences or pauses.
void CloseQuietly(int32_t port);

}  // namespace qencom::files
