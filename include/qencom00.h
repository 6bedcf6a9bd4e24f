/*
 * QENCOM00: serial block-transfer library.
 *
 * A host exchanges data over serial lines (a direct cable or a Hayes modem line) with a remote
 * station that runs the same half-duplex block procedure. Up to 256 links run side by side; each
 * is addressed by its port slot number 1..256, which is also the number of the serial port it
 * opens.
 *
 * Result codes: every function with an int32_t result returns one of the QEN_* codes below;
 * QEN_OK (0) is success, QEN_BAD_SLOT a slot out of 1..256 or a slot without a link object.
 *
 * Threading: every function runs its whole operation on the calling thread and blocks until it
 * ends. A link must be driven from the thread that created its link object (the thread of its
 * QenOpen, or of the QenClose / QenClose_Private00 / QenPortClose that first created it). A call
 * on the slot from any other thread is refused at once and touches nothing: it returns
 * QEN_NOT_ALLOWED, the port functions return 0 or do nothing. Once that thread has ended, the
 * next QenOpen, QenClose, QenClose_Private00 or QenPortClose of another thread takes the slot
 * over: the old link object is destroyed (its port closed) and a new one made. While a
 * function waits, it lets that thread's pending messages run: the link's timers, the port's
 * notifications, and callbacks posted with qencom_post(). QenGetPutAbort(slot, 1) may be called
 * from any thread, or from such a callback, to end the running wait with QEN_ABORTED.
 *
 * Ending a transfer on a signal (SIGINT, SIGTERM): QenGetPutAbort takes the lock of the slot
 * table, so it is not async-signal-safe and must not be called from a signal handler. Block
 * the signals and take them on a thread of the host's own (sigwait), or have the handler write
 * to a pipe that such a thread reads, and call QenGetPutAbort(slot, 1) from that thread. QenOpen
 * clears the flag, so that thread repeats the call until the host's running call has returned.
 * Then end the link so that the remote station stops at once instead of timing out:
 *   - sending (QenSend returned QEN_ABORTED): the sending procedure has sent the disconnect,
 *     unless the flag was set already when the call began (it then returns after its first
 *     send); send the disconnect DLE EOT with SendBlock(slot, "\x10\x04", 2, 0) to be sure.
 *     QenClose then closes the port without further end sequences or pause, once what was
 *     handed over has left the port.
 *   - receiving (QenRecv or QenOpen_PrefixRecv returned QEN_ABORTED): QenGetPutAbort(slot, 0),
 *     QenAbort(slot, QEN_END_OF_TRANSMISSION), QenClose: the close then sends the disconnect
 *     sequence as after the remote station's end of transmission (after its one-second pause;
 *     a host that wants the sender to stop sooner sends the disconnect DLE EOT at once with
 *     SendBlock(slot, "\x10\x04", 2, 0) before that).
 *   A disconnect can be lost: a receiver discards what arrives right behind a frame it takes,
 *   a sender what arrives during the 500 ms pause before one of its retries. Sending it a
 *   second time, after GetTransLength(slot) has come to 0 and some 600 ms later, reaches the
 *   remote station in either case (the file layer ends both sides so, then closes with
 *   QenAbort(slot, QEN_ABORTED), QenClose).
 *
 * Descriptors (Linux): an open link holds three file descriptors (its device and two wakes),
 * and each thread that drives links two more, so 256 links on one thread need about 770 beyond
 * the host's own: within the common limit of 1,024 (ulimit -n).
 *
 * Re-entrancy: a callback that runs inside a wait may call the exports. On the slot that is
 * waiting, QenOpen, QenClose and QenClose_Private00 return QEN_NOT_ALLOWED, and QenPortClose and
 * ChangeBlockSize do nothing, so that no link object, port or buffer size changes under the
 * operation that uses it.
 *
 * Diagnostics: the library writes trace lines when the environment variable QENCOM_TRACE is
 * set: to a file path (lines are appended) or to "-" (standard error). On Windows every line also
 * goes to the debugger (OutputDebugStringA).
 *
 * Ports: port n opens the device a host set with qencom_set_device, else on Windows \\.\COM<n>,
 * on Linux the device named by the environment variable QENCOM_COM<n> when it is set (for
 * example QENCOM_COM3=/dev/ttyUSB0), else /dev/ttyS<n-1>.
 */
#ifndef QENCOM00_H
#define QENCOM00_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QENAPI __stdcall
#else
#define QENAPI
#endif

#if defined(_WIN32)
#define QENCOM_EXPORT
#else
#define QENCOM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  QEN_OK = 0,                    /* success; RecvBlock: a good data frame of the block size */
  QEN_ABORTED = 1,               /* the abort flag ended a wait or a send */
  QEN_PROTOCOL_ERROR = 2,        /* bytes refused, frame error or an unexpected answer */
  QEN_TIMEOUT = 3,               /* silence for the time limit */
  QEN_BLOCK_CHECK_ERROR = 4,     /* BCC or CRC of a received frame did not match */
  QEN_NOT_ALLOWED = 5,           /* not allowed in the link's present state, or bad block size */
  QEN_END_OF_TRANSMISSION = 6,   /* the remote station ended its transmission */
  QEN_TURNED_AROUND = 7,         /* close with turn-around: the remote station bid for the line */
  QEN_PORT_ERROR = 9,            /* port failed, missing, or an internal error */
  QEN_MODEM_ERROR = 10,          /* the modem answered "ERROR" */
  QEN_MODEM_BUSY = 11,           /* "BUSY" */
  QEN_NO_CARRIER = 12,           /* "NO CARRIER" */
  QEN_NO_DIALTONE = 13,          /* "NO DIALTONE" */
  QEN_MODEM_SILENT = 14,         /* no reply to a command sent three times */
  QEN_BAD_SLOT = 15,             /* slot outside 1..256, or without a link object */
  QEN_PREFIX_BLOCK_SIZE = 16,    /* prefix record: block size not within 1..4096 */
  QEN_PREFIX_FILE_ID = 17,       /* prefix record: unknown file identifier */
  QEN_PREFIX_KIND = 18,          /* prefix record: unknown kind; or no record of the asked kind */
  QEN_PREFIX_EMPTY_FILE = 19,    /* prefix record: the named file is empty */
  QEN_SEQUENCE_ERROR = 20,       /* numbered acknowledgement out of sequence; or file not found */
  QEN_ACK_REFUSED = 21,          /* numbered negative or unexpected first acknowledgement */
  QEN_FILE_ERROR = 30,           /* file layer: a local file or directory cannot be read or
                                    written, exists already, or is too large for the record */
  QEN_ONE_FILE_ONLY = 31,        /* file layer: the destination is not a directory and takes one
                                    file; the sender offered a second, which was refused */
  QEN_PREFIX_BOTH = 66,          /* prefix exchange of kind 'B' */
  QEN_PREFIX_REQUEST = 82,       /* prefix exchange of kind 'R' */
  QEN_PREFIX_SEND = 83,          /* prefix exchange of kind 'S' */
  QEN_RX_ACK0 = 100,             /* RecvBlock: ACK0 received */
  QEN_RX_ACK1 = 101,             /* RecvBlock: ACK1 received */
  QEN_RX_DISCONNECT = 102,       /* RecvBlock: DLE EOT received */
  QEN_RX_EOT = 103,              /* RecvBlock: EOT EOT received */
  QEN_RX_REPLY_REQUEST = 104,    /* RecvBlock: ENQ ENQ received */
  QEN_RX_ENQUIRY = 105,          /* an enquiry received (plain acknowledgements) */
  QEN_RX_ENQUIRY_NUMBERED = 106, /* QenGetNewQenEnq: enquiry with numbered acknowledgements */
  QEN_RX_DLE_ENQ = 107           /* RecvBlock: DLE ENQ received */
};

/* ---- Facts of the line ----
 *
 * The numbers every host and binding shares with the library. Port slots and the block sizes a
 * link may use: */
#define QENCOM_FIRST_SLOT 1
#define QENCOM_LAST_SLOT 256
#define QENCOM_MIN_BLOCK 1
#define QENCOM_MAX_BLOCK 4096

/* The prefix record that opens a file transfer: QENCOM_PREFIX_SIZE bytes of single-byte text,
 * the same layout both ways, travelling as one data block of that size. Its eight fields follow
 * each other in this order; each is fixed-width and carries no terminator (QenGetPrefix hands
 * each out at exactly its width). */
#define QENCOM_PREFIX_SIZE 64
#define QENCOM_PREFIX_LEAD_OFFSET 0
#define QENCOM_PREFIX_LEAD_WIDTH 5 /* not read by the library */
#define QENCOM_PREFIX_BODY_OFFSET 5
#define QENCOM_PREFIX_BODY_WIDTH 20 /* not read by the library; the file layer's name */
#define QENCOM_PREFIX_KIND_OFFSET 25
#define QENCOM_PREFIX_KIND_WIDTH 1 /* one of the kinds below */
#define QENCOM_PREFIX_BLOCK_SIZE_OFFSET 26
#define QENCOM_PREFIX_BLOCK_SIZE_WIDTH 4 /* read as qencom_prefix_block_size reads it */
#define QENCOM_PREFIX_FILE_ID_OFFSET 30
#define QENCOM_PREFIX_FILE_ID_WIDTH 6 /* one of the identifiers below */
#define QENCOM_PREFIX_FILE_SIZE_OFFSET 36
#define QENCOM_PREFIX_FILE_SIZE_WIDTH 9 /* decimal digits with leading zeros */
#define QENCOM_PREFIX_BLOCK_COUNT_OFFSET 45
#define QENCOM_PREFIX_BLOCK_COUNT_WIDTH 8 /* decimal digits with leading zeros */
#define QENCOM_PREFIX_TRAIL_OFFSET 53
#define QENCOM_PREFIX_TRAIL_WIDTH 11 /* not read by the library */

/* Kinds: which way the named file goes, as the remote station says it. */
#define QENCOM_PREFIX_KIND_SEND 'S'    /* the remote station sends the file */
#define QENCOM_PREFIX_KIND_REQUEST 'R' /* the remote station asks for the file */
#define QENCOM_PREFIX_KIND_BOTH 'B'    /* both ways: a second record, the request, follows */

/* File identifiers. Of "FILE1".."FILE5" and the dummy "DMY01", which names no file, the first
 * QENCOM_FILE_ID_COMPARED characters are compared, whatever follows; "UPDATE" must fill the
 * field exactly. A host names QENCOM_HOST_FILES paths: FILE1..FILE5, then UPDATE. */
#define QENCOM_FILE_ID_1 "FILE1"
#define QENCOM_FILE_ID_2 "FILE2"
#define QENCOM_FILE_ID_3 "FILE3"
#define QENCOM_FILE_ID_4 "FILE4"
#define QENCOM_FILE_ID_5 "FILE5"
#define QENCOM_FILE_ID_UPDATE "UPDATE"
#define QENCOM_FILE_ID_DUMMY "DMY01"
#define QENCOM_FILE_ID_COMPARED 5
#define QENCOM_HOST_FILES 6

/* The procedures' retries: QenSend and QenRecv answer each kind of failure (a silence, a
 * repeated acknowledgement, a damaged block, ...) QENCOM_RETRIES times and give up at the next;
 * each wait for the remote station's answer or block limits its silence to
 * QENCOM_SILENCE_SECONDS, and a send tries again after a pause of QENCOM_RETRY_PAUSE_MS. */
#define QENCOM_RETRIES 6
#define QENCOM_SILENCE_SECONDS 3
#define QENCOM_RETRY_PAUSE_MS 500

/* ---- Link, transfer and port functions ---- */

/* Opens the link of slot PortNo on serial port PortNo. Always replaces the slot's link object.
 * BlockSize 1..4096, else QEN_NOT_ALLOWED. NoFlow 1 selects no flow control (with the bit-rate
 * signal on DTR and RTS), 0 RTS/CTS. A port that cannot be opened still gives QEN_OK: the open is
 * retried once a second when the host starts to receive. QEN_BAD_SLOT for a bad slot;
 * QEN_NOT_ALLOWED when called from a callback that runs inside a wait of the same slot. */
QENCOM_EXPORT int32_t QENAPI QenOpen(int32_t PortNo, int32_t BitRate, int32_t BlockSize,
                                     uint8_t NoFlow);
/* Ends the link: the end sequences of its state, hang-up of a connected modem link, lines
 * lowered, port closed. Creates a link object on a fresh slot (and then returns QEN_OK).
 * QEN_PORT_ERROR when the end sequences could not be written because the port failed or its
 * device went away; the port is released all the same. Takes at most 22 s on a sending link
 * (21 s for the answer, then 1 s), 3 s on a receiving one after the end of transmission, else
 * 1 s. */
QENCOM_EXPORT int32_t QENAPI QenClose(int32_t PortNo);
/* As QenClose; with TurnAround 1 a sending link whose remote station answers the end of
 * transmission with an enquiry stays open and receiving (QEN_TURNED_AROUND). */
QENCOM_EXPORT int32_t QENAPI QenClose_Private00(int32_t PortNo, uint8_t TurnAround);
/* Stops a pending reopen and sets the last result that the next close acts on. */
QENCOM_EXPORT int32_t QENAPI QenAbort(int32_t PortNo, int32_t Code);
/* Sends one block of the link's block size. A null Data gives QEN_PORT_ERROR and sends nothing.
 * QEN_OK only for the acknowledgement of the expected kind. Gives up at the seventh time-out
 * (QEN_TIMEOUT), repeated acknowledgement (QEN_BLOCK_CHECK_ERROR), out-of-sequence numbered
 * acknowledgement (QEN_SEQUENCE_ERROR) or numbered refusal (QEN_ACK_REFUSED), each answer awaited
 * for 3 s of silence and each retry after a 0.5 s pause: 24.5 s against a silent remote
 * station. */
QENCOM_EXPORT int32_t QENAPI QenSend(int32_t PortNo, const void* Data);
/* As QenSend, with CRC-mode data frames paced in pieces of 1024 bytes. */
QENCOM_EXPORT int32_t QENAPI QenSendMoto(int32_t PortNo, const void* Data);
/* Receives one block of the link's block size into Buffer (QEN_OK), or the end of the remote
 * station's transmission (QEN_END_OF_TRANSMISSION). A null Buffer gives QEN_PORT_ERROR and
 * receives nothing. Gives up at the seventh damaged block (QEN_BLOCK_CHECK_ERROR) or silence of
 * 3 s (QEN_TIMEOUT): 21 s after the sender fell silent. The wait for the remote station's bid
 * has no limit on a link without a modem (21 s with one). */
QENCOM_EXPORT int32_t QENAPI QenRecv(int32_t PortNo, void* Buffer);
/* Waits for and answers the remote station's enquiry: QEN_RX_ENQUIRY plain,
 * QEN_RX_ENQUIRY_NUMBERED numbered. */
QENCOM_EXPORT int32_t QENAPI QenGetNewQenEnq(int32_t PortNo);
/* Sets the block size; a value outside 1..4096 is ignored, and so is a call from a callback
 * that runs inside a wait of the same slot (the running operation has sized its buffers). */
QENCOM_EXPORT void QENAPI ChangeBlockSize(int32_t PortNo, int32_t BlockSize);
/* Sends Count bytes, as one data frame when Framed is not 0, else raw. A null Data with a
 * Count above 0 gives QEN_PORT_ERROR and sends nothing. */
QENCOM_EXPORT int32_t QENAPI SendBlock(int32_t PortNo, const void* Data, int32_t Count,
                                       uint8_t Framed);
/* Receives the next frame or control sequence into Buffer (room for the block size) and
 * classifies it; Seconds limits each silence (0 or less: no limit). A null Buffer gives
 * QEN_PORT_ERROR. */
QENCOM_EXPORT int32_t QENAPI RecvBlock(int32_t PortNo, void* Buffer, int32_t Seconds);
/* Value >= 0 sets the abort flag to its low byte; negative only reads. Returns the flag.
 * Safe to call from any thread. */
QENCOM_EXPORT int32_t QENAPI QenGetPutAbort(int32_t PortNo, int32_t Value);
/* Writes "2.19" and a terminating zero (5 bytes) to Dest; returns QEN_OK, or QEN_PORT_ERROR
 * for a null Dest. */
QENCOM_EXPORT int32_t QENAPI QenGetDllVersion(char* Dest);
/* Restarts the protocol counters of the link (link state 1). */
QENCOM_EXPORT int32_t QENAPI QenOpenArgClr(int32_t PortNo);
/* Sets the host's port-exists flag; 0 makes port operations fail with QEN_PORT_ERROR. */
QENCOM_EXPORT int32_t QENAPI QencomSetCommPortExist(int32_t PortNo, uint8_t Flag);

/* Raw port functions: on a slot out of range, without a link object or without an open port
 * they do nothing and return 0 (false). */
QENCOM_EXPORT void QENAPI DiscardInBuffer(int32_t PortNo);
QENCOM_EXPORT void QENAPI DiscardOutBuffer(int32_t PortNo);
QENCOM_EXPORT int32_t QENAPI GetReceiveLength(int32_t PortNo);
/* The bytes handed to the port whose write has not finished: queued for the transmit worker,
 * being written by it, or a write that the calling thread started and the driver had not
 * finished at once. A write the driver finishes at once is not counted, nor what the driver
 * still holds for the line after a finished write. */
QENCOM_EXPORT int32_t QENAPI GetTransLength(int32_t PortNo);
QENCOM_EXPORT void QENAPI SetTimeOutReceive(int32_t PortNo, int32_t Milliseconds);
QENCOM_EXPORT void QENAPI SetTimeOutTrans(int32_t PortNo, int32_t Milliseconds);
QENCOM_EXPORT int32_t QENAPI GetTimeOutReceive(int32_t PortNo);
QENCOM_EXPORT int32_t QENAPI GetTimeOutTrans(int32_t PortNo);
/* Queues Count bytes for the line; 1 when queued (or Count is 0). A null Data with a Count
 * above 0 gives 0. */
QENCOM_EXPORT uint8_t QENAPI TransBlock(int32_t PortNo, const void* Data, int32_t Count);
/* Reads up to Count bytes: the count read, 0 on time-out, -1 on failure or a null Buffer. */
QENCOM_EXPORT int32_t QENAPI ReceiveBlock(int32_t PortNo, void* Buffer, int32_t Count);
/* Flag 1 raises the line, any other value lowers it. */
QENCOM_EXPORT void QENAPI SetRtsEnable(int32_t PortNo, uint8_t Flag);
QENCOM_EXPORT void QENAPI SetDtrEnable(int32_t PortNo, uint8_t Flag);
/* 1 once the slot has a link object (not whether its port is open). */
QENCOM_EXPORT uint8_t QENAPI IsOpen(int32_t PortNo);
/* Closes the port at once: no end sequence, no hang-up, lines as they are. */
QENCOM_EXPORT void QENAPI QenPortClose(int32_t PortNo);
QENCOM_EXPORT uint8_t QENAPI IsRlsdSignal(int32_t PortNo);
QENCOM_EXPORT uint8_t QENAPI IsDsrSignal(int32_t PortNo);
QENCOM_EXPORT uint8_t QENAPI IsCtsSignal(int32_t PortNo);
/* Looks up a serial port and writes its "COM<n>" name into Dest, which must hold 257 bytes. On
 * Windows ValueName is a value of HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (such as
 * \Device\Serial0); on Linux a device path that a QENCOM_COM<n> variable names, or
 * /dev/ttyS<n-1>, and that exists. Dest is left as it was when the name is unknown or ValueName is
 * null; a null Dest does nothing. */
QENCOM_EXPORT void QENAPI RegistryGetValue(const char* ValueName, char* Dest);

/* ---- Modem and prefix functions ---- */

/* Initialises (Commands, ';'-separated, or null), dials (DialCommand, or null) and waits for
 * the result; marks the link as a modem link. */
QENCOM_EXPORT int32_t QENAPI QenOnline(int32_t PortNo, const char* DialCommand, int32_t Seconds,
                                       const char* Commands);
/* Waits for a call and answers it at the seventh "RING". */
QENCOM_EXPORT int32_t QENAPI QenConnect(int32_t PortNo, int32_t Seconds);
/* Sends a command (Count 0 or less: the whole text), with CR LF when AddCrLf is 1.
 * A null Text gives QEN_PORT_ERROR. */
QENCOM_EXPORT int32_t QENAPI SendAt(int32_t PortNo, const char* Text, int32_t Count,
                                    uint8_t AddCrLf);
/* Reads one reply line into Buffer, which must hold QENCOM_RECVAT_MAX + 1 bytes; characters
 * beyond QENCOM_RECVAT_MAX of a longer line are dropped up to the line end. A null Buffer
 * gives QEN_PORT_ERROR. */
#define QENCOM_RECVAT_MAX 256
QENCOM_EXPORT int32_t QENAPI RecvAt(int32_t PortNo, char* Buffer, int32_t Seconds);
/* Resets the modem and sends the ';'-separated commands (or none); marks the link as a modem
 * link. */
QENCOM_EXPORT int32_t QENAPI InitModem(int32_t PortNo, const char* Commands);
/* Sends one command and waits for "OK". A null Text gives QEN_PORT_ERROR. */
QENCOM_EXPORT int32_t QENAPI CheckModem(int32_t PortNo, const char* Text);
/* Copies the fields of the held prefix record of kind Selector (exactly "S", "B" or "R") into
 * the eight buffers, exactly 5, 20, 1, 4, 6, 9, 8 and 11 bytes each, unchanged and with no
 * terminator added. "S" and "B" give the first record of an exchange of that kind, "R" the
 * request (kind 'R', or the second record of a both-ways exchange). Returns QEN_OK, or
 * QEN_PREFIX_KIND when no record of that kind is held, or when Selector or any buffer is null;
 * QEN_PREFIX_KIND writes nothing. */
QENCOM_EXPORT int32_t QENAPI QenGetPrefix(int32_t PortNo, const char* Selector, char* Lead,
                                          char* Body, char* Kind, char* BlockSize, char* FileId,
                                          char* FileSize, char* BlockCount, char* Trail);
/* Receives the remote station's 64-byte prefix record (two for a both-ways exchange) and answers
 * it. File1..File5 and Update are the paths of the files "FILE1".."FILE5" and "UPDATE"; a null
 * path names no file, and "DMY01" names none. The last five values are not read. Records are
 * received at a block size of 64; the transfer's block size is set only on success. Results:
 *   QEN_PREFIX_SEND        the remote station sends a file; the link is receiving.
 *   QEN_PREFIX_REQUEST     a request, answered with a record of kind 'S' that carries the file's
 *                          size and block count; the link is sending.
 *   QEN_PREFIX_BOTH        both ways; the link is receiving, and the request's size and count
 *                          are kept for QenClose_Rev_PrefixSend. A second record naming "DMY01"
 *                          asks for no file and keeps the numbers the remote station wrote.
 *   QEN_PREFIX_BLOCK_SIZE  block size not 1..4096.
 *   QEN_PREFIX_FILE_ID     unknown file identifier, or one that does not fit the kind.
 *   QEN_PREFIX_KIND        unknown kind; the held records stay as they were.
 *   QEN_PREFIX_EMPTY_FILE  the requested file is empty, or its size (1,000,000,000 bytes or
 *                          more) or its block count (100,000,000 or more) does not fit the
 *                          record's 9 and 8 digits: such a file is refused rather than announced
 *                          with cut digits.
 *   QEN_SEQUENCE_ERROR     the requested file does not exist, has no path, or exists but cannot
 *                          be opened for reading (the same number as a sequence error of the
 *                          answer's sending).
 *   QEN_OK                 a request was followed by a further block instead of the end of
 *                          transmission: the block is acknowledged and dropped, and nothing is
 *                          answered.
 *   any other result of receiving or sending, passed on.
 * After a refusal nothing is sent; the host ends the link with QenClose or QenAbort. */
QENCOM_EXPORT int32_t QENAPI QenOpen_PrefixRecv(int32_t PortNo, const char* File1,
                                                const char* File2, const char* File3,
                                                const char* File4, const char* File5,
                                                const char* Update, int32_t Unused1,
                                                int32_t Unused2, int32_t Unused3, int32_t Unused4,
                                                int32_t Unused5);
/* Sends the reverse record of a both-ways exchange, once the remote station's file has been
 * received: the held request with the size and count of the requested file (after a "DMY01"
 * request, the numbers of the remote station's first record); the link is then
 * sending at the request's block size and the host sends the file with QenSend. Returns QEN_OK,
 * QEN_PREFIX_BLOCK_SIZE (sending nothing) when no request with a block size of 1..4096 is held,
 * or the result of sending. Does not close the link. */
QENCOM_EXPORT int32_t QENAPI QenClose_Rev_PrefixSend(int32_t PortNo);

/* ---- Extensions for hosts without a window-message loop ---- */

/* Not in QENCOM00.dll: a Windows host's own message loop runs what these serve. */
#if !defined(_WIN32)

/* Posts fn(context) to the thread that drives slot PortNo (the thread that created its link
 * object); it runs inside that thread's next wait of the library, or its next call of
 * qencom_process_messages(). Callable from any thread. Returns QEN_OK, or QEN_BAD_SLOT when the
 * slot is out of range or has no link object, or fn is null. */
QENCOM_EXPORT int32_t qencom_post(int32_t PortNo, void (*fn)(void* context), void* context);
/* Lets the calling thread's pending messages run, as every wait of the library does. */
QENCOM_EXPORT void qencom_process_messages(void);
#endif

/* ---- Extensions every host needs for its messages ---- */

/* The meaning of result code Result as a fixed English text, for instance "time-out: the remote
 * station or the modem stayed silent for the time limit" for QEN_TIMEOUT; "unknown result code"
 * for a number that is no result code. The text is static: never free it. Callable from any
 * thread. */
QENCOM_EXPORT const char* qencom_result_text(int32_t Result);

/* Room for a device path or a system error text in qencom_port_status_t, terminator included. */
#define QENCOM_TEXT_MAX 256

/* Whether a slot's port is really open, and why not. QenOpen returns 0 also when the port
 * cannot be opened (the open is then retried when the host starts to receive), so a host that
 * wants to report a missing or busy device asks here after QenOpen. */
typedef struct qencom_port_status_s {
  uint8_t open;                     /* 1: the slot's link holds its port open */
  int32_t system_error;             /* the system's error number (errno; GetLastError on
                                       Windows) of the last failed open of port PortNo; 0 when
                                       it has opened since, or no open failed with one */
  char device[QENCOM_TEXT_MAX];     /* the device that port PortNo opens, zero-terminated */
  char error_text[QENCOM_TEXT_MAX]; /* the system's text of system_error, or the port's own
                                       reason for a refused setting; while the port is open,
                                       what it found out about the far end that explains a
                                       silence (a network port: "Telnet negotiation seen on
                                       the raw port ..."); else empty */
} qencom_port_status_t;

/* Fills Status for slot PortNo, also for a slot without a link object (open is then 0). Texts
 * longer than the fields are cut. Call it from the thread that drives the slot. Returns QEN_OK,
 * or QEN_BAD_SLOT when PortNo is outside 1..256 or Status is null (Status is then not
 * written). */
QENCOM_EXPORT int32_t qencom_port_status(int32_t PortNo, qencom_port_status_t* Status);

/* The retries that the last QenSend, QenSendMoto or QenRecv of slot PortNo needed: each frame
 * sent again (a bid refused or unanswered, a repeated or missing acknowledgement, a numbered
 * refusal), each damaged block or silence answered. 0 for a slot without a link object, or when
 * called from another thread than the one that drives the slot. */
QENCOM_EXPORT int32_t qencom_block_retries(int32_t PortNo);
/* What brought the last of those retries: QEN_TIMEOUT a silence; for QenRecv
 * QEN_BLOCK_CHECK_ERROR a damaged block; for QenSend the answer that made it send again
 * (QEN_RX_ACK0 or QEN_RX_ACK1: the acknowledgement repeated, the block arrived damaged; the bid
 * refused; QEN_SEQUENCE_ERROR, QEN_ACK_REFUSED). QEN_OK when the call needed none, and as
 * qencom_block_retries gives 0. */
QENCOM_EXPORT int32_t qencom_block_retry_cause(int32_t PortNo);

/* Numbered 1: from now on a bid of slot PortNo's link (QenSend, QenSendMoto, the prefix
 * exchange) that starts from plain acknowledgements is the numbered-mode enquiry 'Q' 'E' 'N'
 * 'H' '1' ENQ, and the link awaits numbered acknowledgements and sends CRC-16 frames from that
 * bid on, as a receiver does that takes such a bid. The remote station needs nothing more: a
 * receiver enters numbered mode on the bid, and answers it with number 0 (0x02); a station
 * that knows only plain acknowledgements answers 10 06, which the link refuses
 * (QEN_ACK_REFUSED, the disconnect). A link that is numbered already, by either side's bid,
 * bids plainly, so that both stations keep their counters. Numbered 0 (the default of every
 * new link object) bids as the remote station bids to it, plainly. Returns QEN_OK; QEN_BAD_SLOT
 * for a slot without a link object (call it after QenOpen, which makes a new one);
 * QEN_NOT_ALLOWED for a Numbered other than 0 and 1, or from another thread than the slot's. */
QENCOM_EXPORT int32_t qencom_set_numbered(int32_t PortNo, int32_t Numbered);

/* What the frame receiver of slot PortNo read last, as RecvBlock would report it: the answer
 * behind the result of the last QenSend, QenRecv or prefix exchange, which tells the causes of
 * its QEN_PROTOCOL_ERROR apart: QEN_PROTOCOL_ERROR itself for a frame error (the byte after a
 * block's data was not ETX, a frame that a damaged byte made too long), QEN_RX_DISCONNECT for the
 * remote station's disconnect, QEN_RX_ENQUIRY for an enquiry out of turn, QEN_NO_CARRIER for the
 * modem's, QEN_RX_DLE_ENQ, QEN_RX_ACK0 or QEN_RX_ACK1 for an answer out of place. QEN_OK before
 * anything was read. QEN_BAD_SLOT for a slot without a link object; QEN_NOT_ALLOWED from another
 * thread than the slot's. */
QENCOM_EXPORT int32_t qencom_last_answer(int32_t PortNo);

/* ---- Reading a prefix record's fields as the library reads them ---- */

/* The block size that a prefix record's BlockSize field carries, read as QenOpen_PrefixRecv
 * reads it: the QENCOM_PREFIX_BLOCK_SIZE_WIDTH bytes at Field up to the first NUL, optional
 * leading blanks, an optional sign, then decimal digits (leading zeros allowed) or hexadecimal
 * digits after "$" or "0x", and nothing after them, not even a blank. Returns the size when it
 * is within QENCOM_MIN_BLOCK..QENCOM_MAX_BLOCK, else 0 (also for a null Field). Callable from
 * any thread. */
QENCOM_EXPORT int32_t qencom_prefix_block_size(const char* Field);
/* Which of the host's files a prefix record's FileId field names, matched as QenOpen_PrefixRecv
 * matches the QENCOM_PREFIX_FILE_ID_WIDTH bytes at Field: 1..5 for "FILE1".."FILE5", 6 for
 * "UPDATE"; 0 for the dummy "DMY01", an unknown identifier or a null Field. Callable from any
 * thread. */
QENCOM_EXPORT int32_t qencom_prefix_file(const char* Field);

/* ---- Ports: which device a port opens, and the machine's serial ports ---- */

/* Makes port PortNo open Device from its next open on (QenOpen, or the retried open when the
 * host starts to receive): on Linux a path such as /dev/ttyUSB0, on Windows one such as
 * \\.\COM12, on both a terminal server's port, rfc2217://HOST:PORT or socket://HOST:PORT. It takes precedence over the variable QENCOM_COM<n>; a null or empty Device clears
 * it, and the port opens its usual device again. A link that holds its port open keeps it.
 * Callable from any thread. Returns QEN_OK, QEN_BAD_SLOT for PortNo outside 1..256, or
 * QEN_NOT_ALLOWED (nothing changed) when Device has QENCOM_TEXT_MAX bytes or more. */
QENCOM_EXPORT int32_t qencom_set_device(int32_t PortNo, const char* Device);

/* One serial port of the machine. Texts are zero-terminated, cut to their fields, empty when
 * unknown. */
#define QENCOM_NAME_MAX 64
typedef struct qencom_port_info {
  int32_t port;                        /* the port number 1..256 that opens it; 0: none does
                                          (on Linux set QENCOM_COM<n> or qencom_set_device) */
  char name[QENCOM_NAME_MAX];          /* ttyUSB0; on Windows COM3 */
  char device[QENCOM_TEXT_MAX];        /* /dev/ttyUSB0; on Windows \\.\COM3 */
  char description[QENCOM_TEXT_MAX];   /* as `qencom ports` shows it, e.g. "FTDI FT232R USB UART
                                          (0403:6001, serial A50285BI)" */
  char driver[QENCOM_NAME_MAX];        /* ftdi_sio, serial8250; on Windows the SERIALCOMM value
                                          name, such as \Device\Serial0 */
  char uart[QENCOM_NAME_MAX];          /* "16550A UART" for a UART the kernel found */
  char vendor_id[8];                   /* USB adapters only: four hex digits */
  char product_id[8];
  char serial_number[QENCOM_NAME_MAX];
  char manufacturer[QENCOM_NAME_MAX];
  char product[QENCOM_NAME_MAX];
} qencom_port_info_t;

/* Lists the machine's serial ports: on Linux the UARTs and USB adapters that sysfs describes
 * (under Root, or /sys when Root is null), sorted by name, and then the devices that
 * qencom_set_device or a QENCOM_COM<n> variable names besides them (description "named by
 * qencom_set_device" or "named by QENCOM_COM<n>"); on Windows the values of
 * HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, sorted by port number (Root is not read). Writes at most Capacity entries to Ports and the number of ports found,
 * which may be larger, to *Count; call with Capacity 0 to learn it. Callable from any thread.
 * Returns QEN_OK, or QEN_NOT_ALLOWED when Count is null, Capacity is negative, or Ports is null
 * with a Capacity above 0 (nothing is written). */
QENCOM_EXPORT int32_t qencom_list_ports(const char* Root, qencom_port_info_t* Ports,
                                        int32_t Capacity, int32_t* Count);

/* ---- The file layer: files over the prefix exchange ----
 *
 * What the host program's send, recv, recv --request and serve do, for any host. Each file
 * opens with a 64-byte prefix record of kind 'S' (identifier "FILE1", the block size, the
 * file's exact size and block count, and its name, at most 20 bytes, in the record's body);
 * its blocks follow at that block size, the last one cut to the exact size by the receiver;
 * the next record follows the last block, and the sender's end of transmission ends the batch.
 *
 * A received file is written to a temporary file ".qencom-<process>-XXXXXX.part" beside its
 * final name and renamed only when complete, so that no half file ever has the final name;
 * an existing file is kept (the call fails) unless overwrite is set. Names from the line are
 * made safe (no directory part, no "." or "..", no control characters: such bytes become '_').
 * Temporary files left by a receiver process that no longer runs are removed (a note says so).
 *
 * Every call ends with the link's close, the protocol's end sequences with their pauses, so
 * that the far end hears the end also on a slow or damaged line: the sender's end of
 * transmission (EOT EOT); the receiver's disconnect (DLE EOT) twice after a pause of 1 s, once
 * more 1 s later for a sender that missed them, and 1 s more before its port closes; the
 * sender's own disconnect and 1 s before its lines drop. So a sending call returns about
 * 2.2 s after its last file is done, a receiving call about 3.2 s after (1 s after its sender;
 * measured over a pty cable). A file's progress with done 1 comes before that, once the file
 * is safe: sent and acknowledged, or received and in place under its final name.
 *
 * Threads: each call runs on the calling thread, which must be allowed to drive the slot (see
 * Threading above), opens the slot's link itself (QenOpen) and closes it before it returns.
 * The callbacks run on that thread, inside the call. Another thread may end the call with
 * QenGetPutAbort(PortNo, 1) at any time: the call then ends the link with the disconnect, so
 * that the remote station stops at once, and returns QEN_ABORTED. The call starts with an
 * open, which clears the flag (so a flag left from an earlier call does not end it), and opens
 * the link again during its run (qencom_serve between exchanges), so a host repeats
 * QenGetPutAbort(PortNo, 1) every few tens of milliseconds until the call has returned or has
 * sent the note QENCOM_NOTE_ENDING; a flag set between two exchanges of qencom_serve ends it at
 * once.
 *
 * Results: QEN_OK, or the QEN_* code of the failure; qencom_last_error(PortNo) then gives a text
 * that names the file or the device. QEN_NOT_ALLOWED (5) refuses bad arguments or options
 * before anything is touched. Other codes: QEN_FILE_ERROR a local file or directory that
 * cannot be read or written, that exists (see qencom_last_error_hint) or is too large;
 * QEN_PORT_ERROR the device cannot be opened or failed; QEN_TIMEOUT nobody answered (within
 * timeout_ms when it is set); QEN_PROTOCOL_ERROR or QEN_END_OF_TRANSMISSION the remote station
 * ended or refused the transfer; QEN_PREFIX_KIND or QEN_PREFIX_BLOCK_SIZE a record that cannot
 * be used or blocks of another size than block_size; QEN_ONE_FILE_ONLY a second file offered
 * to a destination that is no directory (refused before anything of it is written; the first
 * is kept); the modem's codes; any other code of the exports, passed on.
 *
 * Callbacks are called with the calling convention of the exports (QENAPI: __stdcall in the
 * 32-bit QENCOM00.dll, the C default elsewhere). The texts and structs they get live only for
 * the call of the callback. The name in qencom_progress_t is the bytes of the line, not
 * escaped: a host that shows it escapes what its display would act on; the texts of notes and
 * of qencom_last_error show names escaped. A callback may call QenGetPutAbort; it must not
 * start another file call on the same slot.
 */

/* Room for a local path in the structs below, terminator included. */
#define QENCOM_PATH_MAX 4096
/* Room for the text of qencom_last_error, terminator included; a longer text is cut. */
#define QENCOM_ERROR_MAX 1024

/* The state of one file. Sent to the progress callback when the file starts (the one call with
 * blocks_done 0 and done 0), after its blocks at most every 100 ms, and once more when it is
 * complete and under its final name (done 1); bytes_done and blocks_done never decrease within
 * one file. A file that fails gets no call with done 1: the call's result tells why. */
typedef struct qencom_progress {
  int32_t size;                 /* sizeof(qencom_progress_t) of the library that sends it */
  int32_t file_index;           /* the number of files of this call complete before it: 0, 1,
                                   ... */
  int32_t sending;              /* 1: this station sends the file (qencom_serve: a served
                                   file); 0: it receives it */
  int32_t done;                 /* 1: the last call for this file: it is complete, in place */
  char name[QENCOM_NAME_MAX];   /* as announced on the line (a request: its identifier) */
  char path[QENCOM_PATH_MAX];   /* the local file read, or the final path written */
  uint64_t bytes_done;          /* bytes sent or written so far */
  uint64_t bytes_expected;      /* the file's exact size */
  uint64_t blocks_done;
  uint64_t blocks_expected;
  int32_t block_size;
  int32_t retries;              /* the retries the last block needed: repeated frames, damaged
                                   blocks and silences answered */
  uint64_t elapsed_ms;          /* since the file's first block went out or was awaited */
  char sha256[65];              /* with done 1: the SHA-256 of the file's bytes as lower-case
                                   hex; empty before */
} qencom_progress_t;

typedef void(QENAPI* qencom_progress_fn)(void* context, const qencom_progress_t* progress);

/* What a note tells the host; each comes with a text for display (names escaped in it). */
enum {
  QENCOM_NOTE_WAITING = 1,  /* "waiting for a receiver on DEVICE", "waiting for a sender on
                               DEVICE", "asking for FILE1 on DEVICE", "serving DIR on DEVICE,
                               receiving into DIR/incoming" */
  QENCOM_NOTE_NAME = 2,     /* a name changed: "PATH is sent as \"NAME\"", "the sender's name
                               \"X\" is not safe here; writing Y", "X exists in DIR; writing Y" */
  QENCOM_NOTE_REMOVED = 3,  /* a dead receiver's temporary file was removed */
  QENCOM_NOTE_FAILURE = 4,  /* qencom_serve: one exchange failed and the station listens again;
                               the text says why, as qencom_last_error would */
  QENCOM_NOTE_ENDING = 5    /* the call has taken the abort and now ends the link (the
                               disconnect, the close): a host may stop setting the flag, so
                               that the close runs in full */
};

typedef void(QENAPI* qencom_note_fn)(void* context, int32_t kind, const char* text);

/* Remote station, block and modem settings of a file call. Zero-fill it (all defaults) and
 * set size to sizeof(qencom_file_options_t): the library reads the fields that lie within size
 * and takes the defaults for the others, so a host built with this header keeps working with
 * later libraries whose struct has grown. A null options pointer means all defaults. */
typedef struct qencom_file_options {
  int32_t size;                 /* sizeof(qencom_file_options_t); smaller than this first
                                   version's QENCOM_FILE_OPTIONS_V1_SIZE is refused */
  int32_t bit_rate;             /* 0: 9600; else 50..4000000 */
  int32_t block_size;           /* 0..4096. Sending: 0 is 128. Receiving and serving: 0 takes the
                                   sender's, another value refuses a sender whose blocks differ.
                                   qencom_request_file: the size asked for, 0 is 128 */
  int32_t no_flow;              /* 1: no flow control; 0: RTS/CTS */
  int32_t overwrite;            /* 1: replace existing files. qencom_serve without it receives a
                                   name that exists as NAME~1.EXT, NAME~2.EXT, ... */
  int32_t follow_symlinks;      /* qencom_serve: serve a name that is a symbolic link leading out
                                   of the directory */
  int32_t timeout_ms;           /* > 0: the remote station must answer within this (the first
                                   record sent, or the first one received), else QEN_TIMEOUT;
                                   0: no limit. qencom_serve refuses a limit */
  int32_t modem_answer;         /* 1: wait for a call and answer it (not with modem_dial) */
  const char* modem_init;       /* modem initialisation, ';'-separated commands, or null */
  const char* modem_dial;       /* a number (dialled with ATDT) or a whole AT command, or null */
  int32_t modem_seconds;        /* each modem reply within this many seconds; 0: 60; at most
                                   3600 */
  qencom_progress_fn progress;  /* or null */
  qencom_note_fn note;          /* or null */
  void* context;                /* handed to both callbacks */
  /* Added in the second version; a host whose size ends before a field gets its default. */
  int32_t plain;                /* the mode this station bids in when it sends (qencom_send_files,
                                   and the request of qencom_request_file). 0, the default:
                                   numbered, with a CRC-16 chained from frame to frame and
                                   numbered acknowledgements, which notices every damage of up to
                                   16 bits in a block and any burst of up to 16, a lost, repeated
                                   or stale acknowledgement and a block out of order; the remote
                                   station takes it from the bid (qencom_set_numbered).
                                   1: plain, each block with its XOR check byte (BCC), which
                                   misses two flips of the same bit within one block, for a
                                   remote station that knows nothing else. A receiving or serving
                                   station takes whichever mode its remote station bids */
} qencom_file_options_t;

/* The size of the struct's first version: up to and including context. */
#define QENCOM_FILE_OPTIONS_V1_SIZE \
  ((int32_t)(offsetof(qencom_file_options_t, context) + sizeof(void*)))

/* Sends Count files in one batch, each announced by its record (name: the last part of its
 * path, shortened to 20 bytes keeping the extension; names that repeat within the batch,
 * letter case aside, get "~1", "~2", ... so that none lands on another; a NOTE_NAME says so).
 * A path that is a directory stands for its regular files (symbolic links followed) in the
 * byte order of their names, not its subdirectories; a directory without any is QEN_FILE_ERROR.
 * Every file is checked (a regular, readable file of at most 999,999,999 bytes) before the line
 * is touched. Waits for a receiver (the enquiry, 7 times 3.5 s apart: QEN_TIMEOUT), then sends
 * the files and ends the transmission. Count 1..10000 and each of Paths not null, else
 * QEN_NOT_ALLOWED; QEN_FILE_ERROR when the directories hold more than 10000 files in all. */
QENCOM_EXPORT int32_t qencom_send_files(int32_t PortNo, const char* const* Paths, int32_t Count,
                                        const qencom_file_options_t* Options);

/* Receives one batch into Destination, as cp takes its target: an existing directory receives
 * each file under its announced name, made safe; any other path takes exactly one file, and a
 * second file offered is refused before anything of it is written (QEN_ONE_FILE_ONLY; the
 * first stays in place, its progress already done). Waits for a sender without limit unless
 * timeout_ms is set. Returns QEN_OK when the sender has ended its transmission after at least
 * one file. A request from the remote station is refused
 * (QEN_PREFIX_REQUEST or QEN_PREFIX_BOTH: qencom_serve answers requests). */
QENCOM_EXPORT int32_t qencom_receive_files(int32_t PortNo, const char* Destination,
                                           const qencom_file_options_t* Options);

/* Asks the remote station (a serving one) for the file FileId ("FILE1".."FILE5" or "UPDATE",
 * else QEN_NOT_ALLOWED) and receives it into Destination, a directory (the file is then named
 * after FileId) or a file path. A refusal (no such file, or it is empty) gives
 * QEN_PROTOCOL_ERROR. */
QENCOM_EXPORT int32_t qencom_request_file(int32_t PortNo, const char* FileId,
                                          const char* Destination,
                                          const qencom_file_options_t* Options);

/* Answers prefix exchanges on the port until QenGetPutAbort(PortNo, 1) ends it, then returns
 * QEN_ABORTED (its normal end). Requests for FILE1..FILE5 and UPDATE are answered with the
 * regular files of those names in Directory; files sent to the station are received into
 * Directory/incoming (made when missing), never into Directory itself, so that an upload can
 * neither replace nor stand in for a served file. A served name whose real path leaves
 * Directory or leads into the inbox is refused as missing, unless follow_symlinks. A failed
 * exchange is told by a QENCOM_NOTE_FAILURE and the station listens again; only a failure to
 * start (the directory, the inbox, the port) ends the call early. */
QENCOM_EXPORT int32_t qencom_serve(int32_t PortNo, const char* Directory,
                                   const qencom_file_options_t* Options);

/* The text of the last failure of a file call on slot PortNo, such as "cannot open
 * /dev/ttyUSB0: Device or resource busy" or "the sender ended the transfer after 3000 of 5000
 * bytes of report.pdf"; empty after a success, and for a slot out of range. Names from the line
 * are escaped in it. The text is the slot's own: it stays until the slot's next file call, so
 * read it on the thread that made the call. Never free it. */
QENCOM_EXPORT const char* qencom_last_error(int32_t PortNo);

/* What a host may suggest for the last failure of a file call on slot PortNo, in its own words. */
enum {
  QENCOM_HINT_NONE = 0,
  QENCOM_HINT_OVERWRITE = 1,    /* a file exists: the overwrite option replaces it */
  QENCOM_HINT_LARGER_BLOCK = 2, /* the file needs more than 99,999,999 blocks: a larger
                                   block_size */
  QENCOM_HINT_BLOCK_SIZE = 3,   /* the sender's blocks differ from the block_size given */
  QENCOM_HINT_DEVICE = 4        /* the port's device cannot be opened: qencom_set_device or
                                   QENCOM_COM<n> may name another */
};
QENCOM_EXPORT int32_t qencom_last_error_hint(int32_t PortNo);

/* For a last failure of a local file (QEN_FILE_ERROR, QEN_ONE_FILE_ONLY) on slot PortNo: the
 * path of the file or directory it concerns, as the host gave it or as it was made, names not
 * escaped (empty for any other failure, and for a slot out of range), kept as the text of
 * qencom_last_error is; and the system's error number (errno: ENOENT, EACCES, EEXIST for a
 * file that exists, ENOTDIR for a destination that is no directory), 0 where the system
 * reported none (a file too large for the record, say). */
QENCOM_EXPORT const char* qencom_last_error_path(int32_t PortNo);
QENCOM_EXPORT int32_t qencom_last_error_errno(int32_t PortNo);

#ifdef __cplusplus
}
#endif

#endif /* QENCOM00_H */
