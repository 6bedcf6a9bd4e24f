#!/usr/bin/env python3
"""Writes python/src/qencom/_facts.py, the Python package's copy of the facts of the line that
include/qencom00.h publishes (its block "Facts of the line"): the port slots, the block sizes,
the prefix record's layout, kinds and file identifiers, and the procedures' retries. Run it whenever that block changes; the
library suite's PublishedFacts test fails until the module agrees with the header.

    scripts/make-python-facts.py
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HEADER = ROOT / "include" / "qencom00.h"
MODULE = ROOT / "python" / "src" / "qencom" / "_facts.py"
BLOCK_START = "/* ---- Facts of the line ----"
BLOCK_END = "/* ---- "
# A definition whose value is a number, a character or a string.
DEFINE = re.compile(r'^#define QENCOM_([A-Z0-9_]+) (\d+|\'.\'|"[^"]*")')

MODULE_HEAD = '''"""The facts of the line that the library's header qencom00.h publishes: port slots, block
sizes, the prefix record's layout, kinds and file identifiers, and the procedures' retries, each
named as there without its QENCOM_ prefix.

Made by scripts/make-python-facts.py from include/qencom00.h; do not edit. The library's test
suite checks every value against the header.
"""
'''


def facts(header_text):
    block = header_text[header_text.index(BLOCK_START):]
    block = block[:block.index(BLOCK_END, len(BLOCK_START))]
    found = []
    for line in block.splitlines():
        match = DEFINE.match(line)
        if match:
            name, value = match.groups()
            found.append((name, value if value[0] != "'" else '"' + value[1] + '"'))
    return found


def main():
    lines = [MODULE_HEAD] + [f"{name} = {value}\n" for name, value in facts(HEADER.read_text())]
    MODULE.write_text("".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
