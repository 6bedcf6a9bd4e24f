"""The package itself: where it finds the library, the exceptions of the result codes, and the
documentation that help() shows."""
from __future__ import annotations

import ctypes
import ctypes.util
import inspect
import os
import pydoc
import re
import shutil
import subprocess
import types
import warnings
from pathlib import Path

import pytest

import qencom
from conftest import EXAMPLES_DIR, PYTHON, SOURCE_DIR, python_env

FAILURES = {
    qencom.Result.ABORTED: qencom.Aborted,
    qencom.Result.PROTOCOL_ERROR: qencom.ProtocolError,
    qencom.Result.TIMEOUT: qencom.Timeout,
    qencom.Result.BLOCK_CHECK_ERROR: qencom.BlockCheckError,
    qencom.Result.NOT_ALLOWED: qencom.NotAllowed,
    qencom.Result.END_OF_TRANSMISSION: qencom.EndOfTransmission,
    qencom.Result.TURNED_AROUND: qencom.TurnedAround,
    qencom.Result.PORT_ERROR: qencom.PortError,
    qencom.Result.MODEM_ERROR: qencom.ModemError,
    qencom.Result.MODEM_BUSY: qencom.ModemBusy,
    qencom.Result.NO_CARRIER: qencom.NoCarrier,
    qencom.Result.NO_DIALTONE: qencom.NoDialtone,
    qencom.Result.MODEM_SILENT: qencom.ModemSilent,
    qencom.Result.BAD_SLOT: qencom.BadSlot,
    qencom.Result.PREFIX_BLOCK_SIZE: qencom.PrefixBlockSize,
    qencom.Result.PREFIX_FILE_ID: qencom.PrefixFileId,
    qencom.Result.PREFIX_KIND: qencom.PrefixKind,
    qencom.Result.PREFIX_EMPTY_FILE: qencom.PrefixEmptyFile,
    qencom.Result.SEQUENCE_ERROR: qencom.SequenceError,
    qencom.Result.ACK_REFUSED: qencom.AckRefused,
    qencom.Result.FILE_ERROR: qencom.FileError,
    qencom.Result.ONE_FILE_ONLY: qencom.OneFileOnly,
}
NO_FAILURES = [qencom.Result.PREFIX_BOTH, qencom.Result.PREFIX_REQUEST,
               qencom.Result.PREFIX_SEND] + [qencom.Result(code) for code in range(100, 108)]


def test_every_failure_code_raises_its_own_class_with_the_library_text():
    from qencom.errors import error_for

    assert set(FAILURES) | set(NO_FAILURES) | {qencom.Result.OK} == set(qencom.Result)
    for code, cls in FAILURES.items():
        error = error_for(code, "QenRecv on port 3")
        assert type(error) is cls and isinstance(error, qencom.QencomError)
        assert error.code is code and cls.result is code
        assert error.text == qencom.result_text(code)
        assert str(error).startswith("QenRecv on port 3: ") and f"(result {int(code)})" in str(error)
    for code in NO_FAILURES:
        assert type(error_for(code)) is qencom.UnexpectedResult
    unknown = error_for(99)
    assert type(unknown) is qencom.QencomError and unknown.code == 99
    assert unknown.text == "unknown result code"


def test_the_library_texts_are_the_library_s():
    assert qencom.Result.TIMEOUT.text.startswith("time-out")
    assert qencom.result_text(0) == "success"


def test_time_outs_and_port_errors_are_the_builtin_kinds():
    assert issubclass(qencom.Timeout, TimeoutError)
    assert issubclass(qencom.PortError, OSError) and issubclass(qencom.FileError, OSError)
    error = qencom.PortError(qencom.Result.PORT_ERROR, "QenOpen on port 3", "cannot open x",
                             device="/dev/ttyUSB0", system_error=16,
                             error_text="Device or resource busy")
    assert (error.errno, error.strerror, error.filename) == (16, "Device or resource busy",
                                                            "/dev/ttyUSB0")
    assert isinstance(error, qencom.PortError)  # OSError did not turn it into another class


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    environment = python_env(**env)
    for name in [name for name, value in env.items() if value is None]:
        environment.pop(name, None)
    return subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=60,
                          env=environment)


def copy_package(into: Path) -> Path:
    """The package's Python files elsewhere, without the library its build put beside them."""
    target = into / "qencom"
    shutil.copytree(Path(qencom.__file__).parent, target,
                    ignore=shutil.ignore_patterns("__pycache__", "libqencom00.so*"))
    return target


PRINT_PATH = "import qencom; print(qencom.library_path()); print(qencom.version())"


def test_the_installed_package_loads_the_library_it_carries_with_no_variable_set(tmp_path):
    """`pip install ./python` builds the library and puts it into the package, which loads it
    before any the machine has installed, from anywhere."""
    carried = Path(qencom.__file__).parent / f"libqencom00.so.{qencom._library.ABI_VERSION}"
    assert carried.is_file(), f"the installed package carries no library: {carried}"
    run = subprocess.run([PYTHON, "-c", PRINT_PATH], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path, env={name: value for name, value in os.environ.items()
                                            if name not in ("QENCOM_LIBRARY", "LD_LIBRARY_PATH",
                                                            "PYTHONPATH")})
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(carried), "2.19"]
    assert run.stderr == ""


def test_the_package_and_its_library_agree_or_the_first_call_says_so():
    source = (SOURCE_DIR / "python" / "pyproject.toml").read_text()
    assert f'version = "{qencom.__version__}"' in source
    assert qencom.__version__.startswith(qencom.version() + ".")

    class Other:  # a library of another version
        path = "/elsewhere/libqencom00.so.1"

        @staticmethod
        def QenGetDllVersion(dest):
            ctypes.memmove(dest, b"2.18\0", 5)

    with pytest.warns(RuntimeWarning, match=r"written for the QENCOM00 library 2\.19 and has "
                                            r"loaded 2\.18 from /elsewhere/libqencom00\.so\.1"):
        qencom._library._check_version(Other())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qencom._library._check_version(qencom._library.lib())


def test_the_package_has_no_public_name_beyond_its_list():
    extra = [name for name in dir(qencom) if not name.startswith("_")
             and name not in qencom.__all__
             and not isinstance(getattr(qencom, name), types.ModuleType)]
    assert extra == []


def test_qencom_library_names_the_library_first(tmp_path):
    beside = copy_package(tmp_path)
    shutil.copy(qencom.library_path(), beside / "libqencom00.so")  # would be found second
    missing = tmp_path / "missing.so"
    run = run_python("import qencom; qencom.version()", QENCOM_LIBRARY=str(missing),
                     PYTHONPATH=str(tmp_path))
    assert run.returncode != 0
    assert "LibraryNotFound" in run.stderr and str(missing) in run.stderr


def test_without_the_variable_the_library_beside_the_package_is_loaded(tmp_path):
    beside = copy_package(tmp_path)
    shutil.copy(qencom.library_path(), beside / "libqencom00.so")
    run = run_python(PRINT_PATH, QENCOM_LIBRARY=None, PYTHONPATH=str(tmp_path))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(beside / "libqencom00.so"), "2.19"]


def test_a_package_in_a_source_tree_loads_the_tree_s_build(tmp_path):
    tree = tmp_path / "tree"
    (tree / "include").mkdir(parents=True)
    (tree / "include" / "qencom00.h").write_text("/* marks the source tree */\n")
    (tree / "build").mkdir()
    shutil.copy(qencom.library_path(), tree / "build" / "libqencom00.so")
    (tree / "python" / "src").mkdir(parents=True)
    copy_package(tree / "python" / "src")
    run = run_python(PRINT_PATH, QENCOM_LIBRARY=None, PYTHONPATH=str(tree / "python" / "src"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(tree / "build" / "libqencom00.so"), "2.19"]


def test_nothing_found_falls_to_the_system_loader_and_says_where_it_looked(tmp_path):
    if ctypes.util.find_library("qencom00"):
        pytest.skip("this machine's loader has a QENCOM00 library installed")
    copy_package(tmp_path)
    run = run_python("import qencom; qencom.version()", QENCOM_LIBRARY=None,
                     PYTHONPATH=str(tmp_path), LD_LIBRARY_PATH="")
    assert run.returncode != 0
    assert "libqencom00.so" in run.stderr and "QENCOM_LIBRARY" in run.stderr


def built_soname() -> str:
    """The SONAME of the library the tests load, as its dynamic section records it."""
    readelf = shutil.which("readelf")
    assert readelf, "readelf (binutils) is needed to read the library's SONAME"
    dynamic = subprocess.run([readelf, "-d", str(Path(qencom.library_path()).resolve())],
                             capture_output=True, text=True, check=True, timeout=30).stdout
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^]]+)\]", dynamic)
    assert found, dynamic
    return found.group(1)


def test_with_only_the_runtime_library_the_system_loader_finds_its_versioned_name(tmp_path):
    """A machine with the runtime package alone has libqencom00.so.N and no unversioned link."""
    soname = built_soname()
    system = tmp_path / "system"
    system.mkdir()
    shutil.copy(Path(qencom.library_path()).resolve(), system / soname)
    copy_package(tmp_path / "site")
    run = run_python(PRINT_PATH, QENCOM_LIBRARY=None, PYTHONPATH=str(tmp_path / "site"),
                     LD_LIBRARY_PATH=str(system))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [soname, "2.19"]


def test_the_package_asks_for_the_abi_the_library_is_built_with():
    from qencom import _library

    assert built_soname() == f"libqencom00.so.{_library.ABI_VERSION}"


def public_callables():
    for name in qencom.__all__:
        value = getattr(qencom, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            yield name, value
        if inspect.isclass(value) and value.__module__.startswith("qencom"):
            for member, attribute in vars(value).items():
                if not member.startswith("_") and (inspect.isfunction(attribute)
                                                   or isinstance(attribute, property)):
                    yield f"{name}.{member}", attribute


def test_help_shows_a_text_for_every_public_name():
    missing = [name for name, value in public_callables()
               if not (inspect.getdoc(value) or "").strip()]
    assert missing == []
    page = pydoc.render_doc(qencom.Link, renderer=pydoc.plaintext)
    for text in ("send(self, data", "recv(self)", "abort(self)",
                 "thread that created it"):
        assert text in page
    assert "send_files" in pydoc.render_doc(qencom, renderer=pydoc.plaintext)


def test_the_package_is_typed():
    assert (Path(qencom.__file__).parent / "py.typed").is_file()
    hints = inspect.signature(qencom.Link.recv).return_annotation
    assert "bytes" in str(hints)


def test_every_example_is_run_by_a_test():
    """An example added without a test of its own would never be run."""
    run_here = {"send_files.py", "receive_files.py", "serve.py", "send_dir.c", "recv_dir.c"}
    assert {path.name for path in EXAMPLES_DIR.iterdir()} <= run_here


def test_the_structs_lie_as_the_header_lays_them_out(tmp_path):
    """Each ctypes struct against the C compiler's reading of include/qencom00.h: a field
    out of place would hand the library or the host bytes of another field."""
    from qencom import _library

    header = (SOURCE_DIR / "include" / "qencom00.h").read_text()
    structs = {"qencom_port_status_t": _library.PortStatusStruct}
    if "qencom_file_options_t" in header:
        structs.update({"qencom_port_info_t": _library.PortInfoStruct,
                        "qencom_progress_t": _library.ProgressStruct,
                        "qencom_file_options_t": _library.FileOptionsStruct})
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "qencom00.h"',
             "int main(void) {"]
    for name, struct in structs.items():
        lines.append(f'  printf("{name} size %zu\\n", sizeof({name}));')
        for field, _ in struct._fields_:
            lines.append(f'  printf("{name} {field} %zu\\n", offsetof({name}, {field}));')
    lines += ["  return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / "layout"
    subprocess.run([compiler, f"-I{SOURCE_DIR / 'include'}", str(source), "-o", str(program)],
                   check=True, timeout=60)
    measured = subprocess.run([str(program)], capture_output=True, text=True, check=True,
                              timeout=30).stdout.splitlines()
    expected = []
    for name, struct in structs.items():
        expected.append(f"{name} size {ctypes.sizeof(struct)}")
        expected += [f"{name} {field} {getattr(struct, field).offset}"
                     for field, _ in struct._fields_]
    assert measured == expected
