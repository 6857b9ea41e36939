/* A library planted where it must never be loaded: its constructor appends its name to a
 * marker file, so that a program that loaded it says so even if it then fails for want of
 * the real library's symbols. Built by PlantedLibraryCheck.cmake with XPS_PLANTED_NAME and
 * XPS_PLANTED_MARKER defined. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void MarkLoaded(void) {
  static const char kLine[] = XPS_PLANTED_NAME "\n";
  int marker = open(XPS_PLANTED_MARKER, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (marker >= 0) {
    ssize_t written = write(marker, kLine, strlen(kLine));
    (void)written;
    close(marker);
  }
}
