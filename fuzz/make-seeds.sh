#!/usr/bin/env bash
# Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/, from the byte
# sequences of the wire tests. Run it again after changing the table; the files are committed.
set -euo pipefail
cd "$(dirname "$0")"

# hex "02 31 ..." -> bytes
hex() { local h; for h in $1; do printf "\\x$h"; done; }
text() { printf '%s' "$1"; }

# The frame receiver's set-up: link state (0 open, 1 sending, 2 receiving), acknowledgement
# mode (0 plain, 1 numbered awaiting the first, 2 numbered), block size, chain value (4 hex
# digits) and the last accepted acknowledgement number (0..31).
frame_setup() {
  local state=$1 mode=$2 block=$3 crc=${4:-0000} last=${5:-0}
  hex "$(printf '%02x %02x %02x %02x %s %s %02x' "$state" "$mode" $(((block - 1) >> 8)) \
    $(((block - 1) & 255)) "${crc:0:2}" "${crc:2:2}" "$last")"
}

out() { mkdir -p "corpus/$1"; cat > "corpus/$1/$2"; }

F=frame_receiver
rm -rf "corpus/$F"
{ frame_setup 0 0 4; hex "02 31 32 33 34 03 07 5A 5A"; } | out $F good-bcc-frame
{ frame_setup 0 0 4; hex "02 31 32 33 34 03 08 5A 5A"; } | out $F bad-bcc-frame
{ frame_setup 0 0 4; hex "02 31 32 03 07 03 04"; } | out $F etx-inside-frame
{ frame_setup 0 0 4; hex "02 10 03 02 05 03 17"; } | out $F control-bytes-as-data
{ frame_setup 0 0 4; hex "02 31 32 33 34 35 5A 5A"; } | out $F no-etx
{ frame_setup 0 0 4; hex "05 05 5A 5A"; } | out $F reply-request
{ frame_setup 0 0 4; hex "05 02 31 32 33 34 03 07"; } | out $F enq-then-frame
{ frame_setup 0 0 4; text "QEN"; hex "05"; } | out $F enquiry
{ frame_setup 0 0 4; text "QENH1"; hex "05"; } | out $F numbered-enquiry
{ frame_setup 0 2 4; text "QENH1"; hex "05"; } | out $F numbered-enquiry-again
{ frame_setup 0 0 4; text "QEX"; hex "05 05"; } | out $F broken-enquiry
{ frame_setup 0 0 4; text "QENHQEN"; hex "05"; } | out $F broken-numbered-enquiry
{ frame_setup 0 0 4; hex "10 04 5A 5A"; } | out $F disconnect
{ frame_setup 0 0 4; hex "10 05 5A 5A"; } | out $F dle-enq
{ frame_setup 1 0 4; hex "10 06 10 15 10 06"; } | out $F plain-acks
{ frame_setup 0 0 4; hex "10 30 05 05"; } | out $F dle-no-ack
{ frame_setup 0 0 4; hex "10 02 31 32 33 34 03 07"; } | out $F dle-then-frame
{ frame_setup 2 0 4; hex "04 04 5A 5A"; } | out $F end-of-transmission
{ frame_setup 0 0 4; hex "04 05 05"; } | out $F eot-then-reply-request
{ frame_setup 1 0 4; hex "04 04 02 31 32 33 34 03 07 05 05"; text "NO CARRIER"; hex "0D 10 06"; } \
  | out $F sending-ignores-all-but-acks
{ frame_setup 1 0 4; hex "04 04"; text "QEN"; hex "05"; } | out $F sending-competing-bid
{ frame_setup 1 0 4; hex "10 04"; } | out $F sending-disconnect
{ frame_setup 0 0 16; text "NO CARRIER"; hex "0D 5A 5A"; } | out $F carrier-lost
{ frame_setup 0 0 4; text "NO CARRIER"; hex "0D"; } | out $F carrier-lost-small-block
{ frame_setup 0 0 16; text "NO CARRIER"; hex "0A 05 05 0D"; } | out $F carrier-text-to-cr
{ frame_setup 0 0 16; text "NO CARRIED"; hex "0D 05 05"; } | out $F other-modem-text
{ frame_setup 0 0 4; text "N"; hex "02 31 32 33 34 03 07 0D 05 05"; } | out $F stray-n
{ frame_setup 1 1 4; hex "10 02 5A 5A"; } | out $F first-numbered-ack
{ frame_setup 1 1 4; hex "10 06"; } | out $F first-numbered-ack-wrong
{ frame_setup 1 2 4; hex "10 FF 5A 5A"; } | out $F numbered-nak
{ frame_setup 1 2 4; hex "10 82 5A 5A"; } | out $F numbered-out-of-sequence
# The acknowledgements a numbered receiver sends, from a fresh count, and their wrap to 0.
acks="02 31 42 71 82 B1 C2 F1 06 35 46 75 86 B5 C6 F5 0A 39 4A 79 8A B9 CA F9 0E 3D 4E 7D 8E BD CE FD 02 31"
{ frame_setup 1 1 4; for a in $acks; do hex "10 $a"; done; } | out $F numbered-ack-run
{ frame_setup 1 2 4 0000 31; hex "10 02 10 31 10 31 10 71"; } | out $F numbered-ack-wrap
{ frame_setup 2 1 3; hex "02 61 62 63 03 9D D6 5A 5A"; } | out $F good-crc-frame
{ frame_setup 2 1 3; hex "02 61 62 63 03 9E D6"; } | out $F wrong-high-crc
{ frame_setup 2 1 3; hex "02 61 62 63 03 9D D7"; } | out $F wrong-low-crc
{ frame_setup 2 1 3; hex "02 61 62 63 03 63 00"; } | out $F bcc-frame-on-crc-link
{ frame_setup 2 2 3 9DD6; hex "02 61 62 63 03 9D D6"; } | out $F crc-frame-chain-moved
# Found by fuzzing: the line ends after the first check byte, which must not move the chain.
{ frame_setup 2 1 3; hex "02 61 26 00 03 00"; } | out $F crc-frame-cut-after-first-check
{ frame_setup 2 0 128; hex 02; head -c 128 /dev/zero | tr '\0' 'A'; hex "03 03"; } | out $F block-128
{ frame_setup 2 0 512; hex 02; head -c 512 /dev/zero; hex "03 03"; } | out $F block-512

A=at_reply
rm -rf "corpus/$A"
# Reader: 0 the RecvAt export, 1 the link's work buffer, 2 a small buffer of 1 + n bytes.
{ hex "00 00"; hex "0D 0A"; text "OK"; hex "0D 0A"; } | out $A ok
{ hex "00 00"; hex "0D 0A"; text "OK"; hex "0D 0A"; text "CONNECT"; hex "0D"; } | out $A ok-connect
{ hex "01 00"; text "ATZ"; hex "0D"; text "OK"; hex "0D 0A"; } | out $A echo-then-ok
{ hex "00 00"; text "CONN"; } | out $A unfinished-line
{ hex "01 00"; text "RING"; hex "0D 0A"; text "RING"; hex "0D 0A"; text "CONNECT 9600"; hex "0D 0A"; } \
  | out $A rings-then-connect
{ hex "00 00"; text "NO CARRIER"; hex "0D 0A"; text "BUSY"; hex "0D 0A"; text "NO DIALTONE"; \
  hex "0D 0A"; text "ERROR"; hex "0D 0A"; } | out $A failure-replies
{ hex "02 03"; text "CONNECT 19200"; hex "0D 0A"; text "OK"; hex "0D"; } | out $A small-buffer
{ hex "02 00"; text "OK"; hex "0D"; } | out $A one-byte-buffer
{ hex "00 00"; head -c 300 /dev/zero | tr '\0' 'X'; hex "0D 0A"; text "OK"; hex "0D"; } | out $A overlong-line

P=prefix_record
rm -rf "corpus/$P"
# Selector (0 "S", 1 "B", 2 "R", 3 "s", 4 ""), an 8-byte file size, the record, an integer text.
record() {  # kind, block size (4), file id (6), then the record's other fields as the tests write
  text "LEAD1"; text "Body:"; hex "00 FF"; text "of-the-record"; text "$1"
  printf '%-4.4s' "$2" | tr ' ' '\0'; printf '%-6.6s' "$3" | tr ' ' '\0'
  text "123456789"; text "87654321"; text "Trail-text!"
}
size() { hex "$(printf '%016x' "$1" | sed 's/../& /g')"; }
{ hex 00; size 1000; record S 0128 FILE3; text "0128"; } | out $P send-file3
{ hex 02; size 1000; record R 0128 FILE2; text "  -42"; } | out $P request-file2
{ hex 02; size 1024; record R 64 FILE1; text '$1F'; } | out $P request-1024-bytes
{ hex 02; size 1025; record R 64 FILE1; text "0x10"; } | out $P request-1025-bytes
{ hex 01; size 0; record B 0064 DMY01; text "-2147483648"; } | out $P both-dummy
{ hex 02; size 999999999; record R 1 UPDATE; text "2147483648"; } | out $P update-largest-size
{ hex 00; size 1000000000; record S 0000 FILE1X; text "12a4"; } | out $P block-size-zero
{ hex 00; size 5; record S 5000 UPDAT; text ""; } | out $P block-size-too-large
{ hex 03; size 5; record X 12a4 FILE5; text "+7"; } | out $P unknown-kind

T=telnet_stream
rm -rf "corpus/$T"
# The server's NVT line ends (bit 0), the pattern of the reads' lengths, then the stream.
{ hex "00 5A"; hex "FF FB 00 FF FD 00 FF FB 03 FF FD 03 FF FD 2C"; } | out $T negotiation
{ hex "00 13"; hex "41 FF FF 42 FF FA 2C 6B 30 FF F0 43 FF FF"; } | out $T data-and-notification
{ hex "00 00"; hex "FF FA 2C 65 00 00 25 80 FF F0 FF FA 2C 70 01 FF F0 10 FF FF"; } \
  | out $T answers-and-data
{ hex "00 FF"; hex "FF FA 2C 66 FF FF FF F0 FF FA 2C 69 FF FB 18"; } | out $T iac-in-payload-broken-off
{ hex "01 21"; hex "0D 00 0D 0A 0D FF FF 0D"; } | out $T nvt-line-ends
{ hex "00 07"; hex "FF FA 18"; head -c 100 /dev/zero | tr '\0' 'A'; hex "FF F0 FF F1 FF"; } \
  | out $T overlong-subnegotiation

N=network_session
rm -rf "corpus/$N"
# Flags (1 Telnet, 2 the server reads, 4 the open waits for answers, 8 a short write limit),
# the repeats of the stream beyond the first (low five bits), the turns between purges (0:
# none), the stream.
{ hex "07 00 00"; hex "FF FD 00 FF FB 00 FF FD 03 FF FB 03 FF FD 2C 41 FF FF 42"; } | out $N agreed
{ hex "03 1F 05"; hex "FF FB 18 FF FD 1F FF FA 2C 64 FF F0 FF FB 00 FF FC 00"; } | out $N offer-storm
{ hex "09 1F 00"; hex "FF FA 2C 00 FF F0"; } | out $N signature-requests-never-read
{ hex "07 80 03"; hex "FF FA 2C 70 01 FF F0 55 55 55 FF FA 2C 6B 30 FF F0"; } \
  | out $N purge-answers-in-data
{ hex "00 1F 07"; head -c 1000 /dev/zero | tr '\0' 'U'; } | out $N raw-flood
{ hex "02 10 00"; hex "FF FD 00 FF FB 01"; } | out $N telnet-on-a-raw-port

E=export_sequence
# The whole corpus is written here but for the inputs of findings (found-*), kept as they are.
mkdir -p "corpus/$E"
find "corpus/$E" -type f ! -name 'found-*' -delete
# The operations, numbered as in export_sequence.cpp. The station's pieces of a call are
# written before the call: each arrives once the link has taken the one before.
OP_STATION=0 OP_FRAME=1 OP_OPEN=2 OP_CHANGE_BLOCK_SIZE=3 OP_RECV=4 OP_AWAIT_ENQUIRY=5
OP_RECV_BLOCK=6 OP_SEND=7 OP_SEND_BLOCK=8 OP_RECV_AT=9 OP_PREFIX_RECV=10 OP_GET_PREFIX=11
OP_REVERSE_PREFIX=12 OP_ABORT=13 OP_ABORT_FLAG=14 OP_CLOSE=15 OP_PORT_CLOSE=16
OP_RESET_COUNTERS=17 OP_PORT_EXIST=18 OP_OTHER_SLOT=19 OP_NUMBERED_BID=20
byte() { hex "$(printf '%02x' $(($1 & 255)))"; }
word() { hex "$(printf '%02x %02x' $((($1 >> 8) & 255)) $(($1 & 255)))"; }
op() { byte "$1"; }
session() { word $(($1 - 1)); }  # the block size of the session's open
# station: standard input as one piece of the remote station's bytes (at most 255).
station() {
  local piece; piece=$(mktemp)
  cat > "$piece"; op $OP_STATION; byte "$(wc -c < "$piece")"; cat "$piece"; rm -f "$piece"
}
bid() { text "QEN"; hex 05; }
numbered_bid() { text "QENH1"; hex 05; }
eot() { hex "04 04"; }
ack0() { hex "10 06"; }
ack1() { hex "10 15"; }
disconnect() { hex "10 04"; }
# frame CHECK LENGTH [N]: a data frame of LENGTH bytes whose first N (default all, at most
# 255) come from standard input, the rest NULs. CHECK: 0 BCC, 1 CRC chained on the station's
# last, 2 CRC from 0, 3 a wrong check.
frame() {
  local check=$1 length=$2 n=${3:-$2}
  op $OP_FRAME; byte "$check"; word "$length"; byte "$n"; head -c "$n"
}
# file_frame CHECK LENGTH CHAR: a frame of LENGTH times CHAR.
file_frame() { head -c "$2" /dev/zero | tr '\0' "$3" | frame "$1" "$2" "$(($2 < 255 ? $2 : 255))"; }
recv() { op $OP_RECV; }
recv_block() { op $OP_RECV_BLOCK; byte "$1"; }
send() { op $OP_SEND; byte 0; text "$1"; }  # QenSend of a block filled with one character
prefix_recv() { op $OP_PREFIX_RECV; }
reverse_prefix() { op $OP_REVERSE_PREFIX; }
get_prefix() { op $OP_GET_PREFIX; byte "$1"; }  # 0 S, 1 B, 2 R, 3 s, 4 ""
close_link() { op $OP_CLOSE; byte "${1:-0}"; }  # 0 QenClose, 1 and 2 QenClose_Private00 0 / 1
recv_at() { op $OP_RECV_AT; byte "$1"; }
abort_flag() { op $OP_ABORT_FLAG; byte "$1"; }

{ session 64; bid | station; file_frame 0 64 A; recv; file_frame 0 64 B; recv; eot | station
  recv; close_link; } | out $E receive-two-blocks
{ session 64; numbered_bid | station; file_frame 1 64 A; recv; file_frame 1 64 B
  file_frame 3 64 C; file_frame 1 64 C; recv; recv; eot | station; recv; close_link; } \
  | out $E numbered-crc-blocks
{ session 16; ack0 | station; ack1 | station; send A; ack0 | station; send B
  ack0 | station; ack1 | station; send C; disconnect | station; close_link; } | out $E send-blocks
# A numbered sender: its bid answered with number 0, its blocks with numbers; then a block
# whose answer comes with an old repetition ahead of it.
{ session 16; op $OP_NUMBERED_BID; byte 1; hex "10 02" | station; hex "10 31" | station
  send A; hex "10 42" | station; send B; hex "10 71 10 71" | station; send C
  hex "10 82" | station; send D; close_link; } | out $E numbered-sender-and-old-answers
{ session 16; ack0 | station; ack1 | station; send A; bid | station; close_link 2
  file_frame 0 16 D; recv; eot | station; recv; close_link; } | out $E close-turned-around
{ session 64; bid | station; record S 0128 FILE3 | frame 0 64; prefix_recv; get_prefix 0
  file_frame 0 128 Z; recv; eot | station; recv; close_link; } | out $E prefix-send
{ session 64; bid | station; record R 0032 FILE1 | frame 0 64; eot | station; ack0 | station
  ack1 | station; prefix_recv; get_prefix 2; ack0 | station; send X; ack1 | station; send Y
  disconnect | station; close_link; } | out $E prefix-request
{ session 64; bid | station; record B 0064 FILE3 | frame 0 64; record R 0032 FILE5 | frame 0 64
  prefix_recv; get_prefix 1; get_prefix 2; file_frame 0 64 Q; recv; eot | station; recv
  ack0 | station; ack1 | station; reverse_prefix; ack0 | station; send W
  disconnect | station; close_link; } | out $E prefix-both-ways
{ session 64; bid | station; record B 0064 FILE3 | frame 0 64; record R 0032 DMY01 | frame 0 64
  prefix_recv; file_frame 0 64 Q; recv; eot | station; recv; reverse_prefix; send W; } \
  | out $E prefix-both-ways-dummy-unanswered
for refusal in "X 0064 FILE1" "S 0064 NOFILE" "S 0064 UPDATE" "R 0064 FILE2" "R 0064 FILE3" \
  "R 0064 FILE4" "R 12a4 FILE1" "B 0064 FILE1"; do
  read -r kind size id <<< "$refusal"
  { session 64; bid | station; record "$kind" "$size" "$id" | frame 0 64; eot | station
    prefix_recv; file_frame 0 64 K; recv; get_prefix 2; close_link; } \
    | out $E "prefix-refused-$kind-$size-$id"
done
# A refused record leaves the link at the record's block size: the host's next receive, into
# its buffer of the block size it set, must still get no more than that.
{ session 1; bid | station; record S 0000 FILE1 | frame 0 64; prefix_recv
  file_frame 0 64 O; recv_block 2; } | out $E refused-record-then-recv-block
{ session 16; bid | station; record S 5000 FILE1 | frame 0 64; prefix_recv
  file_frame 0 64 O; recv; } | out $E refused-record-then-recv
{ session 8; bid | station; record R 0008 FILE1 | frame 0 64; eot | station; prefix_recv
  ack0 | station; ack1 | station; send P; } | out $E unanswered-request-then-send
{ session 64; { hex "0D 0A"; text "OK"; hex "0D 0A"; } | station; recv_at 1
  { text "CONNECT 9600"; hex 0D; } | station; recv_at 0; } | out $E at-replies
{ session 32; abort_flag 1; bid | station; recv; abort_flag 0; op $OP_ABORT; byte 6
  close_link; } | out $E aborted-receive
{ session 32; op $OP_CHANGE_BLOCK_SIZE; word 200; bid | station; file_frame 0 200 M; recv
  op $OP_OPEN; word 4097; byte 1; recv; op $OP_OPEN; word 3; byte 0; bid | station
  file_frame 0 3 N; recv; op $OP_PORT_CLOSE; recv; } | out $E block-sizes-and-reopen
{ session 64; hex "10 06" | station; op $OP_SEND_BLOCK; word 4; byte 1; byte 65; recv_block 1
  hex "10 05" | station; recv_block -1; op $OP_RESET_COUNTERS
  op $OP_PORT_EXIST; byte 0; recv; op $OP_PORT_EXIST; byte 1; op $OP_AWAIT_ENQUIRY
  for s in 0 1 2 3; do for w in 0 1 2 3 4 5 6 15; do op $OP_OTHER_SLOT; byte $s; byte $w; done; done
} | out $E frames-counters-and-other-slots
