// The JSON text kxtool prints: every string comes out as valid UTF-8,
// whatever bytes it held. Pure functions; any thread.
//
// Names and reply values are byte strings (a file name may hold any byte but
// NUL and "/"). A string that is valid UTF-8 is written as it is, escaped as
// JSON requires. One that is not is written with each byte that is no part
// of a valid sequence as U+FFFD, and a member whose value is such a string
// gets a second member "<key>_base64" with the exact bytes in standard
// base64, so nothing is lost:
//
//   {"filename": "a\ufffd.com", "filename_base64": "Yf8uY29t"}
#ifndef KX_TOOLS_JSON_H_
#define KX_TOOLS_JSON_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::tools {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Standard base64 (RFC 4648, with "=" padding).
std::string Base64(std::string_view bytes);

// `text` as a quoted JSON string: ", \ and control characters escaped, each
// byte that is no part of a valid UTF-8 sequence written as \ufffd.
std::string JsonString(std::string_view text);

// Whether `text` is written as a JSON number where numbers are asked for:
// a whole number in decimal, "-" allowed, no leading zero, at most 18
// digits (so that every reader holds it exactly).
bool IsJsonWholeNumber(std::string_view text);

// An object of string members in the given order, each value that is not
// valid UTF-8 followed by its "<key>_base64" member. The members whose key
// is one of `number_keys` are written as numbers when their value is a
// whole number (IsJsonWholeNumber), else as strings.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members,
                       const std::vector<std::string>& number_keys = {});

// The same, but every member whose key is one of `array_keys` goes into one
// array under that key, in order, where its first one stood; an array
// holding a value that is not valid UTF-8 is followed by "<key>_base64", an
// array of every value's exact bytes in base64.
std::string JsonObjectWithArrays(const std::vector<std::pair<std::string, std::string>>& members,
                                 const std::vector<std::string>& array_keys,
                                 const std::vector<std::string>& number_keys = {});

}  // namespace kx::tools

#endif  // KX_TOOLS_JSON_H_
