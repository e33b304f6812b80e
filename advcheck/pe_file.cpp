#include "advcheck/pe_file.h"

#include <algorithm>

#include "advcheck/constants.h"
#include "digests/ascii.h"

namespace kx::advcheck {
namespace {

// Layout of the structures read here (the published PE/COFF format,
// offsets in bytes from the structure's start).
constexpr uint64_t kDosLfanewOffset = 0x3C;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint16_t kOptionalMagicPe32 = 0x10B;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr uint64_t kExportDirectorySize = 40;
constexpr uint64_t kResourceDirectorySize = 16;
constexpr uint64_t kResourceEntrySize = 8;
constexpr uint64_t kResourceDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
constexpr uint64_t kWinCertificateHeaderSize = 8;
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint64_t kFixedFileInfoSize = 52;
constexpr uint64_t kVersionHeaderSize = 6;  // wLength, wValueLength, wType
constexpr size_t kDirectoryExports = 0;
constexpr size_t kDirectoryResources = 2;
constexpr size_t kDirectorySecurity = 4;
// The resource tree's three levels: type, name, language.
constexpr int kResourceLevels = 3;
// Directory entries visited while walking the resource tree. Directories may
// share subdirectories, so the visits, not only the leaves, are bounded.
constexpr size_t kMaxResourceVisits = 4 * kMaxPeResources;

// Little-endian reads that answer nullopt instead of reading past the end.
// Offsets are 64-bit so that offset + length never wraps.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}

  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  std::optional<std::string_view> Slice(uint64_t offset, uint64_t length) const {
    if (!Has(offset, length)) return std::nullopt;
    return data_.substr(offset, length);
  }
  std::optional<uint8_t> U8(uint64_t offset) const {
    if (!Has(offset, 1)) return std::nullopt;
    return static_cast<uint8_t>(data_[offset]);
  }
  std::optional<uint16_t> U16(uint64_t offset) const {
    if (!Has(offset, 2)) return std::nullopt;
    return static_cast<uint16_t>(Byte(offset) | Byte(offset + 1) << 8);
  }
  std::optional<uint32_t> U32(uint64_t offset) const {
    if (!Has(offset, 4)) return std::nullopt;
    return Byte(offset) | Byte(offset + 1) << 8 | Byte(offset + 2) << 16 |
           static_cast<uint32_t>(Byte(offset + 3)) << 24;
  }
  uint64_t size() const { return data_.size(); }

 private:
  uint32_t Byte(uint64_t offset) const { return static_cast<uint8_t>(data_[offset]); }
  std::string_view data_;
};

constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// UTF-16LE code units to 8-bit text: below 256 the byte itself, else "?".
std::string NarrowUtf16(std::string_view units) {
  std::string text;
  text.reserve(units.size() / 2);
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    const unsigned unit = static_cast<uint8_t>(units[i]) |
                          static_cast<unsigned>(static_cast<uint8_t>(units[i + 1])) << 8;
    text += unit < 256 ? static_cast<char>(unit) : '?';
  }
  return text;
}

// A NUL-terminated UTF-16 text starting at `offset` and ending before `end`;
// returns the text and the offset just past its terminator. Without a
// terminator before `end` the text runs to `end`.
std::pair<std::string, uint64_t> ReadUtf16z(const Bytes& bytes, uint64_t offset, uint64_t end) {
  uint64_t at = offset;
  while (at + 2 <= end) {
    const auto unit = bytes.U16(at);
    if (!unit) break;
    at += 2;
    if (*unit == 0) {
      return {NarrowUtf16(*bytes.Slice(offset, at - 2 - offset)), at};
    }
  }
  const uint64_t stop = std::min<uint64_t>(at, end);
  auto slice = bytes.Slice(offset, stop > offset ? stop - offset : 0);
  return {slice ? NarrowUtf16(*slice) : std::string(), stop};
}

// One block of a version resource: header, key, value, children.
struct VersionBlock {
  uint64_t start = 0;
  uint64_t end = 0;  // start + wLength, clamped to the enclosing block
  uint16_t value_length = 0;
  uint16_t type = 0;
  std::string key;
  uint64_t value_offset = 0;
};

std::optional<VersionBlock> ReadVersionBlock(const Bytes& bytes, uint64_t start, uint64_t limit) {
  const auto length = bytes.U16(start);
  const auto value_length = bytes.U16(start + 2);
  const auto type = bytes.U16(start + 4);
  if (!length || !value_length || !type || *length < kVersionHeaderSize) return std::nullopt;
  VersionBlock block;
  block.start = start;
  block.end = std::min<uint64_t>(start + *length, limit);
  if (block.end < start + kVersionHeaderSize) return std::nullopt;
  block.value_length = *value_length;
  block.type = *type;
  auto [key, after_key] = ReadUtf16z(bytes, start + kVersionHeaderSize, block.end);
  block.key = std::move(key);
  // Offsets inside the block are aligned to 4 bytes from the resource's start.
  block.value_offset = AlignUp(after_key, 4);
  return block;
}

// The String children of a StringTable, or the StringTables of a
// StringFileInfo: walks the children of `parent` and collects every String
// found `depth` levels further down.
void CollectVersionStrings(const Bytes& bytes, const VersionBlock& parent, uint64_t first_child,
                           int depth, std::vector<std::pair<std::string, std::string>>& out) {
  for (uint64_t at = AlignUp(first_child, 4); at + kVersionHeaderSize <= parent.end;) {
    const auto child = ReadVersionBlock(bytes, at, parent.end);
    if (!child) return;
    if (depth == 0) {
      // A String: its value is text up to a NUL; wValueLength counts
      // characters in some files and bytes in others, so the block's end and
      // the terminator bound it rather than the stated length.
      std::string value;
      if (child->value_length > 0 && child->value_offset < child->end) {
        value = ReadUtf16z(bytes, child->value_offset, child->end).first;
      }
      out.emplace_back(child->key, std::move(value));
    } else {
      CollectVersionStrings(bytes, *child, child->value_offset, depth - 1, out);
    }
    // A block is at least 6 bytes long, so each step moves forward.
    at = AlignUp(child->end, 4);
  }
}

}  // namespace

std::optional<VersionInfo> ParseVersionInfo(std::string_view block) {
  const Bytes bytes(block);
  const auto root = ReadVersionBlock(bytes, 0, block.size());
  if (!root) return std::nullopt;
  VersionInfo info;
  info.whole = block;
  uint64_t children = root->value_offset;
  if (root->value_length > 0) {
    const auto value = bytes.Slice(root->value_offset, root->value_length);
    if (value && value->size() >= kFixedFileInfoSize &&
        Bytes(*value).U32(0) == kFixedFileInfoSignature) {
      info.fixed = value->substr(0, kFixedFileInfoSize);
    }
    children = AlignUp(root->value_offset + root->value_length, 4);
  }
  if (children < root->end) info.rest = block.substr(children, root->end - children);
  for (uint64_t at = children; at + kVersionHeaderSize <= root->end;) {
    const auto child = ReadVersionBlock(bytes, at, root->end);
    if (!child) break;
    if (child->key == "StringFileInfo") {
      // StringFileInfo -> StringTable -> String.
      CollectVersionStrings(bytes, *child, child->value_offset, 1, info.strings);
    }
    at = AlignUp(child->end, 4);
  }
  return info;
}

bool SameResourceId(const ResourceId& a, const ResourceId& b) {
  if (a.is_name != b.is_name) return false;
  if (!a.is_name) return a.id == b.id;
  return digests::AsciiUpper(a.name) == digests::AsciiUpper(b.name);
}

std::optional<PeFile> PeFile::Parse(std::string_view image) {
  const Bytes bytes(image);
  if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
  const auto lfanew = bytes.U32(kDosLfanewOffset);
  if (!lfanew) return std::nullopt;
  const auto signature = bytes.Slice(*lfanew, 4);
  if (!signature || *signature != std::string_view("PE\0\0", 4)) return std::nullopt;

  const uint64_t file_header = uint64_t{*lfanew} + 4;
  if (!bytes.Has(file_header, kFileHeaderSize)) return std::nullopt;
  const uint16_t section_count = *bytes.U16(file_header + 2);
  const uint32_t timestamp = *bytes.U32(file_header + 4);
  const uint16_t optional_size = *bytes.U16(file_header + 16);

  const uint64_t optional = file_header + kFileHeaderSize;
  const auto magic = bytes.U16(optional);
  if (!magic || (*magic != kOptionalMagicPe32 && *magic != kOptionalMagicPe32Plus)) {
    return std::nullopt;
  }
  PeFile pe;
  pe.image_ = image;
  pe.pe32_plus_ = *magic == kOptionalMagicPe32Plus;
  pe.timestamp_ = timestamp;
  // Fields at the same place in both kinds; the data directories follow a
  // 64-bit image base and stack sizes in PE32+.
  const uint64_t directory_count_at = pe.pe32_plus_ ? 108 : 92;
  const uint64_t directories_at = pe.pe32_plus_ ? 112 : 96;
  // The header must at least reach the directory count; a shorter stated
  // size or a header cut off by the end of the file is not an executable.
  if (optional_size < directories_at || !bytes.Has(optional, directories_at)) return std::nullopt;
  pe.linker_major_ = *bytes.U8(optional + 2);
  pe.linker_minor_ = *bytes.U8(optional + 3);
  pe.entry_point_ = *bytes.U32(optional + 16);
  pe.size_of_headers_ = *bytes.U32(optional + 60);
  pe.checksum_ = *bytes.U32(optional + 64);
  const uint32_t stated_directories = *bytes.U32(optional + directory_count_at);
  // Only directories inside the stated optional header count (at most 16).
  const uint64_t room = (optional_size - directories_at) / 8;
  const uint64_t directory_count = std::min<uint64_t>({stated_directories, room, 16});
  for (uint64_t i = 0; i < directory_count; ++i) {
    const auto address = bytes.U32(optional + directories_at + 8 * i);
    const auto size = bytes.U32(optional + directories_at + 8 * i + 4);
    if (!address || !size) break;
    pe.directories_.emplace_back(*address, *size);
  }

  const uint64_t table = optional + optional_size;
  const uint64_t usable_sections = std::min<uint64_t>(section_count, kMaxPeSections);
  if (const auto table_bytes = bytes.Slice(table, usable_sections * kSectionHeaderSize)) {
    pe.section_table_ = *table_bytes;
    for (uint64_t i = 0; i < usable_sections; ++i) {
      const uint64_t at = table + i * kSectionHeaderSize;
      PeSection section;
      std::string_view name = *bytes.Slice(at, 8);
      name = name.substr(0, std::min(name.find('\0'), name.size()));
      section.name = std::string(name);
      section.virtual_size = *bytes.U32(at + 8);
      section.virtual_address = *bytes.U32(at + 12);
      section.raw_size = *bytes.U32(at + 16);
      section.raw_offset = *bytes.U32(at + 20);
      section.characteristics = *bytes.U32(at + 36);
      pe.sections_.push_back(std::move(section));
    }
  }
  // A section table cut off by the end of the file leaves no sections; the
  // headers alone still describe an executable.

  pe.ParseExports();
  pe.ParseResources();
  pe.ParseCertificates();
  return pe;
}

std::pair<uint32_t, uint32_t> PeFile::directory(size_t index) const {
  return index < directories_.size() ? directories_[index] : std::pair<uint32_t, uint32_t>{0, 0};
}

const PeSection* PeFile::FindSection(std::string_view name) const {
  for (const PeSection& section : sections_) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

std::optional<std::string_view> PeFile::SectionData(const PeSection& section) const {
  return Bytes(image_).Slice(section.raw_offset, section.raw_size);
}

std::optional<uint64_t> PeFile::AddressToOffset(uint32_t address) const {
  // The headers are mapped at address 0 as they stand in the file.
  if (address < size_of_headers_ && address < image_.size()) return address;
  for (const PeSection& section : sections_) {
    if (address < section.virtual_address) continue;
    const uint64_t delta = address - section.virtual_address;
    // The part beyond the stored data is zero-filled memory, not file bytes.
    if (delta < section.raw_size && uint64_t{section.raw_offset} + delta < image_.size()) {
      return uint64_t{section.raw_offset} + delta;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> PeFile::AddressBytes(uint32_t address, uint64_t length) const {
  const Bytes bytes(image_);
  if (address < size_of_headers_) {
    if (uint64_t{address} + length <= size_of_headers_) return bytes.Slice(address, length);
  }
  for (const PeSection& section : sections_) {
    if (address < section.virtual_address) continue;
    const uint64_t delta = address - section.virtual_address;
    if (delta > section.raw_size || length > section.raw_size - delta) continue;
    if (auto slice = bytes.Slice(uint64_t{section.raw_offset} + delta, length)) return slice;
  }
  return std::nullopt;
}

std::optional<std::string> PeFile::AddressText(uint32_t address) const {
  const auto offset = AddressToOffset(address);
  if (!offset) return std::nullopt;
  const std::string_view rest = image_.substr(*offset, kMaxPeNameLength + 1);
  const size_t end = rest.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

void PeFile::ParseExports() {
  const auto [address, size] = directory(kDirectoryExports);
  if (address == 0 || size == 0) return;
  const auto header = AddressBytes(address, kExportDirectorySize);
  if (!header) return;
  const Bytes fields(*header);
  const uint32_t function_count = *fields.U32(20);
  const uint32_t name_count = *fields.U32(24);
  const uint32_t functions_at = *fields.U32(28);
  const uint32_t names_at = *fields.U32(32);
  if (function_count > kMaxPeExports || name_count > kMaxPeExports) return;

  std::vector<std::string> names;
  if (name_count > 0) {
    const auto table = AddressBytes(names_at, uint64_t{name_count} * 4);
    if (!table) return;
    const Bytes entries(*table);
    names.reserve(name_count);
    // Real names are distinct strings of the image, so together they are
    // shorter than it; names that all point at one long text would turn a
    // small file into gigabytes of copies.
    uint64_t name_bytes = 0;
    for (uint32_t i = 0; i < name_count; ++i) {
      auto name = AddressText(*entries.U32(uint64_t{i} * 4));
      if (!name) return;
      name_bytes += name->size() + 1;
      if (name_bytes > image_.size()) return;
      names.push_back(std::move(*name));
    }
  }
  uint32_t functions = 0;
  if (function_count > 0) {
    if (const auto table = AddressBytes(functions_at, uint64_t{function_count} * 4)) {
      const Bytes entries(*table);
      for (uint32_t i = 0; i < function_count; ++i) {
        if (*entries.U32(uint64_t{i} * 4) != 0) ++functions;
      }
    }
  }
  has_exports_ = true;
  export_names_ = std::move(names);
  export_function_count_ = functions;
}

void PeFile::ParseResources() {
  const auto [root_address, root_size] = directory(kDirectoryResources);
  if (root_address == 0 || root_size == 0) return;

  // Offsets inside the tree count from the root directory's address.
  struct Walker {
    PeFile& pe;
    uint32_t root;
    size_t visits = 0;
    // Bytes of names read and copied: bounded by the image's size for the
    // same reason as the export names.
    uint64_t name_bytes = 0;

    std::optional<ResourceId> Id(uint32_t field) {
      ResourceId id;
      if ((field & kHighBit) == 0) {
        id.id = field;
        return id;
      }
      const uint32_t at = root + (field & ~kHighBit);
      const auto length = pe.AddressBytes(at, 2);
      if (!length) return std::nullopt;
      const uint64_t units = *Bytes(*length).U16(0);
      name_bytes += units;
      if (units > kMaxPeNameLength || name_bytes > pe.image_.size()) return std::nullopt;
      const auto text = pe.AddressBytes(at + 2, units * 2);
      if (!text) return std::nullopt;
      id.is_name = true;
      id.name = NarrowUtf16(*text);
      return id;
    }

    void Directory(uint32_t offset, int level, const ResourceId& type, const ResourceId& name) {
      const auto header = pe.AddressBytes(root + offset, kResourceDirectorySize);
      if (!header) return;
      const Bytes fields(*header);
      const uint64_t count = uint64_t{*fields.U16(12)} + *fields.U16(14);
      for (uint64_t i = 0; i < count; ++i) {
        if (++visits > kMaxResourceVisits || pe.resources_.size() >= kMaxPeResources) return;
        const auto entry = pe.AddressBytes(
            root + offset + kResourceDirectorySize + i * kResourceEntrySize, kResourceEntrySize);
        if (!entry) return;
        const uint32_t id_field = *Bytes(*entry).U32(0);
        const uint32_t data_field = *Bytes(*entry).U32(4);
        auto id = Id(id_field);
        if (!id) continue;
        if (level == 0) ++pe.resource_type_count_;
        const bool is_directory = (data_field & kHighBit) != 0;
        if (level < kResourceLevels - 1) {
          // Type and name entries lead to directories; a leaf here is damage.
          if (!is_directory) continue;
          if (level == 0) {
            Directory(data_field & ~kHighBit, 1, *id, name);
          } else {
            Directory(data_field & ~kHighBit, 2, type, *id);
          }
          continue;
        }
        if (is_directory) continue;
        const auto data_entry = pe.AddressBytes(root + data_field, kResourceDataEntrySize);
        if (!data_entry) continue;
        name_bytes += type.name.size() + name.name.size();
        if (name_bytes > pe.image_.size()) return;
        PeResource resource;
        resource.type = type;
        resource.name = name;
        resource.language = id->is_name ? 0 : id->id;
        const uint32_t data_address = *Bytes(*data_entry).U32(0);
        resource.size = *Bytes(*data_entry).U32(4);
        resource.data = pe.AddressBytes(data_address, resource.size);
        pe.resources_.push_back(std::move(resource));
      }
    }
  };
  Walker walker{*this, root_address};
  walker.Directory(0, 0, ResourceId{}, ResourceId{});

  const ResourceId version_type{false, kResourceTypeVersion, {}};
  for (const PeResource& resource : resources_) {
    if (SameResourceId(resource.type, version_type) && resource.data) {
      version_ = ParseVersionInfo(*resource.data);
      break;
    }
  }
}

void PeFile::ParseCertificates() {
  // The security directory holds a file offset, not an address: the
  // certificate table is not mapped into memory.
  const auto [offset, size] = directory(kDirectorySecurity);
  if (offset == 0 || size == 0) return;
  const auto table = Bytes(image_).Slice(offset, size);
  if (!table) return;
  const Bytes entries(*table);
  for (uint64_t at = 0; at + kWinCertificateHeaderSize <= table->size();) {
    const uint32_t length = *entries.U32(at);
    const uint16_t type = *entries.U16(at + 6);
    if (length < kWinCertificateHeaderSize || !entries.Has(at, length)) return;
    has_certificate_table_ = true;
    if (type == kWinCertTypePkcsSignedData && signature_.empty()) {
      signature_ =
          table->substr(at + kWinCertificateHeaderSize, length - kWinCertificateHeaderSize);
    }
    // Entries are aligned to 8 bytes.
    at = AlignUp(at + length, 8);
  }
}

const PeResource* PeFile::FindResource(const ResourceId& type, const ResourceId& name) const {
  for (const PeResource& resource : resources_) {
    if (SameResourceId(resource.type, type) && SameResourceId(resource.name, name)) {
      return &resource;
    }
  }
  return nullptr;
}

}  // namespace kx::advcheck
