// The receiving side of the file layer: where an announced file goes, its blocks into a
// temporary file beside its final name, and the rename that puts it in place.
#pragma once

#include <memory>
#include <string>

#include "files/Record.h"
#include "files/Station.h"
#include "platform/LocalFiles.h"

namespace qencom::files {

struct Destination {
  bool directory = false;
  std::string path;
  // A name that exists already gets a distinct one instead of failing (without overwrite).
  bool distinctNames = false;
  std::string Folder() const;
};

// How a receiving station ends the link when a file fails.
using EndLink = void (*)(int32_t port);

// What the files of one call have come to: how many, for the progress and the one-file check.
struct Batch {
  int32_t files = 0;
};

// Checks where the files go, proving the directory writable with a first temporary file
// before anything is waited for, removes a dead receiver's leftovers, and opens the station
// within the time limit, awaiting waitingFor.
Outcome PrepareReceiving(const Settings& settings, const std::string& path,
                         Destination& destination, const Deadline& deadline,
                         const std::string& waitingFor);

// Removes the temporary files in directory that a receiver of this user left when it died
// (killed, say, so that it could not remove them): only regular files whose name is exactly
// of the layer's pattern, and only when the process the name gives no longer runs.
void RemoveLeftovers(const std::string& directory, const Settings& settings);

// The record held of kind selector ("S", or "R" for a request), read; nothing, with the
// reason, when there is none or it cannot be used.
std::optional<FileRecord> HeldRecord(int32_t port, const char* selector, std::string& why);

// A file whose blocks have all arrived: in its temporary file, under the final name it has
// taken, kept only once what follows its last block shows that its blocks were the announced
// ones (a sender that took an old acknowledgement for a new one sends a block twice, or skips
// one, and only the record or end after the last block tells).
struct Arrival {
  std::string name;  // as announced
  std::string final;
  std::unique_ptr<platform::PartFile> temp;
  std::unique_ptr<Progress> progress;
  std::string digest;
};

// One announced file: where it goes, its blocks, its final name taken. On failure the link has
// been ended; otherwise arrival holds the file.
Outcome ReceiveAnnounced(const Settings& settings, const Destination& destination,
                         Deadline& deadline, Batch& batch, EndLink end,
                         std::unique_ptr<Arrival>& arrival);

// Whether the result of the prefix exchange after a file's last block shows that the blocks
// ended there: a record, or the end of the batch.
bool FollowsLastBlock(int32_t exchange);

// An arrival dropped because why ended the exchange after it.
Failure NotKept(const Arrival& arrival, const Failure& why);

// Puts an arrival, if any, under its final name and tells the host; the link is left as it is.
Outcome KeepArrival(const Settings& settings, std::unique_ptr<Arrival>& arrival, Batch& batch);

// A file requested of a serving station, announced by its answer record: its blocks, the end
// of transmission, its final name. On failure the link has been ended.
Outcome ReceiveRequested(const Settings& settings, const Destination& destination,
                         const FileRecord& record, Deadline& deadline);

}  // namespace qencom::files
