/*
 * Stores each pair as one joined line and splits it again at every lookup, so Value scans the
 * lines in the order they were added.
 */
#include "platform/name_value_list.h"

#include "digests/ascii.h"

namespace kx::platform {
namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (digests::AsciiUpper(a[i]) != digests::AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace

// The name should hold no "=": adding "a=b" with value "c" is later found as "a" with value "b=c".
void NameValueList::Add(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append(1, '=').append(value);
  lines_.push_back(std::move(line));
}

std::string NameValueList::Value(std::string_view name) const {
  for (const std::string& line : lines_) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameNameIgnoringCase(std::string_view(line).substr(0, eq), name)) {
      return line.substr(eq + 1);
    }
  }
  return {};
}

}  // namespace kx::platform
