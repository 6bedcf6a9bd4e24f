// The host's manual page and its bash completion against the host itself: every command, option
// and exit code that `qencom --help` and each command's --help list is in the page and is offered
// by the completion, so that neither drifts from the program; the page renders without a warning,
// and the completion offers the devices of a port.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/Pty.h"
#include "install/Shell.h"

namespace {

using qencom::testing::Outcome;
using qencom::testing::Shell;

const std::string kHost = QENCOM_HOST_PATH;
const std::string kManual = QENCOM_BUILD_DIR "/tools/qencom.1";
const std::string kCompletion = QENCOM_SOURCE_DIR "/tools/bash-completion/qencom";
// A port number no other part of this suite maps.
constexpr int32_t kPtyPort = 251;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a help text's section (from its heading to the next blank line).
std::vector<std::string> Section(const std::string& help, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == heading + ":") {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> Commands() {
  std::vector<std::string> commands;
  static const std::regex entry(R"(^  ([a-z]+)\s.*)");
  std::smatch match;
  for (const std::string& line : Section(Shell(kHost + " --help").output, "Subcommands"))
    if (std::regex_match(line, match, entry)) commands.push_back(match[1]);
  return commands;
}

// Every option name an Options section lists: "-q,--quiet" gives -q and --quiet.
std::vector<std::string> Options(const std::string& help) {
  std::vector<std::string> options;
  static const std::regex entry(R"(^  (-[-a-zA-Z0-9,]+).*)");
  std::smatch match;
  for (const std::string& line : Section(help, "Options")) {
    if (!std::regex_match(line, match, entry)) continue;
    std::istringstream names(match[1].str());
    std::string name;
    while (std::getline(names, name, ','))
      if (!name.empty()) options.push_back(name);
  }
  return options;
}

std::vector<std::string> ExitCodes() {
  std::vector<std::string> codes;
  static const std::regex entry(R"(^\s+([0-9]+)\s+.*)");
  std::smatch match;
  for (const std::string& line : Section(Shell(kHost + " --help").output, "Exit codes"))
    if (std::regex_match(line, match, entry)) codes.push_back(match[1]);
  return codes;
}

// What the completion offers for a command line typed up to its end.
std::set<std::string> Complete(const std::string& line) {
  const std::string script = "source '" + kCompletion + "'; COMP_LINE=\"$1\"; " +
                             "COMP_POINT=${#COMP_LINE}; _qencom; printf '%s\\n' \"${COMPREPLY[@]}\"";
  Outcome run = Shell("bash --norc --noprofile -c '" + std::regex_replace(script, std::regex("'"),
                                                                         "'\\''") +
                      "' completion '" + line + "'");
  std::set<std::string> offered;
  std::istringstream in(run.output);
  std::string word;
  while (std::getline(in, word))
    if (!word.empty()) offered.insert(word);
  return offered;
}

// The page's text with roff's escaped hyphens plain, as a reader sees the names.
std::string ManualText() {
  return std::regex_replace(ReadFile(kManual), std::regex(R"(\\-)"), "-");
}

TEST(HostManual, TheHostListsCommandsOptionsAndExitCodes) {
  // The parsing below finds what it checks: an empty list would let every other test pass.
  EXPECT_GE(Commands().size(), 7u);
  EXPECT_GE(Options(Shell(kHost + " send --help").output).size(), 10u);
  EXPECT_GE(ExitCodes().size(), 10u);
}

TEST(HostManual, ThePageNamesEveryCommandOptionAndExitCode) {
  const std::string page = ManualText();
  ASSERT_FALSE(page.empty()) << kManual;
  for (const std::string& option : Options(Shell(kHost + " --help").output))
    EXPECT_NE(page.find(option), std::string::npos) << "qencom " << option;
  for (const std::string& command : Commands()) {
    EXPECT_NE(page.find("\n.SS \"" + command + " "), std::string::npos) << command;
    for (const std::string& option : Options(Shell(kHost + " " + command + " --help").output))
      EXPECT_NE(page.find(option), std::string::npos) << command << " " << option;
  }
  for (const std::string& code : ExitCodes())
    EXPECT_NE(page.find("\n.B " + code + "\n"), std::string::npos) << "exit code " << code;
  for (const char* variable : {"QENCOM_COM", "QENCOM_TRACE"})
    EXPECT_NE(page.find(variable), std::string::npos) << variable;
  for (const char* section : {".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH EXAMPLES"})
    EXPECT_NE(page.find(section), std::string::npos) << section;
  // The page's footer names the version the host prints.
  Outcome version = Shell(kHost + " --version");
  const std::string host = version.output.substr(0, version.output.find(','));
  EXPECT_NE(page.find("\"" + host + "\""), std::string::npos) << host;
}

TEST(HostManual, ManRendersThePageWithoutAWarning) {
  Outcome which = Shell("command -v man");
  ASSERT_EQ(which.status, 0) << "man (Debian's man-db) is needed to render the page";
  // Standard error alone: a warning of groff or man fails the test.
  Outcome render = Shell("MANWIDTH=80 man --warnings -E UTF-8 -l '" + kManual + "' 2>&1 >/dev/null");
  EXPECT_EQ(render.status, 0) << render.output;
  EXPECT_EQ(render.output, "");
  Outcome text = Shell("MANWIDTH=80 man -E UTF-8 -l '" + kManual + "'");
  for (const char* heading : {"NAME", "SYNOPSIS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES"})
    EXPECT_NE(text.output.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
}

TEST(HostCompletion, OffersEveryCommandAndEachCommandsOptions) {
  const std::set<std::string> commands = Complete("qencom ");
  for (const std::string& command : Commands()) EXPECT_EQ(commands.count(command), 1u) << command;
  const std::set<std::string> top = Complete("qencom -");
  for (const std::string& option : Options(Shell(kHost + " --help").output))
    EXPECT_EQ(top.count(option), 1u) << "qencom " << option;
  for (const std::string& command : Commands()) {
    const std::set<std::string> offered = Complete("qencom " + command + " -");
    for (const std::string& option : Options(Shell(kHost + " " + command + " --help").output))
      EXPECT_EQ(offered.count(option), 1u) << command << " " << option;
  }
}

// Each case: a line typed so far, and a word the completion must offer.
TEST(HostCompletion, OffersDevicesRequestsAndNetworkSchemes) {
  qencom::testing::Pty pty(kPtyPort);
  const std::string ptyPath = pty.SlavePath();
  const std::string partial = ptyPath.substr(0, ptyPath.size() - 1);
  struct Case {
    std::string line;
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"qencom send --device " + partial, ptyPath},
      {"qencom recv --device /dev/", ptyPath},
      {"qencom spy " + partial, ptyPath},
      {"qencom spy " + ptyPath + " " + partial, ptyPath},
      {"qencom send --device rfc", "rfc2217://"},
      {"qencom serve --device so", "socket://"},
      // bash takes a word apart at ':': what it replaces is the part after the last one.
      {"qencom spy rfc2217:", "//"},
      {"qencom recv --request U", "UPDATE"},
      {"qencom recv --request ", "FILE5"},
      {"qencom send --no-flow --rate 9600 --", "--timeout"},
      {"qencom --version", "--version"},
  };
  for (const Case& c : cases) {
    const std::set<std::string> offered = Complete(c.line);
    EXPECT_EQ(offered.count(c.offered), 1u) << "[" << c.line << "] offered " << offered.size();
  }
  // The value of an option is not a command or an option's name.
  EXPECT_TRUE(Complete("qencom send --rate ").empty());
  EXPECT_TRUE(Complete("qencom send --block s").empty());
}

}  // namespace
