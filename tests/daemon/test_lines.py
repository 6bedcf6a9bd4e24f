"""32 lines in one daemon: ptys over `qencom cable`, four of them through ser2net on the
loopback; remote stations driven by `qencom` and by the Python package; every role; files
exact by SHA-256; the metrics against what the remote stations did; a terminal server that
goes away mid-transfer and comes back while the other lines go on."""
from __future__ import annotations

import concurrent.futures
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

import qencom
from conftest import (HOST, Daemon, Ser2net, metric, pattern, sha256, start_cable, wait_for)

SERVE, RECEIVE, SEND, POLL = "serve", "receive", "send", "poll"
TRANSFER_SECONDS = 90
PACED = ("--rate", "115200")


class Site:
    """The lines of the test, each with its folders and the far end of its cable."""

    def __init__(self, root: Path, processes) -> None:
        self.root = root
        self.processes = processes
        self.lines = {}
        self.ser2net = {}

    def add(self, name: str, role: str, paced: bool = False, ser2net: str = "",
            extra: str = "") -> None:
        folder = self.root / name
        for sub in ("in", "out", "served"):
            (folder / sub).mkdir(parents=True)
        near, far = start_cable(self.processes, self.root, *(PACED if paced else ()))
        device = near
        if ser2net:
            server = Ser2net(self.processes, self.root, near, telnet=ser2net == "rfc2217")
            self.ser2net[name] = server
            device = server.url
        self.lines[name] = {"role": role, "folder": folder, "far": far, "device": device,
                            "extra": extra}

    def config(self, status_port: int = 0) -> str:
        text = f"[status]\nport = {status_port}\n"
        for name, line in self.lines.items():
            folder = line["folder"]
            text += f'\n[[line]]\nname = "{name}"\ndevice = "{line["device"]}"\n' \
                    f'role = "{line["role"]}"\nbackoff_max = 2\n'
            if line["role"] == SERVE:
                text += f'directory = "{folder / "served"}"\n'
            if line["role"] in (RECEIVE, POLL):
                text += f'inbox = "{folder / "in"}"\n'
            if line["role"] in (SEND, POLL):
                text += f'outbox = "{folder / "out"}"\n'
            text += line["extra"]
        return text


def qencom_run(*arguments, seconds: float = TRANSFER_SECONDS) -> subprocess.CompletedProcess:
    return subprocess.run([str(HOST), *map(str, arguments)], capture_output=True, text=True,
                          timeout=seconds)


def write(path: Path, size: int, seed: int) -> str:
    path.write_bytes(pattern(size, seed))
    return sha256(path)


def drop(outbox: Path, name: str, size: int, seed: int) -> str:
    """A file put into an outbox as a writer should: under a dot-name, then renamed."""
    temporary = outbox / f".{name}.tmp"
    digest = write(temporary, size, seed)
    temporary.rename(outbox / name)
    return digest


def test_thirty_two_lines(tmp_path: Path, processes) -> None:
    site = Site(tmp_path, processes)
    for i in range(1, 7):
        site.add(f"s{i:02}", SERVE)
    for i in range(1, 13):
        site.add(f"r{i:02}", RECEIVE)
    site.add("t01", SEND, paced=True)
    for i in range(2, 9):
        site.add(f"t{i:02}", SEND)
    for i in (1, 2):
        site.add(f"p{i:02}", POLL, extra='every = 2\nrequest = ["FILE1"]\noverwrite = true\n')
    site.add("n1", RECEIVE, paced=True, ser2net="raw")
    site.add("n2", RECEIVE, ser2net="rfc2217")
    site.add("n3", SEND, ser2net="raw")
    site.add("n4", SERVE, ser2net="rfc2217")
    assert len(site.lines) == 32
    lines = site.lines
    for name, line in lines.items():
        if line["role"] == SERVE:
            line["served"] = write(line["folder"] / "served" / "FILE1", 3000 + len(name), 11)
    for name in ("p01", "p02"):
        lines[name]["remote"] = tmp_path / f"remote-{name}"
        (lines[name]["remote"]).mkdir()
        lines[name]["served"] = write(lines[name]["remote"] / "FILE1", 2500, 13)
        lines[name]["dropped"] = drop(lines[name]["folder"] / "out", "poll.dat", 4100, 17)

    daemon = Daemon(processes, tmp_path, site.config())
    for name in ("p01", "p02"):
        processes.start([HOST, "serve", "--device", lines[name]["far"], lines[name]["remote"],
                         "--quiet"])

    expected = {}  # line: (files received, bytes received, files sent, bytes sent) by the daemon
    jobs = {}
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=40)
    remote_dir = tmp_path / "remote"
    remote_dir.mkdir()

    # Receiving lines: senders of both kinds, one name with an escape character in it.
    for index, name in enumerate(n for n in lines if lines[n]["role"] == RECEIVE):
        size = 1500 + 977 * index
        file_name = "esc\x1b[31m.txt" if name == "r01" else f"{name}.bin"
        source = remote_dir / f"to-{name}" / file_name
        source.parent.mkdir()
        lines[name]["sent"] = (file_name, write(source, size, index + 1))
        expected[name] = (1, size, 0, 0)
        if index % 2 == 0:
            jobs[name] = pool.submit(qencom_run, "send", "--device", lines[name]["far"],
                                     "--quiet", source)
        else:
            jobs[name] = pool.submit(qencom.send_files, [source], device=lines[name]["far"])

    # Serving lines: a request of FILE1, and an upload into incoming/.
    for index, name in enumerate(n for n in lines if lines[n]["role"] == SERVE):
        destination = remote_dir / f"from-{name}"
        destination.mkdir()
        upload = remote_dir / f"upload-{name}.dat"
        lines[name]["upload"] = write(upload, 2000 + index, 50 + index)

        def exchange(name=name, destination=destination, upload=upload, index=index):
            if index % 2 == 0:
                asked = qencom_run("recv", "--device", lines[name]["far"], "--request", "FILE1",
                                   "--quiet", destination)
                assert asked.returncode == 0, asked.stderr
                uploaded = qencom_run("send", "--device", lines[name]["far"], "--quiet", upload)
                assert uploaded.returncode == 0, uploaded.stderr
            else:
                qencom.request_file("FILE1", destination, device=lines[name]["far"])
                qencom.send_files([upload], device=lines[name]["far"])
            return destination / "FILE1"

        size = (lines[name]["folder"] / "served" / "FILE1").stat().st_size
        expected[name] = (1, upload.stat().st_size, 1, size)
        jobs[name] = pool.submit(exchange)

    # Sending lines: receivers of both kinds; the paced one gets a second file dropped while its
    # first is under way, which goes in a batch of its own.
    for index, name in enumerate(n for n in lines if lines[n]["role"] == SEND):
        destination = remote_dir / f"at-{name}"
        destination.mkdir()
        lines[name]["destination"] = destination
        batches = 2 if name == "t01" else 1

        def receive(name=name, destination=destination, batches=batches, index=index):
            for _ in range(batches):
                if index % 2 == 0:
                    got = qencom_run("recv", "--device", lines[name]["far"], "--quiet",
                                     destination)
                    assert got.returncode == 0, got.stderr
                else:
                    qencom.receive_files(destination, device=lines[name]["far"])

        jobs[name] = pool.submit(receive)
    sends = {}
    for index, name in enumerate(n for n in lines if lines[n]["role"] == SEND):
        size = 40000 if name == "t01" else 1800 + 311 * index
        sends[name] = [("out.dat", drop(lines[name]["folder"] / "out", "out.dat", size, 70 + index))]
        expected[name] = (0, 0, 1, size)
    wait_for(lambda: (daemon.lines()["t01"]["file"] or {}).get("bytes_done", 0) > 0, 30,
             "t01 is sending its first file")
    sends["t01"].append(("second.dat", drop(lines["t01"]["folder"] / "out", "second.dat", 900, 99)))
    expected["t01"] = (0, 0, 2, 40900)

    for name, job in jobs.items():
        job.result(timeout=TRANSFER_SECONDS)

    # Every file exact, where it belongs.
    for name, line in lines.items():
        folder = line["folder"]
        if line["role"] == RECEIVE:
            file_name, digest = line["sent"]
            safe = file_name.replace("\x1b", "_")
            assert sha256(folder / "in" / safe) == digest, name
        elif line["role"] == SERVE:
            assert sha256(remote_dir / f"from-{name}" / "FILE1") == line["served"], name
            assert sha256(folder / "served" / "incoming" / f"upload-{name}.dat") == \
                line["upload"], name
        elif line["role"] == SEND:
            for file_name, digest in sends[name]:
                assert sha256(line["destination"] / file_name) == digest, (name, file_name)
                assert sha256(folder / "out" / "sent" / file_name) == digest, (name, file_name)
            assert not (folder / "out" / "failed").exists()
    # The polls: at least two on their 2 s interval, the outbox sent once, FILE1 fetched.
    for name in ("p01", "p02"):
        line = lines[name]
        wait_for(lambda: daemon.log().count(f"poll line={name}") >= 2, 30, f"{name} polls twice")
        wait_for(lambda: (line["remote"] / "incoming" / "poll.dat").exists(), 30,
                 f"{name} sent its outbox")
        assert sha256(line["remote"] / "incoming" / "poll.dat") == line["dropped"]
        wait_for(lambda: (line["folder"] / "in" / "FILE1").exists(), 30, f"{name} fetched FILE1")
        assert sha256(line["folder"] / "in" / "FILE1") == line["served"]
        assert sha256(line["folder"] / "out" / "sent" / "poll.dat") == line["dropped"]

    # The log: one event a line, names from the line escaped.
    log = daemon.log()
    assert "\x1b" not in log
    assert 'file="esc\\x1b[31m.txt"' in log
    for row in log.splitlines():
        assert row.startswith("<"), row

    # The metrics against what the remote stations did.
    def counted():
        samples = daemon.metrics()
        for name, (files_in, bytes_in, files_out, bytes_out) in expected.items():
            observed = (metric(samples, "qencomd_transfers_total", line=name, result="received"),
                        metric(samples, "qencomd_bytes_total", line=name, direction="received"),
                        metric(samples, "qencomd_transfers_total", line=name, result="sent"),
                        metric(samples, "qencomd_bytes_total", line=name, direction="sent"))
            if observed != (files_in, bytes_in, files_out, bytes_out):
                return None
        return samples
    samples = wait_for(counted, 10, "the metrics count what the remote stations did")
    for name in lines:
        assert metric(samples, "qencomd_line_up", line=name, role=lines[name]["role"]) == 1, name
        assert metric(samples, "qencomd_transfers_total", line=name, result="failed") == 0, name
        if name in expected:
            assert metric(samples, "qencomd_seconds_since_good_exchange", line=name) >= 0
    for name in ("p01", "p02"):
        assert metric(samples, "qencomd_transfers_total", line=name, result="sent") == 1
        assert metric(samples, "qencomd_transfers_total", line=name, result="received") >= 1

    # `qencom status` prints the same lines.
    table = qencom_run("status", daemon.url, seconds=30)
    assert table.returncode == 0, table.stderr
    for name in lines:
        assert any(row.split()[:1] == [name] for row in table.stdout.splitlines()), name

    # The terminal server of n1 goes away mid-transfer and comes back; the others go on.
    big = remote_dir / "n1-big.bin"
    write(big, 60000, 123)
    stop = qencom.Stop()
    failure = pool.submit(qencom.send_files, [big], device=lines["n1"]["far"], stop=stop)
    wait_for(lambda: (daemon.lines()["n1"]["file"] or {}).get("bytes_done", 0) > 0, 30,
             "n1 is receiving")
    others_down = []
    watching = threading.Event()

    def watch_others():
        while not watching.is_set():
            for name, line in daemon.lines().items():
                if name != "n1" and not line["up"]:
                    others_down.append((name, line["state"]))
            time.sleep(0.2)
    watcher = threading.Thread(target=watch_others)
    watcher.start()
    # Meanwhile another line carries a file.
    during = remote_dir / "during.bin"
    during_digest = write(during, 7000, 321)
    beside = pool.submit(qencom.send_files, [during], device=lines["r02"]["far"])
    site.ser2net["n1"].stop()
    down = wait_for(lambda: (lambda line: line if line["state"] == "down" else None)(
        daemon.lines()["n1"]), 30, "n1 is down")
    assert down["last_error"], down
    stop.set()
    with pytest.raises(qencom.QencomError):
        failure.result(timeout=TRANSFER_SECONDS)
    inbox = lines["n1"]["folder"] / "in"
    assert sorted(p.name for p in inbox.iterdir()) == ["n1.bin"], "no half file, no temporary"
    assert re.search(r"(?m)^<4>receive-broken line=n1 remote=127.0.0.1:\d+ file=n1-big.bin bytes=[1-9]\d* "
                     r"expected=60000 "
                     r"result=\d+ error=", daemon.log()), daemon.log()
    site.ser2net["n1"].start()
    back = time.monotonic()
    wait_for(lambda: daemon.lines()["n1"]["state"] == "listening" and daemon.lines()["n1"]["up"],
             15, "n1 is up again")
    # Its backoff is at most 2 s; the time to come back is that, and the open.
    assert time.monotonic() - back < 10
    after = remote_dir / "after" / "n1-after.bin"
    after.parent.mkdir()
    after_digest = write(after, 3333, 7)
    qencom.send_files([after], device=lines["n1"]["far"], timeout=30)
    assert sha256(inbox / "n1-after.bin") == after_digest
    beside.result(timeout=TRANSFER_SECONDS)
    assert sha256(lines["r02"]["folder"] / "in" / "during.bin") == during_digest
    watching.set()
    watcher.join()
    assert others_down == []
    samples = daemon.metrics()
    assert metric(samples, "qencomd_transfers_total", line="n1", result="failed") == 1
    assert metric(samples, "qencomd_transfers_total", line="n1", result="received") == 2
    assert metric(samples, "qencomd_reopens_total", line="n1") >= 1
    for name in lines:
        if name not in ("n1",):
            assert metric(samples, "qencomd_transfers_total", line=name, result="failed") == 0
            assert metric(samples, "qencomd_reopens_total", line=name) == 0, name

    code, seconds = daemon.stop()
    assert code == 0
    assert seconds < 5
    pool.shutdown()


def test_a_file_nobody_takes_goes_to_failed_with_its_reason(tmp_path: Path, processes) -> None:
    near, _far = start_cable(processes, tmp_path)
    outbox = tmp_path / "out"
    outbox.mkdir()
    daemon = Daemon(processes, tmp_path, "[status]\nport = 0\n[[line]]\nname = \"lonely\"\n"
                    f'device = "{near}"\nrole = "send"\noutbox = "{outbox}"\nretries = 2\n'
                    "timeout = 1\nbackoff_max = 1\n")
    digest = drop(outbox, "orphan.dat", 1000, 5)
    reason = wait_for(lambda: (outbox / "failed" / "orphan.dat.reason").exists() and
                      (outbox / "failed" / "orphan.dat.reason").read_text(), 60,
                      "the file is given up")
    assert "orphan.dat" not in [p.name for p in outbox.iterdir()]
    assert sha256(outbox / "failed" / "orphan.dat") == digest
    assert reason == f"no receiver answered on {near} within 1 s\n"
    assert daemon.log().count("failure line=lonely") == 2
    assert metric(daemon.metrics(), "qencomd_transfers_total", line="lonely", result="failed") == 1
