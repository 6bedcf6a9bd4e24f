"""Receives one batch of files into directory DIR, showing each file's progress and, once it is
in place, its SHA-256 and path: python3 receive_files.py DEVICE DIR. Without flow control."""
import sys, qencom

def show(p):
    print(f"\r{p.name}: {p.bytes_done} of {p.bytes_expected} bytes", end="\n" * p.done,
          file=sys.stderr)
    if p.done:
        print(p.sha256, p.path, flush=True)

with qencom.abort_on_signals():
    qencom.receive_files(sys.argv[2], device=sys.argv[1], flow="none", progress=show)
