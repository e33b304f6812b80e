#include "advcheck/authenticode.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

#include "digests/ascii.h"

namespace kx::advcheck {
namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct X509StackFree {
  // The signers stack holds pointers into the PKCS#7 structure: free only
  // the stack itself.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

}  // namespace

std::string CanonicalSubjectField(std::string_view field) {
  const std::string upper = digests::AsciiUpper(field);
  if (upper == "E" || upper == "EMAIL" || upper == "EMAILADDRESS") return "EMAILADDRESS";
  if (upper == "S") return "ST";
  return upper;
}

namespace {

std::optional<SignerSubject> ReadSignerOrFail(std::string_view pkcs7_der) {
  if (pkcs7_der.empty()) return std::nullopt;
  const auto* cursor = reinterpret_cast<const unsigned char*>(pkcs7_der.data());
  std::unique_ptr<PKCS7, Pkcs7Free> p7(
      d2i_PKCS7(nullptr, &cursor, static_cast<long>(pkcs7_der.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return std::nullopt;
  // Authenticode's content is SpcIndirectDataContent, which OpenSSL keeps
  // as an opaque value; the signer lookup does not need it.
  std::unique_ptr<STACK_OF(X509), X509StackFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) < 1) return std::nullopt;
  const X509* signer = sk_X509_value(signers.get(), 0);
  const X509_NAME* subject = X509_get_subject_name(signer);
  if (subject == nullptr) return std::nullopt;

  SignerSubject result;
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    const char* short_name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) continue;
    std::unique_ptr<unsigned char, OpensslFree> owned(utf8);
    result.entries.emplace_back(
        short_name != nullptr ? short_name : "",
        std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
  }
  return result;
}

}  // namespace

std::optional<SignerSubject> ReadSigner(std::string_view pkcs7_der) {
  auto result = ReadSignerOrFail(pkcs7_der);
  // A failed parse leaves reasons on this thread's OpenSSL error queue;
  // other users of OpenSSL in the process must not find them there.
  ERR_clear_error();
  return result;
}

}  // namespace kx::advcheck
