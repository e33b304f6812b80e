// The signer of an Authenticode signature.
//
// An executable's certificate table holds a PKCS#7 SignedData structure
// (advcheck/pe_file.h extracts it). ReadSigner parses it with OpenSSL and
// returns the subject of the certificate that signed it, found among the
// certificates the structure carries by the issuer and serial number its
// signer information names.
//
// This is identification, not verification: neither the signature over the
// file nor the certificate chain is checked against a trust store. A file
// carrying someone else's signature block reads as signed by them.
//
// Never throws for any input other than std::bad_alloc; safe from any
// thread (OpenSSL 3 needs no locking set-up).
#ifndef KX_ADVCHECK_AUTHENTICODE_H_
#define KX_ADVCHECK_AUTHENTICODE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::advcheck {

struct SignerSubject {
  // The subject's entries in certificate order: OpenSSL's short name of the
  // attribute ("CN", "O", "OU", "C", "L", "ST", "emailAddress" ...) and the
  // value as UTF-8.
  std::vector<std::pair<std::string, std::string>> entries;

  // Whether an entry of `field` has a value that `matches` accepts. Field
  // names compare without regard to ASCII case; "E" and "EMAIL" stand for
  // emailAddress, "S" for ST.
  template <typename Matcher>
  bool AnyValue(std::string_view field, Matcher&& matches) const;
};

// The signer's subject; nullopt when the data is no PKCS#7 SignedData or
// carries no certificate matching its signer.
std::optional<SignerSubject> ReadSigner(std::string_view pkcs7_der);

// The attribute short name that a rule's field name stands for.
std::string CanonicalSubjectField(std::string_view field);

template <typename Matcher>
bool SignerSubject::AnyValue(std::string_view field, Matcher&& matches) const {
  const std::string wanted = CanonicalSubjectField(field);
  for (const auto& [name, value] : entries) {
    if (CanonicalSubjectField(name) == wanted && matches(value)) return true;
  }
  return false;
}

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_AUTHENTICODE_H_
