// The block procedure on the project's pty cable, measured in one run and beside its peer:
// line efficiency on a cable paced at the bit rate (with lrzsz's XMODEM-CRC and XMODEM-1K over
// the same kind of cable), the time a block costs on an unpaced cable beyond the two pauses
// that every frame's send makes, what idle links cost, how 128 pairs share the machine, and the
// memory and threads of an open link. Prints a Markdown table, writes the figures as JSON and
// the efficiency series as a gnuplot data file.
//
//   qencom-linebench [--out DIR] [--quick]
//                    [--only paced|xmodem|unpaced|idle|pairs|slow|ser2net]
//                    [--slow-limit SECONDS]
//
// The slow grid (bit rates from 1200 to 115200, blocks of 128 to 4096, eight blocks each) runs
// only when asked for with --only slow: its slowest corner alone takes almost five minutes of
// line time. --slow-limit leaves out the combinations whose line time is longer.
//
// The ser2net comparison (a link reaching its cable end through ser2net's RFC 2217 port on the
// loopback, against the same link on the end itself, and 64 links through one server) also
// runs only when asked for, with --only ser2net; it needs Debian's ser2net.
//
// A host program like any other: it loads the shared library and uses only its exports.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cable/Cable.h"
#include "cable/Ser2net.h"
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
Transfer RunTransfer(Pair& pair, int rate, int blockSize, bool numbered,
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
    if (RecvBlock(pair.sender, scratch.data(), 3) != QEN_RX_ENQUIRY) result.failed = true;
    SendBlock(pair.sender, kNumberedBid, sizeof kNumberedBid, 0);
    if (RecvBlock(pair.sender, scratch.data(), 3) != QEN_RX_ACK0) result.failed = true;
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
  if (received.load() != result.blocks) result.failed = true;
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

bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The sender of an XMODEM transfer ends soon after its receiver; now and then lrzsz's sx is
// left waiting in a read without a time limit, and would hold the whole run. Past the grace it
// is ended and counts as failed.
constexpr auto kSenderGrace = std::chrono::seconds(30);

bool ExitedWithin(pid_t pid, Clock::duration grace) {
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  std::fprintf(stderr, "sx did not end after its receiver; ended it\n");
  return false;
}

struct XmodemRun {
  double seconds = 0;
  bool failed = true;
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
  if (receiver < 0 || sender < 0) return run;
  const bool got = Exited(receiver);
  run.seconds = Seconds(Clock::now() - start);
  const bool sent = ExitedWithin(sender, kSenderGrace);
  std::ifstream file(dir + "/" + out, std::ios::binary);
  Bytes arrived((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  run.failed = !sent || !got || arrived.size() < size ||
               !std::equal(data.begin(), data.end(), arrived.begin());
  return run;
}

// lrzsz spends about a second around each file whatever its size; the rate is taken from the
// difference of two sizes, so that only the blocks count, as they do for our transfers.
struct XmodemRate {
  double bytesPerSecond = 0;
  double fixedSeconds = 0;
  bool failed = true;
};

XmodemRate RunXmodem(int rate, bool oneK, size_t size, const std::string& dir) {
  const XmodemRun one = RunXmodemOnce(rate, oneK, size, dir);
  const XmodemRun two = RunXmodemOnce(rate, oneK, 2 * size, dir);
  XmodemRate result;
  result.failed = one.failed || two.failed || two.seconds <= one.seconds;
  if (result.failed) return result;
  result.bytesPerSecond = size / (two.seconds - one.seconds);
  result.fixedSeconds = one.seconds - size / result.bytesPerSecond;
  return result;
}

bool HaveLrzsz() {
  return std::system("command -v sx >/dev/null 2>&1 && command -v rx >/dev/null 2>&1") == 0;
}

// ---- output ----

// ---- the cable's own floor ----

// A raw end of the cable, with no library between: what any program on it pays.
int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct termios tio {};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

bool AwaitByte(int fd) {
  constexpr int kTurnLimitMs = 1000;
  struct pollfd in = {fd, POLLIN, 0};
  uint8_t byte;
  return ::poll(&in, 1, kTurnLimitMs) == 1 && ::read(fd, &byte, 1) == 1;
}

// The median time one character takes over the cable and another back, beyond the two
// characters' line time: the turn-around that two tight loops pay on every block, whatever
// their protocol.
double CableTurnaroundMs(int rate, int turns) {
  qencom::cable::Options options;
  options.bitRate = rate;
  qencom::cable::PtyCable cable(options);
  const int a = OpenRaw(cable.PathA());
  const int b = OpenRaw(cable.PathB());
  std::vector<double> excess;
  const double lineMs = 2 * 1000.0 / CharsPerSecond(rate);
  for (int i = 0; i < turns; ++i) {
    const uint8_t ping = 'P', pong = 'A';
    const auto start = Clock::now();
    if (::write(a, &ping, 1) != 1 || !AwaitByte(b)) break;
    if (::write(b, &pong, 1) != 1 || !AwaitByte(a)) break;
    excess.push_back(Seconds(Clock::now() - start) * 1000 - lineMs);
  }
  ::close(a);
  ::close(b);
  return excess.empty() ? -1 : Percentile(excess, 0.5);
}

struct Report {
  std::ostringstream markdown;
  std::ostringstream json;
  bool firstJson = true;
  void Field(const std::string& name, const std::string& value) {
    json << (firstJson ? "" : ",\n") << "  \"" << name << "\": " << value;
    firstJson = false;
  }
};

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

// ---- over ser2net: the cable's end served on the loopback ----

constexpr auto kSer2netStartLimit = std::chrono::seconds(10);

using qencom::cable::FreeLoopbackPort;
using qencom::cable::Listening;
using qencom::cable::kSer2netProgram;

// One ser2net serving each device at an RFC 2217 port of its own, until it is destroyed.
class Ser2netServer {
 public:
  // quick: without ser2net's wait of at least a millisecond after the device's last byte
  // before it sends them on (its chardelay), which every answer of the block procedure pays.
  Ser2netServer(const std::vector<std::string>& devices, int rate, bool quick,
                const std::string& dir)
      : config_(dir + "/ser2net-bench.yaml") {
    std::ofstream config(config_);
    for (size_t i = 0; i < devices.size(); ++i) {
      ports_.push_back(FreeLoopbackPort());
      config << "connection: &c" << i << "\n    accepter: telnet(rfc2217),tcp,127.0.0.1,"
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
    return "rfc2217://127.0.0.1:" + std::to_string(ports_[index]);
  }

 private:
  std::string config_;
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
  std::ostringstream json;
  json << "[";
  bool firstJson = true;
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
      json << (firstJson ? "" : ",") << "\n    {\"block\": " << size << ", \"chardelay\": "
           << (quick ? "false" : "true") << ", \"blocks\": " << blocks
           << ", \"direct\": " << Fixed(effDirect, 4) << ", \"over\": " << Fixed(effOver, 4)
           << ", \"ceiling\": " << Fixed(ceiling, 4)
           << ", \"overOfDirect\": " << Fixed(effOver / effDirect, 4)
           << ", \"failed\": " << (failed ? "true" : "false")
           << ", \"loadBefore\": " << Fixed(loadBefore, 2)
           << ", \"loadAfter\": " << Fixed(loadAfter, 2) << "}";
      firstJson = false;
    }
  }
  json << "\n  ]";
  report.Field("ser2net", json.str());

  // Many links through one server. The pairs above were driven from this thread, which owns
  // their slots now: the senders here take slots 3..66 on threads of their own, the receivers
  // 67..130.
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
  report.Field("ser2netMany",
               "{\"links\": " + std::to_string(kManyLinks) + ", \"blocks\": " +
                   std::to_string(blocks) + ", \"failed\": " + std::to_string(failures) +
                   ", \"lowestShare\": " + Fixed(lowest, 4) +
                   ", \"medianShare\": " + Fixed(Percentile(shares, 0.5), 4) +
                   ", \"loadBefore\": " + Fixed(loadBefore, 2) +
                   ", \"loadAfter\": " + Fixed(loadAfter, 2) + "}");
  return !anyFailed;
}

int main(int argc, char** argv) {
  std::string outDir = ".";
  bool quick = false;
  std::string only;
  double slowLimitSeconds = 0;  // 0: the whole slow grid
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      outDir = argv[++i];
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--slow-limit" && i + 1 < argc) {
      slowLimitSeconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--out DIR] [--quick] [--only SECTION] [--slow-limit SECONDS]\n",
                   argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (only == "ser2net") {
    if (!qencom::cable::Ser2netInstalled()) {
      std::fprintf(stderr, "ser2net is needed (scripts/install-deps.sh installs it)\n");
      return 1;
    }
    Report report;
    const bool ok = RunSer2netSection(report, outDir, quick ? 1.0 : 3.0);
    std::printf("%s", report.markdown.str().c_str());
    std::ofstream(outDir + "/results-ser2net.json") << "{\n" << report.json.str() << "\n}\n";
    return ok ? 0 : 1;
  }
  if (only != "slow" && !HaveLrzsz()) {
    std::fprintf(stderr, "lrzsz's sx and rx are needed (apt-get install lrzsz)\n");
    return 1;
  }
  Report report;
  const double spanSeconds = quick ? 1.0 : 3.0;  // of line time per paced figure
  const std::vector<int> rates = {9600, 38400, 115200};
  const std::vector<int> sizes = {128, 1024, 4096};
  bool anyFailed = false;
  auto runs = [&](const char* section) { return only.empty() || only == section; };

  // ---- slow lines: every combination completes, in about its line's own time ----
  if (only == "slow") {
    constexpr int kGridBlocks = 8;
    report.markdown << "### Paced cable: slow lines, " << kGridBlocks
                    << " blocks each (plain mode)\n\n"
                    << "| bit/s | block | complete | seconds | line's own time, s "
                       "| seconds / line time | load average before, after |\n"
                    << "|---:|---:|---|---:|---:|---:|---|\n";
    std::ostringstream grid;
    grid << "[";
    bool firstGrid = true;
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
        grid << (firstGrid ? "" : ",") << "\n    {\"rate\": " << rate << ", \"block\": " << size
             << ", \"blocks\": " << kGridBlocks
             << ", \"complete\": " << (run.complete ? "true" : "false")
             << ", \"seconds\": " << Fixed(run.seconds, 3)
             << ", \"lineSeconds\": " << Fixed(lineSeconds, 3)
             << ", \"ofLineTime\": " << Fixed(ratio, 4)
             << ", \"loadBefore\": " << Fixed(run.loadBefore, 2)
             << ", \"loadAfter\": " << Fixed(run.loadAfter, 2) << "}";
        firstGrid = false;
        std::fprintf(stderr, "%d bit/s, %d: %s, %.1f s\n", rate, size,
                     run.complete ? "complete" : "INCOMPLETE", run.seconds);
      }
    }
    grid << "\n  ]";
    report.Field("slowLines", grid.str());
    std::printf("%s", report.markdown.str().c_str());
    std::ofstream(outDir + "/results-slow.json") << "{\n" << report.json.str() << "\n}\n";
    return anyFailed ? 1 : 0;
  }

  // ---- paced: efficiency against the ceiling and against XMODEM ----
  report.markdown << "### Paced cable: line efficiency (payload bytes / (rate / 10))\n\n"
                  << "| bit/s | block | mode | efficiency | ceiling | / ceiling |\n"
                  << "|---:|---:|---|---:|---:|---:|\n";
  std::ostringstream paced;
  std::map<std::pair<int, std::string>, double> efficiency;  // (rate, series) -> efficiency
  std::vector<std::string> series;
  for (int size : sizes)
    for (const char* mode : {"plain", "numbered"})
      series.push_back(std::to_string(size) + " " + mode);
  series.push_back("XMODEM-CRC");
  series.push_back("XMODEM-1K");
  paced << "[";
  bool firstPaced = true;
  for (int rate : runs("paced") ? rates : std::vector<int>{}) {
    for (int size : sizes) {
      for (bool numbered : {false, true}) {
        Pair pair = MakePair(1, 2, rate);
        // At least the block with the bid and one more.
        const int blocks = std::max(
            2, static_cast<int>(std::ceil(spanSeconds * CharsPerSecond(rate) / (size + 5))));
        Transfer t = RunTransfer(pair, rate, size, numbered,
                                 [&](int done, Clock::time_point) { return done >= blocks; });
        const double eff = t.SteadyBlocks() * size / t.SteadySeconds() / CharsPerSecond(rate);
        const double ceiling = Ceiling(size, numbered, rate);
        const std::string mode = numbered ? "numbered" : "plain";
        efficiency[{rate, std::to_string(size) + " " + mode}] = eff;
        anyFailed = anyFailed || t.failed;
        report.markdown << "| " << rate << " | " << size << " | " << mode << " | " << Fixed(eff, 3)
                        << " | " << Fixed(ceiling, 3) << " | " << Fixed(eff / ceiling, 3)
                        << (t.failed ? " (failed)" : "") << " |\n";
        paced << (firstPaced ? "" : ",") << "\n    {\"rate\": " << rate << ", \"block\": " << size
              << ", \"mode\": \"" << mode << "\", \"blocks\": " << t.blocks
              << ", \"seconds\": " << Fixed(t.seconds, 4) << ", \"efficiency\": " << Fixed(eff, 4)
              << ", \"ceiling\": " << Fixed(ceiling, 4)
              << ", \"ofCeiling\": " << Fixed(eff / ceiling, 4)
              << ", \"failed\": " << (t.failed ? "true" : "false") << "}";
        firstPaced = false;
      }
    }
  }
  paced << "\n  ]";
  report.Field("paced", paced.str());

  report.markdown << "\n### Paced cable: against lrzsz XMODEM on the same cable\n\n"
                  << "| bit/s | peer | peer efficiency | peer / its ceiling | ours, same block "
                     "| ours / peer |\n"
                  << "|---:|---|---:|---:|---|---:|\n";
  std::ostringstream xmodem;
  xmodem << "[";
  bool firstXmodem = true;
  for (int rate : runs("xmodem") ? rates : std::vector<int>{}) {
    for (bool oneK : {false, true}) {
      const int block = oneK ? 1024 : 128;
      const size_t size =
          static_cast<size_t>(std::max(4.0, std::ceil(spanSeconds * CharsPerSecond(rate) / 1024))) *
          1024;
      XmodemRate run = RunXmodem(rate, oneK, size, outDir);
      const std::string name = oneK ? "XMODEM-1K" : "XMODEM-CRC";
      const double eff = run.bytesPerSecond / CharsPerSecond(rate);
      efficiency[{rate, name}] = eff;
      anyFailed = anyFailed || run.failed;
      const double oursPlain = efficiency[{rate, std::to_string(block) + " plain"}];
      const double ours4096 = efficiency[{rate, "4096 plain"}];
      report.markdown << "| " << rate << " | " << name << (run.failed ? " (failed)" : "") << " | "
                      << Fixed(eff, 3) << " | " << Fixed(eff / XmodemCeiling(block), 3) << " | "
                      << block << " plain: " << Fixed(oursPlain / eff, 3)
                      << "; 4096 plain: " << Fixed(ours4096 / eff, 3) << " | "
                      << Fixed(oursPlain / eff, 3) << " |\n";
      xmodem << (firstXmodem ? "" : ",") << "\n    {\"rate\": " << rate << ", \"peer\": \"" << name
             << "\", \"bytes\": " << size << ", \"fixedSeconds\": " << Fixed(run.fixedSeconds, 3)
             << ", \"efficiency\": " << Fixed(eff, 4)
             << ", \"oursSameBlockToPeer\": " << Fixed(oursPlain / eff, 4)
             << ", \"ours4096ToPeer\": " << Fixed(ours4096 / eff, 4)
             << ", \"failed\": " << (run.failed ? "true" : "false") << "}";
      firstXmodem = false;
    }
  }
  xmodem << "\n  ]";
  report.Field("xmodem", xmodem.str());

  // ---- the cable's own turn-around, and what it leaves of the ceiling at 128 bytes ----
  report.markdown << "\n### Paced cable: its own turn-around, with no library\n\n"
                  << "| bit/s | one character there and back, beyond line time: ms (median) "
                     "| 128-byte plain blocks: share of the ceiling that turn-around leaves |\n"
                  << "|---:|---:|---:|\n";
  std::ostringstream floor;
  floor << "[";
  bool firstFloor = true;
  for (int rate : runs("paced") ? rates : std::vector<int>{}) {
    const double excessMs = CableTurnaroundMs(rate, quick ? 50 : 200);
    const double cycleMs =
        (128 + kPlainOverhead) * 1000.0 / CharsPerSecond(rate) + kMandatedPausesMs;
    const double share = excessMs < 0 ? 0 : cycleMs / (cycleMs + excessMs);
    anyFailed = anyFailed || excessMs < 0;
    report.markdown << "| " << rate << " | " << Fixed(excessMs, 3) << " | " << Fixed(share, 3)
                    << " |\n";
    floor << (firstFloor ? "" : ",") << "\n    {\"rate\": " << rate
          << ", \"turnaroundMs\": " << Fixed(excessMs, 4) << ", \"share128\": " << Fixed(share, 4)
          << "}";
    firstFloor = false;
  }
  floor << "\n  ]";
  report.Field("cableTurnaround", floor.str());

  {
    std::ofstream dat(outDir + "/efficiency.dat");
    dat << "rate";  // the header names gnuplot's series
    for (const std::string& name : series) dat << " \"" << name << "\"";
    dat << "\n";
    for (int rate : rates) {
      dat << rate;
      for (const std::string& name : series) dat << " " << Fixed(efficiency[{rate, name}], 4);
      dat << "\n";
    }
  }

  // ---- unpaced: the time a block costs beyond the two pauses ----
  report.markdown << "\n### Unpaced cable: ms per block\n\n"
                  << "| block | median | beyond the two pauses: median | 99th percentile |\n"
                  << "|---:|---:|---:|---:|\n";
  std::ostringstream unpaced;
  unpaced << "[";
  bool firstUnpaced = true;
  for (int size : runs("unpaced") ? sizes : std::vector<int>{}) {
    Pair pair = MakePair(1, 2, 0);
    const int blocks = quick ? 50 : 300;
    Transfer t = RunTransfer(pair, 115200, size, false,
                             [&](int done, Clock::time_point) { return done >= blocks; });
    anyFailed = anyFailed || t.failed;
    // The first block carries the bid for the line.
    std::vector<double> steady(t.blockMs.begin() + std::min<size_t>(1, t.blockMs.size()),
                               t.blockMs.end());
    std::vector<double> beyond;
    for (double ms : steady) beyond.push_back(ms - kMandatedPausesMs);
    const double median = Percentile(steady, 0.5);
    report.markdown << "| " << size << (t.failed ? " (failed)" : "") << " | " << Fixed(median, 2)
                    << " | " << Fixed(Percentile(beyond, 0.5), 2) << " | "
                    << Fixed(Percentile(beyond, 0.99), 2) << " |\n";
    unpaced << (firstUnpaced ? "" : ",") << "\n    {\"block\": " << size
            << ", \"blocks\": " << steady.size() << ", \"msMedian\": " << Fixed(median, 3)
            << ", \"beyondPausesMedian\": " << Fixed(Percentile(beyond, 0.5), 3)
            << ", \"beyondPausesP99\": " << Fixed(Percentile(beyond, 0.99), 3) << "}";
    firstUnpaced = false;
  }
  unpaced << "\n  ]";
  report.Field("unpaced", unpaced.str());

  // ---- 128 idle links waiting in QenRecv; memory and threads per open link ----
  constexpr int kLinks = 128;
  if (runs("idle")) {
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
                    << "| library threads per open link | " << Fixed(threadsPerLink, 2) << " |\n";
    report.Field("idleLinks", "{\"links\": " + std::to_string(kLinks) +
                                  ", \"cpuShareOfOneCore\": " + Fixed(idleShare, 5) +
                                  ", \"residentKbPerLink\": " + Fixed(rssPerLink, 2) +
                                  ", \"libraryThreadsPerLink\": " + Fixed(threadsPerLink, 2) + "}");
  }

  // ---- 128 pairs side by side on paced 115200 bit/s cables, 1024-byte blocks ----
  if (runs("pairs")) {
    constexpr int kRate = 115200, kBlock = 1024;
    const auto span = std::chrono::milliseconds(quick ? 2000 : 6000);
    auto forSpan = [&](int, Clock::time_point start) { return Clock::now() - start >= span; };
    double alone = 0;
    {
      Pair pair = MakePair(1, 2, kRate);
      Transfer t = RunTransfer(pair, kRate, kBlock, false, forSpan);
      anyFailed = anyFailed || t.failed;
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
    std::vector<double> shares;
    for (double rate : shareRates) shares.push_back(rate / alone);
    const double lowest = *std::min_element(shares.begin(), shares.end());
    report.markdown << "\n### 128 pairs side by side, paced 115200 bit/s, 1024-byte blocks\n\n"
                    << "| figure | value |\n|---|---:|\n"
                    << "| one pair alone | " << Fixed(alone, 0) << " bytes/s |\n"
                    << "| each pair against one alone: lowest | " << Fixed(lowest, 3) << " |\n"
                    << "| each pair against one alone: median | "
                    << Fixed(Percentile(shares, 0.5), 3) << " |\n"
                    << "| CPU of the 128 pairs, cores (the library and its hosts) | "
                    << Fixed(cores, 2) << (failed.load() ? " (a transfer failed)" : "") << " |\n"
                    << "| CPU of the 128 cables' relays, cores | " << Fixed(relayCores, 2) << " |\n"
                    << "| span of the CPU figures (all pairs moving blocks) | "
                    << Fixed(measuredSeconds, 1) << " s |\n";
    report.Field("pairs", "{\"pairs\": " + std::to_string(kLinks) + ", \"aloneBytesPerSecond\": " +
                              Fixed(alone, 1) + ", \"lowestShare\": " + Fixed(lowest, 4) +
                              ", \"medianShare\": " + Fixed(Percentile(shares, 0.5), 4) +
                              ", \"cores\": " + Fixed(cores, 3) +
                              ", \"relayCores\": " + Fixed(relayCores, 3) +
                              ", \"cpuSpanSeconds\": " + Fixed(measuredSeconds, 2) + "}");
  }

  std::printf("%s", report.markdown.str().c_str());
  std::ofstream(outDir + "/results.json") << "{\n" << report.json.str() << "\n}\n";
  if (anyFailed) {
    std::fprintf(stderr, "some transfers failed: their figures are marked\n");
    return 1;
  }
  return 0;
}
