"""One link of the library: a port slot driven by one Python thread."""
from __future__ import annotations

import atexit
import ctypes
import enum
import os
import re
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, Optional, Sequence, Union

from . import _facts, _library
from ._library import WINDOWS, lib
from .errors import (NotAllowed, PortError, QencomError, Result, UnexpectedResult, error_for)

__all__ = ["Flow", "Link", "Frame", "PrefixRecord", "PortStatus", "port_status", "version",
           "port_name", "slot_exists", "FIRST_PORT", "LAST_PORT", "MAX_BLOCK"]

FIRST_PORT = _facts.FIRST_SLOT
LAST_PORT = _facts.LAST_SLOT
MAX_BLOCK = _facts.MAX_BLOCK
_INT32_MIN, _INT32_MAX = -(2 ** 31), 2 ** 31 - 1
DISCONNECT = b"\x10\x04"  # DLE EOT: tells the remote station at once that the link ends
SECOND_DISCONNECT_AFTER = 0.6  # seconds: longer than a retry's pause of 500 ms
DISCONNECT_LEAVE_LIMIT = 5.0  # seconds the first disconnect may take to leave (a slow line)
DISCONNECT_LEAVE_TURN = 0.01
PREFIX_FIELDS = (("lead", _facts.PREFIX_LEAD_WIDTH), ("body", _facts.PREFIX_BODY_WIDTH),
                 ("kind", _facts.PREFIX_KIND_WIDTH), ("block_size", _facts.PREFIX_BLOCK_SIZE_WIDTH),
                 ("file_id", _facts.PREFIX_FILE_ID_WIDTH),
                 ("file_size", _facts.PREFIX_FILE_SIZE_WIDTH),
                 ("block_count", _facts.PREFIX_BLOCK_COUNT_WIDTH),
                 ("trail", _facts.PREFIX_TRAIL_WIDTH))
#: The identifiers of the host's files, in the order of QenOpen_PrefixRecv's paths.
PREFIX_FILES = (_facts.FILE_ID_1, _facts.FILE_ID_2, _facts.FILE_ID_3, _facts.FILE_ID_4,
                _facts.FILE_ID_5, _facts.FILE_ID_UPDATE)
_COM_NAME = re.compile(r"^(?:\\\\\.\\)?COM(\d+)$", re.IGNORECASE)


class Flow(str, enum.Enum):
    """Flow control of a link's port."""

    RTS_CTS = "rts-cts"  #: hardware flow control
    NONE = "none"  #: none, with DTR and RTS raised (ptys, three-wire cables)


@dataclass(frozen=True)
class PortStatus:
    """Whether a slot's port is open, the device it opens and the last failed open's error."""

    open: bool
    device: str
    system_error: int
    error_text: str


@dataclass(frozen=True)
class Frame:
    """What `Link.recv_frame()` received: `kind` is Result.OK for a data frame of the block
    size (its bytes in `data`), else the control sequence (Result.RX_ACK0 .. RX_DLE_ENQ) with
    empty `data`."""

    kind: Result
    data: bytes = b""


@dataclass(frozen=True)
class PrefixRecord:
    """The fields of a held 64-byte prefix record, each as the bytes that travelled."""

    lead: bytes
    body: bytes
    kind: bytes
    block_size: bytes
    file_id: bytes
    file_size: bytes
    block_count: bytes
    trail: bytes

    @property
    def name(self) -> str:
        """The file name in the record's body, up to its first zero byte."""
        return self.body.split(b"\0", 1)[0].decode("utf-8", "replace")


def _int32(value: int, what: str) -> int:
    number = int(value)
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise ValueError(f"{what} {value} does not fit a 32-bit integer")
    return number


def _text(value: Optional[Union[str, bytes, os.PathLike]]) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, bytes):
        return value
    return os.fsencode(value) if isinstance(value, os.PathLike) else value.encode("utf-8")


def port_status(port: int) -> PortStatus:
    """The status of slot `port`'s port (also for a slot without a link object). Call it from
    the thread that drives the slot."""
    status = _library.PortStatusStruct()
    result = lib().qencom_port_status(_int32(port, "port"), ctypes.byref(status))
    if result != Result.OK:
        raise error_for(result, f"qencom_port_status on port {port}")
    return PortStatus(bool(status.open), status.device.decode("utf-8", "replace"),
                      int(status.system_error), status.error_text.decode("utf-8", "replace"))


def version() -> str:
    """The library's version, such as "2.19"."""
    return _library.library_version(lib())


def port_name(value_name: str) -> Optional[str]:
    """The "COM<n>" name of a serial port, or None when unknown. On Linux `value_name` is a
    device path that a QENCOM_COM<n> variable names, or /dev/ttyS<n-1>; on Windows a value
    of the registry's SERIALCOMM key (such as "\\\\Device\\\\Serial0")."""
    dest = ctypes.create_string_buffer(_library.REGISTRY_DEST)
    lib().RegistryGetValue(_text(value_name), dest)
    return dest.value.decode("utf-8", "replace") or None


def slot_exists(port: int) -> bool:
    """True once slot `port` has a link object in this process (not whether its port is
    open)."""
    return bool(lib().IsOpen(_int32(port, "port")))


class _Slots:
    """The slots this process's links and file calls hold, so that two of them never drive
    one slot, and so that a signal can reach every call that is running.

    The library binds a slot to the thread that created its link object until that thread
    ends, also after the link is closed; so a slot is free for a thread only when no other
    live thread made its last link object."""

    def __init__(self) -> None:
        # Re-entrant: a Python signal handler that calls Link.abort() may run on a thread that
        # holds it.
        self.lock = threading.RLock()
        # Weak: a link its host dropped without closing it is collected, and closes itself.
        self.held: "weakref.WeakValueDictionary[int, object]" = weakref.WeakValueDictionary()
        self.drivers: Dict[int, threading.Thread] = {}

    def _free_for(self, port: int, thread: threading.Thread) -> bool:
        driver = self.drivers.get(port)
        return port not in self.held and (driver is None or driver is thread
                                          or not driver.is_alive())

    def claim(self, port: Optional[int], holder: object) -> int:
        thread = threading.current_thread()
        with self.lock:
            if port is None:
                free = [n for n in range(LAST_PORT, FIRST_PORT - 1, -1)
                        if self._free_for(n, thread)]
                if not free:
                    raise NotAllowed(Result.NOT_ALLOWED, "Link",
                                     "every port slot is in use or bound to another thread")
                port = free[0]
            elif port in self.held:
                raise NotAllowed(Result.NOT_ALLOWED, "Link",
                                 f"port {port} is in use by another link of this process")
            elif not self._free_for(port, thread):
                raise NotAllowed(Result.NOT_ALLOWED, "Link",
                                 f"port {port} is bound to the thread "
                                 f"{self.drivers[port].name} until it ends")
            self.held[port] = holder
            self.drivers[port] = thread
            return port
    def release(self, port: int, holder: object) -> None:
        with self.lock:
            if self.held.get(port) is holder:
                del self.held[port]

    def holds(self, port: int, holder: object) -> bool:
        with self.lock:
            return self.held.get(port) is holder

    def running(self) -> list:
        """(port, holder, call number) of every call now running."""
        with self.lock:
            return [(port, holder, holder._call_number)  # type: ignore[attr-defined]
                    for port, holder in self.held.items()
                    if getattr(holder, "_running", False)]


slots = _Slots()


class _HeldSignals:
    """Signals that arrive while the main thread is inside a call of the library, held until
    the call has returned.

    Python runs a signal's handler on the main thread at its next bytecode, and while the main
    thread waits inside the library that bytecode is the first of a callback the library calls
    (the note that the call ends the link, a progress): what the handler raises there, ctypes
    only prints as "Exception ignored", and the call goes on. So the handlers that
    `abort_on_signals()` installs hold a signal here while such a call runs, and the call's
    end runs them, after its slot is released."""

    def __init__(self) -> None:
        self.depth = 0  # calls of the main thread now running; callbacks may nest them
        self.pending: list = []  # (handler, signal number)

    def enter(self) -> None:
        if threading.current_thread() is threading.main_thread():
            self.depth += 1

    def inside(self) -> bool:
        return self.depth > 0

    def leave(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return
        self.depth -= 1
        if self.depth == 0:
            while self.pending:
                handler, number = self.pending.pop(0)
                handler(number, None)


held_signals = _HeldSignals()


def map_device(port: int, device: Union[str, os.PathLike]) -> Callable[[], None]:
    """Makes slot `port` open `device` from its next open on; returns what undoes it. The
    library's qencom_set_device does it where the library has it, else (Linux) the variable
    QENCOM_COM<port>, which the library reads at each open."""
    path = os.fspath(device)
    setter = getattr(lib(), "qencom_set_device", None)
    if setter is not None:
        result = setter(port, _text(path))
        if result != Result.OK:
            raise error_for(result, f"qencom_set_device on port {port}", path)
        return lambda: setter(port, None)
    if WINDOWS:
        raise ValueError(f"{path}: on Windows a device is COM<n>; give its number as port")
    variable = f"QENCOM_COM{port}"
    previous = os.environ.get(variable)
    os.environ[variable] = path

    def undo() -> None:
        if previous is None:
            os.environ.pop(variable, None)
        else:
            os.environ[variable] = previous
    return undo


def port_of_device(device: Union[str, os.PathLike]) -> Optional[int]:
    """The port number a Windows device name stands for ("COM5", "\\\\.\\COM5"), else None."""
    found = _COM_NAME.match(os.fspath(device)) if WINDOWS else None
    return int(found.group(1)) if found else None


class _Owned:
    """A slot driven from the thread that claimed it, with the bookkeeping a signal watcher
    needs: whether a call of the library runs now, and which call it is."""

    def __init__(self) -> None:
        self._thread = threading.get_ident()
        self._running = False
        self._call_number = 0
        self._lib = lib()
        self.port = 0

    def _check_thread(self, operation: str) -> None:
        if threading.get_ident() != self._thread:
            raise NotAllowed(Result.NOT_ALLOWED, operation,
                             "a link is driven only from the thread that created it")

    def _call(self, function: Callable[..., int], *args: object) -> int:
        """Runs one call of the library, visible to `abort_on_signals()` while it runs."""
        self._call_number += 1
        self._running = True
        held_signals.enter()
        try:
            return function(*args)
        finally:
            self._running = False
            held_signals.leave()

    def _port_error(self, code: int, operation: str, detail: str = "") -> QencomError:
        try:
            status = port_status(self.port)
        except QencomError:
            return error_for(code, operation, detail)
        if not detail and status.system_error:
            detail = f"{status.device}: {status.error_text}"
        return error_for(code, operation, detail, device=status.device,
                         system_error=status.system_error, error_text=status.error_text)

    def _raise(self, code: int, operation: str, detail: str = "") -> None:
        self._last_failure = code
        what = f"{operation} on port {self.port}"
        if code == Result.PORT_ERROR:
            raise self._port_error(code, what, detail)
        raise error_for(code, what, detail)


class Link(_Owned):
    """A link on one serial port, opened at construction and closed by `close()` or at the end
    of a `with` block.

    `port` is the slot, also the number of the serial port (COM<port> on Windows; on Linux
    /dev/ttyS<port-1> unless QENCOM_COM<port> names another device). `device` names the
    device instead: the link then takes a free slot of this process (from 256 down) unless
    `port` is given too. `rate` is the bit rate, `block` the block size (1..4096) of every
    block sent and received, `flow` the flow control. A port that cannot be opened raises
    PortError, unless `retry_open` is True: the library then retries the open once a second
    when receiving starts.

    Attributes: `port` (the slot), `block` (the block size in force; a prefix exchange sets
    the record's), `rate`, `flow`, `closed`, and `numbered`: None until `wait_enquiry()` has
    answered the remote station's bid, then whether it asked for numbered acknowledgements
    (which also bring CRC frames).

    A link collected without `close()`, or open at the interpreter's exit, is closed with a
    ResourceWarning: the disconnect when it has transferred, then the port.

    Threads: the library binds a link to the thread that created it. Every method must be
    called from that thread (others raise NotAllowed and touch nothing), except `abort()`,
    which any thread may call. A blocking call is not interrupted by Ctrl-C unless it runs
    inside `qencom.abort_on_signals()`.

    Example::

        with Link(device="/dev/ttyUSB0", rate=9600, block=128, flow=Flow.NONE) as link:
            link.send(b"hello")
    """

    def __init__(self, port: Optional[int] = None, device: Optional[Union[str, os.PathLike]] = None,
                 rate: int = 9600, block: int = 128, flow: Union[Flow, str] = Flow.RTS_CTS,
                 *, retry_open: bool = False) -> None:
        if port is None and device is None:
            raise ValueError("give the port number or the device of the link")
        if port is None and device is not None:
            port = port_of_device(device)
        if port is not None:
            port = _int32(port, "port")
        self.rate = _int32(rate, "bit rate")
        self.block = _int32(block, "block size")
        self.flow = Flow(flow)
        self.numbered: Optional[bool] = None
        self.closed = False
        self._direction: Optional[str] = None  # "send" or "recv": what the link did last
        self._unmap: Optional[Callable[[], None]] = None
        self._remote_ended = False  # the remote station's end of transmission was received
        self._last_failure: Optional[int] = None  # the result last raised
        _Owned.__init__(self)
        self.port = slots.claim(port, self)
        try:
            if device is not None and port_of_device(device) is None:
                self._unmap = map_device(self.port, device)
            result = self._call(self._lib.QenOpen, self.port, self.rate, self.block,
                                1 if self.flow is Flow.NONE else 0)
            if result != Result.OK:
                self._raise(result, "QenOpen")
            status = port_status(self.port)
            if not status.open and not retry_open:
                self._lib.QenPortClose(self.port)
                raise PortError(Result.PORT_ERROR, f"QenOpen on port {self.port}",
                                f"cannot open {status.device}: {status.error_text}"
                                if status.error_text else f"cannot open {status.device}",
                                device=status.device, system_error=status.system_error,
                                error_text=status.error_text)
        except BaseException:
            self._release()
            raise
        # Room for the largest block: the prefix exchange may change the block size under us.
        self._buffer = ctypes.create_string_buffer(MAX_BLOCK)
        _left_open.add(self)

    def __del__(self) -> None:
        if getattr(self, "closed", True):
            return
        warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
        self._drop()

    def _drop(self) -> None:
        # A link its host left open: the remote station of a transfer hears the disconnect at
        # once, and the port is closed without end sequences or pauses, so that the device is
        # free. The owner's thread alone may close it; a link collected on another thread while
        # the owner runs keeps its port until the owner's thread ends (the next open of the
        # slot then takes it over).
        try:
            if threading.get_ident() == self._thread or not _thread_runs(self._thread):
                if self._direction is not None:
                    self._lib.SendBlock(self.port, DISCONNECT, len(DISCONNECT), 0)
                self._lib.QenAbort(self.port, Result.ABORTED)
                self._lib.QenClose(self.port)
        finally:
            self._release()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<qencom.Link port={self.port} rate={self.rate} block={self.block} {state}>"

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, kind, error, traceback) -> None:
        if error is None:
            self.close()
            return
        try:  # the failure that ended the block is the one to report
            self.close()
        except QencomError:
            pass

    # ---- the state checks of every call ----

    def _enter(self, operation: str) -> None:
        self._check_thread(operation)
        if self.closed:
            raise NotAllowed(Result.NOT_ALLOWED, f"{operation} on port {self.port}",
                             "the link is closed")

    def _block_bytes(self, data: bytes, operation: str) -> ctypes.Array:
        payload = bytes(data)
        if len(payload) > self.block:
            raise ValueError(f"{operation}: {len(payload)} bytes do not fit a block of "
                             f"{self.block}")
        return ctypes.create_string_buffer(payload.ljust(self.block, b"\0"), self.block)

    # ---- blocks ----

    def send(self, data: bytes, *, paced: bool = False) -> None:
        """Sends one block: `data`, at most `block` bytes, padded with zero bytes to the block
        size. The first send bids for the line. With `paced` the CRC frames go out in pieces
        of 1024 bytes (QenSendMoto). Raises the failure's QencomError (Timeout after about
        24.5 s against a silent remote station)."""
        self._enter("send")
        buffer = self._block_bytes(data, "send")
        function = self._lib.QenSendMoto if paced else self._lib.QenSend
        self._direction = "send"
        result = self._call(function, self.port, buffer)
        if result != Result.OK:
            self._raise(result, "QenSendMoto" if paced else "QenSend")

    def recv(self) -> Optional[bytes]:
        """Receives one block (`block` bytes, the padding included), or None when the remote
        station ended its transmission. The first call waits for the remote station's bid,
        without a limit unless the link runs over a modem. Raises the failure's
        QencomError (Timeout after 21 s of silence within a transfer)."""
        self._enter("recv")
        self._direction, self._remote_ended = "recv", False
        result = self._call(self._lib.QenRecv, self.port, self._buffer)
        if result == Result.OK:
            return self._buffer.raw[:self.block]
        if result == Result.END_OF_TRANSMISSION:
            self._remote_ended = True
            return None
        self._raise(result, "QenRecv")
        return None  # not reached

    def blocks(self) -> Iterator[bytes]:
        """Each block received until the remote station ends its transmission::

            for block in link.blocks():
                out.write(block)
        """
        while True:
            block = self.recv()
            if block is None:
                return
            yield block

    def wait_enquiry(self) -> bool:
        """Waits for the remote station's bid and answers it; True when it asked for numbered
        acknowledgements (CRC frames from then on), which `numbered` then holds too."""
        self._enter("wait_enquiry")
        self._direction, self._remote_ended = "recv", False
        result = self._call(self._lib.QenGetNewQenEnq, self.port)
        if result not in (Result.RX_ENQUIRY, Result.RX_ENQUIRY_NUMBERED):
            self._raise(result, "QenGetNewQenEnq")
        self.numbered = result == Result.RX_ENQUIRY_NUMBERED
        return self.numbered

    # ---- ending ----

    def abort(self) -> None:
        """Ends the running wait or send of this link with Aborted (or the next one, when
        none runs). Safe to call from any thread and from a Python signal handler (one that
        runs while another thread drives the link); does nothing once the link is closed."""
        with slots.lock:
            if slots.held.get(self.port) is self:
                self._lib.QenGetPutAbort(self.port, 1)

    @property
    def abort_pending(self) -> bool:
        """True while the abort flag is set."""
        self._enter("abort_pending")
        return self._lib.QenGetPutAbort(self.port, -1) != 0

    def clear_abort(self) -> None:
        """Clears the abort flag, so that the next wait runs."""
        self._enter("clear_abort")
        self._lib.QenGetPutAbort(self.port, 0)

    def close(self, turn_around: bool = False) -> bool:
        """Ends the link: the end sequences of its state, hang-up of a connected modem, lines
        lowered, port closed. A link that ends before its transfer did (an aborted send or
        receive, or a receiver that stops before the sender's end) sends the disconnect at
        once, so that the remote station stops instead of timing out. With `turn_around` a
        sending link whose remote station answers the end of transmission with its enquiry
        stays open and receiving, and close returns True; else it returns False. Calling it
        again on a closed link does nothing. Raises only what the close itself met (PortError
        when the end sequences could not be written; the port is released all the same), not
        again the failure an earlier call raised."""
        if self.closed:
            return False
        self._check_thread("close")
        stays_open = False
        early = True  # until _end_early says otherwise: a KeyboardInterrupt may cut it short
        try:
            try:
                early = self._end_early()
            finally:  # the port is closed also when an interrupt cut the ending short
                if turn_around:
                    result = self._call(self._lib.QenClose_Private00, self.port, 1)
                else:
                    result = self._call(self._lib.QenClose, self.port)
            if result == Result.TURNED_AROUND:
                stays_open = True
                self._direction, self._remote_ended, self.numbered = "recv", False, None
                return True
            # The close returns the last result that ended the link: after an early end that
            # is the one set for it, else what an earlier call raised already.
            news = result == Result.PORT_ERROR if early else result != self._last_failure
            if result != Result.OK and news:
                self._raise(result, "QenClose")
            return False
        finally:
            if not stays_open:
                self._release()

    def _end_early(self) -> bool:
        # The abort flag stays set after it ended a call, until the host clears it; it is read
        # here rather than remembered from the call, because a KeyboardInterrupt may come
        # between the call's return and any bookkeeping after it.
        port = self.port
        aborted = self._lib.QenGetPutAbort(port, -1) != 0
        receiving = self._direction == "recv" and not self._remote_ended
        if not aborted and not receiving:
            return False
        # Cleared, so that the close (a modem's hang-up among it) runs in full.
        self._lib.QenGetPutAbort(port, 0)
        if self._direction is not None:
            self._disconnect_twice()
        # The close then skips the end sequences and the pause: the disconnect said it all.
        self._lib.QenAbort(port, Result.ABORTED)
        return True

    def _disconnect_twice(self) -> None:
        # The remote station discards a disconnect that reaches it at the wrong moment: a
        # receiver what arrives right behind a frame it takes, a sender what arrives in the
        # pause before a retry. The second one comes once the first has left the port and
        # after longer than either moment lasts, so one of the two is heard.
        port = self.port
        self._lib.SendBlock(port, DISCONNECT, len(DISCONNECT), 0)
        until = time.monotonic() + DISCONNECT_LEAVE_LIMIT
        while self._lib.GetTransLength(port) > 0 and time.monotonic() < until:
            time.sleep(DISCONNECT_LEAVE_TURN)
        time.sleep(SECOND_DISCONNECT_AFTER)
        self._lib.SendBlock(port, DISCONNECT, len(DISCONNECT), 0)

    def reset(self) -> None:
        """Restarts the protocol counters (QenOpenArgClr): the link is open, with no direction."""
        self._enter("reset")
        self._checked(self._lib.QenOpenArgClr(self.port), "QenOpenArgClr")
        self._direction = None

    def _checked(self, result: int, operation: str) -> None:
        if result != Result.OK:
            self._raise(result, operation)

    # ---- frames and raw bytes ----

    def send_frame(self, data: bytes, framed: bool = True) -> None:
        """Sends `data` as one data frame (STX, data, ETX, block check), or raw with
        `framed` False, with no acknowledgement awaited (SendBlock)."""
        self._enter("send_frame")
        payload = bytes(data)
        result = self._call(self._lib.SendBlock, self.port, payload, _int32(len(payload), "count"),
                            1 if framed else 0)
        self._checked(result, "SendBlock")

    def recv_frame(self, timeout: Optional[int] = None) -> Frame:
        """Receives the next frame or control sequence and tells which it was; `timeout` limits
        each silence in whole seconds (None: no limit). Failures (a damaged frame, silence,
        an abort, a lost carrier) raise their QencomError."""
        self._enter("recv_frame")
        # Raw frames leave the procedures' state alone: the host ends such a link itself.
        seconds = 0 if timeout is None else _int32(timeout, "timeout")
        result = self._call(self._lib.RecvBlock, self.port, self._buffer, seconds)
        if result == Result.OK:
            return Frame(Result.OK, self._buffer.raw[:self.block])
        if Result.RX_ACK0 <= result <= Result.RX_DLE_ENQ:
            return Frame(Result(result))
        self._raise(result, "RecvBlock")
        return Frame(Result.OK)  # not reached

    def write(self, data: bytes) -> None:
        """Queues raw bytes for the line (TransBlock); PortError when they were refused."""
        self._enter("write")
        payload = bytes(data)
        if not self._lib.TransBlock(self.port, payload, _int32(len(payload), "count")):
            raise self._port_error(Result.PORT_ERROR, f"TransBlock on port {self.port}",
                                   "the bytes were not queued")

    def read(self, count: int) -> bytes:
        """Reads up to `count` raw bytes within the read time limit (`read_timeout`); b"" on
        time-out; PortError when the read failed."""
        self._enter("read")
        size = _int32(count, "count")
        buffer = ctypes.create_string_buffer(max(size, 1))
        got = self._call(self._lib.ReceiveBlock, self.port, buffer, size)
        if got < 0:
            raise self._port_error(Result.PORT_ERROR, f"ReceiveBlock on port {self.port}",
                                   "the read failed")
        return buffer.raw[:got]

    def discard_input(self) -> None:
        """Drops what waits in the input queue."""
        self._enter("discard_input")
        self._lib.DiscardInBuffer(self.port)

    def discard_output(self) -> None:
        """Drops what is queued for the line and not yet written."""
        self._enter("discard_output")
        self._lib.DiscardOutBuffer(self.port)

    @property
    def in_waiting(self) -> int:
        """Bytes waiting in the input queue."""
        self._enter("in_waiting")
        return int(self._lib.GetReceiveLength(self.port))

    @property
    def out_waiting(self) -> int:
        """Bytes queued for the line and not yet written."""
        self._enter("out_waiting")
        return int(self._lib.GetTransLength(self.port))

    @property
    def read_timeout(self) -> int:
        """The port's own read time limit, milliseconds (default 3000)."""
        self._enter("read_timeout")
        return int(self._lib.GetTimeOutReceive(self.port))

    @read_timeout.setter
    def read_timeout(self, milliseconds: int) -> None:
        self._enter("read_timeout")
        self._lib.SetTimeOutReceive(self.port, _int32(milliseconds, "milliseconds"))

    @property
    def write_timeout(self) -> int:
        """The port's own write time limit, milliseconds (default 3000)."""
        self._enter("write_timeout")
        return int(self._lib.GetTimeOutTrans(self.port))

    @write_timeout.setter
    def write_timeout(self, milliseconds: int) -> None:
        self._enter("write_timeout")
        self._lib.SetTimeOutTrans(self.port, _int32(milliseconds, "milliseconds"))

    def set_rts(self, raised: bool) -> None:
        """Raises or lowers RTS."""
        self._enter("set_rts")
        self._lib.SetRtsEnable(self.port, 1 if raised else 0)

    def set_dtr(self, raised: bool) -> None:
        """Raises or lowers DTR."""
        self._enter("set_dtr")
        self._lib.SetDtrEnable(self.port, 1 if raised else 0)

    @property
    def cts(self) -> bool:
        """The CTS line (False on a port without modem-control lines, such as a pty)."""
        self._enter("cts")
        return bool(self._lib.IsCtsSignal(self.port))

    @property
    def dsr(self) -> bool:
        """The DSR line."""
        self._enter("dsr")
        return bool(self._lib.IsDsrSignal(self.port))

    @property
    def rlsd(self) -> bool:
        """The carrier-detect line (RLSD, DCD)."""
        self._enter("rlsd")
        return bool(self._lib.IsRlsdSignal(self.port))

    @property
    def retries(self) -> int:
        """The retries the last send or recv needed: frames sent again, damaged blocks and
        silences answered (0 with a library without that count)."""
        self._enter("retries")
        count = getattr(self._lib, "qencom_block_retries", None)
        return int(count(self.port)) if count is not None else 0

    @property
    def status(self) -> PortStatus:
        """Whether the port is open now, its device and the last failed open's error."""
        self._enter("status")
        return port_status(self.port)

    @property
    def device(self) -> str:
        """The device this link's port opens."""
        self._enter("device")
        return port_status(self.port).device

    def set_block_size(self, block: int) -> None:
        """Changes the block size (1..4096; the library ignores any other value)."""
        self._enter("set_block_size")
        size = _int32(block, "block size")
        self._lib.ChangeBlockSize(self.port, size)
        if _facts.MIN_BLOCK <= size <= MAX_BLOCK:
            self.block = size

    def set_port_exists(self, exists: bool) -> None:
        """Tells the library whether the port exists; False makes its operations fail with
        PortError."""
        self._enter("set_port_exists")
        self._checked(self._lib.QencomSetCommPortExist(self.port, 1 if exists else 0),
                      "QencomSetCommPortExist")

    def close_port(self) -> None:
        """Closes the port at once: no end sequence, no hang-up, lines as they are. The link
        is closed afterwards."""
        self._check_thread("close_port")
        if self.closed:
            return
        self._lib.QenPortClose(self.port)
        self._release()

    def _release(self) -> None:
        self.closed = True
        _left_open.discard(self)
        if self._unmap is not None:
            self._unmap()
            self._unmap = None
        slots.release(self.port, self)

    # ---- modem ----

    def online(self, dial: Optional[str] = None, timeout: int = 60,
               init: Optional[str] = None) -> None:
        """Initialises the modem (`init`, commands separated by ';'), dials (`dial`, such as
        "ATDT0123456") and waits up to `timeout` seconds for each reply; marks the link as a
        modem link. Raises ModemBusy, NoCarrier, NoDialtone, ModemSilent, ModemError or
        Timeout."""
        self._enter("online")
        result = self._call(self._lib.QenOnline, self.port, _text(dial),
                            _int32(timeout, "timeout"), _text(init))
        self._checked(result, "QenOnline")

    def answer(self, timeout: int = 0) -> None:
        """Waits for a call (up to `timeout` seconds between replies; 0: no limit) and answers
        it at the seventh RING."""
        self._enter("answer")
        self._checked(self._call(self._lib.QenConnect, self.port, _int32(timeout, "timeout")),
                      "QenConnect")

    def init_modem(self, commands: Optional[str] = None) -> None:
        """Resets the modem and sends the ';'-separated `commands`; marks the link as a modem
        link."""
        self._enter("init_modem")
        self._checked(self._call(self._lib.InitModem, self.port, _text(commands)), "InitModem")

    def check_modem(self, command: str) -> None:
        """Sends one command and waits for "OK"."""
        self._enter("check_modem")
        self._checked(self._call(self._lib.CheckModem, self.port, _text(command)), "CheckModem")

    def send_at(self, text: str, crlf: bool = True) -> None:
        """Sends a command to the modem, followed by CR LF unless `crlf` is False."""
        self._enter("send_at")
        raw = _text(text) or b""
        result = self._call(self._lib.SendAt, self.port, raw, _int32(len(raw), "count"),
                            1 if crlf else 0)
        self._checked(result, "SendAt")

    def recv_at(self, timeout: int = 3) -> str:
        """Reads one reply line of the modem, waiting up to `timeout` seconds."""
        self._enter("recv_at")
        buffer = ctypes.create_string_buffer(_library.RECVAT_MAX + 1)
        result = self._call(self._lib.RecvAt, self.port, buffer, _int32(timeout, "timeout"))
        self._checked(result, "RecvAt")
        return buffer.value.decode("latin-1")

    # ---- prefix exchange ----

    def receive_prefix(self, files: Optional[Dict[str, Union[str, os.PathLike]]] = None) -> str:
        """Receives the remote station's prefix record(s) and answers them. `files` maps the
        file identifiers "FILE1".."FILE5" and "UPDATE" to the paths a request may ask for.
        Returns the kind: "S" (the remote station sends a file; the link is receiving), "R"
        (a request, answered; the link is sending) or "B" (both ways; receiving first).
        Refusals raise PrefixError subclasses or SequenceError (file not found)."""
        self._enter("receive_prefix")
        named = dict(files or {})
        unknown = set(named) - set(PREFIX_FILES)
        if unknown:
            raise ValueError(f"unknown file identifiers {sorted(unknown)}; known: {PREFIX_FILES}")
        paths = [_text(named.get(name)) for name in PREFIX_FILES]
        self._direction, self._remote_ended = "recv", False
        result = self._call(self._lib.QenOpen_PrefixRecv, self.port, *paths, 0, 0, 0, 0, 0)
        kinds = {Result.PREFIX_SEND: "S", Result.PREFIX_REQUEST: "R", Result.PREFIX_BOTH: "B"}
        if result in kinds:
            kind = kinds[Result(result)]
            if kind == "R":
                self._direction = "send"
            # The exchange set the transfer's block size from the record.
            self.block = int(self.prefix(kind).block_size)
            return kind
        if result == Result.OK:
            raise UnexpectedResult(result, f"QenOpen_PrefixRecv on port {self.port}",
                                   "a request was followed by a block instead of the end")
        self._raise(result, "QenOpen_PrefixRecv")
        return ""  # not reached

    def prefix(self, kind: str = "S") -> PrefixRecord:
        """The held prefix record of `kind`: "S" or "B" the first record of such an exchange,
        "R" the request. PrefixKind when none is held."""
        self._enter("prefix")
        buffers = [ctypes.create_string_buffer(size) for _, size in PREFIX_FIELDS]
        result = self._lib.QenGetPrefix(self.port, _text(kind), *buffers)
        self._checked(result, "QenGetPrefix")
        return PrefixRecord(*(buffer.raw for buffer in buffers))

    def send_reverse_prefix(self) -> None:
        """Sends the reverse record of a both-ways exchange once the remote station's file has
        arrived; the link then sends the requested file with `send()`."""
        self._enter("send_reverse_prefix")
        self._checked(self._call(self._lib.QenClose_Rev_PrefixSend, self.port),
                      "QenClose_Rev_PrefixSend")


# The links open now, so that those left open at exit are closed as a collected one is.
_left_open: "weakref.WeakSet[Link]" = weakref.WeakSet()


def _thread_runs(ident: int) -> bool:
    return any(thread.ident == ident for thread in threading.enumerate())


@atexit.register
def _close_left_open() -> None:
    for link in list(_left_open):
        if not link.closed:
            warnings.warn(f"unclosed {link!r} at exit", ResourceWarning, source=link)
            link._drop()
