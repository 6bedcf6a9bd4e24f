// SHA-256, to show that a file arrived as it was sent: the file layer's own.
#pragma once

#include "files/Sha256.h"

namespace qencom::host {
using files::Sha256;
using files::Sha256OfFile;
}  // namespace qencom::host
