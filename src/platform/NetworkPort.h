// A serial port reached over the network: a terminal server's port through the Telnet
// com-port option (RFC 2217), whose line settings, line functions, modem lines and purges travel
// with the data, or a raw TCP port, which carries the data alone. Above the seam it is a port
// like any other; its device is a URL (DeviceUrl.h).
#pragma once

#include <string>
#include <vector>

#include "platform/SerialPort.h"

namespace qencom::platform {

// How long a command of the com-port option waits for the server's answer. A server that lets
// it pass has its command noted as unanswered and is not waited for again on that command.
inline constexpr uint32_t kAnswerLimitMs = 1000;

// Connects to the server that device names and, for rfc2217://, negotiates the options, both
// within the device's time limit and until stop holds kStopOpen; nullptr on failure with the
// reason in failure ("cannot connect to 127.0.0.1:3001: Connection refused").
SerialPortRef OpenNetworkPort(const std::string& device, OpenFailure* failure,
                              const OpenStopFlag* stop = nullptr);

// Fuzz and test hook: a network port on a connected stream socket (taken over), negotiating
// for rfc2217 within connectMs (0: only what has arrived already counts).
SerialPortRef OpenNetworkPortOnSocketForTesting(intptr_t socket, bool telnet, uint32_t connectMs);

// What a network port noted about its server since it opened: options refused, settings
// answered otherwise than asked, answers that never came. Empty for any other port.
std::vector<std::string> NetworkPortNotes(SerialPort& port);

}  // namespace qencom::platform
