// Checking, initialising, dialing, answering and hanging up, against the emulated modem.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/HayesModem.h"
#include "fixtures/LinkOnPty.h"
#include "fixtures/LinkProbe.h"
#include "link/QENCOM.h"

using qencom::testing::Probe;

namespace {

using qencom::testing::MsBetween;

using namespace qencom;
using qencom::testing::HayesModem;
using qencom::testing::OpenTestPort;
using qencom::testing::ToBytes;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr int32_t kPort = 72;
constexpr Ms kSettle{300};  // long enough for a reply in flight to have arrived

// A link whose port leads to the emulated modem, set up as an open link would be.
class ModemLink {
 public:
  explicit ModemLink(int32_t portNo = kPort) : modem(portNo), link(std::make_unique<TMdQencom>()) {
    Probe(*link).AttachPort(OpenTestPort(portNo));
    Probe(*link).FLinkState() = kLinkOpen;
    Probe(*link).FBlockSize() = 128;
  }

  // Brings the modem online through a dial.
  void Connect() {
    ASSERT_EQ(link->ModemDial("ATD1", 5, nullptr), kOk);
    ASSERT_TRUE(modem.Online());
    std::this_thread::sleep_for(kSettle);  // the link's last bytes have gone out
  }

  HayesModem modem;
  std::unique_ptr<TMdQencom> link;
};

// ---- ModemCheck ----

TEST(ModemCheck, ReadsPastTheEchoToTheVerdict) {
  struct Case {
    const char* name;
    bool echo;
    const char* reply;  // nullptr: the usual "OK"
    int32_t expected;
  };
  const Case cases[] = {
      {"echo and OK", true, nullptr, kOk},
      {"OK without echo", false, nullptr, kOk},
      {"ERROR", true, "ERROR", kModemError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModemLink m;
    m.modem.SetEcho(c.echo);
    if (c.reply) m.modem.SetReply("ATZ", c.reply);
    EXPECT_EQ(m.link->ModemCheck("ATZ"), c.expected);
    EXPECT_EQ(Probe(*m.link).FResult(), c.expected);
    EXPECT_EQ(m.modem.Commands(), Strings{"ATZ"});
    // The modem answers at the carriage return: the line feed may still be on its way.
    m.modem.WaitForBytes(5, Ms(3000));
    EXPECT_EQ(m.modem.Raw(), ToBytes("ATZ\r\n"));
  }
}

TEST(ModemCheck, LinesOtherThanTheVerdictAreSkipped) {
  ModemLink m;
  m.modem.SetReply("ATI", "Emulated modem\r\n\r\nOKAY\r\n\r\nOK");
  EXPECT_EQ(m.link->ModemCheck("ATI"), kOk);
}

TEST(ModemCheck, ASilentModemGetsTheCommandThreeTimesThen14) {
  ModemLink m;
  m.modem.SetSilent(true);
  const auto start = Clock::now();
  EXPECT_EQ(m.link->ModemCheck("ATZ"), kModemSilent);
  const auto end = Clock::now();
  const auto received = m.modem.Received();
  ASSERT_EQ(m.modem.Commands(), (Strings{"ATZ", "ATZ", "ATZ"}));
  for (size_t i = 1; i < received.size(); ++i) {
    const long gap = MsBetween(received[i - 1].at, received[i].at);
    EXPECT_GE(gap, 2900) << "between sends " << i << " and " << i + 1;
    EXPECT_LT(gap, 6000) << "between sends " << i << " and " << i + 1;
  }
  EXPECT_GE(MsBetween(received.back().at, end), 2900);  // the third send got its 3 s too
  EXPECT_LT(MsBetween(start, end), 20000);
}

// ---- ModemInit ----

TEST(ModemInit, ResetsThenSendsEachCommandWithAPauseAfterIt) {
  for (const char* list : {"AT&F;ATE1", "AT&F;ATE1;"}) {
    SCOPED_TRACE(list);
    ModemLink m;
    EXPECT_EQ(m.link->ModemInit(list), kOk);
    const auto end = Clock::now();
    EXPECT_EQ(m.modem.Commands(), (Strings{"ATZ", "AT&F", "ATE1"}));
    EXPECT_EQ(m.modem.Raw(), ToBytes("ATZ\r\nAT&F\r\nATE1\r\n"));
    const auto received = m.modem.Received();
    const auto replies = m.modem.Replies();
    ASSERT_EQ(replies.size(), 3u);
    // The first command's "OK", then the pause, then the second command.
    EXPECT_GE(MsBetween(replies[1].at, received[2].at), 240);
    // And a pause after the last one before the operation returns.
    EXPECT_GE(MsBetween(replies[2].at, end), 240);
  }
}

TEST(ModemInit, NoCommandsLeftAfterTrimmingSendsTheResetAlone) {
  for (const char* list : {static_cast<const char*>(nullptr), "", "  \t\r\n "}) {
    SCOPED_TRACE(list ? list : "null");
    ModemLink m;
    EXPECT_EQ(m.link->ModemInit(list), kOk);
    EXPECT_EQ(m.modem.Commands(), Strings{"ATZ"});
  }
}

TEST(ModemInit, CommandsGoOutAsTheyStandBetweenTheSeparators) {
  ModemLink m;
  const auto start = Clock::now();
  EXPECT_EQ(m.link->ModemInit("  AT S0=0 ;; ATE1\t"), kOk);
  const auto end = Clock::now();
  EXPECT_EQ(m.modem.Raw(), ToBytes("ATZ\r\nAT S0=0 \r\n ATE1\r\n"));
  EXPECT_GE(MsBetween(start, end), 3 * 240);  // the empty command costs its pause too
}

TEST(ModemInit, AResetThatFailsOnceIsTriedAgain) {
  ModemLink m;
  m.modem.ReplyOnce("ATZ", "ERROR");
  EXPECT_EQ(m.link->ModemInit(nullptr), kOk);
  const auto received = m.modem.Received();
  ASSERT_EQ(m.modem.Commands(), (Strings{"ATZ", "ATZ"}));
  EXPECT_GE(MsBetween(m.modem.Replies()[0].at, received[1].at), 90);
}

TEST(ModemInit, AFailingCommandEndsTheList) {
  struct Case {
    const char* failing;
    Strings sent;
  };
  const Case cases[] = {
      {"ATZ", {"ATZ", "ATZ", "ATZ"}},
      {"ATX9", {"ATZ", "AT&F", "ATX9", "ATX9", "ATX9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    ModemLink m;
    m.modem.SetReply(c.failing, "ERROR");
    EXPECT_EQ(m.link->ModemInit("AT&F;ATX9;ATE1"), kModemError);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(m.modem.Commands(), c.sent);
  }
}

// ---- ModemDial ----

TEST(ModemDial, TheResultLineSettlesTheCall) {
  struct Case {
    const char* reply;
    int32_t expected;
    uint8_t offHook;
  };
  const Case cases[] = {
      {"CONNECT 9600", kOk, 1},        {"CONNECT 14400/ARQ/V42BIS", kOk, 1},
      {"BUSY", kModemBusy, 0},         {"NO CARRIER", kNoCarrier, 0},
      {"NO DIALTONE", kNoDialtone, 0}, {"ERROR", kModemError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ModemLink m;
    m.modem.SetDialReply(c.reply);
    EXPECT_EQ(m.link->ModemDial("ATDT5551234", 5, nullptr), c.expected);
    EXPECT_EQ(Probe(*m.link).FResult(), c.expected);
    EXPECT_EQ(Probe(*m.link).FOffHook(), c.offHook);
    EXPECT_EQ(m.modem.Commands(), Strings{"ATDT5551234"});
  }
}

TEST(ModemDial, InitialisesFirstAndStopsWhenThatFails) {
  {
    ModemLink m;
    EXPECT_EQ(m.link->ModemDial("ATD1", 5, "ATE1"), kOk);
    EXPECT_EQ(m.modem.Commands(), (Strings{"ATZ", "ATE1", "ATD1"}));
  }
  {
    ModemLink m;
    m.modem.SetReply("ATE1", "ERROR");
    EXPECT_EQ(m.link->ModemDial("ATD1", 5, "ATE1"), kModemError);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(m.modem.Commands(), (Strings{"ATZ", "ATE1", "ATE1", "ATE1"}));
    EXPECT_EQ(Probe(*m.link).FOffHook(), 0);
  }
}

TEST(ModemDial, AFailedCallLeavesAConnectionFlagAsItWas) {
  // A modem still connected from before stays marked, so that the close hangs it up.
  struct Case {
    const char* reply;  // empty: silence
    int32_t expected;
  };
  const Case cases[] = {
      {"BUSY", kModemBusy},
      {"NO CARRIER", kNoCarrier},
      {"ERROR", kModemError},
      {"", kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.reply ? c.reply : "silence");
    ModemLink m;
    Probe(*m.link).FOffHook() = 1;
    m.modem.SetDialReply(c.reply);
    EXPECT_EQ(m.link->ModemDial("ATD1", 1, nullptr), c.expected);
    EXPECT_EQ(Probe(*m.link).FOffHook(), 1);
  }
}

TEST(ModemDial, WithoutADialCommandOnlyWaitsForTheResult) {
  ModemLink m;
  std::thread modem([&] {
    std::this_thread::sleep_for(Ms(300));
    m.modem.SendLine("RING");
    m.modem.SendLine("CONNECT 2400");
  });
  const int32_t result = m.link->ModemDial(nullptr, 5, nullptr);
  modem.join();
  EXPECT_EQ(result, kOk);
  EXPECT_EQ(Probe(*m.link).FOffHook(), 1);
  EXPECT_TRUE(m.modem.Raw().empty());
}

TEST(ModemDial, SilenceAfterTheDialGives3) {
  ModemLink m;
  m.modem.SetDialReply("");
  EXPECT_EQ(m.link->ModemDial("ATD1", 1, nullptr), kTimeout);
  EXPECT_EQ(Probe(*m.link).FOffHook(), 0);
}

// ---- ModemAnswer ----

TEST(ModemAnswer, AnswersAtTheSeventhRing) {
  ModemLink m;
  m.modem.Ring(6, Ms(50));
  m.modem.Ring(1, Ms(50), Ms(1300));  // a pause in which an early answer would show
  EXPECT_EQ(m.link->ModemAnswer(5), kOk);
  EXPECT_EQ(Probe(*m.link).FOffHook(), 1);
  const auto received = m.modem.Received();
  ASSERT_EQ(m.modem.Commands(), Strings{"ATA"});
  const auto replies = m.modem.Replies();
  ASSERT_GE(replies.size(), 7u);
  for (size_t i = 0; i < 7; ++i) ASSERT_EQ(replies[i].text, "RING");
  EXPECT_GE(received[0].at, replies[6].at);
}

TEST(ModemAnswer, AnswersAgainAtEveryLaterRing) {
  ModemLink m;
  m.modem.SetReply("ATA", "");  // the answer is taken but leads nowhere: the call rings on
  constexpr Ms kRingInterval{300};
  constexpr int kRings = 9;
  m.modem.Ring(kRings, kRingInterval);
  std::thread modem([&] {
    std::this_thread::sleep_for(kRings * kRingInterval + Ms(500));
    m.modem.SendLine("CONNECT 2400");
  });
  const int32_t result = m.link->ModemAnswer(5);
  modem.join();
  EXPECT_EQ(result, kOk);
  const auto received = m.modem.Received();
  ASSERT_EQ(m.modem.Commands(), (Strings{"ATA", "ATA", "ATA"}));
  const auto replies = m.modem.Replies();
  ASSERT_GE(replies.size(), static_cast<size_t>(kRings));
  // One answer after each of the seventh, eighth and ninth rings, none before the seventh.
  for (size_t i = 0; i < received.size(); ++i) {
    const size_t ring = 6 + i;
    ASSERT_EQ(replies[ring].text, "RING");
    EXPECT_GE(received[i].at, replies[ring].at) << "answer " << i + 1;
    if (ring + 1 < static_cast<size_t>(kRings)) {
      EXPECT_LT(received[i].at, replies[ring + 1].at) << "answer " << i + 1;
    }
  }
}

TEST(ModemAnswer, ResultLinesEndTheWaitWithoutAnAnswer) {
  struct Case {
    const char* line;
    int32_t expected;
    uint8_t offHook;
  };
  const Case cases[] = {
      {"CONNECT 1200", kOk, 1},  // a modem that answered by itself
      {"NO CARRIER", kNoCarrier, 0},
      {"BUSY", kModemBusy, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ModemLink m;
    m.modem.Ring(2, Ms(50));
    std::thread modem([&] {
      std::this_thread::sleep_for(Ms(400));
      m.modem.SendLine(c.line);
    });
    const int32_t result = m.link->ModemAnswer(5);
    modem.join();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(Probe(*m.link).FOffHook(), c.offHook);
    EXPECT_TRUE(m.modem.Raw().empty());
  }
}

TEST(ModemAnswer, SilenceGives3) {
  ModemLink m;
  EXPECT_EQ(m.link->ModemAnswer(1), kTimeout);
  EXPECT_EQ(Probe(*m.link).FResult(), kTimeout);
}

// ---- OnHook ----

TEST(OnHook, EscapesWithTheGuardTimeThenHangsUp) {
  ModemLink m;
  m.Connect();
  Probe(*m.link).FResult() = kModemBusy;  // left alone by the hang-up
  const auto start = Clock::now();
  m.link->OnHook();
  const auto end = Clock::now();
  EXPECT_EQ(Probe(*m.link).FOffHook(), 0);
  EXPECT_EQ(Probe(*m.link).FResult(), kModemBusy);
  EXPECT_FALSE(m.modem.OffHook());
  const auto received = m.modem.Received();
  ASSERT_EQ(m.modem.Commands(), (Strings{"ATD1", "+++", "ATH0"}));
  const auto escapeReply = m.modem.Replies().at(1);
  EXPECT_EQ(escapeReply.text, "OK");
  EXPECT_GE(MsBetween(start, received[1].at), 990);
  EXPECT_GE(MsBetween(escapeReply.at, received[2].at), 990);
  EXPECT_LT(MsBetween(start, end), 10000);
}

TEST(OnHook, ALineAlreadyDownNeedsNoHangUpCommand) {
  ModemLink m;
  m.Connect();
  m.modem.SetEscapeReply("NO CARRIER");
  m.link->OnHook();
  std::this_thread::sleep_for(Ms(1500));  // time in which ATH0 would have come
  EXPECT_EQ(m.modem.Commands(), (Strings{"ATD1", "+++"}));
}

TEST(OnHook, AnyOtherEscapeReplyLeadsOnToTheHangUp) {
  ModemLink m;
  m.Connect();
  m.modem.SetEscapeReply("ERROR");
  m.modem.SetReply("ATH0", "NO CARRIER");  // also ends the hang-up
  const auto start = Clock::now();
  m.link->OnHook();
  EXPECT_LT(MsBetween(start, Clock::now()), 5000);
  EXPECT_EQ(m.modem.Commands(), (Strings{"ATD1", "+++", "ATH0"}));
}

TEST(OnHook, ASilentModemGetsTwoEscapesAndThreeHangUps) {
  ModemLink m;
  m.Connect();
  m.modem.SetSilent(true);
  const auto start = Clock::now();
  m.link->OnHook();
  const auto end = Clock::now();
  EXPECT_EQ(m.modem.Commands(), (Strings{"ATD1", "+++", "+++", "ATH0", "ATH0", "ATH0"}));
  EXPECT_GE(MsBetween(start, end), 1000 + 5000 + 5000 + 1000 + 9000 - 200);
  EXPECT_LT(MsBetween(start, end), 40000);
}

// ---- the hang-up when a link object goes ----

TEST(Destruction, HangsUpAConnectedModemLinkOnly) {
  struct Case {
    const char* name;
    uint8_t modemUse;
    bool connect;
    Strings sent;
  };
  const Case cases[] = {
      {"connected modem link", 1, true, {"ATD1", "+++", "ATH0"}},
      {"modem link on hook", 1, false, {}},
      {"connected, not marked", 0, true, {"ATD1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModemLink m;
    if (c.connect) m.Connect();
    m.link->SetModemUseFLG(c.modemUse != 0);
    m.link.reset();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(m.modem.Commands(), c.sent);
  }
}

}  // namespace
