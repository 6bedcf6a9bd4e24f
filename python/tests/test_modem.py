"""The modem dialogue against a scripted modem on the cable's other end."""
from __future__ import annotations

import os
import threading
import tty

import pytest

import qencom

LINE_END = b"\r"


class ScriptedModem:
    """Answers every command line with OK, and the dial command with `dial_reply`."""

    def __init__(self, device: str, dial_reply: bytes) -> None:
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.dial_reply = dial_reply
        self.commands = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        pending = b""
        while True:
            try:
                data = os.read(self.fd, 256)
            except OSError:
                return
            if not data:
                return
            pending += data
            while LINE_END in pending:
                line, pending = pending.split(LINE_END, 1)
                line = line.strip(b"\n")
                if not line:
                    continue
                self.commands.append(line.decode())
                reply = self.dial_reply if line.startswith(b"ATD") else b"OK"
                os.write(self.fd, b"\r\n" + reply + b"\r\n")

    def close(self) -> None:
        os.close(self.fd)


@pytest.mark.parametrize("reply, raised", [
    (b"BUSY", qencom.ModemBusy),
    (b"NO CARRIER", qencom.NoCarrier),
    (b"NO DIALTONE", qencom.NoDialtone),
    (b"ERROR", qencom.ModemError),
    (b"CONNECT 9600", None),
])
def test_the_dial_s_reply_decides_the_result(cable, reply, raised):
    modem = ScriptedModem(cable.b, reply)
    try:
        link = qencom.Link(device=cable.a, flow="none")
        try:
            if raised is None:
                link.online(dial="ATDT5551234", timeout=3, init="ATE0;ATV1")
            else:
                with pytest.raises(raised) as failed:
                    link.online(dial="ATDT5551234", timeout=3, init="ATE0;ATV1")
                assert isinstance(failed.value, qencom.ModemFailure)
                assert failed.value.code == raised.result
        finally:
            link.close_port()
        assert modem.commands[-3:] == ["ATE0", "ATV1", "ATDT5551234"]
    finally:
        modem.close()


def test_a_command_and_its_reply_line(cable):
    modem = ScriptedModem(cable.b, b"")
    try:
        with qencom.Link(device=cable.a, flow="none") as link:
            link.send_at("ATI3")
            assert link.recv_at(3) == "OK"
            with pytest.raises(qencom.Timeout):
                link.recv_at(1)
            link.check_modem("AT&F")
            link.close_port()
        assert modem.commands == ["ATI3", "AT&F"]
    finally:
        modem.close()
