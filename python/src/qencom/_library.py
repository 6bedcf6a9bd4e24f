"""Finding and loading the QENCOM00 library, and the C prototypes of what it exports.

Nothing here is public: the rest of the package calls the functions of `lib()` with
the argument and result types declared below, so that ctypes converts and checks every
argument instead of guessing.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
import warnings
from pathlib import Path
from typing import Any, List, Optional

__all__ = ["LibraryNotFound", "lib", "library_path", "WINDOWS", "CALLBACK"]

WINDOWS = sys.platform == "win32"
#: The library's file name on this system.
LIBRARY_NAME = "QENCOM00.dll" if WINDOWS else "libqencom00.so"
#: The ABI this package is written against: the N of the library's name libqencom00.so.N
#: (QENCOM_SOVERSION of the CMake build), which the runtime package alone installs.
ABI_VERSION = 1
#: The names the system's loader is asked for, last: the library of this ABI, then the
#: unversioned link that a development install adds. The DLL has one name. Beside the package
#: the same names are looked for: the first is the one its build step puts there.
SYSTEM_NAMES = ((LIBRARY_NAME,) if WINDOWS
                else (f"{LIBRARY_NAME}.{ABI_VERSION}", LIBRARY_NAME))
#: This package's version; its first two numbers are the library's version it is written for.
PACKAGE_VERSION = "2.19.0"
#: The environment variable that names the library file to load, before any other place.
LIBRARY_VARIABLE = "QENCOM_LIBRARY"
# Folders of a source tree, beside python/, where a CMake build puts the library.
BUILD_FOLDERS = ("build-win", "build") if WINDOWS else ("build",)

# The 42 exports are stdcall on 32-bit Windows (QENAPI); the qencom_ extensions are plain C
# everywhere. On every other platform the two conventions are one.
_Exports = ctypes.WinDLL if WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
#: Function type of a callback that the exports call (the progress callbacks follow QENAPI).
CALLBACK = ctypes.WINFUNCTYPE if WINDOWS else ctypes.CFUNCTYPE  # type: ignore[attr-defined]

i32 = ctypes.c_int32
u8 = ctypes.c_uint8
vp = ctypes.c_void_p
cp = ctypes.c_char_p

TEXT_MAX = 256  # QENCOM_TEXT_MAX
RECVAT_MAX = 256  # QENCOM_RECVAT_MAX
REGISTRY_DEST = 257  # RegistryGetValue's destination
VERSION_DEST = 5  # QenGetDllVersion's destination


class PortStatusStruct(ctypes.Structure):
    """qencom_port_status_t."""

    _fields_ = [
        ("open", u8),
        ("system_error", i32),
        ("device", ctypes.c_char * TEXT_MAX),
        ("error_text", ctypes.c_char * TEXT_MAX),
    ]


# name: (result type, argument types). The order follows the header.
EXPORTS = {
    "QenOpen": (i32, [i32, i32, i32, u8]),
    "QenClose": (i32, [i32]),
    "QenClose_Private00": (i32, [i32, u8]),
    "QenAbort": (i32, [i32, i32]),
    "QenSend": (i32, [i32, vp]),
    "QenSendMoto": (i32, [i32, vp]),
    "QenRecv": (i32, [i32, vp]),
    "QenGetNewQenEnq": (i32, [i32]),
    "ChangeBlockSize": (None, [i32, i32]),
    "SendBlock": (i32, [i32, vp, i32, u8]),
    "RecvBlock": (i32, [i32, vp, i32]),
    "QenGetPutAbort": (i32, [i32, i32]),
    "QenGetDllVersion": (i32, [vp]),
    "QenOpenArgClr": (i32, [i32]),
    "QencomSetCommPortExist": (i32, [i32, u8]),
    "DiscardInBuffer": (None, [i32]),
    "DiscardOutBuffer": (None, [i32]),
    "GetReceiveLength": (i32, [i32]),
    "GetTransLength": (i32, [i32]),
    "SetTimeOutReceive": (None, [i32, i32]),
    "SetTimeOutTrans": (None, [i32, i32]),
    "GetTimeOutReceive": (i32, [i32]),
    "GetTimeOutTrans": (i32, [i32]),
    "TransBlock": (u8, [i32, vp, i32]),
    "ReceiveBlock": (i32, [i32, vp, i32]),
    "SetRtsEnable": (None, [i32, u8]),
    "SetDtrEnable": (None, [i32, u8]),
    "IsOpen": (u8, [i32]),
    "QenPortClose": (None, [i32]),
    "IsRlsdSignal": (u8, [i32]),
    "IsDsrSignal": (u8, [i32]),
    "IsCtsSignal": (u8, [i32]),
    "RegistryGetValue": (None, [cp, vp]),
    "QenOnline": (i32, [i32, cp, i32, cp]),
    "QenConnect": (i32, [i32, i32]),
    "SendAt": (i32, [i32, cp, i32, u8]),
    "RecvAt": (i32, [i32, vp, i32]),
    "InitModem": (i32, [i32, cp]),
    "CheckModem": (i32, [i32, cp]),
    "QenGetPrefix": (i32, [i32, cp, vp, vp, vp, vp, vp, vp, vp, vp]),
    "QenOpen_PrefixRecv": (i32, [i32, cp, cp, cp, cp, cp, cp, i32, i32, i32, i32, i32]),
    "QenClose_Rev_PrefixSend": (i32, [i32]),
}

POST_CALLBACK = ctypes.CFUNCTYPE(None, vp)

NAME_MAX = 64  # QENCOM_NAME_MAX
PATH_MAX = 4096  # QENCOM_PATH_MAX


class PortInfoStruct(ctypes.Structure):
    """qencom_port_info_t."""

    _fields_ = [
        ("port", i32),
        ("name", ctypes.c_char * NAME_MAX),
        ("device", ctypes.c_char * TEXT_MAX),
        ("description", ctypes.c_char * TEXT_MAX),
        ("driver", ctypes.c_char * NAME_MAX),
        ("uart", ctypes.c_char * NAME_MAX),
        ("vendor_id", ctypes.c_char * 8),
        ("product_id", ctypes.c_char * 8),
        ("serial_number", ctypes.c_char * NAME_MAX),
        ("manufacturer", ctypes.c_char * NAME_MAX),
        ("product", ctypes.c_char * NAME_MAX),
    ]


class ProgressStruct(ctypes.Structure):
    """qencom_progress_t."""

    _fields_ = [
        ("size", i32),
        ("file_index", i32),
        ("sending", i32),
        ("done", i32),
        ("name", ctypes.c_char * NAME_MAX),
        ("path", ctypes.c_char * PATH_MAX),
        ("bytes_done", ctypes.c_uint64),
        ("bytes_expected", ctypes.c_uint64),
        ("blocks_done", ctypes.c_uint64),
        ("blocks_expected", ctypes.c_uint64),
        ("block_size", i32),
        ("retries", i32),
        ("elapsed_ms", ctypes.c_uint64),
        ("sha256", ctypes.c_char * 65),
    ]


PROGRESS_CALLBACK = CALLBACK(None, vp, ctypes.POINTER(ProgressStruct))
NOTE_CALLBACK = CALLBACK(None, vp, i32, cp)


class FileOptionsStruct(ctypes.Structure):
    """qencom_file_options_t."""

    _fields_ = [
        ("size", i32),
        ("bit_rate", i32),
        ("block_size", i32),
        ("no_flow", i32),
        ("overwrite", i32),
        ("follow_symlinks", i32),
        ("timeout_ms", i32),
        ("modem_answer", i32),
        ("modem_init", cp),
        ("modem_dial", cp),
        ("modem_seconds", i32),
        ("progress", PROGRESS_CALLBACK),
        ("note", NOTE_CALLBACK),
        ("context", vp),
        ("plain", i32),
    ]


# Plain C extensions; those missing from a library (qencom_post is not in the DLL, the file
# layer not in libraries before it) are None.
EXTENSIONS = {
    "qencom_result_text": (cp, [i32]),
    "qencom_port_status": (i32, [i32, ctypes.POINTER(PortStatusStruct)]),
    "qencom_post": (i32, [i32, POST_CALLBACK, vp]),
    "qencom_process_messages": (None, []),
    "qencom_block_retries": (i32, [i32]),
    "qencom_set_device": (i32, [i32, cp]),
    "qencom_list_ports": (i32, [cp, ctypes.POINTER(PortInfoStruct), i32, ctypes.POINTER(i32)]),
    "qencom_send_files": (i32, [i32, ctypes.POINTER(cp), i32, ctypes.POINTER(FileOptionsStruct)]),
    "qencom_receive_files": (i32, [i32, cp, ctypes.POINTER(FileOptionsStruct)]),
    "qencom_request_file": (i32, [i32, cp, cp, ctypes.POINTER(FileOptionsStruct)]),
    "qencom_serve": (i32, [i32, cp, ctypes.POINTER(FileOptionsStruct)]),
    "qencom_last_error": (cp, [i32]),
    "qencom_last_error_hint": (i32, [i32]),
    "qencom_set_numbered": (i32, [i32, i32]),
    "qencom_last_answer": (i32, [i32]),
    "qencom_last_error_path": (cp, [i32]),
    "qencom_last_error_errno": (i32, [i32]),
}


class LibraryNotFound(ImportError):
    """The QENCOM00 library could not be loaded from any of the places searched."""


class Library:
    """The loaded library: each export and extension as an attribute of the same name."""

    def __init__(self, path: str) -> None:
        self.path = path
        exports = _Exports(path)
        plain = ctypes.CDLL(path) if WINDOWS else exports
        for name, (restype, argtypes) in EXPORTS.items():
            function = getattr(exports, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        for name, (restype, argtypes) in EXTENSIONS.items():
            function = getattr(plain, name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
            setattr(self, name, function)


def candidates() -> List[str]:
    """The places searched, in order: QENCOM_LIBRARY alone when it is set; else the package's
    own folder, the build folders of the source tree the package sits in, and last the bare
    names for the system's loader (LD_LIBRARY_PATH, the loader's cache; PATH on Windows)."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [named]
    here = Path(__file__).resolve().parent
    places = [str(here / name) for name in SYSTEM_NAMES]
    for parent in here.parents:
        if (parent / "include" / "qencom00.h").is_file():
            places += [str(parent / folder / LIBRARY_NAME) for folder in BUILD_FOLDERS]
            break
    return [place for place in places if os.path.isfile(place)] + list(SYSTEM_NAMES)


_lock = threading.Lock()
_library: Optional[Library] = None


def lib() -> Library:
    """The library, loaded on first use."""
    global _library
    with _lock:
        if _library is None:
            problems = []
            for place in candidates():
                try:
                    _library = Library(place)
                    break
                except OSError as error:
                    problems.append(f"{place}: {error}")
            else:
                raise LibraryNotFound(
                    "cannot load the QENCOM00 library (set QENCOM_LIBRARY to its path); tried "
                    + "; ".join(problems))
            _check_version(_library)
        return _library


def library_version(library: Library) -> str:
    dest = ctypes.create_string_buffer(VERSION_DEST)
    library.QenGetDllVersion(dest)
    return dest.value.decode("ascii", "replace")


def _check_version(library: Library) -> None:
    # A package runs with the library of its own version; another one may lack what it calls
    # or differ in what it does, so the first call says so rather than failing later unclear.
    found = library_version(library)
    wanted = ".".join(PACKAGE_VERSION.split(".")[:2])
    if found != wanted:
        warnings.warn(f"the qencom package {PACKAGE_VERSION} is written for the QENCOM00 library "
                      f"{wanted} and has loaded {found} from {library.path}", RuntimeWarning,
                      stacklevel=3)


def library_path() -> str:
    """The path (or the bare name the system's loader resolved) of the loaded library."""
    return lib().path
