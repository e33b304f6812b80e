// The digest behind "/integrity-local": a machine value mixed with the
// server's identity text and hashed, so that a local client that knows the
// identity text can tell the genuine service from anything else that took
// its port.
//
// The machine value is read once at start-up, before any connection thread
// runs, and only read afterwards; every function here may then be called
// from any thread. Nothing here throws except LocalIntegrityDigest and
// IntegrityDigest for an empty identity text, which is a programming error.
#ifndef KX_WEB_LOCAL_INTEGRITY_H_
#define KX_WEB_LOCAL_INTEGRITY_H_

#include <functional>
#include <string>
#include <string_view>

namespace kx::web {

// Gives the machine value (stored as is, byte for byte); throws when the
// value cannot be read because of an error. A value that is simply absent is
// the empty text, not an error.
using MachineValueReader = std::function<std::string()>;

// Reads the machine value through `reader` and keeps it for the life of the
// process; a reader that throws leaves kMachineIdentityFallback instead.
// REQUIRES: no connection thread is running.
void InitializeMachineIdentity(const MachineValueReader& reader);

// Stands in until the registry layer provides the real value: the empty
// text, as when the value is missing.
std::string StubMachineValueReader();

// The value InitializeMachineIdentity stored; empty before it ran.
const std::string& MachineIdentity();

// SHA-1 (FIPS 180-1) of all bytes of `data`, NUL included, as 40 lower-case
// hexadecimal characters.
std::string DigestStringSHA1(std::string_view data);

// The machine value with each byte XORed with the identity byte at its
// position modulo the identity's length (the identity repeats; the result is
// as long as the machine value), then DigestStringSHA1. Throws kx::Error when
// `identity` is empty.
std::string IntegrityDigest(std::string_view machine_value, std::string_view identity);

// IntegrityDigest of MachineIdentity() and `identity`.
std::string LocalIntegrityDigest(std::string_view identity);

}  // namespace kx::web

#endif  // KX_WEB_LOCAL_INTEGRITY_H_
