// LASSH codes: the identity of one autostart item of a Windows machine.
//
// A code is the MD5 digest, as 32 upper-case hexadecimal digits, of a text
// composed from the item's fields in a fixed order with one separator letter
// between them and a fixed normalisation per field. There are six kinds of
// item, each with its calculator class below; clients name the kind by its
// kind name ("dpf", "bho", "lsp", "task", "service", "startup") and hand the
// fields over as name=value lines.
//
//   platform::NameValueList fields({"Value=Updater", "CommandLine=C:\\u.exe"});
//   std::string code = CalculateLasshCode("startup", fields);  // 32 digits
//
// Calculators are never instantiated: every class offers static Calculate
// (fields by name) and CalculateFromFields (fields as arguments). Nothing
// here throws or keeps state; every function may be called from any thread.
#ifndef KX_LASSH_BRXLASSHCALC_H_
#define KX_LASSH_BRXLASSHCALC_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/name_value_list.h"

namespace kx::lassh {

// The item kinds in table order; kNone stands for no kind (empty code).
enum class LasshKind { kNone, kDpf, kBho, kLsp, kTask, kService, kStartup };

// The kind name a client sends ("" for kNone).
std::string_view LasshKindName(LasshKind kind);

// The kind whose name equals `name` exactly (case-sensitive); kNone for the
// empty text and for every name that is not a kind name.
LasshKind LasshKindFromName(std::string_view name);

// The field names a kind reads, in the order they enter the code; empty for
// kNone.
std::span<const std::string_view> LasshFieldNames(LasshKind kind);

// The root of the calculator kinds. It cannot be instantiated, and neither
// can its subclasses; LasshCalculator() stands in for a reference to one.
class TLASSH {
 public:
  TLASSH() = delete;
};

// A calculator's Calculate, as the kind table holds it.
using TLASSHCalculate = std::string (*)(const platform::NameValueList& fields);

// The Calculate of a kind's class; nullptr for kNone.
TLASSHCalculate LasshCalculator(LasshKind kind);

// Downloaded-code entry of the code store database ("dpf").
class TLASSHCodeStorageDB final : public TLASSH {
 public:
  static std::string Calculate(const platform::NameValueList& fields);
  static std::string CalculateFromFields(std::string_view guid, std::string_view registry_key,
                                         std::string_view filename, std::string_view caption_dpf,
                                         std::string_view caption_clsid, int64_t filesize,
                                         std::string_view md5);
};

// Browser plug-in ("bho").
class TLASSHIEPlugin final : public TLASSH {
 public:
  static std::string Calculate(const platform::NameValueList& fields);
  static std::string CalculateFromFields(std::string_view guid, std::string_view registry_key,
                                         std::string_view filename, std::string_view caption_bho,
                                         std::string_view caption_clsid, int64_t filesize,
                                         std::string_view md5);
};

// Layered service provider ("lsp").
class TLASSHLayeredServiceProvider final : public TLASSH {
 public:
  static std::string Calculate(const platform::NameValueList& fields);
  static std::string CalculateFromFields(std::string_view description, std::string_view guid,
                                         std::string_view filename, int64_t filesize,
                                         std::string_view md5);
};

// Scheduled task ("task").
class TLASSHScheduledTask final : public TLASSH {
 public:
  static std::string Calculate(const platform::NameValueList& fields);
  static std::string CalculateFromFields(std::string_view job_file, std::string_view parameters,
                                         std::string_view exec_dir, std::string_view filename,
                                         std::string_view comment, int64_t filesize,
                                         std::string_view md5);
};

// System service ("service").
class TLASSHSystemService final : public TLASSH {
 public:
  static std::string Calculate(const platform::NameValueList& fields);
  static std::string CalculateFromFields(std::string_view registry_key,
                                         std::string_view display_name,
                                         std::string_view description, std::string_view object_name,
                                         std::string_view filename, int64_t filesize,
                                         std::string_view md5);
};

// Registry startup entry ("startup").
class TLASSHRegistryStartup final : public TLASSH {
 public:
  static std::string Calculate(const platform::NameValueList& fields);
  static std::string CalculateFromFields(std::string_view value, std::string_view location,
                                         std::string_view command_line, int64_t filesize,
                                         std::string_view md5);
};

// The code of an item of the kind named `kind_name`: 32 upper-case
// hexadecimal digits, or "" when the name is empty or no kind name.
// Missing fields read as empty, a missing or malformed "Filesize" as 0.
std::string CalculateLasshCode(std::string_view kind_name, const platform::NameValueList& fields);

}  // namespace kx::lassh

#endif  // KX_LASSH_BRXLASSHCALC_H_
