"""Fixtures of the Python package's tests: the built host program, the pty cable it makes,
and links run on threads of their own (the library binds a link to the thread that made it)."""
from __future__ import annotations

import concurrent.futures
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, NamedTuple, Optional

import pytest

import qencom

SOURCE_DIR = Path(__file__).resolve().parents[2]
EXAMPLES_DIR = SOURCE_DIR / "examples"
# Generous: the test machine has two cores and may be loaded.
CABLE_START_SECONDS = 10
THREAD_SECONDS = 90


def host_program() -> Path:
    """The built `qencom` host: QENCOM_HOST, else the build tree's."""
    named = os.environ.get("QENCOM_HOST")
    path = Path(named) if named else SOURCE_DIR / "build" / "tools" / "qencom"
    if not path.is_file():
        pytest.fail(f"no qencom host program at {path}: build it, or set QENCOM_HOST")
    return path


class Cable(NamedTuple):
    a: str
    b: str


def start_cable(tmp_path: Path, *options: str):
    paths = tmp_path / f"cable-{time.monotonic_ns()}.paths"
    process = subprocess.Popen([str(host_program()), "cable", "--quiet", "--paths", str(paths),
                                *options], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + CABLE_START_SECONDS
    while not paths.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            pytest.fail(f"the cable did not start (exit {process.poll()})")
        time.sleep(0.02)
    a, b = paths.read_text().split()
    return process, Cable(a, b)


def stop_cable(process: subprocess.Popen) -> None:
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture
def cable(tmp_path: Path) -> Iterator[Cable]:
    """A fresh unpaced pty cable: its two device paths."""
    process, ends = start_cable(tmp_path)
    try:
        yield ends
    finally:
        stop_cable(process)


@pytest.fixture
def paced_cable(tmp_path: Path) -> Iterator[Cable]:
    """A pty cable paced at 115200 bit/s."""
    process, ends = start_cable(tmp_path, "--rate", "115200")
    try:
        yield ends
    finally:
        stop_cable(process)


@pytest.fixture
def on_thread() -> Iterator[Callable[..., concurrent.futures.Future]]:
    """Runs a function on a thread of its own; the test reads its result with .result()."""
    threads = []

    def run(function: Callable, *args, **kwargs) -> concurrent.futures.Future:
        future: concurrent.futures.Future = concurrent.futures.Future()

        def body() -> None:
            try:
                future.set_result(function(*args, **kwargs))
            except BaseException as error:  # the test sees it through .result()
                future.set_exception(error)

        thread = threading.Thread(target=body, daemon=True)
        threads.append(thread)
        thread.start()
        return future

    yield run
    # A thread still waiting (say a receiver whose sender failed) is ended through the abort
    # of every link and file call this process holds, so that a failing test does not hang.
    deadline = time.monotonic() + THREAD_SECONDS
    while any(thread.is_alive() for thread in threads) and time.monotonic() < deadline:
        for holder in list(qencom.link.slots.held.values()):
            abort = getattr(holder, "abort", None) or getattr(holder, "request_abort")
            abort()
        time.sleep(0.1)


def needs_file_layer() -> None:
    if qencom._library.lib().qencom_send_files is None:
        pytest.skip(f"{qencom.library_path()} has no file layer")


def python_env(**extra: str) -> dict:
    """The environment of a Python child: this one's, so that it loads the same library."""
    env = dict(os.environ)
    env.update(extra)
    return env


PYTHON = sys.executable
