#include "qencom/Json.h"

namespace qencom::host {

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qencom::host
