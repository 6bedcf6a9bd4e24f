"""Fixtures of the daemon's tests: the built qencomd and qencom, pty cables made by `qencom
cable`, ser2net on the loopback in front of a cable's end, and the daemon itself with its log,
its status listener and its metrics."""
from __future__ import annotations

import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("QENCOM_BUILD_DIR", SOURCE_DIR / "build"))
DAEMON = Path(os.environ.get("QENCOMD", BUILD_DIR / "tools" / "qencomd"))
HOST = Path(os.environ.get("QENCOM_HOST", BUILD_DIR / "tools" / "qencom"))
SER2NET = Path("/usr/sbin/ser2net")
# Generous: the test machine has two cores and may be loaded.
START_SECONDS = 20


def sha256(path: Path) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def pattern(size: int, seed: int) -> bytes:
    """Bytes that differ from block to block and hold every value."""
    state = seed * 2654435761 + 1
    out = bytearray(size)
    for i in range(size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = state >> 24
    return bytes(out)


def wait_for(predicate: Callable[[], object], seconds: float, what: str, step: float = 0.05):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"not within {seconds} s: {what}")
        time.sleep(step)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port: int) -> bool:
    """Whether something listens on the loopback port, by the kernel's table: a probing
    connection would open the device behind a server."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[1] == local and fields[3] == "0A":
                return True
    return False


class Processes:
    """Every process a test starts, ended when it ends."""

    def __init__(self) -> None:
        self.started: List[subprocess.Popen] = []

    def start(self, arguments: List[str], **options) -> subprocess.Popen:
        process = subprocess.Popen([str(a) for a in arguments], **options)
        self.started.append(process)
        return process

    def end(self) -> None:
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
        for process in reversed(self.started):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def processes():
    started = Processes()
    try:
        yield started
    finally:
        started.end()


def start_cable(processes: Processes, folder: Path, *options: str) -> Tuple[str, str]:
    paths = folder / f"cable-{time.monotonic_ns()}.paths"
    process = processes.start([HOST, "cable", "--quiet", "--paths", paths, *options],
                              stdout=subprocess.DEVNULL)
    wait_for(lambda: paths.exists() and len(paths.read_text().split()) == 2 or
             process.poll() is not None, START_SECONDS, "the cable starts")
    a, b = paths.read_text().split()
    return a, b


class Ser2net:
    """Debian's ser2net serving one device on a loopback port, raw or with RFC 2217."""

    def __init__(self, processes: Processes, folder: Path, device: str, telnet: bool) -> None:
        self.processes = processes
        self.port = free_port()
        self.config = folder / f"ser2net-{self.port}.yaml"
        accepter = f"telnet(rfc2217),tcp,127.0.0.1,{self.port}" if telnet else \
            f"tcp,127.0.0.1,{self.port}"
        self.config.write_text(f"connection: &c\n    accepter: {accepter}\n"
                               f"    connector: serialdev,{device},9600n81,local\n")
        self.url = ("rfc2217://" if telnet else "socket://") + f"127.0.0.1:{self.port}"
        self.process: Optional[subprocess.Popen] = None
        self.start()

    def start(self) -> None:
        self.process = self.processes.start(
            [SER2NET, "-n", "-d", "-c", self.config, "-P", str(self.config) + ".pid"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: listening(self.port), START_SECONDS, f"ser2net listens on {self.port}")

    def stop(self) -> None:
        assert self.process is not None
        self.process.terminate()
        self.process.wait(timeout=10)
        wait_for(lambda: not listening(self.port), START_SECONDS, "ser2net has gone")


def parse_metrics(text: str) -> Dict[Tuple[str, frozenset], float]:
    samples = {}
    for row in text.splitlines():
        if not row or row.startswith("#"):
            continue
        match = re.fullmatch(r'([a-z_]+)\{(.*)\} (\S+)', row)
        assert match, f"not a sample of the text format: {row!r}"
        labels = frozenset(re.findall(r'([a-z_]+)="((?:[^"\\]|\\.)*)"', match.group(2)))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


class Daemon:
    """qencomd on a configuration, its standard error kept in a file."""

    def __init__(self, processes: Processes, folder: Path, config: str, *options: str,
                 env: Optional[dict] = None) -> None:
        self.folder = folder
        self.config_path = folder / "qencomd.toml"
        self.config_path.write_text(config)
        self.log_path = folder / "qencomd.log"
        self.log_file = open(self.log_path, "wb")
        self.process = processes.start([DAEMON, *options, self.config_path], stderr=self.log_file,
                                       env=env)
        match = wait_for(lambda: re.search(r'url"?[=:]"?(http://[^\s"]+)', self.log()) or
                         self.process.poll() is not None, START_SECONDS, "the daemon listens")
        assert self.process.poll() is None, self.log()
        self.url = match.group(1)
        wait_for(lambda: re.search(r'(^|\n)(<6>ready|\{"priority":6,"event":"ready")', self.log()),
                 START_SECONDS, "the daemon is ready")

    def log(self) -> str:
        return self.log_path.read_bytes().decode("utf-8", "replace")

    def get(self, path: str) -> str:
        with urllib.request.urlopen(self.url + path, timeout=10) as answer:
            return answer.read().decode()

    def status(self) -> dict:
        return json.loads(self.get("status"))

    def lines(self) -> Dict[str, dict]:
        return {line["name"]: line for line in self.status()["lines"]}

    def metrics(self) -> Dict[Tuple[str, frozenset], float]:
        return parse_metrics(self.get("metrics"))

    def reload(self, config: str) -> None:
        self.config_path.write_text(config)
        self.process.send_signal(signal.SIGHUP)

    def stop(self, sig: int = signal.SIGTERM, seconds: float = 5) -> Tuple[int, float]:
        started = time.monotonic()
        self.process.send_signal(sig)
        code = self.process.wait(timeout=seconds + 10)
        return code, time.monotonic() - started


def metric(samples, name: str, **labels) -> float:
    return samples.get((name, frozenset(labels.items())), float("nan"))
