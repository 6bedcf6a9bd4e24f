// The daemon's configuration: a full file read as written, and bad files refused with the
// place and key of each problem.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/TempDir.h"
#include "qencomd/Config.h"

namespace qencom::daemon {
namespace {

using testing::TempDir;

// Gives each test its own directory holding the three folders that the sample texts name. The
// configuration text goes straight to the parser, so qencomd.toml is only a path here and is never
// written.
class ConfigTest : public ::testing::Test {
 protected:
  // The folders have to exist before parsing, since a directory key that names a missing one is
  // refused, as one of the bad cases shows.
  void SetUp() override {
    for (const char* folder : {"in", "out", "served"})
      std::filesystem::create_directory(dir_ / folder);
  }
  // The path passed along serves two purposes: it opens every error message, and its folder is the
  // base for relative directories such as "served".
  Loaded Parse(const std::string& text) { return ParseConfig(text, dir_ / "qencomd.toml"); }
  // Must be the same path that Parse passes, because the expected messages are built from it.
  std::string Source() const { return dir_ / "qencomd.toml"; }

  TempDir dir_;
};

TEST_F(ConfigTest, ReadsEveryRoleWithItsKeys) {
  const Loaded loaded = Parse(R"(
[status]
address = "::1"
port = 0

[[line]]
name = "north"
device = "/dev/ttyUSB0"
role = "serve"
directory = "served"
rate = 115200
flow = "none"
follow_symlinks = true

[[line]]
name = "bank-2"
device = 7
role = "receive"
inbox = "in"
init = "ATZ;ATE0"
answer = true
modem_seconds = 90
backoff_max = 8

[[line]]
name = "ts1.port4"
device = "rfc2217://127.0.0.1:4001"
role = "send"
outbox = "out"
mode = "plain"
block = 1024
retries = 5
timeout = 30

[[line]]
name = "night"
device = "socket://127.0.0.1:4002"
role = "poll"
inbox = "in"
outbox = "out"
dial = "5551234"
request = ["FILE1", "UPDATE"]
at = ["23:30", "02:00"]
every = 7200
overwrite = true
)");
  // Prints the first error if parsing failed. It also stops the test before the empty result is
  // dereferenced.
  ASSERT_TRUE(loaded.config) << (loaded.errors.empty() ? "" : loaded.errors[0].text);
  const Config& config = *loaded.config;
  EXPECT_EQ(config.status.address, "::1");
  EXPECT_EQ(config.status.port, 0);
  ASSERT_EQ(config.lines.size(), 4u);
  const LineConfig& serve = config.lines[0];
  EXPECT_EQ(serve.role, Role::kServe);
  // The file says only "served"; the result is the full path below the folder of the configuration
  // file.
  EXPECT_EQ(serve.directory, dir_ / "served");
  EXPECT_EQ(serve.rate, 115200);
  EXPECT_TRUE(serve.noFlow);
  EXPECT_TRUE(serve.followSymlinks);
  // This line gives no backoff_max and gets 60 seconds, while the next one sets 8 and keeps it.
  EXPECT_EQ(serve.backoffMax, std::chrono::seconds(60));
  const LineConfig& receive = config.lines[1];
  // A device written as a number goes to portNumber and leaves the device text empty. One written
  // as a string goes to device.
  EXPECT_EQ(receive.portNumber, 7);
  EXPECT_TRUE(receive.device.empty());
  EXPECT_EQ(receive.modemInit, "ATZ;ATE0");
  EXPECT_TRUE(receive.answer);
  EXPECT_EQ(receive.modemSeconds, 90);
  EXPECT_EQ(receive.backoffMax, std::chrono::seconds(8));
  const LineConfig& send = config.lines[2];
  EXPECT_EQ(send.device, "rfc2217://127.0.0.1:4001");
  EXPECT_TRUE(send.plain);
  EXPECT_EQ(send.block, 1024);
  EXPECT_EQ(send.retries, 5);
  EXPECT_EQ(send.timeout, std::chrono::seconds(30));
  const LineConfig& poll = config.lines[3];
  EXPECT_EQ(poll.requests, (std::vector<std::string>{"FILE1", "UPDATE"}));
  // Times become seconds since midnight in ascending order: the file lists 23:30 first, but 02:00
  // (7200) comes before it (84600).
  EXPECT_EQ(poll.schedule.secondsOfDay, (std::vector<int>{2 * 3600, 23 * 3600 + 30 * 60}));
  EXPECT_EQ(poll.schedule.every, std::chrono::seconds(7200));
  EXPECT_EQ(poll.dial, "5551234");
  EXPECT_TRUE(poll.overwrite);
}

// The text holds just the keys a receive line cannot do without, so every value checked here comes
// from the defaults.
TEST_F(ConfigTest, DefaultsWhereTheFileIsSilent) {
  const Loaded loaded = Parse("[[line]]\nname = \"a\"\ndevice = \"/dev/ttyS0\"\nrole = \"receive\"\ninbox = \"in\"\n");
  ASSERT_TRUE(loaded.config);
  EXPECT_EQ(loaded.config->status, StatusConfig{});
  EXPECT_EQ(loaded.config->status.address, "127.0.0.1");
  const LineConfig& line = loaded.config->lines.at(0);
  EXPECT_EQ(line.rate, 9600);
  // A block given in the file must lie in 1..4096, so 0 can only mean that the key was absent.
  EXPECT_EQ(line.block, 0);
  EXPECT_FALSE(line.noFlow);
  EXPECT_FALSE(line.plain);
  EXPECT_EQ(line.retries, 3);
}

// Each bad file, and the message it must give: its place, its key and what is wrong.
struct BadCase {
  // Names the case in the failure output through SCOPED_TRACE, since all cases run in one loop.
  const char* what;
  std::string text;
  std::string message;  // after "FILE:"
};

const std::string kLine = "[[line]]\nname = \"a\"\ndevice = \"/dev/ttyS0\"\n";

std::vector<BadCase> BadCases() {
  return {
      {"a syntax error", "[[line]\n", "1:8: "},
      {"an unknown top-level key", "colour = \"red\"\n", "1:1: colour: unknown key"},
      {"an unknown line key", kLine + "role = \"receive\"\ninbox = \"in\"\nspeed = 9600\n",
       "6:1: line[1].speed: unknown key"},
      {"an unknown status key", "[status]\nhost = \"0.0.0.0\"\n", "2:1: status.host: unknown key"},
      {"status that is no table", "status = 1\n", "1:10: status: must be a table"},
      {"a status address that is no address", "[status]\naddress = \"localhost\"\n",
       "2:11: status.address: \"localhost\" is not an IPv4 or IPv6 address"},
      {"a status port out of range", "[status]\nport = 70000\n",
       "2:8: status.port: 70000 is not in 0..65535"},
      {"line as a plain table", "[line]\nname = \"a\"\n", "1:1: line: must be tables: [[line]]"},
      {"a line without a role", kLine + "inbox = \"in\"\n", "1:1: line[1]: has no role"},
      {"a line without a name", "[[line]]\ndevice = 3\nrole = \"receive\"\ninbox = \"in\"\n",
       "1:1: line[1]: has no name"},
      {"a line without a device", "[[line]]\nname = \"a\"\nrole = \"receive\"\ninbox = \"in\"\n",
       "1:1: line[1]: has no device"},
      {"an unknown role", kLine + "role = \"relay\"\n",
       "4:8: line[1].role: \"relay\" is not one of serve, receive, send, poll"},
      {"a name with a space", "[[line]]\nname = \"a b\"\ndevice = 3\nrole = \"receive\"\ninbox = \"in\"\n",
       "2:8: line[1].name: \"a b\" must be 1 to 32 letters, digits, '.', '_' or '-'"},
      {"a port number out of range", "[[line]]\nname = \"a\"\ndevice = 300\nrole = \"receive\"\ninbox = \"in\"\n",
       "3:10: line[1].device: 300 is not in 1..256"},
      {"a relative device", "[[line]]\nname = \"a\"\ndevice = \"ttyS0\"\nrole = \"receive\"\ninbox = \"in\"\n",
       "3:10: line[1].device: \"ttyS0\" is not an absolute path"},
      {"a device of another scheme",
       "[[line]]\nname = \"a\"\ndevice = \"telnet://h:23\"\nrole = \"receive\"\ninbox = \"in\"\n",
       "3:10: line[1].device: \"telnet://h:23\": a network port is rfc2217:// or socket://"},
      {"a rate of the wrong type", kLine + "role = \"receive\"\ninbox = \"in\"\nrate = \"fast\"\n",
       "6:8: line[1].rate: must be a whole number"},
      {"a rate out of range", kLine + "role = \"receive\"\ninbox = \"in\"\nrate = 10\n",
       "6:8: line[1].rate: 10 is not in 50..4000000"},
      {"a block out of range", kLine + "role = \"receive\"\ninbox = \"in\"\nblock = 5000\n",
       "6:9: line[1].block: 5000 is not in 1..4096"},
      {"an unknown flow", kLine + "role = \"receive\"\ninbox = \"in\"\nflow = \"xonxoff\"\n",
       "6:8: line[1].flow: \"xonxoff\" is not one of rtscts, none"},
      {"a missing inbox directory", kLine + "role = \"receive\"\ninbox = \"nowhere\"\n",
       "5:9: line[1].inbox: DIR/nowhere is not a directory"},
      {"a receive line without its inbox", kLine + "role = \"receive\"\n",
       "1:1: line[1]: a receive line needs inbox"},
      {"a serve line with an outbox", kLine + "role = \"serve\"\ndirectory = \"served\"\noutbox = \"out\"\n",
       "6:1: line[1].outbox: is not a key of a serve line"},
      {"a poll line without a schedule", kLine + "role = \"poll\"\noutbox = \"out\"\n",
       "1:1: line[1]: a poll line needs at or every"},
      {"a poll line requesting without an inbox",
       kLine + "role = \"poll\"\noutbox = \"out\"\nevery = 60\nrequest = [\"FILE1\"]\n",
       "1:1: line[1]: a poll line needs an inbox for what it requests"},
      {"a bad time of day", kLine + "role = \"poll\"\noutbox = \"out\"\nat = [\"25:00\"]\n",
       "6:7: line[1].at: \"25:00\" is not a time of day HH:MM or HH:MM:SS"},
      {"an unknown request", kLine + "role = \"poll\"\ninbox = \"in\"\nevery = 5\nrequest = [\"FILE9\"]\n",
       "7:12: line[1].request: \"FILE9\" is not FILE1..FILE5 or UPDATE"},
      {"answer and dial together", kLine + "role = \"receive\"\ninbox = \"in\"\nanswer = true\ndial = \"123\"\n",
       "1:1: line[1]: answer and dial exclude each other"},
      {"two lines of one name",
       kLine + "role = \"receive\"\ninbox = \"in\"\n[[line]]\nname = \"a\"\ndevice = 4\nrole = \"receive\"\ninbox = \"in\"\n",
       "6:1: line \"a\": the name is given to two lines"},
      {"two lines on one device",
       kLine + "role = \"receive\"\ninbox = \"in\"\n[[line]]\nname = \"b\"\ndevice = \"/dev/ttyS0\"\nrole = \"receive\"\ninbox = \"in\"\n",
       "6:1: line \"b\".device: /dev/ttyS0 is the device of line \"a\" too"},
  };
}

TEST_F(ConfigTest, RefusesBadFilesWithPlaceKeyAndReason) {
  for (const BadCase& bad : BadCases()) {
    SCOPED_TRACE(bad.what);
    const Loaded loaded = Parse(bad.text);
    EXPECT_FALSE(loaded.config);
    ASSERT_FALSE(loaded.errors.empty());
    std::string expected = Source() + ":" + bad.message;
    // The temporary directory is not known when the table is written, so DIR stands for it. Three
    // characters are replaced, which keeps the slash after it.
    const size_t dir = expected.find("DIR/");
    if (dir != std::string::npos) expected.replace(dir, 3, dir_.Path());
    // Compares only as much as the case spells out. The syntax error case gives just a place, so
    // the wording that follows it is left open.
    EXPECT_EQ(loaded.errors[0].text.substr(0, expected.size()), expected)
        << "whole: " << loaded.errors[0].text;
  }
}

// Checking goes on after a bad value: a rate out of range, a flow of the wrong type and an unknown
// key are each reported, in the order they stand in the file.
TEST_F(ConfigTest, ReportsEveryProblemOfOneFile) {
  const Loaded loaded = Parse(kLine + "role = \"receive\"\ninbox = \"in\"\nrate = 1\nflow = 2\nextra = 3\n");
  ASSERT_EQ(loaded.errors.size(), 3u);
  EXPECT_NE(loaded.errors[0].text.find("line[1].rate"), std::string::npos);
  EXPECT_NE(loaded.errors[1].text.find("line[1].flow"), std::string::npos);
  EXPECT_NE(loaded.errors[2].text.find("line[1].extra"), std::string::npos);
}

TEST_F(ConfigTest, RefusesMoreLinesThanSlots) {
  std::string text;
  // The <= writes one line more than allowed: 0 to 256 makes 257. Each has its own name and
  // device, so the texts break no rule but the limit.
  for (int i = 0; i <= kMaxLines; ++i)
    text += "[[line]]\nname = \"l" + std::to_string(i) + "\"\ndevice = \"/dev/x" +
            std::to_string(i) + "\"\nrole = \"receive\"\ninbox = \"in\"\n";
  const Loaded loaded = Parse(text);
  ASSERT_FALSE(loaded.config);
  EXPECT_NE(loaded.errors.at(0).text.find("line: 257 lines; at most 256"), std::string::npos)
      << loaded.errors[0].text;
}

TEST_F(ConfigTest, AMissingFileSaysSo) {
  // Goes through LoadConfig, which reads the file itself, where the other tests hand over the
  // text. The directory exists and only the file is absent.
  const Loaded loaded = LoadConfig(dir_ / "absent.toml");
  ASSERT_EQ(loaded.errors.size(), 1u);
  // With no text to point into, the message has no line and column, just the path and the system's
  // reason.
  EXPECT_EQ(loaded.errors[0].text,
            dir_ / "absent.toml" + ": cannot read the configuration: No such file or directory");
}

}  // namespace
}  // namespace qencom::daemon
