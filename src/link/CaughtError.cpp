#include "link/CaughtError.h"

#include <exception>
#include <string>

#include "platform/Trace.h"

namespace qencom {

namespace {

std::string ReasonOf(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

void TraceCaught(std::string_view where) noexcept {
  try {
    platform::DebugOutput(std::string(where) + ": " + ReasonOf(std::current_exception()));
  } catch (...) {
    // Without memory for the line there is no trace; the result code says enough.
  }
}

}  // namespace qencom
