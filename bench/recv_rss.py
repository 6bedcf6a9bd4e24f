#!/usr/bin/env python3
# Peak resident memory of `qencom recv DIR --timeout 3` against a hostile server on the loopback
# (a port of the kernel's choice): "flood" sends data to a socket:// port as fast as the
# connection takes it, "answers" keeps offering refused options and asking for the signature on
# an rfc2217:// port and never reads. Prints the exit code, the time the recv took, its peak RSS
# (the goal: under 20 MB, ended by its time limit) and the machine's load average.
#
#   bench/recv_rss.py PATH/TO/qencom [flood|answers]...
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

TIME_LIMIT_S = 3
PIECES = {
    "flood": b"\x55" * 65536,
    # IAC WILL 24, IAC DO 31, IAC SB COM-PORT SIGNATURE-request IAC SE
    "answers": (b"\xff\xfb\x18" + b"\xff\xfd\x1f" + b"\xff\xfa\x2c\x64\xff\xf0") * 4096,
}
SCHEMES = {"flood": "socket", "answers": "rfc2217"}


def measure(qencom, kind):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    stop = threading.Event()

    def serve():
        connection, _ = listener.accept()
        try:
            while not stop.is_set():
                connection.sendall(PIECES[kind])
        except OSError:
            pass

    threading.Thread(target=serve, daemon=True).start()
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.monotonic()
    done = subprocess.run(
        [qencom, "recv", tempfile.mkdtemp(), "--device", f"{SCHEMES[kind]}://127.0.0.1:{port}",
         "--timeout", str(TIME_LIMIT_S), "--no-flow", "-q"],
        capture_output=True, text=True, timeout=20 * TIME_LIMIT_S)
    took = time.monotonic() - start
    stop.set()
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    load = os.getloadavg()[0]
    print(f"{kind}: exit {done.returncode} after {took:.2f} s, peak RSS {peak / 1024:.1f} MB"
          f"{' (not above an earlier run)' if peak <= before else ''}, load average {load:.2f};"
          f" {done.stderr.strip()}")


if __name__ == "__main__":
    for which in sys.argv[2:] or ["flood", "answers"]:
        measure(sys.argv[1], which)
