#include "web/local_integrity.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/error.h"
#include "web/constants.h"

namespace kx::web {
namespace {

constexpr char kEmptySha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

TEST(DigestStringSHA1, Fips180Vectors) {
  EXPECT_EQ(DigestStringSHA1(""), kEmptySha1);
  EXPECT_EQ(DigestStringSHA1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(DigestStringSHA1(std::string(3, '\0')), "29e2dcfbb16f63bb0254df7585a15bb6fb5e927d");
}

// Expected values computed independently (Python hashlib over the XORed
// bytes).
TEST(IntegrityDigest, IdentityRepeatsOverTheMachineValue) {
  const struct {
    std::string machine;
    const char* digest;
  } cases[] = {
      {"", kEmptySha1},
      // 23 bytes against 7: three full rounds and two more bytes.
      {"12345-OEM-8992662-00400", "0f078c47dd01afe6b4ef9e848bfd6ebc4cd9496e"},
      // Bytes equal to the identity's give NUL bytes, digested like others:
      // X = 00 00 00 7e 62.
      {"KXF-1", "aad857f26529d0632918f557cc4d4d8cc68ea785"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(IntegrityDigest(c.machine, kScanServiceIdentity), c.digest);
  }
  EXPECT_EQ(IntegrityDigest("", "anything else"), kEmptySha1);
  EXPECT_THROW(IntegrityDigest("x", ""), kx::Error);
}

TEST(InitializeMachineIdentity, KeepsTheValueOrTheFallback) {
  InitializeMachineIdentity([] { return std::string("12345-OEM-8992662-00400"); });
  EXPECT_EQ(LocalIntegrityDigest(kScanServiceIdentity), "0f078c47dd01afe6b4ef9e848bfd6ebc4cd9496e");

  InitializeMachineIdentity(StubMachineValueReader);
  EXPECT_EQ(MachineIdentity(), "");
  EXPECT_EQ(LocalIntegrityDigest(kScanServiceIdentity), kEmptySha1);

  InitializeMachineIdentity([]() -> std::string { throw std::runtime_error("registry broken"); });
  EXPECT_EQ(MachineIdentity(), "KXScannerFallback");
  EXPECT_EQ(MachineIdentity().size(), 17u);
}

}  // namespace
}  // namespace kx::web
