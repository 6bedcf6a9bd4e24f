#include "qencom/CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "qencom/Json.h"

namespace qencom::host {
namespace {

inline constexpr char kJsonFlag[] = "--json";
inline constexpr char kEndOfOptions[] = "--";

std::string NotANumber(const std::string& text) {
  return "\"" + text + "\" is not a number";
}

std::optional<int64_t> Whole(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Whole numbers too large for int64 are still numbers: their message is the range's.
bool LooksWhole(const std::string& text) {
  size_t digits = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (digits == text.size()) return false;
  for (; digits < text.size(); ++digits)
    if (text[digits] < '0' || text[digits] > '9') return false;
  return true;
}

std::optional<double> Decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* stop = nullptr;
  const double value = std::strtod(text.c_str(), &stop);
  if (stop != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A bound as the user writes it: 0.5, 1, 3600; never a run of digits of the type's limit.
std::string Bound(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

CLI::Validator WholeIn(int64_t low, int64_t high) {
  const std::string range = std::to_string(low) + ".." + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        const auto value = Whole(text);
        if (!value && !LooksWhole(text)) return NotANumber(text);
        if (!value || *value < low || *value > high) return text + " is not in " + range;
        return {};
      },
      range);
}

CLI::Validator WholeFrom(int64_t low) {
  return CLI::Validator(
      [low](std::string& text) -> std::string {
        const auto value = Whole(text);
        if (!value && !LooksWhole(text)) return NotANumber(text);
        if (value && *value < low) return text + " is less than " + std::to_string(low);
        return {};
      },
      std::to_string(low) + "..");
}

CLI::Validator DecimalIn(double low, double high) {
  const std::string range = Bound(low) + ".." + Bound(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        const auto value = Decimal(text);
        if (!value) return NotANumber(text);
        if (*value < low || *value > high) return text + " is not in " + range;
        return {};
      },
      range);
}

CLI::Validator PositiveDecimal() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto value = Decimal(text);
        if (!value) return NotANumber(text);
        if (*value <= 0) return text + " is not more than 0";
        return {};
      },
      "> 0");
}

bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == kEndOfOptions) return false;
    if (argument == kJsonFlag) return true;
  }
  return false;
}

std::string CommandNamed(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
      if (command->get_name() == argv[i]) return argv[i];
  }
  return "";
}

std::string UsageFailureJson(const std::string& command, int exitCode, const std::string& message) {
  Json out = {{"command", command.empty() ? Json(nullptr) : Json(command)},
              {"ok", false},
              {"exit_code", exitCode},
              {"error", message}};
  return JsonText(out);
}

}  // namespace qencom::host
