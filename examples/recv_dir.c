/* Receives one batch of files into directory DIR from port PORT, showing each file's progress
 * and, once it is in place, its SHA-256 and path: recv_dir PORT DIR [DEVICE]. DEVICE, when
 * given, is the device the port opens. Without flow control, as on a three-wire cable or a pty.
 * The notes (what it waits for, names made safe) go to standard output. */
#include <stdio.h>
#include <stdlib.h>

#include "qencom00.h"

static void QENAPI show(void* context, const qencom_progress_t* p) {
  (void)context;
  fprintf(stderr, "\r%s: %llu of %llu bytes%s", p->name, (unsigned long long)p->bytes_done,
          (unsigned long long)p->bytes_expected, p->done ? "\n" : "");
  if (p->done) printf("%s %s\n", p->sha256, p->path);
  fflush(stdout);
}

static void QENAPI note(void* context, int32_t kind, const char* text) {
  (void)context, (void)kind;
  printf("%s\n", text);
  fflush(stdout);
}

int main(int argc, char** argv) {
  qencom_file_options_t options = {0};
  int32_t port, result;
  if (argc < 3) return fprintf(stderr, "usage: recv_dir PORT DIR [DEVICE]\n"), 2;
  port = atoi(argv[1]);
  if (argc > 3) qencom_set_device(port, argv[3]);
  options.size = sizeof options;
  options.no_flow = 1;
  options.progress = show;
  options.note = note;
  result = qencom_receive_files(port, argv[2], &options);
  if (result != QEN_OK) fprintf(stderr, "recv_dir: %s\n", qencom_last_error(port));
  return result;
}
