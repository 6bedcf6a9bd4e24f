// The host's JSON output, built with nlohmann::json. Text from the line is not always UTF-8:
// its bytes that are not are replaced, so that the output stays JSON a parser takes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qencom::host {

using Json = nlohmann::ordered_json;

// The object on one line, without spaces.
std::string JsonText(const Json& value);

}  // namespace qencom::host
