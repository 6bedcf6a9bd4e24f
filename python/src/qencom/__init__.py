"""Python host for the QENCOM00 serial block-transfer library.

The package is Python over ctypes: it loads the library found through the QENCOM_LIBRARY
environment variable, else beside the package (libqencom00.so.1, which `pip install ./python`
builds from the source tree and puts there), else in the build tree of the source tree the
package sits in, else through the system's loader (libqencom00.so.1, then libqencom00.so;
QENCOM00.dll on Windows, with the stdcall convention of its exports on 32-bit Python).
`library_path()` names the library loaded; one of another version than the package's brings a
RuntimeWarning at the first call.

- `Link`: one link on a serial port, as a context manager: `send()`, `recv()`, `blocks()`,
  `close()`, `abort()` (from any thread), the modem dialogue, raw frames and port lines.
- `send_files()`, `receive_files()`, `request_file()`, `serve()`: files over the prefix
  exchange, with a progress callback; `list_ports()`: the machine's serial ports.
- `abort_on_signals()`: Ctrl-C (and SIGTERM) end a blocking call at once.
- Every failure raises a `QencomError` subclass named for its result (`Timeout` is also a
  `TimeoutError`, `PortError` also an `OSError`); `Result` names every result code.

Threads: a link is driven only from the thread that created it; `Link.abort()` is the one
call that any thread may make.
"""
from ._library import PACKAGE_VERSION as __version__
from ._library import LibraryNotFound, library_path
from .errors import (AckRefused, Aborted, BadSlot, BlockCheckError, EndOfTransmission,
                     ModemBusy, ModemError, ModemFailure, ModemSilent, NoCarrier, NoDialtone,
                     NotAllowed, PortError, PrefixBlockSize, PrefixEmptyFile, PrefixError,
                     PrefixFileId, PrefixKind, FileError, OneFileOnly, ProtocolError,
                     QencomError, Result, SequenceError, Timeout, TurnedAround, UnexpectedResult,
                     result_text)
from .files import (FILE_IDS, Hint, Mode, Note, PortInfo, Progress, Stop, list_ports,
                    receive_files, request_file, send_files, serve)
from .link import (Flow, Frame, Link, PortStatus, PrefixRecord, port_name, port_status,
                   slot_exists, version)
from .signals import abort_on_signals

__all__ = [
    "Link", "Flow", "Frame", "PrefixRecord", "PortStatus", "abort_on_signals", "port_status",
    "port_name", "slot_exists", "version", "library_path", "result_text", "Result",
    "LibraryNotFound", "QencomError", "Aborted", "ProtocolError", "Timeout",
    "BlockCheckError", "NotAllowed", "EndOfTransmission", "TurnedAround", "PortError",
    "ModemFailure", "ModemError", "ModemBusy", "NoCarrier", "NoDialtone", "ModemSilent",
    "BadSlot", "PrefixError", "PrefixBlockSize", "PrefixFileId", "PrefixKind",
    "PrefixEmptyFile", "SequenceError", "AckRefused", "FileError", "OneFileOnly",
    "UnexpectedResult",
    "send_files", "receive_files", "request_file", "serve", "list_ports", "Progress", "Note",
    "Hint", "Mode", "PortInfo", "Stop", "FILE_IDS",
]
