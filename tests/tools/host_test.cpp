// The command-line host as its users meet it: the command line, the failures with their
// messages and exit codes, Ctrl-C on either side, the demo and the spy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Elapsed.h"
#include "fixtures/RemoteStation.h"
#include "qencom/Exit.h"
#include "qencom/Json.h"
#include "qencom/Record.h"
#include "qencom/Sha256.h"
#include "qencom00.h"
#include "tools/HostRun.h"

namespace {

using namespace qencom::testing;
using namespace qencom::host;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts direct entries, hidden files and subdirectories included, so a temporary file the
// receiver left behind raises the number. A directory that does not exist makes the iterator throw
// and fails the test.
size_t Entries(const std::string& directory) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                           std::filesystem::directory_iterator()));
}

// Help that was asked for is a success: exit code 0, text on standard output, standard error
// empty. A wrong command line is the mirror image, with its text on standard error and standard
// output empty.
TEST(HostCommandLine, HelpAndVersionGoToStandardOutput) {
  HostResult help = RunHostToEnd({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.out, "send")) << help.out;
  EXPECT_TRUE(Contains(help.out, "Exit codes:")) << help.out;
  EXPECT_TRUE(Contains(help.out, "130  interrupted")) << help.out;
  EXPECT_EQ(help.err, "");
  HostResult sendHelp = RunHostToEnd({"send", "--help"});
  EXPECT_EQ(sendHelp.exitCode, 0);
  EXPECT_TRUE(Contains(sendHelp.out, "--block")) << sendHelp.out;
  HostResult version = RunHostToEnd({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(Contains(version.out, "library QENCOM00 2.19")) << version.out;
}

TEST(HostCommandLine, AWrongCommandLineSaysWhichOptionAndWhy) {
  TempDir dir;
  // The file exists, so the cases that name it can fail only by their options and not by a missing
  // file.
  WriteBytes(dir / "f", Bytes(3));
  const std::string file = dir / "f";
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  // Each command line is wrong in one way, paired with a text its message must contain. The
  // numbers sit just outside their ranges: 4097 is one above the largest block used in these
  // tests, and 257 is one above the last port. The empty command line counts as a usage error too
  // and must print the usage.
  const Case cases[] = {
      {{"send"}, "FILE is required"},
      {{"send", file, "--block", "0"}, "--block"},
      {{"send", file, "--block", "4097"}, "--block"},
      {{"send", file, "--port", "257"}, "--port"},
      {{"send", file, "--rate"}, "--rate"},
      {{"send", file, "--overwrite"}, "--overwrite"},      // a receiving option
      {{"serve", "/tmp", "--timeout", "3"}, "--timeout"},  // a server has no time limit
      {{"recv", "--request", "FILE9"}, "--request"},
      {{"send", file, "--dial", "123", "--answer"}, "excludes"},
      {{"fly"}, "fly"},
      {{"spy", "3"}, "B is required"},
      {{"cable", "--ber", "2"}, "--ber"},
      {{}, "Usage"},
  };
  for (const auto& [arguments, said] : cases) {
    HostResult run = RunHostToEnd(arguments);
    // The cases share one loop, so the command line is put together again to tell in a failure
    // which of them it was.
    std::string shown;
    for (const auto& argument : arguments) shown += argument + " ";
    EXPECT_EQ(run.exitCode, kExitUsage) << shown << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, said)) << shown << "\n" << run.err;
    EXPECT_EQ(run.out, "") << shown;
  }
  // Each port is valid alone, and the error is naming the same one twice. The exit code is checked
  // here, not the wording.
  HostResult same = RunHostToEnd({"spy", "3", "3", "--seconds", "1"});
  EXPECT_EQ(same.exitCode, kExitUsage) << same.err;
}

TEST(HostCommandLine, AValueThatIsNoNumberSaysSoAndRangesReadAsWritten) {
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  // No file "f" is made here, yet a usage error is expected: the values must be judged before the
  // file is looked for. The port of twenty nines does not fit in 64 bits and must still be called
  // out of range, while "1e3" is refused as a number for a port.
  const Case cases[] = {
      {{"send", "f", "--rate", "fast"}, "--rate: \"fast\" is not a number"},
      {{"send", "f", "--timeout", "soon"}, "--timeout: \"soon\" is not a number"},
      {{"send", "f", "--timeout", "-1"}, "--timeout: -1 is not more than 0"},
      {{"send", "f", "--port", "1e3"}, "--port: \"1e3\" is not a number"},
      {{"send", "f", "--port", "99999999999999999999"}, "is not in 1..256"},
      {{"cable", "--latency", "abc"}, "--latency: \"abc\" is not a number"},
      {{"cable", "--ber", "2"}, "--ber: 2 is not in 0..1"},
      {{"demo", "--bytes", "-5"}, "--bytes: -5 is not in 0..999999999"},
      {{"spy", "1", "2", "--seconds", "x"}, "--seconds: \"x\" is not a number"},
  };
  for (const auto& [arguments, said] : cases) {
    HostResult run = RunHostToEnd(arguments);
    // Every case has at least two arguments, so arguments[1] exists; the empty command line
    // belongs to the table of the test above and must not be moved here.
    EXPECT_EQ(run.exitCode, kExitUsage) << arguments[1] << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, said)) << arguments[1] << "\n" << run.err;
    EXPECT_LT(run.err.size(), 200u) << run.err;  // no bound written out with hundreds of digits
  }
}

TEST(HostCommandLine, TheExitCodesAreInTheMainHelpOnlyAndDashVIsTheVersion) {
  HostResult help = RunHostToEnd({"--help"});
  EXPECT_TRUE(Contains(help.out, "Exit codes:")) << help.out;
  // Each command's own help must succeed without repeating the exit code table, which keeps that
  // table in one place.
  for (const char* command : {"send", "recv", "demo", "cable", "ports"}) {
    HostResult own = RunHostToEnd({command, "--help"});
    EXPECT_EQ(own.exitCode, 0) << command;
    EXPECT_FALSE(Contains(own.out, "Exit codes:")) << command << "\n" << own.out;
  }
  HostResult version = RunHostToEnd({"-V"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_TRUE(Contains(version.out, "library QENCOM00 2.19")) << version.out;
}

TEST(HostCommandLine, JsonIsGivenAlsoForAWrongCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string command, said;
  };
  // In each case --json stands ahead of the faulty or missing part, and the error must still come
  // out as JSON on standard output, with the command named.
  const Case cases[] = {
      {{"send", "--json"}, "send", "FILE is required"},
      {{"recv", "--json", "--rate", "x"}, "recv", "not a number"},
      {{"ports", "--json", "--bogus"}, "ports", "--bogus"},
  };
  for (const auto& [arguments, command, said] : cases) {
    HostResult run = RunHostToEnd(arguments);
    EXPECT_EQ(run.exitCode, kExitUsage) << run.err;
    // Parsing text that is no JSON would throw, so the text is checked first and the test stops
    // with the output shown.
    ASSERT_TRUE(Json::accept(run.out)) << command << ": " << run.out;
    const Json json = Json::parse(run.out);
    EXPECT_EQ(json["command"], command) << run.out;
    EXPECT_EQ(json["ok"], false) << run.out;
    EXPECT_EQ(json["exit_code"], kExitUsage) << run.out;
    EXPECT_TRUE(Contains(json["error"].get<std::string>(), said)) << run.out;
  }
}

TEST(HostFailures, AMissingFileToSendIsALocalFileError) {
  TempDir dir;
  // Both the file and the device are missing. The exit code for a file error shows that the file
  // is looked at before the device is opened.
  HostResult run = RunHostToEnd({"send", dir / "missing.txt", "--device", "/nonexistent/tty"});
  EXPECT_EQ(run.exitCode, kExitFile) << run.err;
  // rfind with position 0 can match only at the start, so this compares a prefix: the message must
  // open with the program's name and the path.
  EXPECT_EQ(run.err.rfind("qencom: cannot read " + (dir / "missing.txt"), 0), 0u) << run.err;
  HostResult json = RunHostToEnd({"send", dir / "missing.txt", "--json"});
  EXPECT_EQ(json.exitCode, kExitFile) << json.err;
  ASSERT_TRUE(Json::accept(json.out)) << json.out;
  EXPECT_EQ(Json::parse(json.out)["exit_code"], kExitFile) << json.out;
}

TEST(HostFailures, AReceivingDirectoryThatDoesNotExistIsNamedOrMadeWithMkdir) {
  TempDir dir;
  const std::vector<std::string> line{"--device", "/nonexistent/qencom-tty"};
  // Runs recv on a device that cannot be opened, so the exit code tells how far the host came:
  // kExitFile means the directory was refused first, kExitPort means the directory was accepted
  // and the device failed. The arguments are taken by value because the lambda adds to them.
  auto recv = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "recv");
    arguments.insert(arguments.end(), line.begin(), line.end());
    return RunHostToEnd(arguments, std::chrono::seconds(20));
  };
  // The slash at the end marks the name as a directory, so it cannot be taken for the name of a
  // file to receive, as the same name without the slash is further down.
  HostResult slash = recv({dir / "inbox/"});
  EXPECT_EQ(slash.exitCode, kExitFile) << slash.err;
  EXPECT_TRUE(Contains(slash.err, "the directory " + (dir / "inbox/") +
                                      " does not exist: give --mkdir to make it"))
      << slash.err;
  // Here the parent "a" is missing as well, so "a/b" cannot be a file name either, and the message
  // names the parent.
  HostResult deeper = recv({dir / "a/b"});
  EXPECT_EQ(deeper.exitCode, kExitFile) << deeper.err;
  EXPECT_TRUE(Contains(deeper.err, "there is no directory " + (dir / "a"))) << deeper.err;
  // A name in an existing directory is the one file to receive, and the note says so.
  HostResult one = recv({dir / "inbox"});
  EXPECT_EQ(one.exitCode, kExitPort) << one.err;
  EXPECT_TRUE(Contains(one.err, "there is no directory " + (dir / "inbox") +
                                    ": the one file of the batch is written as"))
      << one.err;
  // Reading the name as a file name must not create anything before a file arrives.
  EXPECT_FALSE(std::filesystem::exists(dir / "inbox"));

  // Neither "a" nor "a/b" exists at this point, so --mkdir has to make both levels.
  HostResult made = recv({dir / "a/b", "--mkdir"});
  EXPECT_EQ(made.exitCode, kExitPort) << made.err;  // made, then the device fails
  EXPECT_TRUE(Contains(made.err, "made the directory " + (dir / "a/b"))) << made.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
}

TEST(HostFailures, ADeviceThatDoesNotExistIsNamedWithTheSystemsError) {
  for (const char* command : {"send", "recv"}) {
    TempDir dir;
    WriteBytes(dir / "f", Bytes(10));
    // send needs a file and recv a directory. The comparison goes through std::string because
    // command is a plain pointer, and comparing two pointers would compare addresses.
    std::vector<std::string> arguments{command,
                                       command == std::string("send") ? dir / "f" : dir.Path(),
                                       "--device", "/nonexistent/qencom-tty"};
    HostResult run = RunHostToEnd(arguments, std::chrono::seconds(20));
    ASSERT_TRUE(run.ended) << command;
    EXPECT_EQ(run.exitCode, kExitPort) << command << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, "cannot open /nonexistent/qencom-tty: No such file or directory"))
        << command << "\n"
        << run.err;
    // A device that is not there must fail at once and not after waiting for a peer; 10 s leaves
    // room for a slow machine.
    EXPECT_LT(run.seconds, 10) << command;
  }
}

TEST(HostFailures, ADeviceInUseSaysBusy) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  // This receiver holds the cable's A end for the whole loop. Its 20 s limit is only a backstop,
  // since it is stopped by a signal at the end.
  auto first = Host({"recv", dir.Path(), "--device", cable.A(), "--no-flow", "--timeout", "20"});
  // Gives the first receiver time to open the device. If the second host came first, it would get
  // the port and the test would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const char* command : {"recv", "send"}) {
    WriteBytes(dir / "f", Bytes(10));
    std::vector<std::string> arguments{command,
                                       command == std::string("send") ? dir / "f" : dir.Path(),
                                       "--device", cable.A(), "--no-flow"};
    HostResult second = RunHostToEnd(arguments, std::chrono::seconds(20));
    EXPECT_EQ(second.exitCode, kExitPort) << command << "\n" << second.err;
    EXPECT_TRUE(Contains(second.err, "cannot open " + cable.A() + ": Device or resource busy"))
        << command << "\n"
        << second.err;
  }
  // Ends the first receiver without waiting for its time limit. Only that it ends is checked, not
  // its exit code.
  first->Signal(SIGTERM);
  EXPECT_TRUE(first->Wait(std::chrono::seconds(10)));
}

TEST(HostFailures, LocalFilesThatCannotBeUsedFailBeforeTheLineIsTouched) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  WriteBytes(dir / "exists", Bytes{1, 2, 3});
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  // Each case passes the command line check and fails on the local file system: an empty directory
  // to send, a target that exists, a missing parent, and a directory in which no file can be
  // created, whatever rights the user has.
  const Case cases[] = {
      {{"send", dir / "folder"}, "is a directory without a regular file to send"},
      {{"recv", dir / "exists"}, "exists: give --overwrite to replace it"},
      {{"recv", dir / "missing-folder/file"}, "there is no directory"},
      {{"recv", "/proc"}, "cannot write in /proc"},
  };
  for (const auto& [arguments, said] : cases) {
    std::vector<std::string> full = arguments;
    // The device does not exist, so opening it would give kExitPort. Getting kExitFile instead
    // proves that the local check came first.
    full.insert(full.end(), {"--device", "/nonexistent/qencom-tty"});
    HostResult run = RunHostToEnd(full, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, kExitFile) << arguments[1] << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, said)) << arguments[1] << "\n" << run.err;
  }
  // The refused target must keep its three bytes. The length is given so that the comparison does
  // not rest on a terminating zero.
  EXPECT_EQ(ReadWholeFile(dir / "exists"), std::string("\x01\x02\x03", 3));
}

TEST(HostFailures, NobodyOnTheLineEndsWithWhatWasWaitedFor) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  WriteBytes(dir / "f", Bytes(10));
  HostResult recv =
      RunHostToEnd({"recv", dir.Path(), "--device", cable.A(), "--no-flow", "--timeout", "1"});
  EXPECT_EQ(recv.exitCode, kExitNoPeer) << recv.err;
  EXPECT_TRUE(Contains(recv.err, "waiting for a sender on " + cable.A())) << recv.err;
  EXPECT_TRUE(Contains(recv.err, "no sender on " + cable.A() + " within 1 s")) << recv.err;
  // The lower bound is a little under the 1 s limit to allow for the clock, and shows that the
  // host really waited. The upper bound leaves time for starting and closing.
  EXPECT_GE(recv.seconds, 0.9);
  EXPECT_LT(recv.seconds, 8);
  // The receiving directory is also where "f" lies, so one entry means the receiver added nothing.
  EXPECT_EQ(Entries(dir.Path()), 1u) << "a file was left behind";

  HostResult send =
      RunHostToEnd({"send", dir / "f", "--device", cable.A(), "--no-flow", "--timeout", "1"});
  EXPECT_EQ(send.exitCode, kExitNoPeer) << send.err;
  EXPECT_TRUE(Contains(send.err, "no receiver answered on " + cable.A() + " within 1 s"))
      << send.err;
  EXPECT_LT(send.seconds, 8);
}

TEST(HostFailures, ASenderWithoutTimeLimitGivesUpAfterSevenEnquiries) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  WriteBytes(dir / "f", Bytes(10));
  // Without --timeout the sender's own count of enquiries ends the attempt, so this test takes
  // more than 20 s by design.
  HostResult send = RunHostToEnd({"send", dir / "f", "--device", cable.A(), "--no-flow"});
  EXPECT_EQ(send.exitCode, kExitNoPeer) << send.err;
  EXPECT_TRUE(Contains(send.err, "no receiver answered on " + cable.A() +
                                     ": the enquiry went out 7 times, 3.5 s apart"))
      << send.err;
  // Seven waits of 3 s are 21 s, and with 500 ms after each 24.5 s. Six rounds would be 21 s at
  // most, so the message above, and not this bound, is what pins the count.
  EXPECT_GE(send.seconds, 20);  // seven 3-second waits with their 500 ms pauses
  EXPECT_LT(send.seconds, 45);
}

// A sender and a receiver over a cable, for the failures between the two.
struct Pair {
  // The order of the members matters. inbox is built from dir, so dir must come before it, and
  // members are destroyed in reverse, so the two processes go before the directory and the cable
  // they use.
  CableProcess cable;
  TempDir dir;
  std::string inbox = dir / "in";
  std::unique_ptr<Process> receiver, sender;

  // The inbox is a directory of its own beside the file to send, so counting its entries shows
  // just what the receiver made.
  explicit Pair(const std::vector<std::string>& cableOptions = {}) : cable(cableOptions) {
    std::filesystem::create_directory(inbox);
  }
  // Starts both hosts and returns while they run; the caller has to wait for them or signal them.
  // The receiver sits on the B end and the sender on the A end, and both handles stay in the Pair.
  // The options given are added behind the common ones.
  void Run(const std::vector<std::string>& recvOptions, const std::string& file,
           const std::vector<std::string>& sendOptions) {
    std::vector<std::string> recv{"recv", inbox, "--device", cable.B(), "--no-flow"};
    recv.insert(recv.end(), recvOptions.begin(), recvOptions.end());
    receiver = Host(recv);
    // The receiver gets a head start so that it is listening when the sender's first enquiry
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> send{"send", file, "--device", cable.A(), "--no-flow"};
    send.insert(send.end(), sendOptions.begin(), sendOptions.end());
    sender = Host(send);
  }
};

TEST(HostFailures, DifferentBlockSizesAreRefusedOnBothSides) {
  Pair pair;
  ASSERT_TRUE(pair.cable.Ready());
  WriteBytes(pair.dir / "f", Pattern(10000));
  // The receiver insists on 128 while the sender announces 4096. The receiver finds the difference
  // and ends with a protocol error; the sender only learns that its peer ended the transfer.
  pair.Run({"--block", "128"}, pair.dir / "f", {"--block", "4096"});
  ASSERT_TRUE(pair.receiver->Wait(std::chrono::seconds(30)));
  ASSERT_TRUE(pair.sender->Wait(std::chrono::seconds(30)));
  EXPECT_EQ(pair.receiver->ExitCode(), kExitProtocol) << pair.receiver->Errors();
  EXPECT_TRUE(Contains(pair.receiver->Errors(),
                       "the sender uses blocks of 4096 bytes, not 128 as --block says"))
      << pair.receiver->Errors();
  EXPECT_EQ(pair.sender->ExitCode(), kExitPeerEnded) << pair.sender->Errors();
  // 0 of 10000 means that the refusal comes before any block of the file has been taken.
  EXPECT_TRUE(Contains(pair.sender->Errors(), "the receiver ended the transfer after 0 of 10000"))
      << pair.sender->Errors();
  EXPECT_EQ(Entries(pair.inbox), 0u);
}

TEST(HostFailures, AnExistingFileIsKeptUnlessOverwriteIsGiven) {
  Pair pair;
  ASSERT_TRUE(pair.cable.Ready());
  WriteBytes(pair.dir / "f", Pattern(500));
  // Two bytes where the sender brings 500, so a replaced file could not be mistaken for the old
  // one.
  WriteBytes(pair.inbox + "/f", Bytes{9, 9});
  pair.Run({}, pair.dir / "f", {});
  ASSERT_TRUE(pair.receiver->Wait(std::chrono::seconds(30)));
  ASSERT_TRUE(pair.sender->Wait(std::chrono::seconds(30)));
  EXPECT_EQ(pair.receiver->ExitCode(), kExitFile) << pair.receiver->Errors();
  EXPECT_TRUE(Contains(pair.receiver->Errors(), pair.inbox + "/f exists: give --overwrite"))
      << pair.receiver->Errors();
  EXPECT_EQ(pair.sender->ExitCode(), kExitPeerEnded) << pair.sender->Errors();
  EXPECT_EQ(ReadWholeFile(pair.inbox + "/f"), std::string("\x09\x09"));
  // One entry is the old file; a second would be a temporary file left by the refused transfer.
  EXPECT_EQ(Entries(pair.inbox), 1u);

  // The same start on a fresh cable and directory, now with --overwrite, so nothing from the
  // refused transfer can play a part.
  Pair again;
  ASSERT_TRUE(again.cable.Ready());
  WriteBytes(again.dir / "f", Pattern(500));
  WriteBytes(again.inbox + "/f", Bytes{9, 9});
  again.Run({"--overwrite"}, again.dir / "f", {});
  ASSERT_TRUE(again.receiver->Wait(std::chrono::seconds(30)));
  ASSERT_TRUE(again.sender->Wait(std::chrono::seconds(30)));
  EXPECT_EQ(again.receiver->ExitCode(), 0) << again.receiver->Errors();
  EXPECT_EQ(Sha256OfFile(again.inbox + "/f"), Sha256OfFile(again.dir / "f"));
}

// Ctrl-C on one side during a transfer: both sides end within 2 s of the signal, the other
// one with the remote station's end, and no half file is left under the final name. The signal
// comes at whatever moment the transfer is in (a frame on its way, an answer awaited, the host
// between two blocks); on a line at full speed the host spends more of its time between blocks.
struct Interruption {
  bool sender;  // which side gets the signal
  int signal;
  int32_t cableRate;  // 0: unpaced
  size_t fileSize;    // enough for the transfer to be running when the signal comes
  std::chrono::milliseconds delay = std::chrono::milliseconds(2500);  // from start to signal
};

// Runs one transfer, signals one side and times the end of both from that moment. The ASSERT
// macros return only from this function, so a caller that runs several transfers goes on with the
// next one after a failure.
void InterruptDuringTransfer(const Interruption& how) {
  std::vector<std::string> rate;
  // The same option goes to the cable and to both hosts, so the line and the programs agree on the
  // speed. With 0 the list stays empty and each uses its default.
  if (how.cableRate > 0) rate = {"--rate", std::to_string(how.cableRate)};
  Pair pair(rate);
  ASSERT_TRUE(pair.cable.Ready());
  WriteBytes(pair.dir / "f", Pattern(how.fileSize));
  pair.Run(rate, pair.dir / "f", rate);
  // Counted from the start of the sender, as Run has already spent its 300 ms. At 19200 bit/s,
  // 40000 bytes need more than 16 s even at eight bits a byte, so a signal after 2.5 s falls well
  // inside the transfer.
  std::this_thread::sleep_for(how.delay);
  // Both must still be running, or the signal would meet a transfer that is already over and the
  // times would mean nothing.
  ASSERT_TRUE(pair.receiver->Running()) << pair.receiver->Both();
  ASSERT_TRUE(pair.sender->Running()) << pair.sender->Both();
  Process& interrupted = how.sender ? *pair.sender : *pair.receiver;
  Process& other = how.sender ? *pair.receiver : *pair.sender;
  // Taken before the signal is sent, so the measured times can come out slightly too long but not
  // too short.
  const auto signalled = std::chrono::steady_clock::now();
  interrupted.Signal(how.signal);
  // Each side's end is taken when it happens, so both are waited for at once.
  auto interruptedEnded =
      std::async(std::launch::async, [&] { return interrupted.Wait(std::chrono::seconds(30)); });
  // If this fails, the function returns while the other thread may still be waiting. The future's
  // destructor then blocks until that wait is over, and it runs before pair is destroyed, so the
  // process the thread refers to is still there.
  ASSERT_TRUE(other.Wait(std::chrono::seconds(30))) << other.Both();
  ASSERT_TRUE(interruptedEnded.get()) << interrupted.Both();
  const long otherMs = MsBetween(signalled, other.EndedAt());
  const long interruptedMs = MsBetween(signalled, interrupted.EndedAt());
  ::testing::Test::RecordProperty("other_side_ended_ms", static_cast<int>(otherMs));
  ::testing::Test::RecordProperty("interrupted_side_ended_ms", static_cast<int>(interruptedMs));
  // A test result keeps one value per property name, so when a test runs several transfers this
  // printed line is what shows the times of each.
  std::printf("the other side ended %ld ms, the interrupted one %ld ms after the signal\n", otherMs,
              interruptedMs);
  EXPECT_EQ(interrupted.ExitCode(), kExitInterrupted) << interrupted.Both();
  EXPECT_TRUE(Contains(interrupted.Errors(), "interrupted")) << interrupted.Errors();
  EXPECT_EQ(other.ExitCode(), kExitPeerEnded) << other.Both();
  EXPECT_TRUE(Contains(other.Errors(), "ended the transfer after")) << other.Errors();
  // A sender hears the disconnect only after the 500 ms pause of its recovery step; a receiver
  // may hear it at once.
  EXPECT_GE(otherMs, how.sender ? 0 : 300);
  EXPECT_LE(otherMs, 2000);
  EXPECT_LE(interruptedMs, 2000);
  EXPECT_EQ(Entries(pair.inbox), 0u) << "a half file was left";
}

// Where the interrupted sender stands when the signal comes decides how its disconnect can be
// lost, so several transfers run side by side, each interrupted at a moment of its own.
TEST(HostInterrupt, CtrlCOnTheSenderEndsTheReceiverAtOnce) {
  // One transfer on a paced line and three at full speed, whose delays of 2300, 2450 and 2610 ms
  // spread the signals over different points of the exchange.
  const Interruption cases[] = {
      {true, SIGINT, 19200, 40000},
      {true, SIGINT, 0, 4000000, std::chrono::milliseconds(2300)},
      {true, SIGINT, 0, 4000000, std::chrono::milliseconds(2450)},
      {true, SIGINT, 0, 4000000, std::chrono::milliseconds(2610)},
  };
  std::vector<std::thread> transfers;
  // how refers to the current element, and the lambda copies it, so each thread works on values of
  // its own. Each transfer also has its own Pair, so they share neither cable nor directory.
  for (const Interruption& how : cases)
    transfers.emplace_back([how] { InterruptDuringTransfer(how); });
  // Each thread must be joined before the vector goes away, because destroying a thread that can
  // still be joined ends the whole program.
  for (auto& transfer : transfers) transfer.join();
}

TEST(HostInterrupt, CtrlCOnTheReceiverEndsTheSenderAtOnce) {
  InterruptDuringTransfer({false, SIGINT, 19200, 40000});
  InterruptDuringTransfer({false, SIGINT, 0, 4000000});
}

TEST(HostInterrupt, TerminationEndsTheTransferAsCtrlCDoes) {
  // SIGTERM has to meet the same checks as SIGINT, including the exit code for an interruption.
  InterruptDuringTransfer({false, SIGTERM, 19200, 40000});
}

// What an interrupted sender puts on the line after its last frame, against a receiver played
// on a pty that leaves the frame unanswered. A receiver discards what arrives right behind a
// frame it takes, so a disconnect there may be lost: only disconnects follow the frame, and
// the last of them comes long enough after the first for a receiver that dropped the first to
// be listening again.
TEST(HostInterrupt, AnInterruptedSenderDisconnectsAgainAfterTheFirstCanHaveBeenDropped) {
  // The first frame carries the file's record of 64 bytes, the next ones blocks of 128, the size
  // the host uses when no --block is given.
  constexpr size_t kRecord = 64, kBlock = 128;
  RemoteStation receiver(55);
  TempDir dir;
  WriteBytes(dir / "f", Pattern(10 * kBlock));
  auto sender = Host(
      {"send", dir / "f", "--device", receiver.Line().SlavePath(), "--no-flow", "--plain"});
  // From here the test answers as a receiver would: the enquiry gets ACK0, the record frame gets
  // ACK1, and the first block gets nothing. That leaves the sender waiting for an answer when the
  // signal comes.
  ASSERT_EQ(Hex(receiver.Receive(kEnquiry.size())), Hex(kEnquiry)) << sender->Both();
  receiver.Send(kAck0);
  // A plain frame is three bytes longer than its data: STX before it, ETX and the check byte
  // behind it. So 64 bytes arrive as 67, and the block of 128 as 131.
  ASSERT_EQ(receiver.ReceiveFrame(kRecord, false).size(), kRecord + 3);
  receiver.Send(kAck1);
  ASSERT_EQ(receiver.ReceiveFrame(kBlock, false).size(), kBlock + 3);
  // The arrivals are stamped when they are read, so the reader is waiting on the line before
  // the signal: a reader that a loaded machine started late would find both disconnects at once.
  std::atomic<bool> reading{false};
  auto disconnects = std::async(std::launch::async, [&] {
    std::vector<RemoteStation::Arrival> after;
    reading = true;
    // Reads two bytes at a time, the length of a disconnect, and keeps the stamped arrival of
    // each. The loop ends when 3 s pass without data, so the pause between two disconnects has to
    // be shorter than that to be seen as one series.
    for (Bytes piece; !(piece = receiver.Receive(2, std::chrono::seconds(3))).empty();)
      after.push_back(receiver.Arrivals().back());
    return after;
  });
  while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto signalled = std::chrono::steady_clock::now();
  sender->Signal(SIGINT);
  // The sender's end must be taken when it happens. The reader returns only after its 3 s of
  // silence, so waiting for the process after it would exceed the 2000 ms allowed below.
  auto ended =
      std::async(std::launch::async, [&] { return sender->Wait(std::chrono::seconds(10)); });
  const std::vector<RemoteStation::Arrival> after = disconnects.get();
  ASSERT_TRUE(ended.get());
  // Lists each arrival with its time after the signal, so that a failed check on the timing shows
  // the whole sequence.
  std::string seen;
  for (const auto& arrival : after)
    seen += Hex(arrival.bytes) + " at " + std::to_string(MsBetween(signalled, arrival.at)) + " ms; ";
  EXPECT_EQ(sender->ExitCode(), kExitInterrupted) << sender->Both();
  EXPECT_LE(MsBetween(signalled, sender->EndedAt()), 2000);
  // This has to stop the test, because front and back below need elements, and a single disconnect
  // would give a distance of 0.
  ASSERT_GE(after.size(), 2u) << seen << sender->Both();
  for (const auto& arrival : after) EXPECT_EQ(Hex(arrival.bytes), Hex(kDisconnect)) << seen;
  // Measured from the first to the last disconnect: arrivals at 10 and 520 ms are 510 ms apart and
  // pass, while two sent back to back would fail.
  EXPECT_GE(MsBetween(after.front().at, after.back().at), 500) << seen << sender->Both();
}

TEST(HostDemo, ShowsProgressOnATerminalAndItsSummary) {
  int master = -1;
  // forkpty gives the child a new terminal as its standard input, output and error, so the host
  // finds a terminal and shows its progress. The parent reads both output streams, mixed, from
  // master.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  // In the child, execl returns only on failure. _exit then leaves at once, without running the
  // exit handlers copied from the test program, and 127 shows up as a wrong exit code in the
  // parent.
  if (child == 0) {
    ::execl(kHost.c_str(), kHost.c_str(), "demo", "--bytes", "40000", "--rate", "57600",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string shown;
  char buffer[4096];
  // The output is drained before waitpid. The other way round, a child that fills the terminal's
  // buffer would block on writing while the parent waits for it to end.
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    // On Linux, reading the master fails with EIO once the other end is closed, so an error is the
    // normal end here, just as 0 would be.
    if (got <= 0) break;  // the child has ended and the terminal hangs up
    shown.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  // WEXITSTATUS has a meaning only if the child ended by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
  EXPECT_TRUE(Contains(shown, "\r")) << shown;
  EXPECT_TRUE(Contains(shown, "% of line")) << shown;
  EXPECT_TRUE(Contains(shown, "ETA")) << shown;
  // 40000 / 128 is 312.5, so there are 313 blocks: 312 full ones carry 39936 bytes and the last
  // one the remaining 64.
  EXPECT_TRUE(Contains(shown, "40000 bytes in 313 blocks of 128")) << shown;
  EXPECT_TRUE(Contains(shown, "intact")) << shown;
}

TEST(HostDemo, WithoutATerminalPrintsOnlyTheSummaryAndJsonOnRequest) {
  HostResult demo = RunHostToEnd({"demo", "--bytes", "3000", "--block", "100", "--rate", "115200"});
  EXPECT_EQ(demo.exitCode, 0) << demo.err;
  // 3000 bytes divide evenly into 30 blocks of 100, so an extra empty block at the end would show
  // up here.
  EXPECT_TRUE(Contains(demo.out, "3000 bytes in 30 blocks of 100")) << demo.out;
  EXPECT_FALSE(Contains(demo.err, "\r")) << demo.err;
  HostResult json = RunHostToEnd({"demo", "--bytes", "1000", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // Compared as a prefix of the text and not through a parser, so the order of the first two keys
  // is part of what is checked.
  EXPECT_EQ(json.out.rfind("{\"command\":\"demo\",\"ok\":true", 0), 0u) << json.out;
  // No --rate was given for this run, so this is the demo's default.
  EXPECT_TRUE(Contains(json.out, "\"bit_rate\":115200")) << json.out;
}

TEST(HostSpy, NamesTheControlSequencesAndVerifiesFrames) {
  Pty left(51), right(52);
  // The spy sits between the two ptys and passes on what it reads. The 3 s have to cover the wait
  // below and the three exchanges that follow.
  auto spy = Host({"spy", "51", "52", "--no-flow", "--seconds", "3"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // both ports open
  left.Write(Bytes{'Q', 'E', 'N', 0x05});
  // Reading on the far side checks that the bytes pass unchanged, and also holds back the answer
  // until the enquiry is through, so the events come in a known order.
  EXPECT_EQ(Hex(right.Read(4, std::chrono::seconds(2))), "51 45 4E 05");
  right.Write(Bytes{0x10, 0x06});
  EXPECT_EQ(Hex(left.Read(2, std::chrono::seconds(2))), "10 06");
  // The check byte is the exclusive or of the data and the ETX, without the STX: 61 ^ 62 ^ 63 is
  // 60, and 60 ^ 03 gives 63. That is why the spy must report "BCC 63 ok".
  left.Write(Bytes{0x02, 'a', 'b', 'c', 0x03, 0x63});
  EXPECT_EQ(right.Read(6, std::chrono::seconds(2)).size(), 6u);
  ASSERT_TRUE(spy->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(spy->ExitCode(), 0) << spy->Both();
  const std::string out = spy->Output();
  EXPECT_TRUE(Contains(out, "51 > 52  ENQ bid")) << out;
  EXPECT_TRUE(Contains(out, "52 > 51  ACK0")) << out;
  EXPECT_TRUE(Contains(out, "51 > 52  STX <3 bytes> ETX BCC 63 ok")) << out;
  EXPECT_TRUE(Contains(out, "0000  61 62 63")) << out;
  EXPECT_TRUE(Contains(out, "abc")) << out;
}

TEST(HostSpy, RawKeepsTheBytesAndJsonGivesOneObjectPerEvent) {
  Pty left(53), right(54);
  auto raw = Host({"spy", "53", "54", "--no-flow", "--seconds", "2", "--raw"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // These three bytes are no control sequence and no frame, so the raw output can be compared with
  // them directly.
  left.Write(Bytes{0x41, 0x42, 0x43});
  EXPECT_EQ(Hex(right.Read(3, std::chrono::seconds(2))), "41 42 43");
  ASSERT_TRUE(raw->Wait(std::chrono::seconds(10)));
  EXPECT_TRUE(Contains(raw->Output(), " 53 > 54  41 42 43")) << raw->Output();

  // The second spy opens the same two ports, which works because the first has been waited for and
  // has ended.
  auto json = Host({"spy", "53", "54", "--no-flow", "--seconds", "2", "--json"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Written on the right side this time, so the event must run from 54 to 53.
  right.Write(Bytes{0x10, 0x04});
  EXPECT_EQ(Hex(left.Read(2, std::chrono::seconds(2))), "10 04");
  ASSERT_TRUE(json->Wait(std::chrono::seconds(10)));
  EXPECT_TRUE(Contains(json->Output(), "\"from\":\"54\",\"to\":\"53\",\"event\":\"DLE EOT\""))
      << json->Output();
}

TEST(HostSpy, NoDataPrintsOneLinePerEventAndAnUnwritableCaptureIsAFileError) {
  Pty left(55), right(56);
  // Both ports exist, so only the capture file can fail. No --seconds is given either: the host
  // has to end by itself on this error.
  HostResult refused =
      RunHostToEnd({"spy", "55", "56", "--no-flow", "--pcap", "/nonexistent/line.pcap"});
  EXPECT_EQ(refused.exitCode, kExitFile) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "cannot write /nonexistent/line.pcap")) << refused.err;

  auto spy = Host({"spy", "55", "56", "--no-flow", "--seconds", "2", "--no-data"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // both ports open
  const Bytes frame{0x02, 'a', 'b', 'c', 0x03, 0x63};
  left.Write(frame);
  EXPECT_EQ(right.Read(frame.size(), std::chrono::seconds(2)).size(), frame.size());
  ASSERT_TRUE(spy->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(spy->ExitCode(), 0) << spy->Both();
  // Compares everything from the first "55 > 56" to the end of the output, so a data line after
  // the event would fail. What stands before it on the line is ignored. If the text is missing,
  // substr throws on npos and the test fails as well.
  EXPECT_EQ(spy->Output().substr(spy->Output().find("55 > 56")),
            "55 > 56  STX <3 bytes> ETX BCC 63 ok\n")
      << spy->Output();
}

TEST(HostSpy, APortThatCannotBeOpenedIsNamed) {
  HostResult run =
      RunHostToEnd({"spy", "/nonexistent/qencom-a", "/nonexistent/qencom-b", "--seconds", "1"});
  EXPECT_EQ(run.exitCode, kExitPort) << run.err;
  EXPECT_TRUE(Contains(run.err, "cannot open /nonexistent/qencom-a")) << run.err;
}

TEST(HostCable, NamesItsEndsByLinksAndRemovesThemWhenStopped) {
  TempDir dir;
  const std::string a = dir / "end-a", b = dir / "end-b";
  auto cable = Host({"cable", "--link-a", a, "--link-b", b, "--rate", "9600"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for the second link, for 10 s at most. exists follows the link, so it becomes true only
  // when the device behind it is there too.
  while (!std::filesystem::exists(b) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::is_symlink(a)) << cable->Both();
  const std::string out = cable->Output();
  // Standard output holds just the two device paths, A first, so that a script can read them.
  EXPECT_EQ(out, std::filesystem::read_symlink(a).string() + "\n" +
                     std::filesystem::read_symlink(b).string() + "\n");
  {
    // The two ends carry bytes through, as a null-modem cable.
    const int left = ::open(a.c_str(), O_RDWR | O_NOCTTY),
              right = ::open(b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(left, 0);
    ASSERT_GE(right, 0);
    for (int fd : {left, right}) {
      // In its default mode a terminal holds input until a newline and echoes it. "ping" has no
      // newline, so without raw mode the read on the right would find nothing.
      termios raw{};
      ::tcgetattr(fd, &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(fd, TCSANOW, &raw);
    }
    ASSERT_EQ(::write(left, "ping", 4), 4);
    std::string got;
    char buffer[16];
    // The four bytes may come in pieces, so they are collected for up to 100 rounds of 20 ms,
    // about 2 s.
    for (int i = 0; i < 100 && got.size() < 4; ++i) {
      pollfd wait{right, POLLIN, 0};
      if (::poll(&wait, 1, 20) > 0)
        got.append(buffer, static_cast<size_t>(::read(right, buffer, sizeof buffer)));
    }
    EXPECT_EQ(got, "ping");
    ::close(left);
    ::close(right);
  }
  cable->Signal(SIGINT);
  ASSERT_TRUE(cable->Wait(std::chrono::seconds(10)));
  // Being stopped is the normal end of a cable, so Ctrl-C gives 0 here and not the code for an
  // interrupted transfer.
  EXPECT_EQ(cable->ExitCode(), 0) << cable->Both();
  EXPECT_FALSE(std::filesystem::exists(a));
  // is_symlink looks at the link itself, so this would also find a link that was left pointing at
  // a device that is gone.
  EXPECT_FALSE(std::filesystem::is_symlink(b));
  EXPECT_NE(cable->Errors().find("A to B 4 bytes"), std::string::npos) << cable->Errors();
}

// A sender that names its file "../escape": the receiver writes it inside its directory.
TEST(HostFailures, AReceivedNameNeverLeavesTheReceivingDirectory) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--timeout", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  constexpr int32_t kSender = 41;  // this process plays the sender through the exports
  ::setenv("QENCOM_COM41", cable.A().c_str(), 1);
  // The variable set just above ties port 41 to the cable's A end, so it must be set before the
  // port is opened. The port starts with the block size of a record, because the record goes
  // first.
  ASSERT_EQ(QenOpen(kSender, 9600, kRecordBlockSize, 1), QEN_OK);
  FileRecord record;
  record.blockSize = 16;
  record.fileSize = 5;
  record.blockCount = 1;
  record.name = "../escape";
  const RecordBytes bytes = BuildRecord(record);
  EXPECT_EQ(QenSend(kSender, bytes.data()), QEN_OK);
  // QenSend gets no length; it goes by the port's block size. The size is therefore changed after
  // the record has gone out and before the first block of data.
  ChangeBlockSize(kSender, 16);
  // Five bytes of content and eleven of padding fill the block of 16. The record gives a file size
  // of 5, so the receiver must drop the padding.
  const Bytes block = {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(QenSend(kSender, block.data()), QEN_OK);
  EXPECT_EQ(QenClose(kSender), QEN_OK);
  ::unsetenv("QENCOM_COM41");

  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(receiver->ExitCode(), 0) << receiver->Both();
  // The slash is replaced by an underscore, so "../escape" becomes the plain file name ".._escape"
  // inside the inbox.
  EXPECT_EQ(ReadWholeFile(inbox + "/.._escape"), "hello");
  // This is where the name would have led if it had been joined to the inbox as it is.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  EXPECT_NE(receiver->Errors().find("the sender's name \"../escape\" is not safe here; writing "
                                    ".._escape"),
            std::string::npos)
      << receiver->Errors();
}

// Bytes a terminal acts on, or no UTF-8 at all, in names from the line: what the receiver
// prints, notes, failures and its summary, shows them escaped.
TEST(HostFailures, NamesFromTheLineReachTheTerminalEscaped) {
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  const std::string inbox = dir / "in";
  std::filesystem::create_directory(inbox);
  auto receiver = Host({"recv", inbox, "--device", cable.B(), "--no-flow", "--timeout", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  constexpr int32_t kSender = 42;  // this process plays the sender through the exports
  ::setenv("QENCOM_COM42", cable.A().c_str(), 1);
  ASSERT_EQ(QenOpen(kSender, 9600, kRecordBlockSize, 1), QEN_OK);
  const Bytes block(16, 'x');
  FileRecord first;
  first.blockSize = 16;
  first.fileSize = 5;
  first.blockCount = 1;
  // The literal is split because a hexadecimal escape takes in every hex digit that follows:
  // without the break, the "e" of "evil" would become part of \x07. The next name is split before
  // "31m" for the same reason.
  first.name = "\x1b[2J\x07" "evil\r\n";
  EXPECT_EQ(QenSend(kSender, BuildRecord(first).data()), QEN_OK);
  ChangeBlockSize(kSender, 16);
  EXPECT_EQ(QenSend(kSender, block.data()), QEN_OK);
  // The second file ends after its first block of two.
  FileRecord second = first;
  second.fileSize = 20;
  second.blockCount = 2;
  // C2 9B is valid UTF-8 for a control character that terminals may obey, while E2 before ".txt"
  // is an incomplete sequence. Both must be escaped, so checking for valid UTF-8 alone would not
  // be enough.
  second.name = "\xC2\x9B" "31mcaf\xE2.txt";
  // The port still has the block size of 16 from the first file and must go back to the record's
  // size before the second record is sent.
  ChangeBlockSize(kSender, kRecordBlockSize);
  EXPECT_EQ(QenSend(kSender, BuildRecord(second).data()), QEN_OK);
  ChangeBlockSize(kSender, 16);
  EXPECT_EQ(QenSend(kSender, block.data()), QEN_OK);
  EXPECT_EQ(QenClose(kSender), QEN_OK);
  ::unsetenv("QENCOM_COM42");

  ASSERT_TRUE(receiver->Wait(std::chrono::seconds(30))) << receiver->Both();
  EXPECT_EQ(receiver->ExitCode(), kExitPeerEnded) << receiver->Both();
  // In the file name ESC, BEL, CR and LF each become one underscore, while "[2J" stays as it is.
  // The content is the first 5 of the 16 bytes sent.
  EXPECT_EQ(ReadWholeFile(inbox + "/_[2J_evil__"), "xxxxx");
  const std::string err = receiver->Errors(), out = receiver->Output();
  EXPECT_TRUE(Contains(err, "the sender's name \"\\x1b[2J\\x07evil\\x0d\\x0a\" is not safe here"))
      << err;
  // One block of 16 bytes arrived out of 20. The message escapes the bytes as they came over the
  // line and leaves the printable "31mcaf" readable.
  EXPECT_TRUE(Contains(err, "after 16 of 20 bytes of \\xc2\\x9b31mcaf\\xe2.txt")) << err;
  EXPECT_TRUE(Contains(out, "received " + inbox + "/_[2J_evil__")) << out;
  // Both streams are searched for the raw bytes. A newline is not among them, because the host
  // ends its own lines with it.
  for (const std::string& shown : {err, out})
    for (const char raw : {'\x1b', '\x07', '\r', '\xC2', '\x9B', '\xE2'})
      EXPECT_EQ(shown.find(raw), std::string::npos)
          << "byte " << static_cast<int>(static_cast<unsigned char>(raw)) << " in\n"
          << shown;
}

// A limit on open files that is lower than the system allows is raised at start: a station
// with many links does not run out of descriptors.
TEST(HostCommandLine, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kLowered = 64;
  // With a hard limit of 64 or less, the shell's command would not lower anything and raising it
  // could not be seen.
  if (limit.rlim_max <= kLowered) GTEST_SKIP() << "the hard limit is " << limit.rlim_max;
  CableProcess cable;
  ASSERT_TRUE(cable.Ready()) << cable.Errors();
  TempDir dir;
  // The shell lowers the soft limit, starts a receiver that waits and reads its limits.
  const std::string script = "ulimit -S -n " + std::to_string(kLowered) + "; '" + kHost +
                             "' recv '" + dir.Path() + "' --device '" + cable.B() +
                             "' --no-flow --timeout 3 & sleep 1; "
                             "grep 'Max open files' /proc/$!/limits; wait";
  std::string shown;
  {
    // pclose runs at the end of this block and waits for the shell, so the receiver is gone before
    // the cable and the directory are destroyed.
    std::unique_ptr<FILE, int (*)(FILE*)> shell(::popen(script.c_str(), "r"), &::pclose);
    ASSERT_TRUE(shell);
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, shell.get())) shown += buffer;
  }
  unsigned long long soft = 0, hard = 0;
  // A blank in the format matches any run of blanks, so the padding between the columns does not
  // matter. Both numbers must be read before they can be compared.
  ASSERT_EQ(std::sscanf(shown.c_str(), "Max open files %llu %llu", &soft, &hard), 2) << shown;
  EXPECT_EQ(soft, hard) << shown;
  // The hard limit has to be the one this process has: the host raises the soft limit up to it and
  // leaves the hard one alone.
  EXPECT_EQ(hard, static_cast<unsigned long long>(limit.rlim_max)) << shown;
}

// A receiver killed in the middle of a file leaves its temporary file; the next receiver in the
// directory removes it, and only such files of processes that no longer run.
TEST(HostFailures, AKilledReceiversLeftoverIsRemovedByTheNext) {
  Pair pair({"--rate", "19200"});
  ASSERT_TRUE(pair.cable.Ready());
  WriteBytes(pair.dir / "f", Pattern(40000));
  pair.Run({"--rate", "19200"}, pair.dir / "f", {"--rate", "19200"});
  // On a line paced at 19200 the file takes many seconds, so after 2 s the receiver is in the
  // middle of it and has its temporary file open.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_TRUE(pair.receiver->Running()) << pair.receiver->Both();
  // SIGKILL cannot be caught, so the receiver gets no chance to remove its temporary file, as it
  // does after Ctrl-C.
  pair.receiver->Signal(SIGKILL);
  ASSERT_TRUE(pair.receiver->Wait(std::chrono::seconds(10)));
  pair.sender->Signal(SIGINT);  // rather than wait for its time-outs
  ASSERT_TRUE(pair.sender->Wait(std::chrono::seconds(30))) << pair.sender->Both();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(pair.inbox))
    left.push_back(entry.path().filename().string());
  // Stops the test if there is nothing to remove, because left[0] is used below.
  ASSERT_EQ(left.size(), 1u) << "the killed receiver left no temporary file";

  // Files that look alike but must stay: this live process's, names off the pattern, and one
  // of the pattern that is a directory.
  const std::string alive = ".qencom-" + std::to_string(::getpid()) + "-abc123.part";
  // After the live one, each name misses the pattern in one point: no process id, an id with a
  // letter in it, five characters where six belong, and no dot in front.
  const std::vector<std::string> kept = {alive, ".qencom-abc123.part", ".qencom-12x-abc123.part",
                                         ".qencom-1-abc12.part", "qencom-1-abc123.part"};
  for (const auto& name : kept) WriteBytes(pair.inbox + "/" + name, Bytes{1});
  // No process on Linux can have a number this high, so only its being a directory protects this
  // entry.
  std::filesystem::create_directory(pair.inbox + "/.qencom-999999999-abc123.part");

  // Nobody sends, so the run ends after 1 s with kExitNoPeer. The leftover must be gone all the
  // same: removing it does not depend on a transfer taking place.
  HostResult next = RunHostToEnd(
      {"recv", pair.inbox, "--device", pair.cable.B(), "--no-flow", "--timeout", "1"});
  EXPECT_EQ(next.exitCode, kExitNoPeer) << next.err;
  EXPECT_FALSE(std::filesystem::exists(pair.inbox + "/" + left[0])) << next.err;
  EXPECT_TRUE(Contains(next.err, "removed " + pair.inbox + "/" + left[0])) << next.err;
  for (const auto& name : kept)
    EXPECT_TRUE(std::filesystem::exists(pair.inbox + "/" + name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(pair.inbox + "/.qencom-999999999-abc123.part"));
}

}  // namespace
