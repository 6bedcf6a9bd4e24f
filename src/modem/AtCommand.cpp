// The AT dialogue's two primitives: one command out, one reply line in.
#include <cstring>
#include <limits>

#include "modem/Modem.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "protocol/ControlSequences.h"

namespace qencom {

namespace {

// The reply line being read into a caller's buffer of Capacity bytes, NUL included. Characters
// that do not fit are dropped, but still count towards the line, so that the rest of an
// overlong line is consumed up to its line end instead of turning into further lines.
class ReplyLine {
 public:
  ReplyLine(char* buffer, int32_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Append(uint8_t ch) {
    if (stored_ + 1 < capacity_) {
      buffer_[stored_++] = static_cast<char>(ch);
      buffer_[stored_] = '\0';
    } else if (stored_ == 0) {
      buffer_[0] = '\0';  // a buffer with room for the terminator only
    }
    ++length_;
  }
  bool Empty() const { return length_ == 0; }

 private:
  char* buffer_;
  int32_t capacity_;
  int32_t stored_ = 0;
  int64_t length_ = 0;
};

bool IsLineEnd(uint8_t ch) {
  return ch == CR || ch == LF;
}

}  // namespace

ResultCode Modem::SendCommand(const char* Text, int32_t Count, bool AddCrLf) {
  TCommX* comm = line_.Comm();
  if (Text == nullptr || !comm) return kPortError;
  if (Count < 1) {
    const size_t length = std::strlen(Text);
    Count = length > static_cast<size_t>(std::numeric_limits<int32_t>::max())
                ? std::numeric_limits<int32_t>::max()
                : static_cast<int32_t>(length);
  }
  // A reply still waiting belongs to an earlier command; the caller reads this one's.
  line_.PurgeBoth();
  if (!comm->TransData(Text, Count).Ok()) return kProtocolError;
  if (AddCrLf) {
    comm->TransChar(CR);
    comm->TransChar(LF);
  }
  return kOk;
}

ResultCode Modem::ReadReply(char* Buffer, int32_t Seconds, int32_t Capacity) {
  if (Buffer == nullptr || Capacity < 1) return kPortError;
  ReplyLine line(Buffer, Capacity);
  for (;;) {
    // Messages run once the read-ahead has run dry, not for every character of it.
    if (!line_.InputReadAhead()) {
      platform::ProcessMessages();
      platform::SleepMs(0);
      // Each silence gets the whole limit: the timer is re-armed whenever the queue is empty.
      const ResultCode waited = line_.WaitForInput(Seconds, SilenceClock::ReplyTimer);
      if (waited != kOk) return waited;
    }
    if (line_.AbortRequested()) return kAborted;
    uint8_t ch = 0;
    const CommResult got = line_.Comm()->ReceiveByte(ch);
    if (!got.Ok()) return kProtocolError;
    if (got.Bytes() < 1) return kTimeout;
    if (IsLineEnd(ch)) {
      // The LF of a CR LF stays queued and is skipped here by the next call.
      if (!line.Empty()) return kOk;
      continue;
    }
    line.Append(ch);
  }
}

}  // namespace qencom
