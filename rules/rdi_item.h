// What every parsed rule shares: its texts, its identity numbers and the
// split of a rule line into identity, command word and field text.
//
// A rule line reads
//   [0x<eight hexadecimal digits>:]<command word>:<field text>
// The prefix is recognised only at the very start and only with a lower-case
// "x". A line without a prefix is identified by the CRC-32 of its command
// word, ":RDIRule#" and its field text, so that an edited line gets a new
// identity and an unchanged line keeps its identity across rule files.
//
// TRDIItem is a value type; one object must not be changed by one thread
// while another reads it. SplitRuleLine is pure and never throws.
#ifndef KX_RULES_RDI_ITEM_H_
#define KX_RULES_RDI_ITEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::rules {

// Rule texts (category, date, author, description, product) keep at most
// this many characters; a longer value is cut when stored.
inline constexpr size_t kShortTextMaxLength = 255;

enum TDetectionLevel : uint8_t { dlFullMatch = 0, dlSuspicious = 1 };

// A rule line taken apart. The views point into the line that was split.
struct RuleLineParts {
  std::string_view command;     // the text before the first ":" after the prefix
  std::string_view field_text;  // everything after that ":"
  uint32_t CalloranID = 0;      // the prefix's value; 0 without a prefix
  uint32_t RDILineID = 0;       // the CRC-32 identity of a line without a prefix
  uint32_t RuleID = 0;          // CalloranID for a prefixed line, else RDILineID
};

// Splits a rule line. With a "0x" prefix the identity text is the eight
// characters after "0x", whatever they are (each that is no hexadecimal
// digit counts as 0), and everything up to the line's first ":" goes. A line
// without any ":" gives an empty command and the whole line as field text.
// Without `with_identity` the three numbers stay 0 and no CRC is computed.
RuleLineParts SplitRuleLine(std::string_view line, bool with_identity = true);

class TRDIItem {
 public:
  TRDIItem() = default;
  virtual ~TRDIItem() = default;
  TRDIItem(const TRDIItem&) = default;
  TRDIItem& operator=(const TRDIItem&) = default;
  TRDIItem(TRDIItem&&) = default;
  TRDIItem& operator=(TRDIItem&&) = default;

  const std::string& Category() const { return category_; }
  const std::string& Date() const { return date_; }
  const std::string& Detective() const { return detective_; }
  const std::string& Description() const { return description_; }
  const std::string& Product() const { return product_; }
  uint32_t CalloranID() const { return calloran_id_; }
  uint32_t RDILineID() const { return rdi_line_id_; }
  uint32_t RuleID() const { return rule_id_; }

  // The setters of the texts cut them to kShortTextMaxLength characters.
  void SetCategory(std::string_view value);
  void SetDate(std::string_view value);
  void SetDetective(std::string_view value);
  void SetDescription(std::string_view value);
  void SetProduct(std::string_view value);
  void SetCalloranID(uint32_t value) { calloran_id_ = value; }
  void SetRDILineID(uint32_t value) { rdi_line_id_ = value; }
  void SetRuleID(uint32_t value) { rule_id_ = value; }
  // The three identity numbers of a split line.
  void SetIdentity(const RuleLineParts& parts);

  // The name a rule is listed under.
  virtual std::string DisplayName() const = 0;

 private:
  std::string category_;
  std::string date_;
  std::string detective_;
  std::string description_;
  std::string product_;
  uint32_t calloran_id_ = 0;
  uint32_t rdi_line_id_ = 0;
  uint32_t rule_id_ = 0;
};

// The answer lines every matched rule starts with: "product=", "description=",
// "category=" and "ruleid=" (eight upper-case hexadecimal digits), each ended
// by CR LF.
std::string CommonRuleLines(const TRDIItem& rule);

}  // namespace kx::rules

#endif  // KX_RULES_RDI_ITEM_H_
