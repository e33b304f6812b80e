/*
 * Turns the [archives] section of parsed settings into the values an archive walk runs on.
 * ArchiveSettingsFrom reads the switch and the numbers with their defaults and bounds, and
 * ParseExtensions brings the extension list to the form the walker compares against. A malformed
 * value leaves by exception, so a caller never gets half-read settings.
 */
#include "archives/archive_settings.h"

#include <algorithm>
#include <string_view>

#include "digests/ascii.h"
#include "platform/cpu_count.h"
#include "platform/error.h"
#include "platform/settings.h"

namespace kx::archives {
namespace {

constexpr char kSection[] = "archives";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Keeps the order of first appearance: ".Zip, exe,,jar , zip" gives ZIP, EXE, JAR, the empty item
// being skipped and the second zip dropped as a duplicate.
std::vector<std::string> ParseExtensions(const platform::Settings& settings) {
  std::vector<std::string> out;
  const std::string text = settings.GetString(kSection, "extensions", "");
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (item.empty()) continue;
    // The walker compares only what follows a name's last dot, so "tar.gz" could never match and
    // is refused. The cast keeps bytes above 0x7f, negative where char is signed, from passing for
    // control characters.
    const bool bad = std::any_of(item.begin(), item.end(), [](char c) {
      return c == '/' || c == '\\' || c == '.' || static_cast<unsigned char>(c) <= ' ';
    });
    if (bad) {
      throw SettingsError("setting [archives] extensions in " + settings.source() +
                          " must be a comma list of file name extensions such as zip, jar (\"" +
                          std::string(item) + "\" is not one)");
    }
    std::string extension = digests::AsciiUpper(item);
    if (std::find(out.begin(), out.end(), extension) == out.end()) out.push_back(extension);
  }
  return out;
}

}  // namespace

ArchiveSettings ArchiveSettingsFrom(const platform::Settings& settings) {
  ArchiveSettings out;
  out.enabled = settings.GetBool(kSection, "enabled", true);
  ArchiveLimits& limits = out.limits;
  // The lower bound of 1 keeps negatives out of the unsigned casts below, where they would become
  // huge limits.
  limits.max_depth = static_cast<int>(
      settings.GetInt(kSection, "max_depth", kDefaultMaxDepth, 1, kMaxDepthCeiling));
  limits.max_files = static_cast<uint64_t>(
      settings.GetInt(kSection, "max_files", static_cast<int64_t>(kDefaultMaxFiles), 1,
                      static_cast<int64_t>(kMaxFilesCeiling)));
  limits.max_file_size = static_cast<uint64_t>(
      settings.GetInt(kSection, "max_file_size", static_cast<int64_t>(kDefaultMaxFileSize), 1,
                      static_cast<int64_t>(kMaxFileSizeCeiling)));
  limits.max_scan_size = static_cast<uint64_t>(
      settings.GetInt(kSection, "max_scan_size", static_cast<int64_t>(kDefaultMaxScanSize), 1,
                      static_cast<int64_t>(kMaxScanSizeCeiling)));
  limits.max_ratio = static_cast<uint64_t>(
      settings.GetInt(kSection, "max_ratio", static_cast<int64_t>(kDefaultMaxRatio), 1,
                      static_cast<int64_t>(kMaxRatioCeiling)));
  out.extensions = ParseExtensions(settings);
  const int cores = static_cast<int>(platform::UsableCpuCount());
  // Capped so that a machine with many CPUs gets no more walks by default than the key may ask
  // for.
  out.max_walks = static_cast<int>(settings.GetInt(
      kSection, "max_walks", std::min(cores, kMaxWalksCeiling), 1, kMaxWalksCeiling));
  return out;
}

}  // namespace kx::archives
