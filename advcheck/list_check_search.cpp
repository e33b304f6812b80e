/*
 * Searches the scanned file for text, bytes or a regular expression, optionally within a limited
 * area, and checks its file type. CollectArea gathers the limits into area_, which Search and Area
 * read later, so the area parameters have to be collected before a search is evaluated.
 * EvaluateMatching judges the same area parameters once more, as verdicts of their own. Search
 * either asks file_ to look through the file or loads the content and lets Area cut out the part
 * to search.
 */
#include "advcheck/list_check.h"

#include <algorithm>
#include <string>

#include "advcheck/file_type.h"
#include "matching/regex.h"
#include "matching/utStringCompare.h"

namespace kx::advcheck {

// Values that do not parse are passed over without a report, since EvaluateMatching gives the
// verdict on them. When several parameters name a section or resource, the last one collected
// decides the base; begin and end are kept apart from it and apply to whichever base wins.
void ListCheck::CollectArea(const Param& p) {
  switch (p.kind) {
    case Kind::kAreaBegin:
      if (auto v = ParseDecimal(p.value)) area_.begin = v;
      break;
    case Kind::kAreaEnd:
      if (auto v = ParseDecimal(p.value)) area_.end = v;
      break;
    case Kind::kAreaSection:
      area_.base = SearchArea::Base::kSectionName;
      area_.section_name = p.value;
      break;
    case Kind::kAreaSectionIndex:
      if (auto v = ParseDecimal(p.value)) {
        area_.base = SearchArea::Base::kSectionIndex;
        area_.section_index = *v;
      }
      break;
    case Kind::kAreaResource:
      area_.base = SearchArea::Base::kResource;
      area_.resource = p.value;
      break;
    default:
      break;
  }
}

Verdict ListCheck::EvaluateMatching(const Param& p) {
  switch (p.kind) {
    case Kind::kAreaBegin:
    case Kind::kAreaEnd:
    case Kind::kAreaSectionIndex:
      return Test(ParseDecimal(p.value).has_value(), "malformed value, expected an offset");
    case Kind::kAreaSection:
      return Test(!p.value.empty(), "malformed value, expected a section name");
    case Kind::kAreaResource:
      return Test(SplitFirst(p.value, '|').second.has_value(),
                  "malformed value, expected TYPE|NAME");
    case Kind::kFindText:
    case Kind::kFindBinary:
    case Kind::kGrepText:
      return Search(p);

    case Kind::kFileType: {
      // An empty result means the type name in the parameter is unknown, which is a fault of the
      // value; false means the file is of another type.
      const auto holds = IsOfType(file_.Type(), BaseName(file_.path()), p.value);
      if (!holds) return Malformed("a file type such as PE, Zip or Text");
      return Test(*holds, "file is of another type (" + file_.Type().description + ")");
    }

    default:
      break;
  }
  // Not reached: EvaluateOrThrow sends this function only its family's kinds.
  return Fails("not supported by this library");
}

// Returns a view that copies nothing, so it may be used only while the content it was cut from is
// alive. On failure the result is empty and why holds the reason.
std::optional<std::string_view> ListCheck::Area(const FileContent& content, std::string* why) {
  std::string_view base = content.bytes();
  if (area_.base != SearchArea::Base::kFile) {
    const PeFile* pe = content.Pe();
    if (pe == nullptr) {
      *why = "the search area names a part of an executable; this is none";
      return std::nullopt;
    }
    // Stays empty when the section or resource is not found, the index is out of range, or the
    // resource text has no bar; the single check below covers them all.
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
  // Both limits count from the start of the chosen base, not of the file. For a section of 100
  // bytes, begin 20 and end 500 give min(500, 100) = 100 and so the 80 bytes from 20. A begin of
  // 100 leaves nothing and fails.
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
    // The area is judged before the value, as below, so an empty area hides a malformed value on
    // both paths.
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
    // An empty result is a read failure and must not be reported as "not found".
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
    // Only kGrepText arrives here, as EvaluateMatching sends three kinds and the other two have
    // cases.
    default:
      if (p.value.empty()) return Malformed("a regular expression");
      return Test(matching::RegexSearch(p.value, *area, false), "expression not found");
  }
}

}  // namespace kx::advcheck
