/* The contract between the file checker and the check library.
 *
 * The library (advcheck.so beside the service) exports these C functions.
 * Both answer whether the file satisfies every parameter of the list: true
 * means the file is detected by the rule the list belongs to. The list is
 * the rule's advanced parameters without the size entries that held,
 * written as comma text (commas separate; entries holding a comma, a double
 * quote or a character of code 32 or less stand in double quotes with inner
 * quotes doubled). The file is a host path. Nothing is thrown across this
 * boundary; the strings belong to the caller and are valid during the call.
 *
 * Either entry point may be missing; the checker prefers AdvancedCheckEx.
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
 */
#ifndef KX_RULES_ADVCHECK_ABI_H_
#define KX_RULES_ADVCHECK_ABI_H_

#ifdef __cplusplus
extern "C" {
#endif

#define KX_ADVANCED_CHECK_SYMBOL "AdvancedCheck"
#define KX_ADVANCED_CHECK_EX_SYMBOL "AdvancedCheckEx"
#define KX_ADVANCED_CHECK_EX_WITH_MD5_SYMBOL "AdvancedCheckExWithMd5"
#define KX_ADVANCED_CHECK_CONFIGURE_SYMBOL "AdvancedCheckConfigure"
#define KX_ADVANCED_CHECK_CANCEL_SYMBOL "AdvancedCheckCancel"

typedef bool (*AdvancedCheckFn)(const char* file, const char* params);
/* scanner_id: 0, 1 or 2; this service is scanner 2 (see the "ignore" parameter). */
typedef bool (*AdvancedCheckExFn)(const char* file, const char* params, unsigned char scanner_id);
typedef bool (*AdvancedCheckExWithMd5Fn)(const char* file, const char* params,
                                         unsigned char scanner_id, const char* md5_hex);
typedef bool (*AdvancedCheckConfigureFn)(const char* settings_file);
typedef void (*AdvancedCheckCancelFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* KX_RULES_ADVCHECK_ABI_H_ */
