// Frame transmission: the exact bytes on the line, the CRC chain, pacing, and the results.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/LinkOnPty.h"
#include "fixtures/LinkProbe.h"
#include "fixtures/RemoteStation.h"
#include "protocol/ControlSequences.h"

using qencom::testing::Probe;

namespace {

using qencom::testing::MsBetween;

using namespace qencom;
using qencom::testing::Bytes;
using qencom::testing::Hex;
using qencom::testing::LinkOnPty;
using qencom::testing::LinkSetup;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPort = 61;
constexpr int32_t kPlain = TfrmSetSeqNo::kPlain;
constexpr int32_t kNumbered = TfrmSetSeqNo::kNumbered;

enum class Variant { kSendFrame, kSendFramePaced };

int32_t Send(TMdQencom& link, Variant variant, const Bytes& data, uint8_t framed) {
  const int32_t count = static_cast<int32_t>(data.size());
  return variant == Variant::kSendFrame ? link.SendFrame(data.data(), count, framed)
                                        : link.SendFramePaced(data.data(), count, framed);
}

// A port component that records what the frame layer hands it, piece by piece, without a
// device behind it.
class SpyComm : public TCommX {
 public:
  struct Piece {
    Clock::time_point at;
    Bytes bytes;
  };

  CommResult TransData(const void* Data, int32_t Count) override {
    if (throws) throw std::runtime_error("the port component failed");
    const auto* bytes = static_cast<const uint8_t*>(Data);
    pieces.push_back({Clock::now(), Count > 0 ? Bytes(bytes, bytes + Count) : Bytes{}});
    return accepts ? CommResult::Done(Count) : CommResult::Failed("the port refused the bytes");
  }

  std::vector<size_t> Sizes() const {
    std::vector<size_t> sizes;
    for (const Piece& piece : pieces) sizes.push_back(piece.bytes.size());
    return sizes;
  }

  bool accepts = true;
  bool throws = false;
  std::vector<Piece> pieces;
};

struct SpyLink {
  explicit SpyLink(int32_t mode = kPlain) {
    auto comm = std::make_unique<SpyComm>();
    spy = comm.get();
    Probe(link).AttachPort(std::move(comm));
    Probe(link).FSeqNo()->FMode = mode;
  }
  TMdQencom link;
  SpyComm* spy;
};

// ---- the bytes on the line ----

struct WireCase {
  const char* name;
  int32_t mode;
  uint8_t newCrc;
  uint16_t lastCrc;
  Bytes data;
  uint8_t framed;
  Bytes expected;
  uint16_t lastCrcAfter;
};

Bytes Frame(const Bytes& data, const Bytes& check) {
  Bytes frame = {0x02};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(0x03);
  frame.insert(frame.end(), check.begin(), check.end());
  return frame;
}

const Bytes kAbc = {0x61, 0x62, 0x63};
const Bytes kControlData = {0x02, 0x03, 0x10};  // STX, ETX and DLE as data

std::vector<WireCase> WireCases() {
  const uint16_t controlCrc = qencom::testing::Crc16(kControlData, 0);
  return {
      {"BCC frame", kPlain, 0, 0, kAbc, 1, Frame(kAbc, {0x63}), 0},
      {"BCC frame of no data", kPlain, 0, 0, {}, 1, {0x02, 0x03, 0x03}, 0},
      {"BCC frame of control bytes", kPlain, 0, 0, kControlData, 1, Frame(kControlData, {0x12}), 0},
      {"BCC frame leaves the chain", kPlain, 1, 0x1234, kAbc, 1, Frame(kAbc, {0x63}), 0x1234},
      {"CRC frame, new link of the chain", kNumbered, 1, 0, kAbc, 1, Frame(kAbc, {0x9D, 0xD6}),
       0x9DD6},
      {"CRC frame, retransmission", kNumbered, 0, 0x9DD6, kAbc, 1, Frame(kAbc, {0x9D, 0xD6}),
       0x9DD6},
      {"CRC frame, seeded with the previous frame", kNumbered, 1, 0x9DD6, kAbc, 1,
       Frame(kAbc, {0x18, 0x3F}), 0x183F},
      {"CRC frame of control bytes", kNumbered, 1, 0, kControlData, 1,
       Frame(kControlData,
             {static_cast<uint8_t>(controlCrc >> 8), static_cast<uint8_t>(controlCrc & 0xFF)}),
       controlCrc},
      {"raw enquiry",
       kPlain,
       0,
       0,
       Bytes(kEnquirySeq.begin(), kEnquirySeq.end()),
       0,
       {0x51, 0x45, 0x4E, 0x05},
       0},
      {"raw bytes in CRC mode leave the chain", kNumbered, 1, 0x1234, kAbc, 0, kAbc, 0x1234},
  };
}

TEST(SendFrameWire, ExactBytesForEachCheckAndVariant) {
  LinkOnPty wire(kPort);
  for (Variant variant : {Variant::kSendFrame, Variant::kSendFramePaced}) {
    for (const WireCase& c : WireCases()) {
      SCOPED_TRACE(std::string(c.name) +
                   (variant == Variant::kSendFrame ? " (SendFrame)" : " (SendFramePaced)"));
      wire.Reset(LinkSetup{.mode = c.mode});
      TMdQencom& link = wire.Link();
      Probe(link).FNewCrc() = c.newCrc;
      Probe(link).FLastCrc() = c.lastCrc;
      EXPECT_EQ(Send(link, variant, c.data, c.framed), kOk);
      EXPECT_EQ(Hex(wire.Written(c.expected.size())), Hex(c.expected));
      EXPECT_EQ(Probe(link).FLastCrc(), c.lastCrcAfter);
      // Only a framed send consumes the request for a new link of the chain.
      EXPECT_EQ(Probe(link).FNewCrc(), c.framed && c.mode != kPlain ? 0 : c.newCrc);
    }
  }
}

TEST(SendFrameWire, RetransmissionRepeatsItsCheck) {
  LinkOnPty wire(kPort, LinkSetup{.mode = kNumbered});
  TMdQencom& link = wire.Link();
  Probe(link).FNewCrc() = 1;
  ASSERT_EQ(Send(link, Variant::kSendFrame, kAbc, 1), kOk);
  const Bytes first = wire.Written(7);
  ASSERT_EQ(Send(link, Variant::kSendFrame, kAbc, 1), kOk);
  EXPECT_EQ(Hex(wire.Written(7)), Hex(first));
  EXPECT_EQ(Hex(first), "02 61 62 63 03 9D D6");
  EXPECT_EQ(Probe(link).FLastCrc(), 0x9DD6);
}

TEST(SendFrameWire, AbortFlagStillSendsEverythingAndReportsTheAbort) {
  struct Case {
    Variant variant;
    uint8_t framed;
    Bytes expected;
  };
  const Case cases[] = {{Variant::kSendFrame, 1, Frame(kAbc, {0x63})},
                        {Variant::kSendFrame, 0, kAbc},
                        {Variant::kSendFramePaced, 1, Frame(kAbc, {0x63})},
                        {Variant::kSendFramePaced, 0, kAbc}};
  LinkOnPty wire(kPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.expected));
    wire.Reset({});
    wire.Link().GetPutAbort(1);
    EXPECT_EQ(Send(wire.Link(), c.variant, kAbc, c.framed), kAborted);
    EXPECT_EQ(Hex(wire.Written(c.expected.size())), Hex(c.expected));
  }
}

TEST(SendFrameWire, PortExistFlagStopsOnlyTheUnpacedSend) {
  LinkOnPty wire(kPort);
  for (uint8_t framed : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(framed));
    wire.Reset({});
    wire.Link().SetPortExist(0);
    EXPECT_EQ(Send(wire.Link(), Variant::kSendFrame, kAbc, framed), kPortError);
    EXPECT_EQ(Hex(wire.Written()), "");
    EXPECT_EQ(Send(wire.Link(), Variant::kSendFramePaced, kAbc, framed), kOk);
    const Bytes expected = framed ? Frame(kAbc, {0x63}) : kAbc;
    EXPECT_EQ(Hex(wire.Written(expected.size())), Hex(expected));
  }
}

// ---- what the port component is handed ----

TEST(SendFramePieces, CrcDataArePacedInPiecesOf1024) {
  struct Case {
    const char* name;
    Variant variant;
    int32_t mode;
    uint8_t framed;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"paced CRC frame", Variant::kSendFramePaced, kNumbered, 1, {1, 1024, 1, 3}},
      {"unpaced CRC frame", Variant::kSendFrame, kNumbered, 1, {1029}},
      {"paced BCC frame", Variant::kSendFramePaced, kPlain, 1, {1028}},
      {"paced raw bytes", Variant::kSendFramePaced, kNumbered, 0, {1025}},
  };
  const Bytes data = qencom::testing::PatternBlock(1025);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpyLink spy(c.mode);
    Probe(spy.link).FNewCrc() = 1;
    const auto start = Clock::now();
    EXPECT_EQ(Send(spy.link, c.variant, data, c.framed), kOk);
    const auto end = Clock::now();
    ASSERT_EQ(spy.spy->Sizes(), c.sizes);
    Bytes handed;
    for (const auto& piece : spy.spy->pieces)
      handed.insert(handed.end(), piece.bytes.begin(), piece.bytes.end());
    const Bytes expected = !c.framed          ? data
                           : c.mode == kPlain ? qencom::testing::BccFrame(data)
                                              : qencom::testing::CrcFrame(data, 0);
    EXPECT_EQ(handed, expected);
    if (c.variant == Variant::kSendFramePaced && c.mode != kPlain && c.framed) {
      const auto& pieces = spy.spy->pieces;
      // A pause follows every piece of data, the last one included.
      EXPECT_GE(MsBetween(pieces[1].at, pieces[2].at), 100);
      EXPECT_GE(MsBetween(pieces[2].at, pieces[3].at), 100);
      EXPECT_LT(MsBetween(start, end), 2000);
    }
  }
}

TEST(SendFramePieces, RefusedBytesFailOnlyARawSend) {
  for (Variant variant : {Variant::kSendFrame, Variant::kSendFramePaced}) {
    for (int32_t mode : {kPlain, kNumbered}) {
      SCOPED_TRACE(mode);
      SpyLink spy(mode);
      spy.spy->accepts = false;
      EXPECT_EQ(Send(spy.link, variant, kAbc, 0), kProtocolError);
      EXPECT_EQ(Send(spy.link, variant, kAbc, 1), kOk);
    }
  }
}

TEST(SendFramePieces, AbortFlagOutranksRefusedBytes) {
  for (Variant variant : {Variant::kSendFrame, Variant::kSendFramePaced}) {
    SpyLink spy;
    spy.spy->accepts = false;
    spy.link.GetPutAbort(1);
    EXPECT_EQ(Send(spy.link, variant, kAbc, 0), kAborted);
  }
}

// Every call pauses before it hands anything over, also one that then finds the port missing.
TEST(SendFramePieces, PauseBeforeEverySend) {
  struct Case {
    Variant variant;
    uint8_t framed;
    uint8_t portExist;
    int32_t expected;
  };
  const Case cases[] = {
      {Variant::kSendFrame, 0, 1, kOk},        {Variant::kSendFrame, 1, 1, kOk},
      {Variant::kSendFramePaced, 0, 1, kOk},   {Variant::kSendFramePaced, 1, 1, kOk},
      {Variant::kSendFrame, 0, 0, kPortError}, {Variant::kSendFrame, 1, 0, kPortError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.variant == Variant::kSendFrame ? "SendFrame" : "paced") << " framed "
                 << int{c.framed} << " port " << int{c.portExist});
    SpyLink spy(kNumbered);
    spy.link.SetPortExist(c.portExist);
    const auto start = Clock::now();
    EXPECT_EQ(Send(spy.link, c.variant, kAbc, c.framed), c.expected);
    const auto end = spy.spy->pieces.empty() ? Clock::now() : spy.spy->pieces.front().at;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count(), 1000);
  }
}

// A failure inside the port component goes on to the exports' shield, which answers with a
// port error (tests/library/boundary_test.cpp).
TEST(SendFramePieces, FailureInsideThePortComponentGoesOnToTheCallFrame) {
  for (Variant variant : {Variant::kSendFrame, Variant::kSendFramePaced}) {
    for (uint8_t framed : {0, 1}) {
      SpyLink spy(kNumbered);
      spy.spy->throws = true;
      EXPECT_THROW(Send(spy.link, variant, kAbc, framed), std::runtime_error);
    }
  }
}

TEST(SendFramePieces, MissingPortFlagChecksAfterTheChainMoved) {
  SpyLink spy(kNumbered);
  spy.link.SetPortExist(0);
  Probe(spy.link).FNewCrc() = 1;
  EXPECT_EQ(Send(spy.link, Variant::kSendFrame, kAbc, 1), kPortError);
  EXPECT_TRUE(spy.spy->pieces.empty());
  EXPECT_EQ(Probe(spy.link).FLastCrc(), 0x9DD6);
  EXPECT_EQ(Probe(spy.link).FNewCrc(), 0);
}

TEST(SendFramePieces, LinkWithoutPortComponentIsAPortError) {
  TMdQencom link;
  for (uint8_t framed : {0, 1}) {
    EXPECT_EQ(Send(link, Variant::kSendFrame, kAbc, framed), kPortError);
    EXPECT_EQ(Send(link, Variant::kSendFramePaced, kAbc, framed), kPortError);
  }
}

}  // namespace
