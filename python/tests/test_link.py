"""Links over the pty cable: blocks, the end of a transmission, the thread contract, aborts,
frames, and the port's failures."""
from __future__ import annotations

import errno
import gc
import os
import subprocess
import textwrap
import threading
import time

import pytest

import qencom
from conftest import PYTHON, THREAD_SECONDS, host_program, python_env

FLOW = qencom.Flow.NONE  # a pty has no modem-control lines


def receive_all(device: str, block: int, rate: int = 115200) -> list:
    with qencom.Link(device=device, rate=rate, block=block, flow=FLOW) as link:
        return list(link.blocks())


def send_all(device: str, block: int, blocks: list, paced: bool = False,
             rate: int = 115200) -> None:
    with qencom.Link(device=device, rate=rate, block=block, flow=FLOW) as link:
        for data in blocks:
            link.send(data, paced=paced)


@pytest.mark.parametrize("block, paced", [(1, False), (128, False), (4096, False),
                                          (4096, True)])
def test_blocks_arrive_intact_and_the_end_is_none(cable, on_thread, block, paced):
    # Every byte value, a short last block (padded with zeros on the line).
    blocks = [bytes((i * 7 + n) % 256 for n in range(block)) for i in range(5)]
    blocks.append(b"\xff" * max(1, block // 2))
    receiver = on_thread(receive_all, cable.b, block)
    time.sleep(0.2)
    sender = on_thread(send_all, cable.a, block, blocks, paced)
    sender.result(timeout=THREAD_SECONDS)
    got = receiver.result(timeout=THREAD_SECONDS)
    assert got == [data.ljust(block, b"\0") for data in blocks]


def test_a_block_larger_than_the_block_size_is_refused_before_the_line(cable):
    with qencom.Link(device=cable.a, block=16, flow=FLOW) as link:
        with pytest.raises(ValueError):
            link.send(b"x" * 17)


def test_calls_from_another_thread_are_refused_and_the_link_still_works(cable, on_thread):
    payload = b"owner's block".ljust(32, b".")
    receiver = on_thread(receive_all, cable.b, 32)
    with qencom.Link(device=cable.a, rate=115200, block=32, flow=FLOW) as link:
        for call in (lambda: link.send(payload), link.recv, link.close, lambda: link.in_waiting):
            with pytest.raises(qencom.NotAllowed) as refused:
                on_thread(call).result(timeout=THREAD_SECONDS)
            assert refused.value.code == qencom.Result.NOT_ALLOWED
            assert "thread" in str(refused.value)
        link.send(payload)
    assert receiver.result(timeout=THREAD_SECONDS) == [payload]


def test_abort_from_another_thread_ends_a_waiting_recv(cable, on_thread):
    with qencom.Link(device=cable.b, block=8, flow=FLOW) as link:
        started = time.monotonic()
        timer = threading.Timer(0.5, link.abort)
        timer.start()
        with pytest.raises(qencom.Aborted) as aborted:
            link.recv()  # nobody sends: without the abort this waits for ever
        elapsed = time.monotonic() - started
        timer.join()
        assert aborted.value.code == qencom.Result.ABORTED
        assert 0.4 <= elapsed < 5


@pytest.mark.parametrize("how", ["abort", "break"])
def test_a_receiver_that_ends_mid_transfer_stops_the_sender_at_once(cable, on_thread, how):
    """An aborted recv, or a receiver that just leaves its with block before the sender's end,
    ends the link with the disconnect: the sender ends with a protocol error within seconds
    instead of timing out after 24 s, and the receiver's close raises nothing."""
    block = 64
    received = threading.Event()

    def receive_one_then_end():
        with qencom.Link(device=cable.b, rate=115200, block=block, flow=FLOW) as link:
            link.recv()
            received.set()
            if how == "abort":
                threading.Timer(0.2, link.abort).start()
                with pytest.raises(qencom.Aborted):
                    while True:
                        link.recv()

    def send_until_refused():
        with qencom.Link(device=cable.a, rate=115200, block=block, flow=FLOW) as link:
            link.send(b"first")
            received.wait(THREAD_SECONDS)
            started = time.monotonic()
            with pytest.raises(qencom.QencomError) as ended:
                while True:
                    link.send(b"more")
            return time.monotonic() - started, ended.value

    receiver = on_thread(receive_one_then_end)
    time.sleep(0.2)
    sender = on_thread(send_until_refused)
    receiver.result(timeout=THREAD_SECONDS)
    elapsed, error = sender.result(timeout=THREAD_SECONDS)
    assert isinstance(error, qencom.ProtocolError), error
    assert elapsed < 10


def test_raw_frames_are_classified(cable, on_thread):
    opened = threading.Event()  # an open purges the input: nothing is sent before it

    def receiver():
        with qencom.Link(device=cable.b, block=4, flow=FLOW) as link:
            opened.set()
            frames = [link.recv_frame(timeout=5) for _ in range(2)]
            link.close_port()
            return frames

    future = on_thread(receiver)
    assert opened.wait(THREAD_SECONDS)
    with qencom.Link(device=cable.a, block=4, flow=FLOW) as link:
        link.send_frame(b"abcd")
        link.send_frame(b"\x10\x04", framed=False)
        frames = future.result(timeout=THREAD_SECONDS)
        link.close_port()
    assert frames == [qencom.Frame(qencom.Result.OK, b"abcd"),
                      qencom.Frame(qencom.Result.RX_DISCONNECT)]


def test_recv_frame_times_out_as_a_timeout_error(cable):
    with qencom.Link(device=cable.b, block=4, flow=FLOW) as link:
        started = time.monotonic()
        with pytest.raises(TimeoutError) as silent:
            link.recv_frame(timeout=1)
        assert isinstance(silent.value, qencom.Timeout)
        assert 0.8 <= time.monotonic() - started < 6
        link.close_port()


def test_raw_bytes_pass_both_ways(cable):
    with qencom.Link(device=cable.a, block=4, flow=FLOW) as a, \
            qencom.Link(device=cable.b, block=4, flow=FLOW) as b:
        a.write(b"AT\r")
        b.read_timeout = 2000
        assert b.read_timeout == 2000
        got = b""
        deadline = time.monotonic() + 5
        while len(got) < 3 and time.monotonic() < deadline:
            got += b.read(3 - len(got))
        assert got == b"AT\r"
        a.close_port()
        b.close_port()


def test_a_missing_device_is_an_os_error_that_names_it(tmp_path):
    missing = str(tmp_path / "no-such-tty")
    with pytest.raises(OSError) as failed:
        qencom.Link(device=missing)
    error = failed.value
    assert isinstance(error, qencom.PortError)
    assert error.errno == errno.ENOENT
    assert error.filename == missing and error.device == missing
    assert missing in str(error) and os.strerror(errno.ENOENT) in str(error)
    assert error.code == qencom.Result.PORT_ERROR


def test_a_busy_device_is_refused_and_its_slot_is_free_again(cable):
    with qencom.Link(device=cable.a, flow=FLOW):
        with pytest.raises(qencom.PortError) as busy:
            qencom.Link(device=cable.a, flow=FLOW)
        assert busy.value.errno == errno.EBUSY
    # the failed link released its slot and device mapping: the device opens now
    with qencom.Link(device=cable.a, flow=FLOW) as again:
        assert again.status.open


def test_a_port_held_by_a_live_link_is_not_taken_twice(cable):
    with qencom.Link(port=7, device=cable.a, flow=FLOW) as first:
        with pytest.raises(qencom.NotAllowed):
            qencom.Link(port=7, device=cable.b, flow=FLOW)
        assert first.status.open and first.device == cable.a
    # the slot's device goes back to the usual one once the link is closed
    assert qencom.port_status(7).device != cable.a


def test_a_link_dropped_without_close_is_closed_with_a_resource_warning(cable):
    link = qencom.Link(device=cable.a, flow=FLOW)
    with pytest.warns(ResourceWarning, match=r"unclosed <qencom.Link port=\d+ .* open>"):
        del link
        gc.collect()
    with qencom.Link(device=cable.a, flow=FLOW) as again:  # the device is free
        assert again.status.open


LEFT_OPEN = textwrap.dedent("""
    import sys, qencom
    link = qencom.Link(device=sys.argv[1], rate=115200, block=16, flow="none")
    link.send(b"one block")
    print("sent", flush=True)
""")


def test_a_link_left_open_at_exit_is_closed_and_the_remote_station_hears_it(cable, on_thread):
    def receive_two():
        with qencom.Link(device=cable.b, rate=115200, block=16, flow=FLOW) as link:
            first = link.recv()
            with pytest.raises(qencom.QencomError) as ended:
                link.recv()
            return first, ended.value, time.monotonic()

    receiver = on_thread(receive_two)
    time.sleep(0.2)
    sender = subprocess.run([PYTHON, "-W", "always::ResourceWarning", "-c", LEFT_OPEN, cable.a],
                            capture_output=True, text=True, env=python_env(),
                            timeout=THREAD_SECONDS)
    exited = time.monotonic()
    first, error, ended_at = receiver.result(timeout=THREAD_SECONDS)
    assert sender.returncode == 0 and sender.stdout == "sent\n", sender.stderr
    assert "ResourceWarning: unclosed <qencom.Link port=" in sender.stderr
    assert first == b"one block".ljust(16, b"\0")
    # The disconnect, at once: not the silence of 21 s that a vanished sender leaves.
    assert isinstance(error, qencom.ProtocolError), error
    assert ended_at - exited < 5


def test_a_closed_link_refuses_further_calls(cable):
    link = qencom.Link(device=cable.a, flow=FLOW)
    link.close()
    assert link.close() is False  # a second close does nothing
    with pytest.raises(qencom.NotAllowed):
        link.send(b"late")
    link.abort()  # does nothing, and does not reach a slot another link took since


def test_a_bad_block_size_is_not_allowed(cable):
    with pytest.raises(qencom.NotAllowed):
        qencom.Link(device=cable.a, block=4097, flow=FLOW)
    with pytest.raises(ValueError):
        qencom.Link(device=cable.a, block=2 ** 40, flow=FLOW)


def test_a_file_from_the_host_program_arrives_with_its_prefix_record(cable, tmp_path):
    """The C host program sends a file with another block size than the link's; the Python
    link takes the record's block size and receives the blocks whole."""
    source = tmp_path / "notes.txt"
    source.write_bytes(bytes(range(256)) * 3)
    sender = subprocess.Popen([str(host_program()), "send", str(source), "--device", cable.a,
                               "--no-flow", "--rate", "115200", "--block", "512", "--quiet"])
    try:
        with qencom.Link(device=cable.b, rate=115200, block=128, flow=FLOW) as link:
            assert link.receive_prefix() == "S"
            record = link.prefix("S")
            data = b"".join(link.blocks())
            assert link.block == 512
            with pytest.raises(qencom.PrefixKind):
                link.prefix("R")  # no request was held
    finally:
        assert sender.wait(timeout=THREAD_SECONDS) == 0
    assert record.name == "notes.txt"
    assert int(record.file_size) == 768 and int(record.block_size) == 512
    assert data == source.read_bytes().ljust(1024, b"\0")


@pytest.mark.parametrize("enquiry, numbered, ack0", [(b"QEN\x05", False, b"\x10\x06"),
                                                     (b"QENH1\x05", True, b"\x10\x02")])
def test_the_remote_station_s_enquiry_sets_the_numbered_state(cable, on_thread, enquiry,
                                                               numbered, ack0):
    heard = threading.Event()
    opened = threading.Event()  # an open purges the input: nothing is sent before it

    def receiver():
        with qencom.Link(device=cable.b, block=8, flow=FLOW) as link:
            opened.set()
            assert link.numbered is None
            answered = link.wait_enquiry()
            state = link.numbered
            heard.wait(THREAD_SECONDS)  # closing the port at once drops an answer not yet out
            link.close_port()
            return answered, state

    future = on_thread(receiver)
    assert opened.wait(THREAD_SECONDS)
    with qencom.Link(device=cable.a, block=8, flow=FLOW) as link:
        link.send_frame(enquiry, framed=False)
        answer = b""
        deadline = time.monotonic() + 5
        while len(answer) < len(ack0) and time.monotonic() < deadline:
            answer += link.read(len(ack0) - len(answer))
        heard.set()
        link.close_port()
    assert future.result(timeout=THREAD_SECONDS) == (numbered, numbered)
    assert answer == ack0  # numbered: the first numbered acknowledgement


def test_a_close_with_turn_around_leaves_the_line_to_the_remote_station(cable, on_thread):
    """The receiver answers the end of transmission with its own bid: the sender's close
    returns True, its link stays open and receives the reply."""
    def receiver_then_sender():
        with qencom.Link(device=cable.b, rate=115200, block=16, flow=FLOW) as link:
            got = list(link.blocks())
            link.send(b"reply")
            return got

    future = on_thread(receiver_then_sender)
    time.sleep(0.3)
    with qencom.Link(device=cable.a, rate=115200, block=16, flow=FLOW) as link:
        link.send(b"question")
        assert link.close(turn_around=True) is True
        assert not link.closed
        reply = list(link.blocks())
    assert future.result(timeout=THREAD_SECONDS) == [b"question".ljust(16, b"\0")]
    assert reply == [b"reply".ljust(16, b"\0")]
    assert link.closed
