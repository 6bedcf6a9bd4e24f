"""A station that serves the files FILE1..FILE5 and UPDATE of directory DIR and receives what is
sent to it into DIR/incoming, until Ctrl-C or SIGTERM: python3 serve.py DEVICE DIR. Each
exchange's files and failures are shown as they end. Without flow control."""
import sys, qencom

def done(p):
    if p.done:
        print(f"{'sent' if p.sending else 'received'} {p.path} ({p.bytes_done} bytes)", flush=True)

def note(kind, text):
    print(text, file=sys.stderr, flush=True)

try:
    with qencom.abort_on_signals():
        qencom.serve(sys.argv[2], device=sys.argv[1], flow="none", progress=done, note=note)
except KeyboardInterrupt:
    print("serve: ended", file=sys.stderr)
