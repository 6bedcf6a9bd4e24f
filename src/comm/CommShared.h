// What the port component's files share: the purges of each side, the read-ahead's size, the
// turn of its polling waits, the line's character time, and the failure texts of the transmit
// and receive paths.
#pragma once

#include <cstdint>

#include "platform/SerialPort.h"

namespace qencom::comm {

inline constexpr uint32_t kPurgeOutput = platform::kPurgeTxAbort | platform::kPurgeTxClear;
inline constexpr uint32_t kPurgeInput = platform::kPurgeRxAbort | platform::kPurgeRxClear;
// A whole frame of the largest block in one or two reads.
inline constexpr int32_t kReadAheadSize = 4096;
inline constexpr uint32_t kWaitTurnMs = 1;
inline constexpr int32_t kBitsPerCharacter = 10;
inline constexpr int64_t kUsPerSecond = 1000000;
inline constexpr int64_t kUsPerMs = 1000;

// Failure messages of the transmit and receive paths.
inline constexpr const char* kMsgNotOpen = "ポートはオープンされていません";
inline constexpr const char* kMsgTransFailed = "データを送信できませんでした";
inline constexpr const char* kMsgReceiveFailed = "データを受信できませんでした";
inline constexpr const char* kMsgReceiveBusy = "受信処理の実行中です";

}  // namespace qencom::comm
