// Debug output: one line per call, no line end in the text.
#pragma once

#include <string_view>

namespace qencom::platform {

// Written to the system's debug channel where it has one (Windows), and where QENCOM_TRACE says:
// unset nothing more, "-" standard error, else appended to that file.
void DebugOutput(std::string_view line);

}  // namespace qencom::platform
