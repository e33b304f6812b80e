/*
 * Checks host rules from the text line to the lookup: lines are parsed into rules, single rules
 * are matched against host and address pairs, and lists are searched for the first rule that flags
 * a pair. Most rules come from one helper that parses a line and expects success, so the cases can
 * be written as rule-file text. The tests share no state; each builds its own rules and lists.
 */
#include "rules/host_scan_list.h"

#include <gtest/gtest.h>

#include "digests/digests.h"
#include "matching/regex.h"

namespace kx::rules {
namespace {

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
// After a failed parse the caller goes on with an empty rule, and the streamed line tells which
// text failed.
THostScanItem Parsed(std::string_view line) {
  THostScanItem rule;
  EXPECT_TRUE(rule.ParseHostRuleLine(line)) << line;
  return rule;
}

TEST(THostScanItem, ParsesFieldsAndIdentity) {
  // The quotes keep "killlocal,x" together as field 3, and the flag is a substring search, so the
  // extra text does no harm. The fourth field, build=1, is ignored.
  const THostScanItem rule =
      Parsed("0x00C0FFEE:HostRedirect:\"*.ads.example\",\"10.*\",\"killlocal,x\",build=1");
  EXPECT_EQ(rule.HostName(), "*.ads.example");
  EXPECT_EQ(rule.IP(), "10.*");
  EXPECT_TRUE(rule.KillLocal());
  EXPECT_EQ(rule.Description(), "Redirected Host");
  EXPECT_EQ(rule.CalloranID(), 0x00C0FFEEu);
  EXPECT_EQ(rule.RuleID(), 0x00C0FFEEu);
  EXPECT_EQ(rule.RDILineID(), 0u);
  EXPECT_EQ(rule.DisplayName(), "*.ads.example:10.*");

  const THostScanItem bare = Parsed("HostRedirect:evil.example");
  EXPECT_EQ(bare.IP(), "");
  EXPECT_FALSE(bare.KillLocal());
  // Without an identity prefix the rule ID falls back to a CRC-32 over the command word,
  // ":RDIRule#" and the field text. With a prefix, as above, the line ID stays 0.
  EXPECT_EQ(bare.RDILineID(), digests::Crc32("HostRedirect:RDIRule#evil.example"));
  EXPECT_EQ(bare.RuleID(), bare.RDILineID());
  // "killlocal" only in lower case.
  EXPECT_FALSE(Parsed("HostRedirect:a,,KillLocal").KillLocal());

  // The parser returns before it sets anything when there are no fields, so the earlier host name
  // must survive both calls.
  THostScanItem untouched;
  untouched.SetHostName("kept");
  EXPECT_FALSE(untouched.ParseHostRuleLine("HostRedirect:"));
  EXPECT_FALSE(untouched.ParseHostRuleLine("HostRedirect:   "));
  EXPECT_EQ(untouched.HostName(), "kept");
}

TEST(THostScanItem, MatchesHost) {
  struct Case {
    const char* line;
    const char* host;
    const char* ip;
    bool flagged;
  };
  const Case cases[] = {
      {"HostRedirect:*", "any.example", "10.1.2.3", true},
      {"HostRedirect:*", "any.example", "127.0.0.1", false},
      {"HostRedirect:*", "any.example", "0.0.0.0", false},
      {"HostRedirect:*", "any.example", "", true},  // empty is not local
      {"HostRedirect:*,,killlocal", "any.example", "10.1.2.3", true},
      {"HostRedirect:*,,killlocal", "any.example", "127.0.0.1", true},
      {"HostRedirect:*,,killlocal", "any.example", "0.0.0.0", true},
      // Local means exactly "0.0.0.0" or the first eight characters "127.0.0.".
      {"HostRedirect:*", "h", "127.0.0.255", false},
      {"HostRedirect:*", "h", "127.0.1.1", true},
      {"HostRedirect:*", "h", "0.0.0.00", true},
      // Host names ignore letter case; the address pattern narrows.
      {"HostRedirect:*.ADS.example", "x.ads.EXAMPLE", "10.0.0.1", true},
      {"HostRedirect:*.ads.example", "ads.example.org", "10.0.0.1", false},
      {"HostRedirect:*,10.0.*", "h", "10.0.9.9", true},
      {"HostRedirect:*,10.0.*", "h", "10.1.9.9", false},
      {"HostRedirect:*,127.*", "h", "127.0.0.1", false},
      {"HostRedirect:*,127.*,killlocal", "h", "127.0.0.1", true},
      {"HostRedirect:<substr>track", "ad-tracker.example", "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " | " + c.host + " | " + c.ip);
    EXPECT_EQ(Parsed(c.line).MatchesHost(c.host, c.ip), c.flagged);
  }
}

TEST(THostScanList, FirstMatchInLoadOrder) {
  THostScanList list;
  // Add returns a reference to the rule it has just appended, so the assignment fills that rule in
  // place.
  list.Add() = Parsed("0x00000001:HostRedirect:other.example");
  list.Add() = Parsed("0x00000002:HostRedirect:*.example");
  list.Add() = Parsed("0x00000003:HostRedirect:bad.example");
  list.Items(1).SetProduct("Adware.Two");
  list.Items(1).SetCategory("Adware");

  const THostScanItem* found = list.FindHost("bad.example", "10.0.0.1");
  ASSERT_NE(found, nullptr);
  // Rules 2 and 3 both match bad.example; the earlier one wins, although the later one names the
  // host exactly.
  EXPECT_EQ(found->RuleID(), 2u);
  EXPECT_EQ(found->HostRuleLines(),
            "product=Adware.Two\r\ndescription=Redirected Host\r\ncategory=Adware\r\n"
            "ruleid=00000002\r\n");
  // The wildcard must cover the whole name, so the trailing ".org" defeats "*.example" as well as
  // the exact pattern.
  EXPECT_EQ(list.FindHost("bad.example.org", "10.0.0.1"), nullptr);
  EXPECT_EQ(THostScanList().FindHost("bad.example", "10.0.0.1"), nullptr);
}

TEST(THostScanList, InvalidRegularExpressionReachesTheCaller) {
  THostScanList list;
  // Parsing only stores the pattern text, so this line is accepted and the error appears at the
  // first match.
  list.Add() = Parsed("HostRedirect:\"<regexpr>(unclosed\"");
  EXPECT_THROW(list.FindHost("h", "10.0.0.1"), matching::RegexError);
}

}  // namespace
}  // namespace kx::rules
