/* A check library for the loader test and the service's end-to-end tests:
 * detects when the parameters name the file, or name the settings file it
 * was configured with. A file whose name begins "slow-" takes 1.5 s to check
 * (and is never detected), so that a test can hold a scan open. */
#include <stdbool.h>
#include <string.h>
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
  if (strstr(file, "/slow-") != NULL) {
    usleep(1500 * 1000);
    return false;
  }
  return scanner_id == 2 && strcmp(file, params) == 0;
}
