#include "advcheck/list_check.h"

#include <string>

#include "advcheck/file_type.h"

namespace kx::advcheck {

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
    case Kind::kAreaBegin: case Kind::kAreaEnd: case Kind::kAreaSectionIndex:
      return Test(ParseDecimal(p.value).has_value(), "malformed value, expected an offset");
    case Kind::kAreaSection:
      return Test(!p.value.empty(), "malformed value, expected a section name");
    case Kind::kAreaResource:
      return Test(SplitFirst(p.value, '|').second.has_value(),
                  "malformed value, expected TYPE|NAME");
    case Kind::kFindText: case Kind::kFindBinary: case Kind::kGrepText:
      return Search(p);

    case Kind::kFileType: {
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

}  // namespace kx::advcheck
