/* A check library for the loader test: detects when the parameters name the
 * file, or name the settings file it was configured with. Asked about a
 * FIFO, it first waits for a writer to come and go, so that a test can hold
 * a scan inside the library for as long as it likes. */
#include <fcntl.h>
#include <stdbool.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char configured[256];

bool AdvancedCheckConfigure(const char* settings_file) {
  strncpy(configured, settings_file, sizeof configured - 1);
  return true;
}

bool AdvancedCheck(const char* file, const char* params) {
  return strcmp(file, params) == 0 || (configured[0] != '\0' && strcmp(configured, params) == 0);
}

bool AdvancedCheckEx(const char* file, const char* params, unsigned char scanner_id) {
  struct stat st;
  if (stat(file, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const int fd = open(file, O_RDONLY); /* blocks until a writer opens it */
    if (fd >= 0) close(fd);
  }
  return scanner_id == 2 && strcmp(file, params) == 0;
}
