#include "link/ResultCodes.h"

// The header's limits as text, for the fixed texts below.
#define QENCOM_TEXT_OF(value) #value
#define QENCOM_TEXT(value) QENCOM_TEXT_OF(value)
#define QENCOM_BLOCK_RANGE QENCOM_TEXT(QENCOM_MIN_BLOCK) ".." QENCOM_TEXT(QENCOM_MAX_BLOCK)
#define QENCOM_SLOT_RANGE QENCOM_TEXT(QENCOM_FIRST_SLOT) ".." QENCOM_TEXT(QENCOM_LAST_SLOT)

namespace qencom {
namespace {

struct Meaning {
  int32_t code;
  const char* text;
};

constexpr Meaning kMeanings[] = {
    {kOk, "success"},
    {kAborted, "aborted: the abort flag ended a wait or a send"},
    {kProtocolError,
     "transmission or procedure error: bytes refused, a frame without its end, a disconnect "
     "from the remote station or an answer that does not fit"},
    {kTimeout, "time-out: the remote station or the modem stayed silent for the time limit"},
    {kBlockCheckError, "block check error: the BCC or CRC of received frames did not match"},
    {kNotAllowed,
     "not allowed now: the link is not in a state for this operation, or the block size is not "
     "within " QENCOM_BLOCK_RANGE},
    {kEndOfTransmission, "end of transmission: the remote station ended its transmission"},
    {kTurnedAround,
     "turned around: the remote station answered the end of transmission with "
     "its enquiry"},
    {kPortError, "port error: the port failed, is missing or could not be opened"},
    {kModemError, "the modem answered \"ERROR\""},
    {kModemBusy, "the modem answered \"BUSY\""},
    {kNoCarrier, "no carrier: the modem answered \"NO CARRIER\" or lost the carrier"},
    {kNoDialtone, "the modem answered \"NO DIALTONE\""},
    {kModemSilent, "the modem gave no reply to a command sent three times"},
    {kBadSlot,
     "bad slot: the slot number is outside " QENCOM_SLOT_RANGE ", or the slot has no link object"},
    {kPrefixBlockSize, "prefix record: its block size is not within " QENCOM_BLOCK_RANGE},
    {kPrefixFileId,
     "prefix record: unknown file identifier, or one that does not fit the record's kind"},
    {kPrefixKind, "prefix record: unknown kind, or no record of the asked kind"},
    {kPrefixEmptyFile,
     "prefix record: the requested file is empty, or too large for the record's digits"},
    {kSequenceError,
     "sequence error: a numbered acknowledgement out of sequence; in a prefix exchange, the "
     "requested file does not exist"},
    {kAckRefused,
     "acknowledgement refused: a numbered negative or unexpected first "
     "acknowledgement"},
    {kFileError,
     "file error: a local file or directory cannot be read or written, exists already, or is "
     "too large for the prefix record"},
    {kOneFileOnly,
     "one file only: the destination is not a directory and takes one file; the sender offered "
     "a second, which was refused"},
    {kPrefixBoth, "prefix exchange of kind 'B': files both ways"},
    {kPrefixRequest, "prefix exchange of kind 'R': the remote station requests a file"},
    {kPrefixSend, "prefix exchange of kind 'S': the remote station sends a file"},
    {kRxAck0, "ACK0 received"},
    {kRxAck1, "ACK1 received"},
    {kRxDisconnect, "disconnect (DLE EOT) received"},
    {kRxEndOfTransmission, "end of transmission (EOT EOT) received"},
    {kRxReplyRequest, "reply request (ENQ ENQ) received"},
    {kRxEnquiry, "enquiry received"},
    {kRxEnquiryNumbered, "enquiry received; numbered acknowledgements in force"},
    {kRxDleEnq, "DLE ENQ received"},
};

}  // namespace

const char* ResultText(int32_t Code) {
  for (const Meaning& meaning : kMeanings)
    if (meaning.code == Code) return meaning.text;
  return "unknown result code";
}

}  // namespace qencom
