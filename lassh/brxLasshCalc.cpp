#include "lassh/brxLasshCalc.h"

#include <array>
#include <type_traits>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "platform/str_to_int.h"

namespace kx::lassh {
namespace {

// ---- Field normalisations. Each one is applied exactly where a kind's
// composition names it; the codes in existing databases depend on every
// quirk below, so none of them may be "improved".

// ASCII letters only; every other byte stays.
std::string Up(std::string_view text) { return digests::AsciiUpper(text); }

// Drops leading and trailing bytes of code 32 or less (blanks and controls).
std::string_view Trim(std::string_view text) {
  auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Removes every "&" and "+", then every CR LF pair in one left-to-right pass
// (a lone CR or LF stays, and a pair formed only by the removal of another
// pair is not removed again).
std::string Strip(std::string_view text) {
  std::string without_signs;
  without_signs.reserve(text.size());
  for (const char c : text) {
    if (c != '&' && c != '+') without_signs += c;
  }
  std::string out;
  out.reserve(without_signs.size());
  for (size_t i = 0; i < without_signs.size(); ++i) {
    if (without_signs[i] == '\r' && i + 1 < without_signs.size() && without_signs[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += without_signs[i];
  }
  return out;
}

// "...\PE_<anything>_<rest>" becomes "...\<rest>": the key of a downloaded
// package names its version after "PE_", which must not change the code.
// Without a further "_", only "PE_" goes. Case-sensitive.
std::string Collapse(std::string_view text) {
  const size_t at = text.find("\\PE_");
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at + 1));  // up to and including the backslash
  const std::string_view after = text.substr(at + 4);
  const size_t underscore = after.find('_');
  out.append(underscore == std::string_view::npos ? after : after.substr(underscore + 1));
  return out;
}

// Replaces a braced GUID by a fixed mask, so that providers installed under
// fresh GUIDs get one code. With a and b the 1-based positions of the first
// "{" and the first "}" (0 when absent), the 36 characters between them are
// masked when b - a = 37. As the producer of the databases computes it, a
// text without "{" whose first "}" is its 37th character has its first 36
// characters masked.
std::string Mask(std::string_view text) {
  constexpr std::string_view kMask = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
  const size_t open = text.find('{');
  const size_t close = text.find('}');
  const size_t a = open == std::string_view::npos ? 0 : open + 1;
  const size_t b = close == std::string_view::npos ? 0 : close + 1;
  std::string out(text);
  if (b > a && b - a == kMask.size() + 1) out.replace(a, kMask.size(), kMask);
  return out;
}

// The part after the last "\" or ":"; the whole text when it has neither.
std::string_view Name(std::string_view text) {
  const size_t at = text.find_last_of("\\:");
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

std::string Dec(int64_t filesize) { return std::to_string(filesize); }

// "Filesize" as clients send it: a 32-bit integer, 0 when it does not convert.
int64_t FileSizeField(const platform::NameValueList& fields) {
  return platform::StrToIntDef(fields.Value("Filesize"), 0);
}

std::string CodeOf(std::string_view composed) {
  return digests::AsciiUpper(digests::DigestToHex(digests::DigestStringMD5(composed)));
}

// Concatenates the pieces of a composed text.
std::string Join(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto piece : pieces) out.append(piece);
  return out;
}

// ---- The kind table, in ordinal order.

constexpr std::string_view kDpfFields[] = {"GUID",         "RegistryKey", "Filename", "CaptionDPF",
                                           "CaptionCLSID", "Filesize",    "MD5"};
constexpr std::string_view kBhoFields[] = {"GUID",         "RegistryKey", "Filename", "CaptionBHO",
                                           "CaptionCLSID", "Filesize",    "MD5"};
constexpr std::string_view kLspFields[] = {"Description", "GUID", "Filename", "Filesize", "MD5"};
constexpr std::string_view kTaskFields[] = {"JobFile", "Parameters", "ExecDir", "Filename",
                                            "Comment", "Filesize",   "MD5"};
constexpr std::string_view kServiceFields[] = {
    "RegistryKey", "DisplayName", "Description", "ObjectName", "Filename", "Filesize", "MD5"};
constexpr std::string_view kStartupFields[] = {"Value", "Location", "CommandLine", "Filesize",
                                               "MD5"};

struct KindEntry {
  LasshKind kind;
  std::string_view name;
  TLASSHCalculate calculate;
  std::span<const std::string_view> fields;
};

constexpr KindEntry kKinds[] = {
    {LasshKind::kNone, "", nullptr, {}},
    {LasshKind::kDpf, "dpf", &TLASSHCodeStorageDB::Calculate, kDpfFields},
    {LasshKind::kBho, "bho", &TLASSHIEPlugin::Calculate, kBhoFields},
    {LasshKind::kLsp, "lsp", &TLASSHLayeredServiceProvider::Calculate, kLspFields},
    {LasshKind::kTask, "task", &TLASSHScheduledTask::Calculate, kTaskFields},
    {LasshKind::kService, "service", &TLASSHSystemService::Calculate, kServiceFields},
    {LasshKind::kStartup, "startup", &TLASSHRegistryStartup::Calculate, kStartupFields},
};

const KindEntry& EntryOf(LasshKind kind) {
  const auto index = static_cast<size_t>(kind);
  return index < std::size(kKinds) ? kKinds[index] : kKinds[0];
}

static_assert(std::is_base_of_v<TLASSH, TLASSHCodeStorageDB> &&
              std::is_base_of_v<TLASSH, TLASSHIEPlugin> &&
              std::is_base_of_v<TLASSH, TLASSHLayeredServiceProvider> &&
              std::is_base_of_v<TLASSH, TLASSHScheduledTask> &&
              std::is_base_of_v<TLASSH, TLASSHSystemService> &&
              std::is_base_of_v<TLASSH, TLASSHRegistryStartup>);

}  // namespace

std::string_view LasshKindName(LasshKind kind) { return EntryOf(kind).name; }

LasshKind LasshKindFromName(std::string_view name) {
  for (const KindEntry& entry : kKinds) {
    if (entry.name == name) return entry.kind;
  }
  return LasshKind::kNone;
}

std::span<const std::string_view> LasshFieldNames(LasshKind kind) { return EntryOf(kind).fields; }

TLASSHCalculate LasshCalculator(LasshKind kind) { return EntryOf(kind).calculate; }

std::string CalculateLasshCode(std::string_view kind_name, const platform::NameValueList& fields) {
  const TLASSHCalculate calculate = LasshCalculator(LasshKindFromName(kind_name));
  return calculate == nullptr ? std::string() : calculate(fields);
}

// ---- The calculators. The GUID and the captions of "dpf" and "bho" keep
// their letter case, only "startup" trims, and "dpf" puts the hive name in
// front of its key without a separator: all as the databases were built.

std::string TLASSHCodeStorageDB::Calculate(const platform::NameValueList& fields) {
  return CalculateFromFields(fields.Value("GUID"), fields.Value("RegistryKey"),
                             fields.Value("Filename"), fields.Value("CaptionDPF"),
                             fields.Value("CaptionCLSID"), FileSizeField(fields),
                             fields.Value("MD5"));
}

std::string TLASSHCodeStorageDB::CalculateFromFields(std::string_view guid,
                                                     std::string_view registry_key,
                                                     std::string_view filename,
                                                     std::string_view caption_dpf,
                                                     std::string_view caption_clsid,
                                                     int64_t filesize, std::string_view md5) {
  return CodeOf(
      Join({guid, "G", "HKEY_LOCAL_MACHINE", Up(Collapse(registry_key)), "B", Up(filename), "L",
            Strip(caption_dpf), "Y", Strip(caption_clsid), "Q", Dec(filesize), "O", Up(md5)}));
}

std::string TLASSHIEPlugin::Calculate(const platform::NameValueList& fields) {
  return CalculateFromFields(fields.Value("GUID"), fields.Value("RegistryKey"),
                             fields.Value("Filename"), fields.Value("CaptionBHO"),
                             fields.Value("CaptionCLSID"), FileSizeField(fields),
                             fields.Value("MD5"));
}

std::string TLASSHIEPlugin::CalculateFromFields(std::string_view guid,
                                                std::string_view registry_key,
                                                std::string_view filename,
                                                std::string_view caption_bho,
                                                std::string_view caption_clsid, int64_t filesize,
                                                std::string_view md5) {
  return CodeOf(Join({guid, "G", Up(registry_key), "B", Up(filename), "L", Strip(caption_bho), "Y",
                      Strip(caption_clsid), "Q", Dec(filesize), "O", Up(md5)}));
}

std::string TLASSHLayeredServiceProvider::Calculate(const platform::NameValueList& fields) {
  return CalculateFromFields(fields.Value("Description"), fields.Value("GUID"),
                             fields.Value("Filename"), FileSizeField(fields), fields.Value("MD5"));
}

std::string TLASSHLayeredServiceProvider::CalculateFromFields(std::string_view description,
                                                              std::string_view guid,
                                                              std::string_view filename,
                                                              int64_t filesize,
                                                              std::string_view md5) {
  return CodeOf(Join(
      {Up(Mask(description)), "V", Up(guid), "I", Up(filename), "N", Dec(filesize), "K", Up(md5)}));
}

std::string TLASSHScheduledTask::Calculate(const platform::NameValueList& fields) {
  return CalculateFromFields(fields.Value("JobFile"), fields.Value("Parameters"),
                             fields.Value("ExecDir"), fields.Value("Filename"),
                             fields.Value("Comment"), FileSizeField(fields), fields.Value("MD5"));
}

std::string TLASSHScheduledTask::CalculateFromFields(
    std::string_view job_file, std::string_view parameters, std::string_view exec_dir,
    std::string_view filename, std::string_view comment, int64_t filesize, std::string_view md5) {
  return CodeOf(Join({Up(Name(job_file)), "J", Up(parameters), "P", Up(exec_dir), "X", Up(filename),
                      "U", Up(comment), "I", Dec(filesize), "F", Up(md5)}));
}

std::string TLASSHSystemService::Calculate(const platform::NameValueList& fields) {
  return CalculateFromFields(fields.Value("RegistryKey"), fields.Value("DisplayName"),
                             fields.Value("Description"), fields.Value("ObjectName"),
                             fields.Value("Filename"), FileSizeField(fields), fields.Value("MD5"));
}

std::string TLASSHSystemService::CalculateFromFields(std::string_view registry_key,
                                                     std::string_view display_name,
                                                     std::string_view description,
                                                     std::string_view object_name,
                                                     std::string_view filename, int64_t filesize,
                                                     std::string_view md5) {
  return CodeOf(Join({Up(registry_key), "O", Up(Strip(display_name)), "X", Up(Strip(description)),
                      "R", Up(object_name), "H", Up(filename), "L", Dec(filesize), "U", Up(md5)}));
}

std::string TLASSHRegistryStartup::Calculate(const platform::NameValueList& fields) {
  return CalculateFromFields(fields.Value("Value"), fields.Value("Location"),
                             fields.Value("CommandLine"), FileSizeField(fields),
                             fields.Value("MD5"));
}

std::string TLASSHRegistryStartup::CalculateFromFields(std::string_view value,
                                                       std::string_view location,
                                                       std::string_view command_line,
                                                       int64_t filesize, std::string_view md5) {
  return CodeOf(Join({Up(Trim(value)), "Y", Up(Trim(location)), "W", Up(Trim(command_line)), "L",
                      Dec(filesize), "H", Up(Trim(md5))}));
}

}  // namespace kx::lassh
