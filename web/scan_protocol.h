// The text forms of the scan protocol: how a request's parameters are read
// and how reply values are written. Pure functions, no state; any thread.
#ifndef KX_WEB_SCAN_PROTOCOL_H_
#define KX_WEB_SCAN_PROTOCOL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/name_value_list.h"

namespace kx::web {

// Decodes the escapes of "filename", "host" and "ip". For every code c from
// 10 to 255 in ascending order, each "%" + two upper-case hexadecimal digits
// of c is replaced by the byte c, then each lower-case form. So the codes 0
// to 9 stay encoded, mixed-case escapes stay, "+" stays, and a decoded "%"
// can form a new escape of a higher code with what follows ("%2541" gives
// "A"). Clients rely on exactly this.
std::string PercentDecode(std::string_view text);

// The escape that makes PercentDecode give back `text`, for a client:
// every byte outside letters, digits and "/._-~:\" as "%" + two upper-case
// digits. Exact for every text without a "%" followed by two hexadecimal
// digits and without bytes below 10 (which the server never decodes).
std::string PercentEncode(std::string_view text);

// Splits the text after the URI's "?" into name=value lines at every "&"
// (and only there; blanks stay). A piece that begins with a double quote is
// taken up to its closing quote, without the quotes, a doubled quote
// standing for one; text after the closing quote up to the next "&" is a
// piece of its own. A "&" at the very end adds an empty piece; a NUL ends
// the text.
platform::NameValueList ParseRequestParameters(std::string_view text);

// A value echoed into a reply line, with CR written as "%0D" and LF as
// "%0A", so that a request cannot add lines of its own to the reply.
std::string EscapeReplyValue(std::string_view value);

// A value in a line of the service's own making (`member=`, `skipped=`,
// `mismatch=`, the "/log" lines): as EscapeReplyValue, and "%" written as
// "%25" too, so that every escape in it reads back as one byte.
std::string EscapeLineValue(std::string_view value);

// Whole seconds of a handling time, rounded to the nearest second with
// halves to even.
int64_t ScanTookSeconds(std::chrono::steady_clock::duration elapsed);

}  // namespace kx::web

#endif  // KX_WEB_SCAN_PROTOCOL_H_
