// The spy's capture file and the Wireshark dissector that reads it: tshark, given the capture of
// a transfer, names the same events with the same verdicts as the spy's JSON trace of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostRun.h"
#include "qencom/Pcap.h"
#include "qencom/SpyDecoder.h"

namespace {

using namespace qencom::testing;
namespace spy = qencom::host::spy;

// Taken from the source tree, so the script tested is the one in the checkout, whatever plugins
// are installed.
const std::string kDissector = std::string(QENCOM_SOURCE_DIR) + "/tools/wireshark/qencom.lua";
constexpr auto kSpyReady = std::chrono::milliseconds(1000);  // both ports open

// A file that cannot be opened gives an empty result, not an error; the caller's check of the size
// catches it.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// There is no bounds check: at + 3 must lie within bytes, which the caller ensures by asserting
// the file's size first. The top byte is made unsigned before its shift, since 0xA1 << 24 does not
// fit a signed int. D4 C3 B2 A1 reads as 0xA1B2C3D4.
uint32_t Le32(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// What a comparison looks at in one event: who sent it, its name, and for frames their length
// and verdicts; for numbered acknowledgements their number.
struct Seen {
  // The only field ExpectSameEvents compares, so FromJson and FromTshark must build it letter for
  // letter alike, for example "A frame 64 complete 1 start 1 check 0 repeated 0".
  std::string line;
  // This flag and the next stay out of the comparison; the noisy transfer's test uses them to show
  // that the line carried what it needs.
  bool badFrame = false;
  bool record = false;
};

// Reads one JSON object a line. An event counts as A when its "from" equals sideA, and as B for
// any other value, so a wrong label turns every event into B's. A line that is not JSON throws and
// fails the test.
std::vector<Seen> FromJson(const std::string& output, const std::string& sideA) {
  std::vector<Seen> events;
  std::istringstream lines(output);
  std::string text;
  while (std::getline(lines, text)) {
    const nlohmann::json event = nlohmann::json::parse(text);
    std::string line = (event["from"] == sideA ? "A " : "B ") + event["event"].get<std::string>();
    if (event.contains("number")) line += " #" + std::to_string(event["number"].get<int>());
    Seen seen;
    if (event["event"] == "frame") {
      const auto flag = [&](const char* name) { return event[name].get<bool>() ? "1" : "0"; };
      line += " " + std::to_string(event["length"].get<int>()) + " complete " + flag("complete") +
              " start " + flag("start_ok");
      // The last two verdicts are written only for a complete frame; FromTshark leaves them out
      // under the same condition, and the two must change together.
      if (event["complete"].get<bool>())
        line += std::string(" check ") + flag("check_ok") + " repeated " + flag("repeated");
      // Taken for incomplete frames too, although their line does not show the check.
      seen.badFrame = !event["check_ok"].get<bool>();
      seen.record = event.contains("note");
    }
    seen.line = line;
    events.push_back(seen);
  }
  return events;
}

// tshark's fields, one line a record: direction, event, number, length, complete, start_ok,
// check_ok, repeated, the prefix record's block size.
std::vector<Seen> FromTshark(const std::string& output) {
  std::vector<Seen> events;
  std::istringstream lines(output);
  std::string text;
  while (std::getline(lines, text)) {
    std::vector<std::string> fields;
    std::istringstream cells(text);
    std::string cell;
    while (std::getline(cells, cell, '|')) fields.push_back(cell);
    // getline yields no cell after a final separator: "0|ACK0|0||||||" gives eight cells, not
    // nine. Padding with empty strings makes every index up to 8 valid.
    fields.resize(9);
    // Booleans are accepted as 1 or True; anything else, an empty cell included, counts as 0.
    const auto flag = [](const std::string& value) {
      return value == "1" || value == "True" ? "1" : "0";
    };
    // Direction 0 is the side that FromJson's caller names as sideA.
    std::string line = (fields[0] == "0" ? "A " : "B ") + fields[1];
    if (!fields[2].empty()) line += " #" + fields[2];
    Seen seen;
    if (fields[1] == "frame") {
      line += " " + fields[3] + " complete " + flag(fields[4]) + " start " + flag(fields[5]);
      // flag returns a const char*, so it is wrapped in a string to compare the text and not the
      // pointers.
      if (std::string(flag(fields[4])) == "1")
        line += std::string(" check ") + flag(fields[6]) + " repeated " + flag(fields[7]);
      seen.badFrame = std::string(flag(fields[6])) == "0";
      seen.record = !fields[8].empty();
    }
    seen.line = line;
    events.push_back(seen);
  }
  return events;
}

// Runs tshark over the capture with the dissector loaded and turns its output into events. The
// checks are EXPECTs because GoogleTest's ASSERTs need a function returning void; after a failure
// the output is still parsed and compared.
std::vector<Seen> Dissect(const std::string& capture) {
  // tshark prints the columns in the order of the -e options, and FromTshark reads them by
  // position, so this order and its indexes 0 to 8 belong together.
  const std::vector<std::string> fields = {
      "qencom.direction", "qencom.event",    "qencom.ack_number",
      "qencom.length",    "qencom.complete", "qencom.start_ok",
      "qencom.check_ok",  "qencom.repeated", "qencom.prefix.block_size"};
  std::vector<std::string> arguments = {"tshark", "-X",    "lua_script:" + kDissector,
                                        "-r",     capture, "-T",
                                        "fields", "-E",    "separator=|"};
  for (const std::string& field : fields) {
    arguments.push_back("-e");
    arguments.push_back(field);
  }
  // env looks tshark up in PATH; if it is not there, env exits with a nonzero status and the check
  // below fails.
  Process tshark("/usr/bin/env", arguments);
  EXPECT_TRUE(tshark.Wait(std::chrono::seconds(60)));
  // Nothing is skipped: without tshark (scripts/install-deps.sh installs it) this fails.
  EXPECT_EQ(tshark.ExitCode(), 0) << "tshark: " << tshark.Errors();
  // Trouble in the script is looked for in the error output as well, without relying on the exit
  // status alone.
  EXPECT_EQ(tshark.Errors().find("Lua"), std::string::npos) << tshark.Errors();
  return FromTshark(tshark.Output());
}

// Prints both lists side by side on any mismatch, with "-" where one has run out. The sizes are
// asserted first because the last loop indexes both lists by the length of one. That ASSERT leaves
// only this function, and the calling test goes on.
void ExpectSameEvents(const std::vector<Seen>& spied, const std::vector<Seen>& dissected) {
  std::string both;
  for (size_t i = 0; i < std::max(spied.size(), dissected.size()); ++i) {
    both += (i < spied.size() ? spied[i].line : "-") + "  |  " +
            (i < dissected.size() ? dissected[i].line : "-") + "\n";
  }
  ASSERT_EQ(spied.size(), dissected.size()) << both;
  for (size_t i = 0; i < spied.size(); ++i) EXPECT_EQ(spied[i].line, dissected[i].line) << both;
}

// Writes two events and checks the file byte by byte. Each record's data is one byte for the side,
// then the event's bytes, so 4 and 2 bytes are stored as 5 and 3 and the file is 24 + 16 + 5 + 16
// + 3 = 64 bytes long.
TEST(SpyCapture, TheFileIsALibpcapCaptureOfTheEventsWithTheirSideAndTime) {
  TempDir dir;
  const std::string path = dir / "line.pcap";
  {
    qencom::host::PcapWriter capture;
    ASSERT_TRUE(capture.Open(path));
    capture.Write(0, 1700000000.25, Bytes{'Q', 'E', 'N', 0x05});
    capture.Write(1, 1700000000.5000015, Bytes{0x10, 0x06});
    ASSERT_TRUE(capture.Close());
  }
  const Bytes file = ReadAll(path);
  const size_t header = 24, recordHeader = 16;
  ASSERT_EQ(file.size(), header + recordHeader + 5 + recordHeader + 3);
  EXPECT_EQ(Le32(file, 0), 0xA1B2C3D4u);    // microsecond times
  EXPECT_EQ(Le32(file, 4), 2u | 4u << 16);  // version 2.4
  EXPECT_EQ(Le32(file, 20), 147u);          // LINKTYPE_USER0
  // The first record's header: seconds, microseconds, then the stored and the original length. The
  // quarter second becomes 250000, and the two lengths are equal because nothing is cut off.
  EXPECT_EQ(Le32(file, 24), 1700000000u);
  EXPECT_EQ(Le32(file, 28), 250000u);
  EXPECT_EQ(Le32(file, 32), 5u);
  EXPECT_EQ(Le32(file, 36), 5u);
  EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 45), (Bytes{0, 'Q', 'E', 'N', 0x05}));
  // The second record's header starts at 24 + 16 + 5 = 45, its microseconds at 49 and its data at
  // 61.
  const size_t second = header + recordHeader + 5;
  EXPECT_EQ(Le32(file, second + 4), 500002u);  // rounded to the microsecond
  EXPECT_EQ(Bytes(file.begin() + second + 16, file.end()), (Bytes{1, 0x10, 0x06}));
  // Open reports a missing directory by returning false.
  EXPECT_FALSE(qencom::host::PcapWriter().Open(dir / "missing/line.pcap"));
}

// STX, the data, ETX, then the CRC with its high byte first. The seed is 0 at the start of a chain
// and otherwise the CRC of the frame before; the caller keeps track of it. The data is not
// escaped, so it may itself hold 0x02 or 0x03.
Bytes CrcFrame(const Bytes& data, uint16_t seed) {
  const uint16_t crc = spy::FrameCrc(data.data(), data.size(), seed);
  Bytes frame{0x02};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.insert(frame.end(), {0x03, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  return frame;
}

// The check is the XOR of the data and the ETX, without the STX, which is why it starts at 0x03. A
// single data byte 0x53 gives the frame 02 53 03 50.
Bytes BccFrame(const Bytes& data) {
  Bytes frame{0x02};
  uint8_t bcc = 0x03;
  for (uint8_t byte : data) bcc ^= byte;
  frame.insert(frame.end(), data.begin(), data.end());
  frame.insert(frame.end(), {0x03, bcc});
  return frame;
}

// A hostile line, damaged at random, with both checks and the numbered mode coming and going,
// read in chunks of any size: the decoder's events go to a capture and to JSON, as the spy
// writes them.
TEST(SpyCapture, TsharkAgreesWithTheSpyOnADamagedLine) {
  TempDir dir;
  const std::string capture = dir / "damaged.pcap";
  qencom::host::PcapWriter pcap;
  ASSERT_TRUE(pcap.Open(capture));
  std::string json;
  const std::string labels[2] = {"A", "B"};
  spy::Decoder decoder;
  // Each event goes to the capture and to the JSON from the same object, so a difference later on
  // comes from writing or reading it, not from decoding the line twice. The time base does not
  // matter to the comparison, as Seen holds no time.
  const auto take = [&](const std::vector<spy::Event>& events) {
    for (const spy::Event& event : events) {
      pcap.Write(event.direction, 1700000000 + event.time, event.bytes);
      json += spy::FormatEventJson(event, labels) + "\n";
    }
  };
  // The seed is fixed and the numbers are reduced with %, not with a library distribution, so the
  // damaged line is the same on each run. One draw more or less shifts all that follow and may
  // change which events the final counts find.
  std::mt19937 random(22);
  const auto randomBytes = [&](size_t size) {
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
  };
  // Case 0 sends this as a BCC frame, which puts 64-byte records among the 16-byte blocks.
  Bytes record(64, 0);
  record[25] = 'S';
  record[26] = '1';
  record[27] = '6';
  // Short runs drawn from these bytes often form pieces of control sequences, such as 0x10 0x06,
  // which uniform random bytes rarely would.
  const Bytes stray{0x02, 0x03, 0x04, 0x05, 0x10, 0x06, 0x15, 'Q', 'E', 'N', 'H', '1', 0x0D, 0xFF};
  // The seed for the next CRC frame, shared by both sides because the chain runs across both
  // directions.
  uint16_t chain = 0;
  for (int step = 0; step < 400; ++step) {
    const int side = static_cast<int>(random() % 2);
    Bytes line;
    // Draws 6 and 7 both reach the default, so a plain BCC frame is twice as likely as any other
    // case.
    switch (random() % 8) {
      case 0:
        line = BccFrame(record);
        break;
      case 1: {
        const Bytes data = randomBytes(16);
        line = CrcFrame(data, chain);
        // Half the time the chain stays where it was, as if the frame had not been accepted, and
        // the next CRC frame starts from the same seed.
        if (random() % 2) chain = spy::FrameCrc(data.data(), data.size(), chain);
        break;
      }
      case 2: {
        // Acknowledged by the other side: the next frame is due, its STX perhaps damaged.
        const Bytes ack{0x10, static_cast<uint8_t>(random() % 2 ? 0x06 : 0x15)};
        // Fed at once and undamaged, so that it stands before the frame on the line; line itself
        // is fed only after the switch.
        take(decoder.Feed(1 - side, ack.data(), ack.size(), step));
        line = BccFrame(randomBytes(16));
        // XOR with a single bit changes the byte whichever bit is drawn, so this STX is damaged
        // for certain: bit 0 turns 0x02 into 0x03.
        if (random() % 2) line[0] ^= static_cast<uint8_t>(1 << (random() % 8));
        break;
      }
      case 3:
        line = {'Q', 'E', 'N', 'H', '1', 0x05};
        break;
      case 4:
        line = {0x10, 0x04};
        // The end of transmission also ends the chain, and the next CRC frame is seeded with 0.
        chain = 0;
        break;
      case 5:
        // The length is 0 to 7, so the line may be empty.
        line.resize(random() % 8);
        for (uint8_t& byte : line) byte = stray[random() % stray.size()];
        break;
      default:
        line = BccFrame(randomBytes(16));
    }
    // The test for an empty line must come first: the position below is taken modulo the size, and
    // modulo zero is undefined.
    if (!line.empty() && random() % 4 == 0) {  // a bit flipped, a byte lost or one added
      const size_t at = random() % line.size();
      switch (random() % 3) {
        case 0:
          line[at] ^= static_cast<uint8_t>(1 << (random() % 8));
          break;
        case 1:
          line.erase(line.begin() + static_cast<long>(at));
          break;
        default:
          line.insert(line.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
      }
    }
    // Chunks are 1 to 20 bytes, so an undamaged record frame of 1 + 64 + 2 = 67 bytes takes at
    // least four calls, and the decoder has to carry its state between them. A line emptied by the
    // erase above skips the loop.
    for (size_t at = 0; at < line.size();) {
      const size_t chunk = std::min(line.size() - at, static_cast<size_t>(random() % 20 + 1));
      take(decoder.Feed(side, line.data() + at, chunk, step));
      at += chunk;
    }
    // In the other two steps out of three, whatever is unfinished on this side meets the bytes of
    // a later step.
    if (random() % 3 == 0) take(decoder.Flush(side));
  }
  // Brings out what either side still holds, before the capture is closed and the two lists are
  // compared.
  take(decoder.Flush(0));
  take(decoder.Flush(1));
  ASSERT_TRUE(pcap.Close());

  const std::vector<Seen> spied = FromJson(json, "A");
  ExpectSameEvents(spied, Dissect(capture));
  // Counts the events whose line contains the text. Two lists that agree prove little if a kind of
  // event never occurred, so each kind must appear at least once.
  const auto count = [&](const std::string& part) {
    return std::count_if(spied.begin(), spied.end(), [&](const Seen& seen) {
      return seen.line.find(part) != std::string::npos;
    });
  };
  // The line held what the comparison is for.
  EXPECT_GT(count("start 0"), 0);
  EXPECT_GT(count("complete 0"), 0);
  EXPECT_GT(count("repeated 1"), 0);
  EXPECT_GT(count("check 0"), 0);
  EXPECT_GT(count("unknown"), 0);
  EXPECT_GT(count("text"), 0);
}

// A transfer over a noisy cable, spied on where it leaves the noise: damaged frames, their
// retransmissions and the prefix record.
TEST(SpyCapture, TsharkNamesATransferAsTheSpyDoes) {
  // Two cables in a row with the spy joining them: the sender on noisy.A, the spy between noisy.B
  // and clean.A, the receiver on clean.B. The noise lies ahead of the spy, so it sees the damage.
  // At 0.0002 errors a bit, the 20000 bits of 2500 bytes suffer about four.
  CableProcess noisy({"--rate", "115200", "--ber", "0.0002", "--seed", "3"});
  CableProcess clean({"--rate", "115200"});
  ASSERT_TRUE(noisy.Ready() && clean.Ready()) << noisy.Errors() << clean.Errors();
  TempDir dir;
  const std::string capture = dir / "transfer.pcap";
  auto spyRun = Host({"spy", noisy.B(), clean.A(), "--no-flow", "--rate", "115200", "--json",
                      "--pcap", capture, "--seconds", "60"});
  std::this_thread::sleep_for(kSpyReady);
  WriteBytes(dir / "data.bin", Pattern(2500));
  std::filesystem::create_directory(dir / "in");
  auto receiver = Host({"recv", "--device", clean.B(), "--no-flow", "--rate", "115200", "-q",
                        "--timeout", "20", dir / "in"});
  HostResult sender = RunHostToEnd({"send", "--device", noisy.A(), "--no-flow", "--rate", "115200",
                                    "-q", "--timeout", "20", dir / "data.bin"});
  EXPECT_TRUE(receiver->Wait(std::chrono::seconds(30)));
  std::this_thread::sleep_for(kSpyReady);  // the last events reported
  // Ends the spy well before its 60 seconds are up. The capture is read only after the process has
  // exited.
  spyRun->Signal(SIGINT);
  ASSERT_TRUE(spyRun->Wait(std::chrono::seconds(10))) << spyRun->Both();

  // The spy labels events with the device they came from, and noisy.B is where the sender's bytes
  // reach it.
  const std::vector<Seen> spied = FromJson(spyRun->Output(), noisy.B());
  const std::vector<Seen> dissected = Dissect(capture);
  ExpectSameEvents(spied, dissected);
  // The noise did what the test is for.
  EXPECT_TRUE(std::any_of(spied.begin(), spied.end(), [](const Seen& s) { return s.badFrame; }))
      << sender.err;
  // The record's block size is not part of the compared lines, so this is the check that the
  // dissector recognised the prefix record.
  EXPECT_TRUE(
      std::any_of(dissected.begin(), dissected.end(), [](const Seen& s) { return s.record; }));
}

// The numbered mode, which this library only answers: CRC frames chained across both
// directions, a block sent again, a bad check, a damaged STX, numbered acknowledgements.
TEST(SpyCapture, TsharkFollowsTheCrcChainAndTheNumberedAcknowledgements) {
  // The test plays both stations itself, on the two lines the spy is told to join.
  Pty left(57), right(58);
  TempDir dir;
  const std::string capture = dir / "numbered.pcap";
  auto spyRun =
      Host({"spy", "57", "58", "--no-flow", "--json", "--pcap", capture, "--seconds", "60"});
  std::this_thread::sleep_for(kSpyReady);
  const Bytes abc{'a', 'b', 'c'}, block(64, 0x55);  // not a prefix record: 'U' is no kind
  const uint16_t first = spy::FrameCrc(abc.data(), abc.size(), 0);
  // Both faulty frames are seeded with first, as is the good one that follows them: neither a
  // damaged STX nor a bad check moves the chain on. Flipping one bit of the last byte is enough to
  // make the CRC wrong.
  Bytes damaged = CrcFrame(abc, first);
  damaged[0] = 0x06;
  Bytes bad = CrcFrame(block, first);
  bad.back() ^= 0x01;
  struct Step {
    Pty& side;
    Pty& other;
    Bytes bytes;
  };
  // Fifteen writes for the fifteen lines of the trace below; the two 0x04 bytes make one EOT. The
  // frame from the right is seeded with the CRC of the left's last good block, which carries the
  // chain across the directions.
  const Step steps[] = {
      {left, right, {'Q', 'E', 'N', 'H', '1', 0x05}},
      {right, left, {0x10, 0x02}},
      {left, right, CrcFrame(abc, 0)},
      {right, left, {0x10, 0x31}},
      {left, right, CrcFrame(abc, 0)},  // sent again with its first check
      {right, left, {0x10, 0x42}},
      {left, right, damaged},
      {right, left, {0x10, 0x71}},
      {left, right, bad},
      {right, left, {0x10, 0xFF}},
      {left, right, CrcFrame(block, first)},
      {right, left, {0x10, 0x82}},
      {left, right, {0x04, 0x04}},
      {right, left, CrcFrame(abc, spy::FrameCrc(block.data(), block.size(), first))},
      {left, right, {0x10, 0x04}},
  };
  // Each write must come out at the other end before the next one starts. That keeps the order of
  // events fixed across two ports and shows that the spy passes on as many bytes as it was given.
  for (const Step& step : steps) {
    step.side.Write(step.bytes);
    EXPECT_EQ(step.other.Read(step.bytes.size(), std::chrono::seconds(2)).size(),
              step.bytes.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(kSpyReady);
  spyRun->Signal(SIGINT);
  ASSERT_TRUE(spyRun->Wait(std::chrono::seconds(10))) << spyRun->Both();

  const std::vector<Seen> spied = FromJson(spyRun->Output(), "57");
  ExpectSameEvents(spied, Dissect(capture));
  std::string trace;
  for (const Seen& seen : spied) trace += seen.line + "\n";
  // Compared with a written-out trace because agreement alone would also hold if the spy and the
  // dissector made the same mistake.
  EXPECT_EQ(trace,
            "A ENQ bid, numbered\n"
            "B ACK0 #0\n"
            "A frame 3 complete 1 start 1 check 1 repeated 0\n"
            "B ACK1 #1\n"
            "A frame 3 complete 1 start 1 check 1 repeated 1\n"
            "B ACK0 #2\n"
            "A frame 3 complete 1 start 0 check 1 repeated 0\n"
            "B ACK1 #3\n"
            "A frame 64 complete 1 start 1 check 0 repeated 0\n"
            "B NAK\n"
            "A frame 64 complete 1 start 1 check 1 repeated 0\n"
            "B ACK0 #4\n"
            "A EOT\n"
            "B frame 3 complete 1 start 1 check 1 repeated 0\n"
            "A DLE EOT\n");
}

}  // namespace
