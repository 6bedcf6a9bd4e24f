// A serving station: answers requests for its files and receives the files sent to it, one
// prefix exchange after another, until the host ends it.
#include <cerrno>
#include <filesystem>
#include <vector>

#include "files/Calls.h"
#include "files/Printable.h"
#include "files/Receiving.h"
#include "files/Sending.h"

namespace qencom::files {
namespace {

namespace fs = std::filesystem;

// In the order of QenOpen_PrefixRecv's paths.
inline constexpr const char* kServedIds[QENCOM_HOST_FILES] = {
    QENCOM_FILE_ID_1, QENCOM_FILE_ID_2, QENCOM_FILE_ID_3,
    QENCOM_FILE_ID_4, QENCOM_FILE_ID_5, QENCOM_FILE_ID_UPDATE};
inline constexpr char kSelectorRequest[] = "R";
// Where a serving station receives the files sent to it, apart from the files it serves.
inline constexpr char kInboxName[] = "incoming";

// The path with every symbolic link, "." and ".." resolved; empty when it does not resolve.
std::string RealPath(const std::string& path) {
  std::error_code error;
  const fs::path real = fs::canonical(path, error);
  return error ? std::string() : real.string();
}

// Whether the resolved path lies below the resolved directory.
bool Below(const std::string& real, const std::string& directory) {
  const std::string prefix = directory == "/" ? directory : directory + "/";
  return real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0;
}

bool IsDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A serving station's two places: the directory whose files it serves and the inbox, below it,
// that receives the files sent to it, so that no upload replaces or stands in for a served file.
struct ServedPlaces {
  std::string directory;
  std::string realDirectory;
  std::string inbox;
  std::string realInbox;
  bool followSymlinks = false;
};

// The file served for one identifier, resolved, or empty when none is offered: it must be a
// regular file whose real path stays inside the served directory and outside the inbox, unless
// the host lets symbolic links lead anywhere.
std::string OfferedPath(const ServedPlaces& places, const char* id) {
  const std::string real = RealPath(places.directory + "/" + id);
  std::error_code error;
  if (real.empty() || !fs::is_regular_file(real, error)) return {};
  if (places.followSymlinks) return real;
  if (!Below(real, places.realDirectory) || Below(real, places.realInbox)) return {};
  return real;
}

std::vector<std::string> OfferedPaths(const ServedPlaces& places) {
  std::vector<std::string> paths;
  for (const char* id : kServedIds) paths.push_back(OfferedPath(places, id));
  return paths;
}

// The library takes a null path for an identifier that names no file.
const char* PathArgument(const std::string& path) {
  return path.empty() ? nullptr : path.c_str();
}

// The index in kServedIds of the identifier a request names, as the library matched it when it
// answered the request.
std::optional<size_t> ServedIndex(const std::string& id) {
  std::string field = id;
  field.resize(QENCOM_PREFIX_FILE_ID_WIDTH, '\0');
  const int32_t file = qencom_prefix_file(field.data());
  if (file == 0) return std::nullopt;
  return static_cast<size_t>(file - 1);
}

Outcome CheckDirectory(const std::string& directory) {
  if (!IsDirectory(directory))
    return FileFailure(directory + " is not a directory", directory, ENOTDIR);
  std::string error;
  errno = 0;
  if (!platform::MayWriteIn(directory, error)) {
    const int why = errno;
    return FileFailure("cannot write in " + directory + ": " + error, directory, why);
  }
  return std::nullopt;
}

// Makes the inbox when it is missing and checks that it is a directory of its own.
Outcome PrepareServedPlaces(const std::string& directory, bool followSymlinks,
                            ServedPlaces& places) {
  places.directory = directory;
  places.inbox = directory + "/" + kInboxName;
  places.followSymlinks = followSymlinks;
  std::error_code made;
  fs::create_directory(places.inbox, made);
  if (made)
    return FileFailure("cannot make " + places.inbox + ": " + made.message(), places.inbox,
                       made.value());
  places.realDirectory = RealPath(directory);
  places.realInbox = RealPath(places.inbox);
  if (!IsDirectory(places.inbox) || places.realInbox.empty() ||
      !Below(places.realInbox, places.realDirectory))
    return FileFailure(places.inbox + " must be a directory inside " + directory +
                           " to receive the files sent",
                       places.inbox, ENOTDIR);
  std::string error;
  errno = 0;
  if (!platform::MayWriteIn(places.inbox, error)) {
    const int why = errno;
    return FileFailure("cannot write in " + places.inbox + ": " + error, places.inbox, why);
  }
  return std::nullopt;
}

// What one exchange came to: the station listens again, or the host ended it.
enum class Next { kListen, kAborted };

// One prefix exchange on an open link; every way out ends the link with EndAtOnce, so that the
// station listens again at once and leaves no late disconnect on the line for the next remote
// station's bid. The host's abort ends the link as a receiver's.
Next Exchange(const Settings& settings, const ServedPlaces& places, const Destination& inbox,
              Batch& batch) {
  const int32_t port = settings.port;
  const std::string device = DeviceOf(port);
  const auto failed = [&](const Failure& failure) {
    if (failure.result == QEN_ABORTED) return Next::kAborted;
    settings.Note(QENCOM_NOTE_FAILURE, failure.text);
    return Next::kListen;
  };
  Deadline none(port, std::nullopt);
  std::unique_ptr<Arrival> arrival;
  for (;;) {
    const std::vector<std::string> offered = OfferedPaths(places);
    const int32_t result =
        QenOpen_PrefixRecv(port, PathArgument(offered[0]), PathArgument(offered[1]),
                           PathArgument(offered[2]), PathArgument(offered[3]),
                           PathArgument(offered[4]), PathArgument(offered[5]), 0, 0, 0, 0, 0);
    if (arrival && !FollowsLastBlock(result)) {
      if (result == QEN_ABORTED) {
        TakeAbort(settings, none);
        EndAsReceiver(port);
        return Next::kAborted;
      }
      EndAtOnce(port);
      return failed(
          NotKept(*arrival, ResultFailure("a prefix exchange on " + device + " failed", result)));
    }
    if (auto failure = KeepArrival(settings, arrival, batch)) {
      EndAtOnce(port);
      return failed(*failure);
    }
    if (result == QEN_PREFIX_SEND) {
      if (auto failure = ReceiveAnnounced(settings, inbox, none, batch, EndAtOnce, arrival))
        return failed(*failure);
      continue;
    }
    std::string why;
    const auto request = HeldRecord(port, kSelectorRequest, why);
    if (result == QEN_PREFIX_REQUEST) {
      const auto index = request ? ServedIndex(request->fileId) : std::nullopt;
      // The file may have changed between the offer and the request: it is offered again.
      const std::string path = index ? OfferedPath(places, kServedIds[*index]) : std::string();
      if (path.empty() || path != offered[*index]) {
        EndAtOnce(port);
        return failed({QEN_PROTOCOL_ERROR, "a request on " + device + " that cannot be answered: " +
                                               (why.empty() ? "its file changed" : why)});
      }
      Source source{path, kServedIds[*index], request->fileSize};
      if (auto failure = SendBlocks(settings, source, request->blockSize, batch.files, none))
        return failed(*failure);
      ++batch.files;
      QenClose(port);
      return Next::kListen;
    }
    if (result == QEN_END_OF_TRANSMISSION) {
      EndAtOnce(port);
      return Next::kListen;
    }
    if (result == QEN_ABORTED) {
      TakeAbort(settings, none);
      EndAsReceiver(port);
      return Next::kAborted;
    }
    EndAtOnce(port);
    if (request && (result == QEN_PREFIX_EMPTY_FILE || result == QEN_SEQUENCE_ERROR))
      return failed(ResultFailure("refused the request for " + Printable(request->fileId) + " on " +
                                      device + ": no such file is offered, or it is empty",
                                  result));
    return failed(ResultFailure("a prefix exchange on " + device + " failed", result));
  }
}

}  // namespace

Outcome Serve(const Settings& settings, const std::string& directory) {
  if (auto failure = CheckDirectory(directory)) return failure;
  ServedPlaces places;
  if (auto failure = PrepareServedPlaces(directory, settings.followSymlinks, places))
    return failure;
  RemoveLeftovers(places.inbox, settings);
  const Destination inbox{true, places.inbox, true};
  const Failure aborted{QEN_ABORTED, "interrupted"};
  bool announced = false;
  Batch batch;
  for (;;) {
    // A flag left from before the call is cleared by its first open, as by any open.
    if (announced && AbortRequested(settings.port)) return aborted;
    if (auto failure = OpenStation(settings, kRecordBlockSize)) return failure;
    if (!announced) {
      settings.Note(QENCOM_NOTE_WAITING, "serving " + directory + " on " + DeviceOf(settings.port) +
                                             ", receiving into " + places.inbox);
      announced = true;
    }
    if (Exchange(settings, places, inbox, batch) == Next::kAborted) return aborted;
  }
}

}  // namespace qencom::files
