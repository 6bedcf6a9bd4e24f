"""Ending the running calls of the library on SIGINT (Ctrl-C) and other signals.

A Python signal handler runs on the main thread between two bytecodes: while that thread
waits inside the library, no handler runs and Ctrl-C seems ignored. The library's own abort
path ends such a wait: `QenGetPutAbort(slot, 1)`, which may be called from any thread but not
from a signal handler (it takes a lock). So the signal's C-level handler, which Python runs on
whatever thread the system picks, only writes the signal's number to a socket
(`signal.set_wakeup_fd`); a watcher thread reads it and sets the abort flag of every call of
this process that runs at that moment. The call returns Aborted, the main thread's Python
handler then runs and raises KeyboardInterrupt (for SIGINT), and leaving the `with Link` block
ends the link with the disconnect, so that the remote station stops at once. The handler is
held while the main thread is inside a call (`link.held_signals`): run in a callback of the
library, what it raises would be lost.
"""
from __future__ import annotations

import contextlib
import os
import signal
import socket
import sys
import threading
from typing import Iterator, Optional, Sequence

from .link import held_signals, slots

__all__ = ["abort_on_signals"]

# How often the abort flag of an interrupted call is set again until the call has returned: a
# wait that was just starting (an open clears the flag) still sees it within this time.
REPEAT_SECONDS = 0.02
_STOP = b"\0"  # no signal has the number 0


def _raise_interrupt(signum, frame) -> None:
    raise KeyboardInterrupt(f"signal {signum}")


class _HeldHandler:
    """The Python handler of a chosen signal within the block: the one before it (for the
    system's default, KeyboardInterrupt), run at once, or once the main thread's call of the
    library has returned."""

    def __init__(self, previous) -> None:
        self.previous = previous if callable(previous) else _raise_interrupt

    def __call__(self, signum, frame) -> None:
        if held_signals.inside():
            held_signals.pending.append((self.previous, signum))
            return
        self.previous(signum, frame)


class _Watcher:
    def __init__(self, wake: socket.socket, forward: int, chosen: Sequence[int]) -> None:
        self.wake = wake
        self.forward = forward
        self.chosen = frozenset(int(number) for number in chosen)
        self.thread = threading.Thread(target=self.run, name="qencom-signals", daemon=True)

    def run(self) -> None:
        interrupted = []  # (port, holder, call number) of calls still to end
        while True:
            self.wake.settimeout(REPEAT_SECONDS if interrupted else None)
            try:
                data = self.wake.recv(64)
            except socket.timeout:
                data = b""
            except OSError:
                return
            if _STOP in data:
                return
            if data:
                self._forward(data)
                if self.chosen.intersection(data):
                    interrupted = slots.running()
            interrupted = [(port, holder, number) for port, holder, number in interrupted
                           if holder._running and holder._call_number == number
                           and not getattr(holder, "_ending", False)
                           and slots.holds(port, holder)]
            for port, holder, _ in interrupted:
                guarded = getattr(holder, "_abort_once", None)  # a file call's own guard
                if guarded is not None:
                    guarded()
                else:
                    holder._lib.QenGetPutAbort(port, 1)

    def _forward(self, data: bytes) -> None:
        # Another wakeup descriptor that was set before (asyncio's, say) still gets its bytes.
        if self.forward < 0:
            return
        try:
            if sys.platform == "win32":  # there the descriptor is a socket's handle
                other = socket.socket(fileno=self.forward)
                try:
                    other.send(data)
                finally:
                    other.detach()
            else:
                os.write(self.forward, data)
        except OSError:
            pass


@contextlib.contextmanager
def abort_on_signals(signals: Optional[Sequence[int]] = None) -> Iterator[None]:
    """Within the block, the given signals (default SIGINT, and SIGTERM where the system has
    it) end every running call of the library of this process with Aborted; the Python
    handler of the signal runs as soon as the call has returned, never inside a callback of
    the call. A signal whose handler is the system's default (SIGTERM's) raises
    KeyboardInterrupt within the block instead of ending the process at once; an ignored one
    stays ignored. Only the main thread may enter it (Python's rule for signals)::

        with qencom.abort_on_signals(), qencom.Link(device=path) as link:
            for block in link.blocks():   # Ctrl-C: KeyboardInterrupt, the sender stops at once
                ...
    """
    if threading.current_thread() is not threading.main_thread():
        raise ValueError("abort_on_signals() is entered only from the main thread")
    chosen = list(signals) if signals is not None else [signal.SIGINT] + (
        [signal.SIGTERM] if hasattr(signal, "SIGTERM") else [])
    reader, writer = socket.socketpair()
    writer.setblocking(False)
    replaced = {}
    forward = -1
    try:
        for number in chosen:
            previous = signal.getsignal(number)
            if previous is not signal.SIG_IGN:
                replaced[number] = signal.signal(number, _HeldHandler(previous))
        forward = signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
        watcher = _Watcher(reader, forward, chosen)
        watcher.thread.start()
        try:
            yield
        finally:
            signal.set_wakeup_fd(forward)
            writer.send(_STOP)
            watcher.thread.join()
    finally:
        for number, previous in replaced.items():
            signal.signal(number, previous)
        reader.close()
        writer.close()
