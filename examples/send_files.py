"""Sends the regular files of a directory in one batch, showing each file's progress:
python3 send_files.py DEVICE DIR. Without flow control, as on a three-wire cable or a pty."""
import sys, qencom

def show(p):
    print(f"\r{p.name}: {p.bytes_done} of {p.bytes_expected} bytes", end="\n" * p.done,
          file=sys.stderr)

with qencom.abort_on_signals():
    qencom.send_files(sys.argv[2], device=sys.argv[1], flow="none", progress=show)
