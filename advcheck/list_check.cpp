/*
 * Answers whether one parameter holds for one file. Evaluate settles the kinds that are skipped or
 * unsupported, then EvaluateOrThrow hands the rest to a family chosen by Kind. A malformed regular
 * expression met in a family unwinds to Evaluate and becomes a failed verdict with the exception's
 * text. Families share the file content kept in content_, and the helpers below give them one way
 * to compare digests, versions, counts and paths.
 */
#include "advcheck/list_check.h"

#include <string>
#include <vector>

#include "matching/regex.h"
#include "matching/utStringCompare.h"

namespace kx::advcheck {
namespace {

// -1, 0 or 1 comparing `version` with `bound` over the bound's parts only.
int CompareVersionPrefix(const std::vector<uint64_t>& version, const std::vector<uint64_t>& bound) {
  // A part the version lacks counts as 0, and parts beyond the bound are not looked at: 10.0.19045
  // against 10.0 gives 0, 6 against 6.1 gives -1.
  for (size_t i = 0; i < bound.size(); ++i) {
    const uint64_t part = i < version.size() ? version[i] : 0;
    if (part != bound[i]) return part < bound[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

Verdict ListCheck::Evaluate(const Param& p) {
  switch (SupportOfKind(p.kind)) {
    case rules::ParameterSupport::kSkipped:
      return HoldsSkipped(p.kind == Kind::kMessage
                              ? "message: " + std::string(p.value)
                              : "skipped: acts when a client walks rule lines or removes "
                                "results");
    case rules::ParameterSupport::kUnsupported:
      return Fails("not supported by this library");
    default:
      break;
  }
  try {
    return EvaluateOrThrow(p);
  } catch (const matching::RegexError& e) {
    return Fails(e.what());
  }
}

Verdict ListCheck::EvaluateOrThrow(const Param& p) {
  // kEpHex is listed with the searches but reads the executable's entry
  // point; the other families are ranges of Kind.
  if (p.kind == Kind::kEpHex) return EvaluateExecutable(p);
  if (p.kind == Kind::kIni) return EvaluateIni(p);
  if (KindIn(p.kind, Kind::kFileName, Kind::kAttribs)) return EvaluateAttributes(p);
  if (KindIn(p.kind, Kind::kMd5, Kind::kCrc32)) return EvaluateHashes(p);
  if (KindIn(p.kind, Kind::kAreaBegin, Kind::kFileType)) return EvaluateMatching(p);
  if (KindIn(p.kind, Kind::kIgnore, Kind::kMessage)) return EvaluateFlow(p);
  // The ranges above rest on the order of the enumerators in Kind, and a kind that falls in none
  // of them ends here, so a new one has to be placed within its family's range.
  return EvaluateExecutable(p);
}

const FileContent* ListCheck::Content(std::string* why) {
  // Loaded on first need and then kept in content_, which owns what the returned pointer refers
  // to. A failure is not remembered: the next call asks file_ again.
  if (!content_) content_ = file_.Content();
  if (!content_) {
    *why = !file_.is_regular()         ? "not a regular file"
           : file_.content_too_large() ? "file too large to read whole"
                                       : "file cannot be read";
  }
  return content_.get();
}

Verdict ListCheck::Digest(std::optional<digests::Md5Digest> actual, std::string_view wanted_text,
                          std::string_view what) {
  // The wanted text is checked first, so a malformed value is reported as such even when the data
  // cannot be read either.
  const auto wanted = digests::Md5FromHex(wanted_text);
  if (!wanted) return Malformed("32 hexadecimal digits");
  if (!actual) return Fails(std::string(what) + " cannot be read");
  return Test(*actual == *wanted, std::string(what) + " differs");
}

Verdict ListCheck::DataDigest(std::optional<std::string_view> data, std::string_view wanted_text,
                              std::string_view what) {
  return Digest(data ? std::optional(digests::DigestStringMD5(*data)) : std::nullopt, wanted_text,
                what);
}

Verdict VersionInRange(std::string_view machine, std::string_view range, std::string_view what) {
  const auto version = ParseVersion(machine);
  if (!version) return Fails("the machine's " + std::string(what) + " is not a version");
  const auto [low_text, high_text] = SplitFirst(range, '-');
  std::optional<std::vector<uint64_t>> low;
  std::optional<std::vector<uint64_t>> high;
  if (!low_text.empty() && !(low = ParseVersion(low_text))) return Malformed("V or V-V");
  if (!high_text) {
    if (!low) return Malformed("V or V-V");
    // Without a dash the one version is both ends: 6.1 becomes 6.1 to 6.1, which the prefix
    // comparison widens to 6.1.7601 and the like.
    high = low;
  } else if (!high_text->empty() && !(high = ParseVersion(*high_text))) {
    return Malformed("V or V-V");
  }
  // A lone dash leaves both ends open and is refused.
  if (!low && !high) return Malformed("V or V-V");
  // Both ends are inclusive and compare by prefix: 6.1-6.3 takes in 6.3.9600, because its third
  // part is not compared.
  const bool holds = (!low || CompareVersionPrefix(*version, *low) >= 0) &&
                     (!high || CompareVersionPrefix(*version, *high) <= 0);
  return Test(holds, std::string(what) + " " + std::string(machine) + " is outside the range");
}

Verdict CompareCount(uint64_t actual, Relation relation, std::string_view value,
                     std::string_view what) {
  const auto wanted = ParseDecimal(value);
  if (!wanted) return Malformed("a decimal number");
  return Test(Compare(actual, relation, *wanted),
              std::string(what) + " is " + std::to_string(actual));
}

// Compare-rule matching as the rest of the rule language does it:
// wildcards by default, prefixes allowed, ASCII case ignored. A bad regular
// expression throws matching::RegexError.
bool MatchText(std::string_view text, std::string_view pattern) {
  return matching::MatchesPattern(text, pattern, true, matching::CompareKind::kWildcard);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);  // "/"
  // The separating slash is dropped: /a/b gives /a.
  return path.substr(0, slash);
}

}  // namespace kx::advcheck
