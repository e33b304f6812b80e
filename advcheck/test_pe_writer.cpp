/*
 * Builds the bytes of small PE images, version resources and PKCS#7 signatures from plain
 * descriptions. Generated sections contain their own addresses, so Build predicts where each will
 * lie, generates it, and only then writes the headers and appends the data of all sections in the
 * same order. The prediction and the later placement must therefore advance addresses alike. The
 * Put and Append helpers write little-endian values and lengthen the string when needed, and Pad
 * aligns relative to the start of the string it is given.
 */
#include "advcheck/test_pe_writer.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace kx::advcheck::testpe {
namespace {

// The section table must end inside these bytes. For PE32+ it starts at 0x188, which leaves room
// for 15 headers of 40 bytes, generated sections included; a longer table would lengthen the image
// and shift the data behind it.
constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kLfanew = 0x80;

// 100 with alignment 0x200 gives 0x200, while 0 and exact multiples stay as they are. The sum is
// taken in 64 bits, so a value near 4 GiB does not wrap before the division.
uint32_t AlignUp(uint64_t value, uint32_t alignment) {
  return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

void Put16(std::string& out, size_t at, uint32_t value) {
  if (out.size() < at + 2) out.resize(at + 2, '\0');
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, size_t at, uint32_t value) {
  Put16(out, at, value & 0xFFFF);
  Put16(out, at + 2, value >> 16);
}

void Append16(std::string& out, uint32_t value) { Put16(out, out.size(), value); }
void Append32(std::string& out, uint32_t value) { Put32(out, out.size(), value); }

void Pad(std::string& out, size_t alignment) {
  while (out.size() % alignment != 0) out += '\0';
}

std::string Utf16(std::string_view text, bool terminated) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  if (terminated) out.append(2, '\0');
  return out;
}

// Directory (40 bytes), function table, name table, ordinal table and texts follow one another;
// for 3 names they start at 0, 40, 52, 64 and 70. The names are sorted because Windows looks them
// up by binary search. `base` is the section's address, added to the offsets that the directory
// and the name table store.
std::string ExportSection(std::vector<std::string> names, uint32_t base) {
  std::sort(names.begin(), names.end());
  const uint32_t n = static_cast<uint32_t>(names.size());
  const uint32_t functions_at = 40;
  const uint32_t names_at = functions_at + 4 * n;
  const uint32_t ordinals_at = names_at + 4 * n;
  const uint32_t strings_at = ordinals_at + 2 * n;
  std::string out(strings_at, '\0');
  std::string strings = "test.dll";
  strings += '\0';
  std::vector<uint32_t> name_offsets;
  for (const std::string& name : names) {
    name_offsets.push_back(strings_at + static_cast<uint32_t>(strings.size()));
    strings += name;
    strings += '\0';
  }
  Put32(out, 12, base + strings_at);  // Name
  Put32(out, 16, 1);                  // Base
  Put32(out, 20, n);                  // NumberOfFunctions
  Put32(out, 24, n);                  // NumberOfNames
  Put32(out, 28, base + functions_at);
  Put32(out, 32, base + names_at);
  Put32(out, 36, base + ordinals_at);
  for (uint32_t i = 0; i < n; ++i) {
    Put32(out, functions_at + 4 * i, 0x1000 + 16 * i);
    Put32(out, names_at + 4 * i, base + name_offsets[i]);
    Put16(out, ordinals_at + 2 * i, i);
  }
  return out + strings;
}

// Sort key of a resource directory: named entries first, by name, then
// numbered ones by number, as the resource compiler writes them.
std::pair<int, std::string> Order(const TestResourceId& id) {
  if (!id.name.empty()) return {0, id.name};
  // Ten digits with leading zeros make text order equal number order: 2 becomes 0000000002 and
  // sorts before 0000000016, where a plain "2" would come after "16". The id has to fit in an int.
  std::string number(10, '0');
  for (int i = 9, v = static_cast<int>(id.id); i >= 0; --i, v /= 10) number[i] = char('0' + v % 10);
  return {1, number};
}

// Lays out root directory, type directories, language directories, data entries, name texts and
// data in that order. Offsets inside the tree count from the section's start; only the data
// entries hold addresses, hence `base`. With three types of one name each, the root takes 16 + 3 *
// 8 = 40 bytes, the type directories end at 112, the language directories at 184 and the data
// entries at 232, where the texts begin.
std::string ResourceSection(const std::vector<TestResource>& resources, uint32_t base) {
  // type -> name -> data, each level in directory order.
  std::map<std::pair<int, std::string>,
           std::pair<TestResourceId, std::map<std::pair<int, std::string>, const TestResource*>>>
      tree;
  for (const TestResource& resource : resources) {
    auto& type = tree[Order(resource.type)];
    type.first = resource.type;
    // A later resource with the same type and name replaces the earlier one. The pointer stays
    // valid because the caller's vector is not changed.
    type.second[Order(resource.name)] = &resource;
  }
  // Sizes of each part, in the order they are laid out.
  size_t names = 0;
  for (const auto& [key, type] : tree) names += type.second.size();
  const uint32_t root_size = 16 + 8 * static_cast<uint32_t>(tree.size());
  uint32_t type_dirs_size = 0;
  for (const auto& [key, type] : tree) {
    type_dirs_size += 16 + 8 * static_cast<uint32_t>(type.second.size());
  }
  const uint32_t language_dirs_at = root_size + type_dirs_size;
  const uint32_t data_entries_at = language_dirs_at + 24 * static_cast<uint32_t>(names);
  uint32_t strings_at = data_entries_at + 16 * static_cast<uint32_t>(names);

  std::string out(strings_at, '\0');
  std::string strings;
  std::string blobs;
  // Gives an entry's first field: the number itself, or the high bit plus the offset of a text
  // stored with its length in front and no NUL. If CUSTOM is the first text, at 232, the field is
  // 0x800000E8; it takes 2 + 12 bytes, so the next text starts at 246.
  auto name_field = [&](const TestResourceId& id) -> uint32_t {
    if (id.name.empty()) return id.id;
    const uint32_t at = strings_at + static_cast<uint32_t>(strings.size());
    Append16(strings, static_cast<uint32_t>(id.name.size()));
    strings += Utf16(id.name, false);
    return 0x80000000u | at;
  };
  auto directory = [&](size_t at, uint32_t named, uint32_t numbered) {
    Put16(out, at + 12, named);
    Put16(out, at + 14, numbered);
  };
  std::vector<std::pair<uint32_t, const TestResource*>> data_entries;  // entry offset, resource

  uint32_t named_types = 0;
  for (const auto& [key, type] : tree) named_types += key.first == 0;
  directory(0, named_types, static_cast<uint32_t>(tree.size()) - named_types);
  uint32_t type_dir = root_size;
  uint32_t language_dir = language_dirs_at;
  uint32_t data_entry = data_entries_at;
  size_t type_index = 0;
  for (const auto& [key, type] : tree) {
    Put32(out, 16 + 8 * type_index, name_field(type.first));
    // The high bit marks an offset to a further directory. The language entry below leaves it
    // clear, as it leads to a data entry.
    Put32(out, 16 + 8 * type_index + 4, 0x80000000u | type_dir);
    uint32_t named = 0;
    for (const auto& [name_key, resource] : type.second) named += name_key.first == 0;
    directory(type_dir, named, static_cast<uint32_t>(type.second.size()) - named);
    size_t name_index = 0;
    for (const auto& [name_key, resource] : type.second) {
      Put32(out, type_dir + 16 + 8 * name_index, name_field(resource->name));
      Put32(out, type_dir + 16 + 8 * name_index + 4, 0x80000000u | language_dir);
      directory(language_dir, 0, 1);
      Put32(out, language_dir + 16, 0x409);
      Put32(out, language_dir + 20, data_entry);
      data_entries.emplace_back(data_entry, resource);
      language_dir += 24;
      data_entry += 16;
      ++name_index;
    }
    type_dir += 16 + 8 * static_cast<uint32_t>(type.second.size());
    ++type_index;
  }
  out += strings;
  Pad(out, 4);
  // Filled in only now because the data follows the name texts, whose total size was not known
  // until the whole tree had been walked. The stated size leaves out the padding.
  for (const auto& [entry, resource] : data_entries) {
    Put32(out, entry, base + static_cast<uint32_t>(out.size()));
    Put32(out, entry + 4, static_cast<uint32_t>(resource->data.size()));
    out += resource->data;
    Pad(out, 4);
  }
  return out;
}

// One block of a version resource: header, key, value, children, with the
// 4-byte alignment the format asks for (relative to the block's start,
// which is itself aligned).
std::string VersionBlock(std::string_view key, std::string_view value, uint16_t value_length,
                         uint16_t type, const std::vector<std::string>& children) {
  // The 6-byte header is filled in last, when the total length is known. That length is a 16-bit
  // field, so a block has to stay below 64 KiB.
  std::string out(6, '\0');
  out += Utf16(key, true);
  Pad(out, 4);
  out += value;
  for (const std::string& child : children) {
    // Padding goes before a child and not after it, so it counts in the parent's length and not in
    // the child's.
    Pad(out, 4);
    out += child;
  }
  Put16(out, 0, static_cast<uint32_t>(out.size()));
  Put16(out, 2, value_length);
  Put16(out, 4, type);
  return out;
}

// The freeing function is a template argument, so the pointers carry no extra state. It must
// return void, which BIO_free_all does and BIO_free does not.
template <typename T, void (*Free)(T*)>
struct OpensslDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpensslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslDeleter<BIO, BIO_free_all>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, OpensslDeleter<PKCS7, PKCS7_free>>;

}  // namespace

std::string TestPeWriter::Build() const {
  std::vector<TestSection> all = sections;
  // Generated sections need their own address: lay the others out first.
  auto next_address = [&all] {
    uint32_t address = kSectionAlignment;
    for (const TestSection& s : all) {
      address += AlignUp(std::max<size_t>(s.data.size(), 1), kSectionAlignment);
    }
    return address;
  };
  uint32_t export_address = 0, export_size = 0, resource_address = 0, resource_size = 0;
  if (!exports.empty()) {
    export_address = next_address();
    all.push_back({".edata", ExportSection(exports, export_address), 0x40000040});
    export_size = static_cast<uint32_t>(all.back().data.size());
  }
  if (!resources.empty()) {
    resource_address = next_address();
    all.push_back({".rsrc", ResourceSection(resources, resource_address), 0x40000040});
    resource_size = static_cast<uint32_t>(all.back().data.size());
  }

  // The part before the directories, 112 or 96 bytes, plus 16 directories of 8 bytes.
  const uint32_t optional_size = pe32_plus ? 240 : 224;
  std::string image(kHeadersSize, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3C, kLfanew);
  image.replace(kLfanew, 4, std::string("PE\0\0", 4));
  const size_t file_header = kLfanew + 4;
  Put16(image, file_header, pe32_plus ? 0x8664 : 0x014C);
  Put16(image, file_header + 2, static_cast<uint32_t>(all.size()));
  Put32(image, file_header + 4, timestamp);
  Put16(image, file_header + 16, optional_size);
  Put16(image, file_header + 18, pe32_plus ? 0x0022 : 0x0102);

  const size_t optional = file_header + 20;
  Put16(image, optional, pe32_plus ? 0x20B : 0x10B);
  image[optional + 2] = static_cast<char>(linker_major);
  image[optional + 3] = static_cast<char>(linker_minor);
  uint32_t address = kSectionAlignment;
  uint32_t raw = kHeadersSize;
  std::vector<std::pair<uint32_t, uint32_t>> placed;  // address, raw offset
  for (const TestSection& s : all) {
    placed.emplace_back(address, raw);
    address += AlignUp(std::max<size_t>(s.data.size(), 1), kSectionAlignment);
    raw += AlignUp(s.data.size(), kFileAlignment);
  }
  const uint32_t entry =
      entry_section < placed.size() ? placed[entry_section].first + entry_offset : 0;
  Put32(image, optional + 16, entry);
  // PE32 has a 4-byte ImageBase at 28, PE32+ an 8-byte one at 24, here 0x140000000. The fields
  // written from 32 to 68 lie at the same place in both.
  if (!pe32_plus) {
    Put32(image, optional + 28, 0x00400000);  // ImageBase
  } else {
    Put32(image, optional + 24, 0x40000000);  // ImageBase, low half
    Put32(image, optional + 28, 0x00000001);
  }
  Put32(image, optional + 32, kSectionAlignment);
  Put32(image, optional + 36, kFileAlignment);
  Put16(image, optional + 40, 5);        // operating system version
  Put16(image, optional + 48, 5);        // subsystem version
  Put32(image, optional + 56, address);  // SizeOfImage
  Put32(image, optional + 60, kHeadersSize);
  Put32(image, optional + 64, checksum);
  Put16(image, optional + 68, 2);  // Windows GUI
  // Four stack and heap sizes in front of the count grow from 4 to 8 bytes each in PE32+, moving
  // it by 16.
  const size_t count_at = optional + (pe32_plus ? 108 : 92);
  const size_t directories = optional + (pe32_plus ? 112 : 96);
  Put32(image, count_at, 16);
  Put32(image, directories + 0, export_address);
  Put32(image, directories + 4, export_size);
  Put32(image, directories + 16, resource_address);
  Put32(image, directories + 20, resource_size);

  const size_t table = optional + optional_size;
  for (size_t i = 0; i < all.size(); ++i) {
    const size_t at = table + 40 * i;
    // Copies at most 8 characters over as many bytes, so the image keeps its length; a shorter
    // name keeps its trailing NULs.
    image.replace(at, std::min<size_t>(all[i].name.size(), 8), all[i].name, 0, 8);
    Put32(image, at + 8, static_cast<uint32_t>(all[i].data.size()));
    Put32(image, at + 12, placed[i].first);
    Put32(image, at + 16, AlignUp(all[i].data.size(), kFileAlignment));
    Put32(image, at + 20, placed[i].second);
    Put32(image, at + 36, all[i].characteristics);
  }
  // Same order and rounding as in the placement loop, or the raw offsets in the table would be
  // wrong. Padding the whole image works because 0x400 is itself a multiple of 0x200.
  for (const TestSection& s : all) {
    image += s.data;
    Pad(image, kFileAlignment);
  }
  if (!certificate.empty()) {
    Pad(image, 8);
    const uint32_t table_at = static_cast<uint32_t>(image.size());
    // The entry's length counts its 8-byte header but not the padding, while the directory size
    // counts both: 41 bytes of data give 49 and 56.
    Append32(image, 8 + static_cast<uint32_t>(certificate.size()));
    Append16(image, 0x0200);  // WIN_CERT_REVISION_2_0
    Append16(image, 0x0002);  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
    image += certificate;
    Pad(image, 8);
    Put32(image, directories + 32, table_at);
    Put32(image, directories + 36, static_cast<uint32_t>(image.size()) - table_at);
  }
  return image;
}

std::string BuildVersionInfo(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string fixed;
  Append32(fixed, 0xFEEF04BD);  // signature
  Append32(fixed, 0x00010000);  // structure version
  Append32(fixed, 0x00010002);  // file version 1.2
  Append32(fixed, 0x00030004);  // .3.4
  Append32(fixed, 0x00010002);  // product version
  Append32(fixed, 0x00030004);
  Append32(fixed, 0x3F);        // flags mask
  Append32(fixed, 0);           // flags
  Append32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  Append32(fixed, 1);           // VFT_APP
  Append32(fixed, 0);
  Append32(fixed, 0);
  Append32(fixed, 0);
  std::vector<std::string> entries;
  for (const auto& [name, value] : strings) {
    // Text lengths count characters with the NUL, so "1.2" gives 4, while the binary blocks below
    // state bytes.
    entries.push_back(
        VersionBlock(name, Utf16(value, true), static_cast<uint16_t>(value.size() + 1), 1, {}));
  }
  const std::string table = VersionBlock("040904B0", "", 0, 1, entries);
  const std::string string_info = VersionBlock("StringFileInfo", "", 0, 1, {table});
  std::string translation;
  Append16(translation, 0x0409);
  Append16(translation, 0x04B0);
  const std::string var = VersionBlock("Translation", translation, 4, 0, {});
  const std::string var_info = VersionBlock("VarFileInfo", "", 0, 1, {var});
  return VersionBlock("VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), 0,
                      {string_info, var_info});
}

std::string SignedPkcs7(const std::vector<std::pair<std::string, std::string>>& subject,
                        std::string_view content) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("OpenSSL: cannot create a key");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4711);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  // Issuer equal to subject makes the certificate self-signed, so the name has to be complete by
  // now. Signing comes last because it covers the fields set before.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("OpenSSL: cannot sign the certificate");
  }
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Without the detached flag the content is embedded in the result; PKCS7_BINARY keeps its bytes
  // from being converted as text.
  Pkcs7Ptr p7(PKCS7_sign(cert.get(), key.get(), nullptr, data.get(), PKCS7_BINARY));
  if (!p7) throw std::runtime_error("OpenSSL: cannot sign the data");
  // Null makes i2d_PKCS7 allocate the buffer, which then has to be freed here.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7.get(), &der);
  if (length <= 0) throw std::runtime_error("OpenSSL: cannot encode PKCS#7");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace kx::advcheck::testpe
