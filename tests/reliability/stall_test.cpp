// A network connection that stalls: two stations of the file layer on raw TCP ports, joined by
// a relay on the loopback that holds back the receiver's answers for five seconds in the middle
// of a file, as a terminal server or a network path that pauses does. The sender's silence
// limit runs out, its reply request reaches the receiver, and the block's acknowledgement then
// arrives together with its repetition for that request. Whatever the mode, the file arrives
// exact or is not kept; with the old answer told from the new, it arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qencom00.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSenderSlot = 81;
constexpr int32_t kReceiverSlot = 82;
constexpr size_t kFileSize = 65 * 128;
constexpr size_t kStallAfter = kFileSize / 3;  // bytes from the sender before the stall
constexpr auto kStall = 5s;

// Accepts the receiver, then the sender, and relays between them; once kStallAfter bytes have
// gone to the receiver, what the receiver sends is held for kStall.
class StallingRelay {
 public:
  StallingRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ready =
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 2) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ready ? ntohs(address.sin_port) : 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : {listener_, receiver_, sender_})
      if (fd >= 0) ::close(fd);
  }
  std::string Url() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  bool Stalled() const { return stalled_; }

 private:
  int Accept() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) == 1) return ::accept(listener_, nullptr, nullptr);
    }
    return -1;
  }

  void Run() {
    if ((receiver_ = Accept()) < 0 || (sender_ = Accept()) < 0) return;
    std::vector<uint8_t> held;
    size_t forwarded = 0;
    Clock::time_point releaseAt{};
    uint8_t buffer[4096];
    while (!stop_) {
      pollfd ends[2] = {{sender_, POLLIN, 0}, {receiver_, POLLIN, 0}};
      ::poll(ends, 2, 10);
      if (ends[0].revents & POLLIN) {
        const ssize_t got = ::read(sender_, buffer, sizeof buffer);
        if (got <= 0) return;
        if (::write(receiver_, buffer, static_cast<size_t>(got)) != got) return;
        forwarded += static_cast<size_t>(got);
        if (!stalled_ && forwarded >= kStallAfter) {
          stalled_ = true;
          releaseAt = Clock::now() + kStall;
        }
      }
      if (ends[1].revents & POLLIN) {
        const ssize_t got = ::read(receiver_, buffer, sizeof buffer);
        if (got <= 0) return;
        held.insert(held.end(), buffer, buffer + got);
      }
      const bool holding = stalled_ && Clock::now() < releaseAt;
      if (!held.empty() && !holding) {
        if (::write(sender_, held.data(), held.size()) != static_cast<ssize_t>(held.size())) return;
        held.clear();
      }
    }
  }

  int listener_ = -1;
  int receiver_ = -1;
  int sender_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct StallCase {
  const char* name;
  int32_t plain;
};

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, AFileArrivesExactAcrossAStallOfItsAnswers) {
  const fs::path dir =
      fs::temp_directory_path() / ("qencom-stall-" + std::to_string(::getpid()) + GetParam().name);
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  const std::string bytes = Pattern(kFileSize);
  std::ofstream(dir / "f.bin", std::ios::binary).write(bytes.data(), bytes.size());

  StallingRelay relay;
  qencom_file_options_t options{};
  options.size = sizeof options;
  options.bit_rate = 115200;  // a network port keeps to the line's rate, and the stall is the point
  options.no_flow = 1;
  options.timeout_ms = 30000;
  options.plain = GetParam().plain;
  int32_t received = -1, sent = -1;
  std::string receiveError, sendError;
  std::thread receiver([&] {
    qencom_set_device(kReceiverSlot, relay.Url().c_str());
    received = qencom_receive_files(kReceiverSlot, (dir / "in").c_str(), &options);
    receiveError = qencom_last_error(kReceiverSlot);
  });
  std::this_thread::sleep_for(500ms);  // the relay takes the receiver first
  std::thread sender([&] {
    qencom_set_device(kSenderSlot, relay.Url().c_str());
    const std::string path = (dir / "f.bin").string();
    const char* paths[] = {path.c_str()};
    sent = qencom_send_files(kSenderSlot, paths, 1, &options);
    sendError = qencom_last_error(kSenderSlot);
  });
  sender.join();
  receiver.join();
  qencom_set_device(kSenderSlot, nullptr);
  qencom_set_device(kReceiverSlot, nullptr);

  EXPECT_TRUE(relay.Stalled());
  EXPECT_EQ(sent, QEN_OK) << sendError;
  EXPECT_EQ(received, QEN_OK) << receiveError;
  std::ifstream in(dir / "in" / "f.bin", std::ios::binary);
  const std::string arrived((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(arrived == bytes) << arrived.size() << " bytes arrived of " << bytes.size();
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, Stall,
                         ::testing::Values(StallCase{"numbered", 0}, StallCase{"plain", 1}),
                         [](const auto& mode) { return std::string(mode.param.name); });

}  // namespace
