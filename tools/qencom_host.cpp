// qencom-host: a command-line host of the library. It sends or receives a file one block per
// call, or, with "demo", carries a generated file between two links joined by a pseudo-terminal
// cable inside this process, so that the library can be seen at work without serial hardware.
//
//   qencom-host send  [options] FILE     send FILE to the remote station
//   qencom-host recv  [options] FILE     receive into FILE until the remote station ends
//   qencom-host demo  [options]          a transfer between ports 1 and 2 over a pty cable
//   qencom-host spy   PORT PORT [options] relay two ports and print the traffic in hex
//
// Options: --port N (1..256, default 1), --rate BPS (default 9600), --block N (1..4096, default
// 128), --no-flow (no flow control), --bytes N (demo: size of the generated file), --seconds N
// (spy: stop after N seconds; default: run until interrupted).
// The last block of a file is padded with zeros; recv writes whole blocks.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qencom00.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int32_t kMaxSpyChunk = 4096;

struct Options {
  std::string command;
  std::string file;
  int32_t port = 1;
  int32_t rate = 9600;
  int32_t block = 128;
  bool noFlow = false;
  long long demoBytes = 100000;
  std::vector<int32_t> spyPorts;
  long long spySeconds = 0;  // 0: until interrupted
};

void Usage() {
  std::fprintf(stderr,
               "usage: qencom-host send|recv FILE [--port N] [--rate BPS] [--block N] "
               "[--no-flow]\n"
               "       qencom-host demo [--rate BPS] [--block N] [--bytes N]\n"
               "       qencom-host spy PORT PORT [--rate BPS] [--no-flow] [--seconds N]\n");
}

bool ParseNumber(const char* text, long long low, long long high, long long& value) {
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    long long value = 0;
    auto number = [&](long long low, long long high) {
      return i + 1 < argc && ParseNumber(argv[++i], low, high, value);
    };
    if (arg == "--port") {
      if (!number(1, 256)) return false;
      options.port = static_cast<int32_t>(value);
    } else if (arg == "--rate") {
      if (!number(10, 4000000)) return false;
      options.rate = static_cast<int32_t>(value);
    } else if (arg == "--block") {
      if (!number(1, 4096)) return false;
      options.block = static_cast<int32_t>(value);
    } else if (arg == "--bytes") {
      if (!number(0, 1LL << 30)) return false;
      options.demoBytes = value;
    } else if (arg == "--seconds") {
      if (!number(1, 1LL << 30)) return false;
      options.spySeconds = value;
    } else if (arg == "--no-flow") {
      options.noFlow = true;
    } else if (options.command == "spy" && arg.rfind("--", 0) != 0) {
      if (!ParseNumber(arg.c_str(), 1, 256, value)) return false;
      options.spyPorts.push_back(static_cast<int32_t>(value));
    } else if (options.file.empty() && arg.rfind("--", 0) != 0) {
      options.file = arg;
    } else {
      return false;
    }
  }
  if (options.command == "demo") return options.file.empty();
  if (options.command == "spy")
    return options.spyPorts.size() == 2 && options.spyPorts[0] != options.spyPorts[1];
  return (options.command == "send" || options.command == "recv") && !options.file.empty();
}

// Sends data block by block; returns the first failing result, or 0.
int32_t SendAll(const Options& options, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> block(options.block);
  for (size_t at = 0; at < data.size(); at += block.size()) {
    std::fill(block.begin(), block.end(), 0);
    std::copy_n(data.begin() + static_cast<long>(at), std::min(block.size(), data.size() - at),
                block.begin());
    int32_t result = QenSend(options.port, block.data());
    if (result != QEN_OK) return result;
  }
  return QEN_OK;
}

// Receives blocks until the end of transmission; returns 0 then, or the failing result.
int32_t ReceiveAll(const Options& options, std::vector<uint8_t>& data) {
  std::vector<uint8_t> block(options.block);
  for (;;) {
    int32_t result = QenRecv(options.port, block.data());
    if (result == QEN_END_OF_TRANSMISSION) return QEN_OK;
    if (result != QEN_OK) return result;
    data.insert(data.end(), block.begin(), block.end());
  }
}

int Report(const char* what, int32_t result) {
  if (result == QEN_OK) return kExitOk;
  std::fprintf(stderr, "qencom-host: %s failed with result %d\n", what, result);
  return kExitFailed;
}

int Send(const Options& options) {
  std::ifstream in(options.file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qencom-host: cannot read %s\n", options.file.c_str());
    return kExitFailed;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (int32_t opened = QenOpen(options.port, options.rate, options.block, options.noFlow);
      opened != QEN_OK)
    return Report("open", opened);
  int32_t sent = SendAll(options, data);
  int32_t closed = QenClose(options.port);
  if (sent != QEN_OK) return Report("send", sent);
  std::printf("sent %zu bytes in blocks of %d\n", data.size(), options.block);
  return Report("close", closed);
}

int Receive(const Options& options) {
  if (int32_t opened = QenOpen(options.port, options.rate, options.block, options.noFlow);
      opened != QEN_OK)
    return Report("open", opened);
  std::vector<uint8_t> data;
  int32_t received = ReceiveAll(options, data);
  int32_t closed = QenClose(options.port);
  if (received != QEN_OK) return Report("receive", received);
  std::ofstream out(options.file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "qencom-host: cannot write %s\n", options.file.c_str());
    return kExitFailed;
  }
  std::printf("received %zu bytes in blocks of %d\n", data.size(), options.block);
  return Report("close", closed);
}

// Two pseudo-terminals whose masters a relay joins: a null-modem cable inside this process.
class PtyCable {
 public:
  bool Open(int32_t portA, int32_t portB) {
    for (int side = 0; side < 2; ++side) {
      char name[256] = {};
      struct termios raw {};
      cfmakeraw(&raw);
      if (::openpty(&master_[side], &slave_[side], name, &raw, nullptr) != 0) return false;
      std::string variable = "QENCOM_COM" + std::to_string(side == 0 ? portA : portB);
      ::setenv(variable.c_str(), name, 1);
    }
    relay_ = std::thread([this] { Relay(); });
    return true;
  }
  ~PtyCable() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (int fd : {master_[0], master_[1], slave_[0], slave_[1]})
      if (fd >= 0) ::close(fd);
  }

 private:
  void Relay() {
    struct pollfd fds[2] = {{master_[0], POLLIN, 0}, {master_[1], POLLIN, 0}};
    uint8_t buffer[4096];
    while (!stop_) {
      if (::poll(fds, 2, 10) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & POLLIN)) continue;
        ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
        for (ssize_t done = 0; n > 0 && done < n;) {
          ssize_t w = ::write(master_[1 - side], buffer + done, static_cast<size_t>(n - done));
          if (w > 0) done += w;
        }
      }
    }
  }

  int master_[2] = {-1, -1};
  int slave_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

int Demo(Options options) {
  constexpr int32_t kSenderPort = 1, kReceiverPort = 2;
  PtyCable cable;
  if (!cable.Open(kSenderPort, kReceiverPort)) {
    std::fprintf(stderr, "qencom-host: this machine offers no pseudo-terminals\n");
    return kExitFailed;
  }
  std::vector<uint8_t> data(static_cast<size_t>(options.demoBytes));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  Options sender = options, receiver = options;
  sender.port = kSenderPort;
  receiver.port = kReceiverPort;

  auto start = std::chrono::steady_clock::now();
  std::promise<void> receiverOpen;
  auto receiving = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got;
    int32_t opened = QenOpen(receiver.port, receiver.rate, receiver.block, receiver.noFlow);
    receiverOpen.set_value();
    if (opened != QEN_OK) return std::pair{opened, got};
    int32_t result = ReceiveAll(receiver, got);
    int32_t closed = QenClose(receiver.port);
    return std::pair{result != QEN_OK ? result : closed, got};
  });
  receiverOpen.get_future().wait();
  int32_t sent = QenOpen(sender.port, sender.rate, sender.block, sender.noFlow);
  if (sent == QEN_OK) sent = SendAll(sender, data);
  int32_t closed = QenClose(sender.port);
  auto [received, got] = receiving.get();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (int code = Report("demo send", sent)) return code;
  if (int code = Report("demo close", closed)) return code;
  if (int code = Report("demo receive", received)) return code;
  got.resize(std::min(got.size(), data.size()));  // the last block's padding
  if (got != data) {
    std::fprintf(stderr, "qencom-host: the received data differ from the data sent\n");
    return kExitFailed;
  }
  char version[5] = {};
  QenGetDllVersion(version);
  std::printf("QENCOM00 %s: %zu bytes in blocks of %d from port %d to port %d, %.1f s, intact\n",
              version, data.size(), options.block, kSenderPort, kReceiverPort, seconds);
  return kExitOk;
}

// Relays two ports byte for byte, both driven from this thread through the raw port
// functions, and prints each chunk with its time, its direction and its bytes in hex.
int Spy(const Options& options) {
  const int32_t ports[2] = {options.spyPorts[0], options.spyPorts[1]};
  constexpr int32_t kPollMs = 1;  // each read returns at once with what is waiting, or waits this
  for (int32_t port : ports) {
    if (int32_t opened = QenOpen(port, options.rate, kMaxSpyChunk, options.noFlow);
        opened != QEN_OK)
      return Report("open", opened);
    SetTimeOutReceive(port, kPollMs);
    if (GetTimeOutReceive(port) != kPollMs) {  // no open port behind the slot
      std::fprintf(stderr, "qencom-host: cannot open port %d\n", port);
      return kExitFailed;
    }
  }
  std::printf("spying between port %d and port %d\n", ports[0], ports[1]);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(options.spySeconds);
  std::vector<uint8_t> chunk(kMaxSpyChunk);
  while (options.spySeconds == 0 || std::chrono::steady_clock::now() < until) {
    for (int side = 0; side < 2; ++side) {
      const int32_t from = ports[side], to = ports[1 - side];
      if (GetReceiveLength(from) < 1) continue;
      const int32_t got = ReceiveBlock(from, chunk.data(), kMaxSpyChunk);
      if (got < 0) {
        std::fprintf(stderr, "qencom-host: port %d failed\n", from);
        return kExitFailed;
      }
      if (got == 0) continue;
      TransBlock(to, chunk.data(), got);
      const double at =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%10.3f %3d > %-3d", at, from, to);
      for (int32_t i = 0; i < got; ++i) std::printf(" %02X", chunk[i]);
      std::printf("\n");
      std::fflush(stdout);
    }
    qencom_process_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  for (int32_t port : ports) QenPortClose(port);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return kExitUsage;
  }
  if (options.command == "send") return Send(options);
  if (options.command == "recv") return Receive(options);
  if (options.command == "spy") return Spy(options);
  return Demo(options);
}
