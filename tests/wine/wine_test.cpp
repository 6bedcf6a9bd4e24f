// The Windows build, QENCOM00.dll, checked from Linux: its export table, the Windows test host
// running the core wire cases under Wine against the scripted remote station on a pty, and whole
// transfers between the Windows build under Wine and the Linux build over a pty cable, directly
// and through a terminal server (ser2net) that the Windows build reaches as a network port.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Cable.h"
#include "fixtures/ExportTable.h"
#include "fixtures/LinkHost.h"
#include "fixtures/PrefixRecord.h"
#include "fixtures/RemoteStation.h"
#include "net/Ser2net.h"
#include "qencom00.h"
#include "wine/WineHost.h"

namespace {

using namespace qencom::testing;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The pty's own mapping for the Linux library; the Windows host reaches it as a COM port of
// the prefix.
constexpr int32_t kStationSlot = 201;
constexpr int32_t kLinuxEnd = 202;
constexpr int32_t kWindowsEndOfCable = 203;  // mapped for Linux too, but opened by Wine only
constexpr auto kLineLimit = 30s;             // the host is running: the line moves quickly

// After the 42, the extensions every host needs for its messages, then the ports, the link's
// retries, the file layer, the readers of a prefix record's fields, and the file layer's last
// failure and a block's retry cause, plain C (cdecl).
constexpr std::array<ExportEntry, 18> kExtensions = {{
    {"qencom_result_text", 43, 1},
    {"qencom_port_status", 44, 2},
    {"qencom_block_retries", 45, 1},
    {"qencom_set_device", 46, 2},
    {"qencom_list_ports", 47, 4},
    {"qencom_send_files", 48, 4},
    {"qencom_receive_files", 49, 3},
    {"qencom_request_file", 50, 4},
    {"qencom_serve", 51, 3},
    {"qencom_last_error", 52, 1},
    {"qencom_last_error_hint", 53, 1},
    {"qencom_set_numbered", 54, 2},
    {"qencom_last_answer", 55, 1},
    {"qencom_prefix_block_size", 56, 1},
    {"qencom_prefix_file", 57, 1},
    {"qencom_last_error_path", 58, 1},
    {"qencom_last_error_errno", 59, 1},
    {"qencom_block_retry_cause", 60, 1},
}};

std::string Dll() {
  return WindowsBuildDir() + "/QENCOM00.dll";
}

std::string HostProgram() {
  return WindowsHostDir() + "/qencom-winhost.exe";
}

std::optional<std::string> WindowsBuildMissing() {
  for (const std::string& file : {Dll(), HostProgram()})
    if (!std::ifstream(file)) return file + " is missing: build it with scripts/build-dll.sh";
  return std::nullopt;
}

// A missing Windows build is a failure; a machine where Wine cannot run skips, saying why.
#define REQUIRE_WINDOWS_BUILD() \
  if (auto missing = WindowsBuildMissing()) FAIL() << *missing
#define REQUIRE_WINE()     \
  REQUIRE_WINDOWS_BUILD(); \
  if (auto reason = WineUnavailable()) GTEST_SKIP() << *reason

std::string Capture(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Joined(const std::vector<Bytes>& blocks) {
  Bytes all;
  for (const Bytes& block : blocks) all.insert(all.end(), block.begin(), block.end());
  return all;
}

// Block i of a transfer, as the Windows host makes it.
std::vector<Bytes> HostBlocks(size_t blockSize, int count) {
  std::vector<Bytes> blocks;
  for (int i = 0; i < count; ++i)
    blocks.push_back(PatternBlock(blockSize, static_cast<uint8_t>(i * 37)));
  return blocks;
}

Lines Repeated(const std::string& line, int count) {
  return Lines(static_cast<size_t>(count), line);
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The Windows host's device for one case where its port is a network port (read by the host,
// WindowsHost.cpp).
class HostDevice {
 public:
  explicit HostDevice(const std::string& device) {
    ::setenv("QENCOM_HOST_DEVICE", device.c_str(), 1);
  }
  ~HostDevice() { ::unsetenv("QENCOM_HOST_DEVICE"); }
  HostDevice(const HostDevice&) = delete;
  HostDevice& operator=(const HostDevice&) = delete;
};

// ---- The export table ----

TEST(ExportTable, TheFortyTwoUndecoratedNamesAtTheirOrdinalsThenTheExtensionsAndNothingElse) {
  REQUIRE_WINDOWS_BUILD();
  const std::string dump = Capture("i686-w64-mingw32-objdump -p '" + Dll() + "' 2>&1");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(dump, match, std::regex(R"(Ordinal Base\s+(\d+))")))
      << "no export table in the objdump output:\n"
      << dump.substr(0, 2000);
  const int base = std::stoi(match[1]);
  const size_t table = dump.find("[Ordinal/Name Pointer] Table");
  ASSERT_NE(table, std::string::npos) << dump.substr(0, 2000);
  std::map<std::string, int> exported;
  std::istringstream lines(dump.substr(table));
  std::string line;
  std::getline(lines, line);
  const std::regex entry(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s*$)");
  while (std::getline(lines, line) && std::regex_match(line, match, entry))
    exported[match[2]] = std::stoi(match[1]) + base;
  std::map<std::string, int> expected;
  for (const ExportEntry& e : kExports) expected[e.name] = e.ordinal;
  for (const ExportEntry& e : kExtensions) expected[e.name] = e.ordinal;
  EXPECT_EQ(exported, expected);
}

TEST(ExportTable, TheImportLibraryRemovesFourBytesPerArgument) {
  REQUIRE_WINDOWS_BUILD();
  const std::string symbols =
      Capture("i686-w64-mingw32-nm '" + WindowsBuildDir() + "/libQENCOM00.dll.a' 2>&1");
  for (const ExportEntry& e : kExports) {
    const std::string decorated =
        "__imp__" + std::string(e.name) + "@" + std::to_string(4 * e.arguments);
    EXPECT_NE(symbols.find(decorated + "\n"), std::string::npos) << decorated;
  }
  for (const ExportEntry& e : kExtensions) {
    const std::string plain = "__imp__" + std::string(e.name);
    EXPECT_NE(symbols.find(plain + "\n"), std::string::npos) << plain;
  }
}

TEST(ExportTable, TheLibraryNeedsOnlyTheSystemsOwnLibraries) {
  REQUIRE_WINDOWS_BUILD();
  const std::string dump = Capture("i686-w64-mingw32-objdump -p '" + Dll() + "' 2>&1");
  std::set<std::string> imported;
  const std::regex name(R"(DLL Name: (\S+))");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), name); it != std::sregex_iterator();
       ++it) {
    std::string dll = (*it)[1];
    for (char& c : dll) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    imported.insert(dll);
  }
  // BCRYPT.DLL: the SHA-256 of the file layer is the system's (CNG); WS2_32.DLL: the network
  // ports' Winsock.
  const std::set<std::string> system = {"KERNEL32.DLL", "USER32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL",
                                        "BCRYPT.DLL",   "WS2_32.DLL"};
  EXPECT_FALSE(imported.empty());
  for (const std::string& dll : imported)
    EXPECT_TRUE(system.count(dll) || dll.rfind("API-MS-WIN-CRT-", 0) == 0)
        << dll << " is not a library of the system";
}

// ---- Loading, by name and by ordinal ----

TEST(Loading, EveryExportByNameIsTheOneAtItsOrdinalAndRemovesItsArguments) {
  REQUIRE_WINE();
  const HostRun run = RunHost({"exports"});
  EXPECT_EQ(run.lines, (Lines{"exports 42", "FreeLibrary 1"}));
  EXPECT_EQ(run.exitCode, 0);
}

TEST(Loading, TheVersionIsFiveBytesAndNothingMore) {
  REQUIRE_WINE();
  const HostRun run = RunHost({"version"});
  EXPECT_EQ(run.lines, (Lines{"QenGetDllVersion 0 32 2E 31 39 00 AA"}));
}

TEST(Loading, AHostInCLinkedThroughTheImportLibraryBehavesAsOnLinux) {
  REQUIRE_WINE();
  // Port 250 names no device in either build: the open is left pending, as the Parts say.
  WineProcess windows({WindowsHostDir() + "/qencom-example-win.exe", "250"});
  Lines fromWindows;
  EXPECT_EQ(windows.Wait(120s, &fromWindows), 0);
  const std::string linux = Capture("env -u QENCOM_COM250 '" QENCOM_EXAMPLE_PATH "' 250");
  Lines fromLinux;
  std::istringstream lines(linux);
  for (std::string line; std::getline(lines, line);) fromLinux.push_back(line);
  ASSERT_FALSE(fromLinux.empty());
  EXPECT_EQ(fromWindows, fromLinux);
}

// The host's lines "NAME VALUE" by name.
std::map<std::string, std::string> ValuesOf(const HostRun& run) {
  std::map<std::string, std::string> values;
  for (const std::string& line : run.lines) {
    const size_t space = line.rfind(' ');
    values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

TEST(Loading, FreeLibraryWithALinkOpenClosesItsPortAndLeavesNoThread) {
  REQUIRE_WINE();
  RemoteStation remote{kStationSlot};
  WineComPort com(remote.Line().SlavePath());
  ASSERT_NE(com.Number(), 0);
  const HostRun run = RunHost({"unload", std::to_string(com.Number())});
  std::map<std::string, std::string> values = ValuesOf(run);
  EXPECT_EQ(values["QenOpen"], "0");
  EXPECT_EQ(values["FreeLibrary"], "1");
  EXPECT_EQ(values["unload ms below 5000"], "1");
  EXPECT_GE(std::stoi(values["workers while open"].empty() ? "0" : values["workers while open"]), 2)
      << "the port's two workers";
  EXPECT_EQ(values["threads left"], "0");
  EXPECT_EQ(values["port free"], "1");
  EXPECT_EQ(values["IsOpen after reload"], "0");
  EXPECT_EQ(run.exitCode, 0);
}

// A network port's reader is a thread of its own: the unload, under the loader lock, waits for
// its end as for the workers', and none of them is left.
TEST(Loading, FreeLibraryWithANetworkPortOpenEndsItsReaderAndLeavesNoThread) {
  REQUIRE_WINE();
  RemoteStation remote{kStationSlot};
  Ser2net server({remote.Line().SlavePath()});
  QENCOM_START_SER2NET(server);
  const HostRun run = [&] {
    HostDevice device(server.RawUrl());
    return RunHost({"unload", "30"});
  }();
  std::map<std::string, std::string> values = ValuesOf(run);
  EXPECT_EQ(values["QenOpen"], "0") << server.Log();
  EXPECT_EQ(values["FreeLibrary"], "1");
  EXPECT_EQ(values["unload ms below 5000"], "1");
  EXPECT_GE(std::stoi(values["workers while open"].empty() ? "0" : values["workers while open"]), 3)
      << "the port's two workers and its reader";
  EXPECT_EQ(values["threads left"], "0");
  EXPECT_EQ(values["IsOpen after reload"], "0");
  EXPECT_EQ(run.exitCode, 0);
}

// ---- The registry ----

TEST(Registry, TheValueOfTheSerialCommKeyAndNothingForAnUnknownName) {
  REQUIRE_WINE();
  const std::string key = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
  const std::string name = "\\Device\\QencomTest" + std::to_string(::getpid());
  ASSERT_EQ(RunWine({"reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", "COM77", "/f"}), 0);
  EXPECT_EQ(RunHost({"registry", name}).lines, (Lines{"RegistryGetValue 'COM77'"}));
  EXPECT_EQ(RunHost({"registry", name + "-none"}).lines, (Lines{"RegistryGetValue untouched"}));
  RunWine({"reg", "delete", key, "/v", name, "/f"});
}

// ---- Wire cases: the Windows host against the scripted remote station ----

// The Windows host on a COM port of the prefix mapped to the station's pty.
class WineWire : public ::testing::Test {
 protected:
  // The COM port is made once the prefix exists: a fresh prefix has no dosdevices/ before.
  void SetUp() override {
    REQUIRE_WINE();
    com_ = std::make_unique<WineComPort>(remote_.Line().SlavePath());
    ASSERT_NE(com_->Number(), 0) << "no free COM number in the prefix";
  }
  std::string Port() const { return std::to_string(com_->Number()); }
  // Starts the host and waits until its port is open.
  std::unique_ptr<WineProcess> Start(const Lines& arguments) {
    Lines all = {HostProgram()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto host = std::make_unique<WineProcess>(all);
    auto opened = host->ReadLine(kWineStartLimit);
    EXPECT_EQ(opened.value_or("(nothing)"), "QenOpen 0");
    return host;
  }
  Lines Finish(WineProcess& host) {
    Lines rest;
    EXPECT_EQ(host.Wait(kLineLimit + 30s, &rest), 0) << host.Errors();
    return rest;
  }

  RemoteStation remote_{kStationSlot};
  std::unique_ptr<WineComPort> com_;
};

TEST_F(WineWire, PlainSendAcknowledgedInAlternationThenTheSendersCloseSequence) {
  const auto blocks = HostBlocks(128, 3);
  auto host = Start({"send", Port(), "128", "3"});
  EXPECT_EQ(Hex(remote_.Receive(4, kLineLimit)), Hex(kEnquiry));
  remote_.Send(kAck0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(Hex(remote_.ReceiveFrame(128, false, kLineLimit)), Hex(BccFrame(blocks[i])))
        << "block " << i;
    remote_.Send(i % 2 == 0 ? kAck1 : kAck0);
  }
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kEot));
  remote_.Send(kDisconnect);
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kDisconnect));
  EXPECT_EQ(Finish(*host), Concat({Repeated("QenSend 0", 3), {"QenClose 0"}}));
}

// Each answer is read as soon as it arrives: the host's next frame follows it well within the
// port's read time limit of 3 s, which is what a read that nothing woke lasted.
TEST_F(WineWire, EachAnswerIsTakenUpAtOnceNotAtTheReadTimeLimit) {
  constexpr int kBlocks = 12;
  constexpr auto kPromptly = 1500ms;  // normally a few milliseconds; the fault took 3 s
  const auto blocks = HostBlocks(16, kBlocks);
  auto host = Start({"send", Port(), "16", std::to_string(kBlocks)});
  EXPECT_EQ(Hex(remote_.Receive(4, kLineLimit)), Hex(kEnquiry));
  auto answered = std::chrono::steady_clock::now();
  remote_.Send(kAck0);
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(Hex(remote_.ReceiveFrame(16, false, kLineLimit)), Hex(BccFrame(blocks[i])))
        << "block " << i;
    const auto taken = std::chrono::steady_clock::now() - answered;
    EXPECT_LT(taken, kPromptly)
        << "block " << i << " came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(taken).count()
        << " ms after the answer before it";
    answered = std::chrono::steady_clock::now();
    remote_.Send(i % 2 == 0 ? kAck1 : kAck0);
  }
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kEot));
  remote_.Send(kDisconnect);
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kDisconnect));
  EXPECT_EQ(Finish(*host), Concat({Repeated("QenSend 0", kBlocks), {"QenClose 0"}}));
}

// A raw read ends once the bytes it asked for are in, not at its time limit of 3 s: Wine reports
// no line event for characters that a pending read took, so the read's own end must wake it.
TEST_F(WineWire, ARawReadEndsWhenItsBytesAreInNotAtItsTimeLimit) {
  constexpr auto kSentAfter = 500ms;  // the read is pending by then, even on a loaded machine
  constexpr long kEarliestMs = 250;
  constexpr long kPromptlyMs = 2000;  // the fault took the 3 s limit
  const Bytes bytes = PatternBlock(10, 0x41);
  auto host = Start({"read", Port(), std::to_string(bytes.size())});
  std::this_thread::sleep_for(kSentAfter);
  remote_.Send(bytes);
  const Lines rest = Finish(*host);
  ASSERT_EQ(rest.size(), 3u) << ::testing::PrintToString(rest);
  EXPECT_EQ(rest[0], "ReceiveBlock 10");
  EXPECT_EQ(rest[1], "bytes " + Hex(bytes));
  const long took = std::stol(rest[2].substr(rest[2].find(' ') + 1));
  EXPECT_GE(took, kEarliestMs) << "the bytes were there before the read started";
  EXPECT_LT(took, kPromptlyMs) << "the read ended " << took << " ms after it started";
}

// The host's thread starts a write itself while the transmit worker is idle, on the overlapped
// WriteFile; a write still pending goes on to the worker and the pieces behind it queue there.
// Either way every byte reaches the line in the order handed over.
TEST_F(WineWire, RawPiecesWrittenByTheHostsThreadOrTheWorkerArriveInOrder) {
  constexpr int kPieces = 40;
  Bytes expected;
  for (int i = 0; i < kPieces; ++i) {
    const Bytes piece =
        PatternBlock(1 + static_cast<size_t>(i * 97) % 600, static_cast<uint8_t>(i * 37));
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  auto host = Start({"trans", Port(), std::to_string(kPieces)});
  EXPECT_EQ(Hex(remote_.Receive(expected.size(), kLineLimit)), Hex(expected));
  EXPECT_EQ(Finish(*host), (Lines{"TransBlock 40", "QenPortClose 0"}));
}

TEST_F(WineWire, ADamagedBlockGetsTheAcknowledgementSentLastThenTheReceiversCloseSequence) {
  const auto blocks = HostBlocks(64, 2);
  const std::string out = ::testing::TempDir() + "wine-recv-" + std::to_string(::getpid());
  auto host = Start({"recv", Port(), "64", WindowsPath(out)});
  remote_.Send(kEnquiry);
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kAck0));
  Bytes damaged = BccFrame(blocks[0]);
  damaged.back() ^= 0xFF;
  remote_.Send(damaged);
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kAck0)) << "the answer to the enquiry";
  remote_.Send(BccFrame(blocks[0]));
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kAck1));
  remote_.Send(BccFrame(blocks[1]));
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), Hex(kAck0));
  remote_.Send(kEot);
  EXPECT_EQ(Hex(remote_.Receive(6, kLineLimit)),
            Hex(Joined({kDisconnect, kDisconnect, kDisconnect})));
  EXPECT_EQ(Finish(*host), (Lines{"QenRecv 6", "QenClose 0"}));
  EXPECT_EQ(Hex(ReadFile(out)), Hex(Joined(blocks)));
  std::remove(out.c_str());
}

TEST_F(WineWire, NumberedModeAcknowledgesWithNumbersAndChecksTheCrcChain) {
  const Bytes first = PatternBlock(8, 0);
  const Bytes second = PatternBlock(8, 37);
  const std::string out = ::testing::TempDir() + "wine-numbered-" + std::to_string(::getpid());
  auto host = Start({"recv", Port(), "8", WindowsPath(out)});
  remote_.Send(kNumberedEnquiry);
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), "10 02");
  remote_.Send(CrcFrame(first, 0));
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), "10 31");
  const uint16_t chain = Crc16(first, 0);
  Bytes damaged = CrcFrame(second, chain);
  damaged.back() ^= 0x01;
  remote_.Send(damaged);
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), "10 51");
  remote_.Send(CrcFrame(second, chain));
  EXPECT_EQ(Hex(remote_.Receive(2, kLineLimit)), "10 62");
  remote_.Send(kEot);
  EXPECT_EQ(Finish(*host), (Lines{"QenRecv 6", "QenClose 0"}));
  EXPECT_EQ(Hex(ReadFile(out)), Hex(Joined({first, second})));
  std::remove(out.c_str());
}

TEST_F(WineWire, AnAbortFromAnotherThreadEndsTheWaitForAnEnquiry) {
  auto host = Start({"abort", Port()});
  EXPECT_EQ(Finish(*host), (Lines{"QenGetPutAbort 1", "QenRecv 1"}));
  EXPECT_TRUE(remote_.ReceiveUntilQuiet(200ms).empty());
}

TEST_F(WineWire, ARequestIsAnsweredWithTheFilesSizeAndCountAndTheFileFollows) {
  HostFiles files;
  const std::string path = files.Make("second", 1000);
  const std::vector<Bytes> file = Blocks(files.Contents(path), 128);
  const Bytes request = PrefixRecord({.kind = 'R', .blockSize = "0128", .fileId = "FILE2"});
  PrefixStation station(remote_);
  auto host = Start({"prefix-request", Port(), WindowsPath(path), "128"});
  station.Bid();
  station.SendBlock(request);
  station.EndTransmission();
  const auto [answer, sent] = station.ReceiveAnswer(file.size(), 128);
  EXPECT_EQ(Finish(*host),
            Concat({{"QenOpen_PrefixRecv 82"}, Repeated("QenSend 0", 8), {"QenClose 0"}}));
  Bytes expected = WithField(request, kFieldKind, "S");
  expected = WithField(expected, kFieldFileSize, "000001000");
  expected = WithField(expected, kFieldBlockCount, "00000008");
  EXPECT_EQ(Hex(answer), Hex(expected));
  EXPECT_EQ(sent, file);
}

// ---- Whole transfers between the two builds over a pty cable ----

struct CrossCase {
  int32_t blockSize;
  int blocks;
};

class CrossBuild : public ::testing::TestWithParam<CrossCase> {
 protected:
  void SetUp() override { REQUIRE_WINE(); }
};

// The Windows host sends count blocks on its port windowsPort to the Linux build on the cable's
// other end, which takes every byte; context says, on a failure, what lies between them.
using Context = std::function<std::string()>;
void WindowsSendsLinuxReceives(int32_t windowsPort, int32_t blockSize, int count,
                               const Context& context) {
  auto linuxSide =
      StartLink(kLinuxEnd, blockSize, [=] { return ReceiveUntilEnd(kLinuxEnd, blockSize); });
  const HostRun run = RunHost(
      {"send", std::to_string(windowsPort), std::to_string(blockSize), std::to_string(count)});
  EXPECT_EQ(run.lines, Concat({{"QenOpen 0"}, Repeated("QenSend 0", count), {"QenClose 0"}}))
      << context();
  const auto got = linuxSide.get();
  EXPECT_EQ(Hex(Joined(got)), Hex(Joined(HostBlocks(static_cast<size_t>(blockSize), count))));
}

// The Linux build sends count blocks to the Windows host on its port windowsPort, which writes
// every byte to its file.
void LinuxSendsWindowsReceives(int32_t windowsPort, int32_t blockSize, int count,
                               const Context& context) {
  const std::string out = ::testing::TempDir() + "wine-cross-" + std::to_string(::getpid());
  WineProcess host({HostProgram(), "recv", std::to_string(windowsPort), std::to_string(blockSize),
                    WindowsPath(out)});
  ASSERT_EQ(host.ReadLine(kWineStartLimit).value_or("(nothing)"), "QenOpen 0")
      << host.Errors() << context();
  std::vector<Bytes> blocks;
  for (int i = 0; i < count; ++i)
    blocks.push_back(PatternBlock(static_cast<size_t>(blockSize), static_cast<uint8_t>(i * 11)));
  EXPECT_EQ(QenOpen(kLinuxEnd, 9600, blockSize, 0), QEN_OK);
  for (const Bytes& block : blocks) EXPECT_EQ(QenSend(kLinuxEnd, block.data()), QEN_OK);
  EXPECT_EQ(QenClose(kLinuxEnd), QEN_OK);
  Lines rest;
  EXPECT_EQ(host.Wait(kLineLimit + 30s, &rest), 0);
  EXPECT_EQ(rest, (Lines{"QenRecv 6", "QenClose 0"}));
  EXPECT_EQ(Hex(ReadFile(out)), Hex(Joined(blocks)));
  std::remove(out.c_str());
}

TEST_P(CrossBuild, WindowsSendsLinuxReceivesEveryByte) {
  const auto [blockSize, count] = GetParam();
  Cable cable(kWindowsEndOfCable, kLinuxEnd);
  WineComPort com(cable.Line().PathA());
  ASSERT_NE(com.Number(), 0);
  WindowsSendsLinuxReceives(com.Number(), blockSize, count, [] { return std::string(); });
}

TEST_P(CrossBuild, LinuxSendsWindowsReceivesEveryByte) {
  const auto [blockSize, count] = GetParam();
  Cable cable(kWindowsEndOfCable, kLinuxEnd);
  WineComPort com(cable.Line().PathA());
  ASSERT_NE(com.Number(), 0);
  LinuxSendsWindowsReceives(com.Number(), blockSize, count, [] { return std::string(); });
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CrossBuild,
                         ::testing::Values(CrossCase{128, 20}, CrossCase{4096, 3}),
                         [](const auto& test) {
                           return "Size" + std::to_string(test.param.blockSize);
                         });

// ---- Network ports of the Windows build: the cable's end behind a terminal server ----

// ser2net serves the Windows end of the cable on the loopback, over RFC 2217 (true) or as a raw
// TCP port; the Windows host opens it by its address through Winsock, the Linux build the
// cable's other end as a pty.
class WineNetwork : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { REQUIRE_WINE(); }
  std::string Url(const Ser2net& server) const {
    return GetParam() ? server.Rfc2217Url() : server.RawUrl();
  }
};

// A port number with no COM port of the prefix: the host's device is the address alone.
constexpr int32_t kNetworkPort = 30;
constexpr int32_t kNetworkBlockSize = 1024;
constexpr int kNetworkBlocks = 8;

TEST_P(WineNetwork, WindowsSendsThroughTheServerLinuxReceivesEveryByte) {
  Cable cable(kWindowsEndOfCable, kLinuxEnd);
  Ser2net server({cable.Line().PathA()});
  QENCOM_START_SER2NET(server);
  HostDevice device(Url(server));
  WindowsSendsLinuxReceives(kNetworkPort, kNetworkBlockSize, kNetworkBlocks,
                            [&] { return server.Log(); });
}

TEST_P(WineNetwork, LinuxSendsWindowsReceivesThroughTheServerEveryByte) {
  Cable cable(kWindowsEndOfCable, kLinuxEnd);
  Ser2net server({cable.Line().PathA()});
  QENCOM_START_SER2NET(server);
  HostDevice device(Url(server));
  LinuxSendsWindowsReceives(kNetworkPort, kNetworkBlockSize, kNetworkBlocks,
                            [&] { return server.Log(); });
}

INSTANTIATE_TEST_SUITE_P(Schemes, WineNetwork, ::testing::Bool(), [](const auto& test) {
  return test.param ? std::string("Rfc2217") : std::string("Raw");
});

// ---- Files between the two builds: the file layer's C examples under Wine ----

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CrossBuildFiles, ABatchFromTheWindowsBuildToTheLinuxBuildAndBack) {
  REQUIRE_WINE();
  Cable cable(kWindowsEndOfCable, kLinuxEnd);
  WineComPort com(cable.Line().PathA());
  ASSERT_NE(com.Number(), 0);
  const std::string root = ::testing::TempDir() + "wine-files-" + std::to_string(::getpid());
  for (const char* folder : {"/out", "/mid", "/back"})
    ASSERT_EQ(std::system(("mkdir -p '" + root + folder + "'").c_str()), 0);
  std::map<std::string, std::string> files = {{"empty", ""}, {"one", "1"}};
  files["n-plus-one.bin"] = std::string(reinterpret_cast<const char*>(PatternBlock(129).data()), 129);
  const Bytes big = PatternBlock(70000, 3);
  files["big.bin"] = std::string(big.begin(), big.end());
  for (const auto& [name, bytes] : files) std::ofstream(root + "/out/" + name, std::ios::binary) << bytes;
  qencom_file_options_t options{};
  options.size = sizeof options;
  options.no_flow = 1;

  // Windows sends, Linux receives.
  auto received = std::async(std::launch::async, [&] {
    return qencom_receive_files(kLinuxEnd, (root + "/mid").c_str(), &options);
  });
  WineProcess sender({WindowsHostDir() + "/qencom-send_dir-win.exe", std::to_string(com.Number()),
                      WindowsPath(root + "/out")});
  EXPECT_EQ(sender.Wait(kWineStartLimit + kLineLimit), 0) << sender.Errors();
  ASSERT_EQ(received.wait_for(kLineLimit), std::future_status::ready);
  EXPECT_EQ(received.get(), QEN_OK) << qencom_last_error(kLinuxEnd);
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(Hex(ToBytes(ReadWhole(root + "/mid/" + name))), Hex(ToBytes(bytes))) << name;

  // Linux sends them back once the Windows receiver waits.
  WineProcess receiver({WindowsHostDir() + "/qencom-recv_dir-win.exe",
                        std::to_string(com.Number()), WindowsPath(root + "/back")});
  EXPECT_EQ(receiver.ReadLine(kWineStartLimit).value_or("(nothing)").rfind("waiting for a sender", 0),
            0u);
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : files) paths.push_back(root + "/mid/" + name);
  std::vector<const char*> list;
  for (const auto& path : paths) list.push_back(path.c_str());
  EXPECT_EQ(qencom_send_files(kLinuxEnd, list.data(), static_cast<int32_t>(list.size()), &options),
            QEN_OK)
      << qencom_last_error(kLinuxEnd);
  Lines done;
  EXPECT_EQ(receiver.Wait(kLineLimit, &done), 0) << receiver.Errors();
  EXPECT_EQ(done.size(), files.size());
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(Hex(ToBytes(ReadWhole(root + "/back/" + name))), Hex(ToBytes(bytes))) << name;
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
