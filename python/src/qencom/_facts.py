"""The facts of the line that the library's header qencom00.h publishes: port slots, block
sizes, the prefix record's layout, kinds and file identifiers, and the procedures' retries, each
named as there without its QENCOM_ prefix.

Made by scripts/make-python-facts.py from include/qencom00.h; do not edit. The library's test
suite checks every value against the header.
"""
FIRST_SLOT = 1
LAST_SLOT = 256
MIN_BLOCK = 1
MAX_BLOCK = 4096
PREFIX_SIZE = 64
PREFIX_LEAD_OFFSET = 0
PREFIX_LEAD_WIDTH = 5
PREFIX_BODY_OFFSET = 5
PREFIX_BODY_WIDTH = 20
PREFIX_KIND_OFFSET = 25
PREFIX_KIND_WIDTH = 1
PREFIX_BLOCK_SIZE_OFFSET = 26
PREFIX_BLOCK_SIZE_WIDTH = 4
PREFIX_FILE_ID_OFFSET = 30
PREFIX_FILE_ID_WIDTH = 6
PREFIX_FILE_SIZE_OFFSET = 36
PREFIX_FILE_SIZE_WIDTH = 9
PREFIX_BLOCK_COUNT_OFFSET = 45
PREFIX_BLOCK_COUNT_WIDTH = 8
PREFIX_TRAIL_OFFSET = 53
PREFIX_TRAIL_WIDTH = 11
PREFIX_KIND_SEND = "S"
PREFIX_KIND_REQUEST = "R"
PREFIX_KIND_BOTH = "B"
FILE_ID_1 = "FILE1"
FILE_ID_2 = "FILE2"
FILE_ID_3 = "FILE3"
FILE_ID_4 = "FILE4"
FILE_ID_5 = "FILE5"
FILE_ID_UPDATE = "UPDATE"
FILE_ID_DUMMY = "DMY01"
FILE_ID_COMPARED = 5
HOST_FILES = 6
RETRIES = 6
SILENCE_SECONDS = 3
RETRY_PAUSE_MS = 500
