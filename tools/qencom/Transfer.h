// Files over a link: each file opens with its prefix record (kind 'S', "FILE1", the block size,
// the exact byte count and the name), then its blocks follow at the record's block size; the
// next record follows the last block, and the sender's end of transmission ends the batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qencom/Exit.h"
#include "qencom/Record.h"
#include "qencom/Report.h"
#include "qencom/Station.h"

namespace qencom::host {

// Sends the files in one batch; returns the exit code (the summary is printed).
int SendFiles(const LineOptions& line, const std::vector<std::string>& files, Reporter& report);

// Receives a batch into destination: an existing directory (files keep their announced names,
// made safe) or a file name (exactly one file). Returns the exit code.
int ReceiveFiles(const LineOptions& line, const std::string& destination, Reporter& report);

// Makes sure that a destination a receiver is given means what the user meant: a missing one
// is made as a directory when makeDirectory, refused when it names a directory (a trailing
// '/', or the directory above it is missing too), and else taken as the name of the one file
// to receive, which a note says.
std::optional<Failure> PrepareDestination(const std::string& destination, bool makeDirectory,
                                          Reporter& report);

// Asks the remote station (a "qencom serve") for the file with identifier fileId (FILE1..FILE5
// or UPDATE) and receives it into destination. Returns the exit code.
int RequestFile(const LineOptions& line, const std::string& fileId, const std::string& destination,
                Reporter& report);

// Answers prefix exchanges on the port until interrupted: requests for FILE1..FILE5 and UPDATE
// are answered with the files of those names in directory, files sent are received into its
// folder "incoming" (made when missing), where a name that exists gets a distinct one unless
// the line's overwrite is set. A served name whose real path leaves directory or leads into
// "incoming" is refused unless followSymlinks. Returns the exit code.
int Serve(const LineOptions& line, const std::string& directory, bool followSymlinks,
          Reporter& report);

}  // namespace qencom::host
