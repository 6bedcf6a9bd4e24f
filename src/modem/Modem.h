// The Hayes dialogue of one link: the AT exchange (one command out, one reply line in) and the
// operations built on it, on the link's line service. It keeps whether a connection is up and
// hangs it up when the line releases its port.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/Line.h"

namespace qencom {

class Modem : public LinePart {
 public:
  explicit Modem(Line& line) : LinePart(line) {}

  // ---- the AT exchange ----
  ResultCode SendCommand(const char* Text, int32_t Count, bool AddCrLf);
  ResultCode ReadReply(char* Buffer, int32_t Seconds, int32_t Capacity);

  // ---- the operations ----
  ResultCode ModemCheck(const char* Text);
  ResultCode ModemInit(const char* Commands);
  ResultCode ModemDial(const char* DialCommand, int32_t Seconds, const char* Commands);
  ResultCode ModemAnswer(int32_t Seconds);
  void OnHook();

  // A new open starts with no connection up.
  void Opening() override { FOffHook = 0; }
  // The close of a modem link with a connection up hangs it up first.
  void Releasing(bool HangUp) override;

 private:
  // The steps the operations share.
  enum class Rings { Skip, Answer };
  ResultCode SendLine(const char* Text);
  ResultCode CheckWithRetries(const char* Command);
  // A reply line into the link's work buffer, and its text there.
  ResultCode ReadReplyLine(int32_t Seconds);
  std::string_view ReplyText() const;
  // DTR first, then RTS, in both directions.
  void SetModemLines(uint8_t Level);
  // Reads reply lines until one settles the call; a connection leaves the modem off hook.
  ResultCode AwaitCall(int32_t Seconds, Rings RingsSeen);

  friend class testing::LinkProbe;

  // A connection is up: a hang-up is due before the port closes.
  uint8_t FOffHook = 0;
};

}  // namespace qencom
