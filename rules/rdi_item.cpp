#include "rules/rdi_item.h"

#include "digests/digests.h"
#include "digests/hex.h"

namespace kx::rules {
namespace {

constexpr std::string_view kPrefix = "0x";
constexpr size_t kIdentityDigits = 8;
// Joins command word and field text in the text whose CRC identifies a line
// without a prefix; rule identities in the field depend on this exact text.
constexpr std::string_view kCrcSeparator = ":RDIRule#";

std::string ShortText(std::string_view value) {
  return std::string(value.substr(0, kShortTextMaxLength));
}

}  // namespace

RuleLineParts SplitRuleLine(std::string_view line, bool with_identity) {
  RuleLineParts parts;
  std::string_view identity_text;
  bool prefixed = false;
  if (line.starts_with(kPrefix)) {
    prefixed = true;
    identity_text = line.substr(kPrefix.size(), kIdentityDigits);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) line.remove_prefix(colon + 1);
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    parts.field_text = line;
  } else {
    parts.command = line.substr(0, colon);
    parts.field_text = line.substr(colon + 1);
  }
  if (!with_identity) return parts;

  // A prefix whose identity text is exactly "0" (the line "0x0") identifies
  // the line by its CRC, like a line without a prefix.
  if (prefixed && identity_text != "0") {
    parts.CalloranID = digests::HexToInt32(identity_text);
    parts.RuleID = parts.CalloranID;
    return parts;
  }
  std::string crc_text;
  crc_text.reserve(parts.command.size() + kCrcSeparator.size() + parts.field_text.size());
  crc_text.append(parts.command).append(kCrcSeparator).append(parts.field_text);
  parts.RDILineID = digests::Crc32(crc_text);
  parts.RuleID = parts.RDILineID;
  return parts;
}

void TRDIItem::SetCategory(std::string_view value) { category_ = ShortText(value); }
void TRDIItem::SetDate(std::string_view value) { date_ = ShortText(value); }
void TRDIItem::SetDetective(std::string_view value) { detective_ = ShortText(value); }
void TRDIItem::SetDescription(std::string_view value) { description_ = ShortText(value); }
void TRDIItem::SetProduct(std::string_view value) { product_ = ShortText(value); }

void TRDIItem::SetIdentity(const RuleLineParts& parts) {
  calloran_id_ = parts.CalloranID;
  rdi_line_id_ = parts.RDILineID;
  rule_id_ = parts.RuleID;
}

std::string CommonRuleLines(const TRDIItem& rule) {
  std::string lines;
  lines.append("product=").append(rule.Product()).append("\r\n");
  lines.append("description=").append(rule.Description()).append("\r\n");
  lines.append("category=").append(rule.Category()).append("\r\n");
  lines.append("ruleid=").append(digests::Int32ToHex(rule.RuleID())).append("\r\n");
  return lines;
}

}  // namespace kx::rules
