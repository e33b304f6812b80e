/* A check library for the loader test and the service's end-to-end tests:
 * detects when the parameters name the file, or name the settings file it
 * was configured with. Files whose names begin with these words are never
 * detected and take their time, so that a test can hold a check open:
 *   "slow-"   1.5 s;
 *   "stall-"  60 s, cut short by AdvancedCheckCancel (as the real library
 *             cuts its reads short);
 *   "hang-"   60 s whatever happens (a library that ignores the cancel).
 * It evaluates "md5" and answers a code no caller knows for "odd". Handed
 * bytes with their facts it answers as for the file they are of: it tests
 * only the name. */
#include <stdatomic.h>
#include <stdbool.h>
#include <string.h>
#include <unistd.h>

#include "rules/advcheck_abi.h"

static char configured[256];
static atomic_bool cancelled;

bool AdvancedCheckConfigure(const char* settings_file) {
  strncpy(configured, settings_file, sizeof configured - 1);
  return true;
}

void AdvancedCheckCancel(void) { atomic_store(&cancelled, true); }

int AdvancedCheckParameterSupport(const char* name) {
  if (strcmp(name, "md5") == 0) return 1;
  if (strcmp(name, "odd") == 0) return 9;
  return 0;
}

bool AdvancedCheck(const char* file, const char* params) {
  return strcmp(file, params) == 0 || (configured[0] != '\0' && strcmp(configured, params) == 0);
}

bool AdvancedCheckEx(const char* file, const char* params, unsigned char scanner_id) {
  if (strstr(file, "/slow-") != NULL) {
    usleep(1500 * 1000);
    return false;
  }
  if (strstr(file, "/stall-") != NULL) {
    for (int i = 0; i < 6000 && !atomic_load(&cancelled); ++i) usleep(10 * 1000);
    return false;
  }
  if (strstr(file, "/hang-") != NULL) {
    usleep(60 * 1000 * 1000);
    return false;
  }
  return scanner_id == 2 && strcmp(file, params) == 0;
}

bool AdvancedCheckExWithFacts(const char* file, const char* params, unsigned char scanner_id,
                              const char* md5_hex, const void* content, size_t content_size,
                              const KxFileFacts* facts) {
  (void)md5_hex;
  (void)content;
  (void)content_size;
  (void)facts;
  return AdvancedCheckEx(file, params, scanner_id);
}
