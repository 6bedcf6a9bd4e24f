/* A small host: loads the library, asks for its version, and opens and closes a link on the
 * port given on the command line (default 1). */
#include <stdio.h>
#include <stdlib.h>

#include "qencom00.h"

int main(int argc, char** argv) {
  int32_t port = argc > 1 ? atoi(argv[1]) : 1;
  char version[5];
  QenGetDllVersion(version);
  printf("QENCOM00 version %s\n", version);
  printf("IsOpen(%d) = %d\n", port, IsOpen(port));
  int32_t opened = QenOpen(port, 9600, 128, 0);
  printf("QenOpen(%d, 9600, 128, 0) = %d\n", port, opened);
  printf("QenGetPutAbort(%d, -1) = %d\n", port, QenGetPutAbort(port, -1));
  printf("QenClose(%d) = %d\n", port, QenClose(port));
  printf("IsOpen(%d) = %d\n", port, IsOpen(port));
  return 0;
}
