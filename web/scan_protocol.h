// The text forms of the scan protocol: how a request's parameters are read,
// how reply values are written, and the one writer that turns a scan's
// answer (scan/scan_result.h) into reply lines and "/log" lines. Pure
// functions, no state; any thread.
#ifndef KX_WEB_SCAN_PROTOCOL_H_
#define KX_WEB_SCAN_PROTOCOL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_value_list.h"
#include "scan/scan_result.h"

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

// A scan's answer as the protocol gives it: the reply lines (each ended by
// CR LF; no scantook, which the handler adds) and the lines it adds to
// "/log", in order.
struct ScanReply {
  std::string lines;
  std::vector<std::string> log_lines;
};

// The reply of a file or stream scan:
//
//   not found     result=-1
//   unreadable    result=-1, status=unreadable, filename=P, reason=R
//   whitelisted   result=0, status=whitelisted, filename=P
//   detected      result=1, status=infected, the rule's lines, filename=P,
//                 member=m (one per nesting level, outermost first)
//   clean         result=0, status=clean, filename=P
//   not listed    filename=P (avscan)
//   timed out     result=-1, status=timeout, filename=P, reason=R
//   stopped       result=-1, status=error, filename=P, reason=R
//
// followed, when detected or clean, by a line per skip in the order met:
// "skipped=m1 > m2 (reason)" ("skipped=(reason)" for the file itself), or
// "mismatch=m1 > m2 (reason)". "/log": "Not scanned: P > m1 (reason)" per
// skipped part, then "Infected: P[ > m1 > m2] (Product [RULEID])" for a
// detection, or "Not scanned: P (reason)" for a stopped scan. P, m and
// the reasons are escaped as EscapeReplyValue (filename=, reason=) and
// EscapeLineValue (member=, skipped=, mismatch=, "/log") say.
ScanReply WriteScanReply(const scan::ScanResult& result);

// The "/log" lines "Not scanned: P > m1 (reason)" of the parts of `name`
// that `skipped` names as not scanned, in order (WriteScanReply's).
std::vector<std::string> NotScannedLogLines(std::string_view name,
                                            const std::vector<scan::Skip>& skipped);

// The lines of a batch entry whose scan failed with `what` (a single scan
// answers status 500 instead): result=-1, status=error, filename=P,
// reason=what; "/log": the request-failure line.
ScanReply WriteFailedEntryReply(std::string_view command, std::string_view path,
                                std::string_view what);

// The reply of a host scan: result=1, status=infected, host=H, ip=I, the
// rule's host lines, and the "/log" line "Infected: H = I (Product
// [RULEID])"; or result=0, host=H, ip=I, status=clean.
ScanReply WriteHostReply(const scan::HostResult& result);

}  // namespace kx::web

#endif  // KX_WEB_SCAN_PROTOCOL_H_
