// ASCII-only case folding: the one place the project changes the case of
// text. No locale and no UTF decoding take part, so bytes of 128 and above
// (and every byte that is not a letter) pass through unchanged.
//
// Stateless; any thread.
#ifndef KX_DIGESTS_ASCII_H_
#define KX_DIGESTS_ASCII_H_

#include <string>
#include <string_view>

namespace kx::digests {

// a-z become A-Z; every other byte stays.
std::string AsciiUpper(std::string_view text);
char AsciiUpper(char c);

// A-Z become a-z; every other byte stays.
std::string AsciiLower(std::string_view text);
char AsciiLower(char c);

}  // namespace kx::digests

#endif  // KX_DIGESTS_ASCII_H_
