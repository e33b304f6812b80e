/*
 * Builds JSON text from byte strings that may not be valid UTF-8. One decoder, Utf8SequenceLength,
 * drives both the validity check and the string writer, so they agree on which bytes are bad. The
 * object writers send single members through JsonMember, which chooses between number and string
 * and adds the base64 twin; array members are gathered by key instead. Results are built in local
 * strings, and no state is kept between calls.
 */
#include "tools/json.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace kx::tools {
namespace {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0
// when the byte there starts none (the table of well-formed byte sequences
// of the Unicode standard, section 3.9).
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. `at` must lie
  // inside the text, as the lead byte is read unchecked.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // Only the second byte's range depends on the lead byte; later bytes are checked against the
  // full 80 to BF. So E0 A0 80 (U+0800) passes, while E0 9F 80 is refused as overlong.
  uint8_t second_min = 0x80, second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // shorter forms are overlong
    if (lead == 0xED) second_max = 0x9F;  // D800 to DFFF are surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 (overlong) or F5 to FF
  }
  // Must come before byte(1) is read: a sequence cut off by the end of the text would otherwise be
  // read past its end.
  if (text.size() - at < length) return 0;
  if (byte(1) < second_min || byte(1) > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    // A valid sequence is at least one byte long, so the loop always advances. Empty text is
    // valid.
    at += length;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 bytes gives 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    for (size_t i = 0; i < 3; ++i) {
      // Missing bytes count as zero, so a short last group still fills 24 bits and the shifts
      // below need no special case.
      group = group << 8 | (i < n ? static_cast<uint8_t>(bytes[at + i]) : 0u);
    }
    for (size_t i = 0; i < 4; ++i) {
      // n bytes fill n + 1 characters, the rest is padding. For the single byte "M" (4D) the group
      // is 4D0000, its first two sextets are 19 and 16, and the result is "TQ==".
      out.push_back(i <= n ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=');
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      out += "\\ufffd";
      // Moves on by one byte, not by the length the lead byte promised, so valid text right after
      // it survives. E2 82 at the end of a text therefore gives two replacement marks.
      ++at;
      continue;
    }
    // Longer sequences hold no byte below 0x80, so nothing in them needs an escape.
    if (length > 1) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[at++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

bool IsJsonWholeNumber(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  // A lone "-" leaves no digits and is refused here.
  if (digits.empty() || digits.size() > 18) return false;
  // "0" and "-0" pass, "007" does not, as JSON allows no leading zeros.
  if (digits.size() > 1 && digits.front() == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// `"key": value` for a member that is not an array.
std::string JsonMember(const std::string& key, const std::string& value,
                       const std::vector<std::string>& number_keys) {
  const bool number = std::find(number_keys.begin(), number_keys.end(), key) != number_keys.end();
  // The value goes out unquoted, so the check is what keeps the output valid: "12a" under a number
  // key falls through and is written as a string.
  if (number && IsJsonWholeNumber(value)) return JsonString(key) + ": " + value;
  std::string out = JsonString(key) + ": " + JsonString(value);
  // The base64 text needs no escaping, as its alphabet has no quote, backslash or control
  // character.
  if (!IsValidUtf8(value))
    out += ", " + JsonString(key + "_base64") + ": \"" + Base64(value) + "\"";
  return out;
}

}  // namespace

std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members,
                       const std::vector<std::string>& number_keys) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A size above 1 means something follows the brace, so a comma is due.
    if (out.size() > 1) out += ", ";
    out += JsonMember(key, value, number_keys);
  }
  return out + "}";
}

std::string JsonObjectWithArrays(const std::vector<std::pair<std::string, std::string>>& members,
                                 const std::vector<std::string>& array_keys,
                                 const std::vector<std::string>& number_keys) {
  const auto is_array = [&](const std::string& key) {
    return std::find(array_keys.begin(), array_keys.end(), key) != array_keys.end();
  };
  std::string out = "{";
  // Array keys already written. Their later members are skipped, as the first one gathered them
  // all: a=1, b=2, a=3 with array key a gives {"a": ["1", "3"], "b": "2"}.
  std::vector<std::string> done;
  for (const auto& [key, value] : members) {
    if (!is_array(key)) {
      if (out.size() > 1) out += ", ";
      out += JsonMember(key, value, number_keys);
      continue;
    }
    if (std::find(done.begin(), done.end(), key) != done.end()) continue;
    done.push_back(key);
    std::string values, encoded;
    bool valid = true;
    for (const auto& [other_key, other_value] : members) {
      if (other_key != key) continue;
      // The quotes make even an empty value's text non-empty, so an empty first value still gets
      // its comma.
      if (!values.empty()) values += ", ", encoded += ", ";
      // Array values are written as strings, even when the key is also in `number_keys`.
      values += JsonString(other_value);
      // Encoded for every value, valid or not, so that both arrays have the same length and an
      // index means the same value in each.
      encoded += "\"" + Base64(other_value) + "\"";
      valid = valid && IsValidUtf8(other_value);
    }
    if (out.size() > 1) out += ", ";
    out += JsonString(key) + ": [" + values + "]";
    if (!valid) out += ", " + JsonString(key + "_base64") + ": [" + encoded + "]";
  }
  return out + "}";
}

}  // namespace kx::tools
