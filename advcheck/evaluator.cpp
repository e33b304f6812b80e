#include "advcheck/evaluator.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "advcheck/list_check.h"
#include "advcheck/parameter_kinds.h"
#include "advcheck/value_readers.h"
#include "matching/regex.h"
#include "matching/utStringCompare.h"
#include "platform/error.h"
#include "rules/comma_text.h"

namespace kx::advcheck {

using digests::Md5Digest;

std::optional<std::string_view> ListCheck::Area(const FileContent& content, std::string* why) {
  std::string_view base = content.bytes();
  if (area_.base != SearchArea::Base::kFile) {
    const PeFile* pe = content.Pe();
    if (pe == nullptr) {
      *why = "the search area names a part of an executable; this is none";
      return std::nullopt;
    }
    std::optional<std::string_view> data;
    if (area_.base == SearchArea::Base::kSectionName) {
      if (const PeSection* section = pe->FindSection(area_.section_name)) {
        data = pe->SectionData(*section);
      }
    } else if (area_.base == SearchArea::Base::kSectionIndex) {
      if (area_.section_index < pe->sections().size()) {
        data = pe->SectionData(pe->sections()[area_.section_index]);
      }
    } else {
      const auto [type, name] = SplitFirst(area_.resource, '|');
      if (name) {
        if (const PeResource* resource =
                pe->FindResource(ReadResourceId(type, true), ReadResourceId(*name, false))) {
          data = resource->data;
        }
      }
    }
    if (!data) {
      *why = "the search area's section or resource is absent";
      return std::nullopt;
    }
    base = *data;
  }
  const uint64_t begin = area_.begin.value_or(0);
  const uint64_t end = std::min<uint64_t>(area_.end.value_or(base.size()), base.size());
  if (begin >= end) {
    *why = "the search area is empty";
    return std::nullopt;
  }
  return base.substr(begin, end - begin);
}

Verdict ListCheck::Search(const Param& p) {
  std::string why;
  // Text and bytes in the file itself are searched by the file's facts,
  // which read a large file piece by piece instead of whole; the same
  // verdicts, in the same order of failures, as the search of the content.
  if (area_.base == SearchArea::Base::kFile && p.kind != Kind::kGrepText && !content_) {
    if (!file_.is_regular()) return Fails("not a regular file");
    if (file_.content_too_large()) return Fails("file too large to read whole");
    if (!file_.CanRead()) return Fails("file cannot be read");
    const uint64_t size = file_.key().size;
    const uint64_t begin = area_.begin.value_or(0);
    const uint64_t end = std::min<uint64_t>(area_.end.value_or(size), size);
    if (begin >= end) return Fails("the search area is empty");
    std::optional<std::string> bytes;
    if (p.kind == Kind::kFindText) {
      if (p.value.empty()) return Malformed("a text");
      bytes = p.value;
    } else {
      bytes = ParseHexBytes(p.value);
      if (!bytes) return Malformed("pairs of hexadecimal digits");
    }
    if (bytes->empty()) return Test(true, "");  // as the search of the content: found
    const std::optional<bool> found = file_.Contains(*bytes, begin, end);
    if (!found) return Fails("file cannot be read");
    return Test(*found, p.kind == Kind::kFindText ? "text not found" : "bytes not found");
  }
  const FileContent* content = Content(&why);
  if (content == nullptr) return Fails(why);
  const auto area = Area(*content, &why);
  if (!area) return Fails(why);
  switch (p.kind) {
    case Kind::kFindText:
      if (p.value.empty()) return Malformed("a text");
      return Test(matching::BoyerMooreContains(*area, p.value, false), "text not found");
    case Kind::kFindBinary: {
      const auto bytes = ParseHexBytes(p.value);
      if (!bytes) return Malformed("pairs of hexadecimal digits");
      return Test(matching::BoyerMooreContains(*area, *bytes, false), "bytes not found");
    }
    default:
      if (p.value.empty()) return Malformed("a regular expression");
      return Test(matching::RegexSearch(p.value, *area, false), "expression not found");
  }
}

MachineVersions ReadMachineVersions(const platform::Settings& settings) {
  MachineVersions versions;
  auto version = [&](std::string_view key, std::string& out) {
    if (const auto value = settings.Get(kMachineSection, key)) {
      if (!ParseVersion(*value)) {
        throw SettingsError(settings.source() + ": [machine] " + std::string(key) +
                            " must be a dotted version such as 6.1, not \"" + *value + "\"");
      }
      out = *value;
    }
  };
  version(kWinverKey, versions.winver);
  version(kIeverKey, versions.iever);
  if (settings.Get(kMachineSection, kBuildKey)) {
    versions.build =
        static_cast<uint64_t>(settings.RequireInt(kMachineSection, kBuildKey, 0, INT64_MAX));
  }
  return versions;
}

Evaluator::Evaluator(FileFactsCache& cache, const platform::Clock& clock, Trace& trace)
    : cache_(cache), clock_(clock), trace_(trace) {}

void Evaluator::SetMachineVersions(MachineVersions versions) {
  std::lock_guard lock(versions_mu_);
  versions_ = std::move(versions);
}

bool Evaluator::Check(const std::string& file, std::string_view params, uint8_t scanner_id,
                      const std::optional<Md5Digest>& known_md5) {
  // After a cancel nothing is confirmed: a check may have run on facts cut
  // short (content read in part), or on none at all.
  if (cache_.cancelled()) return false;
  const std::vector<std::string> entries = rules::SplitCommaText(params);
  std::vector<Param> list;
  bool unknown = false;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    Param p;
    p.entry = entry;
    const size_t equals = p.entry.find('=');
    p.name = p.entry.substr(0, equals);
    p.value = equals == std::string_view::npos ? std::string_view() : p.entry.substr(equals + 1);
    const auto& index = NameIndex();
    const auto found = index.find(p.name);
    if (found == index.end()) {
      trace_.Once("unknown:" + std::string(p.name),
                  "advcheck: unknown parameter \"" + std::string(p.name) +
                      "\": lists that use it never match");
      unknown = true;
      continue;
    }
    p.kind = found->second;
    list.push_back(p);
  }
  auto trace = [&](const Param& p, std::string_view reason) {
    if (trace_.debug()) {
      trace_.Debug("advcheck: " + file + ": " + std::string(p.entry) + ": " + std::string(reason));
    }
  };
  if (unknown) {
    if (trace_.debug()) trace_.Debug("advcheck: " + file + ": unknown parameter names");
    return false;
  }

  // The caller's digest stands for the file (it read the file for it):
  // with it, a list of digests and machine conditions is answered without
  // a look at the disk.
  const bool digest_suffices =
      known_md5 && std::all_of(list.begin(), list.end(),
                               [](const Param& p) { return AnsweredByDigestAndMachine(p.kind); });
  const std::unique_ptr<ScannedFile> scanned =
      digest_suffices ? cache_.Known(file, *known_md5) : cache_.Open(file);
  if (!scanned) {
    if (trace_.debug()) trace_.Debug("advcheck: " + file + ": no such file");
    return false;
  }
  if (known_md5) scanned->UseKnownMd5(*known_md5);
  MachineVersions versions;
  {
    std::lock_guard lock(versions_mu_);
    versions = versions_;
  }
  ListCheck check(*scanned, versions, clock_, scanner_id);
  for (const Param& p : list) check.CollectArea(p);

  // "ignore" first: a list meant for other scanners is not looked at.
  // Then what needs no content, then the rest, each in list order.
  for (int pass = 0; pass < 3; ++pass) {
    for (const Param& p : list) {
      const bool in_pass = pass == 0   ? p.kind == Kind::kIgnore
                           : pass == 1 ? p.kind != Kind::kIgnore && NeedsNoContent(p.kind)
                                       : !NeedsNoContent(p.kind);
      if (!in_pass) continue;
      const Verdict verdict = check.Evaluate(p);
      if (!verdict.reason.empty()) trace(p, verdict.reason);
      if (!verdict.holds) return false;
    }
  }
  return !cache_.cancelled();
}

bool IsKnownParameter(std::string_view name) { return NameIndex().contains(name); }

rules::ParameterSupport SupportOfParameter(std::string_view name) {
  const auto& index = NameIndex();
  const auto found = index.find(name);
  return found == index.end() ? rules::ParameterSupport::kUnknown : SupportOfKind(found->second);
}

}  // namespace kx::advcheck
