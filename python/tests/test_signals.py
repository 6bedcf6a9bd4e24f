"""Ctrl-C and SIGTERM end a Python receiver that waits inside the library, through the
library's own abort, and the sender learns of it at once."""
from __future__ import annotations

import signal
import subprocess
import textwrap
import time

import pytest

import qencom
from conftest import PYTHON, THREAD_SECONDS, python_env

RECEIVER = textwrap.dedent("""
    import sys, qencom
    device, wait_first = sys.argv[1], sys.argv[2] == "1"
    try:
        with qencom.abort_on_signals(), qencom.Link(device=device, rate=115200, block=64,
                                                    flow="none") as link:
            if not wait_first:
                print("ready", flush=True)
            for block in link.blocks():
                if wait_first:
                    print("ready", flush=True)
                    wait_first = False
    except KeyboardInterrupt:
        sys.exit(130)
    sys.exit(0)
""")


def start_receiver(device: str, wait_first: bool) -> subprocess.Popen:
    return subprocess.Popen([PYTHON, "-c", RECEIVER, device, "1" if wait_first else "0"],
                            stdout=subprocess.PIPE, text=True, env=python_env())


def interrupt(process: subprocess.Popen, number: int) -> float:
    """Sends the signal once the receiver is ready; the seconds until it has ended."""
    assert process.stdout.readline().strip() == "ready"
    time.sleep(0.3)  # inside the library's wait by now
    started = time.monotonic()
    process.send_signal(number)
    try:
        process.wait(timeout=THREAD_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
    return time.monotonic() - started


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_a_receiver_waiting_for_its_sender(cable, number):
    receiver = start_receiver(cable.b, wait_first=False)
    elapsed = interrupt(receiver, number)
    assert receiver.returncode == 130
    assert elapsed < 5  # the close after the abort takes about 2 s of pauses


def test_ctrl_c_mid_transfer_stops_the_sender_at_once(cable, on_thread):
    receiver = start_receiver(cable.b, wait_first=True)

    def send_until_refused():
        with qencom.Link(device=cable.a, rate=115200, block=64, flow="none") as link:
            with pytest.raises(qencom.QencomError) as ended:
                while True:
                    link.send(b"block")
            return time.monotonic(), ended.value

    sender = on_thread(send_until_refused)
    interrupted_at = time.monotonic() + 0.3
    elapsed = interrupt(receiver, signal.SIGINT)
    ended_at, error = sender.result(timeout=THREAD_SECONDS)
    assert receiver.returncode == 130 and elapsed < 5
    assert isinstance(error, qencom.ProtocolError), error  # the disconnect, not a time-out
    assert ended_at - interrupted_at < 5


FILE_CALL = textwrap.dedent("""
    import pathlib, sys, qencom
    device, call, folder = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    def note(kind, text):
        if kind == qencom.Note.WAITING:
            print("ready", flush=True)
    calls = {
        "receive_files": lambda: qencom.receive_files(folder, device=device, flow="none",
                                                      note=note, progress=lambda p: None),
        "send_files": lambda: qencom.send_files(folder / "a.txt", device=device, flow="none",
                                                note=note, progress=lambda p: None),
        "serve": lambda: qencom.serve(folder, device=device, flow="none", note=note),
    }
    (folder / "a.txt").write_bytes(b"a" * 1000)
    try:
        with qencom.abort_on_signals():
            calls[call]()
    except KeyboardInterrupt:
        sys.exit(130)
    sys.exit(0)
""")


@pytest.mark.parametrize("call", ["receive_files", "send_files", "serve"])
def test_ctrl_c_in_a_file_call_raises_after_it_with_nothing_on_stderr(cable, tmp_path, call):
    """The signal's handler would run at the first Python code after the signal, which is the
    call's own note that it ends the link: nothing may be raised inside a callback."""
    process = subprocess.Popen([PYTHON, "-c", FILE_CALL, cable.b, call, str(tmp_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=python_env())
    try:
        assert process.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=THREAD_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
    assert (process.returncode, err) == (130, "")


def test_only_the_main_thread_may_arm_it(on_thread):
    def arm():
        with qencom.abort_on_signals():
            pass

    with pytest.raises(ValueError):
        on_thread(arm).result(timeout=THREAD_SECONDS)


def test_the_handlers_before_it_are_back_after_it():
    before = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
    wakeup = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(wakeup)
    with qencom.abort_on_signals():
        assert signal.getsignal(signal.SIGTERM) != before[0]
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == before
    assert signal.set_wakeup_fd(wakeup) == wakeup
