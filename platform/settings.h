// The installation's settings: one INI file of [section] key = value lines
// (at most 199 characters each).
//
// Sections in use: [keys] (format keys of the data files, no built-in value),
// [service] (folders, network, logs) and [machine] (the Windows view of this
// host). Section and key names compare without regard to letter case; values
// are kept as written, trimmed, with ";" comments removed by the INI reader.
//
// A Settings object is a value: read it once, then share it read-only across
// threads. The typed Require* readers throw SettingsError naming the key and
// the file when a value is missing or malformed; the Get* readers give their
// default for a missing key and throw only for a malformed one.
#ifndef KX_PLATFORM_SETTINGS_H_
#define KX_PLATFORM_SETTINGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::platform {

class Settings {
 public:
  Settings() = default;  // empty settings, source "(none)"
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  Settings(Settings&&) = default;
  Settings& operator=(Settings&&) = default;

  // Reads a settings file. Throws SettingsError when it cannot be read or
  // does not parse (the message names the file and the line).
  static Settings LoadFile(const std::string& path);
  // Parses INI text; `source` names it in error messages.
  static Settings Parse(std::string_view text, std::string source);

  // Where the settings came from, for messages.
  const std::string& source() const { return source_; }

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view fallback) const;
  // A decimal integer in [min, max]; `fallback` when the key is missing.
  int64_t GetInt(std::string_view section, std::string_view key, int64_t fallback, int64_t min,
                 int64_t max) const;
  // true/false, yes/no, on/off, 1/0.
  bool GetBool(std::string_view section, std::string_view key, bool fallback) const;

  std::string RequireString(std::string_view section, std::string_view key) const;
  int64_t RequireInt(std::string_view section, std::string_view key, int64_t min,
                     int64_t max) const;
  // Exactly `byte_count` bytes written as 2 * byte_count hexadecimal digits.
  std::string RequireHexBytes(std::string_view section, std::string_view key,
                              size_t byte_count) const;

  // Every section and key with its value, one per line ("section.key=value",
  // sections in name order, keys in file order): equal for equal settings.
  std::string Text() const;

  // Every key of a section, in file order.
  std::vector<std::pair<std::string, std::string>> Section(std::string_view section) const;

  // Sets or replaces a value (used by tests and by tools that write settings).
  void Set(std::string_view section, std::string_view key, std::string value);

 private:
  [[noreturn]] void Fail(std::string_view section, std::string_view key,
                         std::string_view problem) const;

  std::string source_ = "(none)";
  // Lower-cased "section" -> ordered (lower-cased key, value).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> values_;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_SETTINGS_H_
