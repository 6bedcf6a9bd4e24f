// Sending a batch, receiving one, and asking a serving station for a file.
#include "files/Calls.h"

#include <cstring>

#include "files/Printable.h"
#include "files/Receiving.h"
#include "files/Record.h"
#include "files/Sending.h"

namespace qencom::files {
namespace {

// The failure of a prefix exchange that gave neither a record nor the end of the batch.
Failure ExchangeFailure(const Settings& settings, int32_t result, Deadline& deadline) {
  const int32_t port = settings.port;
  const std::string device = DeviceOf(port);
  if (result == QEN_ABORTED) {
    TakeAbort(settings, deadline);
    const std::string remark = PortRemark(port);
    EndAsReceiver(port);
    return AbortFailure("sender on " + device + remark, deadline);
  }
  EndAsReceiver(port);
  if (result == QEN_PREFIX_REQUEST || result == QEN_PREFIX_BOTH || result == QEN_SEQUENCE_ERROR)
    return ResultFailure(
        "the remote station on " + device + " asked for a file; \"qencom serve\" answers requests",
        result);
  return ResultFailure("the prefix exchange on " + device + " failed", result);
}

// The answer record of a serving station to a request, and its end of transmission before it.
Outcome AwaitAnswer(const Settings& settings, const std::string& fileId, Deadline& deadline,
                    FileRecord& answer) {
  const int32_t port = settings.port;
  const std::string device = DeviceOf(port);
  // The end of transmission with the turn-around: the station answers with its enquiry, which
  // the close accepts, and its answer record follows.
  const int32_t turned = QenClose_Private00(port, 1);
  if (turned == QEN_ABORTED) {
    TakeAbort(settings, deadline);
    CloseQuietly(port);
    return AbortFailure("answer from " + device, deadline);
  }
  if (turned != QEN_TURNED_AROUND)
    return Failure{QEN_PROTOCOL_ERROR, "the station on " + device + " refused the request for " +
                                           fileId + " (no such file, or it is empty)"};
  RecordBytes bytes{};
  const int32_t result = QenRecv(port, bytes.data());
  if (result != QEN_OK) {
    EndAsReceiver(port);
    return ResultFailure("receiving the answer to the request failed", result);
  }
  RecordFields fields;
  std::memcpy(&fields, bytes.data(), sizeof fields);
  std::string why;
  auto record = ParseRecord(fields, why);
  if (!record || record->kind != kKindSend) {
    EndAsReceiver(port);
    return Failure{QEN_PREFIX_KIND, "the answer record cannot be used: " +
                                        (why.empty() ? "its kind is not 'S'" : why)};
  }
  if (record->blockSize != settings.block) {
    EndAsReceiver(port);
    return Failure{QEN_PREFIX_BLOCK_SIZE, "the answer uses blocks of " +
                                              std::to_string(record->blockSize) + " bytes, not " +
                                              std::to_string(settings.block) + " as asked"};
  }
  answer = *record;
  answer.name = fileId;
  return std::nullopt;
}

}  // namespace

Outcome SendFiles(const Settings& settings, const std::vector<std::string>& given, size_t most) {
  std::vector<std::string> paths;
  if (auto failure = ExpandDirectories(given, most, paths)) return failure;
  std::vector<Source> sources(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    if (auto failure = CheckSource(paths[i], settings.block, sources[i])) return failure;
  const std::vector<std::string> names = NamesForBatch(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    sources[i].name = names[i];
    if (names[i] != BaseName(paths[i]))
      settings.Note(QENCOM_NOTE_NAME,
                    Printable(paths[i]) + " is sent as \"" + Printable(names[i]) + "\"");
  }
  const int32_t port = settings.port;
  Deadline deadline(port, settings.timeout);
  if (auto failure = OpenWithin(settings, kRecordBlockSize, deadline, "receiver answered"))
    return failure;
  settings.Note(QENCOM_NOTE_WAITING, "waiting for a receiver on " + DeviceOf(port));
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    FileRecord record;
    record.blockSize = settings.block;
    record.fileSize = source.size;
    record.blockCount = BlocksFor(source.size, settings.block);
    record.name = source.name;
    const std::string announced = "record of " + Printable(source.name) + ": " +
                                  std::to_string(source.size) + " bytes, " +
                                  std::to_string(record.blockCount) + " blocks of " +
                                  std::to_string(settings.block);
    settings.Trace(i == 0 ? "bidding for the line; then the " + announced : announced);
    if (auto failure = SendRecord(settings, BuildRecord(record), i == 0, deadline)) return failure;
    settings.Trace("record of " + Printable(source.name) + " acknowledged");
    if (auto failure =
            SendBlocks(settings, source, settings.block, static_cast<int32_t>(i), deadline))
      return failure;
  }
  deadline.Disarm();
  settings.Trace("end of transmission (EOT EOT): the receiver's disconnect comes after its 1 s, "
                 "then ours and 1 s before the lines drop");
  const int32_t closed = QenClose(port);
  settings.Trace("closed: " + ResultWords(closed));
  if (closed == QEN_ABORTED) return Failure{QEN_ABORTED, "interrupted"};
  if (closed != QEN_OK) return ResultFailure("ending the transfer failed", closed);
  return std::nullopt;
}

Outcome ReceiveFiles(const Settings& settings, const std::string& path) {
  Destination destination;
  const int32_t port = settings.port;
  Deadline deadline(port, settings.timeout);
  if (auto failure = PrepareReceiving(settings, path, destination, deadline, "sender"))
    return failure;
  settings.Note(QENCOM_NOTE_WAITING, "waiting for a sender on " + DeviceOf(port));
  Batch batch;
  std::unique_ptr<Arrival> arrival;
  for (;;) {
    const int32_t result = QenOpen_PrefixRecv(port, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, 0, 0, 0, 0, 0);
    settings.Trace((batch.files == 0 && !arrival ? "bid answered; prefix exchange: "
                                                 : "prefix exchange: ") +
                   ResultWords(result));
    if (arrival && !FollowsLastBlock(result))
      return NotKept(*arrival, ExchangeFailure(settings, result, deadline));
    if (auto failure = KeepArrival(settings, arrival, batch)) {
      EndAsReceiver(port);
      return failure;
    }
    if (result == QEN_END_OF_TRANSMISSION && batch.files > 0) break;
    if (result != QEN_PREFIX_SEND) return ExchangeFailure(settings, result, deadline);
    deadline.StopTimer();
    if (auto failure =
            ReceiveAnnounced(settings, destination, deadline, batch, EndAsReceiver, arrival))
      return failure;
  }
  deadline.Disarm();
  settings.Trace("end of the batch: closing with the disconnect twice after 1 s, once more 1 s "
                 "later, and 1 s before the port closes");
  settings.Trace("closed: " + ResultWords(QenClose(port)));
  return std::nullopt;
}

Outcome RequestFile(const Settings& settings, const std::string& fileId, const std::string& path) {
  Destination destination;
  const int32_t port = settings.port;
  Deadline deadline(port, settings.timeout);
  if (auto failure = PrepareReceiving(settings, path, destination, deadline, "answer"))
    return failure;
  settings.Note(QENCOM_NOTE_WAITING, "asking for " + fileId + " on " + DeviceOf(port));
  FileRecord request;
  request.kind = kKindRequest;
  request.fileId = fileId;
  request.blockSize = settings.block;
  if (auto failure = SendRecord(settings, BuildRecord(request), true, deadline)) return failure;
  FileRecord answer;
  if (auto failure = AwaitAnswer(settings, fileId, deadline, answer)) return failure;
  return ReceiveRequested(settings, destination, answer, deadline);
}

}  // namespace qencom::files
