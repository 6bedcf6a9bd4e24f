// A port's device given as a network address instead of a path: "rfc2217://host:port" for a
// terminal server that speaks the Telnet com-port option, "socket://host:port" for a raw TCP
// port, each with options after "?", joined by "&": "timeout=S", the seconds that the
// connection and its negotiation may take, and "keepalive=S", how soon a vanished server is
// noticed. The host is a name, an IPv4 address or an IPv6 address in brackets ("[::1]").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qencom::platform {

enum class NetworkScheme { kRfc2217, kRaw };

// Seconds a connection may take unless the device says otherwise.
inline constexpr uint32_t kDefaultConnectMs = 5000;
// How soon a server that vanished without a word (its machine off, the network cut) is noticed
// unless the device says otherwise: TCP's keepalive probes a quiet connection and gives up on
// unanswered data within this time.
inline constexpr uint32_t kDefaultKeepaliveMs = 60000;
inline constexpr uint32_t kMinKeepaliveMs = 3000;

struct DeviceUrl {
  NetworkScheme scheme = NetworkScheme::kRaw;
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
  uint32_t connectMs = kDefaultConnectMs;
  uint32_t keepaliveMs = kDefaultKeepaliveMs;
};

// True when device names a network port (by its scheme), whether or not the rest is valid.
bool IsNetworkDevice(std::string_view device);

// The parts of a network device; nullopt when it is malformed, with the reason in error.
std::optional<DeviceUrl> ParseDeviceUrl(std::string_view device, std::string& error);

// "host:port", the IPv6 address in brackets: how the messages name the far end.
std::string EndpointText(const DeviceUrl& url);

}  // namespace qencom::platform
