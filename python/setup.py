"""The package's build step: the QENCOM00 library of the source tree that holds python/, built
with CMake and carried inside the package as qencom/libqencom00.so.1, so that an installed
package loads the library it was built with, whatever the machine has installed.

QENCOM_BUILD_DIR may name a CMake build of the tree to build the library in (up to date, that
costs nothing); else the step configures a Release build of its own in python/build/qencom00.
Outside a source tree (and on Windows, whose DLL scripts/build-dll.sh builds) the package is
built without a library and loads the one the system's loader finds.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = Path(__file__).resolve().parent
TREE = HERE.parent
CARRIED = "libqencom00.so.1"  # the library's name for hosts (its SONAME)
OWN_BUILD = HERE / "build" / "qencom00"


def in_source_tree() -> bool:
    return (TREE / "CMakeLists.txt").is_file() and (TREE / "include" / "qencom00.h").is_file()


def carries_library() -> bool:
    return sys.platform != "win32" and in_source_tree()


def run(*command: str) -> None:
    print("qencom build:", " ".join(command), flush=True)
    subprocess.run(command, check=True)


def build_library() -> Path:
    """Builds the library and returns the path of its versioned name in the build."""
    if shutil.which("cmake") is None:
        raise SystemExit("qencom build: cmake is needed to build the QENCOM00 library of "
                         f"{TREE} (or install the python3-qencom00 package instead)")
    named = os.environ.get("QENCOM_BUILD_DIR")
    build = Path(named).resolve() if named else OWN_BUILD
    if not (build / "CMakeCache.txt").is_file():
        run("cmake", "-S", str(TREE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DQENCOM_BUILD_TESTS=OFF")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    run("cmake", "--build", str(build), "--target", "qencom00", "-j", jobs)
    library = build / CARRIED
    if not library.exists():
        raise SystemExit(f"qencom build: the build in {build} made no {CARRIED}")
    return library


class BuildWithLibrary(build_py):
    """build_py, then the library copied into the package it builds."""

    def run(self) -> None:
        super().run()
        if not carries_library():
            return
        target = Path(self.build_lib) / "qencom" / CARRIED
        shutil.copyfile(build_library().resolve(), target)
        os.chmod(target, 0o755)


class PackageWithLibrary(Distribution):
    """A package that carries a compiled library is one for this platform alone."""

    def has_ext_modules(self) -> bool:
        return carries_library()


setup(cmdclass={"build_py": BuildWithLibrary}, distclass=PackageWithLibrary)
