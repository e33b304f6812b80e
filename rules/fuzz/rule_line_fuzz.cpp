// Parses arbitrary bytes as one rule line the way the loaders and the file
// checker do: the identity prefix and command word, the file-rule and
// host-rule fields, the answer lines, the catalogue lookup and the
// in-process size test of the parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/advanced_params.h"
#include "rules/file_scan_list.h"
#include "rules/host_scan_list.h"
#include "rules/rdi_item.h"
#include "rules/rule_catalogue.h"
#include "tests/support/fuzz_check.h"

using kx::testing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::rules;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const RuleLineParts parts = SplitRuleLine(line);
  Check(parts.command.size() + parts.field_text.size() <= line.size());
  const std::string_view command = RuleCommandOf(line);
  Check(command.size() <= line.size());
  volatile bool known = FindRdiCommand(command) != nullptr;
  (void)known;

  TFileScanItem rule;
  if (rule.ParseRuleLine(line)) {
    Check(rule.RuleID() == parts.RuleID);
    const std::string answer = rule.RuleLines();
    Check(answer.size() >= 2 && answer.substr(answer.size() - 2) == "\r\n");
    std::string parameters = rule.Parameter();
    for (int64_t file_size : {int64_t{0}, int64_t{182}, int64_t{1} << 40}) {
      std::string edited = parameters;
      (void)CheckFileSize(edited, file_size);
    }
    (void)MentionsFileSize(parameters);
  }
  TFileScanItem fields_only;
  (void)fields_only.ParseRuleFields(line);

  THostScanItem host;
  if (host.ParseHostRuleLine(line)) {
    (void)host.HostRuleLines();
    (void)host.DisplayName();
    try {
      (void)host.MatchesHost("ads.example.com", "127.0.0.1");
    } catch (const kx::Error&) {
      // a "<regexpr>" pattern that does not compile
    }
  }
  return 0;
}
