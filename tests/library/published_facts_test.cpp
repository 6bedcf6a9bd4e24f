// The facts of the line that the public header publishes, and the copies that cannot include it:
// the Python package's module, made from the header by scripts/make-python-facts.py, and the
// Wireshark dissector's own constants. Each value is compared with the header's as the compiler
// reads it, so that a copy that drifts fails here rather than on a remote station's record.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "qencom00.h"

namespace {

const std::string kSource = QENCOM_SOURCE_DIR;
const std::string kHeader = kSource + "/include/qencom00.h";
const std::string kPythonFacts = kSource + "/python/src/qencom/_facts.py";
const std::string kDissector = kSource + "/tools/wireshark/qencom.lua";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string Letter(char c) {
  return Quoted(std::string(1, c));
}

// Every fact as a Python literal, from the values the compiler gives the header's names.
const std::map<std::string, std::string>& HeaderFacts() {
  static const std::map<std::string, std::string> facts = {
      {"FIRST_SLOT", std::to_string(QENCOM_FIRST_SLOT)},
      {"LAST_SLOT", std::to_string(QENCOM_LAST_SLOT)},
      {"MIN_BLOCK", std::to_string(QENCOM_MIN_BLOCK)},
      {"MAX_BLOCK", std::to_string(QENCOM_MAX_BLOCK)},
      {"PREFIX_SIZE", std::to_string(QENCOM_PREFIX_SIZE)},
      {"PREFIX_LEAD_OFFSET", std::to_string(QENCOM_PREFIX_LEAD_OFFSET)},
      {"PREFIX_LEAD_WIDTH", std::to_string(QENCOM_PREFIX_LEAD_WIDTH)},
      {"PREFIX_BODY_OFFSET", std::to_string(QENCOM_PREFIX_BODY_OFFSET)},
      {"PREFIX_BODY_WIDTH", std::to_string(QENCOM_PREFIX_BODY_WIDTH)},
      {"PREFIX_KIND_OFFSET", std::to_string(QENCOM_PREFIX_KIND_OFFSET)},
      {"PREFIX_KIND_WIDTH", std::to_string(QENCOM_PREFIX_KIND_WIDTH)},
      {"PREFIX_BLOCK_SIZE_OFFSET", std::to_string(QENCOM_PREFIX_BLOCK_SIZE_OFFSET)},
      {"PREFIX_BLOCK_SIZE_WIDTH", std::to_string(QENCOM_PREFIX_BLOCK_SIZE_WIDTH)},
      {"PREFIX_FILE_ID_OFFSET", std::to_string(QENCOM_PREFIX_FILE_ID_OFFSET)},
      {"PREFIX_FILE_ID_WIDTH", std::to_string(QENCOM_PREFIX_FILE_ID_WIDTH)},
      {"PREFIX_FILE_SIZE_OFFSET", std::to_string(QENCOM_PREFIX_FILE_SIZE_OFFSET)},
      {"PREFIX_FILE_SIZE_WIDTH", std::to_string(QENCOM_PREFIX_FILE_SIZE_WIDTH)},
      {"PREFIX_BLOCK_COUNT_OFFSET", std::to_string(QENCOM_PREFIX_BLOCK_COUNT_OFFSET)},
      {"PREFIX_BLOCK_COUNT_WIDTH", std::to_string(QENCOM_PREFIX_BLOCK_COUNT_WIDTH)},
      {"PREFIX_TRAIL_OFFSET", std::to_string(QENCOM_PREFIX_TRAIL_OFFSET)},
      {"PREFIX_TRAIL_WIDTH", std::to_string(QENCOM_PREFIX_TRAIL_WIDTH)},
      {"PREFIX_KIND_SEND", Letter(QENCOM_PREFIX_KIND_SEND)},
      {"PREFIX_KIND_REQUEST", Letter(QENCOM_PREFIX_KIND_REQUEST)},
      {"PREFIX_KIND_BOTH", Letter(QENCOM_PREFIX_KIND_BOTH)},
      {"FILE_ID_1", Quoted(QENCOM_FILE_ID_1)},
      {"FILE_ID_2", Quoted(QENCOM_FILE_ID_2)},
      {"FILE_ID_3", Quoted(QENCOM_FILE_ID_3)},
      {"FILE_ID_4", Quoted(QENCOM_FILE_ID_4)},
      {"FILE_ID_5", Quoted(QENCOM_FILE_ID_5)},
      {"FILE_ID_UPDATE", Quoted(QENCOM_FILE_ID_UPDATE)},
      {"FILE_ID_DUMMY", Quoted(QENCOM_FILE_ID_DUMMY)},
      {"FILE_ID_COMPARED", std::to_string(QENCOM_FILE_ID_COMPARED)},
      {"HOST_FILES", std::to_string(QENCOM_HOST_FILES)},
      {"RETRIES", std::to_string(QENCOM_RETRIES)},
      {"SILENCE_SECONDS", std::to_string(QENCOM_SILENCE_SECONDS)},
      {"RETRY_PAUSE_MS", std::to_string(QENCOM_RETRY_PAUSE_MS)},
  };
  return facts;
}

// The names the header's block of facts defines, without their QENCOM_ prefix.
std::set<std::string> NamesInHeader() {
  const std::string header = ReadText(kHeader);
  const size_t start = header.find("/* ---- Facts of the line ----");
  const size_t end = header.find("/* ---- ", start + 1);
  const std::string block = header.substr(start, end - start);
  std::set<std::string> names;
  const std::regex define(R"(#define QENCOM_([A-Z0-9_]+) )");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), define);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(PublishedFacts, ThePythonModuleHoldsEveryFactOfTheHeaderWithItsValue) {
  const std::string module = ReadText(kPythonFacts);
  ASSERT_FALSE(module.empty()) << kPythonFacts << " is missing";
  std::map<std::string, std::string> values;
  const std::regex assignment(R"((?:^|\n)([A-Z0-9_]+) = ([^\n]+))");
  for (auto it = std::sregex_iterator(module.begin(), module.end(), assignment);
       it != std::sregex_iterator(); ++it)
    values[(*it)[1]] = (*it)[2];

  std::set<std::string> names;
  for (const auto& [name, value] : values) names.insert(name);
  EXPECT_EQ(names, NamesInHeader()) << "run scripts/make-python-facts.py";
  for (const auto& [name, value] : values) {
    const auto fact = HeaderFacts().find(name);
    if (fact == HeaderFacts().end()) {
      ADD_FAILURE() << name << " is not in this test's table of the header's facts";
      continue;
    }
    EXPECT_EQ(value, fact->second) << name << ": run scripts/make-python-facts.py";
  }
}

TEST(PublishedFacts, TheDissectorsOwnCopyAgreesWithTheHeader) {
  const std::string lua = ReadText(kDissector);
  ASSERT_FALSE(lua.empty()) << kDissector << " is missing";
  std::smatch match;
  ASSERT_TRUE(std::regex_search(lua, match, std::regex(R"(local RECORD_SIZE = (\d+))")));
  EXPECT_EQ(std::stoi(match[1]), QENCOM_PREFIX_SIZE);
  ASSERT_TRUE(std::regex_search(
      lua, match, std::regex(R"(local SMALLEST_BLOCK, LARGEST_BLOCK = (\d+), (\d+))")));
  EXPECT_EQ(std::stoi(match[1]), QENCOM_MIN_BLOCK);
  EXPECT_EQ(std::stoi(match[2]), QENCOM_MAX_BLOCK);

  struct Field {
    int offset;
    int length;
    bool operator==(const Field&) const = default;
  };
  const std::map<std::string, Field> expected = {
      {"lead", {QENCOM_PREFIX_LEAD_OFFSET, QENCOM_PREFIX_LEAD_WIDTH}},
      {"body", {QENCOM_PREFIX_BODY_OFFSET, QENCOM_PREFIX_BODY_WIDTH}},
      {"kind", {QENCOM_PREFIX_KIND_OFFSET, QENCOM_PREFIX_KIND_WIDTH}},
      {"block_size", {QENCOM_PREFIX_BLOCK_SIZE_OFFSET, QENCOM_PREFIX_BLOCK_SIZE_WIDTH}},
      {"file_id", {QENCOM_PREFIX_FILE_ID_OFFSET, QENCOM_PREFIX_FILE_ID_WIDTH}},
      {"file_size", {QENCOM_PREFIX_FILE_SIZE_OFFSET, QENCOM_PREFIX_FILE_SIZE_WIDTH}},
      {"block_count", {QENCOM_PREFIX_BLOCK_COUNT_OFFSET, QENCOM_PREFIX_BLOCK_COUNT_WIDTH}},
      {"trail", {QENCOM_PREFIX_TRAIL_OFFSET, QENCOM_PREFIX_TRAIL_WIDTH}},
  };
  std::map<std::string, Field> fields;
  const std::regex entry(R"re(\{"([a-z_]+)", (\d+), (\d+), ")re");
  for (auto it = std::sregex_iterator(lua.begin(), lua.end(), entry); it != std::sregex_iterator();
       ++it)
    fields[(*it)[1]] = {std::stoi((*it)[2]), std::stoi((*it)[3])};
  for (const auto& [name, field] : expected) {
    ASSERT_TRUE(fields.count(name)) << "the dissector has no field " << name;
    EXPECT_EQ(fields[name].offset, field.offset) << name;
    EXPECT_EQ(fields[name].length, field.length) << name;
  }
  EXPECT_EQ(fields.size(), expected.size());

  ASSERT_TRUE(std::regex_search(lua, match, std::regex(R"(local RECORD_KINDS = \{([^}]*)\})")));
  const std::string kinds = match[1];
  std::set<char> letters;
  const std::regex key(R"re((?:^|[{,\s])([A-Z]) = ")re");
  for (auto it = std::sregex_iterator(kinds.begin(), kinds.end(), key);
       it != std::sregex_iterator(); ++it)
    letters.insert((*it)[1].str()[0]);
  EXPECT_EQ(letters, (std::set<char>{QENCOM_PREFIX_KIND_SEND, QENCOM_PREFIX_KIND_REQUEST,
                                     QENCOM_PREFIX_KIND_BOTH}));
}

}  // namespace
