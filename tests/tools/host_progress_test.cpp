// The progress line as a user on a terminal sees it: within the terminal's width whatever the
// name, fitted again when the width changes, saying why a block does not go through, 100% only
// for a complete file, no share of a line that has no rate; and the summary's times.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "fixtures/RemoteStation.h"
#include "qencom/ProgressLine.h"
#include "qencom/Report.h"
#include "qencom/TextWidth.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::testing;
using namespace qencom::host;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::string kLongName = "ein-sehr-langer-Dateiname-f\xc3\xbcr-Pr\xc3\xbc" "fungen.pdf";
const std::string kWideName = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\xa0\xb1"
                              "\xe5\x91\x8a\xe6\x9b\xb8\xe3\x81\xa7\xe3\x81\x99.txt";  // 日本語の報告書です.txt

TEST(HostProgressLine, TextWidthCountsColumnsNotBytes) {
  struct Case {
    std::string text;
    size_t columns;
  };
  const Case cases[] = {
      {"report.pdf", 10},
      {"f\xc3\xbcr", 3},               // a two-byte letter, one column
      {"e\xcc\x81", 1},                // e and a combining acute accent
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // two wide characters
      {"\xf0\x9f\x93\x84", 2},         // an emoji
      {Printable("a\x1b[31m"), 1 + 4 + 4},  // the escape, shown as \x1b, and "[31m"
      {Printable("a\\b"), 4},          // a doubled backslash
  };
  for (const auto& [text, columns] : cases) EXPECT_EQ(DisplayWidth(text), columns) << text;
}

TEST(HostProgressLine, ANameIsCutBetweenCharactersToTheColumnsAndKeepsItsEnd) {
  const std::string escaped = Printable("name-\x07\x07\x07\x07\x07-end.txt");
  for (const std::string& name : {kLongName, kWideName, escaped}) {
    for (size_t columns = 4; columns < DisplayWidth(name); ++columns) {
      const std::string cut = FitToColumns(name, columns);
      EXPECT_LE(DisplayWidth(cut), columns) << name << " in " << columns << ": " << cut;
      // No more room is lost than the widest piece, an escape, can take.
      EXPECT_GE(DisplayWidth(cut) + 3, columns) << name << " in " << columns << ": " << cut;
      // Every byte of the cut is a whole character or escape of the name: it reads the same
      // way, and no escape lost its digits.
      const size_t dots = cut.find("...");
      ASSERT_NE(dots, std::string::npos) << cut;
      EXPECT_EQ(name.rfind(cut.substr(0, dots), 0), 0u) << cut;
      const std::string end = cut.substr(dots + 3);
      EXPECT_EQ(name.substr(name.size() - end.size()), end) << cut;
      EXPECT_FALSE(!end.empty() && (static_cast<unsigned char>(end[0]) & 0xC0) == 0x80) << cut;
      EXPECT_FALSE(!end.empty() && end[0] == 'x' && name[name.size() - end.size() - 1] == '\\')
          << cut;
    }
    EXPECT_EQ(FitToColumns(name, DisplayWidth(name)), name);
  }
  EXPECT_TRUE(Contains(FitToColumns(kLongName, 20), ".pdf")) << FitToColumns(kLongName, 20);
}

TEST(HostProgressLine, FitsTheColumnsAndKeepsWhatMattersMost) {
  ProgressView view;
  view.bytes = 12000;
  view.total = 40000;
  view.blocks = 94;
  view.seconds = 13;
  view.lineBytesPerSecond = 960;
  for (const std::string& name : {kLongName, kWideName, std::string("a.txt")}) {
    view.name = Printable(name);
    const std::string wide = ProgressLine(view, 0);
    EXPECT_TRUE(Contains(wide, "% of line")) << wide;
    EXPECT_TRUE(Contains(wide, "ETA")) << wide;
    for (size_t columns : {120, 79, 59, 40, 30, 12}) {
      const std::string line = ProgressLine(view, columns);
      EXPECT_LE(DisplayWidth(line), columns) << columns << ": " << line;
      EXPECT_TRUE(Contains(line, "30%")) << columns << ": " << line;
    }
    EXPECT_TRUE(Contains(ProgressLine(view, 59), "11.7 KiB / 39.1 KiB")) << ProgressLine(view, 59);
  }
}

TEST(HostProgressLine, ReachesAHundredOnlyWhenCompleteAndShowsNoImpossibleShare) {
  EXPECT_EQ(PercentDone(40000, 40000, false), 99);  // written, not yet under its final name
  EXPECT_EQ(PercentDone(39999, 40000, false), 99);
  EXPECT_EQ(PercentDone(40000, 40000, true), 100);
  EXPECT_EQ(PercentDone(0, 40000, false), 0);
  EXPECT_EQ(PercentDone(20000, 40000, false), 50);

  ProgressView view;
  view.name = "f";
  view.bytes = 40000;
  view.total = 40000;
  view.blocks = 313;
  view.seconds = 1;
  view.lineBytesPerSecond = 960;  // the rate is forty times the line's: a pty, not a line
  const std::string line = ProgressLine(view, 0);
  EXPECT_TRUE(Contains(line, "99%")) << line;
  EXPECT_FALSE(Contains(line, "of line")) << line;
  view.lineBytesPerSecond = 0;
  view.seconds = 100;
  EXPECT_FALSE(Contains(ProgressLine(view, 0), "of line")) << ProgressLine(view, 0);
  EXPECT_LT(LineShare(40000, 960), 0);
  EXPECT_LT(LineShare(400, 0), 0);
  EXPECT_DOUBLE_EQ(LineShare(480, 960), 50);
}

TEST(HostProgressLine, ABlockThatDoesNotGoThroughSaysSoWithItsRetries) {
  ProgressView view;
  view.name = "report.pdf";
  view.bytes = 1280;
  view.total = 40000;
  view.blocks = 10;
  view.seconds = 10;
  view.lineBytesPerSecond = 960;
  view.silentSeconds = 0.2;
  EXPECT_FALSE(Contains(ProgressLine(view, 0), "no answer")) << ProgressLine(view, 0);
  view.silentSeconds = 7.4;
  view.retries = 2;
  const std::string line = ProgressLine(view, 0);
  EXPECT_TRUE(Contains(line, "no answer for 7 s, retry 2")) << line;
  EXPECT_FALSE(Contains(line, "ETA")) << line;  // no estimate from a rate that has stopped
  EXPECT_TRUE(Contains(ProgressLine(view, 59), "retry 2")) << ProgressLine(view, 59);

  // A block of 4096 bytes at 1200 bit/s is 34 s on the line: 20 s without an answer is its pace.
  view.retries = 0;
  view.silentSeconds = 20;
  view.blockSeconds = 4096 / 120.0;
  EXPECT_FALSE(Contains(ProgressLine(view, 0), "no answer")) << ProgressLine(view, 0);
  view.silentSeconds = 90;
  EXPECT_TRUE(Contains(ProgressLine(view, 0), "no answer for 90 s")) << ProgressLine(view, 0);
}

// A name from the line need not be UTF-8; the JSON that carries it must stay JSON.
TEST(HostJson, TextThatIsNoUtf8StillMakesJson) {
  for (const std::string& text : {std::string("caf\xe9.txt"), std::string("\xff\xfe"),
                                  std::string("tab\tquote\"back\\slash\x7f")}) {
    const std::string json = JsonString(text);
    EXPECT_TRUE(Json::accept(json)) << json;
  }
  EXPECT_EQ(Json::parse(JsonString("tab\tquote\"")), "tab\tquote\"");
}

// The host on a terminal of its own (a pty of the given width): what it draws, as it draws it.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& arguments, unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(kHost.c_str())};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(kHost.c_str(), argv.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~OnTerminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  bool Started() const { return pid_ > 0; }

  // The terminal changes its width; the kernel tells the host with SIGWINCH.
  void Resize(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  void Signal(int signal) { ::kill(pid_, signal); }

  std::string Shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }
  bool WaitFor(const std::string& text, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Contains(Shown(), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit code, or -1 when it did not end within limit.
  int Wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Each drawing of the progress line: what follows "\r\033[K" up to the next carriage return,
  // unless it is the summary that follows the line's last clearing.
  std::vector<std::string> Drawings() {
    const std::string shown = Shown();
    const std::string redraw = "\r\033[K";
    std::vector<std::string> drawings;
    for (size_t at = shown.find(redraw); at != std::string::npos; at = shown.find(redraw, at)) {
      at += redraw.size();
      const size_t end = shown.find_first_of("\r\n", at);
      const std::string drawing =
          shown.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos || shown[end] != '\r' || shown.compare(end, 2, "\r\n") != 0)
        drawings.push_back(drawing);
    }
    return drawings;
  }

 private:
  void Read() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) return;  // the host has ended and the terminal hangs up
      std::lock_guard<std::mutex> lock(mutex_);
      shown_.append(buffer, static_cast<size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string shown_;
};

// A batch with a long and a non-ASCII name over a cable paced at 9600 bit/s, sent from a
// terminal of 60 columns that narrows to 40 halfway.
TEST(HostProgress, EachDrawingFitsTheTerminalAlsoAfterItNarrows) {
  CableProcess cable({"--rate", "9600"});
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  WriteBytes(dir / kLongName, Pattern(3000));
  WriteBytes(dir / kWideName, Pattern(3000, 3));
  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--timeout", "60"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  OnTerminal sender({"send", dir / kLongName, dir / kWideName, "--device", cable.A(), "--no-flow",
                     "--timeout", "60"},
                    60);
  ASSERT_TRUE(sender.Started());
  ASSERT_TRUE(sender.WaitFor("%", std::chrono::seconds(30))) << sender.Shown();
  const size_t before = sender.Drawings().size();
  sender.Resize(40);
  EXPECT_EQ(sender.Wait(std::chrono::seconds(60)), 0) << sender.Shown();
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();

  const std::vector<std::string> drawings = sender.Drawings();
  ASSERT_GT(drawings.size(), before + 2) << sender.Shown();
  for (size_t i = 0; i < drawings.size(); ++i) {
    const size_t columns = i < before ? 60 : 40;
    EXPECT_LT(DisplayWidth(drawings[i]), columns) << i << ": " << drawings[i];
  }
  // A pty carries bytes at once whatever its rate: no share of "the line" is shown.
  EXPECT_FALSE(Contains(sender.Shown(), "of line")) << sender.Shown();
  EXPECT_FALSE(Contains(sender.Shown(), "of the line's")) << sender.Shown();
  EXPECT_TRUE(Contains(sender.Shown(), "2 files, 6000 bytes:")) << sender.Shown();
}

TEST(HostProgress, ABlockWithoutAnswerShowsItsRetriesWhileItWaits) {
  RemoteStation receiver(41);
  TempDir dir;
  WriteBytes(dir / "f", Pattern(5000));
  OnTerminal sender(
      {"send", dir / "f", "--device", receiver.Line().SlavePath(), "--no-flow", "--plain"}, 80);
  ASSERT_TRUE(sender.Started());
  // The bid and the prefix record are taken; the first block stays unanswered.
  ASSERT_EQ(Hex(receiver.Receive(kEnquiry.size())), Hex(kEnquiry)) << sender.Shown();
  receiver.Send(kAck0);
  receiver.ReceiveUntilQuiet(std::chrono::milliseconds(300));
  receiver.Send(kAck1);
  receiver.ReceiveUntilQuiet(std::chrono::milliseconds(300));
  EXPECT_TRUE(sender.WaitFor("no answer for", std::chrono::seconds(10))) << sender.Shown();
  EXPECT_TRUE(sender.WaitFor(", retry 1", std::chrono::seconds(15))) << sender.Shown();
  EXPECT_FALSE(Contains(sender.Shown(), "100%")) << sender.Shown();
  sender.Signal(SIGTERM);
  EXPECT_EQ(sender.Wait(std::chrono::seconds(20)), 130) << sender.Shown();
}

// The summary gives the time the files took and the run's, and the JSON's figures follow
// from one another.
TEST(HostProgress, TheSummaryGivesTheTransfersTimeAndTheRunsAndJsonAgrees) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  WriteBytes(dir / "small", Pattern(200));
  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--timeout", "60",
                        "--json"});
  // The receiver waits a second before the sender starts: the run is longer than the transfer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  HostResult sent = RunHostToEnd({"send", dir / "small", "--device", cable.A(), "--no-flow"});
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_TRUE(Contains(sent.out, "1 file, 200 bytes: ")) << sent.out;
  EXPECT_TRUE(Contains(sent.out, " s in all")) << sent.out;

  ASSERT_TRUE(Json::accept(receiver->Output())) << receiver->Output();
  const Json json = Json::parse(receiver->Output());
  ASSERT_TRUE(json.contains("transfer_seconds")) << receiver->Output();
  const double seconds = json["seconds"], carrying = json["transfer_seconds"];
  EXPECT_GE(seconds, 1.0) << receiver->Output();
  EXPECT_LE(carrying, seconds) << receiver->Output();
  EXPECT_DOUBLE_EQ(carrying, json["files"][0]["seconds"].get<double>()) << receiver->Output();
  if (carrying > 0) {
    EXPECT_NEAR(json["bytes_per_second"].get<double>(), 200 / carrying, 0.1) << receiver->Output();
  }
  // A pty's rate is no line's: no efficiency, and none over 1 ever.
  EXPECT_TRUE(json["efficiency"].is_null()) << receiver->Output();
}

// Each file's line comes when the file is in place, not after the link's close, whose end
// sequences and pauses take about two seconds more on either side.
TEST(HostProgress, EachFilesLineComesWhenTheFileIsInPlaceBeforeTheClose) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  const Bytes bytes = Pattern(300);
  WriteBytes(dir / "small", bytes);
  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--timeout", "60"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sender = Host({"send", dir / "small", "--device", cable.A(), "--no-flow"});
  using Clock = std::chrono::steady_clock;
  struct Watch {
    Process& process;
    std::string line;
    std::optional<Clock::time_point> seen;
  } watches[] = {{*receiver, "received " + inbox + "/small: ", {}},
                 {*sender, "sent " + (dir / "small") + ": ", {}}};
  bool inPlaceWhenSaid = false;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && (!watches[0].seen || !watches[1].seen)) {
    for (Watch& watch : watches) {
      if (watch.seen || !Contains(watch.process.Output(), watch.line)) continue;
      watch.seen = Clock::now();
      if (&watch == &watches[0]) inPlaceWhenSaid = ReadWholeFile(inbox + "/small") ==
                                                   std::string(bytes.begin(), bytes.end());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(sender->Wait(std::chrono::seconds(30))) << sender->Both();
  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(sender->ExitCode(), 0) << sender->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();
  EXPECT_TRUE(inPlaceWhenSaid) << "the line came before the file was in place";
  for (const Watch& watch : watches) {
    ASSERT_TRUE(watch.seen) << watch.line << " never came: " << watch.process.Both();
    EXPECT_GE(watch.process.EndedAt() - *watch.seen, std::chrono::seconds(1))
        << watch.line << " came with the end, after the close";
  }
}

}  // namespace
