// The one table of result codes, shared by every operation of the link object.
#pragma once

#include <cstdint>

#include "qencom00.h"

namespace qencom {

enum ResultCode : int32_t {
  kOk = QEN_OK,
  kAborted = QEN_ABORTED,
  kProtocolError = QEN_PROTOCOL_ERROR,
  kTimeout = QEN_TIMEOUT,
  kBlockCheckError = QEN_BLOCK_CHECK_ERROR,
  kNotAllowed = QEN_NOT_ALLOWED,
  kEndOfTransmission = QEN_END_OF_TRANSMISSION,
  kTurnedAround = QEN_TURNED_AROUND,
  kPortError = QEN_PORT_ERROR,
  kModemError = QEN_MODEM_ERROR,
  kModemBusy = QEN_MODEM_BUSY,
  kNoCarrier = QEN_NO_CARRIER,
  kNoDialtone = QEN_NO_DIALTONE,
  kModemSilent = QEN_MODEM_SILENT,
  kBadSlot = QEN_BAD_SLOT,
  kPrefixBlockSize = QEN_PREFIX_BLOCK_SIZE,
  kPrefixFileId = QEN_PREFIX_FILE_ID,
  kPrefixKind = QEN_PREFIX_KIND,
  kPrefixEmptyFile = QEN_PREFIX_EMPTY_FILE,
  kSequenceError = QEN_SEQUENCE_ERROR,
  kAckRefused = QEN_ACK_REFUSED,
  kFileError = QEN_FILE_ERROR,
  kOneFileOnly = QEN_ONE_FILE_ONLY,
  kPrefixBoth = QEN_PREFIX_BOTH,
  kPrefixRequest = QEN_PREFIX_REQUEST,
  kPrefixSend = QEN_PREFIX_SEND,
  kRxAck0 = QEN_RX_ACK0,
  kRxAck1 = QEN_RX_ACK1,
  kRxDisconnect = QEN_RX_DISCONNECT,
  kRxEndOfTransmission = QEN_RX_EOT,
  kRxReplyRequest = QEN_RX_REPLY_REQUEST,
  kRxEnquiry = QEN_RX_ENQUIRY,
  kRxEnquiryNumbered = QEN_RX_ENQUIRY_NUMBERED,
  kRxDleEnq = QEN_RX_DLE_ENQ,
};

// The meaning of a result code as a fixed text; "unknown result code" for any other number.
const char* ResultText(int32_t Code);

}  // namespace qencom
