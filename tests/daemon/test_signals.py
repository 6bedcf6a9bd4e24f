"""The daemon's signals, its command line and what it tells systemd: SIGHUP reloads (a line
added, one removed, one changed, a transfer under way on an unchanged line left alone, a bad
file refused); SIGTERM breaks a transfer off so that the remote station learns it at once,
leaves no temporary file and exits 0 within 5 s; the notify socket hears READY, STATUS and the
watchdog."""
from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import qencom
from conftest import (BUILD_DIR, DAEMON, HOST, SOURCE_DIR, Daemon, pattern, sha256, start_cable,
                      wait_for)

SLOW = ("--rate", "19200")


def receive_line(name: str, device: str, inbox: Path, extra: str = "") -> str:
    return f'[[line]]\nname = "{name}"\ndevice = "{device}"\nrole = "receive"\n' \
           f'inbox = "{inbox}"\n{extra}\n'


def folder(root: Path, name: str) -> Path:
    path = root / name
    path.mkdir()
    return path


def test_check_only_checks_and_a_bad_file_exits_2(tmp_path: Path) -> None:
    inbox = folder(tmp_path, "in")
    good = tmp_path / "good.toml"
    good.write_text(receive_line("a", "/dev/null", inbox))
    checked = subprocess.run([str(DAEMON), "--check", str(good)], capture_output=True, text=True,
                             timeout=30)
    assert checked.returncode == 0, checked.stderr
    assert "1 lines" in checked.stdout
    bad = tmp_path / "bad.toml"
    bad.write_text(receive_line("a", "/dev/null", inbox, "rate = 7\n"))
    for options in (["--check"], []):
        refused = subprocess.run([str(DAEMON), *options, str(bad)], capture_output=True, text=True,
                                 timeout=30)
        assert refused.returncode == 2
        assert refused.stderr == f"{bad}:6:8: line[1].rate: 7 is not in 50..4000000\n"


def test_sighup_reloads_what_changed_and_refuses_a_bad_file(tmp_path: Path, processes) -> None:
    ends = {name: start_cable(processes, tmp_path, *(SLOW if name == "keep" else ()))
            for name in ("keep", "gone", "changed", "added")}
    inboxes = {name: folder(tmp_path, name) for name in ends}
    first = "[status]\nport = 0\n" + "".join(
        receive_line(name, ends[name][0], inboxes[name]) for name in ("keep", "gone", "changed"))
    daemon = Daemon(processes, tmp_path, first)
    # A transfer of some 5 s under way on the line that stays as it is.
    source = tmp_path / "long.bin"
    source.write_bytes(pattern(5000, 3))
    sender = processes.start([HOST, "send", "--device", ends["keep"][1], "--quiet", source])
    wait_for(lambda: (daemon.lines()["keep"]["file"] or {}).get("bytes_done", 0) > 0, 30,
             "the long transfer is under way")
    second = "[status]\nport = 0\n" + receive_line("keep", ends["keep"][0], inboxes["keep"]) + \
        receive_line("changed", ends["changed"][0], inboxes["changed"], "rate = 19200") + \
        receive_line("added", ends["added"][0], inboxes["added"])
    daemon.reload(second)
    wait_for(lambda: "<6>reloaded" in daemon.log(), 30, "the reload")
    log = daemon.log()
    assert "line-removed line=gone" in log
    assert "line-changed line=changed" in log
    assert log.count("line-started line=keep") == 1
    assert "line-stopped line=keep" not in log
    lines = wait_for(lambda: (lambda lines: lines if lines["added"]["state"] == "listening"
                              and lines["changed"]["state"] == "listening" else None)(
        daemon.lines()), 30, "the new lines listen")
    assert sorted(lines) == ["added", "changed", "keep"]
    assert lines["keep"]["file"] is not None, "the transfer under way goes on"
    assert sender.wait(timeout=60) == 0
    assert sha256(inboxes["keep"] / "long.bin") == sha256(source)
    # The new and the changed line work.
    for name in ("added", "changed"):
        small = tmp_path / f"{name}.txt"
        small.write_bytes(pattern(700, 5))
        qencom.send_files([small], device=ends[name][1], rate=19200, timeout=30)
        assert sha256(inboxes[name] / small.name) == sha256(small)
    # A file with an error is refused whole; the lines run on.
    daemon.reload(second + "[[line]]\nname = \"x\"\ncolour = 1\n")
    wait_for(lambda: "reload-refused" in daemon.log(), 30, "the refusal")
    assert "config-error error=" in daemon.log()
    assert sorted(daemon.lines()) == ["added", "changed", "keep"]
    assert all(line["up"] for line in daemon.lines().values())
    code, seconds = daemon.stop()
    assert (code, seconds < 5) == (0, True)


def test_sigterm_breaks_a_transfer_off_and_exits_0(tmp_path: Path, processes) -> None:
    near, far = start_cable(processes, tmp_path, *SLOW)
    inbox = folder(tmp_path, "in")
    daemon = Daemon(processes, tmp_path, "[status]\nport = 0\n" + receive_line("a", near, inbox),
                    "--log-format", "json")
    source = tmp_path / "long.bin"
    source.write_bytes(pattern(40000, 9))
    sender = processes.start([HOST, "send", "--device", far, "--quiet", source],
                             stderr=subprocess.PIPE, text=True)
    wait_for(lambda: (daemon.lines()["a"]["file"] or {}).get("bytes_done", 0) > 0, 30,
             "the transfer is under way")
    code, seconds = daemon.stop()
    ended = time.monotonic()
    assert code == 0
    assert seconds < 5
    # The remote station learns it at once: it ends on the disconnect, not on its time limit.
    sender.wait(timeout=20)
    assert sender.returncode not in (0, None)
    assert time.monotonic() - ended < 5
    assert list(inbox.iterdir()) == []
    events = [json.loads(row) for row in daemon.log().splitlines()]
    assert {"priority", "event"} <= set(events[0])
    assert [e["event"] for e in events][-1] == "stopped"
    assert any(e["event"] == "stopping" and e["signal"] == "SIGTERM" for e in events)


def test_systemd_hears_ready_status_and_the_watchdog(tmp_path: Path, processes) -> None:
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    address = str(tmp_path / "notify")
    listener.bind(address)
    listener.settimeout(20)
    near, _far = start_cable(processes, tmp_path)
    inbox = folder(tmp_path, "in")
    env = dict(os.environ, NOTIFY_SOCKET=address, WATCHDOG_USEC="1000000")
    env.pop("WATCHDOG_PID", None)
    daemon = Daemon(processes, tmp_path, "[status]\nport = 0\n" + receive_line("a", near, inbox),
                    env=env)
    heard = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (
            any("READY=1" in m for m in heard) and any("WATCHDOG=1" in m for m in heard) and
            any("STATUS=1 lines: 1 up, 0 down" in m for m in heard)):
        heard.append(listener.recv(4096).decode())
    assert any("READY=1" in m for m in heard), heard
    assert any("WATCHDOG=1" in m for m in heard), heard
    assert any("STATUS=1 lines: 1 up, 0 down" in m for m in heard), heard
    daemon.process.send_signal(signal.SIGTERM)
    while "STOPPING=1" not in heard[-1]:
        heard.append(listener.recv(4096).decode())
    assert daemon.process.wait(timeout=10) == 0
    listener.close()


def test_the_example_configuration_checks_once_its_lines_are_uncommented(tmp_path: Path) -> None:
    example = (SOURCE_DIR / "tools" / "qencomd" / "qencomd.toml").read_text()
    text = re.sub(r"(?m)^# (\[\[line\]\]|[a-z_]+ = )", r"\1", example)
    text = text.replace("/var/lib/qencomd", str(tmp_path))
    for directory in re.findall(r'= "(' + re.escape(str(tmp_path)) + r'[^"]*)"', text):
        Path(directory).mkdir(parents=True, exist_ok=True)
    config = tmp_path / "example.toml"
    config.write_text(text)
    checked = subprocess.run([str(DAEMON), "--check", str(config)], capture_output=True,
                             text=True, timeout=30)
    assert checked.returncode == 0, checked.stderr
    assert "4 lines" in checked.stdout


def test_the_manual_page_renders_and_names_every_option() -> None:
    page = BUILD_DIR / "tools" / "qencomd.8"
    rendered = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                              text=True, timeout=60, env=dict(os.environ, MANWIDTH="100"))
    assert (rendered.returncode, rendered.stderr) == (0, "")
    text = re.sub(r".\x08", "", rendered.stdout)
    helped = subprocess.run([str(DAEMON), "--help"], capture_output=True, text=True, timeout=30)
    options = re.findall(r"--[a-z-]+", helped.stdout)
    assert "--log-format" in options
    for option in options:
        assert option in text, option
