/*
 * Tests an executable's section table: its digest, the number and total size of sections, and the
 * fields or data of one section. Kinds about the table as a whole return from the first switch.
 * The others carry SECTION|VALUE, find one section by name or index, and then compare a single
 * property of it.
 */
#include "advcheck/list_check.h"

#include <string>

#include "digests/hex.h"

namespace kx::advcheck {

Verdict ListCheck::EvaluateSections(const Param& p, const PeFile& pe) {
  const auto& sections = pe.sections();
  switch (p.kind) {
    case Kind::kSectionsMd5:
      return DataDigest(pe.section_table(), p.value, "MD5 of the section table");
    case Kind::kSectionExists:
      if (p.value.empty()) return Malformed("a section name");
      return Test(pe.FindSection(p.value) != nullptr, "no such section");
    case Kind::kSectionIndexExists: {
      const auto index = ParseDecimal(p.value);
      if (!index) return Malformed("a section index");
      // Indexes start at 0, so with 3 sections "2" holds and "3" fails.
      return Test(*index < sections.size(), "no such section");
    }
    case Kind::kSectionsSize: {
      // The sum is 64 bits wide so that adding up large section sizes does not wrap at 4 GiB.
      uint64_t total = 0;
      for (const PeSection& section : sections) total += section.raw_size;
      return CompareCount(total, Relation::kEqual, p.value, "size of all sections");
    }
    case Kind::kSectionCountEq:
      return CompareCount(sections.size(), Relation::kEqual, p.value, "sections");
    case Kind::kSectionCountMin:
      return CompareCount(sections.size(), Relation::kAtLeast, p.value, "sections");
    case Kind::kSectionCountMax:
      return CompareCount(sections.size(), Relation::kAtMost, p.value, "sections");
    default:
      break;
  }

  // SECTION|VALUE forms: by name or by index from 0.
  const auto [which, wanted] = SplitLast(p.value, '|');
  if (which.empty() || !wanted) return Malformed("SECTION|VALUE");
  const PeSection* section = nullptr;
  // Only these two kinds go by name. A new kind that does so must be added here, or its name will
  // be parsed as an index.
  if (p.kind == Kind::kSectionMd5 || p.kind == Kind::kSectionSize) {
    section = pe.FindSection(which);
  } else {
    const auto index = ParseDecimal(which);
    if (!index) return Malformed("INDEX|VALUE");
    // An index past the end leaves section null, so it gets the same answer as an unknown name.
    if (*index < sections.size()) section = &sections[*index];
  }
  if (section == nullptr) return Fails("no such section");
  switch (p.kind) {
    case Kind::kSectionMd5:
    case Kind::kSectionIndexMd5:
      return DataDigest(pe.SectionData(*section), *wanted, "MD5 of the section");
    case Kind::kSectionSize:
    case Kind::kSectionIndexSize:
    // The physical size is the same raw_size field that kSectionIndexSize compares; the virtual
    // size is a separate field and may differ from it.
    case Kind::kSectionPhysSize:
      return CompareCount(section->raw_size, Relation::kEqual, *wanted, "section size");
    case Kind::kSectionVirtSize:
      return CompareCount(section->virtual_size, Relation::kEqual, *wanted, "virtual size");
    // The remaining kinds give their value in hexadecimal. The last arm of the choice below takes
    // whatever is neither of the two addresses.
    default: {
      const auto number = ParseHex32(*wanted);
      if (!number) return Malformed("8 hexadecimal digits");
      const uint32_t actual = p.kind == Kind::kSectionPhysAddr   ? section->raw_offset
                              : p.kind == Kind::kSectionVirtAddr ? section->virtual_address
                                                                 : section->characteristics;
      return Test(actual == *number, "section field is " + digests::Int32ToHex(actual));
    }
  }
}

}  // namespace kx::advcheck
