// qencom: the command-line host of the library. It carries files with the prefix exchange
// (send, recv, serve), makes a pty cable (cable), shows the protocol on a line (spy), lists the
// machine's serial ports (ports), shows the whole at work without hardware (demo) and the lines
// of a running qencomd (status).

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qencom/CommandLine.h"
#include "qencom/Commands.h"
#include "qencom/Exit.h"
#include "qencom/Interrupt.h"
#include "qencom/OpenFiles.h"
#include "qencom/Record.h"
#include "qencom/Report.h"
#include "qencom/Transfer.h"
#include "qencom00.h"

namespace qencom::host {
namespace {

// These two bound --rate for the stations, demo and spy. The cable command starts its own range at
// 0 instead of kMinRate, so a change here moves only its upper end.
constexpr int32_t kMaxRate = 4'000'000;
constexpr int32_t kMinRate = 50;
// Port and block limits come from the library's header, so the parser's checks and the ranges
// printed in the help move together when the library's limits do.
constexpr int32_t kMinPort = QENCOM_FIRST_SLOT;
constexpr int32_t kMaxPort = QENCOM_LAST_SLOT;
constexpr int32_t kMinBlock = QENCOM_MIN_BLOCK;
constexpr int32_t kMaxBlock = QENCOM_MAX_BLOCK;
// The texts of the help that name those ranges and the files a serving station offers.
const std::string kPortRange = std::to_string(kMinPort) + ".." + std::to_string(kMaxPort);
const std::string kBlockRange = std::to_string(kMinBlock) + ".." + std::to_string(kMaxBlock);
// The preprocessor's adjacent literals join at compile time, which needs each QENCOM_FILE_ID macro
// to stay a plain string literal.
const std::string kServedFiles =
    QENCOM_FILE_ID_1 ".." QENCOM_FILE_ID_5 " or " QENCOM_FILE_ID_UPDATE;
constexpr int32_t kMaxModemSeconds = 3600;
// Held in 64 bits because UINT32_MAX, 4294967295, does not fit an int32_t.
constexpr int64_t kMaxLatencyMs = UINT32_MAX;
constexpr char kPlainHelp[] =
    "send in plain mode, for a remote station that knows only it: each block with an XOR check "
    "byte (BCC), which misses two flips of the same bit within a block. Default: numbered mode, "
    "a CRC-16 chained from block to block and numbered acknowledgements, which notices every "
    "damage of up to 16 bits in a block, any burst of up to 16, and a lost, repeated or stale "
    "acknowledgement. A receiving station takes the mode its sender bids in";

// The buffer starts zeroed, so up to four characters written by the library still end in a null
// when the array becomes a string.
std::string LibraryVersion() {
  char version[5] = {};
  QenGetDllVersion(version);
  return version;
}

// Each row is cut at 159 characters, its newline included. The indent, a code of up to three
// digits, the gap and the newline take 8, so a meaning may have up to 151.
std::string ExitCodeList() {
  std::string text = "Exit codes:\n";
  for (const auto& [code, meaning] : kExitCodeMeanings) {
    char line[160];
    std::snprintf(line, sizeof line, "  %3d  %s\n", code, meaning);
    text += line;
  }
  return text;
}

// The options of a station on a line; seconds of --timeout become the file layer's time limit.
struct LineFlags {
  // The parser keeps references to these fields, not copies: the object must stay where it is from
  // Add until parsing is over, and the fields hold the user's values only after that.
  LineOptions line;
  // Zero means that no limit was given; Finish then leaves line.timeout unset.
  double timeoutSeconds = 0;
  // Kept so that Finish can tell a --block the user typed from the default, even when both are
  // 128. A plain recv passes the size to the file layer only when it was typed, and otherwise
  // passes 0.
  CLI::Option* block = nullptr;

  // A server waits for its clients as long as it runs: it takes no time limit. It answers in the
  // mode its client bids, so only a station that bids chooses one.
  void Add(CLI::App& command, const char* blockHelp, bool timeLimit = true, bool bids = true) {
    command.add_option("--port", line.port, "port number, " + kPortRange + " (default 1)")
        ->check(WholeIn(kMinPort, kMaxPort));
    command.add_option("--device", line.device,
                       "device of the port (takes precedence over QENCOM_COM<port>)");
    command.add_option("--rate", line.rate, "bit rate (default 9600)")
        ->check(WholeIn(kMinRate, kMaxRate));
    block = command.add_option("--block", line.block, blockHelp)
                ->check(WholeIn(kMinBlock, kMaxBlock));
    command.add_flag("--no-flow", line.noFlow, "no flow control (default RTS/CTS)");
    // Without the flag, --plain is not registered at all, so giving it to serve is a usage error
    // rather than an option silently ignored. The same goes for --timeout below.
    if (bids)
      command.add_flag("--plain", line.plain, kPlainHelp);
    if (timeLimit)
      command
          .add_option("--timeout", timeoutSeconds,
                      "seconds to wait for the remote station (default: no limit)")
          ->check(PositiveDecimal());
    command.add_option("--init", line.init, "modem initialisation commands, ';'-separated");
    auto* dial = command.add_option("--dial", line.dial, "dial this number (or AT command)");
    // A station either dials or answers: giving both options fails the parse.
    command.add_flag("--answer", line.answer, "wait for a call and answer it")->excludes(dial);
    command
        .add_option("--modem-timeout", line.modemSeconds,
                    "seconds to wait for each modem reply (default 60)")
        ->check(WholeIn(1, kMaxModemSeconds));
    command.add_flag("-q,--quiet", line.quiet, "no progress and no notes");
    command.add_flag("--json", line.json, "the summary as one JSON object");
  }

  // Call it after the parse, since before that the option counts and values are still the
  // defaults. It returns a copy, which the caller may change without touching the bound fields.
  LineOptions Finish() {
    line.blockGiven = block != nullptr && block->count() > 0;
    // The cast drops what is left below a millisecond: 1.5 becomes 1500 ms, and 1.2345 becomes
    // 1234 ms.
    if (timeoutSeconds > 0)
      line.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
    return line;
  }
};

// Binds every option to a local, parses once, then runs the one subcommand found and returns its
// exit code. Range, membership and exclusion errors therefore end the program before any command
// has started.
int Main(int argc, char** argv) {
  CLI::App app{"qencom: files over serial lines with the QENCOM00 block procedure", "qencom"};
  bool version = false;
  app.add_flag("-V,--version", version, "print the version and exit");

  // One set per subcommand, because each binds its own fields and its own --block handle; a shared
  // set would leave block pointing at the option of whichever command was added last.
  LineFlags sendFlags, recvFlags, serveFlags;
  std::vector<std::string> files;
  auto* send = app.add_subcommand("send", "send files, each opened with its prefix record");
  // A file that cannot be read is the file layer's to name: a local file's failure, exit 3.
  send->add_option("FILE", files, "files to send; a directory: its regular files")->required();
  // The joined help text is a temporary that lives until Add returns, which is enough because the
  // parser stores its own copy of a description.
  sendFlags.Add(*send, ("block size, " + kBlockRange + " (default 128)").c_str());

  // The default normally exists, so PrepareDestination returns at once for it, with no note and
  // nothing made.
  std::string destination = ".";
  // Empty means that a batch is received as it comes; otherwise recv asks the remote station for
  // this one file.
  std::string request;
  auto* recv = app.add_subcommand("recv", "receive files into a directory or one file");
  recv->add_option("DEST", destination, "directory (default .) or file name");
  recv->add_option("--request", request,
                   "ask a \"qencom serve\" for this file (" + kServedFiles + ")")
      ->check(CLI::IsMember({QENCOM_FILE_ID_1, QENCOM_FILE_ID_2, QENCOM_FILE_ID_3, QENCOM_FILE_ID_4,
                             QENCOM_FILE_ID_5, QENCOM_FILE_ID_UPDATE}));
  recvFlags.Add(*recv,
                "refuse a sender whose blocks have another size (default: take the sender's); "
                "with --request, the size asked for (default 128)");
  // Bound straight into recvFlags.line, so Finish carries it along with the shared options.
  recv->add_flag("--overwrite", recvFlags.line.overwrite, "replace existing files");
  bool makeDirectory = false;
  recv->add_flag("--mkdir", makeDirectory,
                 "make DEST (and the directories above it) as a directory when it is missing");

  std::string served;
  // Unlike --overwrite, this is kept apart from serveFlags.line; Serve copies it into the options
  // it runs with.
  bool followSymlinks = false;
  auto* serve = app.add_subcommand(
      "serve",
      "answer prefix exchanges until interrupted: serve DIR/FILE1..5 and DIR/UPDATE, receive "
      "into DIR/incoming");
  // The directory is checked while parsing, so a missing one is a usage error and no port has been
  // touched.
  serve->add_option("DIR", served, "directory")->required()->check(CLI::ExistingDirectory);
  serveFlags.Add(*serve, "refuse senders whose blocks have another size (default: take theirs)",
                 false, false);
  serve->add_flag("--overwrite", serveFlags.line.overwrite,
                  "replace existing files in DIR/incoming (default: a name that exists is "
                  "received as NAME~1, NAME~2, ...)");
  serve->add_flag("--follow-symlinks", followSymlinks,
                  "serve a name that is a symbolic link to a file outside DIR");
  serve->footer(
      "Requests for FILE1..FILE5 and UPDATE are answered with the regular files of those names in "
      "DIR. Files sent to the station are received into DIR/incoming (made when missing), never "
      "into DIR itself, so an upload can neither replace nor stand in for a served file. A served "
      "name whose real path leaves DIR or leads into DIR/incoming is refused as missing, unless "
      "--follow-symlinks is given.");

  DemoCommand demo;
  auto* demoCommand = app.add_subcommand("demo", "a transfer over a pty cable in this process");
  demoCommand->add_option("--rate", demo.rate, "bit rate of the cable (default 115200)")
      ->check(WholeIn(kMinRate, kMaxRate));
  demoCommand->add_option("--block", demo.block, "block size (default 128)")
      ->check(WholeIn(kMinBlock, kMaxBlock));
  demoCommand->add_option("--bytes", demo.bytes, "size of the sample file (default 65536)")
      ->check(WholeIn(0, static_cast<int64_t>(kMaxFileSize)));
  demoCommand->add_flag("-q,--quiet", demo.quiet, "no progress and no notes");
  demoCommand->add_flag("--json", demo.json, "the summary as one JSON object");

  CableCommand cable;
  auto* cableCommand = app.add_subcommand("cable", "two ptys joined as a null-modem cable");
  // Zero is accepted here, unlike for the other commands' --rate.
  cableCommand->add_option("--rate", cable.rate, "bit rate to pace each direction (default: none)")
      ->check(WholeIn(0, kMaxRate));
  cableCommand->add_option("--latency", cable.latencyMs, "extra delay each way, milliseconds")
      ->check(WholeIn(0, kMaxLatencyMs));
  cableCommand->add_option("--ber", cable.bitErrorRate, "bit error rate, 0..1")
      ->check(DecimalIn(0.0, 1.0));
  cableCommand->add_option("--drop", cable.dropRate, "probability a byte is lost, 0..1")
      ->check(DecimalIn(0.0, 1.0));
  cableCommand->add_option("--seed", cable.seed, "seed of the noise (default 1)")
      ->check(WholeFrom(0));
  cableCommand->add_option("--paths", cable.pathsFile, "write the two device paths to this file");
  cableCommand->add_option("--link-a", cable.linkA, "make this symbolic link to end A");
  cableCommand->add_option("--link-b", cable.linkB, "make this symbolic link to end B");
  cableCommand->add_flag("-q,--quiet", cable.quiet, "print only the two paths");

  SpyCommand spy;
  auto* spyCommand = app.add_subcommand("spy", "relay two ports and print the decoded traffic");
  spyCommand->add_option("A", spy.a, "port number or device")->required();
  spyCommand->add_option("B", spy.b, "port number or device")->required();
  spyCommand->add_option("--rate", spy.rate, "bit rate (default 9600)")
      ->check(WholeIn(kMinRate, kMaxRate));
  spyCommand->add_flag("--no-flow", spy.noFlow, "no flow control (default RTS/CTS)");
  spyCommand->add_option("--block", spy.block, "block size of the frames (default: learnt)")
      ->check(WholeIn(kMinBlock, kMaxBlock));
  // The handle is needed by the exclusions below: --raw cannot be combined with --json, --no-data
  // or --pcap, while those three may be used together.
  auto* raw = spyCommand->add_flag("--raw", spy.raw, "each chunk as it was read, in hex");
  spyCommand->add_flag("--json", spy.json, "one JSON object per event")->excludes(raw);
  spyCommand->add_flag("--no-data", spy.noData, "one line per event, no dump of the data")
      ->excludes(raw);
  spyCommand
      ->add_option("--pcap", spy.pcap,
                   "also write the events to this capture file (libpcap, link type USER0)")
      ->excludes(raw);
  spyCommand->add_option("--seconds", spy.seconds, "stop after this long (default: Ctrl-C)")
      ->check(PositiveDecimal());

  PortsCommand ports;
  auto* portsCommand = app.add_subcommand("ports", "list the machine's serial ports");
  portsCommand->add_flag("--json", ports.json, "one JSON array");
  portsCommand->add_option("--sysfs", ports.sysfs, "where sysfs is mounted (default /sys)");

  StatusCommand status;
  auto* statusCommand = app.add_subcommand("status", "the lines of a running qencomd");
  // The help quotes the field's initial value, so this must run before the parse can replace it.
  statusCommand->add_option("url", status.url, "its status listener (default " + status.url + ")");

  // Set after the commands are made: they would each inherit it, and one table is enough.
  app.footer(ExitCodeList());
  // Zero subcommands must be allowed, or -V on its own would fail the parse. The upper limit of
  // one is what lets the dispatch below test the commands in any order.
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // The parser also throws for --help, and exit() prints the text that fits the case. Its result
    // is 0 for help and nonzero for a real error; the parser's own error numbers are folded into
    // kExitUsage so that they match the list in the footer.
    const int code = app.exit(error) == 0 ? kExitOk : kExitUsage;
    // The raw arguments are searched for --json because a parse that threw may not have filled the
    // bound flags.
    if (code != kExitOk && AsksForJson(argc, argv))
      std::printf("%s\n", UsageFailureJson(CommandNamed(app, argc, argv), code, error.what()).c_str());
    return code;
  }
  // Tested before the dispatch, so "qencom -V ports" prints the version and lists nothing.
  if (version) {
    std::printf("qencom %s, library QENCOM00 %s\n", QENCOM_HOST_VERSION, LibraryVersion().c_str());
    return kExitOk;
  }
  // Asked for nothing, the program prints its help on stderr and reports a usage error, which
  // keeps stdout empty for a script reading it.
  if (app.get_subcommands().empty()) {
    std::fprintf(stderr, "%s", app.help().c_str());
    return kExitUsage;
  }
  if (*send) {
    // Finish turns the parsed flags into the layer's options here, ahead of the Reporter, which
    // takes its quiet, json and rate settings from the result.
    LineOptions line = sendFlags.Finish();
    Reporter report("send", "sent", line.quiet, line.json, line.rate);
    return SendFiles(line, files, report);
  }
  if (*recv) {
    LineOptions line = recvFlags.Finish();
    Reporter report("recv", "received", line.quiet, line.json, line.rate);
    // Runs before any call on the port, so a bad destination fails without opening the link. For
    // example, a missing "out/" is refused without --mkdir, while a missing "out" in an existing
    // directory becomes the name of the one file. The failure still goes through Finish, which
    // gives the exit code.
    if (auto failure = PrepareDestination(destination, makeDirectory, report)) {
      report.Fail(*failure);
      return report.Finish(failure);
    }
    if (!request.empty()) return RequestFile(line, request, destination, report);
    return ReceiveFiles(line, destination, report);
  }
  if (*serve) {
    LineOptions line = serveFlags.Finish();
    // "received" is the verb for uploads; ShowProgress replaces it with "served" for the files
    // this station sends.
    Reporter report("serve", "received", line.quiet, line.json, line.rate);
    return Serve(line, served, followSymlinks, report);
  }
  if (*demoCommand) return RunDemo(demo);
  if (*cableCommand) return RunCable(cable);
  if (*spyCommand) return RunSpy(spy);
  if (*statusCommand) return RunStatus(status);
  // Reached only when ports was the subcommand, as the others have been ruled out. A new
  // subcommand needs its own test above this line, or it would run as ports.
  return RunPorts(ports);
}

}  // namespace
}  // namespace qencom::host

int main(int argc, char** argv) {
  qencom::host::RaiseOpenFileLimit();
  qencom::host::InstallInterruption();
  // The code is held in a variable so that the interruption handling is removed only after Main
  // has returned and its locals are destroyed.
  const int code = qencom::host::Main(argc, argv);
  qencom::host::RemoveInterruption();
  return code;
}
