/* The contract between the file checker and the check library.
 *
 * The library (advcheck.so beside the service) exports these C functions,
 * each optional: six check entry points (AdvancedCheck, AdvancedCheckEx and
 * its three forms below, and the versioned AdvancedCheckRequest, which a new
 * library gives in place of all of them), the configuration, the cancel and
 * the two questions about parameter names. The checks answer whether the
 * file satisfies every parameter of the list: true
 * means the file is detected by the rule the list belongs to. The list is
 * the rule's advanced parameters without the size entries that held,
 * written as comma text (commas separate; entries holding a comma, a double
 * quote or a character of code 32 or less stand in double quotes with inner
 * quotes doubled). The file is a host path. Nothing is thrown across this
 * boundary; the strings belong to the caller and are valid during the call.
 *
 * Either entry point may be missing; the checker prefers AdvancedCheckEx
 * (and AdvancedCheckRequest, below, over all of them).
 *
 * AdvancedCheckExWithMd5, also optional, is AdvancedCheckEx with the MD5 of
 * the whole file already known to the caller (32 hexadecimal digits, either
 * case), computed from the file as it is at the call: the library may use it
 * instead of reading the file for it, and answers exactly as AdvancedCheckEx
 * would for the file the digest was read from (a list that needs nothing but
 * the digest may be answered without a look at the disk). The checker calls
 * it in place of AdvancedCheckEx when the library has both and the digest is
 * at hand; a malformed digest is ignored.
 *
 * AdvancedCheckExWithContent, also optional, is AdvancedCheckExWithMd5
 * with the whole content of the file as well: `content_size` bytes at
 * `content`, the bytes the digest was computed from. The library may read
 * them instead of the file, and answers exactly as AdvancedCheckExWithMd5
 * would for a file holding them; it keeps nothing it learns from them (the
 * file may have changed after the caller read it). When the file no longer
 * has that size, or `content` is null, it reads the file as usual. The
 * checker calls it in place of AdvancedCheckExWithMd5 when the library has
 * it and the bytes are at hand.
 *
 * AdvancedCheckExWithFacts, also optional, is AdvancedCheckExWithContent
 * for bytes whose metadata the caller knows as well, in `facts`: what a stat
 * of the file would tell, for the version the bytes are of (`size` equal to
 * `content_size`). The library then looks at nothing by `file`, which need
 * not name a file at all: it is the path that the name, folder and path
 * parameters test. KX_FACTS_IN_NO_FOLDER in `flags`: the bytes lie in no
 * folder (the service passes an archive's member so, under the archive's
 * path followed by "/" and the member's path in it), and no other file lies
 * beside them. The service passes a file whose bytes it holds with the
 * facts of the read it took them from. `md5_hex` may be null. Without content of that size, or with
 * a null `facts`, it is AdvancedCheckExWithContent. The checker calls it in
 * place of AdvancedCheckExWithContent when the library has it and the
 * facts are at hand.
 *
 * AdvancedCheckConfigure, also optional, is called once after loading with
 * the path of the service's settings file; the library reads what it needs
 * from it (section [machine]: winver, iever, build). It answers false when
 * the file cannot be read or a value is malformed, and keeps its defaults.
 *
 * The check entry points may be called from several threads at once.
 *
 * AdvancedCheckCancel, also optional, is called by a service that shuts
 * down, from any thread, possibly while checks run: from then on, checks
 * under way and later ones answer false, at the latest when they read their
 * next piece of a file, so that none holds the shutdown up. There is no way
 * back. The checker treats every answer after it as no answer at all.
 *
 * AdvancedCheckParameterSupport, also optional, tells how the library
 * treats one parameter name (the text before "=", compared exactly):
 *   KX_PARAMETER_UNKNOWN      not a name it knows: a list that holds it
 *                             never matches;
 *   KX_PARAMETER_EVALUATED    tested against the file or the machine;
 *   KX_PARAMETER_SKIPPED      accepted and skipped: it holds for every file
 *                             (it acts elsewhere, when a client walks rule
 *                             lines or removes results, or only writes a
 *                             message);
 *   KX_PARAMETER_UNSUPPORTED  known but not evaluated by this library: a
 *                             list that holds it never matches.
 * The answer comes from the table the library's checks dispatch on, so it
 * is what a check does. Rule authors' tools read it; the service does not.
 * A null name is unknown; any other number is no answer (the library could
 * not tell). Any thread, any time.
 *
 * AdvancedCheckParameterScope, also optional, tells what the answer for a
 * parameter name (compared exactly) rests on:
 *   KX_SCOPE_FILE   the checked file alone (its bytes, size, times, mode and
 *                   path) and settings fixed while the library is loaded: a
 *                   file that has not changed gets the same answer again
 *                   (a name the library does not know is of this scope: it
 *                   fails every list);
 *   KX_SCOPE_WIDER  also the clock, other files or state that checks change.
 * Any other number, and a null name, is no answer. The service remembers a
 * file's clean answer only when every list it sent for the file held names
 * of file scope. Any thread, any time.
 *
 * AdvancedCheckRequest, also optional, is the one entry point for libraries
 * from now on: everything the check entry points above take, in one
 * request whose first field is its own size in bytes and second its
 * version (KX_CHECK_REQUEST_VERSION). The library reads the fields that lie
 * wholly within `size` and takes the others as absent (null, 0), so that a
 * later caller may add fields at the end without a new version; a new
 * version is for a change of meaning. It answers KX_CHECK_MATCH or
 * KX_CHECK_NO_MATCH exactly as AdvancedCheckExWithFacts would for the
 * fields given, and KX_CHECK_BAD_REQUEST for a request it cannot read (null,
 * a size below KX_CHECK_REQUEST_MIN_SIZE, a version it does not know); the
 * checker then falls back to the entry points above. `cancel`, when given,
 * is the caller's own flag for its checks, read with atomic loads: once it
 * is not 0 the check answers KX_CHECK_NO_MATCH (at the latest when it
 * ends), as for AdvancedCheckCancel, for this caller alone. The checker
 * calls it in place of every check entry point above when the library has
 * it; a library keeps the others for older callers.
 */
#ifndef KX_RULES_ADVCHECK_ABI_H_
#define KX_RULES_ADVCHECK_ABI_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KX_ADVANCED_CHECK_SYMBOL "AdvancedCheck"
#define KX_ADVANCED_CHECK_EX_SYMBOL "AdvancedCheckEx"
#define KX_ADVANCED_CHECK_EX_WITH_MD5_SYMBOL "AdvancedCheckExWithMd5"
#define KX_ADVANCED_CHECK_EX_WITH_CONTENT_SYMBOL "AdvancedCheckExWithContent"
#define KX_ADVANCED_CHECK_EX_WITH_FACTS_SYMBOL "AdvancedCheckExWithFacts"
#define KX_ADVANCED_CHECK_CONFIGURE_SYMBOL "AdvancedCheckConfigure"
#define KX_ADVANCED_CHECK_CANCEL_SYMBOL "AdvancedCheckCancel"
#define KX_ADVANCED_CHECK_PARAMETER_SUPPORT_SYMBOL "AdvancedCheckParameterSupport"
#define KX_ADVANCED_CHECK_PARAMETER_SCOPE_SYMBOL "AdvancedCheckParameterScope"
#define KX_ADVANCED_CHECK_REQUEST_SYMBOL "AdvancedCheckRequest"

/* The answers of AdvancedCheckParameterSupport; never renumbered. */
#define KX_PARAMETER_UNKNOWN 0
#define KX_PARAMETER_EVALUATED 1
#define KX_PARAMETER_SKIPPED 2
#define KX_PARAMETER_UNSUPPORTED 3

/* The answers of AdvancedCheckParameterScope; never renumbered. */
#define KX_SCOPE_FILE 1
#define KX_SCOPE_WIDER 2

/* The flags of KxFileFacts; never renumbered. */
#define KX_FACTS_IN_NO_FOLDER 1u
/* A file's metadata as a stat gives it (see AdvancedCheckExWithFacts). */
typedef struct KxFileFacts {
  uint64_t size;
  uint32_t mode; /* st_mode */
  uint32_t flags;
  int64_t mtime_ns; /* since the epoch */
  int64_t ctime_ns;
  uint64_t device;
  uint64_t inode;
} KxFileFacts;
/* The request of AdvancedCheckRequest; fields are only ever added at the
 * end, and `size` tells how many the caller knows. */
#define KX_CHECK_REQUEST_VERSION 1u
typedef struct KxCheckRequest {
  uint32_t size;    /* sizeof(KxCheckRequest) as the caller was built with it */
  uint32_t version; /* KX_CHECK_REQUEST_VERSION */
  const char* file;
  const char* params;
  uint32_t scanner_id; /* 0, 1 or 2, as for AdvancedCheckEx */
  uint32_t flags;      /* none yet: 0 */
  /* From here on optional (null, 0 when absent or past `size`). */
  const char* md5_hex;
  const void* content;
  size_t content_size;
  const KxFileFacts* facts;
  const int* cancel;
} KxCheckRequest;
/* The fields every request has: size to flags. */
#define KX_CHECK_REQUEST_MIN_SIZE offsetof(KxCheckRequest, md5_hex)
/* The answers of AdvancedCheckRequest; never renumbered. */
#define KX_CHECK_NO_MATCH 0
#define KX_CHECK_MATCH 1
#define KX_CHECK_BAD_REQUEST (-1)

typedef bool (*AdvancedCheckFn)(const char* file, const char* params);
/* scanner_id: 0, 1 or 2; this service is scanner 2 (see the "ignore" parameter). */
typedef bool (*AdvancedCheckExFn)(const char* file, const char* params, unsigned char scanner_id);
typedef bool (*AdvancedCheckExWithMd5Fn)(const char* file, const char* params,
                                         unsigned char scanner_id, const char* md5_hex);
typedef bool (*AdvancedCheckExWithContentFn)(const char* file, const char* params,
                                             unsigned char scanner_id, const char* md5_hex,
                                             const void* content, size_t content_size);
typedef bool (*AdvancedCheckExWithFactsFn)(const char* file, const char* params,
                                           unsigned char scanner_id, const char* md5_hex,
                                           const void* content, size_t content_size,
                                           const KxFileFacts* facts);
typedef bool (*AdvancedCheckConfigureFn)(const char* settings_file);
typedef void (*AdvancedCheckCancelFn)(void);
typedef int (*AdvancedCheckParameterSupportFn)(const char* name);
typedef int (*AdvancedCheckParameterScopeFn)(const char* name);
typedef int (*AdvancedCheckRequestFn)(const KxCheckRequest* request);

/* The entry points themselves, declared here so that the library and the
 * test fixtures that define them are compiled against this contract: a
 * definition whose signature drifts from it fails to build. The checker
 * never calls these names directly; it resolves them with dlsym. */
bool AdvancedCheck(const char* file, const char* params);
bool AdvancedCheckEx(const char* file, const char* params, unsigned char scanner_id);
bool AdvancedCheckExWithMd5(const char* file, const char* params, unsigned char scanner_id,
                            const char* md5_hex);
bool AdvancedCheckExWithContent(const char* file, const char* params, unsigned char scanner_id,
                                const char* md5_hex, const void* content, size_t content_size);
bool AdvancedCheckExWithFacts(const char* file, const char* params, unsigned char scanner_id,
                              const char* md5_hex, const void* content, size_t content_size,
                              const KxFileFacts* facts);
bool AdvancedCheckConfigure(const char* settings_file);
void AdvancedCheckCancel(void);
int AdvancedCheckParameterSupport(const char* name);
int AdvancedCheckParameterScope(const char* name);
int AdvancedCheckRequest(const KxCheckRequest* request);

#ifdef __cplusplus
}
#endif

#endif /* KX_RULES_ADVCHECK_ABI_H_ */
