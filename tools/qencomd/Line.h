// One configured line on a thread of its own: the thread owns the line's slot (the library
// binds a link to the thread that made it), runs the line's role through the file layer, and
// reopens after a failure with a backoff. Other threads only read its snapshot, post ticks to
// it and end it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qencom00.h"
#include "qencomd/Config.h"

namespace qencom::daemon {

struct FileUnderWay {
  std::string name;  // as announced on the line, not escaped
  bool sending = false;
  uint64_t bytesDone = 0;
  uint64_t bytesExpected = 0;
};

struct LineCounters {
  uint64_t filesSent = 0;
  uint64_t filesReceived = 0;
  uint64_t filesFailed = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t retriesSending = 0;    // frames sent again
  uint64_t retriesReceiving = 0;  // damaged blocks and silences answered
  uint64_t reopens = 0;           // the port back after it had failed
};

struct LineSnapshot {
  LineConfig config;
  int32_t slot = 0;
  std::string device;  // what the slot opens
  std::string state;
  bool up = false;
  std::optional<FileUnderWay> file;
  uint32_t backoffSeconds = 0;  // the wait before the next open, while down
  std::string lastError;        // escaped already
  std::optional<Clock::time_point> lastErrorAt;
  std::optional<Clock::time_point> lastGood;
  std::optional<Clock::time_point> nextPoll;
  LineCounters counters;
};

// What the line knows of its remote station: the number it dials, or the terminal server of a
// network device; empty for a serial port, whose remote station has no name.
std::string RemoteOf(const LineConfig& config);

class Line {
 public:
  Line(LineConfig config, int32_t slot);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void Start();
  // Asks the line to end: its waits end, and Abort() breaks a file call off.
  void RequestStop();
  // Sets the slot's abort flag while a file call runs that has not begun to end on its own;
  // the caller repeats it until Finished(), as an open clears the flag.
  void Abort();
  bool Finished() const { return finished_.load(); }
  void Join();

  // Posts a look at the port to the line's thread, while a file call runs there.
  void PostTick();

  LineSnapshot Snapshot() const;
  const LineConfig& Config() const { return config_; }
  int32_t Slot() const { return slot_; }
  bool Up() const;
  // Whether the line has left its first state: its port open, or its first failure met.
  bool Started() const;

 private:
  bool UpLocked() const;  // under mutex_
  // One batch from the outbox: the files in it and their tries so far.
  struct Pending {
    int tries = 0;
    Clock::time_point notBefore{};
  };

  void Run();
  void RunServe();
  void RunReceive();
  void RunSend();
  void RunPoll();
  // One call of the file layer, with the line's state around it; returns its result.
  template <class Call>
  int32_t FileCall(const char* activity, Call call);
  qencom_file_options_t Options();
  // Sends what the outbox holds; the files sent go to sent/, those out of tries to failed/.
  void SendOutbox(std::map<std::string, Pending>& pending);
  // Moves an outbox file into the outbox's folder of that name, under a name free there: its new
  // path, or none (the failure reported) when it stays where it is.
  std::optional<std::string> MoveInto(const std::string& path, const char* folderName);
  void MoveSent(const std::string& path);
  void MoveFailed(const std::string& path, const std::string& reason);
  // Waits for the backoff after a failure, doubling it; false when the line is to end.
  bool BackOff();
  bool WaitFor(std::chrono::milliseconds span);
  void SetState(const std::string& state);
  void Failed(const std::string& text);
  // A file that was under way when its call or exchange failed.
  // The result is the file call's; an exchange of a serving station that failed has none.
  void FileFailed(const FileUnderWay& file, std::optional<int32_t> result,
                  const std::string& error);
  void Good();

  static void QENAPI OnProgress(void* context, const qencom_progress_t* progress);
  static void QENAPI OnNote(void* context, int32_t kind, const char* text);
  static void OnTick(void* context);

  const LineConfig config_;
  const int32_t slot_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> ending_{false};  // the file layer took the abort and ends the link
  int wake_ = -1;                    // an eventfd that ends the outbox's wait

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool inCall_ = false;
  std::string state_ = "starting";
  std::string activity_;  // the state of the call under way between its files
  bool portDown_ = false;
  int downTicks_ = 0;
  std::optional<FileUnderWay> file_;
  uint64_t fileBytesCounted_ = 0;
  uint64_t fileBlocksCounted_ = 0;
  std::vector<std::string> sentPaths_;  // of the call under way, complete
  std::chrono::seconds backoff_{1};
  uint32_t backoffShown_ = 0;
  std::string lastError_;
  std::optional<Clock::time_point> lastErrorAt_;
  std::optional<Clock::time_point> lastGood_;
  std::optional<Clock::time_point> nextPoll_;
  LineCounters counters_;
};

}  // namespace qencom::daemon
