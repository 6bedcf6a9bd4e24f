// Text from the line as a message shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qencom::files {

// Text from the line (a name, a field of a record) as a message shows it: printable UTF-8 kept,
// a backslash doubled, and every other byte, such as control characters, ESC, C1 controls,
// the bidirectional overrides and bytes that are no UTF-8, written as \xNN, so that a remote
// station can neither move the terminal's cursor, ring it, recolour it nor hide a part of the
// message.
std::string Printable(const std::string& text);

// Two lower-case hex digits a byte, no separator.
std::string HexDigits(const uint8_t* bytes, size_t count);

}  // namespace qencom::files
