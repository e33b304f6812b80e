/*
 * Judges the parameters that look inside an executable: signature, header fields, exports, version
 * information and signer, and passes section and resource kinds on to their own functions.
 * EvaluateExecutable loads the content first and then, except for the certificate and signature
 * tests, insists on a parsed PE file. Values that do not parse are answered with Malformed, while
 * Fails and Test speak about the file.
 */
#include "advcheck/list_check.h"

#include <algorithm>
#include <string>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "digests/hex.h"

namespace kx::advcheck {

Verdict ListCheck::EvaluateExecutable(const Param& p) {
  // Everything below reads the file's content; most need an executable.
  std::string why;
  const FileContent* content = Content(&why);
  if (content == nullptr) return Fails(why);

  // These four are settled before the PE check because absence is a proper answer for a file that
  // is no executable. A text file tested with kCertMissing and 1 has present false and
  // wants_present false; they agree, the flag is true, and the test holds. With 0 it fails.
  if (p.kind == Kind::kCertExists || p.kind == Kind::kCertMissing || p.kind == Kind::kAuthExists ||
      p.kind == Kind::kAuthMissing) {
    const auto flag = ParseFlag(p.value);
    if (!flag) return Malformed("0 or 1");
    const PeFile* pe = content->Pe();
    const bool present = (p.kind == Kind::kCertExists || p.kind == Kind::kCertMissing)
                             ? pe != nullptr && pe->has_certificate_table()
                             : content->Signer().has_value();
    const bool wants_present = p.kind == Kind::kCertExists || p.kind == Kind::kAuthExists;
    return Test((present == wants_present) == *flag,
                present ? "a signature is present" : "no signature");
  }

  const PeFile* pe = content->Pe();
  if (pe == nullptr) return Fails("not an executable");

  switch (p.kind) {
    case Kind::kEpHex: {
      const auto [offset_text, pattern] = SplitFirst(p.value, '|');
      const auto offset = ParseDecimal(offset_text);
      if (!offset || !pattern || pattern->empty() || pattern->size() % 2 != 0) {
        return Malformed("OFFSET|HEX with ?? for any byte");
      }
      const auto entry = pe->AddressToOffset(pe->entry_point());
      if (!entry) return Fails("the entry point lies outside the file");
      const std::string_view bytes = content->bytes();
      const uint64_t count = pattern->size() / 2;
      // Each subtraction is guarded by the comparison before it, so the unsigned values cannot
      // wrap. With 1000 bytes, an entry at 990 and offset 4, 6 bytes remain: a pattern of 6 pairs
      // passes on and one of 7 fails.
      if (*offset > bytes.size() || *entry > bytes.size() - *offset ||
          count > bytes.size() - *entry - *offset) {
        return Fails("the bytes lie beyond the end of the file");
      }
      const uint64_t start = *entry + *offset;
      for (uint64_t i = 0; i < count; ++i) {
        const std::string_view pair = pattern->substr(2 * i, 2);
        if (pair == "??") continue;
        if (!digests::IsHexDigit(pair[0]) || !digests::IsHexDigit(pair[1])) {
          return Malformed("OFFSET|HEX with ?? for any byte");
        }
        // Without the cast a byte such as FF would be negative where char is signed and would not
        // equal the decoded pair.
        if (static_cast<uint8_t>(bytes[start + i]) != digests::HexPairToByte(pair)) {
          return Fails("bytes at the entry point differ");
        }
      }
      return Holds();
    }

    case Kind::kPeChecksum:
    case Kind::kPeEntryPoint:
    case Kind::kPeTimestamp: {
      const auto wanted = ParseHex32(p.value);
      if (!wanted) return Malformed("8 hexadecimal digits");
      const uint32_t actual = p.kind == Kind::kPeChecksum     ? pe->checksum()
                              : p.kind == Kind::kPeEntryPoint ? pe->entry_point()
                                                              : pe->timestamp();
      return Test(actual == *wanted, "header field is " + digests::Int32ToHex(actual));
    }
    case Kind::kPeLinkerVersion: {
      const auto [major, minor] = SplitFirst(p.value, '.');
      const auto major_number = ParseDecimal(major);
      const auto minor_number = minor ? ParseDecimal(*minor) : std::nullopt;
      if (!major_number || !minor_number) return Malformed("MAJOR.MINOR");
      return Test(*major_number == pe->linker_major() && *minor_number == pe->linker_minor(),
                  "linker version is " + std::to_string(pe->linker_major()) + "." +
                      std::to_string(pe->linker_minor()));
    }
    // In the PE format data directory 1 describes the imports and directory 0 the exports.
    case Kind::kPeImportDirSize:
      return CompareCount(pe->directory(1).second, Relation::kEqual, p.value,
                          "import directory size");
    case Kind::kPeExportDirSize:
      return CompareCount(pe->directory(0).second, Relation::kEqual, p.value,
                          "export directory size");

    case Kind::kExportsMd5: {
      if (!pe->has_exports()) return Fails("no export table");
      digests::Md5 md5;
      for (const std::string& name : pe->export_names()) {
        // The extra byte is the terminating zero that c_str() guarantees. It makes name boundaries
        // count, so "ab", "c" and "a", "bc" give different digests.
        md5.Update(std::string_view(name.c_str(), name.size() + 1));
      }
      return Digest(md5.Finish(), p.value, "MD5 of the exported names");
    }
    case Kind::kExportExists: {
      if (p.value.empty()) return Malformed("a function name");
      const auto& names = pe->export_names();
      return Test(std::find(names.begin(), names.end(), p.value) != names.end(), "no such export");
    }
    // PE functions can be exported by ordinal without a name, so this count may exceed the number
    // of names kExportExists searches.
    case Kind::kExportCountEq:
      return CompareCount(pe->export_function_count(), Relation::kEqual, p.value, "exports");
    case Kind::kExportCountMin:
      return CompareCount(pe->export_function_count(), Relation::kAtLeast, p.value, "exports");
    case Kind::kExportCountMax:
      return CompareCount(pe->export_function_count(), Relation::kAtMost, p.value, "exports");

    case Kind::kVersionMissing: {
      const auto flag = ParseFlag(p.value);
      if (!flag) return Malformed("0 or 1");
      const bool missing = !pe->version().has_value();
      return Test(missing == *flag, missing ? "no version information" : "has version information");
    }
    case Kind::kVersionMd5:
    case Kind::kVerPart1Md5:
    case Kind::kVerPart2Md5: {
      const auto& version = pe->version();
      std::optional<std::string_view> data;
      if (version) {
        data = p.kind == Kind::kVersionMd5    ? version->whole
               : p.kind == Kind::kVerPart1Md5 ? version->fixed
                                              : version->rest;
        // An empty fixed or remaining part counts as absent, while an empty whole block is still
        // handed on as data.
        if (data->empty() && p.kind != Kind::kVersionMd5) data.reset();
      }
      return DataDigest(data, p.value, "MD5 of the version information");
    }
    case Kind::kVersionField:
    case Kind::kVersionFieldNot: {
      const auto [field, data] = SplitFirst(p.value, '|');
      if (field.empty() || !data) return Malformed("FIELD|DATA");
      bool holds = false;
      if (const auto& version = pe->version()) {
        const std::string wanted = digests::AsciiUpper(field);
        // The loop goes on past a field of the right name whose value does not match, as a later
        // one of that name may. Without version information holds stays false, which satisfies
        // kVersionFieldNot.
        for (const auto& [name, value] : version->strings) {
          if (digests::AsciiUpper(name) == wanted && MatchText(value, *data)) {
            holds = true;
            break;
          }
        }
      }
      const bool wants = p.kind == Kind::kVersionField;
      return Test(holds == wants, holds ? "the field holds the data" : "no field holds the data");
    }

    case Kind::kAuthX509:
      return EvaluateSigner(p, *content);

    default:
      break;
  }
  // This relies on the order of the Kind enum: the section kinds must stay contiguous between
  // these two. A kind outside the range that has no case above ends up in EvaluateResources.
  if (p.kind >= Kind::kSectionsMd5 && p.kind <= Kind::kSectionCharacteristics) {
    return EvaluateSections(p, *pe);
  }
  return EvaluateResources(p, *pe);
}

// Splits at the first colon, so the data may contain further colons. One matching value of the
// field is enough, and a file without a signer fails whatever the pattern.
Verdict ListCheck::EvaluateSigner(const Param& p, const FileContent& content) {
  const auto [field, data] = SplitFirst(p.value, ':');
  if (field.empty() || !data) return Malformed("FIELD:DATA");
  const auto& signer = content.Signer();
  if (!signer) return Fails("no readable signature");
  const std::string_view pattern = *data;
  return Test(signer->AnyValue(
                  field, [pattern](const std::string& value) { return MatchText(value, pattern); }),
              "the signer's field differs");
}

}  // namespace kx::advcheck
