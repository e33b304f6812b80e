// A read-only view of a Windows executable (PE32 or PE32+) held in memory.
//
// PeFile::Parse reads the headers, the section table, the export names, the
// resource tree, the version information and the certificate table of an
// image. Every read is bounds-checked against the image: a malformed or
// hostile file gives "not an executable" (nullopt) when its headers are
// unusable, and otherwise an executable whose damaged parts are absent (no
// exports, no resources, a section without data). Parse never throws for
// any input other than std::bad_alloc, and its cost is bounded by the
// limits in advcheck/constants.h.
//
//   std::optional<PeFile> pe = PeFile::Parse(bytes);
//   if (pe && pe->FindSection(".text")) ...
//
// The views a PeFile returns (section data, resource data, the version
// block, the certificate) point into the image passed to Parse: they are
// valid while that image lives and is unchanged. A PeFile is a value;
// copies share the image. Const members may be called from any thread.
#ifndef KX_ADVCHECK_PE_FILE_H_
#define KX_ADVCHECK_PE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::advcheck {

struct PeSection {
  std::string name;  // up to 8 bytes, trailing NULs removed
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;    // SizeOfRawData
  uint32_t raw_offset = 0;  // PointerToRawData
  uint32_t characteristics = 0;
};

// A resource type, name or language: a number or a name. Names are stored
// in UTF-16; here every code unit below 256 becomes that byte and any other
// becomes "?", as the rule language's texts are 8-bit.
struct ResourceId {
  bool is_name = false;
  uint32_t id = 0;
  std::string name;
};

struct PeResource {
  ResourceId type;
  ResourceId name;
  uint32_t language = 0;
  // The data's place in the image; absent when the data entry points
  // outside the image.
  std::optional<std::string_view> data;
  uint32_t size = 0;  // the size the data entry states
};

// Resource type numbers the rule language names.
inline constexpr uint32_t kResourceTypeBitmap = 2;
inline constexpr uint32_t kResourceTypeIcon = 3;
inline constexpr uint32_t kResourceTypeVersion = 16;

// The VS_VERSIONINFO block of the first version resource.
struct VersionInfo {
  std::string_view whole;  // the resource data as stored
  // VS_FIXEDFILEINFO, the binary part (52 bytes); empty when the block has
  // none or its signature is wrong.
  std::string_view fixed;
  // Everything after the fixed part: the StringFileInfo and VarFileInfo
  // blocks, as stored.
  std::string_view rest;
  // Name and value of every String of every StringTable, in file order.
  // Texts converted like resource names.
  std::vector<std::pair<std::string, std::string>> strings;
};

class PeFile {
 public:
  // nullopt unless the image has an MZ header, a "PE\0\0" signature inside
  // the image, a complete file header and an optional header of a known
  // kind (PE32 or PE32+).
  static std::optional<PeFile> Parse(std::string_view image);

  PeFile(const PeFile&) = default;
  PeFile& operator=(const PeFile&) = default;
  PeFile(PeFile&&) noexcept = default;
  PeFile& operator=(PeFile&&) noexcept = default;

  std::string_view image() const { return image_; }
  bool is_pe32_plus() const { return pe32_plus_; }

  // File header and optional header fields.
  uint32_t timestamp() const { return timestamp_; }
  uint32_t checksum() const { return checksum_; }
  uint32_t entry_point() const { return entry_point_; }  // an address (RVA)
  uint8_t linker_major() const { return linker_major_; }
  uint8_t linker_minor() const { return linker_minor_; }
  // Data directory `index` (0 exports, 1 imports, 2 resources, 4 security):
  // {address, size}; {0, 0} when the header does not have that many.
  std::pair<uint32_t, uint32_t> directory(size_t index) const;

  // The section table, in file order, and its bytes as stored.
  const std::vector<PeSection>& sections() const { return sections_; }
  std::string_view section_table() const { return section_table_; }
  // The first section with exactly that name, or nullptr.
  const PeSection* FindSection(std::string_view name) const;
  // The section's bytes in the file; nullopt when they lie outside the image.
  std::optional<std::string_view> SectionData(const PeSection& section) const;

  // The image offset of an address, when the address lies in the headers
  // or in the stored data of a section.
  std::optional<uint64_t> AddressToOffset(uint32_t address) const;

  // Exports: present when the export directory could be read.
  bool has_exports() const { return has_exports_; }
  // Exported names in the order of the name table.
  const std::vector<std::string>& export_names() const { return export_names_; }
  // Exported functions: the non-zero entries of the export address table.
  uint32_t export_function_count() const { return export_function_count_; }

  // Resources, in tree order (types, then names, then languages).
  const std::vector<PeResource>& resources() const { return resources_; }
  // Entries of the tree's first level: the number of resource types.
  size_t resource_type_count() const { return resource_type_count_; }
  // The first resource of that type and name (any language), or nullptr.
  const PeResource* FindResource(const ResourceId& type, const ResourceId& name) const;

  const std::optional<VersionInfo>& version() const { return version_; }

  // Whether the security directory holds at least one well-formed
  // WIN_CERTIFICATE entry.
  bool has_certificate_table() const { return has_certificate_table_; }
  // The PKCS#7 SignedData of the first entry of type WIN_CERT_TYPE_PKCS_SIGNED_DATA
  // (an Authenticode signature); empty when there is none.
  std::string_view signature() const { return signature_; }

 private:
  PeFile() = default;

  // Bytes at an address, when all `length` of them lie in one region.
  std::optional<std::string_view> AddressBytes(uint32_t address, uint64_t length) const;
  // A NUL-terminated text at an address, of at most kMaxPeNameLength bytes.
  std::optional<std::string> AddressText(uint32_t address) const;
  void ParseExports();
  void ParseResources();
  void ParseCertificates();

  std::string_view image_;
  bool pe32_plus_ = false;
  uint32_t timestamp_ = 0;
  uint32_t checksum_ = 0;
  uint32_t entry_point_ = 0;
  uint8_t linker_major_ = 0;
  uint8_t linker_minor_ = 0;
  uint32_t size_of_headers_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> directories_;
  std::vector<PeSection> sections_;
  std::string_view section_table_;
  bool has_exports_ = false;
  std::vector<std::string> export_names_;
  uint32_t export_function_count_ = 0;
  std::vector<PeResource> resources_;
  size_t resource_type_count_ = 0;
  std::optional<VersionInfo> version_;
  bool has_certificate_table_ = false;
  std::string_view signature_;
};

// Parses a VS_VERSIONINFO block (the data of a version resource); nullopt
// when even its root header is unusable.
std::optional<VersionInfo> ParseVersionInfo(std::string_view block);

// Whether a resource's type or name is `id`: numbers compare as numbers,
// names without regard to ASCII letter case.
bool SameResourceId(const ResourceId& a, const ResourceId& b);

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_PE_FILE_H_
