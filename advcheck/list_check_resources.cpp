/*
 * Tests an executable's resources: how many types there are, whether a type or a single resource
 * exists, and a resource's digest or size. Kinds with a value form of their own return from the
 * first switch. The remaining ones share one parser for TYPE|NAME with an optional VALUE, one
 * lookup, and then a switch on what to compare.
 */
#include "advcheck/list_check.h"

#include <algorithm>
#include <string>
#include <tuple>

namespace kx::advcheck {

Verdict ListCheck::EvaluateResources(const Param& p, const PeFile& pe) {
  switch (p.kind) {
    case Kind::kResTypeCountEq:
      return CompareCount(pe.resource_type_count(), Relation::kEqual, p.value, "resource types");
    case Kind::kResTypeCountMin:
      return CompareCount(pe.resource_type_count(), Relation::kAtLeast, p.value, "resource types");
    case Kind::kResTypeCountMax:
      return CompareCount(pe.resource_type_count(), Relation::kAtMost, p.value, "resource types");
    case Kind::kResTypeExists: {
      if (p.value.empty()) return Malformed("a resource type");
      const ResourceId type = ReadResourceId(p.value, true);
      const auto& resources = pe.resources();
      return Test(std::any_of(resources.begin(), resources.end(),
                              [&](const PeResource& r) { return SameResourceId(r.type, type); }),
                  "no resource of that type");
    }
    case Kind::kBitmapMd5:
    case Kind::kIconMd5: {
      // Splitting at the last bar lets the name itself contain one. The type is fixed by the kind,
      // so the value carries only name and hash.
      const auto [name, hash] = SplitLast(p.value, '|');
      if (name.empty() || !hash) return Malformed("NAME|HASH");
      const ResourceId type{
          false, p.kind == Kind::kBitmapMd5 ? kResourceTypeBitmap : kResourceTypeIcon, {}};
      const PeResource* resource = pe.FindResource(type, ReadResourceId(name, false));
      if (resource == nullptr) return Fails("no such resource");
      return DataDigest(resource->data, *hash, "MD5 of the resource");
    }
    default:
      break;
  }

  // TYPE|NAME and TYPE|NAME|VALUE forms.
  const bool has_value = p.kind != Kind::kResExists && p.kind != Kind::kResMissing;
  std::string_view type_and_name = p.value;
  std::optional<std::string_view> wanted;
  if (has_value) {
    // VALUE comes off the right end and TYPE off the left, and whatever lies between is the name:
    // "3|A|B|100" gives type "3", name "A|B" and value "100".
    std::tie(type_and_name, wanted) = SplitLast(p.value, '|');
    if (!wanted) return Malformed("TYPE|NAME|VALUE");
  }
  const auto [type, name] = SplitFirst(type_and_name, '|');
  if (type.empty() || !name || name->empty()) return Malformed("TYPE|NAME");
  const PeResource* resource =
      pe.FindResource(ReadResourceId(type, true), ReadResourceId(*name, false));
  // Existence is decided before the null check below, because for kResMissing a null resource is
  // the success case.
  switch (p.kind) {
    case Kind::kResExists:
      return Test(resource != nullptr, "no such resource");
    case Kind::kResMissing:
      return Test(resource == nullptr, "the resource exists");
    default:
      break;
  }
  if (resource == nullptr) return Fails("no such resource");
  switch (p.kind) {
    case Kind::kResMd5:
      return DataDigest(resource->data, *wanted, "MD5 of the resource");
    case Kind::kResSizeEq:
      return CompareCount(resource->size, Relation::kEqual, *wanted, "resource size");
    case Kind::kResSizeMin:
      return CompareCount(resource->size, Relation::kAtLeast, *wanted, "resource size");
    // kResSizeMax arrives here, and so would a kind without a case of its own.
    default:
      return CompareCount(resource->size, Relation::kAtMost, *wanted, "resource size");
  }
}

}  // namespace kx::advcheck
