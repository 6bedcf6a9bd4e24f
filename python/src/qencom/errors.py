"""The library's result codes and the exceptions that carry them.

Every failure of a call raises a `QencomError` subclass named for its result; the exception
keeps the code (`code`, a `Result`) and the library's own text for it (`text`). A time-out is
also a `TimeoutError`, a port error also an `OSError` with the device and the system's error.
Results that are no failure (a block, the end of the remote station's transmission, what a raw
frame receive classified) are return values, never exceptions.
"""
from __future__ import annotations

import enum
import os
from typing import Dict, Optional, Type

from ._library import lib

__all__ = [
    "Result", "result_text", "QencomError", "Aborted", "ProtocolError", "Timeout",
    "BlockCheckError", "NotAllowed", "EndOfTransmission", "TurnedAround", "PortError",
    "ModemFailure", "ModemError", "ModemBusy", "NoCarrier", "NoDialtone", "ModemSilent",
    "BadSlot", "PrefixError", "PrefixBlockSize", "PrefixFileId", "PrefixKind",
    "PrefixEmptyFile", "SequenceError", "AckRefused", "FileError", "OneFileOnly",
    "UnexpectedResult", "error_for",
]


class Result(enum.IntEnum):
    """The library's result codes (QEN_* in qencom00.h)."""

    OK = 0
    ABORTED = 1
    PROTOCOL_ERROR = 2
    TIMEOUT = 3
    BLOCK_CHECK_ERROR = 4
    NOT_ALLOWED = 5
    END_OF_TRANSMISSION = 6
    TURNED_AROUND = 7
    PORT_ERROR = 9
    MODEM_ERROR = 10
    MODEM_BUSY = 11
    NO_CARRIER = 12
    NO_DIALTONE = 13
    MODEM_SILENT = 14
    BAD_SLOT = 15
    PREFIX_BLOCK_SIZE = 16
    PREFIX_FILE_ID = 17
    PREFIX_KIND = 18
    PREFIX_EMPTY_FILE = 19
    SEQUENCE_ERROR = 20
    ACK_REFUSED = 21
    FILE_ERROR = 30
    ONE_FILE_ONLY = 31
    PREFIX_BOTH = 66
    PREFIX_REQUEST = 82
    PREFIX_SEND = 83
    RX_ACK0 = 100
    RX_ACK1 = 101
    RX_DISCONNECT = 102
    RX_EOT = 103
    RX_REPLY_REQUEST = 104
    RX_ENQUIRY = 105
    RX_ENQUIRY_NUMBERED = 106
    RX_DLE_ENQ = 107

    @property
    def text(self) -> str:
        """The library's English text for this code."""
        return result_text(self)


def result_text(code: int) -> str:
    """The library's fixed English text for a result code ("unknown result code" for a number
    that is none)."""
    raw = lib().qencom_result_text(int(code))
    return raw.decode("utf-8", "replace") if raw else "unknown result code"


def _as_result(code: int):
    try:
        return Result(code)
    except ValueError:
        return int(code)


class QencomError(Exception):
    """A call of the library failed.

    Attributes: `code` (the `Result`, or the bare number when it is none the library
    defines), `text` (the library's text for it), `operation` (what was called, such as
    "QenRecv on port 3").
    """

    #: The result code this class stands for; None for the base class.
    result: Optional[Result] = None

    def __init__(self, code: int, operation: str = "", detail: str = "") -> None:
        self.code = _as_result(code)
        self.text = result_text(code)
        self.operation = operation
        self.detail = detail
        message = f"{self.text} (result {int(code)})"
        if detail:
            message = f"{detail}: {message}"
        if operation:
            message = f"{operation}: {message}"
        Exception.__init__(self, message)

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class Aborted(QencomError):
    """The abort flag ended a wait or a send (`Link.abort()`, or a signal under
    `abort_on_signals()`)."""
    result = Result.ABORTED


class ProtocolError(QencomError):
    """Bytes refused, a frame without its end, a disconnect, or an answer that does not fit."""
    result = Result.PROTOCOL_ERROR


class Timeout(QencomError, TimeoutError):
    """The remote station or the modem stayed silent for the time limit."""
    result = Result.TIMEOUT


class BlockCheckError(QencomError):
    """The BCC or CRC of received frames did not match, too often."""
    result = Result.BLOCK_CHECK_ERROR


class NotAllowed(QencomError):
    """Not allowed in the link's present state, a block size outside 1..4096, or a call from a
    thread that does not drive the link."""
    result = Result.NOT_ALLOWED


class EndOfTransmission(QencomError):
    """The remote station ended its transmission where a block was expected (`Link.recv()`
    returns None for that instead)."""
    result = Result.END_OF_TRANSMISSION


class TurnedAround(QencomError):
    """The remote station answered the end of transmission with its enquiry (`Link.close(
    turn_around=True)` returns True for that instead)."""
    result = Result.TURNED_AROUND


class PortError(QencomError, OSError):
    """The port failed, is missing, or could not be opened.

    Also an `OSError`: `errno` and `strerror` are the system's error of the last failed open
    (None and the library's text when there was none), `filename` and `device` the device.
    """
    result = Result.PORT_ERROR

    def __init__(self, code: int = Result.PORT_ERROR, operation: str = "", detail: str = "",
                 device: str = "", system_error: int = 0, error_text: str = "") -> None:
        QencomError.__init__(self, code, operation, detail)
        self.device = device
        self.system_error = system_error
        self.errno = system_error or None
        self.strerror = error_text or self.text
        self.filename = device or None

    def __str__(self) -> str:
        return QencomError.__str__(self)


class ModemFailure(QencomError):
    """The modem refused, was busy, found no carrier or stayed silent."""


class ModemError(ModemFailure):
    """The modem answered "ERROR"."""
    result = Result.MODEM_ERROR


class ModemBusy(ModemFailure):
    """The modem answered "BUSY"."""
    result = Result.MODEM_BUSY


class NoCarrier(ModemFailure):
    """"NO CARRIER", from the modem or read from the line."""
    result = Result.NO_CARRIER


class NoDialtone(ModemFailure):
    """The modem answered "NO DIALTONE"."""
    result = Result.NO_DIALTONE


class ModemSilent(ModemFailure):
    """The modem gave no reply to a command sent three times."""
    result = Result.MODEM_SILENT


class BadSlot(QencomError):
    """A port number outside 1..256, or a slot without a link object."""
    result = Result.BAD_SLOT


class PrefixError(QencomError):
    """A prefix record that does not fit."""


class PrefixBlockSize(PrefixError):
    """Prefix record: block size not within 1..4096."""
    result = Result.PREFIX_BLOCK_SIZE


class PrefixFileId(PrefixError):
    """Prefix record: unknown file identifier, or one that does not fit the kind."""
    result = Result.PREFIX_FILE_ID


class PrefixKind(PrefixError):
    """Prefix record: unknown kind; or no record of the asked kind is held."""
    result = Result.PREFIX_KIND


class PrefixEmptyFile(PrefixError):
    """Prefix record: the requested file is empty, or too large for the record."""
    result = Result.PREFIX_EMPTY_FILE


class SequenceError(QencomError):
    """A numbered acknowledgement out of sequence; in a prefix exchange, the requested file
    does not exist."""
    result = Result.SEQUENCE_ERROR


class AckRefused(QencomError):
    """A numbered negative acknowledgement, or an unexpected first one."""
    result = Result.ACK_REFUSED


class FileError(QencomError, OSError):
    """A local file or directory cannot be read or written, exists already, or is too large
    for the prefix record.

    Also an `OSError`: `filename` is the file or directory (None when the failure concerns
    none), `errno` the system's error (EEXIST for a file that exists, ENOTDIR for a
    destination that is no directory; None where the system reported none, such as a file too
    large for the record) and `strerror` its text, else the library's.
    """
    result = Result.FILE_ERROR

    def __init__(self, code: int = Result.FILE_ERROR, operation: str = "", detail: str = "",
                 path: str = "", system_error: int = 0) -> None:
        QencomError.__init__(self, code, operation, detail)
        self.errno = system_error or None
        self.strerror = os.strerror(system_error) if system_error else self.text
        self.filename = path or None

    def __str__(self) -> str:
        return QencomError.__str__(self)


class OneFileOnly(FileError):
    """The destination is no directory and takes one file: the sender offered a second, which
    was refused before any of it was written; the first stays in place."""
    result = Result.ONE_FILE_ONLY


class UnexpectedResult(QencomError):
    """A result that is no failure in itself came where the call cannot use it (a prefix
    kind or a raw frame's classification from a call that does not give those)."""


_RESULT_CODES = frozenset(int(result) for result in Result)
_CLASSES: Dict[int, Type[QencomError]] = {
    cls.result: cls for cls in (
        Aborted, ProtocolError, Timeout, BlockCheckError, NotAllowed, EndOfTransmission,
        TurnedAround, PortError, ModemError, ModemBusy, NoCarrier, NoDialtone, ModemSilent,
        BadSlot, PrefixBlockSize, PrefixFileId, PrefixKind, PrefixEmptyFile, SequenceError,
        AckRefused, FileError, OneFileOnly)
}


def error_for(code: int, operation: str = "", detail: str = "", **about: object) -> QencomError:
    """The exception for result `code`: its class from the table of results, UnexpectedResult
    for the codes that are no failure, the base class for a number the library does not
    define. `about` goes to a PortError (device, system_error, error_text) or a FileError
    (path, system_error)."""
    cls = _CLASSES.get(int(code))
    if cls is not None and issubclass(cls, (PortError, FileError)):
        return cls(code, operation, detail, **about)  # type: ignore[arg-type]
    if cls is not None:
        return cls(code, operation, detail)
    if int(code) in _RESULT_CODES:
        return UnexpectedResult(code, operation, detail)
    return QencomError(code, operation, detail)
