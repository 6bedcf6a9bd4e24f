"""Files over the prefix exchange: sending, receiving, requesting and serving, and the
machine's serial ports.

Each call opens the link of its slot, runs the whole transfer on the calling thread and closes
the link before it returns; the progress and note callbacks run on that thread, inside the
call. A failure raises the QencomError of its result, whose message is the library's own text
naming the file or the device (`qencom_last_error`), and whose `hint` says what might help.
"""
from __future__ import annotations

import ctypes
import enum
import os
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterable, List, Optional, Union

from . import _library
from .errors import QencomError, Result, error_for
from .link import (PREFIX_FILES, Flow, PortStatus, _int32, _Owned, _text, map_device,
                   port_of_device, port_status, held_signals, slots)

__all__ = ["Progress", "Note", "Hint", "Mode", "PortInfo", "Stop", "send_files",
           "receive_files", "request_file", "serve", "list_ports", "FILE_IDS"]

PathLike = Union[str, "os.PathLike[str]"]
#: The file identifiers a request may name.
FILE_IDS = PREFIX_FILES
# How often a stop sets the abort flag again until the call has returned: each open the call
# makes (serve opens again between exchanges) clears it.
REPEAT_SECONDS = 0.02
MS_PER_SECOND = 1000


class Note(enum.IntEnum):
    """What a note tells the host."""

    WAITING = 1  #: waiting for the remote station, or serving
    NAME = 2  #: a name changed on the way
    REMOVED = 3  #: a dead receiver's temporary file was removed
    FAILURE = 4  #: serve: one exchange failed, the station listens again
    ENDING = 5  #: the call has taken the abort and now ends the link


class Mode(str, enum.Enum):
    """How a sending station's blocks and acknowledgements travel; a receiving station takes
    the mode its sender bids in."""

    #: a CRC-16 chained from block to block and numbered acknowledgements: every damage of up
    #: to 16 bits in a block, any burst of up to 16, and a lost, repeated or stale
    #: acknowledgement are noticed
    NUMBERED = "numbered"
    #: each block with the XOR of its bytes (BCC), which misses two flips of the same bit in a
    #: block: for a remote station that knows nothing else
    PLAIN = "plain"


class Hint(enum.IntEnum):
    """What might help after a failure (`QencomError.hint` of a file call)."""

    NONE = 0
    OVERWRITE = 1  #: a file exists: overwrite=True replaces it
    LARGER_BLOCK = 2  #: the file needs too many blocks: a larger block size
    BLOCK_SIZE = 3  #: the sender's blocks differ from the block size given
    DEVICE = 4  #: the port's usual device cannot be opened: name the device


@dataclass(frozen=True)
class Progress:
    """The state of one file: sent when it starts (bytes_done 0), after its blocks at most
    every 100 ms, and once more when it is complete and in place (`done` True, `sha256` the
    hex SHA-256 of its bytes)."""

    file_index: int
    sending: bool
    done: bool
    name: str
    path: str
    bytes_done: int
    bytes_expected: int
    blocks_done: int
    blocks_expected: int
    block_size: int
    retries: int
    elapsed: float
    sha256: Optional[str]

    @property
    def fraction(self) -> float:
        """bytes_done / bytes_expected (1.0 for an empty file)."""
        return self.bytes_done / self.bytes_expected if self.bytes_expected else 1.0


@dataclass(frozen=True)
class PortInfo:
    """One serial port of the machine. `port` is the port number that opens it, None when
    none does (on Linux name its device to use it)."""

    port: Optional[int]
    name: str
    device: str
    description: str
    driver: str
    uart: str
    vendor_id: str
    product_id: str
    serial_number: str
    manufacturer: str
    product: str


def _decode(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def _file_layer(name: str):
    function = getattr(_library.lib(), name)
    if function is None:
        raise NotImplementedError(f"{_library.library_path()} has no {name}: the file layer "
                                  "needs a newer QENCOM00 library")
    return function


def list_ports(root: Optional[PathLike] = None) -> List[PortInfo]:
    """The machine's serial ports, sorted by name (on Linux from sysfs under `root`, default
    /sys, and the devices named by QENCOM_COM<n> or a link's `device`)."""
    function = _file_layer("qencom_list_ports")
    count = ctypes.c_int32(0)
    root_text = _text(root)
    while True:
        capacity = count.value
        entries = (_library.PortInfoStruct * max(capacity, 1))()
        result = function(root_text, entries if capacity else None, capacity,
                          ctypes.byref(count))
        if result != Result.OK:
            raise error_for(result, "qencom_list_ports")
        if count.value <= capacity:
            break
    return [PortInfo(entry.port or None, *(_decode(getattr(entry, field)) for field, _ in
                                           _library.PortInfoStruct._fields_[1:]))
            for entry in entries[:count.value]]


class Stop:
    """Ends a running file call (`serve` above all) from another thread or from a callback:
    pass it as `stop=` and call `set()`. A `serve` that a stop ended returns normally; the
    other calls raise Aborted. Setting it before the call ends the call at once."""

    def __init__(self) -> None:
        self._event = threading.Event()
        self._lock = threading.Lock()
        self._call: Optional["_FileCall"] = None

    def set(self) -> None:
        """Ends the call; safe from any thread."""
        self._event.set()
        with self._lock:
            call = self._call
        if call is not None:
            call.request_abort()

    def is_set(self) -> bool:
        """True once `set()` was called."""
        return self._event.is_set()

    def _attach(self, call: Optional["_FileCall"]) -> None:
        with self._lock:
            self._call = call
        if call is not None and self._event.is_set():
            call.request_abort()


class _FileCall(_Owned):
    """One file call on a slot claimed for it, with the callbacks it hands the library."""

    def __init__(self, operation: str, port: Optional[int], device: Optional[PathLike],
                 progress: Optional[Callable[[Progress], None]],
                 note: Optional[Callable[[Note, str], None]], stop: Optional[Stop]) -> None:
        if port is None and device is None:
            raise ValueError("give the port number or the device")
        if port is None and device is not None:
            port = port_of_device(device)
        _Owned.__init__(self)
        self._wanted = None if port is None else _int32(port, "port")
        self.operation = operation
        self.failure: Optional[BaseException] = None
        self._abort_requested = False
        self._ending = False
        self._abort_lock = threading.Lock()
        self._aborter: Optional[threading.Thread] = None
        self._progress_fn = _library.PROGRESS_CALLBACK(self._on_progress) if progress else \
            _library.PROGRESS_CALLBACK()
        # Always set: the ENDING note tells when to stop setting the abort flag.
        self._note_fn = _library.NOTE_CALLBACK(self._on_note)
        self._progress = progress
        self._note = note
        self._stop = stop
        self._device = device if device is not None and port_of_device(device) is None else None

    # The callbacks: an exception in the host's callback ends the call and is raised after it.
    def _on_progress(self, context, progress) -> None:
        if self.failure is not None or self._progress is None:
            return
        try:
            p = progress.contents
            self._progress(Progress(
                int(p.file_index), bool(p.sending), bool(p.done), _decode(p.name),
                _decode(p.path), int(p.bytes_done), int(p.bytes_expected), int(p.blocks_done),
                int(p.blocks_expected), int(p.block_size), int(p.retries),
                p.elapsed_ms / MS_PER_SECOND, _decode(p.sha256) or None))
        except BaseException as error:  # noqa: B902 - KeyboardInterrupt lands here too
            self._fail(error)

    def _on_note(self, context, kind, text) -> None:
        if kind == Note.ENDING:
            # The call ends the link now: a flag set again would cut its close short.
            self._ending = True
        if self.failure is not None or self._note is None:
            return
        try:
            try:
                what = Note(kind)
            except ValueError:
                return  # a kind of a later library that this host does not know
            self._note(what, _decode(text or b""))
        except BaseException as error:  # noqa: B902
            self._fail(error)

    def _fail(self, error: BaseException) -> None:
        self.failure = error
        self.request_abort()

    def request_abort(self) -> None:
        """Sets the abort flag now and again until the call has returned."""
        with self._abort_lock:
            self._abort_requested = True
            if self._running and (self._aborter is None or not self._aborter.is_alive()):
                self._aborter = threading.Thread(target=self._keep_aborting,
                                                 name="qencom-stop", daemon=True)
                self._aborter.start()
        self._abort_once()

    def _abort_once(self) -> bool:
        # Under the lock that the end of the call takes: once the call has returned, its slot
        # may belong to another link, which no late flag may reach.
        with self._abort_lock:
            if not self._running or self._ending:
                return False
            self._lib.QenGetPutAbort(self.port, 1)
            return True

    def _keep_aborting(self) -> None:
        while self._abort_once():
            time.sleep(REPEAT_SECONDS)

    def options(self, rate: int, block: int, flow: Union[Flow, str], *, overwrite: bool = False,
                follow_symlinks: bool = False, timeout: Optional[float] = None,
                answer: bool = False, init: Optional[str] = None, dial: Optional[str] = None,
                modem_timeout: int = 0,
                mode: Union[Mode, str] = Mode.NUMBERED) -> _library.FileOptionsStruct:
        options = _library.FileOptionsStruct()
        options.size = ctypes.sizeof(options)
        options.bit_rate = _int32(rate, "bit rate")
        options.block_size = _int32(block, "block size")
        options.no_flow = 1 if Flow(flow) is Flow.NONE else 0
        options.plain = 1 if Mode(mode) is Mode.PLAIN else 0
        options.overwrite = 1 if overwrite else 0
        options.follow_symlinks = 1 if follow_symlinks else 0
        options.timeout_ms = 0 if timeout is None else _int32(
            max(1, round(timeout * MS_PER_SECOND)), "timeout")
        options.modem_answer = 1 if answer else 0
        self._init, self._dial = _text(init), _text(dial)  # alive for the call
        options.modem_init = self._init
        options.modem_dial = self._dial
        options.modem_seconds = _int32(modem_timeout, "modem timeout")
        options.progress = self._progress_fn
        options.note = self._note_fn
        return options

    def run(self, function: Callable[..., int], *args: object) -> int:
        """Runs the call on a slot claimed for it (its number first among the arguments) and
        releases the slot after it."""
        self._abort_requested = False
        self._ending = False
        self._status: Optional[PortStatus] = None
        self.port = slots.claim(self._wanted, self)
        undo = None
        held_signals.enter()
        try:
            if self._device is not None:
                undo = map_device(self.port, self._device)
            if self._stop is not None:
                self._stop._attach(self)
            self._call_number += 1
            self._running = True
            try:
                if self._abort_requested or (self._stop is not None and self._stop.is_set()):
                    self.request_abort()
                result = function(self.port, *args)
                # Before the device's mapping is undone: a PortError names the device that
                # failed, not the slot's default.
                if result == Result.PORT_ERROR:
                    self._status = port_status(self.port)
                return result
            finally:
                with self._abort_lock:
                    self._running = False
        finally:
            if self._stop is not None:
                self._stop._attach(None)
            if undo is not None:
                undo()
            slots.release(self.port, self)
            held_signals.leave()

    def error(self, result: int) -> QencomError:
        text = self._lib.qencom_last_error(self.port)
        detail = _decode(text) if text else ""
        what = f"{self.operation} on port {self.port}"
        if result == Result.PORT_ERROR:
            status = self._status or port_status(self.port)
            error = error_for(result, what, detail, device=status.device,
                              system_error=status.system_error, error_text=status.error_text)
        elif result in (Result.FILE_ERROR, Result.ONE_FILE_ONLY) \
                and self._lib.qencom_last_error_path is not None:
            error = error_for(result, what, detail,
                              path=os.fsdecode(self._lib.qencom_last_error_path(self.port) or b""),
                              system_error=int(self._lib.qencom_last_error_errno(self.port)))
        else:
            error = error_for(result, what, detail)
        hint = self._lib.qencom_last_error_hint(self.port)
        try:
            error.hint = Hint(hint)  # type: ignore[attr-defined]
        except ValueError:
            error.hint = Hint.NONE  # type: ignore[attr-defined]
        return error

    def finish(self, result: int, aborted_is_end: bool = False) -> None:
        if self.failure is not None:
            raise self.failure
        if result == Result.OK:
            return
        if result == Result.ABORTED and aborted_is_end and self._stop is not None \
                and self._stop.is_set():
            return
        raise self.error(result)


def send_files(paths: Union[PathLike, Iterable[PathLike]], *, port: Optional[int] = None,
               device: Optional[PathLike] = None, rate: int = 9600, block: int = 128,
               flow: Union[Flow, str] = Flow.RTS_CTS, timeout: Optional[float] = None,
               dial: Optional[str] = None, answer: bool = False, init: Optional[str] = None,
               modem_timeout: int = 0, mode: Union[Mode, str] = Mode.NUMBERED,
               progress: Optional[Callable[[Progress], None]] = None,
               note: Optional[Callable[[Note, str], None]] = None,
               stop: Optional[Stop] = None) -> None:
    """Sends files in one batch, each announced by its prefix record, then ends the
    transmission. `paths` is one path or several; a directory stands for its regular files in
    name order, not its subdirectories (one without any: FileError). Every file is checked
    before the line is touched (FileError). Waits for a receiver (about 24.5 s, or `timeout`
    seconds: Timeout). `port`/`device`, `rate`, `block`,
    `flow` as for Link; `dial`, `answer`, `init`, `modem_timeout` run the modem first. `mode`
    is Mode.NUMBERED (the default) or Mode.PLAIN ("plain") for a receiver that knows nothing
    else.
    `progress(Progress)` and `note(Note, text)` are called on this thread during the call::

        qencom.send_files("outgoing/", device="/dev/ttyUSB0", flow="none",
                          progress=lambda p: print(p.name, p.bytes_done, p.bytes_expected))
    """
    items = [paths] if isinstance(paths, (str, bytes, os.PathLike)) else list(paths)
    files = [os.fsencode(item) for item in items]
    if not files:
        raise ValueError("no file to send")
    function = _file_layer("qencom_send_files")
    call = _FileCall("send_files", port, device, progress, note, stop)
    options = call.options(rate, block, flow, timeout=timeout, answer=answer, init=init,
                           dial=dial, modem_timeout=modem_timeout, mode=mode)
    array = (ctypes.c_char_p * len(files))(*files)
    result = call.run(function, array, _int32(len(files), "count"),
                      ctypes.byref(options))
    call.finish(result)


def receive_files(destination: PathLike, *, port: Optional[int] = None,
                  device: Optional[PathLike] = None, rate: int = 9600, block: int = 0,
                  flow: Union[Flow, str] = Flow.RTS_CTS, overwrite: bool = False,
                  timeout: Optional[float] = None, dial: Optional[str] = None,
                  answer: bool = False, init: Optional[str] = None, modem_timeout: int = 0,
                  progress: Optional[Callable[[Progress], None]] = None,
                  note: Optional[Callable[[Note, str], None]] = None,
                  stop: Optional[Stop] = None) -> None:
    """Receives one batch into `destination`, as cp takes its target: an existing directory
    receives each file under its announced name, made safe; any other path takes one file, and
    a second file offered is refused before any of it is written (OneFileOnly, a FileError;
    the first stays in place). Files appear under their final names only when complete; an
    existing one is kept (FileError with hint OVERWRITE) unless `overwrite`. `block` 0 takes
    the sender's block size, another value refuses a sender with other blocks. Waits for a
    sender without limit unless `timeout` (seconds) is given."""
    function = _file_layer("qencom_receive_files")
    call = _FileCall("receive_files", port, device, progress, note, stop)
    options = call.options(rate, block, flow, overwrite=overwrite, timeout=timeout,
                           answer=answer, init=init, dial=dial, modem_timeout=modem_timeout)
    result = call.run(function, _text(destination), ctypes.byref(options))
    call.finish(result)


def request_file(file_id: str, destination: PathLike, *, port: Optional[int] = None,
                 device: Optional[PathLike] = None, rate: int = 9600, block: int = 128,
                 flow: Union[Flow, str] = Flow.RTS_CTS, overwrite: bool = False,
                 timeout: Optional[float] = None, dial: Optional[str] = None,
                 answer: bool = False, init: Optional[str] = None, modem_timeout: int = 0,
                 mode: Union[Mode, str] = Mode.NUMBERED,
                 progress: Optional[Callable[[Progress], None]] = None,
                 note: Optional[Callable[[Note, str], None]] = None,
                 stop: Optional[Stop] = None) -> None:
    """Asks a serving station for `file_id` (one of FILE_IDS) and receives it into
    `destination`, a directory (the file is named after `file_id`) or a file path, in `mode`,
    which the request bids in and the answer keeps. A refusal (no such file, or an empty one)
    raises ProtocolError."""
    function = _file_layer("qencom_request_file")
    call = _FileCall("request_file", port, device, progress, note, stop)
    options = call.options(rate, block, flow, overwrite=overwrite, timeout=timeout,
                           answer=answer, init=init, dial=dial, modem_timeout=modem_timeout,
                           mode=mode)
    result = call.run(function, _text(file_id), _text(destination),
                      ctypes.byref(options))
    call.finish(result)


def serve(directory: PathLike, *, port: Optional[int] = None, device: Optional[PathLike] = None,
          rate: int = 9600, block: int = 0, flow: Union[Flow, str] = Flow.RTS_CTS,
          overwrite: bool = False, follow_symlinks: bool = False, dial: Optional[str] = None,
          answer: bool = False, init: Optional[str] = None, modem_timeout: int = 0,
          progress: Optional[Callable[[Progress], None]] = None,
          note: Optional[Callable[[Note, str], None]] = None,
          stop: Optional[Stop] = None) -> None:
    """Answers prefix exchanges until `stop` is set (then returns) or a signal under
    `abort_on_signals()` ends it: requests for FILE1..FILE5 and UPDATE get the regular files of
    those names in `directory`; files sent to the station are received into
    `directory/incoming`, a name that exists there as NAME~1.EXT ... unless `overwrite`. A
    failed exchange comes as a Note.FAILURE and the station listens again; only a failure to
    start (the directory, the inbox, the port) raises."""
    function = _file_layer("qencom_serve")
    call = _FileCall("serve", port, device, progress, note, stop)
    options = call.options(rate, block, flow, overwrite=overwrite,
                           follow_symlinks=follow_symlinks, answer=answer, init=init, dial=dial,
                           modem_timeout=modem_timeout)
    result = call.run(function, _text(directory), ctypes.byref(options))
    call.finish(result, aborted_is_end=True)
