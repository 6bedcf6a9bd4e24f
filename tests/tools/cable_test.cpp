// The pty cable that the tests, the benchmarks and the host's cable command share: what passes,
// how fast, and what the seeded noise does to it.
#include "cable/Cable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fixtures/Elapsed.h"
#include "fixtures/Pty.h"

namespace {

using qencom::cable::Noise;
using qencom::cable::Options;
using qencom::cable::PtyCable;
using namespace qencom::testing;

// One end of the cable, opened as a program opens a serial port.
class End {
 public:
  explicit End(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    struct termios raw {};
    cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
  }
  ~End() { ::close(fd_); }
  bool IsOpen() const { return fd_ >= 0; }

  void Write(const Bytes& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // Reads until count bytes have come or nothing came for quiet.
  Bytes Read(size_t count, std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    Bytes out;
    while (out.size() < count) {
      struct pollfd fd {
        fd_, POLLIN, 0
      };
      if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) break;
      uint8_t buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

 private:
  int fd_;
};

Bytes Traffic(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// What one direction delivers of the given traffic on a cable made with options.
Bytes CarryOnce(const Options& options, const Bytes& traffic) {
  PtyCable cable(options);
  End a(cable.PathA()), b(cable.PathB());
  a.Write(traffic);
  return b.Read(traffic.size());
}

TEST(PtyCable, CarriesBothWaysUnchangedAndTapsWhatEachSideWrote) {
  Options options;
  options.tap = true;
  PtyCable cable(options);
  End a(cable.PathA()), b(cable.PathB());
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());
  const Bytes there = Traffic(10000), back = ToBytes("\x10\x06 answer");
  a.Write(there);
  EXPECT_EQ(b.Read(there.size()), there);
  b.Write(back);
  EXPECT_EQ(a.Read(back.size()), back);
  EXPECT_EQ(cable.TapA(), there);
  EXPECT_EQ(cable.TapB(), back);
  EXPECT_EQ(cable.FromA().bytes, there.size());
  EXPECT_EQ(cable.FromA().damagedBytes + cable.FromA().droppedBytes, 0u);
}

TEST(PtyCable, PacesEachDirectionAtTheBitRate) {
  Options options;
  options.bitRate = 9600;  // 960 characters a second
  PtyCable cable(options);
  End a(cable.PathA()), b(cable.PathB());
  const Bytes traffic = Traffic(480);
  const auto start = std::chrono::steady_clock::now();
  a.Write(traffic);
  EXPECT_EQ(b.Read(traffic.size()), traffic);
  const long ms = MsSince(start);
  EXPECT_GE(ms, 480);
  EXPECT_LT(ms, 1500);
}

TEST(PtyCable, LatencyDelaysTheFirstByte) {
  Options options;
  options.latencyMs = 300;
  PtyCable cable(options);
  End a(cable.PathA()), b(cable.PathB());
  const auto start = std::chrono::steady_clock::now();
  a.Write(ToBytes("x"));
  EXPECT_EQ(b.Read(1, std::chrono::milliseconds(2000)), ToBytes("x"));
  const long ms = MsSince(start);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 1300);
}

TEST(PtyCable, NoiseIsTheSameForTheSameSeedAndNearItsRate) {
  Options options;
  options.noise = Noise{1e-3, 1e-3};
  options.seed = 7;
  const Bytes traffic = Traffic(40000);
  const Bytes first = CarryOnce(options, traffic);
  EXPECT_EQ(CarryOnce(options, traffic), first);
  options.seed = 8;
  EXPECT_NE(CarryOnce(options, traffic), first);

  PtyCable cable(options);
  End a(cable.PathA()), b(cable.PathB());
  a.Write(traffic);
  const Bytes got = b.Read(traffic.size());
  const auto stats = cable.FromA();
  // 320,000 bits at 1e-3 and 40,000 bytes at 1e-3: about 320 flips and 40 drops.
  EXPECT_GT(stats.flippedBits, 200u);
  EXPECT_LT(stats.flippedBits, 450u);
  EXPECT_GT(stats.droppedBytes, 15u);
  EXPECT_LT(stats.droppedBytes, 80u);
  EXPECT_EQ(got.size(), traffic.size() - stats.droppedBytes);
  EXPECT_EQ(cable.FromB().bytes, 0u);
}

TEST(PtyCable, NothingPassesWhileCut) {
  PtyCable cable;
  End a(cable.PathA()), b(cable.PathB());
  cable.Cut();
  a.Write(ToBytes("lost"));
  EXPECT_TRUE(b.Read(4, std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(cable.FromA().droppedBytes, 4u);
  cable.Cut(false);
  a.Write(ToBytes("kept"));
  EXPECT_EQ(b.Read(4), ToBytes("kept"));
}

}  // namespace
