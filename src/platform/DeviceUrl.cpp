#include "platform/DeviceUrl.h"

#include <cctype>

namespace qencom::platform {
namespace {

constexpr std::string_view kRfc2217Prefix = "rfc2217://";
constexpr std::string_view kRawPrefix = "socket://";
constexpr std::string_view kTimeoutKey = "timeout=";
constexpr std::string_view kKeepaliveKey = "keepalive=";
constexpr char kOptionSeparator = '&';
constexpr uint32_t kMaxPort = 65535;
// An hour: beyond it a "time limit" is a typing error rather than a wish.
constexpr uint64_t kMaxConnectMs = 3600 * 1000;
constexpr uint64_t kMsPerSecond = 1000;
constexpr int kMaxFractionDigits = 3;
constexpr size_t kMaxHostLength = 253;  // the longest DNS name

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Letters, digits, dots, hyphens and underscores: names and IPv4 addresses.
bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool IsIpv6Character(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > kMaxPort) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Seconds as a decimal number with up to three places ("2", "0.5").
std::optional<uint32_t> ParseSeconds(std::string_view text) {
  uint64_t whole = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    if (whole > kMaxConnectMs) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  uint64_t ms = whole * kMsPerSecond;
  if (i < text.size()) {
    if (text[i] != '.') return std::nullopt;
    uint64_t scale = kMsPerSecond;
    int digits = 0;
    for (++i; i < text.size(); ++i, ++digits) {
      if (!IsDigit(text[i]) || digits == kMaxFractionDigits) return std::nullopt;
      scale /= 10;
      ms += static_cast<uint64_t>(text[i] - '0') * scale;
    }
    if (digits == 0) return std::nullopt;
  }
  if (ms == 0 || ms > kMaxConnectMs) return std::nullopt;
  return static_cast<uint32_t>(ms);
}

std::optional<DeviceUrl> Fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return std::nullopt;
}

}  // namespace

bool IsNetworkDevice(std::string_view device) {
  return StartsWith(device, kRfc2217Prefix) || StartsWith(device, kRawPrefix);
}

std::optional<DeviceUrl> ParseDeviceUrl(std::string_view device, std::string& error) {
  DeviceUrl url;
  std::string_view rest;
  if (StartsWith(device, kRfc2217Prefix)) {
    url.scheme = NetworkScheme::kRfc2217;
    rest = device.substr(kRfc2217Prefix.size());
  } else if (StartsWith(device, kRawPrefix)) {
    url.scheme = NetworkScheme::kRaw;
    rest = device.substr(kRawPrefix.size());
  } else {
    return Fail(error, "not a network device: it starts with rfc2217:// or socket://");
  }

  const size_t query = rest.find('?');
  const std::string_view address = rest.substr(0, query);
  size_t portAt;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail(error, "an IPv6 address without its ']'");
    const std::string_view host = address.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return Fail(error, "brackets hold an IPv6 address");
    for (char c : host)
      if (!IsIpv6Character(c)) return Fail(error, "a bad character in the IPv6 address");
    url.host = std::string(host);
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return Fail(error, "no port after the address (host:port)");
    portAt = close + 2;
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(error, "no port after the host (host:port)");
    const std::string_view host = address.substr(0, colon);
    if (host.empty()) return Fail(error, "no host before the port (host:port)");
    if (host.size() > kMaxHostLength) return Fail(error, "the host name is too long");
    for (char c : host)
      if (!IsNameCharacter(c))
        return Fail(error, c == ':' ? "an IPv6 address goes in brackets ([::1]:port)"
                                    : "a bad character in the host name");
    url.host = std::string(host);
    portAt = colon + 1;
  }
  const auto port = ParsePort(address.substr(portAt));
  if (!port) return Fail(error, "the port is a number 1..65535");
  url.port = *port;

  std::string_view options =
      query == std::string_view::npos ? std::string_view() : rest.substr(query + 1);
  while (query != std::string_view::npos) {
    const size_t end = options.find(kOptionSeparator);
    const std::string_view option = options.substr(0, end);
    if (StartsWith(option, kTimeoutKey)) {
      const auto ms = ParseSeconds(option.substr(kTimeoutKey.size()));
      if (!ms) return Fail(error, "timeout is a number of seconds above 0, up to 3600");
      url.connectMs = *ms;
    } else if (StartsWith(option, kKeepaliveKey)) {
      const auto ms = ParseSeconds(option.substr(kKeepaliveKey.size()));
      if (!ms || *ms < kMinKeepaliveMs)
        return Fail(error, "keepalive is a number of seconds from 3 up to 3600");
      url.keepaliveMs = *ms;
    } else {
      return Fail(error, "the options are ?timeout=SECONDS and keepalive=SECONDS, joined by &");
    }
    if (end == std::string_view::npos) break;
    options = options.substr(end + 1);
  }
  return url;
}

std::string EndpointText(const DeviceUrl& url) {
  const bool ipv6 = url.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

}  // namespace qencom::platform
