// Lines of the form name=value, looked up by name.
//
// Request parameters and the fields of an autostart item travel as such
// lists. A line's name is the text before its first "="; its value is the
// text after that "=". Lookups compare names without regard to ASCII letter
// case and take the first line that matches; a line without "=" has no name
// and is never found. A missing name reads as the empty text.
//
// A value type: copy and move freely; const use from several threads is safe.
#ifndef KX_PLATFORM_NAME_VALUE_LIST_H_
#define KX_PLATFORM_NAME_VALUE_LIST_H_

#include <string>
#include <string_view>
#include <vector>

namespace kx::platform {

class NameValueList {
 public:
  NameValueList() = default;
  explicit NameValueList(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  NameValueList(const NameValueList&) = default;
  NameValueList& operator=(const NameValueList&) = default;
  NameValueList(NameValueList&&) = default;
  NameValueList& operator=(NameValueList&&) = default;

  // Appends the line name + "=" + value.
  void Add(std::string_view name, std::string_view value);

  // The value of the first line named `name`, or "" when there is none.
  std::string Value(std::string_view name) const;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_NAME_VALUE_LIST_H_
