// The network port's open: the connection within the device's time limit (NetSystem.h), and
// for RFC 2217 the options agreed before the port is used.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/NetworkStream.h"

namespace qencom::platform {
namespace network {
namespace {

constexpr uint8_t kNegotiated[] = {tn::kOptionBinary, tn::kOptionSuppressGoAhead,
                                   tn::kOptionComPort};

OpenFailure FailureOf(int error, const std::string& text) {
  return {error, text};
}

}  // namespace

OpenFailure StoppedFailure(const std::string& endpoint) {
  return FailureOf(ECANCELED,
                   "the connection to " + endpoint + " was broken off before it was set up");
}

bool Stopped(const OpenStopFlag* stop) {
  return stop != nullptr && stop->load() == kStopOpen;
}

SerialPortRef NetworkStream::Open(const std::string& device, OpenFailure* failure,
                                const OpenStopFlag* stop) {
  OpenFailure reason;
  auto fail = [&](OpenFailure why) -> SerialPortRef {
    if (failure) *failure = std::move(why);
    return nullptr;
  };
  std::string error;
  auto url = ParseDeviceUrl(device, error);
  if (!url) return fail(FailureOf(EINVAL, "bad network device " + device + ": " + error));
  // The device's time limit covers the connection and the negotiation together.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(url->connectMs);
  const NetHandle socket = Connect(*url, deadline, stop, reason);
  if (socket == kNoNetHandle) return fail(reason);
  return OnSocket(*url, socket, deadline, stop, failure);
}

NetworkStream::NetworkStream(DeviceUrl url, NetHandle socket, const NetHandle (&wakes)[4])
    : url_(std::move(url)),
      endpoint_(EndpointText(url_)),
      socket_(socket),
      readerWake_(wakes[0]),
      writeWake_(wakes[1]),
      arrivals_(wakes[2]),
      lineWake_(wakes[3]) {
  settings_.baudRate = kDefaultRate;
  settings_.flags =
      kFlagBinary | DtrControlFlags(kLineControlEnable) | RtsControlFlags(kLineControlEnable);
}

SerialPortRef NetworkStream::OnSocket(const DeviceUrl& url, NetHandle socket,
                                      SteadyClock::time_point deadline, const OpenStopFlag* stop,
                                      OpenFailure* failure) {
  NetHandle wakes[4];
  for (NetHandle& wake : wakes) wake = MakeWake();
  if (std::any_of(std::begin(wakes), std::end(wakes),
                  [](NetHandle wake) { return wake == kNoNetHandle; })) {
    const int code = errno;
    for (NetHandle wake : wakes)
      if (wake != kNoNetHandle) CloseWake(wake);
    CloseSocket(socket);
    if (failure) *failure = FailureOf(code, NetErrorText(code));
    return nullptr;
  }
  auto owned = std::make_unique<NetworkStream>(url, socket, wakes);
  NetworkStream& stream = *owned;
  // The engine comes first: the reader that Start runs reports to it.
  auto port = std::make_shared<PortEngine>(std::move(owned));
  OpenFailure reason;
  if (!stream.Start(deadline, stop, &reason)) {
    port->Close();
    if (failure) *failure = std::move(reason);
    return nullptr;
  }
  return port;
}

// The negotiation is done when none of our requests waits for its answer.
bool NetworkStream::SettledLocked() const {
  if (gone_) return true;
  for (uint8_t option : kNegotiated)
    if (options_[option].us.state == OptionState::kWantYes ||
        options_[option].him.state == OptionState::kWantYes)
      return false;
  return true;
}

// What the server left unanswered counts as refused: it does not use the option.
void NetworkStream::EndNegotiationLocked() {
  for (uint8_t option : kNegotiated) {
    OptionPair& pair = options_[option];
    if (pair.us.state == OptionState::kWantYes || pair.him.state == OptionState::kWantYes)
      NoteLocked("no answer to the negotiation of option " + std::to_string(option));
    for (OptionSide* side : {&pair.us, &pair.him})
      if (side->state == OptionState::kWantYes) side->state = OptionState::kNo;
  }
  UpdateNvtLocked();
  comPort_ = options_[tn::kOptionComPort].us.state == OptionState::kYes;
  if (!comPort_)
    NoteLocked("the server does not take the com-port option: line settings and modem lines "
               "are not carried");
}

bool NetworkStream::Start(SteadyClock::time_point deadline, const OpenStopFlag* stop,
                          OpenFailure* failure) {
  // Our requests are pending before the reader runs: ser2net greets with its own offers at
  // once, and an offer taken before them would be agreed and then asked for again, which a
  // server does not answer for an option already on.
  if (Telnet()) {
    Bytes wire;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint8_t option : {tn::kOptionBinary, tn::kOptionSuppressGoAhead}) {
        tn::AppendOption(wire, tn::kWill, option);
        tn::AppendOption(wire, tn::kDo, option);
        options_[option].us.state = options_[option].him.state = OptionState::kWantYes;
      }
      tn::AppendOption(wire, tn::kWill, tn::kOptionComPort);
      options_[tn::kOptionComPort].us.state = OptionState::kWantYes;
    }
    Send(wire);
  }
  // A worker of the library's own kind: the close waits for its end, not for its thread's exit,
  // which on Windows would wait for the loader lock that an unload holds.
  reader_ = NativeThread::Start([this] { ReaderLoop(); });
  if (!reader_) {
    if (failure) *failure = FailureOf(EAGAIN, "no reader thread for " + endpoint_);
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (Telnet()) {
    // Until the negotiation is done the connection cannot carry a byte correctly, and a
    // server that takes many connections at once answers late: it may take as long as the
    // connection may.
    const auto settled = [this] { return SettledLocked(); };
    while (!settled() && !Stopped(stop) && SteadyClock::now() < deadline)
      changed_.wait_until(
          lock, std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(kStopLookMs)),
          settled);
    if (!telnetSeen_)
      remark_ = "no Telnet answer from " + endpoint_ + ": is it a raw TCP port (socket://" +
                endpoint_ + ")?";
    if (!settled() && Stopped(stop)) {
      if (failure)
        *failure = telnetSeen_ ? StoppedFailure(endpoint_) : FailureOf(ECANCELED, remark_);
      return false;
    }
    EndNegotiationLocked();
  }
  if (gone_) {
    if (failure) *failure = FailureOf(ECONNRESET, lostText_);
    return false;
  }
  if (CarriesSettingsLocked()) {
    Bytes wire;
    const uint8_t lineMask = cp::kLineOverrun | cp::kLineParity | cp::kLineFraming | cp::kLineBreak;
    Ask(Question::kLineStateMask, cp::kSetLineStateMask, {lineMask}, wire);
    Ask(Question::kModemStateMask, cp::kSetModemStateMask, {cp::kModemAll}, wire);
    lock.unlock();
    Send(wire);
  }
  return true;
}

}  // namespace network

SerialPortRef OpenNetworkPort(const std::string& device, OpenFailure* failure,
                              const OpenStopFlag* stop) {
  return network::NetworkStream::Open(device, failure, stop);
}

SerialPortRef OpenNetworkPortOnSocketForTesting(intptr_t socket, bool telnet, uint32_t connectMs) {
  DeviceUrl url;
  url.scheme = telnet ? NetworkScheme::kRfc2217 : NetworkScheme::kRaw;
  url.host = "socket";
  url.connectMs = connectMs;
  return network::NetworkStream::OnSocket(
      url, socket, SteadyClock::now() + std::chrono::milliseconds(connectMs), nullptr, nullptr);
}

std::vector<std::string> NetworkPortNotes(SerialPort& port) {
  auto* engine = dynamic_cast<PortEngine*>(&port);
  return engine ? engine->Stream().Notes() : std::vector<std::string>{};
}

}  // namespace qencom::platform
