/* Sends the regular files of a directory in one batch over port PORT, showing each file's
 * progress: send_dir PORT DIR [DEVICE]. DEVICE, when given, is the device the port opens.
 * Without flow control, as on a three-wire cable or a pty. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "qencom00.h"

#define MOST_FILES 256

static void QENAPI show(void* context, const qencom_progress_t* p) {
  (void)context;
  fprintf(stderr, "\r%s: %llu of %llu bytes%s", p->name, (unsigned long long)p->bytes_done,
          (unsigned long long)p->bytes_expected, p->done ? "\n" : "");
}

int main(int argc, char** argv) {
  static char paths[MOST_FILES][QENCOM_PATH_MAX];
  const char* files[MOST_FILES];
  int32_t count = 0, port, result;
  qencom_file_options_t options = {0};
  struct dirent* entry;
  struct stat info;
  DIR* dir = argc > 2 ? opendir(argv[2]) : NULL;
  if (dir == NULL) return fprintf(stderr, "usage: send_dir PORT DIR [DEVICE]\n"), 2;
  port = atoi(argv[1]);
  if (argc > 3) qencom_set_device(port, argv[3]);
  while (count < MOST_FILES && (entry = readdir(dir)) != NULL) {
    snprintf(paths[count], QENCOM_PATH_MAX, "%s/%s", argv[2], entry->d_name);
    if (stat(paths[count], &info) == 0 && S_ISREG(info.st_mode)) files[count] = paths[count], ++count;
  }
  closedir(dir);
  options.size = sizeof options;
  options.no_flow = 1;
  options.progress = show;
  result = qencom_send_files(port, files, count, &options);
  if (result != QEN_OK) fprintf(stderr, "send_dir: %s\n", qencom_last_error(port));
  return result;
}
