/* A check library for the loader test: detects when the parameters name the file. */
#include <stdbool.h>
#include <string.h>

bool AdvancedCheck(const char* file, const char* params) { return strcmp(file, params) == 0; }

bool AdvancedCheckEx(const char* file, const char* params, unsigned char scanner_id) {
  return scanner_id == 2 && strcmp(file, params) == 0;
}
