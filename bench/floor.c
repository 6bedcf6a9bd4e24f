/* The floor under the block procedure: the same stop-and-wait exchange as the library's plain
 * and numbered transfers, in as few lines as a program can do it, with no threads, no time
 * limits and no recovery. Sender: the pause, the whole frame in one write, the two-byte answer.
 * Receiver: the frame, the pause, the answer.
 *
 *   qencom-floor send|recv DEVICE BLOCK BLOCKS bcc|crc
 *
 * The receiver prints "ready" once its end is raw, so that no byte reaches it cooked; at the
 * end it prints the number of frames whose check was wrong. The sender prints each block's
 * milliseconds, pause included, one a line, after the last block. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { STX = 0x02, ETX = 0x03, ACK = 0x06, DLE = 0x10, MAX_BLOCK = 4096 };
static const double kPauseMs = 1;
static unsigned short crc_table[256];

static void make_crc_table(void) {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    crc_table[i] = (unsigned short)crc;
  }
}

/* Puts ETX and the check behind the n data bytes at data; returns the frame's length. The CRC
 * of each frame is preset with the one before it. */
static size_t close_frame(unsigned char *data, size_t n, int crc, unsigned short *chain) {
  data[n] = ETX;
  if (!crc) {
    unsigned char bcc = ETX;
    for (size_t i = 0; i < n; ++i) bcc ^= data[i];
    data[n + 1] = bcc;
    return 1 + n + 2;
  }
  unsigned short c = *chain;
  for (size_t i = 0; i < n; ++i) c = (unsigned short)(crc_table[((c >> 8) ^ data[i]) & 0xFF] ^ (c << 8));
  *chain = c;
  data[n + 1] = (unsigned char)(c >> 8);
  data[n + 2] = (unsigned char)(c & 0xFF);
  return 1 + n + 3;
}

static int read_all(int fd, unsigned char *at, size_t count) {
  while (count > 0) {
    ssize_t got = read(fd, at, count);
    if (got <= 0) return -1;
    at += got;
    count -= (size_t)got;
  }
  return 0;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* The pause, to the microsecond: a sleep ends a timer slack and a wake-up late, which would
 * lower the floor by what no program need pay. */
static void pause_ms(double span) {
  const double end = now_ms() + span;
  while (now_ms() < end) {
  }
}

int main(int argc, char **argv) {
  if (argc != 6) return 2;
  const int sending = strcmp(argv[1], "send") == 0, crc = strcmp(argv[5], "crc") == 0;
  const size_t n = (size_t)atoi(argv[3]);
  const int blocks = atoi(argv[4]);
  if (n < 1 || n > MAX_BLOCK || blocks < 1) return 2;
  const int fd = open(argv[2], O_RDWR | O_NOCTTY);
  struct termios tio;
  if (fd < 0 || tcgetattr(fd, &tio) != 0) return 1;
  cfmakeraw(&tio);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return 1;
  make_crc_table();
  unsigned char frame[1 + MAX_BLOCK + 3], answer[2] = {DLE, ACK};
  unsigned short chain = 0;
  double *ms = malloc(sizeof(double) * (size_t)blocks);
  int bad = 0;
  if (!sending) {
    printf("ready\n");
    fflush(stdout);
  }
  for (int b = 0; b < blocks; ++b) {
    const double start = now_ms();
    if (sending) {
      pause_ms(kPauseMs);
      frame[0] = STX;
      for (size_t i = 0; i < n; ++i) frame[1 + i] = (unsigned char)(b + i * 7);
      const size_t length = close_frame(frame + 1, n, crc, &chain);
      if (write(fd, frame, length) != (ssize_t)length || read_all(fd, answer, 2) != 0) return 1;
    } else {
      const size_t length = 1 + n + (crc ? 3 : 2);
      if (read_all(fd, frame, length) != 0) return 1;
      unsigned char check[3];
      memcpy(check, frame + 1 + n, length - 1 - n);
      close_frame(frame + 1, n, crc, &chain);
      bad += frame[0] != STX || memcmp(check, frame + 1 + n, length - 1 - n) != 0;
      pause_ms(kPauseMs);
      if (write(fd, answer, 2) != 2) return 1;
    }
    ms[b] = now_ms() - start;
  }
  if (sending)
    for (int b = 0; b < blocks; ++b) printf("%.4f\n", ms[b]);
  else
    printf("bad %d\n", bad);
  tcdrain(fd);
  return 0;
}
