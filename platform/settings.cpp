#include "platform/settings.h"

#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "digests/ascii.h"
#include "digests/hex.h"
#include "platform/error.h"

namespace kx::platform {
namespace {

// Carries the target through the library's void pointer. The Settings object is borrowed and only
// has to outlive the parse call.
struct ParseState {
  Settings* settings;
};

// Returning nonzero tells the INI library that the entry was accepted; 0 would be reported as an
// error on that line. A null value becomes empty text, since a std::string cannot be built from
// null.
int OnValue(void* user, const char* section, const char* name, const char* value) {
  static_cast<ParseState*>(user)->settings->Set(section, name, value ? value : "");
  return 1;
}

// What the INI reader of the system's library accepts per line.
constexpr size_t kMaxLineLength = 199;

// The whole text has to be the number: "7x" stops before the end and fails, as do a leading "+" or
// a space. A number too large for 64 bits fails through ec.
bool ParseInt(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

Settings Settings::LoadFile(const std::string& path) {
  const std::string name = "settings file " + path;
  struct stat st {};
  // Only a missing file is reported here. After another stat failure st is still all zero, so the
  // folder check below does not fire and the open reports the reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    throw SettingsError(
        "cannot read " + name +
        ": give an existing file with --config, or put KXFSSvc.conf beside the program");
  }
  // A folder opens and reads as empty text, which would surface later as
  // a missing key.
  if (S_ISDIR(st.st_mode)) throw SettingsError(name + " is a folder; give the settings file");
  // The stream does not say why it failed, so errno is cleared first and read afterwards; EIO
  // stands in when nothing set it.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // The input stream is tested, not the output one: copying an empty file sets the fail bit on the
  // output stream, yet an empty file is valid and gives empty settings.
  if (!in || in.bad()) {
    const int err = errno != 0 ? errno : EIO;
    throw SettingsError("cannot read " + name + ": " + ErrnoText(err) +
                        "; make it readable or give another file with --config");
  }
  return Parse(text.str(), path);
}

Settings Settings::Parse(std::string_view text, std::string source) {
  Settings settings;
  settings.source_ = std::move(source);
  // The system's INI reader cuts longer lines (and would deliver a truncated
  // value before reporting it): refuse them up front with a clear message.
  size_t line_number = 1;
  // The bound is inclusive so that a last line without a line end is checked too. After a final
  // line end there is one more pass with length 0.
  for (size_t start = 0; start <= text.size(); ++line_number) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t length = end - start;
    // A CR before the line end is not counted, so files with CR LF get the same 199 characters.
    // Testing the length first avoids reading before an empty line.
    if (length > 0 && text[end - 1] == '\r') --length;
    if (length > kMaxLineLength) {
      throw SettingsError(settings.source_ + ":" + std::to_string(line_number) +
                          ": settings line is longer than " + std::to_string(kMaxLineLength) +
                          " characters; shorten it (a symbolic link can stand for a long folder)");
    }
    start = end + 1;
  }
  ParseState state{&settings};
  // The library wants NUL-terminated text, which a string_view does not promise.
  const std::string copy(text);
  // The result is 0 or the number of the first line in error. Entries accepted up to then are
  // dropped with the local object when the exception leaves.
  const int line = ini_parse_string(copy.c_str(), &OnValue, &state);
  if (line != 0) {
    throw SettingsError(settings.source_ + ":" + std::to_string(line) +
                        ": settings line does not parse (expected [section] or key = value)");
  }
  return settings;
}

// Replacing in place keeps the position of the first occurrence: a=1, b=2, a=3 ends as a=3, b=2.
void Settings::Set(std::string_view section, std::string_view key, std::string value) {
  auto& entries = values_[digests::AsciiLower(section)];
  const std::string lower_key = digests::AsciiLower(key);
  for (auto& entry : entries) {
    if (entry.first == lower_key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(lower_key, std::move(value));
}

// An entry with an empty value is found and returned as empty text; nullopt means that there is no
// entry.
std::optional<std::string> Settings::Get(std::string_view section, std::string_view key) const {
  const auto it = values_.find(digests::AsciiLower(section));
  if (it == values_.end()) return std::nullopt;
  const std::string lower_key = digests::AsciiLower(key);
  for (const auto& entry : it->second) {
    if (entry.first == lower_key) return entry.second;
  }
  return std::nullopt;
}

std::string Settings::GetString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
  auto value = Get(section, key);
  return value ? *value : std::string(fallback);
}

// The fallback serves only an absent key and is not checked against the range. A key that is
// present but empty throws, because RequireString treats empty as missing.
int64_t Settings::GetInt(std::string_view section, std::string_view key, int64_t fallback,
                         int64_t min, int64_t max) const {
  if (!Get(section, key)) return fallback;
  return RequireInt(section, key, min, max);
}

bool Settings::GetBool(std::string_view section, std::string_view key, bool fallback) const {
  const auto value = Get(section, key);
  if (!value) return fallback;
  const std::string v = digests::AsciiLower(*value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  // Reached for unknown words and for an empty value alike. Fail does not return, so no result is
  // needed after it.
  Fail(section, key, "must be true or false");
}

std::string Settings::RequireString(std::string_view section, std::string_view key) const {
  auto value = Get(section, key);
  if (!value || value->empty()) Fail(section, key, "is missing");
  return *value;
}

int64_t Settings::RequireInt(std::string_view section, std::string_view key, int64_t min,
                             int64_t max) const {
  const std::string text = RequireString(section, key);
  int64_t value = 0;
  // Parsing is tested first, so the range is compared only with a number that was really read.
  if (!ParseInt(text, &value) || value < min || value > max) {
    Fail(section, key,
         "must be a decimal number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

std::string Settings::RequireHexBytes(std::string_view section, std::string_view key,
                                      size_t byte_count) const {
  const std::string text = RequireString(section, key);
  // Length and digits are checked before decoding; 16 bytes need exactly 32 digits.
  if (!digests::IsHexDigits(text, 2 * byte_count)) {
    Fail(section, key, "must be " + std::to_string(2 * byte_count) + " hexadecimal digits");
  }
  return digests::HexPairsToBytes(text, false);
}

// Hands out a copy with the keys in lower case. An unknown section gives an empty list, not an
// error.
std::vector<std::pair<std::string, std::string>> Settings::Section(std::string_view section) const {
  const auto it = values_.find(digests::AsciiLower(section));
  if (it == values_.end()) return {};
  return it->second;
}

void Settings::Fail(std::string_view section, std::string_view key,
                    std::string_view problem) const {
  // Section and key appear as the caller spelled them. The rejected value is left out of the
  // message.
  throw SettingsError("setting [" + std::string(section) + "] " + std::string(key) + " in " +
                      source_ + " " + std::string(problem));
}

std::string Settings::Text() const {
  std::string text;
  for (const auto& [section, keys] : values_) {
    for (const auto& [key, value] : keys) text += section + '.' + key + '=' + value + '\n';
  }
  return text;
}

}  // namespace kx::platform
