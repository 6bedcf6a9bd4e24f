"""Files over the cable: the file calls in one process, the examples (Python and C) as
programs of their own, serving, stopping, and the failures of the file layer."""
from __future__ import annotations

import errno
import hashlib
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import qencom
from conftest import EXAMPLES_DIR, PYTHON, THREAD_SECONDS, host_program, needs_file_layer, \
    python_env

pytestmark = pytest.mark.usefixtures("file_layer")
RATE = 115200


@pytest.fixture
def file_layer() -> None:
    needs_file_layer()


def make_files(folder: Path) -> dict:
    """A batch with the cases a transfer gets wrong: empty, shorter than a block, exactly a
    block, every byte value over several blocks with a short last one."""
    folder.mkdir(parents=True, exist_ok=True)
    contents = {
        "empty.bin": b"",
        "short.txt": b"hello\n",
        "exact.bin": bytes(range(128)),
        "all-bytes.dat": bytes(range(256)) * 40 + b"tail",
    }
    for name, data in contents.items():
        (folder / name).write_bytes(data)
    return contents


def example_program(name: str) -> Path:
    """A built C example: beside the host program, as the build puts them."""
    path = host_program().parent / f"qencom-{name}"
    if not path.is_file():
        pytest.fail(f"no C example {path}: build the tree's examples")
    return path


def run_example(*args: str) -> subprocess.Popen:
    return subprocess.Popen([PYTHON, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=python_env())


def finish(process: subprocess.Popen) -> tuple:
    try:
        out, err = process.communicate(timeout=THREAD_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
    return process.returncode, out, err


def test_a_directory_travels_intact_between_the_python_examples(cable, tmp_path):
    """The host of five lines sends a directory's files; the receiving example shows progress
    and each file's SHA-256 once it is in place."""
    contents = make_files(tmp_path / "out")
    (tmp_path / "in").mkdir()
    receiver = run_example(str(EXAMPLES_DIR / "receive_files.py"), cable.b, str(tmp_path / "in"))
    time.sleep(0.5)
    sender = run_example(str(EXAMPLES_DIR / "send_files.py"), cable.a, str(tmp_path / "out"))
    sent, received = finish(sender), finish(receiver)
    assert sent[0] == 0, sent[2]
    assert received[0] == 0, received[2]
    for name, data in contents.items():
        assert (tmp_path / "in" / name).read_bytes() == data
        assert f"{name}: {len(data)} of {len(data)} bytes" in sent[2]
        assert f"{name}: {len(data)} of {len(data)} bytes" in received[2]
    shown = dict(reversed(line.split(" ", 1)) for line in received[1].splitlines())
    assert shown == {str(tmp_path / "in" / name): hashlib.sha256(data).hexdigest()
                     for name, data in contents.items()}


def test_python_and_the_c_examples_carry_files_both_ways(cable, tmp_path):
    contents = make_files(tmp_path / "out")
    for receiving_in_c in (True, False):
        target = tmp_path / f"in-{receiving_in_c}"
        target.mkdir()
        if receiving_in_c:
            receiver = subprocess.Popen([str(example_program("recv_dir")), "9", str(target),
                                         cable.b], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            sender = run_example(str(EXAMPLES_DIR / "send_files.py"), cable.a,
                                 str(tmp_path / "out"))
        else:
            receiver = run_example(str(EXAMPLES_DIR / "receive_files.py"), cable.b, str(target))
            time.sleep(0.5)
            sender = subprocess.Popen([str(example_program("send_dir")), "9",
                                       str(tmp_path / "out"), cable.a],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sent, received = finish(sender), finish(receiver)
        assert (sent[0], received[0]) == (0, 0), (sent[2], received[2])
        assert {path.name: path.read_bytes() for path in target.iterdir()} == contents


def transfer(cable, on_thread, source, target, mode=qencom.Mode.NUMBERED, **receive_options):
    received, sent = [], []
    receiver = on_thread(qencom.receive_files, target, device=cable.b, rate=RATE, flow="none",
                         progress=received.append, **receive_options)
    time.sleep(0.3)
    qencom.send_files(source, device=cable.a, rate=RATE, block=256, flow="none",
                      progress=sent.append, mode=mode)
    receiver.result(timeout=THREAD_SECONDS)
    return sent, received


@pytest.mark.parametrize("mode", ["numbered", "plain"])
def test_a_batch_arrives_exact_in_either_mode_which_the_receiver_takes_from_the_sender(
        cable, on_thread, tmp_path, mode):
    contents = make_files(tmp_path / "out")
    target = tmp_path / "in"
    target.mkdir()
    transfer(cable, on_thread, tmp_path / "out", target, mode=mode)
    assert {path.name: path.read_bytes() for path in target.iterdir()} == contents


def test_a_destination_that_is_no_directory_takes_one_file_and_refuses_a_second(
        cable, on_thread, tmp_path):
    """As cp takes its target; the directory sent stands for its regular files in name order,
    as in the C layer."""
    source = tmp_path / "out"
    (source / "sub").mkdir(parents=True)
    (source / "a.txt").write_bytes(b"first" * 100)
    (source / "b.txt").write_bytes(b"second")
    (source / "sub" / "c.txt").write_bytes(b"not sent")
    target = tmp_path / "new"
    received = []
    receiver = on_thread(qencom.receive_files, target, device=cable.b, rate=RATE, flow="none",
                         progress=received.append)
    time.sleep(0.3)
    with pytest.raises(qencom.QencomError):
        qencom.send_files(source, device=cable.a, rate=RATE, flow="none")
    with pytest.raises(qencom.OneFileOnly) as refused:
        receiver.result(timeout=THREAD_SECONDS)
    assert isinstance(refused.value, qencom.FileError)
    assert refused.value.code is qencom.Result.ONE_FILE_ONLY
    assert "offered a second, b.txt" in str(refused.value)
    assert target.read_bytes() == b"first" * 100
    assert [p.name for p in received if p.done] == ["a.txt"]
    assert not [path for path in tmp_path.iterdir() if path.name.startswith(".qencom-")]


def test_a_mode_of_neither_kind_is_refused_before_the_line_is_touched(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"a")
    with pytest.raises(ValueError):
        qencom.send_files(tmp_path / "a.txt", device="/dev/null", flow="none", mode="crc")


def test_progress_runs_from_start_to_done_for_every_file(cable, on_thread, tmp_path):
    contents = make_files(tmp_path / "out")
    target = tmp_path / "in"
    target.mkdir()
    sent, received = transfer(cable, on_thread, tmp_path / "out", target)
    for reports, sending in ((sent, True), (received, False)):
        by_file = {}
        for report in reports:
            assert report.sending is sending
            by_file.setdefault(report.name, []).append(report)
        assert set(by_file) == set(contents)
        for name, steps in by_file.items():
            data = contents[name]
            assert steps[0].bytes_done == 0 and not steps[0].done
            assert [s.bytes_done for s in steps] == sorted(s.bytes_done for s in steps)
            assert all(s.bytes_expected == len(data) for s in steps)
            last = steps[-1]
            assert last.done and last.bytes_done == len(data) and last.fraction == 1.0
            assert last.sha256 == hashlib.sha256(data).hexdigest()
            assert last.block_size == 256
            assert sum(step.done for step in steps) == 1
    assert {path.name: path.read_bytes() for path in target.iterdir()} == contents


def test_an_existing_file_is_kept_unless_overwrite(cable, on_thread, tmp_path):
    source = tmp_path / "out"
    source.mkdir()
    (source / "report.txt").write_bytes(b"new contents")
    target = tmp_path / "in"
    target.mkdir()
    (target / "report.txt").write_bytes(b"old")
    receiver = on_thread(qencom.receive_files, target, device=cable.b, rate=RATE, flow="none")
    time.sleep(0.3)
    with pytest.raises(qencom.QencomError):
        qencom.send_files(source, device=cable.a, rate=RATE, flow="none")
    with pytest.raises(qencom.FileError) as kept:
        receiver.result(timeout=THREAD_SECONDS)
    assert isinstance(kept.value, OSError)
    assert kept.value.hint is qencom.Hint.OVERWRITE
    assert "report.txt" in str(kept.value)
    assert (target / "report.txt").read_bytes() == b"old"
    transfer(cable, on_thread, source, target, overwrite=True)
    assert (target / "report.txt").read_bytes() == b"new contents"


def test_the_serve_example_answers_requests_and_uploads_until_ctrl_c(cable, tmp_path):
    served = tmp_path / "served"
    served.mkdir()
    (served / "FILE1").write_bytes(b"served contents\n" * 100)
    station = run_example(str(EXAMPLES_DIR / "serve.py"), cable.b, str(served))
    try:
        time.sleep(0.5)
        fetched = tmp_path / "fetched.txt"
        qencom.request_file("FILE1", fetched, device=cable.a, rate=RATE, flow="none")
        assert fetched.read_bytes() == (served / "FILE1").read_bytes()
        upload = tmp_path / "upload.txt"
        upload.write_bytes(b"for the station")
        qencom.send_files([upload], device=cable.a, rate=RATE, flow="none")
        # an exchange that fails leaves the station listening
        with pytest.raises(qencom.ProtocolError):
            qencom.request_file("FILE2", tmp_path / "none", device=cable.a, rate=RATE,
                                flow="none")
        qencom.request_file("FILE1", tmp_path / "again", device=cable.a, rate=RATE, flow="none")
        assert (tmp_path / "again").read_bytes() == (served / "FILE1").read_bytes()
        time.sleep(0.3)
        started = time.monotonic()
        station.send_signal(signal.SIGINT)
        code, out, err = finish(station)
        assert code == 0 and "serve: ended" in err, err
        assert time.monotonic() - started < 8
    finally:
        if station.poll() is None:
            station.kill()
    assert (served / "incoming" / "upload.txt").read_bytes() == b"for the station"
    assert f"received {served / 'incoming' / 'upload.txt'}" in out
    assert out.count("sent ") == 2


def test_a_stop_ends_a_waiting_receive_and_a_serve(cable, on_thread, tmp_path):
    for call, args, ends in ((qencom.receive_files, (tmp_path,), qencom.Aborted),
                             (qencom.serve, (tmp_path,), None)):
        stop = qencom.Stop()
        future = on_thread(call, *args, device=cable.b, rate=RATE, flow="none", stop=stop)
        time.sleep(0.5)
        started = time.monotonic()
        threading.Timer(0.1, stop.set).start()
        if ends is None:
            assert future.result(timeout=THREAD_SECONDS) is None
        else:
            with pytest.raises(ends):
                future.result(timeout=THREAD_SECONDS)
        assert time.monotonic() - started < 8
    stop = qencom.Stop()
    stop.set()  # set before the call: it ends at once
    with pytest.raises(qencom.Aborted):
        qencom.receive_files(tmp_path, device=cable.b, flow="none", stop=stop)


def test_an_error_in_a_callback_ends_the_transfer_and_is_raised(cable, on_thread, tmp_path):
    source = tmp_path / "out"
    source.mkdir()
    (source / "big.bin").write_bytes(os.urandom(64 * 1024))
    target = tmp_path / "in"
    target.mkdir()

    def refuse(progress):
        if progress.bytes_done > 0:
            raise RuntimeError("host says stop")

    receiver = on_thread(qencom.receive_files, target, device=cable.b, rate=RATE,
                         flow="none", progress=refuse)
    time.sleep(0.3)
    started = time.monotonic()
    with pytest.raises(qencom.QencomError):
        qencom.send_files(source, device=cable.a, rate=RATE, flow="none")
    with pytest.raises(RuntimeError, match="host says stop"):
        receiver.result(timeout=THREAD_SECONDS)
    assert time.monotonic() - started < 20
    assert list(target.iterdir()) == []  # no half file under its name, no temporary left


def test_file_call_failures_name_what_failed(tmp_path):
    missing = str(tmp_path / "no-such-tty")
    (tmp_path / "a.txt").write_text("a")
    with pytest.raises(qencom.PortError) as port:
        qencom.send_files([tmp_path / "a.txt"], device=missing, flow="none", timeout=1)
    assert port.value.errno == errno.ENOENT and missing in str(port.value)
    assert port.value.filename == port.value.device == missing
    with pytest.raises(qencom.FileError) as unreadable:
        qencom.send_files([tmp_path / "absent.txt"], device=missing, flow="none")
    assert "absent.txt" in str(unreadable.value)
    # The file and the system's error, as any OSError of a file gives them.
    refusals = [
        (lambda: qencom.send_files([tmp_path / "absent.txt"], device=missing),
         tmp_path / "absent.txt", errno.ENOENT),
        (lambda: qencom.receive_files(tmp_path / "a.txt", device=missing),
         tmp_path / "a.txt", errno.EEXIST),
        (lambda: qencom.receive_files(tmp_path / "none" / "f", device=missing),
         tmp_path / "none" / "f", errno.ENOTDIR),
        (lambda: qencom.serve(tmp_path / "a.txt", device=missing),
         tmp_path / "a.txt", errno.ENOTDIR),
    ]
    for call, path, number in refusals:
        with pytest.raises(qencom.FileError) as refused:
            call()
        assert (refused.value.filename, refused.value.errno) == (str(path), number)
        assert refused.value.strerror == os.strerror(number)
    with pytest.raises(qencom.NotAllowed):
        qencom.request_file("FILE9", tmp_path, device=missing, flow="none")
    (tmp_path / "nothing").mkdir()
    with pytest.raises(qencom.FileError, match="without a regular file to send"):
        qencom.send_files(tmp_path / "nothing", device=missing)


def test_list_ports_shows_a_named_device(cable):
    with qencom.Link(device=cable.a, flow="none") as link:
        ports = qencom.list_ports()
        named = [port for port in ports if port.device == cable.a]
        assert named and named[0].port == link.port

