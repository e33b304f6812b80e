// Small Windows executables for tests, built in memory.
//
// TestPeWriter lays out a PE32 or PE32+ image with the sections, export
// names, resources and certificate table a test asks for, in the layout a
// linker would use (headers in 0x400 bytes, file alignment 0x200, section
// alignment 0x1000). The images are not meant to run, only to be read.
// Test-only code: not part of the check library.
#ifndef KX_ADVCHECK_TEST_PE_WRITER_H_
#define KX_ADVCHECK_TEST_PE_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::advcheck::testpe {

// A resource type or name: a number, or a name when `name` is not empty.
struct TestResourceId {
  uint32_t id = 0;
  std::string name;
};

struct TestResource {
  TestResourceId type;
  TestResourceId name;
  std::string data;
};

struct TestSection {
  std::string name;
  std::string data;
  uint32_t characteristics = 0x60000020;  // code, execute, read
};

class TestPeWriter {
 public:
  bool pe32_plus = false;
  uint32_t timestamp = 0x4A5BC60F;
  uint32_t checksum = 0x0001F00D;
  uint8_t linker_major = 9;
  uint8_t linker_minor = 0;
  // The entry point: an offset into the data of section entry_section.
  size_t entry_section = 0;
  uint32_t entry_offset = 0;

  std::vector<TestSection> sections;
  // Exported names; when not empty, an ".edata" section follows the others.
  std::vector<std::string> exports;
  // When not empty, an ".rsrc" section follows, with one language (0x409)
  // per type and name.
  std::vector<TestResource> resources;
  // DER PKCS#7 data; when not empty, a certificate table (one
  // WIN_CERTIFICATE of type PKCS_SIGNED_DATA) is appended after the
  // sections.
  std::string certificate;

  std::string Build() const;
};

// A VS_VERSIONINFO block with a fixed part and one string table (040904B0).
std::string BuildVersionInfo(const std::vector<std::pair<std::string, std::string>>& strings);

// DER PKCS#7 SignedData over `content`, signed with a fresh key by a
// self-signed certificate whose subject has these (field, value) entries,
// fields as OpenSSL names them ("CN", "O", "C", "emailAddress" ...).
std::string SignedPkcs7(const std::vector<std::pair<std::string, std::string>>& subject,
                        std::string_view content);

}  // namespace kx::advcheck::testpe

#endif  // KX_ADVCHECK_TEST_PE_WRITER_H_
