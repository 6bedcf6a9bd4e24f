// The block procedure on the project's pty cable, measured in one run and beside its peers: line
// efficiency on a cable paced at the bit rate against the floor program (bench/floor.c, the same
// exchange with nothing else) and lrzsz's XMODEM-CRC and XMODEM-1K over the same kind of cable,
// the time a block costs on an unpaced cable beyond the two pauses that every frame's send makes
// (the library's and the floor's), what idle links cost, how 128 pairs share the machine, and the
// memory and threads of an open link. Prints Markdown tables, writes the figures as JSON and the
// efficiency series as a gnuplot data file; --help lists the options.
//
// The slow grid (bit rates from 1200 to 115200, blocks of 128 to 4096, eight distinct blocks
// each, checked at the receiver) runs only when asked for with --only slow: its slowest corner
// alone takes almost five minutes of line time. --slow-limit leaves out the combinations whose
// line time is longer.
//
// The ser2net comparison (a link reaching its cable end through ser2net's RFC 2217 port on the
// loopback, against the same link on the end itself, and 64 links through one server) also
// runs only when asked for, with --only ser2net; it needs Debian's ser2net.
//
// A host program like any other: it loads the shared library and uses only its exports.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cable/Cable.h"
#include "cable/Ser2net.h"
#include "Goals.h"
#include "qencom00.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// ---- the protocol's own cost, for the ceiling ----

constexpr int kBitsPerCharacter = 10;
constexpr double kMandatedPausesMs = 2.0;  // before the frame's send and before the answer's
constexpr int kPlainOverhead = 5;          // STX, ETX, the BCC; DLE and the acknowledgement
constexpr int kNumberedOverhead = 6;       // the same with two CRC bytes

const uint8_t kNumberedBid[] = {'Q', 'E', 'N', 'H', '1', 0x05};

double CharsPerSecond(int rate) {
  return static_cast<double>(rate) / kBitsPerCharacter;
}

// Payload share of the line that the procedure allows at best: the frame and its answer, and
// the line standing idle during the two pauses.
double Ceiling(int blockSize, bool numbered, int rate) {
  const double overhead = numbered ? kNumberedOverhead : kPlainOverhead;
  return blockSize / (blockSize + overhead + kMandatedPausesMs / 1000 * CharsPerSecond(rate));
}

// XMODEM's own ceiling: SOH/STX, block number and its complement, the data, CRC-16; ACK.
double XmodemCeiling(int blockSize) {
  return blockSize / (blockSize + 5.0 + 1.0);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// ---- process figures ----

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThisThreadCpuSeconds() {
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ids.push_back(std::atol(entry->d_name));
    ::closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Processor time of the given threads of this process (user and system).
double ThreadsCpuSeconds(const std::vector<long>& ids) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (long id : ids) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    total += (utime + stime) / tick;
  }
  return total;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(std::ceil(p * values.size())) - 1);
  return values[index];
}

Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// ---- a cable whose ends are two ports of the library ----

// The environment is set before any thread that opens ports runs: the library reads it.
void MapPort(int slot, const std::string& path) {
  ::setenv(("QENCOM_COM" + std::to_string(slot)).c_str(), path.c_str(), 1);
}

struct Pair {
  int sender;
  int receiver;
  std::unique_ptr<qencom::cable::PtyCable> cable;
};

Pair MakePair(int sender, int receiver, int rate) {
  qencom::cable::Options options;
  options.bitRate = rate;
  Pair pair{sender, receiver, std::make_unique<qencom::cable::PtyCable>(options)};
  MapPort(sender, pair.cable->PathA());
  MapPort(receiver, pair.cable->PathB());
  return pair;
}

struct Transfer {
  int blocks = 0;
  double seconds = 0;
  Clock::time_point start{}, end{};  // of the blocks, without the opening and the closing
  std::vector<double> blockMs;
  bool failed = false;
  int32_t failedWith = QEN_OK;  // the sender's result that ended a failed transfer
  std::string senderPort;       // then: the sender's port, as its status names it
  std::string why;              // what failed, with its result code, for the run's report

  // The first block carries the bid for the line, once per transfer: the steady rate of the
  // blocks is taken from the end of the first to the end of the last.
  double SteadySeconds() const {
    return blockMs.empty() ? seconds : seconds - blockMs.front() / 1000;
  }
  int SteadyBlocks() const { return std::max(0, blocks - 1); }
};

// Numbered acknowledgements are asked for by the station that wants them, with the numbered
// bid: each side hears it once before the sender's first block, so that both send CRC frames
// and numbered acknowledgements.
// Runs blocks one after another from the sender until `enough` says stop; the receiver takes
// them on its own thread. Each station's exports run on the thread that opened it.
Transfer RunTransferOnThisThread(Pair& pair, int rate, int blockSize, bool numbered,
                     const std::function<bool(int blocks, Clock::time_point start)>& enough) {
  const Bytes block = Pattern(static_cast<size_t>(blockSize), 11);
  // Opening purges the port's input: each station opens before anything is sent to it.
  QenOpen(pair.sender, rate, blockSize, 0);
  std::promise<void> opened;
  std::atomic<int> received{0};
  std::thread receiver([&] {
    QenOpen(pair.receiver, rate, blockSize, 0);
    if (numbered) SendBlock(pair.receiver, kNumberedBid, sizeof kNumberedBid, 0);
    opened.set_value();
    std::vector<uint8_t> buffer(static_cast<size_t>(blockSize));
    while (QenRecv(pair.receiver, buffer.data()) == QEN_OK) ++received;
    QenPortClose(pair.receiver);
  });
  opened.get_future().wait();
  Transfer result;
  std::vector<uint8_t> scratch(4100);
  if (numbered) {
    const int32_t bid = RecvBlock(pair.sender, scratch.data(), 3);
    SendBlock(pair.sender, kNumberedBid, sizeof kNumberedBid, 0);
    const int32_t answer = RecvBlock(pair.sender, scratch.data(), 3);
    if (bid != QEN_RX_ENQUIRY || answer != QEN_RX_ACK0) {
      result.failed = true;
      result.why = "the numbered bid: RecvBlock returned " + std::to_string(bid) + ", then " +
                   std::to_string(answer) + " (" + std::to_string(QEN_RX_ENQUIRY) + " and " +
                   std::to_string(QEN_RX_ACK0) + " expected)";
    }
  }
  const auto start = Clock::now();
  while (!result.failed && !enough(result.blocks, start)) {
    const auto before = Clock::now();
    const int32_t sent = QenSend(pair.sender, block.data());
    if (sent != QEN_OK) {
      result.failed = true;
      result.failedWith = sent;
      qencom_port_status_t status{};
      qencom_port_status(pair.sender, &status);
      result.senderPort = std::string(status.device) + (status.open ? " open" : " not open") +
                          (status.error_text[0] ? std::string(": ") + status.error_text : "");
      result.why = "QenSend returned " + std::to_string(sent) + " after " +
                   std::to_string(result.blocks) + " blocks (" + result.senderPort + ")";
      break;
    }
    result.blockMs.push_back(Seconds(Clock::now() - before) * 1000);
    ++result.blocks;
  }
  result.start = start;
  result.end = Clock::now();
  result.seconds = Seconds(result.end - start);
  QenAbort(pair.sender, 1);
  QenClose(pair.sender);
  QenGetPutAbort(pair.receiver, 1);
  receiver.join();
  if (received.load() != result.blocks && !result.failed) {
    result.failed = true;
    result.why = "the receiver took " + std::to_string(received.load()) + " of " +
                 std::to_string(result.blocks) + " blocks";
  }
  return result;
}

// A slot belongs to the thread that opened it for as long as that thread lives: each transfer's
// sender runs on a thread of its own, which ends with it, so that the slots are free for any
// thread after it.
Transfer RunTransfer(Pair& pair, int rate, int blockSize, bool numbered,
                     const std::function<bool(int blocks, Clock::time_point start)>& enough) {
  Transfer result;
  std::thread sender(
      [&] { result = RunTransferOnThisThread(pair, rate, blockSize, numbered, enough); });
  sender.join();
  return result;
}

// ---- slow lines: frames that last longer than the wait for their answer ----

// The machine's load average over the last minute, as the kernel counts it.
double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

struct GridRun {
  bool complete = false;  // every block arrived once, intact and in order, and both ends said so
  int delivered = 0;
  double seconds = 0;  // from the first QenSend to the last one's return, the bid included
  double loadBefore = 0, loadAfter = 0;
};

// blocks distinct blocks from the sender, each checked at the receiver: a block that arrives
// twice, late or changed makes the run incomplete, whatever the sender was told.
GridRun RunGridTransfer(Pair& pair, int rate, int blockSize, int blocks) {
  std::vector<Bytes> sent;
  for (int i = 0; i < blocks; ++i)
    sent.push_back(Pattern(static_cast<size_t>(blockSize), static_cast<uint32_t>(100 + i)));
  GridRun run;
  run.loadBefore = LoadAverage();
  QenOpen(pair.sender, rate, blockSize, 0);
  std::promise<void> opened;
  std::vector<Bytes> received;
  int32_t lastReceive = QEN_OK;
  std::thread receiver([&] {
    QenOpen(pair.receiver, rate, blockSize, 0);
    opened.set_value();
    Bytes buffer(static_cast<size_t>(blockSize));
    while ((lastReceive = QenRecv(pair.receiver, buffer.data())) == QEN_OK)
      received.push_back(buffer);
    QenClose(pair.receiver);
  });
  opened.get_future().wait();
  bool sendsOk = true;
  const auto start = Clock::now();
  for (const Bytes& block : sent) {
    if (QenSend(pair.sender, block.data()) != QEN_OK) {
      sendsOk = false;
      break;
    }
    ++run.delivered;
  }
  run.seconds = Seconds(Clock::now() - start);
  const bool closed = QenClose(pair.sender) == QEN_OK;
  if (!sendsOk) QenGetPutAbort(pair.receiver, 1);
  receiver.join();
  run.loadAfter = LoadAverage();
  run.complete = sendsOk && closed && lastReceive == QEN_END_OF_TRANSMISSION && received == sent;
  return run;
}

// ---- lrzsz's XMODEM on the same cable ----

pid_t Spawn(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  return pid;
}

// An XMODEM transfer is done when rx has ended well with the file exact: its time is the
// receiver's. rx flushes its terminal's output as it exits, and on a pty that takes back its
// last ACK (the one for EOT) when the cable has not read it yet, so that sx now and then waits
// out its own retries for an answer that never comes. A sender still there after the grace is
// ended and noted; the transfer stands, since the file arrived whole within the time measured.
constexpr auto kSenderGrace = std::chrono::seconds(3);

// -1: still running after the grace, and ended; else the exit status (256 when signalled).
int ExitWithin(pid_t pid, Clock::duration grace) {
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 256;
    if (done < 0) return 256;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 256;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256;
}

struct XmodemRun {
  double seconds = 0;
  bool failed = true;
  bool senderEnded = false;  // sx was still waiting after rx had ended well, and was ended
  std::string why;
};

// One file across the cable: sx waits for rx's first request, so it starts first.
XmodemRun RunXmodemOnce(int rate, bool oneK, size_t size, const std::string& dir) {
  qencom::cable::Options options;
  options.bitRate = rate;
  qencom::cable::PtyCable cable(options);
  const std::string in = dir + "/xmodem-in", out = "xmodem-out";
  const Bytes data = Pattern(size, 5);
  {
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
  }
  ::unlink((dir + "/" + out).c_str());
  XmodemRun run;
  const pid_t sender = Spawn(std::string("exec sx -q ") + (oneK ? "-k " : "") + "'" + in + "' <" +
                             cable.PathA() + " >" + cable.PathA() + " 2>/dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  // rx writes only below its working directory.
  const pid_t receiver = Spawn("cd '" + dir + "' && exec rx -c -q " + out + " <" + cable.PathB() +
                               " >" + cable.PathB() + " 2>/dev/null");
  if (receiver < 0 || sender < 0) {
    run.why = "sx or rx could not be started";
    return run;
  }
  const int got = ExitStatus(receiver);
  run.seconds = Seconds(Clock::now() - start);
  const int sent = ExitWithin(sender, kSenderGrace);
  run.senderEnded = sent == -1;
  std::ifstream file(dir + "/" + out, std::ios::binary);
  Bytes arrived((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const bool exact =
      arrived.size() >= size && std::equal(data.begin(), data.end(), arrived.begin());
  run.failed = got != 0 || !exact || sent > 0;
  if (got != 0)
    run.why = "rx exited with " + std::to_string(got);
  else if (!exact)
    run.why = "the file arrived with " + std::to_string(arrived.size()) + " bytes of " +
              std::to_string(size) + (arrived.size() >= size ? ", changed" : "");
  else if (sent > 0)
    run.why = "sx exited with " + std::to_string(sent);
  return run;
}

// lrzsz spends about a second around each file whatever its size; the rate is taken from the
// difference of two sizes, so that only the blocks count, as they do for our transfers.
struct XmodemRate {
  double bytesPerSecond = 0;
  double fixedSeconds = 0;
  bool failed = true;
  int sendersEnded = 0;
  std::string why;
};

XmodemRate RunXmodem(int rate, bool oneK, size_t size, const std::string& dir) {
  const XmodemRun one = RunXmodemOnce(rate, oneK, size, dir);
  const XmodemRun two = RunXmodemOnce(rate, oneK, 2 * size, dir);
  XmodemRate result;
  result.sendersEnded = (one.senderEnded ? 1 : 0) + (two.senderEnded ? 1 : 0);
  result.failed = one.failed || two.failed || two.seconds <= one.seconds;
  if (one.failed) result.why = "the " + std::to_string(size / 1024) + " KB file: " + one.why;
  else if (two.failed) result.why = "the " + std::to_string(2 * size / 1024) + " KB file: " + two.why;
  else if (result.failed) result.why = "the larger file took no longer than the smaller";
  if (result.failed) return result;
  result.bytesPerSecond = size / (two.seconds - one.seconds);
  result.fixedSeconds = one.seconds - size / result.bytesPerSecond;
  return result;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool HaveLrzsz() {
  return std::system("command -v sx >/dev/null 2>&1 && command -v rx >/dev/null 2>&1") == 0;
}

// The Markdown tables as they are printed, and the same figures as JSON, in order; the failed
// transfers, numbered as their rows mark them, and notes, both printed after the tables.
struct Report {
  std::ostringstream markdown;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  void Field(const std::string& name, nlohmann::ordered_json value) {
    json[name] = std::move(value);
  }
  // The mark of a row whose transfers failed ("" when none did): each failure gets its number.
  std::string Mark(const std::string& where, const std::vector<std::string>& whys) {
    std::string mark;
    for (const std::string& why : whys) {
      failures.push_back(where + ": " + why);
      mark += mark.empty() ? " (failed: F" : ", F";
      mark += std::to_string(failures.size());
    }
    return mark.empty() ? mark : mark + ")";
  }
  void Write(const std::string& path) const { std::ofstream(path) << json.dump(2) << "\n"; }
};

using qencom::bench::Fixed;
using qencom::bench::Median;

// A figure for the JSON output, with no more digits than it means.
double Rounded(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

}  // namespace

// ---- over ser2net: the cable's end served on the loopback ----

constexpr auto kSer2netStartLimit = std::chrono::seconds(10);

using qencom::cable::FreeLoopbackPort;
using qencom::cable::Listening;
using qencom::cable::kSer2netProgram;

// One ser2net serving each device at a port of its own, RFC 2217 or raw TCP, until it is
// destroyed.
class Ser2netServer {
 public:
  // quick: without ser2net's wait of at least a millisecond after the device's last byte
  // before it sends them on (its chardelay), which every answer of the block procedure pays.
  Ser2netServer(const std::vector<std::string>& devices, int rate, bool quick,
                const std::string& dir, bool raw = false)
      : config_(dir + "/ser2net-bench.yaml"), raw_(raw) {
    std::ofstream config(config_);
    for (size_t i = 0; i < devices.size(); ++i) {
      ports_.push_back(FreeLoopbackPort());
      config << "connection: &c" << i << "\n    accepter: " << (raw ? "" : "telnet(rfc2217),")
             << "tcp,127.0.0.1,"
             << ports_.back() << "\n    connector: serialdev," << devices[i] << "," << rate
             << "n81,local\n";
      if (quick) config << "    options:\n      chardelay: false\n";
    }
    config.close();
    pid_ = Spawn(std::string("exec ") + kSer2netProgram + " -n -d -c '" + config_ + "' -P '" +
                 config_ + ".pid' >'" + config_ + ".log' 2>&1");
    const auto deadline = Clock::now() + kSer2netStartLimit;
    while (pid_ > 0 && Clock::now() < deadline) {
      if (std::all_of(ports_.begin(), ports_.end(), Listening)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("ser2net did not listen within 10 s");
  }
  ~Ser2netServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::unlink(config_.c_str());
    ::unlink((config_ + ".pid").c_str());
  }
  Ser2netServer(const Ser2netServer&) = delete;
  Ser2netServer& operator=(const Ser2netServer&) = delete;

  std::string Url(size_t index) const {
    return (raw_ ? "socket://127.0.0.1:" : "rfc2217://127.0.0.1:") + std::to_string(ports_[index]);
  }
  uint16_t Port(size_t index) const { return ports_[index]; }

 private:
  std::string config_;
  bool raw_;
  std::vector<uint16_t> ports_;
  pid_t pid_ = -1;
};

double SteadyEfficiency(const Transfer& t, int blockSize, int rate) {
  return t.SteadyBlocks() * blockSize / t.SteadySeconds() / CharsPerSecond(rate);
}

// The library's line efficiency with its sender on the cable's end itself and through ser2net,
// each block size measured both ways in turn, in the same run; then 64 pairs whose senders all
// reach their ends through one server, each against the one pair through it alone.
bool RunSer2netSection(Report& report, const std::string& outDir, double spanSeconds) {
  constexpr int kRate = 115200;
  constexpr int kMinBlocks = 8;
  constexpr int kManyLinks = 64;
  bool anyFailed = false;
  const auto blocksFor = [&](int size) {
    return std::max(kMinBlocks,
                    static_cast<int>(std::ceil(spanSeconds * CharsPerSecond(kRate) / (size + 5))));
  };
  report.markdown << "### Over ser2net (RFC 2217 on the loopback) against the cable's end itself, "
                     "paced "
                  << kRate << " bit/s, plain mode\n\n"
                  << "| block | ser2net | blocks | direct | over ser2net | ceiling "
                     "| direct / ceiling | over / ceiling | over / direct "
                     "| load average before, after |\n"
                  << "|---:|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  std::map<int, double> alone;  // block size -> efficiency of one pair through a quick server
  for (int size : {128, 1024}) {
    for (bool quick : {false, true}) {
      const int blocks = blocksFor(size);
      const double loadBefore = LoadAverage();
      Pair direct = MakePair(1, 2, kRate);
      const Transfer d = RunTransfer(direct, kRate, size, false,
                                     [&](int done, Clock::time_point) { return done >= blocks; });
      Pair served = MakePair(1, 2, kRate);
      Ser2netServer server({served.cable->PathA()}, kRate, quick, outDir);
      MapPort(served.sender, server.Url(0));
      const Transfer o = RunTransfer(served, kRate, size, false,
                                     [&](int done, Clock::time_point) { return done >= blocks; });
      const double loadAfter = LoadAverage();
      const double effDirect = SteadyEfficiency(d, size, kRate);
      const double effOver = SteadyEfficiency(o, size, kRate);
      if (quick) alone[size] = effOver;
      const double ceiling = Ceiling(size, false, kRate);
      const bool failed = d.failed || o.failed;
      anyFailed = anyFailed || failed;
      const char* setting = quick ? "chardelay: false" : "as installed";
      report.markdown << "| " << size << " | " << setting << " | " << blocks << " | "
                      << Fixed(effDirect, 3) << " | " << Fixed(effOver, 3) << " | "
                      << Fixed(ceiling, 3) << " | " << Fixed(effDirect / ceiling, 3) << " | "
                      << Fixed(effOver / ceiling, 3) << " | " << Fixed(effOver / effDirect, 4)
                      << (failed ? " (failed)" : "") << " | " << Fixed(loadBefore, 2) << ", "
                      << Fixed(loadAfter, 2) << " |\n";
      std::fflush(stdout);
      json.push_back({{"block", size},
                      {"chardelay", !quick},
                      {"blocks", blocks},
                      {"direct", Rounded(effDirect, 4)},
                      {"over", Rounded(effOver, 4)},
                      {"ceiling", Rounded(ceiling, 4)},
                      {"overOfDirect", Rounded(effOver / effDirect, 4)},
                      {"failed", failed},
                      {"loadBefore", Rounded(loadBefore, 2)},
                      {"loadAfter", Rounded(loadAfter, 2)}});
    }
  }
  report.Field("ser2net", json);

  // Many links through one server: the senders take slots 3..66, the receivers 67..130.
  constexpr int kFirstSlot = 3;
  constexpr int kManyBlock = 1024;
  const int blocks = blocksFor(kManyBlock);
  std::vector<Pair> pairs;
  std::vector<std::string> ends;
  for (int i = 0; i < kManyLinks; ++i) {
    pairs.push_back(MakePair(kFirstSlot + i, kFirstSlot + kManyLinks + i, kRate));
    ends.push_back(pairs.back().cable->PathA());
  }
  Ser2netServer server(ends, kRate, true, outDir);
  for (int i = 0; i < kManyLinks; ++i) MapPort(pairs[i].sender, server.Url(i));
  const double loadBefore = LoadAverage();
  std::vector<Transfer> transfers(kManyLinks);
  std::vector<std::thread> senders;
  for (int i = 0; i < kManyLinks; ++i)
    senders.emplace_back([&, i] {
      transfers[i] = RunTransfer(pairs[i], kRate, kManyBlock, false,
                                 [&](int done, Clock::time_point) { return done >= blocks; });
    });
  for (std::thread& thread : senders) thread.join();
  const double loadAfter = LoadAverage();
  std::vector<double> shares;
  int failures = 0;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    if (t.failed)
      std::fprintf(stderr, "link %zu (%s) through the server failed after %d blocks with %d\n",
                   i + 1, t.senderPort.c_str(), t.blocks, t.failedWith);
    failures += t.failed ? 1 : 0;
    shares.push_back(SteadyEfficiency(t, kManyBlock, kRate) / alone[kManyBlock]);
  }
  anyFailed = anyFailed || failures > 0;
  const double lowest = *std::min_element(shares.begin(), shares.end());
  report.markdown << "\n### " << kManyLinks << " links through one ser2net (chardelay: false), paced " << kRate
                  << " bit/s, " << kManyBlock << "-byte blocks, " << blocks << " each\n\n"
                  << "| figure | value |\n|---|---:|\n"
                  << "| transfers failed | " << failures << " |\n"
                  << "| each link against one through the server alone: lowest | "
                  << Fixed(lowest, 3) << " |\n"
                  << "| each link against one through the server alone: median | "
                  << Fixed(Percentile(shares, 0.5), 3) << " |\n"
                  << "| load average before, after | " << Fixed(loadBefore, 2) << ", "
                  << Fixed(loadAfter, 2) << " |\n";
  report.Field("ser2netMany", {{"links", kManyLinks},
                               {"blocks", blocks},
                               {"failed", failures},
                               {"lowestShare", Rounded(lowest, 4)},
                               {"medianShare", Rounded(Percentile(shares, 0.5), 4)},
                               {"loadBefore", Rounded(loadBefore, 2)},
                               {"loadAfter", Rounded(loadAfter, 2)}});
  return !anyFailed;
}

// ---- a network with delay: a TCP proxy of the benchmark's own in front of ser2net ----

// Takes connections on a loopback port of its own and carries each to the target port, every
// piece in each direction handed on once it is `delay` old, as a path with that delay each way.
class DelayProxy {
 public:
  DelayProxy(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listener_ = qencom::cable::ListenOnLoopback(kBacklog, port_);
    if (listener_ < 0) throw std::runtime_error("the proxy cannot listen");
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DelayProxy() {
    stop_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& link : links_) link->Stop();
    links_.clear();
    ::close(listener_);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;
  uint16_t Port() const { return port_; }

 private:
  // One direction of one connection: a reader stamps each piece, a writer hands it on when due.
  class Direction {
   public:
    Direction(int from, int to, std::chrono::milliseconds delay)
        : from_(from), to_(to), delay_(delay) {
      reader_ = std::thread([this] { Read(); });
      writer_ = std::thread([this] { Write(); });
    }
    void Stop() {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      ::shutdown(from_, SHUT_RDWR);
      reader_.join();
      writer_.join();
    }

   private:
    void Read() {
      uint8_t piece[16384];
      for (;;) {
        const ssize_t n = ::recv(from_, piece, sizeof piece, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0 || stop_) {
          ended_ = true;
          changed_.notify_all();
          return;
        }
        queue_.push_back({Clock::now() + delay_, Bytes(piece, piece + n)});
        changed_.notify_all();
      }
    }
    void Write() {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        changed_.wait(lock, [this] { return stop_ || ended_ || !queue_.empty(); });
        if (stop_ || (queue_.empty() && ended_)) break;
        const auto due = queue_.front().first;
        if (changed_.wait_until(lock, due, [this] { return stop_; })) break;
        Bytes bytes = std::move(queue_.front().second);
        queue_.pop_front();
        lock.unlock();
        size_t sent = 0;
        while (sent < bytes.size()) {
          const ssize_t n = ::send(to_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        lock.lock();
      }
      ::shutdown(to_, SHUT_WR);
    }

    const int from_, to_;
    const std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<Clock::time_point, Bytes>> queue_;
    bool stop_ = false, ended_ = false;
    std::thread reader_, writer_;
  };

  struct Link {
    int client, server;
    std::unique_ptr<Direction> up, down;
    void Stop() {
      up->Stop();
      down->Stop();
      ::close(client);
      ::close(server);
    }
  };

  void Accept() {
    while (!stop_.load()) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      const int on = 1;
      for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->up = std::make_unique<Direction>(client, server, delay_);
      link->down = std::make_unique<Direction>(server, client, delay_);
      links_.push_back(std::move(link));
    }
  }

  static constexpr int kBacklog = 4;
  const uint16_t target_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::unique_ptr<Link>> links_;  // the acceptor's until it has ended
};

// The link on a network port against the same link on a raw one, both through ser2net (its
// chardelay off) and the delaying proxy, receiving and sending, each beside the same pair on
// the cable's ends themselves and the protocol's ceiling; each pair of figures in turn, in one
// run.
bool RunNetworkSection(Report& report, const std::string& outDir) {
  constexpr int kRate = 115200;
  constexpr int kBlock = 1024;
  constexpr int kBlocks = 16;
  bool anyFailed = false;
  report.markdown << "### Over the network with delay: RFC 2217 against raw TCP, ser2net "
                     "(chardelay: false) behind a delaying proxy, paced "
                  << kRate << " bit/s, " << kBlock << "-byte plain blocks, " << kBlocks
                  << " each\n\n"
                  << "| delay each way | network station | direct | rfc2217:// | socket:// "
                     "| rfc2217 / socket | socket / direct | ceiling "
                     "| load average before, after |\n"
                  << "|---:|---|---:|---:|---:|---:|---:|---:|---|\n";
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  const auto enough = [&](int done, Clock::time_point) { return done >= kBlocks; };
  for (int delayMs : {0, 5, 20}) {
    for (bool networkReceives : {true, false}) {
      const double loadBefore = LoadAverage();
      Pair direct = MakePair(1, 2, kRate);
      const Transfer d = RunTransfer(direct, kRate, kBlock, false, enough);
      std::map<bool, Transfer> over;
      for (bool raw : {false, true}) {
        Pair pair = MakePair(1, 2, kRate);
        const std::string served = networkReceives ? pair.cable->PathB() : pair.cable->PathA();
        Ser2netServer server({served}, kRate, true, outDir, raw);
        DelayProxy proxy(server.Port(0), std::chrono::milliseconds(delayMs));
        const std::string url = std::string(raw ? "socket" : "rfc2217") +
                                "://127.0.0.1:" + std::to_string(proxy.Port());
        MapPort(networkReceives ? pair.receiver : pair.sender, url);
        over[raw] = RunTransfer(pair, kRate, kBlock, false, enough);
      }
      const double loadAfter = LoadAverage();
      const double effDirect = SteadyEfficiency(d, kBlock, kRate);
      const double effTelnet = SteadyEfficiency(over[false], kBlock, kRate);
      const double effRaw = SteadyEfficiency(over[true], kBlock, kRate);
      const bool failed = d.failed || over[false].failed || over[true].failed;
      anyFailed = anyFailed || failed;
      const char* station = networkReceives ? "receiver" : "sender";
      report.markdown << "| " << delayMs << " ms | " << station << " | " << Fixed(effDirect, 3)
                      << " | " << Fixed(effTelnet, 3) << " | " << Fixed(effRaw, 3) << " | "
                      << Fixed(effTelnet / effRaw, 3) << (failed ? " (failed)" : "") << " | "
                      << Fixed(effRaw / effDirect, 3) << " | "
                      << Fixed(Ceiling(kBlock, false, kRate), 3) << " | " << Fixed(loadBefore, 2)
                      << ", " << Fixed(loadAfter, 2) << " |\n";
      std::fflush(stdout);
      json.push_back({{"delayMs", delayMs},
                      {"station", station},
                      {"direct", Rounded(effDirect, 4)},
                      {"rfc2217", Rounded(effTelnet, 4)},
                      {"socket", Rounded(effRaw, 4)},
                      {"rfc2217OfSocket", Rounded(effTelnet / effRaw, 4)},
                      {"failed", failed},
                      {"loadBefore", Rounded(loadBefore, 2)},
                      {"loadAfter", Rounded(loadAfter, 2)}});
    }
  }
  report.Field("network", json);
  return !anyFailed;
}

// ---- the floor: the same exchange in a few lines of C, on the same kind of cable ----

// A sustained transfer: at least this many blocks, and at least this much line time where they
// are shorter, so that a figure is never one of a block or two.
constexpr int kMinBlocks = 8;
constexpr double kMinLineSeconds = 4;
// Up to this rate a transfer barely uses a processor, and the cells run side by side, each on
// its cable, so that the slowest (8 blocks of 4096 bytes at 1200 bit/s: 273 s) sets the time.
constexpr int kSideBySideUpTo = 9600;

int SustainedBlocks(int rate, int blockSize, bool numbered, double lineSeconds) {
  const int frame = blockSize + (numbered ? kNumberedOverhead : kPlainOverhead);
  return std::max(kMinBlocks,
                  static_cast<int>(std::ceil(lineSeconds * CharsPerSecond(rate) / frame)));
}

constexpr const char* kStrace = "/usr/bin/strace";

// A child whose standard output this process reads; every other descriptor stays behind, so
// that programs started side by side hold none of each other's cables or pipes.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child SpawnReading(const std::vector<std::string>& arguments) {
  Child child;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const bool spawned =
      ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (!spawned) {
    ::close(pipe[0]);
    child.pid = -1;
    return child;
  }
  child.out = ::fdopen(pipe[0], "r");
  return child;
}

// Whether the child ended with status 0; ended first when it is still running and must not be.
bool Reap(Child& child, bool end) {
  if (child.pid < 0) return false;
  if (end) ::kill(child.pid, SIGKILL);
  int status = 0;
  const bool ok = ::waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
  if (child.out) ::fclose(child.out);
  child = Child{};
  return ok && !end;
}

// What runs each end: the floor program, or the library's station in a process of its own
// (this program with --station), with the same arguments and output; straced, each under
// `strace -f -c`, its count of system calls in the file named after its role.
struct StationProgram {
  std::string path = QENCOM_FLOOR_PATH;
  std::string straceTo;  // a path prefix; empty: not traced
};

// The floor program's two ends on a cable of their own, running from construction. The receiver
// starts first and says when its end is raw; then the sender runs its blocks.

class FloorTransfer {
 public:
  FloorTransfer(int rate, int blockSize, bool numbered, int blocks,
                const StationProgram& program = {})
      : cable_(Paced(rate)), blocks_(blocks), program_(program) {
    const std::vector<std::string> tail = {std::to_string(blockSize), std::to_string(blocks),
                                           numbered ? "crc" : "bcc"};
    receiver_ = SpawnReading(Arguments("recv", cable_.PathB(), tail));
    char line[32] = {};
    if (receiver_.out && std::fgets(line, sizeof line, receiver_.out) &&
        std::string(line) == "ready\n")
      sender_ = SpawnReading(Arguments("send", cable_.PathA(), tail));
  }
  ~FloorTransfer() {
    Reap(sender_, true);
    Reap(receiver_, true);
  }
  FloorTransfer(const FloorTransfer&) = delete;
  FloorTransfer& operator=(const FloorTransfer&) = delete;

  // Waits for both ends: the sender's block times, the receiver's count of wrong checks.
  Transfer Finish() {
    Transfer result;
    char line[64];
    while (sender_.out && std::fgets(line, sizeof line, sender_.out))
      result.blockMs.push_back(std::atof(line));
    const bool sent = Reap(sender_, false);
    int wrongChecks = -1;
    if (sent && std::fgets(line, sizeof line, receiver_.out))
      std::sscanf(line, "bad %d", &wrongChecks);
    // A sender that failed leaves its receiver waiting for a frame that never comes.
    const bool received = Reap(receiver_, !sent);
    result.blocks = static_cast<int>(result.blockMs.size());
    for (double ms : result.blockMs) result.seconds += ms / 1000;
    result.failed = !sent || !received || wrongChecks != 0 || result.blocks != blocks_;
    if (!sent)
      result.why = "the floor's sender failed after " + std::to_string(result.blocks) + " blocks";
    else if (!received)
      result.why = "the floor's receiver failed";
    else if (wrongChecks != 0)
      result.why = "the floor's receiver found " + std::to_string(wrongChecks) + " wrong checks";
    else if (result.blocks != blocks_)
      result.why = "the floor moved " + std::to_string(result.blocks) + " of " +
                   std::to_string(blocks_) + " blocks";
    return result;
  }

 private:
  static qencom::cable::Options Paced(int rate) {
    qencom::cable::Options options;
    options.bitRate = rate;
    return options;
  }
  std::vector<std::string> Arguments(const char* role, const std::string& device,
                                     const std::vector<std::string>& tail) const {
    std::vector<std::string> arguments;
    if (!program_.straceTo.empty())
      arguments = {kStrace, "-f", "-c", "-U", "calls", "-o", program_.straceTo + role};
    arguments.push_back(program_.path);
    if (program_.path != QENCOM_FLOOR_PATH) arguments.push_back("--station");
    arguments.insert(arguments.end(), {role, device});
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    return arguments;
  }

  qencom::cable::PtyCable cable_;
  const int blocks_;
  const StationProgram program_;
  Child receiver_, sender_;
};

// ---- the grid: the library against the floor, every rate, block and mode ----

struct Cell {
  int rate = 0;
  int size = 0;
  bool numbered = false;
  int blocks = 0;
  bool sideBySide = false;
  // Steady line efficiency of each run, and the library's against the floor's in that run.
  std::vector<double> library, floor, ratio;
  bool failed = false;
  std::vector<std::string> failures;  // what failed, run by run
  double loadBefore = 0, loadAfter = 0;

  std::string Mode() const { return numbered ? "numbered" : "plain"; }
  std::string Series() const { return std::to_string(size) + " " + Mode(); }
};

// One run of a cell on the pair's cable and the floor's own: side by side, or one after the
// other in the order given.
void RunCellOnce(Cell& cell, Pair& pair, bool floorFirst, int run) {
  Transfer library, floor;
  auto runLibrary = [&] {
    library = RunTransfer(pair, cell.rate, cell.size, cell.numbered,
                          [&](int done, Clock::time_point) { return done >= cell.blocks; });
  };
  if (cell.sideBySide) {
    FloorTransfer floorRun(cell.rate, cell.size, cell.numbered, cell.blocks);
    runLibrary();
    floor = floorRun.Finish();
  } else if (floorFirst) {
    floor = FloorTransfer(cell.rate, cell.size, cell.numbered, cell.blocks).Finish();
    runLibrary();
  } else {
    runLibrary();
    floor = FloorTransfer(cell.rate, cell.size, cell.numbered, cell.blocks).Finish();
  }
  cell.failed = cell.failed || library.failed || floor.failed;
  for (const Transfer* t : {&library, &floor})
    if (t->failed)
      cell.failures.push_back("run " + std::to_string(run + 1) + ", " +
                              (t == &library ? "library: " : "floor: ") +
                              (t->why.empty() ? "failed" : t->why));
  const double ours = SteadyEfficiency(library, cell.size, cell.rate);
  const double theirs = SteadyEfficiency(floor, cell.size, cell.rate);
  cell.library.push_back(ours);
  cell.floor.push_back(theirs);
  cell.ratio.push_back(theirs > 0 ? ours / theirs : 0);
}

struct XmodemCell {
  int rate = 0;
  bool oneK = false;
  size_t bytes = 0;
  XmodemRate result;
  double loadBefore = 0, loadAfter = 0;
  std::string Name() const { return oneK ? "XMODEM-1K" : "XMODEM-CRC"; }
};

size_t XmodemBytes(int rate, double lineSeconds) {
  constexpr double kMinKb = 4;
  return static_cast<size_t>(std::max(kMinKb, std::ceil(lineSeconds * CharsPerSecond(rate) / 1024))) *
         1024;
}

// Each XMODEM transfer runs in a folder of its own, so that those side by side keep apart; the
// files go when it is done.
XmodemRate RunXmodemInFolder(const std::string& outDir, XmodemCell& cell) {
  cell.loadBefore = LoadAverage();
  const std::string dir =
      outDir + "/xmodem-" + std::to_string(cell.rate) + (cell.oneK ? "-1k" : "-crc");
  ::mkdir(dir.c_str(), 0755);
  const XmodemRate rate = RunXmodem(cell.rate, cell.oneK, cell.bytes, dir);
  cell.loadAfter = LoadAverage();
  for (const char* file : {"/xmodem-in", "/xmodem-out"}) ::unlink((dir + file).c_str());
  ::rmdir(dir.c_str());
  return rate;
}

struct Options {
  std::string outDir = ".";
  bool quick = false;
  std::string only;
  double slowLimitSeconds = 0;  // 0: the whole slow grid
  int runs = 3;
  std::vector<int> rates = {1200, 2400, 9600, 38400, 115200};
};

// The grid and XMODEM beside it: the slow rates all at once, each cell's runs side by side with
// their floors; then the fast ones one at a time, each run the library and the floor in turn,
// the order swapped from run to run.
bool RunGridSection(Report& report, const Options& options, bool grid, bool xmodem,
                    qencom::bench::Measured& measured) {
  const std::vector<int> sizes = {128, 1024, 4096};
  const double lineSeconds = options.quick ? 1.0 : kMinLineSeconds;
  std::vector<Cell> cells;
  std::vector<XmodemCell> peers;
  for (int rate : options.rates) {
    for (int size : grid ? sizes : std::vector<int>{})
      for (bool numbered : {false, true}) {
        Cell cell;
        cell.rate = rate;
        cell.size = size;
        cell.numbered = numbered;
        cell.blocks = SustainedBlocks(rate, size, numbered, lineSeconds);
        cell.sideBySide = rate <= kSideBySideUpTo;
        cells.push_back(cell);
      }
    for (bool oneK : xmodem ? std::vector<bool>{false, true} : std::vector<bool>{}) {
      XmodemCell peer;
      peer.rate = rate;
      peer.oneK = oneK;
      peer.bytes = XmodemBytes(rate, options.quick ? 2.0 : 3.0);
      peers.push_back(peer);
    }
  }

  // Side by side: every pair is made (and the environment set) before any thread opens a port.
  // Slots 1 and 2 stay for this thread's transfers.
  constexpr int kFirstSideBySideSlot = 3;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::thread> running;
  int slot = kFirstSideBySideSlot;
  const double batchLoadBefore = LoadAverage();
  for (Cell& cell : cells) {
    if (!cell.sideBySide) continue;
    cell.loadBefore = batchLoadBefore;
    for (int run = 0; run < options.runs; ++run) {
      pairs.push_back(std::make_unique<Pair>(MakePair(slot, slot + 1, cell.rate)));
      slot += 2;
    }
  }
  std::mutex cellMutex;
  size_t pairIndex = 0;
  for (Cell& cell : cells) {
    if (!cell.sideBySide) continue;
    for (int run = 0; run < options.runs; ++run) {
      Pair* pair = pairs[pairIndex++].get();
      running.emplace_back([&cell, pair, &cellMutex, run] {
        Cell one = cell;
        one.library.clear();
        one.floor.clear();
        one.ratio.clear();
        one.failures.clear();
        RunCellOnce(one, *pair, false, run);
        std::lock_guard<std::mutex> lock(cellMutex);
        cell.failed = cell.failed || one.failed;
        cell.failures.insert(cell.failures.end(), one.failures.begin(), one.failures.end());
        cell.library.push_back(one.library.front());
        cell.floor.push_back(one.floor.front());
        cell.ratio.push_back(one.ratio.front());
      });
    }
  }
  for (XmodemCell& peer : peers)
    if (peer.rate <= kSideBySideUpTo)
      running.emplace_back([&peer, &options] {
        peer.result = RunXmodemInFolder(options.outDir, peer);
      });
  if (!running.empty())
    std::fprintf(stderr, "%zu transfers at up to %d bit/s side by side...\n", running.size(),
                 kSideBySideUpTo);
  for (std::thread& thread : running) thread.join();
  const double batchLoadAfter = LoadAverage();
  for (Cell& cell : cells)
    if (cell.sideBySide) cell.loadAfter = batchLoadAfter;

  for (Cell& cell : cells) {
    if (cell.sideBySide) continue;
    cell.loadBefore = LoadAverage();
    for (int run = 0; run < options.runs; ++run) {
      Pair pair = MakePair(1, 2, cell.rate);
      RunCellOnce(cell, pair, run % 2 == 1, run);
    }
    cell.loadAfter = LoadAverage();
    std::fprintf(stderr, "%d bit/s, %d %s: library / floor %.3f\n", cell.rate, cell.size,
                 cell.Mode().c_str(), Median(cell.ratio));
  }
  for (XmodemCell& peer : peers)
    if (peer.rate > kSideBySideUpTo)
      peer.result = RunXmodemInFolder(options.outDir, peer);

  bool anyFailed = false;
  // (rate, series) -> median efficiency; a series is absent at a rate where it failed.
  std::map<std::pair<int, std::string>, double> efficiency;
  nlohmann::ordered_json gridJson = nlohmann::ordered_json::array();
  if (grid) {
    report.markdown << "### Paced cable: the library against the floor program, " << options.runs
                    << (options.runs == 1 ? " run" : " runs")
                    << " each (line efficiency, payload bytes / (rate / 10))\n\n"
                    << "| bit/s | block | mode | blocks | library | floor | library / floor "
                       "| lowest, highest | runs | load average before, after |\n"
                    << "|---:|---:|---|---:|---:|---:|---:|---|---|---|\n";
    measured.grid.emplace();
  }
  for (const Cell& cell : cells) {
    anyFailed = anyFailed || cell.failed;
    if (!cell.failed) {
      efficiency[{cell.rate, cell.Series()}] = Median(cell.library);
      efficiency[{cell.rate, cell.Series() + " floor"}] = Median(cell.floor);
    }
    measured.grid->push_back(
        {cell.rate, cell.size, cell.numbered, cell.ratio, cell.library, cell.failed});
    const auto [lowest, highest] = std::minmax_element(cell.ratio.begin(), cell.ratio.end());
    const std::string mark = report.Mark(
        std::to_string(cell.rate) + " bit/s, " + cell.Series(), cell.failures);
    report.markdown << "| " << cell.rate << " | " << cell.size << " | " << cell.Mode() << " | "
                    << cell.blocks << " | " << Fixed(Median(cell.library), 3) << " | "
                    << Fixed(Median(cell.floor), 3) << " | " << Fixed(Median(cell.ratio), 3)
                    << (cell.failed ? mark.empty() ? " (failed)" : mark : "") << " | "
                    << Fixed(*lowest, 3) << ", " << Fixed(*highest, 3) << " | "
                    << (cell.sideBySide ? "side by side" : "alternated") << " | "
                    << Fixed(cell.loadBefore, 2) << ", " << Fixed(cell.loadAfter, 2) << " |\n";
    auto rounded = [](const std::vector<double>& values) {
      std::vector<double> out;
      for (double value : values) out.push_back(Rounded(value, 4));
      return out;
    };
    gridJson.push_back({{"rate", cell.rate},
                        {"block", cell.size},
                        {"mode", cell.Mode()},
                        {"blocks", cell.blocks},
                        {"runs", cell.sideBySide ? "side by side" : "alternated"},
                        {"library", Rounded(Median(cell.library), 4)},
                        {"floor", Rounded(Median(cell.floor), 4)},
                        {"libraryOfFloor", Rounded(Median(cell.ratio), 4)},
                        {"libraryOfFloorEachRun", rounded(cell.ratio)},
                        {"ceiling", Rounded(Ceiling(cell.size, cell.numbered, cell.rate), 4)},
                        {"failed", cell.failed},
                        {"failures", cell.failures},
                        {"loadBefore", Rounded(cell.loadBefore, 2)},
                        {"loadAfter", Rounded(cell.loadAfter, 2)}});
  }
  if (grid) report.Field("grid", gridJson);

  if (xmodem) {
    report.markdown << "\n### Paced cable: against lrzsz XMODEM on the same cable\n\n"
                    << "| bit/s | peer | file sizes | peer efficiency | peer / its ceiling "
                       "| ours, same block / peer | ours, 4096 plain / peer "
                       "| load average before, after |\n"
                    << "|---:|---|---|---:|---:|---:|---:|---|\n";
    // The goal against XMODEM-1K needs the grid's 4096 cells beside it.
    if (grid) measured.xmodem1k.emplace();
  }
  nlohmann::ordered_json xmodemJson = nlohmann::ordered_json::array();
  // A ratio is printed only where both of its figures were measured.
  const auto ratio = [&](const std::optional<double>& ours, const XmodemCell& peer, double eff) {
    return ours && !peer.result.failed && eff > 0 ? Fixed(*ours / eff, 3) : std::string("—");
  };
  const auto found = [&](int rate, const std::string& series) -> std::optional<double> {
    const auto it = efficiency.find({rate, series});
    if (it == efficiency.end()) return std::nullopt;
    return it->second;
  };
  for (const XmodemCell& peer : peers) {
    const int block = peer.oneK ? 1024 : 128;
    const double eff = peer.result.failed ? 0 : peer.result.bytesPerSecond / CharsPerSecond(peer.rate);
    if (!peer.result.failed) efficiency[{peer.rate, peer.Name()}] = eff;
    anyFailed = anyFailed || peer.result.failed;
    if (peer.oneK && measured.xmodem1k)
      measured.xmodem1k->push_back({peer.rate, eff, peer.result.failed});
    const std::optional<double> same = found(peer.rate, std::to_string(block) + " plain");
    const std::optional<double> big = found(peer.rate, "4096 plain");
    const std::string where = std::to_string(peer.rate) + " bit/s, " + peer.Name();
    const std::string mark =
        report.Mark(where, peer.result.failed ? std::vector<std::string>{peer.result.why}
                                              : std::vector<std::string>{});
    if (peer.result.sendersEnded > 0)
      report.notes.push_back(where + ": sx was still waiting " +
                             std::to_string(kSenderGrace.count()) + " s after rx had ended with "
                             "the file exact, and was ended (" +
                             std::to_string(peer.result.sendersEnded) + " of 2 files)");
    report.markdown << "| " << peer.rate << " | " << peer.Name() << mark << " | "
                    << peer.bytes / 1024 << " KB, " << 2 * peer.bytes / 1024 << " KB | "
                    << (peer.result.failed ? "—" : Fixed(eff, 3)) << " | "
                    << (peer.result.failed ? "—" : Fixed(eff / XmodemCeiling(block), 3)) << " | "
                    << ratio(same, peer, eff) << " | " << ratio(big, peer, eff) << " | "
                    << Fixed(peer.loadBefore, 2) << ", " << Fixed(peer.loadAfter, 2) << " |\n";
    nlohmann::ordered_json row = {{"rate", peer.rate},
                                  {"peer", peer.Name()},
                                  {"bytes", peer.bytes},
                                  {"failed", peer.result.failed},
                                  {"sendersEnded", peer.result.sendersEnded}};
    if (peer.result.failed) {
      row["failure"] = peer.result.why;
    } else {
      row["fixedSeconds"] = Rounded(peer.result.fixedSeconds, 3);
      row["efficiency"] = Rounded(eff, 4);
      if (same) row["oursSameBlockToPeer"] = Rounded(*same / eff, 4);
      if (big) row["ours4096ToPeer"] = Rounded(*big / eff, 4);
    }
    row["loadBefore"] = Rounded(peer.loadBefore, 2);
    row["loadAfter"] = Rounded(peer.loadAfter, 2);
    xmodemJson.push_back(row);
  }
  if (xmodem) report.Field("xmodem", xmodemJson);

  // The chart's data: each series of the library beside its floor, and XMODEM; a figure that
  // was not measured is NaN, which gnuplot leaves out, and the chart's note names it.
  std::vector<std::string> series;
  for (int size : sizes)
    for (const char* mode : {"plain", "numbered"}) {
      series.push_back(std::to_string(size) + " " + mode);
      series.push_back(std::to_string(size) + " " + mode + " floor");
    }
  series.push_back("XMODEM-CRC");
  series.push_back("XMODEM-1K");
  std::ofstream dat(options.outDir + "/efficiency.dat");
  dat << "rate";  // the header names gnuplot's series
  for (const std::string& name : series) dat << " \"" << name << "\"";
  dat << "\n";
  std::vector<std::string> leftOut;
  for (int rate : options.rates) {
    dat << rate;
    for (const std::string& name : series) {
      const std::optional<double> value = found(rate, name);
      const bool ran = name.rfind("XMODEM", 0) == 0 ? xmodem : grid;
      dat << " " << (value ? Fixed(*value, 4) : "NaN");
      if (ran && !value && name.find(" floor") == std::string::npos)
        leftOut.push_back(name + " at " + std::to_string(rate));
    }
    dat << "\n";
  }
  std::ofstream note(options.outDir + "/efficiency-note.txt");
  note << (leftOut.empty() ? "" : "left out, failed: ");
  for (size_t i = 0; i < leftOut.size(); ++i) note << (i ? ", " : "") << leftOut[i];
  note << "\n";
  return !anyFailed;
}

// ---- unpaced: what a block costs beyond the two pauses, the library and the floor ----

struct Unpaced {
  std::vector<double> library, floor;  // ms beyond the two pauses, every steady block of every run
  bool failed = false;
};

std::vector<double> SteadyBeyondPauses(const Transfer& t) {
  std::vector<double> beyond;
  // The first block carries the bid for the line.
  for (size_t i = 1; i < t.blockMs.size(); ++i) beyond.push_back(t.blockMs[i] - kMandatedPausesMs);
  return beyond;
}

bool RunUnpacedSection(Report& report, const Options& options,
                       qencom::bench::Measured& measured) {
  const int blocks = options.quick ? 50 : 300;
  report.markdown << "\n### Unpaced cable: ms per block beyond the two pauses, " << options.runs
                  << (options.runs == 1 ? " run of " : " runs of ") << blocks << " blocks each (plain mode)\n\n"
                  << "| block | library: median | library: 99th percentile | floor: median "
                     "| floor: 99th percentile | library − floor: median | load average before, "
                     "after |\n"
                  << "|---:|---:|---:|---:|---:|---:|---|\n";
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  bool anyFailed = false;
  measured.unpaced.emplace();
  for (int size : {128, 1024, 4096}) {
    Unpaced figures;
    std::vector<std::string> failures;
    const double loadBefore = LoadAverage();
    for (int run = 0; run < options.runs; ++run) {
      for (bool floorTurn : {run % 2 == 1, run % 2 == 0}) {
        Transfer t;
        if (floorTurn) {
          t = FloorTransfer(0, size, false, blocks).Finish();
        } else {
          Pair pair = MakePair(1, 2, 0);
          t = RunTransfer(pair, 115200, size, false,
                          [&](int done, Clock::time_point) { return done >= blocks; });
        }
        figures.failed = figures.failed || t.failed;
        if (t.failed)
          failures.push_back("run " + std::to_string(run + 1) + ", " +
                             (floorTurn ? "floor: " : "library: ") +
                             (t.why.empty() ? "failed" : t.why));
        const std::vector<double> beyond = SteadyBeyondPauses(t);
        auto& into = floorTurn ? figures.floor : figures.library;
        into.insert(into.end(), beyond.begin(), beyond.end());
      }
    }
    const double loadAfter = LoadAverage();
    anyFailed = anyFailed || figures.failed;
    const double libraryMedian = Median(figures.library), floorMedian = Median(figures.floor);
    measured.unpaced->push_back({size, options.runs, libraryMedian - floorMedian, figures.failed});
    report.markdown << "| " << size
                    << report.Mark("unpaced, " + std::to_string(size), failures) << " | "
                    << Fixed(libraryMedian, 3) << " | " << Fixed(Percentile(figures.library, 0.99), 3)
                    << " | " << Fixed(floorMedian, 3) << " | "
                    << Fixed(Percentile(figures.floor, 0.99), 3) << " | "
                    << Fixed(libraryMedian - floorMedian, 3) << " | " << Fixed(loadBefore, 2)
                    << ", " << Fixed(loadAfter, 2) << " |\n";
    json.push_back({{"block", size},
                    {"blocks", figures.library.size()},
                    {"libraryBeyondPausesMedian", Rounded(libraryMedian, 4)},
                    {"libraryBeyondPausesP99", Rounded(Percentile(figures.library, 0.99), 4)},
                    {"floorBeyondPausesMedian", Rounded(floorMedian, 4)},
                    {"floorBeyondPausesP99", Rounded(Percentile(figures.floor, 0.99), 4)},
                    {"libraryMinusFloorMedian", Rounded(libraryMedian - floorMedian, 4)},
                    {"failed", figures.failed},
                    {"loadBefore", Rounded(loadBefore, 2)},
                    {"loadAfter", Rounded(loadAfter, 2)}});
  }
  report.Field("unpaced", json);
  return !anyFailed;
}

// ---- system calls: what a block costs each station in calls to the kernel ----

// The calls of a process and its threads, by name, from `strace -c -U calls`; empty when the
// file is missing or has no total.
std::map<std::string, long> StraceCalls(const std::string& path) {
  std::map<std::string, long> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long count = 0;
    std::string name;
    if (fields >> count >> name) calls[name] = count;
  }
  if (!calls.count("total")) calls.clear();
  return calls;
}

// Each station's calls per block, the library's and the floor's, unpaced and in plain mode:
// each end in a process of its own under strace, a transfer of N blocks and one of 2N, so that
// the opening and closing cancel out and what is left is N blocks' worth. Under strace every
// call is slower, so the library's turns that find nothing read yet may come out a little
// more often than without it; the floor has no such turns.
bool RunSyscallSection(Report& report, const Options& options, const std::string& self,
                       qencom::bench::Measured& measured) {
  const int blocks = options.quick ? 100 : 500;
  report.markdown << "\n### System calls per block, unpaced cable, plain mode (strace -f -c, "
                     "transfers of "
                  << blocks << " and " << 2 * blocks
                  << " blocks, the difference)\n\n"
                     "| block | station | library | floor | library − floor | the library's "
                     "calls per block | load average before, after |\n"
                     "|---:|---|---:|---:|---:|---|---|\n";
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  measured.syscalls.emplace();
  bool anyFailed = false;
  const bool haveStrace = ::access(kStrace, X_OK) == 0;
  for (int size : {128, 1024, 4096}) {
    const double loadBefore = LoadAverage();
    // (program, blocks) -> role -> calls
    std::map<std::pair<bool, int>, std::map<std::string, std::map<std::string, long>>> counts;
    std::vector<std::string> failures;
    for (bool library : {true, false})
      for (int n : {blocks, 2 * blocks}) {
        if (!haveStrace) continue;
        StationProgram program;
        if (library) program.path = self;
        program.straceTo = options.outDir + "/strace-" + std::to_string(size) + "-" +
                           std::to_string(n) + (library ? "-library-" : "-floor-");
        const Transfer t = FloorTransfer(0, size, false, n, program).Finish();
        for (const char* role : {"send", "recv"}) {
          counts[{library, n}][role] = StraceCalls(program.straceTo + role);
          ::unlink((program.straceTo + role).c_str());
        }
        if (t.failed)
          failures.push_back(std::string(library ? "library" : "floor") + ", " +
                             std::to_string(n) + " blocks: " + (t.why.empty() ? "failed" : t.why));
      }
    if (!haveStrace) failures.push_back(std::string(kStrace) + " is missing");
    const double loadAfter = LoadAverage();
    const std::string mark =
        report.Mark("system calls, " + std::to_string(size), failures);
    for (const char* role : {"send", "recv"}) {
      const std::string station = std::string(role) == "send" ? "sender" : "receiver";
      auto perBlock = [&](bool library, const std::string& name) {
        const auto& one = counts[{library, blocks}][role];
        const auto& two = counts[{library, 2 * blocks}][role];
        const auto a = one.find(name), b = two.find(name);
        return static_cast<double>((b == two.end() ? 0 : b->second) -
                                   (a == one.end() ? 0 : a->second)) /
               blocks;
      };
      const bool counted = !counts[{true, blocks}][role].empty() &&
                           !counts[{true, 2 * blocks}][role].empty() &&
                           !counts[{false, blocks}][role].empty() &&
                           !counts[{false, 2 * blocks}][role].empty();
      const bool failed = !failures.empty() || !counted;
      anyFailed = anyFailed || failed;
      const double ours = perBlock(true, "total"), theirs = perBlock(false, "total");
      // The library's calls by name, the most frequent first.
      std::vector<std::pair<double, std::string>> names;
      for (const auto& [name, count] : counts[{true, 2 * blocks}][role]) {
        (void)count;
        const double each = perBlock(true, name);
        if (name != "total" && each >= 0.05) names.push_back({each, name});
      }
      std::sort(names.rbegin(), names.rend());
      std::string breakdown;
      nlohmann::ordered_json byName = nlohmann::ordered_json::object();
      for (const auto& [each, name] : names) {
        breakdown += (breakdown.empty() ? "" : ", ") + name + " " + Fixed(each, 1);
        byName[name] = Rounded(each, 2);
      }
      measured.syscalls->push_back({size, station, ours, theirs, failed});
      report.markdown << "| " << size << mark << " | " << station << " | " << Fixed(ours, 1)
                      << " | " << Fixed(theirs, 1) << " | " << (ours >= theirs ? "+" : "")
                      << Fixed(ours - theirs, 1) << " | " << breakdown << " | "
                      << Fixed(loadBefore, 2) << ", " << Fixed(loadAfter, 2) << " |\n";
      json.push_back({{"block", size},
                      {"station", station},
                      {"libraryPerBlock", Rounded(ours, 2)},
                      {"floorPerBlock", Rounded(theirs, 2)},
                      {"libraryByName", byName},
                      {"failed", failed},
                      {"loadBefore", Rounded(loadBefore, 2)},
                      {"loadAfter", Rounded(loadAfter, 2)}});
    }
  }
  report.Field("syscalls", json);
  return !anyFailed;
}

// One station of the library's transfer in a process of its own, with the floor program's
// arguments and output (plain mode, the unpaced cable's 115200 bit/s), so that the harness that
// runs and counts the floor's ends runs the library's the same way.
int RunStation(const std::string& role, const std::string& device, int block, int blocks) {
  constexpr int kSlot = 1;
  MapPort(kSlot, device);
  QenOpen(kSlot, 115200, block, 0);
  if (role == "recv") {
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<uint8_t> buffer(static_cast<size_t>(block));
    int got = 0;
    int32_t last = QEN_OK;
    while ((last = QenRecv(kSlot, buffer.data())) == QEN_OK) ++got;
    // The close answers the end of transmission, which the sender's close waits for.
    QenClose(kSlot);
    std::printf("bad %d\n", got == blocks && last == QEN_END_OF_TRANSMISSION ? 0 : 1);
    return 0;
  }
  const Bytes data = Pattern(static_cast<size_t>(block), 11);
  std::vector<double> ms;
  for (int i = 0; i < blocks; ++i) {
    const auto before = Clock::now();
    if (QenSend(kSlot, data.data()) != QEN_OK) return 1;
    ms.push_back(Seconds(Clock::now() - before) * 1000);
  }
  const bool closed = QenClose(kSlot) == QEN_OK;
  for (double each : ms) std::printf("%.4f\n", each);
  return closed ? 0 : 1;
}

// Where the figures of this run stand against the goals set for them.
std::vector<qencom::bench::GoalRow> ReportGoals(Report& report,
                                                const qencom::bench::Measured& measured) {
  const std::vector<qencom::bench::GoalRow> rows = qencom::bench::Judge(measured);
  if (rows.empty()) return rows;
  report.markdown << "\n### Goals\n\n| figure | goal | this run | rests on | stands |\n"
                     "|---|---|---|---|---|\n";
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const qencom::bench::GoalRow& row : rows) {
    const char* stands = qencom::bench::StandingName(row.standing);
    report.markdown << "| " << row.figure << " | " << row.goal << " | " << row.measured << " | "
                    << row.restsOn << " | " << stands << " |\n";
    json.push_back({{"figure", row.figure},
                    {"goal", row.goal},
                    {"measured", row.measured},
                    {"restsOn", row.restsOn},
                    {"stands", stands}});
  }
  report.Field("goals", json);
  return rows;
}

int main(int argc, char** argv) {
  // One end of a counted transfer (RunSyscallSection): qencom-linebench --station send|recv
  // DEVICE BLOCK BLOCKS bcc.
  if (argc == 7 && std::string(argv[1]) == "--station")
    return RunStation(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  Options options;
  CLI::App app{"qencom-linebench: the block procedure on the project's pty cable, beside the "
               "floor program and lrzsz's XMODEM",
               "qencom-linebench"};
  app.add_option("--out", options.outDir, "folder of the JSON figures and the chart's data")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  app.add_flag("--quick", options.quick,
               "one run, a second of line, 50 unpaced blocks, rates from 9600 up unless --rates");
  app.add_option("--only", options.only, "one section")
      ->check(CLI::IsMember(
          {"paced", "xmodem", "unpaced", "syscalls", "idle", "pairs", "slow", "ser2net",
           "network"}));
  app.add_option("--slow-limit", options.slowLimitSeconds,
                 "with --only slow: leave out what takes longer on the line")
      ->check(CLI::PositiveNumber);
  auto* runsOption = app.add_option("--runs", options.runs,
                                    "runs of each grid cell and of the unpaced figures")
                         ->check(CLI::Range(1, 99))
                         ->capture_default_str();
  auto* ratesOption = app.add_option("--rates", options.rates, "bit rates of the grid and XMODEM")
                          ->check(CLI::Range(50, 4000000))
                          ->delimiter(',')
                          ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (options.quick && runsOption->count() == 0) options.runs = 1;
  if (options.quick && ratesOption->count() == 0) options.rates = {9600, 38400, 115200};
  const std::string& outDir = options.outDir;
  const std::string& only = options.only;
  const bool quick = options.quick;
  const double slowLimitSeconds = options.slowLimitSeconds;
  ::signal(SIGPIPE, SIG_IGN);
  if (only == "ser2net" || only == "network") {
    if (!qencom::cable::Ser2netInstalled()) {
      std::fprintf(stderr, "ser2net is needed (scripts/install-deps.sh installs it)\n");
      return 1;
    }
    Report report;
    const bool ok = only == "network" ? RunNetworkSection(report, outDir)
                                      : RunSer2netSection(report, outDir, quick ? 1.0 : 3.0);
    std::printf("%s", report.markdown.str().c_str());
    report.Write(outDir + "/results-" + only + ".json");
    return ok ? 0 : 1;
  }
  auto runs = [&](const char* section) { return only.empty() || only == section; };
  if (runs("xmodem") && !HaveLrzsz()) {
    std::fprintf(stderr, "lrzsz's sx and rx are needed (apt-get install lrzsz)\n");
    return 1;
  }
  Report report;
  const std::vector<int> sizes = {128, 1024, 4096};
  bool anyFailed = false;
  qencom::bench::Measured measured;
  measured.runs = options.runs;
  measured.rates = options.rates;
  measured.blocks = sizes;
  report.Field("machine", {{"processors", std::thread::hardware_concurrency()},
                           {"loadAverageAtStart", Rounded(LoadAverage(), 2)}});

  // ---- slow lines: every combination completes, in about its line's own time ----
  if (only == "slow") {
    constexpr int kGridBlocks = 8;
    report.markdown << "### Paced cable: slow lines, " << kGridBlocks
                    << " blocks each (plain mode)\n\n"
                    << "| bit/s | block | complete | seconds | line's own time, s "
                       "| seconds / line time | load average before, after |\n"
                    << "|---:|---:|---|---:|---:|---:|---|\n";
    nlohmann::ordered_json grid = nlohmann::ordered_json::array();
    for (int rate : {1200, 2400, 4800, 9600, 38400, 115200}) {
      for (int size : sizes) {
        // The frames and their answers; the bid is left out.
        const double lineSeconds = kGridBlocks * (size + kPlainOverhead) / CharsPerSecond(rate);
        if (slowLimitSeconds > 0 && lineSeconds > slowLimitSeconds) {
          report.markdown << "| " << rate << " | " << size << " | left out | | "
                          << Fixed(lineSeconds, 1) << " | | |\n";
          continue;
        }
        Pair pair = MakePair(1, 2, rate);
        const GridRun run = RunGridTransfer(pair, rate, size, kGridBlocks);
        anyFailed = anyFailed || !run.complete;
        const double ratio = run.seconds / lineSeconds;
        report.markdown << "| " << rate << " | " << size << " | "
                        << (run.complete ? "yes" : "NO (" + std::to_string(run.delivered) + ")")
                        << " | " << Fixed(run.seconds, 1) << " | " << Fixed(lineSeconds, 1) << " | "
                        << Fixed(ratio, 3) << " | " << Fixed(run.loadBefore, 2) << ", "
                        << Fixed(run.loadAfter, 2) << " |\n";
        std::fflush(stdout);
        grid.push_back({{"rate", rate},
                        {"block", size},
                        {"blocks", kGridBlocks},
                        {"complete", run.complete},
                        {"seconds", Rounded(run.seconds, 3)},
                        {"lineSeconds", Rounded(lineSeconds, 3)},
                        {"ofLineTime", Rounded(ratio, 4)},
                        {"loadBefore", Rounded(run.loadBefore, 2)},
                        {"loadAfter", Rounded(run.loadAfter, 2)}});
        std::fprintf(stderr, "%d bit/s, %d: %s, %.1f s\n", rate, size,
                     run.complete ? "complete" : "INCOMPLETE", run.seconds);
      }
    }
    report.Field("slowLines", grid);
    std::printf("%s", report.markdown.str().c_str());
    report.Write(outDir + "/results-slow.json");
    return anyFailed ? 1 : 0;
  }

  if (runs("paced") || runs("xmodem"))
    anyFailed =
        !RunGridSection(report, options, runs("paced"), runs("xmodem"), measured) || anyFailed;
  if (runs("unpaced")) anyFailed = !RunUnpacedSection(report, options, measured) || anyFailed;
  if (runs("syscalls"))
    anyFailed = !RunSyscallSection(report, options, SelfPath(), measured) || anyFailed;

  // ---- 128 idle links waiting in QenRecv; memory and threads per open link ----
  constexpr int kLinks = 128;
  if (runs("idle")) {
    const double loadBefore = LoadAverage();
    std::vector<Pair> pairs;
    for (int i = 0; i < kLinks; ++i) pairs.push_back(MakePair(2 * i + 1, 2 * i + 2, 9600));
    const long rssBefore = ResidentKb();
    const int threadsBefore = ThreadCount();
    std::vector<std::thread> waiting;
    std::atomic<int> opened{0};
    for (int i = 0; i < kLinks; ++i) {
      waiting.emplace_back([&, slot = pairs[i].receiver] {
        QenOpen(slot, 9600, 1024, 0);
        ++opened;
        std::vector<uint8_t> buffer(1024);
        QenRecv(slot, buffer.data());
        QenPortClose(slot);
      });
    }
    while (opened.load() < kLinks) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them in their wait
    const long rssAfter = ResidentKb();
    const int threadsAfter = ThreadCount();
    const double cpuStart = ProcessCpuSeconds();
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(quick ? 1 : 3));
    const double idleShare = (ProcessCpuSeconds() - cpuStart) / Seconds(Clock::now() - wallStart);
    for (const Pair& pair : pairs) QenGetPutAbort(pair.receiver, 1);
    for (std::thread& thread : waiting) thread.join();
    const double rssPerLink = static_cast<double>(rssAfter - rssBefore) / kLinks;
    // Each waiting link has its host thread; the library's own threads are the rest.
    const double threadsPerLink = static_cast<double>(threadsAfter - threadsBefore) / kLinks - 1;
    report.markdown << "\n### Idle links and the cost of an open link\n\n"
                    << "| figure | value |\n|---|---:|\n"
                    << "| 128 idle links in QenRecv, CPU share of one core | "
                    << Fixed(idleShare * 100, 2) << "% |\n"
                    << "| resident memory per open link | " << Fixed(rssPerLink, 1) << " KB |\n"
                    << "| library threads per open link | " << Fixed(threadsPerLink, 2) << " |\n"
                    << "| load average before, after | " << Fixed(loadBefore, 2) << ", "
                    << Fixed(LoadAverage(), 2) << " |\n";
    report.Field("idleLinks", {{"links", kLinks},
                               {"cpuShareOfOneCore", Rounded(idleShare, 5)},
                               {"residentKbPerLink", Rounded(rssPerLink, 2)},
                               {"libraryThreadsPerLink", Rounded(threadsPerLink, 2)}});
  }

  // ---- 128 pairs side by side on paced 115200 bit/s cables, 1024-byte blocks ----
  if (runs("pairs")) {
    const double loadBefore = LoadAverage();
    constexpr int kRate = 115200, kBlock = 1024;
    const auto span = std::chrono::milliseconds(quick ? 2000 : 6000);
    auto forSpan = [&](int, Clock::time_point start) { return Clock::now() - start >= span; };
    double alone = 0;
    {
      Pair pair = MakePair(1, 2, kRate);
      Transfer t = RunTransfer(pair, kRate, kBlock, false, forSpan);
      anyFailed = anyFailed || t.failed;
      if (t.failed) report.Mark("128 pairs: the pair alone", {t.why});
      alone = t.blocks * kBlock / t.seconds;
    }
    // The cables' relays are threads of this process too: their time is counted apart.
    const std::vector<long> before = ThreadIds();
    std::vector<Pair> pairs;
    for (int i = 0; i < kLinks; ++i) pairs.push_back(MakePair(2 * i + 1, 2 * i + 2, kRate));
    std::vector<long> relays;
    const std::vector<long> after = ThreadIds();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(relays));
    // The processor time is sampled while the pairs run and taken over the span in which all of
    // them move blocks: the opens before it and the closes after it (mostly sleeps) would
    // thin it out.
    // The sampler's own reading is left out too.
    struct Sample {
      Clock::time_point at;
      double process, relays, sampler;
    };
    std::vector<Sample> samples;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        const double process = ProcessCpuSeconds(), relayCpu = ThreadsCpuSeconds(relays);
        samples.push_back({Clock::now(), process, relayCpu, ThisThreadCpuSeconds()});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::vector<double> shareRates(kLinks);
    std::vector<Transfer> transfers(kLinks);
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < kLinks; ++i) {
      senders.emplace_back([&, i] {
        transfers[i] = RunTransfer(pairs[i], kRate, kBlock, false, forSpan);
        if (transfers[i].failed) failed = true;
        shareRates[i] = transfers[i].blocks * kBlock / transfers[i].seconds;
      });
    }
    for (std::thread& thread : senders) thread.join();
    sampling = false;
    sampler.join();
    Clock::time_point allMoving = transfers.front().start, firstDone = transfers.front().end;
    for (const Transfer& t : transfers) {
      allMoving = std::max(allMoving, t.start);
      firstDone = std::min(firstDone, t.end);
    }
    const Sample* from = nullptr;
    const Sample* to = nullptr;
    for (const Sample& sample : samples) {
      if (!from && sample.at >= allMoving) from = &sample;
      if (sample.at <= firstDone) to = &sample;
    }
    double cores = 0, relayCores = 0, measuredSeconds = 0;
    if (from && to && to->at > from->at) {
      measuredSeconds = Seconds(to->at - from->at);
      relayCores = (to->relays - from->relays) / measuredSeconds;
      cores = (to->process - from->process - (to->sampler - from->sampler)) / measuredSeconds -
              relayCores;
    } else {
      failed = true;  // no span in which all of them moved blocks
    }
    anyFailed = anyFailed || failed.load();
    std::vector<std::string> pairFailures;
    for (int i = 0; i < kLinks; ++i)
      if (transfers[i].failed)
        pairFailures.push_back("pair " + std::to_string(i + 1) + ": " + transfers[i].why);
    if (failed.load() && pairFailures.empty())
      pairFailures.push_back("no span in which all of them moved blocks");
    const std::string pairsMark = report.Mark("128 pairs", pairFailures);
    std::vector<double> shares;
    for (double rate : shareRates) shares.push_back(rate / alone);
    const double lowest = *std::min_element(shares.begin(), shares.end());
    measured.pairs = qencom::bench::PairsFigures{lowest, cores, failed.load()};
    report.markdown << "\n### 128 pairs side by side, paced 115200 bit/s, 1024-byte blocks\n\n"
                    << "| figure | value |\n|---|---:|\n"
                    << "| one pair alone | " << Fixed(alone, 0) << " bytes/s |\n"
                    << "| each pair against one alone: lowest | " << Fixed(lowest, 3) << " |\n"
                    << "| each pair against one alone: median | "
                    << Fixed(Percentile(shares, 0.5), 3) << " |\n"
                    << "| CPU of the 128 pairs, cores (the library and its hosts) | "
                    << Fixed(cores, 2) << pairsMark << " |\n"
                    << "| CPU of the 128 cables' relays, cores | " << Fixed(relayCores, 2) << " |\n"
                    << "| span of the CPU figures (all pairs moving blocks) | "
                    << Fixed(measuredSeconds, 1) << " s |\n"
                    << "| load average before, after | " << Fixed(loadBefore, 2) << ", "
                    << Fixed(LoadAverage(), 2) << " |\n";
    report.Field("pairs", {{"pairs", kLinks},
                           {"aloneBytesPerSecond", Rounded(alone, 1)},
                           {"lowestShare", Rounded(lowest, 4)},
                           {"medianShare", Rounded(Percentile(shares, 0.5), 4)},
                           {"cores", Rounded(cores, 3)},
                           {"relayCores", Rounded(relayCores, 3)},
                           {"cpuSpanSeconds", Rounded(measuredSeconds, 2)},
                           {"loadBefore", Rounded(loadBefore, 2)},
                           {"loadAfter", Rounded(LoadAverage(), 2)}});
  }

  const std::vector<qencom::bench::GoalRow> goals = ReportGoals(report, measured);
  std::printf("%s", report.markdown.str().c_str());
  std::fflush(stdout);
  std::ofstream(outDir + "/results.md") << report.markdown.str();
  report.Field("failures", report.failures);
  report.Field("notes", report.notes);
  report.Write(outDir + "/results.json");
  // After the tables, so that nothing lands among their rows.
  for (size_t i = 0; i < report.failures.size(); ++i)
    std::fprintf(stderr, "F%zu failed: %s\n", i + 1, report.failures[i].c_str());
  for (const std::string& note : report.notes) std::fprintf(stderr, "note: %s\n", note.c_str());
  if (anyFailed) {
    std::fprintf(stderr, "%zu transfers failed: marked F1..F%zu in the tables; a goal that rests "
                         "on them stands as not measured\n",
                 report.failures.size(), report.failures.size());
    return 1;
  }
  const bool unmeasured =
      std::any_of(goals.begin(), goals.end(), [](const qencom::bench::GoalRow& row) {
        return row.standing == qencom::bench::Standing::kNotMeasured;
      });
  if (unmeasured) {
    std::fprintf(stderr, "goals not measured: see the table of goals\n");
    return 1;
  }
  if (!qencom::bench::AllMet(goals)) {
    std::fprintf(stderr, "goals not met: see the table of goals\n");
    return 3;
  }
  return 0;
}
