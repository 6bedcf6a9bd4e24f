// What became of an error that the exports' shield (or a release, which must not throw) caught:
// the export answers with its failure value, and the error's reason goes to the trace, so that a
// host that sees the result can still learn why.
#pragma once

#include <string_view>

namespace qencom {

// Traces "where: reason" for the exception being handled; call it only inside a catch block.
// The reason is the error's message, or "unknown error" for what carries none.
void TraceCaught(std::string_view where) noexcept;

}  // namespace qencom
