// A link driven through the exports on a thread of its own, as a host drives it, against a
// remote station that the test plays on a pty: the numbered opening, timed calls, and the
// checks that a link gave its port back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/Elapsed.h"
#include "fixtures/RemoteStation.h"
#include "qencom00.h"

namespace qencom::testing {

// The numbered acknowledgement byte: count in bits 7..5, group in bits 3..2, kind bits 4, 1, 0.
inline uint8_t NumberedAck(int number, uint8_t kind) {
  return static_cast<uint8_t>(kind | ((number / 8) << 2) | ((number % 8) << 5));
}
constexpr uint8_t kAck0KindBits = 0x02;
constexpr uint8_t kAck1KindBits = 0x11;
inline const Bytes kNumberedAck0First = {0x10, 0x02};  // number 0 of the ACK kind
inline const Bytes kNumberedNak = {0x10, 0xFF};

// The link's side of entering numbered mode, which only a received numbered bid selects: the
// remote station's bid puts this link into numbered mode, and this link's own bid, sent raw,
// puts the remote station there; the remote station's first numbered answer is taken here.
inline void EnterNumberedMode(int32_t slot, int32_t blockSize) {
  Bytes scratch(static_cast<size_t>(blockSize));
  EXPECT_EQ(RecvBlock(slot, scratch.data(), 5), QEN_RX_ENQUIRY);
  EXPECT_EQ(SendBlock(slot, kNumberedEnquiry.data(), 6, 0), QEN_OK);
  EXPECT_EQ(RecvBlock(slot, scratch.data(), 5), QEN_RX_ACK0);
}

// The remote station's side: its bid, the link's bid answered with number 0, and the link's
// plain bid answered with number 1.
inline void AnswerNumberedOpening(RemoteStation& remote) {
  remote.Send(kNumberedEnquiry);
  ASSERT_EQ(Hex(remote.Receive(6)), Hex(kNumberedEnquiry));
  remote.Send(kNumberedAck0First);
  ASSERT_EQ(Hex(remote.Receive(4)), Hex(kEnquiry));
  remote.Send({0x10, NumberedAck(1, kAck0KindBits)});
}

// Opens the slot on a thread of its own, waits until it is open (so that what the remote
// station sends from then on is not purged by the open), then runs body there.
template <class Body>
auto StartLink(int32_t slot, int32_t blockSize, Body body) {
  auto opened = std::make_shared<std::promise<void>>();
  auto ready = opened->get_future();
  auto link = std::async(std::launch::async, [=]() mutable {
    EXPECT_EQ(QenOpen(slot, 9600, blockSize, 0), QEN_OK);
    opened->set_value();
    return body();
  });
  ready.wait();
  return link;
}

// A call that would never end is ended by the host's abort, so that a failing test finishes.
template <class Future>
bool EndsWithin(int32_t slot, Future& link, std::chrono::milliseconds limit) {
  if (link.wait_for(limit) == std::future_status::ready) return true;
  QenGetPutAbort(slot, 1);
  link.wait();
  return false;
}

struct Timed {
  int32_t result = -1;
  double seconds = 0;
};

template <class Fn>
Timed Time(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = fn();
  return {result, SecondsSince(start)};
}

// The documented limit of a call holds on the wall clock: it takes at least the limit, and a
// loaded machine may stretch it by half and two seconds, no more.
inline void ExpectWithinLimit(const Timed& call, double limit, const char* what) {
  EXPECT_GE(call.seconds, limit - 0.05) << what << " ended before its limit";
  EXPECT_LT(call.seconds, limit * 1.5 + 2) << what << " ran past its limit";
}

// A call that ends at once (a vanished device, say): within two seconds.
inline void ExpectPrompt(const Timed& call, const char* what) {
  EXPECT_LT(call.seconds, 2.0) << what << " did not end at once";
}

// The link has given its port back: the device is free for another opener, and no descriptor
// of the library on it is left (the test's own ones aside).
inline void ExpectReleased(const std::string& device, int heldByTheTest) {
  EXPECT_TRUE(DeviceFree(device)) << device << " is still held";
  EXPECT_EQ(DescriptorsOn(device), heldByTheTest) << "a descriptor on " << device << " is left";
}

// A later open of the slot works: a new link answers the remote station's bid.
inline void ExpectReopenWorks(int32_t slot, RemoteStation& remote) {
  remote.Line().Drain();
  auto link = StartLink(slot, 4, [slot] {
    int32_t result = QenGetNewQenEnq(slot);
    // The answer is only queued when the call returns; closing at once would discard it.
    while (GetTransLength(slot) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QenPortClose(slot);
    return result;
  });
  remote.Send(kEnquiry);
  EXPECT_EQ(Hex(remote.Receive(2, std::chrono::seconds(3))), Hex(kAck0));
  ASSERT_TRUE(EndsWithin(slot, link, std::chrono::seconds(3)));
  EXPECT_EQ(link.get(), QEN_RX_ENQUIRY);
}

}  // namespace qencom::testing
