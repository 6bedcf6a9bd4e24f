// The file layer's four calls, as the exports run them once the arguments are checked. Each
// returns its failure, if any; the link is ended before they return.
#pragma once

#include <string>
#include <vector>

#include "files/Station.h"

namespace qencom::files {

// A directory among paths stands for its files; at most most files in all.
Outcome SendFiles(const Settings& settings, const std::vector<std::string>& paths, size_t most);
Outcome ReceiveFiles(const Settings& settings, const std::string& destination);
Outcome RequestFile(const Settings& settings, const std::string& fileId,
                    const std::string& destination);
// Ends only on a failure to start or on the host's abort (QEN_ABORTED).
Outcome Serve(const Settings& settings, const std::string& directory);

}  // namespace qencom::files
