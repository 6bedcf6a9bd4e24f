// Debug output: one line per call, no line end in the text.
#pragma once

#include <string_view>

namespace qencom::platform {

// Written where QENCOM_TRACE says: unset nothing, "-" standard error, else appended to that file.
void DebugOutput(std::string_view line);

}  // namespace qencom::platform
