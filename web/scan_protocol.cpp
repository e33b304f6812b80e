/*
 * Turns request text into plain names and parameters, and turns scan results into the text that
 * answers them. The decoding, splitting and escaping functions work on strings alone. The writers
 * each build a fresh ScanReply, with key=value lines ending in CR LF in `lines` and separate
 * entries in `log_lines`, and leave sending and logging to the caller. Names are escaped on the
 * way in, so that a CR or LF inside one cannot start a line of its own. No state is kept between
 * calls.
 */
#include "web/scan_protocol.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "digests/hex.h"
#include "web/scan_constants.h"

namespace kx::web {
namespace {

// Replaces every non-overlapping occurrence of `from` (left to right, the
// replacement not searched again in this pass) by one byte.
void ReplaceAll(std::string& text, std::string_view from, char to) {
  // Returning before any copy matters because PercentDecode calls this up to 492 times for one
  // text, twice for each of 246 byte values.
  size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (at != std::string::npos) {
    out.append(text, start, at - start);
    out.push_back(to);
    start = at + from.size();
    // `from` must not be empty: the search would then find the same position again and the loop
    // would never end.
    at = text.find(from, start);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Bytes PercentEncode leaves as they are. The path characters '/', '\\' and ':' are among them, so
// an encoded path stays readable, while '&', '"', '%' and space are not and get escaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '~' || c == ':' || c == '\\';
}

// Writes `value` as it stands; a value that may hold CR or LF has to be escaped by the caller
// first.
void AddLine(std::string& body, std::string_view key, std::string_view value) {
  body.append(key).append("=").append(value).append("\r\n");
}

// "m1 > m2" with each name escaped as values of the service's own lines are.
std::string EchoedChain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& name : chain) {
    // The separator depends on the text so far, not on the position, so empty names at the front
    // leave no trace: {"", "a"} gives "a".
    if (!out.empty()) out += " > ";
    out += EscapeLineValue(name);
  }
  return out;
}

// " (Product [RULEID])" of a detection's "/log" line.
std::string RuleNote(const rules::TRDIItem& rule) {
  return " (" + rule.Product() + " [" + digests::Int32ToHex(rule.RuleID()) + "])";
}

// The skip lines after the verdict, and their "/log" lines.
void AddSkips(const scan::ScanResult& result, ScanReply& reply) {
  for (const scan::Skip& skip : result.skipped) {
    const std::string what = EchoedChain(skip.chain);
    const std::string why = EscapeLineValue(skip.reason);
    if (skip.kind == scan::Skip::Kind::kMismatch) {
      AddLine(reply.lines, "mismatch", what + " (" + why + ")");
    } else {
      // An empty chain means there is no member to name, so the value is the reason alone in
      // parentheses.
      AddLine(reply.lines, "skipped", what.empty() ? "(" + why + ")" : what + " (" + why + ")");
    }
  }
}

// "Not scanned" lines for every part the scan did not look at.
void LogSkips(const scan::ScanResult& result, const std::string& logged, ScanReply& reply) {
  for (const scan::Skip& skip : result.skipped) {
    // Mismatches get a line in the reply from AddSkips but none in the log. `logged` is expected
    // already escaped, as it is joined in unchanged.
    if (skip.kind != scan::Skip::Kind::kNotScanned) continue;
    const std::string what = EchoedChain(skip.chain);
    reply.log_lines.push_back("Not scanned: " + logged + (what.empty() ? "" : " > " + what) + " (" +
                              EscapeLineValue(skip.reason) + ")");
  }
}

}  // namespace

// Decodes by one pass over the whole text per byte value, in ascending order, so the result of one
// pass is input to the later ones. "%2541" becomes "%41" in pass 37 and "A" in pass 65, but
// "%250A" ends as "%0A", because pass 10 has already run. Changing the order of the passes changes
// results.
std::string PercentDecode(std::string_view text) {
  std::string out(text);
  // Escapes of values below 10 are left as written, so "%00" never puts a NUL into the result.
  for (int c = 10; c <= 255; ++c) {
    // Nothing left to decode: later passes could not find an escape either.
    if (out.find('%') == std::string::npos) break;
    std::string escape = "%" + digests::ByteToHex(static_cast<uint8_t>(c));
    ReplaceAll(out, escape, static_cast<char>(c));
    // The second search takes the same escape with both digits in lowercase; one that mixes cases,
    // such as "%aB", matches neither form and stays.
    for (char& ch : escape) {
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
    ReplaceAll(out, escape, static_cast<char>(c));
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out += '%';
      out += digests::ByteToHex(c);
    }
  }
  return out;
}

// Splits at '&' into pieces for NameValueList. A quote is special only at the start of a piece:
// `"b=x&y"&c=1` gives `b=x&y` and `c=1`, while `b="x&y"` is split at its '&'. Empty text gives no
// pieces.
platform::NameValueList ParseRequestParameters(std::string_view text) {
  // A NUL ends the text, as it ends the request's C string.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
  }
  std::vector<std::string> pieces;
  size_t p = 0;
  while (p < text.size()) {
    std::string piece;
    if (text[p] == '"') {
      // Quoted: up to the closing quote, a doubled quote standing for one;
      // without a closing quote the rest of the text.
      ++p;
      while (p < text.size()) {
        if (text[p] == '"') {
          if (p + 1 < text.size() && text[p + 1] == '"') {
            piece.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        piece.push_back(text[p++]);
      }
    } else {
      // Without a further '&', find gives npos, which min turns into the end of the text.
      const size_t end = std::min(text.find('&', p), text.size());
      piece.assign(text.substr(p, end - p));
      p = end;
    }
    pieces.push_back(std::move(piece));
    if (p < text.size() && text[p] == '&') {
      ++p;
      // The loop ends here after a trailing '&', so the empty last piece is added by hand: "a&"
      // gives "a" and "".
      if (p == text.size()) pieces.emplace_back();
    }
  }
  return platform::NameValueList(std::move(pieces));
}

namespace {

// CR and LF as %0D and %0A, and with `percent` the escape character too.
std::string Escaped(std::string_view value, bool percent) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%' && percent) {
      out += "%25";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Leaves '%' alone, so a name without line breaks comes back exactly as it is; a literal "%0D" and
// an escaped CR then look the same.
std::string EscapeReplyValue(std::string_view value) { return Escaped(value, false); }

// Escaping '%' too keeps the two apart: a CR becomes "%0D", a literal "%0D" becomes "%250D".
std::string EscapeLineValue(std::string_view value) { return Escaped(value, true); }

// Whole seconds, to the nearest: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
int64_t ScanTookSeconds(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<int64_t>(std::nearbyint(seconds));
}

// The outcome alone decides which lines appear and in what order. A detected result must carry a
// rule, which is dereferenced without a check.
ScanReply WriteScanReply(const scan::ScanResult& result) {
  using Outcome = scan::ScanResult::Outcome;
  ScanReply reply;
  std::string& body = reply.lines;
  const std::string echoed = EscapeReplyValue(result.name);
  const std::string logged = EscapeLineValue(result.name);
  // Runs before the switch, so parts not scanned are logged whatever the outcome, and ahead of an
  // "Infected" line.
  LogSkips(result, logged, reply);
  switch (result.outcome) {
    case Outcome::kNotFound:
      // No status or filename follows, which sets a missing file apart from an unreadable one with
      // the same result.
      AddLine(body, "result", "-1");
      break;
    case Outcome::kUnreadable:
      AddLine(body, "result", "-1");
      AddLine(body, "status", "unreadable");
      AddLine(body, "filename", echoed);
      AddLine(body, "reason", EscapeReplyValue(result.reason));
      break;
    case Outcome::kWhitelisted:
      AddLine(body, "result", "0");
      AddLine(body, "status", "whitelisted");
      AddLine(body, "filename", echoed);
      break;
    case Outcome::kDetected:
      AddLine(body, "result", "1");
      AddLine(body, "status", "infected");
      // Appended without AddLine, so the rule's text has to bring its own line endings.
      body += result.rule->RuleLines();
      AddLine(body, "filename", echoed);
      for (const std::string& name : result.member_chain) {
        // One line per name, so the chain can be read back without splitting at " > ", which a
        // name may itself contain.
        AddLine(body, "member", EscapeLineValue(name));
      }
      AddSkips(result, reply);
      reply.log_lines.push_back(
          "Infected: " + logged +
          (result.member_chain.empty() ? "" : " > " + EchoedChain(result.member_chain)) +
          RuleNote(*result.rule));
      break;
    case Outcome::kClean:
      AddLine(body, "result", "0");
      AddLine(body, "status", "clean");
      AddLine(body, "filename", echoed);
      AddSkips(result, reply);
      break;
    case Outcome::kNotListed:
      // The one outcome without a "result" line.
      AddLine(body, "filename", echoed);
      break;
    case Outcome::kTimedOut:
    case Outcome::kStopped:
      // A client that went away reads nothing; the lines are for the record.
      AddLine(body, "result", "-1");
      AddLine(body, "status",
              result.outcome == Outcome::kTimedOut ? kTimeoutStatus : kBatchErrorStatus);
      AddLine(body, "filename", echoed);
      AddLine(body, "reason", result.reason);
      reply.log_lines.push_back("Not scanned: " + echoed + " (" + result.reason + ")");
      break;
  }
  return reply;
}

std::vector<std::string> NotScannedLogLines(std::string_view name,
                                            const std::vector<scan::Skip>& skipped) {
  // LogSkips reads nothing but `skipped` from the result, so the other fields can keep their
  // defaults; the name goes in separately, escaped.
  scan::ScanResult result;
  result.skipped = skipped;
  ScanReply reply;
  LogSkips(result, EscapeLineValue(name), reply);
  return reply.log_lines;
}

// Gives the same four keys in the same order as a timed-out or stopped scan, so a failed entry
// reads like any other record. `command` comes without its leading slash, which the log line adds.
ScanReply WriteFailedEntryReply(std::string_view command, std::string_view path,
                                std::string_view what) {
  ScanReply reply;
  const std::string echoed = EscapeReplyValue(path);
  AddLine(reply.lines, "result", "-1");
  AddLine(reply.lines, "status", kBatchErrorStatus);
  AddLine(reply.lines, "filename", echoed);
  AddLine(reply.lines, "reason", EscapeReplyValue(what));
  reply.log_lines.push_back("Processing request /" + std::string(command) + " " + echoed +
                            " failed (reason: " + std::string(what) + ")");
  return reply;
}

ScanReply WriteHostReply(const scan::HostResult& result) {
  ScanReply reply;
  std::string& body = reply.lines;
  const std::string echoed_host = EscapeReplyValue(result.host);
  const std::string echoed_ip = EscapeReplyValue(result.ip);
  // The presence of a rule is the whole verdict. The line order differs between the branches:
  // "status" comes second for an infected host and last for a clean one, which also logs nothing.
  if (result.rule) {
    AddLine(body, "result", "1");
    AddLine(body, "status", "infected");
    AddLine(body, "host", echoed_host);
    AddLine(body, "ip", echoed_ip);
    body += result.rule->HostRuleLines();
    reply.log_lines.push_back("Infected: " + EscapeLineValue(result.host) + " = " +
                              EscapeLineValue(result.ip) + RuleNote(*result.rule));
  } else {
    AddLine(body, "result", "0");
    AddLine(body, "host", echoed_host);
    AddLine(body, "ip", echoed_ip);
    AddLine(body, "status", "clean");
  }
  return reply;
}

}  // namespace kx::web
