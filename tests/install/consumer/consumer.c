/* A host built against the installed library: it prints the library's version and the meaning
 * of a result code. */
#include <qencom00.h>
#include <stdio.h>

int main(void) {
  char version[5];
  QenGetDllVersion(version);
  printf("%s %s\n", version, qencom_result_text(QEN_TIMEOUT));
  return 0;
}
