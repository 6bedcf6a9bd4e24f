// The checks of the command line's values and the JSON of a command line that fails: what is
// no number says so, a range shows its bounds as the user would write them, and a caller that
// asked for JSON gets JSON also when the command line itself is wrong.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace qencom::host {

// A whole number from low to high.
CLI::Validator WholeIn(int64_t low, int64_t high);
// A whole number of at least low, as large as the option's type holds.
CLI::Validator WholeFrom(int64_t low);
// A number, fractions allowed, from low to high.
CLI::Validator DecimalIn(double low, double high);
// A number, fractions allowed, above zero.
CLI::Validator PositiveDecimal();

// True when the arguments ask for JSON (--json before any "--").
bool AsksForJson(int argc, char** argv);
// The first argument that names one of the app's commands, or "".
std::string CommandNamed(const CLI::App& app, int argc, char** argv);

// The JSON object of a command line that was refused.
std::string UsageFailureJson(const std::string& command, int exitCode, const std::string& message);

}  // namespace qencom::host
