/*
 * Turns the [onaccess] section into a checked OnAccessSettings value. List values go through
 * CommaList, which trims the entries; paths, the mode and user names are then checked here, and
 * Fail throws a SettingsError that names the key and the source. Keys are read one after another,
 * so the first bad one is the one reported.
 */
#include "onaccess/onaccess_settings.h"

#include <charconv>
#include <string_view>

#include "digests/ascii.h"
#include "onaccess/constants.h"
#include "platform/access_notifier.h"
#include "platform/error.h"
#include "platform/settings.h"

namespace kx::onaccess {
namespace {

constexpr char kSection[] = "onaccess";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The entries of a comma list, blank ones left out.
std::vector<std::string> CommaList(const platform::Settings& settings, const char* key) {
  std::vector<std::string> out;
  // Owns the characters that rest and item point into, so it must outlive the loop.
  const std::string text = settings.GetString(kSection, key, "");
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    // Without another comma the view becomes empty and the loop ends; "/srv, /home ," gives "/srv"
    // and "/home".
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

[[noreturn]] void Fail(const platform::Settings& settings, const char* key,
                       const std::string& what) {
  throw SettingsError("setting [onaccess] " + std::string(key) + " in " + settings.source() + " " +
                      what);
}

}  // namespace

const char* ModeName(Mode mode) { return mode == Mode::kBlock ? "block" : "notify"; }

OnAccessSettings OnAccessSettingsFrom(const platform::Settings& settings) {
  OnAccessSettings out;
  out.paths = CommaList(settings, "paths");
  for (const std::string& path : out.paths) {
    // front() needs a non-empty entry, which CommaList ensures.
    if (path.front() != '/') {
      Fail(settings, "paths",
           "must be a comma list of absolute folder paths (\"" + path + "\" is not one)");
    }
  }
  // Lower-cased before the comparison, so "Block" is accepted.
  const std::string mode = digests::AsciiLower(settings.GetString(kSection, "mode", "notify"));
  if (mode == "block") {
    out.mode = Mode::kBlock;
  } else if (mode != "notify") {
    Fail(settings, "mode", "must be notify or block (not \"" + mode + "\")");
  }
  out.exclude = CommaList(settings, "exclude");
  for (const std::string& user : CommaList(settings, "exclude_users")) {
    uint32_t id = 0;
    // A user is an id only if the digits take up the whole entry: "998" is one, while "99x" or a
    // number past 32 bits is looked up as a name.
    const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), id);
    if (error == std::errc() && end == user.data() + user.size()) {
      out.exclude_users.push_back(id);
    } else if (const std::optional<uint32_t> found = platform::UserIdOfName(user)) {
      out.exclude_users.push_back(*found);
    } else {
      Fail(settings, "exclude_users",
           "names a user the user database does not know (\"" + user +
               "\"); give user names or numeric ids, separated by commas");
    }
  }
  out.max_wait = std::chrono::milliseconds(
      settings.GetInt(kSection, "max_wait_ms", kDefaultMaxWaitMs, kMinMaxWaitMs, kMaxMaxWaitMs));
  out.scan_on_close_write = settings.GetBool(kSection, "scan_on_close_write", true);
  return out;
}

}  // namespace kx::onaccess
