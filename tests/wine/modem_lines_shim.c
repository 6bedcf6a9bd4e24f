/* Modem lines for pseudo-terminals, for Wine's sake. Loaded with LD_PRELOAD into the 32-bit Wine
 * process, it answers the modem-line ioctls that a pty refuses from a line word of its own:
 * CTS, DSR and carrier on, DTR and RTS as last set. Wine's serial layer reads the lines each
 * time a wait for line events wakes and gives the wait up when it cannot; with this it waits
 * as it does on a real port. Wine's 32-bit side calls glibc's __ioctl_time64, so that is the
 * symbol wrapped (plain ioctl too, for any other caller). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

typedef int (*IoctlFn)(int, unsigned long, ...);

static int g_lines = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_DTR | TIOCM_RTS;

static int IsModemLineRequest(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

static int Emulate(unsigned long request, int* word) {
  const int driven = TIOCM_DTR | TIOCM_RTS;
  switch (request) {
    case TIOCMGET:
      *word = g_lines;
      return 0;
    case TIOCMSET:
      g_lines = (g_lines & ~driven) | (*word & driven);
      return 0;
    case TIOCMBIS:
      g_lines |= *word & driven;
      return 0;
    default:
      g_lines &= ~(*word & driven);
      return 0;
  }
}

static int Forward(const char* symbol, int fd, unsigned long request, void* argument) {
  IoctlFn real = (IoctlFn)dlsym(RTLD_NEXT, symbol);
  if (real == 0) {
    errno = ENOSYS;
    return -1;
  }
  int result = real(fd, request, argument);
  if (result != 0 && IsModemLineRequest(request) && argument != 0 &&
      (errno == EINVAL || errno == ENOTTY || errno == EIO) && isatty(fd))
    return Emulate(request, (int*)argument);
  return result;
}

int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return Forward("__ioctl_time64", fd, request, argument);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return Forward("ioctl", fd, request, argument);
}
