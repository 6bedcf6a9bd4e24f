#!/usr/bin/python3
"""What qencomd costs and how it keeps up, on pty cables made by `qencom cable`:

  idle     128 receiving lines that nobody calls: the daemon's share of a core over a while,
           and its resident memory per line (128 lines against 1);
  busy     64 lines receiving at once at 115200 bit/s, each file's time against one line
           alone in the same run, before and after (the ratio alone/each, goal >= 0.99 for
           every line);
  return   a line behind ser2net whose server goes away and comes back: the time from the
           server listening again to the line being up (its backoff_max 1 s), several times.

Prints Markdown tables and writes the figures as JSON (--out). Debian's python3; the build in
BUILD_DIR (default build/). Not part of the test command.

  bench/daemon_bench.py [--only idle|busy|return] [--idle-seconds 30] [--bytes 65536]
"""
from __future__ import annotations

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("BUILD_DIR", SOURCE / "build"))
DAEMON = BUILD / "tools" / "qencomd"
HOST = BUILD / "tools" / "qencom"
SER2NET = "/usr/sbin/ser2net"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class Bench:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.started: list[subprocess.Popen] = []

    def start(self, arguments, **options) -> subprocess.Popen:
        process = subprocess.Popen([str(a) for a in arguments], **options)
        self.started.append(process)
        return process

    def end(self) -> None:
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
        for process in reversed(self.started):
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
        self.started.clear()

    def cable(self, *options: str) -> tuple[str, str]:
        paths = self.root / f"cable-{time.monotonic_ns()}"
        self.start([HOST, "cable", "--quiet", "--paths", paths, *options],
                   stdout=subprocess.DEVNULL)
        until = time.monotonic() + 20
        while not (paths.exists() and len(paths.read_text().split()) == 2):
            if time.monotonic() > until:
                raise RuntimeError("a cable did not start")
            time.sleep(0.01)
        a, b = paths.read_text().split()
        return a, b

    def daemon(self, devices: list[str], extra: str = "") -> "Daemon":
        folder = Path(tempfile.mkdtemp(dir=self.root))
        config = "[status]\nport = 0\n"
        for index, device in enumerate(devices):
            inbox = folder / f"in{index}"
            inbox.mkdir()
            config += f'[[line]]\nname = "l{index}"\ndevice = "{device}"\nrole = "receive"\n' \
                      f'inbox = "{inbox}"\n{extra}\n'
        (folder / "qencomd.toml").write_text(config)
        log = folder / "log"
        process = self.start([DAEMON, folder / "qencomd.toml"], stderr=open(log, "wb"))
        until = time.monotonic() + 60
        while "<6>ready" not in log.read_text(errors="replace"):
            if time.monotonic() > until or process.poll() is not None:
                raise RuntimeError("the daemon did not start:\n" + log.read_text())
            time.sleep(0.05)
        url = re.search(r"url=(http://\S+)", log.read_text()).group(1)
        return Daemon(process, log, url, folder)


class Daemon:
    def __init__(self, process, log, url, folder) -> None:
        self.process, self.log, self.url, self.folder = process, log, url, folder

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def rss_bytes(self) -> int:
        return int(Path(f"/proc/{self.process.pid}/statm").read_text().split()[1]) * PAGE

    def lines(self) -> dict:
        with urllib.request.urlopen(self.url + "status", timeout=10) as answer:
            return {line["name"]: line for line in json.loads(answer.read())["lines"]}

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)

    def file_seconds(self) -> dict:
        return {m.group(1): float(m.group(2)) for m in re.finditer(
            r"<6>received line=(\S+) .*? seconds=([0-9.]+)", self.log.read_text())}


def idle(bench: Bench, seconds: float) -> dict:
    one = bench.daemon([bench.cable()[0]])
    time.sleep(2)
    one_rss = one.rss_bytes()
    one.stop()
    daemon = bench.daemon([bench.cable()[0] for _ in range(128)])
    time.sleep(3)
    before, started = daemon.cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    share = (daemon.cpu_seconds() - before) / (time.monotonic() - started)
    rss = daemon.rss_bytes()
    daemon.stop()
    bench.end()
    return {"lines": 128, "seconds": seconds, "core_share": share, "rss_bytes": rss,
            "rss_one_line_bytes": one_rss, "rss_per_line_bytes": (rss - one_rss) / 127}


def busy(bench: Bench, size: int) -> dict:
    source = bench.root / "payload.bin"
    source.write_bytes(os.urandom(size))

    def run(count: int) -> dict:
        cables = [bench.cable("--rate", "115200") for _ in range(count)]
        daemon = bench.daemon([near for near, _ in cables])
        senders = [bench.start([HOST, "send", "--device", far, "--rate", "115200", "--quiet",
                                source]) for _, far in cables]
        for sender in senders:
            sender.wait(timeout=600)
        until = time.monotonic() + 30
        while len(daemon.file_seconds()) < count and time.monotonic() < until:
            time.sleep(0.1)
        seconds = daemon.file_seconds()
        daemon.stop()
        bench.end()
        return seconds
    # One line alone before and after the 64, so that a drift of the machine's load shows.
    before = run(1)["l0"]
    each = run(64)
    after = run(1)["l0"]
    alone = (before + after) / 2
    ratios = sorted(alone / s for s in each.values())
    return {"bytes": size, "block": 128, "rate": 115200, "alone_seconds": alone,
            "alone_before_seconds": before, "alone_after_seconds": after,
            "lines": len(each), "slowest_seconds": max(each.values()),
            "ratio_min": ratios[0], "ratio_median": ratios[len(ratios) // 2]}


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port: int) -> bool:
    local = f"0100007F:{port:04X}"
    return any(row.split()[1] == local and row.split()[3] == "0A"
               for row in Path("/proc/net/tcp").read_text().splitlines()[1:])


def comeback(bench: Bench, times: int) -> dict:
    near, _far = bench.cable()
    port = free_port()
    config = bench.root / "ser2net.yaml"
    config.write_text(f"connection: &c\n    accepter: tcp,127.0.0.1,{port}\n"
                      f"    connector: serialdev,{near},9600n81,local\n")

    def server() -> subprocess.Popen:
        process = subprocess.Popen([SER2NET, "-n", "-d", "-c", str(config), "-P",
                                    str(config) + ".pid"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        while not listening(port):
            time.sleep(0.005)
        return process
    current = server()
    daemon = bench.daemon([f"socket://127.0.0.1:{port}"], "backoff_max = 1")
    figures = []
    for _ in range(times):
        while daemon.lines()["l0"]["state"] != "listening":
            time.sleep(0.02)
        current.terminate()
        current.wait()
        while daemon.lines()["l0"]["state"] != "down":
            time.sleep(0.02)
        time.sleep(1.5)  # the backoff has grown to its maximum
        current = server()
        back = time.monotonic()
        while not (daemon.lines()["l0"]["up"] and daemon.lines()["l0"]["state"] == "listening"):
            time.sleep(0.01)
        figures.append(time.monotonic() - back)
    current.terminate()
    current.wait()
    daemon.stop()
    bench.end()
    return {"backoff_max": 1, "times": figures, "max_seconds": max(figures),
            "median_seconds": sorted(figures)[len(figures) // 2]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", choices=["idle", "busy", "return"])
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--bytes", type=int, default=65536)
    parser.add_argument("--returns", type=int, default=5)
    parser.add_argument("--out", type=Path, default=BUILD / "daemon-bench.json")
    arguments = parser.parse_args()
    results = {"load_before": os.getloadavg()}
    with tempfile.TemporaryDirectory() as root:
        bench = Bench(Path(root))
        try:
            if arguments.only in (None, "idle"):
                results["idle"] = idle(bench, arguments.idle_seconds)
            if arguments.only in (None, "busy"):
                results["busy"] = busy(bench, arguments.bytes)
            if arguments.only in (None, "return"):
                results["return"] = comeback(bench, arguments.returns)
        finally:
            bench.end()
    results["load_after"] = os.getloadavg()
    arguments.out.write_text(json.dumps(results, indent=1))
    if "idle" in results:
        r = results["idle"]
        print("| idle lines | share of a core | RSS | RSS per line |\n|---|---|---|---|")
        print(f"| {r['lines']} | {100 * r['core_share']:.2f} % over {r['seconds']:.0f} s | "
              f"{r['rss_bytes'] / 2**20:.1f} MiB | {r['rss_per_line_bytes'] / 1024:.0f} KiB |")
    if "busy" in results:
        r = results["busy"]
        print("\n| lines at once | file | alone | slowest | ratio alone/each: min, median |")
        print("|---|---|---|---|---|")
        print(f"| {r['lines']} at {r['rate']} | {r['bytes']} B, blocks of {r['block']} | "
              f"{r['alone_seconds']:.2f} s | {r['slowest_seconds']:.2f} s | "
              f"{r['ratio_min']:.3f}, {r['ratio_median']:.3f} |")
    if "return" in results:
        r = results["return"]
        print("\n| terminal server back to line up | median | max |\n|---|---|---|")
        print(f"| {len(r['times'])} times, backoff_max {r['backoff_max']} s | "
              f"{r['median_seconds']:.2f} s | {r['max_seconds']:.2f} s |")
    print(f"\nload average before {results['load_before']}, after {results['load_after']}")


if __name__ == "__main__":
    main()
