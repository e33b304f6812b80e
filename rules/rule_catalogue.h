// The vocabulary of the rule language as constant tables: the rule commands,
// the advanced parameters, the long and short parameter names, the detection
// categories, the special comment lines and the commands bound to fixed
// system locations.
//
// The tables are the reference for rule authors and tools; the scanner's own
// loaders recognise the few commands and parameters they handle by name and
// do not look anything up here. Every table is constant data, built at
// compile time, valid for the whole process and safe to read from any
// thread. Row indexes are stable: rows are only ever appended.
#ifndef KX_RULES_RULE_CATALOGUE_H_
#define KX_RULES_RULE_CATALOGUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx::rules {

// A field index that a command does not have.
inline constexpr int32_t kNoField = -1;
// MaxFields of a command that takes any number of fields.
inline constexpr int32_t kAnyFieldCount = 99;
// MaxLength of a parameter whose value has no upper bound.
inline constexpr int32_t kNoMaxLength = -1;

// One command of the rule language. Field indexes are 0-based positions in
// the comma text after the command's colon, or kNoField.
struct TValidRdiCommand {
  std::string_view Name;          // the command word before the colon
  int32_t MinFields;              // least number of fields
  int32_t MaxFields;              // greatest number, kAnyFieldCount for any
  int32_t FileNameField;          // the field naming a file or link target
  int32_t AdvancedFileField;      // the field of advanced file parameters
  int32_t AdvancedRegistryField;  // the field of advanced registry parameters
  int32_t AdvancedBuildField;     // the first field that may hold build parameters
  int32_t DescriptionField;       // the field of the description tag
  int32_t UnusedField1;           // kNoField in every row
  int32_t UnusedField2;           // kNoField in every row
  int32_t Tag;                    // small per-command number, no meaning here
  std::string_view Syntax;        // field syntax shown to rule authors
  std::string_view Example;       // one rule line; "n/a" or empty for none
  std::string_view Help;          // one-sentence help text
  std::string_view Group;         // "Files", "Registry", "Special File Formats", "Windows API"
};

// One advanced parameter, as written before "=" in a parameter list.
struct TValidAdvancedParam {
  std::string_view Name;
  int32_t MinLength;  // least length of the value text
  int32_t MaxLength;  // greatest length, kNoMaxLength for none
  std::string_view Syntax;
  std::string_view Help;
  std::string_view Pattern;  // regular expression of a valid value; empty for none
  std::string_view Group;
};

// The bracketed long name of a parameter and its older short name.
struct TAdvParamConvertPair {
  std::string_view LongName;
  std::string_view ShortName;
};

inline constexpr size_t kValidRdiCommandCount = 57;
inline constexpr size_t kValidAdvancedParamCount = 141;
inline constexpr size_t kAdvParamConvertPairCount = 33;
inline constexpr size_t kRuleCategoryCount = 14;
inline constexpr size_t kRuleCommentMaskCount = 3;
inline constexpr size_t kFixedLocationCommandCount = 11;

extern const std::array<TValidRdiCommand, kValidRdiCommandCount> ValidRdiCommands;
extern const std::array<TValidAdvancedParam, kValidAdvancedParamCount> ValidAdvancedParams;
extern const std::array<TAdvParamConvertPair, kAdvParamConvertPairCount> AdvParamConvertPairs;

// The detection categories a "// {Cat:" comment names ("Dialer", "Trojan" ...).
extern const std::array<std::string_view, kRuleCategoryCount> RuleCategories;
// Wildcard masks ("?" one character, "*" any run) of the special comment
// lines: category and count, author and date, count and discussion thread.
extern const std::array<std::string_view, kRuleCommentMaskCount> RuleCommentMasks;
// Commands whose search area is a fixed system folder, not a path in the rule.
extern const std::array<std::string_view, kFixedLocationCommandCount> FixedLocationCommands;

// The row of a command word (compared exactly, case-sensitively), or nullptr.
const TValidRdiCommand* FindRdiCommand(std::string_view name);
// The row of a parameter name (compared exactly, case-sensitively), or nullptr.
const TValidAdvancedParam* FindAdvancedParam(std::string_view name);

}  // namespace kx::rules

#endif  // KX_RULES_RULE_CATALOGUE_H_
