#include "qencom/Station.h"

#include <filesystem>

#include "qencom00.h"

namespace qencom::host {
namespace {

inline constexpr char kDialPrefix[] = "ATDT";
inline constexpr char kPseudoTerminals[] = "/dev/pts/";

// The remote station has ended the link already: close without end sequences or pauses.
void CloseQuietly(int32_t port) {
  QenAbort(port, QEN_ABORTED);
  QenClose(port);
}

Failure ResultFailure(const std::string& what, int32_t result) {
  return {ResultExitCode(result),
          what + " (result " + std::to_string(result) + ": " + qencom_result_text(result) + ")"};
}

}  // namespace

int ResultExitCode(int32_t result) {
  switch (result) {
    case QEN_ABORTED:
      return kExitInterrupted;
    case QEN_PROTOCOL_ERROR:
    case QEN_END_OF_TRANSMISSION:
      return kExitPeerEnded;
    case QEN_TIMEOUT:
      return kExitNoPeer;
    case QEN_PORT_ERROR:
      return kExitPort;
    case QEN_MODEM_ERROR:
    case QEN_MODEM_BUSY:
    case QEN_NO_CARRIER:
    case QEN_NO_DIALTONE:
    case QEN_MODEM_SILENT:
      return kExitModem;
    case QEN_BLOCK_CHECK_ERROR:
    case QEN_PREFIX_BLOCK_SIZE:
    case QEN_PREFIX_FILE_ID:
    case QEN_PREFIX_KIND:
    case QEN_PREFIX_EMPTY_FILE:
    case QEN_SEQUENCE_ERROR:
    case QEN_ACK_REFUSED:
      return kExitProtocol;
    default:
      return kExitFailure;
  }
}

void MapDevice(const LineOptions& line) {
  if (!line.device.empty()) qencom_set_device(line.port, line.device.c_str());
}

std::string DeviceOf(int32_t port) {
  qencom_port_status_t status{};
  if (qencom_port_status(port, &status) != QEN_OK) return "port " + std::to_string(port);
  return status.device;
}

bool IsPseudoTerminal(const std::string& device) {
  std::error_code error;
  const std::string real = std::filesystem::canonical(device, error).string();
  return !error && real.rfind(kPseudoTerminals, 0) == 0;
}

std::optional<Failure> OpenStation(const LineOptions& line, int32_t blockSize) {
  const int32_t opened = QenOpen(line.port, line.rate, blockSize, line.noFlow ? 1 : 0);
  if (opened != QEN_OK)
    return ResultFailure("cannot open port " + std::to_string(line.port), opened);
  qencom_port_status_t status{};
  qencom_port_status(line.port, &status);
  if (status.open != 1) {
    QenPortClose(line.port);
    std::string message = std::string("cannot open ") + status.device;
    message += status.error_text[0] != '\0' ? std::string(": ") + status.error_text
                                            : std::string(": the port could not be set up");
    if (line.device.empty())
      message += " (port " + std::to_string(line.port) + "; set QENCOM_COM" +
                 std::to_string(line.port) + " or give --device)";
    return Failure{kExitPort, message};
  }
  int32_t modem = QEN_OK;
  std::string step;
  const char* init = line.init.empty() ? nullptr : line.init.c_str();
  if (!line.dial.empty()) {
    const std::string command =
        line.dial.rfind("AT", 0) == 0 ? line.dial : std::string(kDialPrefix) + line.dial;
    step = "dialling " + line.dial;
    modem = QenOnline(line.port, command.c_str(), line.modemSeconds, init);
  } else if (init != nullptr) {
    step = "initialising the modem";
    modem = InitModem(line.port, init);
  }
  if (modem == QEN_OK && line.answer) {
    step = "waiting for a call";
    modem = QenConnect(line.port, line.modemSeconds);
  }
  if (modem != QEN_OK) {
    CloseQuietly(line.port);
    if (modem == QEN_ABORTED) return Failure{kExitInterrupted, "interrupted"};
    return ResultFailure(step + " on " + status.device + " failed", modem);
  }
  return std::nullopt;
}

}  // namespace qencom::host
