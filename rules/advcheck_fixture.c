/* A check library for the loader test: detects when the parameters name the
 * file, or name the settings file it was configured with. */
#include <stdbool.h>
#include <string.h>

static char configured[256];

bool AdvancedCheckConfigure(const char* settings_file) {
  strncpy(configured, settings_file, sizeof configured - 1);
  return true;
}

bool AdvancedCheck(const char* file, const char* params) {
  return strcmp(file, params) == 0 || (configured[0] != '\0' && strcmp(configured, params) == 0);
}

bool AdvancedCheckEx(const char* file, const char* params, unsigned char scanner_id) {
  return scanner_id == 2 && strcmp(file, params) == 0;
}
