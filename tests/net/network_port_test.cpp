// The network port against a server scripted byte by byte on the loopback: what ser2net never
// does (a command cut across reads, a refused option, unexpected subnegotiations, a setting
// never answered or answered otherwise, flow control from the server), the Telnet codec on its
// own, the device addresses, and a connection that is refused or dropped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Pty.h"
#include "net/ScriptedServer.h"
#include "platform/SerialPort.h"
#include "platform/DeviceUrl.h"
#include "platform/NetworkPort.h"
#include "platform/Telnet.h"
#include "qencom00.h"

namespace {

using namespace qencom::platform;
using namespace std::chrono_literals;
using qencom::testing::Bytes;
using qencom::testing::Hex;
using Clock = std::chrono::steady_clock;
namespace tn = qencom::platform::telnet;
namespace cp = qencom::platform::telnet::comport;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Contains(const std::vector<std::string>& notes, const std::string& part) {
  for (const std::string& note : notes)
    if (note.find(part) != std::string::npos) return true;
  return false;
}

Bytes Concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::string Joined(const std::vector<std::string>& notes) {
  std::string all;
  for (const std::string& note : notes) all += note + "\n";
  return all;
}

// ---------------------------------------------------------------------------------------------
// Device addresses

struct UrlCase {
  const char* device;
  bool telnet;
  const char* host;
  uint16_t port;
  uint32_t connectMs;
};

TEST(DeviceUrl, NamesAddressesPortsAndTimeLimitsAreParsed) {
  const UrlCase cases[] = {
      {"rfc2217://127.0.0.1:3001", true, "127.0.0.1", 3001, kDefaultConnectMs},
      {"socket://localhost:65535", false, "localhost", 65535, kDefaultConnectMs},
      {"rfc2217://[::1]:23", true, "::1", 23, kDefaultConnectMs},
      {"socket://[fe80::1:2]:7?timeout=0.25", false, "fe80::1:2", 7, 250},
      {"rfc2217://terminal-server.example_1.org:4001?timeout=12", true,
       "terminal-server.example_1.org", 4001, 12000},
      {"socket://host:7?keepalive=20&timeout=2", false, "host", 7, 2000},
  };
  for (const UrlCase& c : cases) {
    std::string error;
    const auto url = ParseDeviceUrl(c.device, error);
    ASSERT_TRUE(url) << c.device << ": " << error;
    EXPECT_EQ(url->scheme == NetworkScheme::kRfc2217, c.telnet) << c.device;
    EXPECT_EQ(url->host, c.host) << c.device;
    EXPECT_EQ(url->port, c.port) << c.device;
    EXPECT_EQ(url->connectMs, c.connectMs) << c.device;
    EXPECT_TRUE(IsNetworkDevice(c.device));
  }
  std::string error;
  EXPECT_EQ(EndpointText(*ParseDeviceUrl("rfc2217://[::1]:23", error)), "[::1]:23");
}

TEST(DeviceUrl, BadFormsAreRejectedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"rfc2217://127.0.0.1", "no port"},
      {"rfc2217://:3001", "no host"},
      {"socket://host:0", "1..65535"},
      {"socket://host:65536", "1..65535"},
      {"socket://host:12a", "1..65535"},
      {"socket://host:", "1..65535"},
      {"rfc2217://::1:23", "brackets"},
      {"rfc2217://[::1:23", "']'"},
      {"rfc2217://[::1]23", "no port"},
      {"rfc2217://[host]:23", "IPv6"},
      {"rfc2217://ho st:23", "bad character"},
      {"rfc2217://host:23?timeout=0", "timeout"},
      {"rfc2217://host:23?timeout=", "timeout"},
      {"rfc2217://host:23?timeout=1.2345", "timeout"},
      {"rfc2217://host:23?timeout=3601", "timeout"},
      {"rfc2217://host:23?baud=9600", "the options are"},
      {"rfc2217://host:23?timeout=1&", "the options are"},
      {"rfc2217://host:23?keepalive=2", "keepalive"},
      {"rfc2217://host:23?keepalive=3601", "keepalive"},
      {"rfc2217://host:23?keepalive=", "keepalive"},
      {"rfc2217://host:23/", "1..65535"},
  };
  for (const auto& [device, reason] : cases) {
    std::string error;
    EXPECT_FALSE(ParseDeviceUrl(device, error)) << device;
    EXPECT_NE(error.find(reason), std::string::npos) << device << ": " << error;
  }
  EXPECT_FALSE(IsNetworkDevice("/dev/ttyS0"));
  EXPECT_FALSE(IsNetworkDevice("telnet://host:23"));
}

// ---------------------------------------------------------------------------------------------
// The codec

TEST(TelnetCodec, DataIsDoubledOutAndUndoubledInWhereverTheStreamIsCut) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  Bytes wire;
  tn::AppendData(wire, all.data(), all.size(), false);
  ASSERT_EQ(wire.size(), 257u);
  EXPECT_EQ(Hex({wire.end() - 2, wire.end()}), "FF FF");
  // A modem-state notification in the middle of the data, then more data.
  const uint8_t cts = 0x10;
  Bytes stream = wire;
  tn::AppendComPort(stream, cp::kNotifyModemState + cp::kServerCode, &cts, 1);
  tn::AppendData(stream, all.data() + 250, 6, false);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    tn::Decoder decoder;
    Bytes data;
    std::vector<tn::Command> commands;
    decoder.Feed(stream.data(), cut, data, commands);
    decoder.Feed(stream.data() + cut, stream.size() - cut, data, commands);
    Bytes expected = all;
    expected.insert(expected.end(), all.begin() + 250, all.end());
    ASSERT_EQ(Hex(data), Hex(expected)) << "cut at " << cut;
    ASSERT_EQ(commands.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(Hex(commands[0].payload), "6B 10");
  }
}

TEST(TelnetCodec, HostileSubnegotiationsAreBoundedAndBrokenOnesDropped) {
  Bytes stream = {0x41, tn::kIac, tn::kSb, tn::kOptionComPort};
  stream.insert(stream.end(), 1000, 0x55);  // far beyond any com-port command
  stream.insert(stream.end(), {tn::kIac, tn::kSe, 0x42});
  // A subnegotiation broken off by a negotiation, then a stray SE and a NOP.
  stream.insert(stream.end(), {tn::kIac, tn::kSb, 24, 1, tn::kIac, tn::kWill, 1, 0x43});
  stream.insert(stream.end(), {tn::kIac, tn::kSe, tn::kIac, 241, 0x44});
  tn::Decoder decoder;
  Bytes data;
  std::vector<tn::Command> commands;
  decoder.Feed(stream.data(), stream.size(), data, commands);
  EXPECT_EQ(Hex(data), "41 42 43 44");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(commands[0].cut);
  EXPECT_EQ(commands[0].payload.size(), tn::kMaxPayload);
  EXPECT_EQ(commands[1].kind, tn::Command::Kind::kOption);
  EXPECT_EQ(commands[1].verb, tn::kWill);
}

// ---------------------------------------------------------------------------------------------
// A scripted server

using qencom::testing::Scripted;
using qencom::testing::ScriptedServer;

LineSettings PlainSettings(uint32_t rate) {
  LineSettings s;
  s.baudRate = rate;
  s.flags = kFlagBinary | DtrControlFlags(kLineControlEnable) | RtsControlFlags(kLineControlEnable);
  return s;
}

// Answers the settings of a first record: rate, size, parity, stop size, flow, DTR, RTS;
// answer says what to send back for each (nullopt: nothing).
template <class Answerer>
void AnswerRecord(ScriptedServer& server, Answerer answer) {
  for (int i = 0; i < 7; ++i) {
    Bytes command = server.ReadComPort();
    if (command.empty()) return;
    const Bytes value(command.begin() + 1, command.end());
    if (auto reply = answer(command[0], value)) server.Answer(command[0], *reply);
  }
}

TEST_F(Scripted, DataBytes0xFFAreDoubledOutAndCommandsCutAcrossReadsAreJoined) {
  auto port = Open();
  ASSERT_TRUE(port);
  Write(*port, {0x00, 0xFF, 0x10, 0xFF, 0xFF});
  EXPECT_EQ(Hex(server.Read(8)), "00 FF FF 10 FF FF FF FF");
  // A doubled IAC, a notification and a negotiation, each cut between two reads of the port.
  const Bytes pieces[] = {{0x41, 0xFF},
                          {0xFF, 0x42, 0xFF, 0xFA, 0x2C},
                          {0x6B},
                          {0x30, 0xFF},
                          {0xF0, 0x43, 0xFF, 0xFB},
                          {0x00, 0x44}};
  for (const Bytes& piece : pieces) {
    server.Send(piece);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(Hex(ReadPort(*port, 4)), "41 FF 42 43");
  EXPECT_EQ(Hex(ReadPort(*port, 1)), "44");
  uint32_t status = 0;
  EXPECT_TRUE(port->GetModemStatus(status));
  EXPECT_EQ(status, kCtsOn | kDsrOn);
  // The server's WILL BINARY, already agreed, is not answered again.
  EXPECT_TRUE(server.ReadUntilQuiet(200ms).empty());
  port->Close();
}

// A server busy with many connections answers the negotiation late; the open waits for it (as
// long as the connection may take) rather than taking the options as refused.
TEST_F(Scripted, ANegotiationAnsweredLateStillGivesTheComPortOption) {
  auto port = Open(true, true, 1500ms);
  ASSERT_TRUE(port);
  EXPECT_TRUE(NetworkPortNotes(*port).empty()) << Joined(NetworkPortNotes(*port));
  EXPECT_TRUE(port->EscapeFunction(kSetDtr));
  EXPECT_EQ(Hex(server.ReadComPort()), "05 08");
  Write(*port, {0x0D, 0xFF});
  EXPECT_EQ(Hex(server.Read(3)), "0D FF FF");  // binary: no NUL after the CR
  port->Close();
}

// ser2net offers its options the moment it accepts, before it has read ours, and does not
// answer a request for an option it has already agreed to: its offers answer ours.
TEST_F(Scripted, AServerThatGreetsFirstAnswersTheNegotiationWithItsOffers) {
  auto opening = std::async(std::launch::async, [&] {
    OpenFailure failure;
    auto port = OpenNetworkPort(server.Url(true), &failure);
    EXPECT_TRUE(port) << failure.text;
    return port;
  });
  server.Accept();
  Bytes greeting;
  for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead}) {
    tn::AppendOption(greeting, tn::kDo, option);
    tn::AppendOption(greeting, tn::kWill, option);
  }
  tn::AppendOption(greeting, tn::kDo, tn::kOptionComPort);
  server.Send(greeting);
  const auto start = Clock::now();
  auto port = opening.get();
  ASSERT_TRUE(port);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_TRUE(NetworkPortNotes(*port).empty()) << Joined(NetworkPortNotes(*port));
  Bytes offers;
  for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead}) {
    tn::AppendOption(offers, tn::kWill, option);
    tn::AppendOption(offers, tn::kDo, option);
  }
  tn::AppendOption(offers, tn::kWill, tn::kOptionComPort);
  EXPECT_EQ(Hex(server.Read(offers.size())), Hex(offers));  // and nothing agreed twice
  for (int i = 0; i < 2; ++i) server.ReadComPort();        // the masks of the notifications
  Write(*port, {0x0D, 0xFF});
  EXPECT_EQ(Hex(server.Read(3)), "0D FF FF");
  port->Close();
}

TEST_F(Scripted, AServerRefusingTheComPortOptionCarriesDataAlone) {
  auto port = Open(true, false);
  ASSERT_TRUE(port);
  EXPECT_TRUE(Contains(NetworkPortNotes(*port), "does not take the com-port option"))
      << Joined(NetworkPortNotes(*port));
  const auto start = Clock::now();
  EXPECT_TRUE(port->SetState(PlainSettings(19200)));
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_FALSE(port->EscapeFunction(kSetDtr));
  uint32_t status = 0;
  EXPECT_FALSE(port->GetModemStatus(status));
  Write(*port, {0xFF, 0x0D});
  EXPECT_EQ(Hex(server.ReadUntilQuiet(200ms)), "FF FF 0D");  // no settings, binary data
  port->Close();
}

TEST_F(Scripted, UnexpectedNegotiationAndSubnegotiationsAreRefusedOrIgnored) {
  auto port = Open();
  ASSERT_TRUE(port);
  Bytes odd;
  tn::AppendOption(odd, tn::kWill, 24);  // terminal type: refused
  tn::AppendOption(odd, tn::kDo, 31);    // window size: refused
  odd.insert(odd.end(), {0xFF, 0xFA, 24, 1, 0xFF, 0xF0});  // another option's subnegotiation
  odd.insert(odd.end(), {0xFF, 0xFA, 44, 5, 8, 0xFF, 0xF0});  // a client's command from the server
  odd.insert(odd.end(), {0xFF, 0xFA, 44, 0xFF, 0xFF, 0xFF, 0xF0});  // an unknown code
  odd.insert(odd.end(), {0xFF, 0xFA, 44, 0xFF, 0xF0});  // empty
  odd.insert(odd.end(), {0xFF, 0xFA, 44, 107, 0xFF, 0xF0});  // a notification without its value
  odd.push_back(0x5A);
  server.Send(odd);
  EXPECT_EQ(Hex(ReadPort(*port, 1)), "5A");
  Bytes refusals;
  tn::AppendOption(refusals, tn::kDont, 24);
  tn::AppendOption(refusals, tn::kWont, 31);
  EXPECT_EQ(Hex(server.ReadUntilQuiet(300ms)), Hex(refusals));
  uint32_t status = 0xFFFF;
  EXPECT_TRUE(port->GetModemStatus(status));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(port->DeviceLost());
  port->Close();
}

TEST_F(Scripted, ASettingNeverAnsweredIsWaitedForOnceThenNotedAndLeftStanding) {
  auto port = Open();
  ASSERT_TRUE(port);
  auto answering = std::async(std::launch::async, [&] {
    AnswerRecord(server, [](uint8_t command, const Bytes& value) -> std::optional<Bytes> {
      if (command == cp::kSetBaudRate) return std::nullopt;
      return value;
    });
  });
  auto start = Clock::now();
  EXPECT_TRUE(port->SetState(PlainSettings(19200)));
  const double first = SecondsSince(start);
  EXPECT_GE(first, kAnswerLimitMs / 1000.0 * 0.9);
  EXPECT_LT(first, kAnswerLimitMs / 1000.0 + 2);
  answering.get();
  EXPECT_TRUE(Contains(NetworkPortNotes(*port), "no answer to SET-BAUDRATE 19200"))
      << Joined(NetworkPortNotes(*port));
  // The next rate is sent but not waited for.
  start = Clock::now();
  EXPECT_TRUE(port->SetState(PlainSettings(38400)));
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(Hex(server.ReadComPort()), "01 00 00 96 00");
  LineSettings now;
  ASSERT_TRUE(port->GetState(now));
  EXPECT_EQ(now.baudRate, 38400u);
  port->Close();
}

TEST_F(Scripted, ASettingAnsweredOtherwiseIsRefusedAndNamed) {
  auto port = Open();
  ASSERT_TRUE(port);
  auto answering = std::async(std::launch::async, [&] {
    AnswerRecord(server, [](uint8_t command, const Bytes& value) -> std::optional<Bytes> {
      if (command == cp::kSetBaudRate) return Bytes{0x00, 0x00, 0x25, 0x80};  // 9600
      if (command == cp::kSetControl && value[0] == cp::kControlHardware)
        return Bytes{cp::kControlNoFlow};
      return value;
    });
  });
  LineSettings wanted = PlainSettings(19200);
  wanted.flags |= kFlagOutxCtsFlow | RtsControlFlags(kLineControlHandshake);
  const auto start = Clock::now();
  EXPECT_FALSE(port->SetState(wanted));
  EXPECT_LT(SecondsSince(start), kAnswerLimitMs / 1000.0);  // every answer came
  answering.get();
  const auto notes = NetworkPortNotes(*port);
  EXPECT_TRUE(Contains(notes, "answered SET-BAUDRATE 19200 with 9600")) << Joined(notes);
  EXPECT_TRUE(Contains(notes, "answered SET-CONTROL (flow control) 3 with 1")) << Joined(notes);
  port->Close();
}

TEST_F(Scripted, ModemLinesAndLineErrorsFollowTheServersNotifications) {
  auto port = Open();
  ASSERT_TRUE(port);
  server.Answer(cp::kNotifyModemState, {0x80 | 0x20 | 0x02});  // carrier and DSR, DSR changed
  server.Answer(cp::kNotifyLineState, {cp::kLineParity | cp::kLineBreak});
  uint32_t events = 0;
  auto waiting = std::async(std::launch::async, [&] { return port->WaitEvent(events); });
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(events, kEvBreak | kEvErr);
  uint32_t errors = 0, inQueue = 0;
  EXPECT_TRUE(port->ClearError(errors, inQueue));
  EXPECT_EQ(errors, kErrRxParity | kErrBreak);
  uint32_t status = 0;
  EXPECT_TRUE(port->GetModemStatus(status));
  EXPECT_EQ(status, kRlsdOn | kDsrOn);
  port->Close();
}

TEST_F(Scripted, FlowControlSuspendHoldsTheDataUntilResume) {
  auto port = Open();
  ASSERT_TRUE(port);
  server.Answer(cp::kFlowControlSuspend, {});
  std::this_thread::sleep_for(100ms);
  auto writing = std::async(std::launch::async, [&] { Write(*port, {0x31, 0x32}); });
  EXPECT_TRUE(server.ReadUntilQuiet(300ms).empty());
  server.Answer(cp::kFlowControlResume, {});
  EXPECT_EQ(Hex(server.Read(2)), "31 32");
  ASSERT_EQ(writing.wait_for(3s), std::future_status::ready);
  port->Close();
}

// The purge ends with the server's answer: what the server sent before it (received before its
// purge) is dropped, also in the same piece as the answer, and what follows it is kept.
TEST_F(Scripted, APurgeWaitsForTheServersAnswerAndDropsOnlyWhatCameBeforeIt) {
  auto port = Open();
  ASSERT_TRUE(port);
  server.Send({0x61, 0x62, 0x63});
  uint32_t errors = 0, inQueue = 0;
  for (int i = 0; i < 300 && port->ClearError(errors, inQueue) && inQueue < 3; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inQueue, 3u);
  auto purging =
      std::async(std::launch::async, [&] { return port->Purge(kPurgeRxAbort | kPurgeRxClear); });
  EXPECT_EQ(Hex(server.ReadComPort()), "0C 01");
  server.Send({0x64, 0x65});
  EXPECT_EQ(purging.wait_for(200ms), std::future_status::timeout)
      << "the purge ended before the server's answer";
  Bytes answerThenData;
  tn::AppendComPort(answerThenData, cp::kPurgeData + cp::kServerCode, &cp::kPurgeReceive, 1);
  answerThenData.push_back(0x66);
  server.Send(Concat(Bytes{0x67}, answerThenData));
  ASSERT_EQ(purging.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(purging.get());
  EXPECT_EQ(Hex(ReadPort(*port, 1)), "66");
  EXPECT_TRUE(port->ClearError(errors, inQueue));
  EXPECT_EQ(inQueue, 0u);
  EXPECT_TRUE(NetworkPortNotes(*port).empty()) << Joined(NetworkPortNotes(*port));
  port->Close();
}

// A server that never answers a purge has it waited for once; the socket's bytes at the call go.
TEST_F(Scripted, APurgeNeverAnsweredIsWaitedForOnceAndDropsWhatTheSocketHolds) {
  auto port = Open();
  ASSERT_TRUE(port);
  server.Send({0x61, 0x62, 0x63});
  uint32_t errors = 0, inQueue = 0;
  for (int i = 0; i < 300 && port->ClearError(errors, inQueue) && inQueue < 3; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inQueue, 3u);
  auto start = Clock::now();
  EXPECT_TRUE(port->Purge(kPurgeRxAbort | kPurgeRxClear));
  EXPECT_GE(SecondsSince(start), kAnswerLimitMs / 1000.0 * 0.9);
  EXPECT_EQ(Hex(server.ReadComPort()), "0C 01");
  EXPECT_TRUE(Contains(NetworkPortNotes(*port), "no answer to PURGE-DATA 1"))
      << Joined(NetworkPortNotes(*port));
  EXPECT_TRUE(port->ClearError(errors, inQueue));
  EXPECT_EQ(inQueue, 0u);
  start = Clock::now();
  EXPECT_TRUE(port->Purge(kPurgeTxAbort | kPurgeTxClear));
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(Hex(server.ReadComPort()), "0C 02");
  server.Send({0x64});
  EXPECT_EQ(Hex(ReadPort(*port, 1)), "64");
  port->Close();
}

// A write ends once the server's line has had the time for it at the port's rate, as a
// terminal's write ends when its driver has sent the last byte; the bytes themselves leave at
// once, and a purge of the output lets the next write start on a free line.
TEST_F(Scripted, AWriteEndsAfterItsLineTimeAtThePortsRate) {
  constexpr uint32_t kRate = 1200;
  constexpr size_t kCount = 60;  // half a second at 1200 bit/s, ten bits a character
  auto port = Open(false);
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetState(PlainSettings(kRate)));
  const auto start = Clock::now();
  Write(*port, Bytes(kCount, 0x55));
  const double took = SecondsSince(start);
  EXPECT_GE(took, kCount * 10.0 / kRate * 0.95);
  EXPECT_LT(took, kCount * 10.0 / kRate + 2);
  EXPECT_EQ(server.Read(kCount, 100ms).size(), kCount) << "the bytes waited for their line time";
  uint32_t done = 0;
  const Bytes more(kCount, 0x66);
  EXPECT_EQ(port->StartWrite(more.data(), kCount, done), IoStatus::Pending);
  EXPECT_TRUE(port->Purge(kPurgeTxAbort | kPurgeTxClear));
  const auto afterPurge = Clock::now();
  Write(*port, {0x77});
  EXPECT_LT(SecondsSince(afterPurge), 10.0 / kRate + 0.2);
  port->Close();
}

TEST_F(Scripted, AConnectionThatDropsIsALostDeviceAtOnce) {
  for (bool telnet : {true, false}) {
    auto port = Open(telnet);
    ASSERT_TRUE(port);
    uint32_t events = 0;
    auto waiting = std::async(std::launch::async, [&] { return port->WaitEvent(events); });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    server.Drop();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waiting.get()) << "telnet " << telnet;
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_TRUE(port->DeviceLost());
    uint8_t byte;
    uint32_t done = 0;
    EXPECT_EQ(port->StartRead(&byte, 1, done), IoStatus::Failed);
    EXPECT_EQ(port->StartWrite(&byte, 1, done), IoStatus::Failed);
    port->Close();
  }
}

// ---------------------------------------------------------------------------------------------
// Through the exports

TEST(NetworkDevice, ARefusedConnectionIsNamedInThePortStatus) {
  constexpr int32_t kSlot = 71;
  uint16_t port;
  {
    ScriptedServer nobody;  // a port that was free a moment ago and is closed again
    port = static_cast<uint16_t>(std::stoi(nobody.Url(false).substr(sizeof "socket://127.0.0.1")));
  }
  const std::string device = "rfc2217://127.0.0.1:" + std::to_string(port);
  ::setenv(("QENCOM_COM" + std::to_string(kSlot)).c_str(), device.c_str(), 1);
  EXPECT_EQ(QenOpen(kSlot, 9600, 16, 0), QEN_OK);  // the open is retried later
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
  EXPECT_EQ(status.open, 0);
  EXPECT_STREQ(status.device, device.c_str());
  EXPECT_EQ(status.system_error, ECONNREFUSED);
  EXPECT_EQ(std::string(status.error_text),
            "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  char name[257] = {};
  RegistryGetValue(device.c_str(), name);
  EXPECT_STREQ(name, ("COM" + std::to_string(kSlot)).c_str());
  QenPortClose(kSlot);
  ::unsetenv(("QENCOM_COM" + std::to_string(kSlot)).c_str());
}

TEST(NetworkDevice, AConnectionNobodyAnswersEndsAtItsTimeLimit) {
  // A listener that never accepts, its backlog filled: the kernel leaves further connections
  // unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  std::vector<SerialPortRef> filling;
  OpenFailure failure;
  const auto start = Clock::now();
  for (int i = 0; i < 8 && failure.systemError == 0; ++i) {
    auto port = OpenNetworkPort(url + "?timeout=0.3", &failure);
    if (port) filling.push_back(port);
  }
  EXPECT_EQ(failure.systemError, ETIMEDOUT) << failure.text;
  EXPECT_NE(failure.text.find("cannot connect to 127.0.0.1:"), std::string::npos) << failure.text;
  EXPECT_LT(SecondsSince(start), 0.3 * 8 + 2);
  for (auto& port : filling) port->Close();
  ::close(listener);
}


// A vanished server is noticed by TCP's keepalive: probes from half the time on, three of them
// over the other half, and unacknowledged data given up after the whole; a minute unless the
// device says otherwise.
TEST(NetworkDevice, KeepaliveNoticesAVanishedServerWithinItsTime) {
  struct KeepaliveCase {
    const char* options;
    int idle, interval, probes;
    unsigned userTimeoutMs;
  };
  const KeepaliveCase cases[] = {{"", 30, 10, 3, 60000}, {"?keepalive=12", 6, 2, 3, 12000}};
  for (const KeepaliveCase& c : cases) {
    ScriptedServer server;
    auto opening = std::async(std::launch::async, [&] {
      OpenFailure failure;
      return OpenNetworkPort(server.Url(false) + c.options, &failure);
    });
    server.Accept();
    auto port = opening.get();
    ASSERT_TRUE(port) << c.options;
    const int fd = static_cast<int>(port->NativeHandle());
    int on = 0, idle = 0, interval = 0, probes = 0;
    unsigned userTimeout = 0;
    socklen_t length = sizeof on;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &length);
    length = sizeof userTimeout;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &length);
    EXPECT_EQ(on, 1) << c.options;
    EXPECT_EQ(idle, c.idle) << c.options;
    EXPECT_EQ(interval, c.interval) << c.options;
    EXPECT_EQ(probes, c.probes) << c.options;
    EXPECT_EQ(userTimeout, c.userTimeoutMs) << c.options;
    port->Close();
  }
}

// A scripted server that answers every com-port command with what was asked, but a rate with
// 9600, until the port hangs up.
void AnswerAllButTheRate(ScriptedServer& server) {
  server.Negotiate();
  for (;;) {
    Bytes command = server.ReadComPort();
    if (command.empty()) return;
    Bytes value(command.begin() + 1, command.end());
    if (command[0] == cp::kSetBaudRate) value = {0x00, 0x00, 0x25, 0x80};
    server.Answer(command[0], value);
  }
}

// What the port found out reaches the host through the port status: the server's answer to a
// refused rate, Telnet on a raw port, no Telnet answer from a Telnet port.
TEST(NetworkDevice, ThePortStatusNamesTheLikelyCause) {
  constexpr int32_t kSlot = 72;
  struct CauseCase {
    const char* name;
    bool telnet;
    const char* options;
    int32_t rate;
    uint8_t open;
    const char* cause;
  };
  const CauseCase cases[] = {
      {"refused rate", true, "", 19200, 0, "the server answered SET-BAUDRATE 19200 with 9600"},
      {"Telnet on a raw port", false, "", 9600, 1, "Telnet negotiation seen on the raw port"},
      {"raw behind a Telnet port", true, "?timeout=0.5", 9600, 1, "no Telnet answer from"},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    const std::string device = server.Url(c.telnet) + c.options;
    ::setenv(("QENCOM_COM" + std::to_string(kSlot)).c_str(), device.c_str(), 1);
    std::thread serving([&] {
      server.Accept();
      if (c.open == 0) {
        AnswerAllButTheRate(server);
      } else if (!c.telnet) {
        Bytes greeting;
        tn::AppendOption(greeting, tn::kDo, tn::kOptionBinary);
        tn::AppendOption(greeting, tn::kWill, tn::kOptionSuppressGoAhead);
        server.Send(greeting);
        server.ReadUntilQuiet(2s);
      } else {
        server.ReadUntilQuiet(2s);
      }
    });
    EXPECT_EQ(QenOpen(kSlot, c.rate, 16, 1), QEN_OK);
    qencom_port_status_t status{};
    ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
    EXPECT_EQ(status.open, c.open);
    EXPECT_NE(std::string(status.error_text).find(c.cause), std::string::npos) << status.error_text;
    // The close hangs up, which ends the server's script.
    QenPortClose(kSlot);
    serving.join();
  }
  ::unsetenv(("QENCOM_COM" + std::to_string(kSlot)).c_str());
}

}  // namespace
