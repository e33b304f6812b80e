/*
 * Pins the exact text of the scan protocol's helper functions, since clients and log readers
 * depend on it byte for byte. The first tests feed literal inputs to the decoding, splitting,
 * escaping and rounding functions. The last two build scan and host results by hand and compare
 * both halves of the answer, the reply lines and the "/log" lines. No scanner, socket or rule file
 * takes part, and the tests share no state, so their order does not matter.
 */
#include "web/scan_protocol.h"

#include <gtest/gtest.h>

#include <random>

namespace kx::web {
namespace {

// The cases follow from one pass per code in ascending order. In "%2541" the pass for 0x25 leaves
// "%41", and the later pass for 0x41 turns that into "A". An escape of a lower code formed this
// way would stay, because its pass is already over.
TEST(PercentDecode, OnlyCodesTenAndUpInOneCaseEach) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"C%3A%5CWindows%5Cx.exe", "C:\\Windows\\x.exe"},
      {"c%3a%5cwindows", "c:\\windows"},
      {"a%20b+c", "a b+c"},      // "+" is no blank
      {"%09%0A%0a", "%09\n\n"},  // codes below 10 stay encoded
      {"%5c%5C%5cX", "\\\\\\X"},
      {"%aB%Ab", "%aB%Ab"},  // mixed case stays
      {"%2541", "A"},        // a decoded "%" forms a later escape
      {"%41%25", "A%"},
      {"%FF%ff", "\xFF\xFF"},
      {"%", "%"},
      {"%4", "%4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.out);
  }
}

TEST(PercentEncode, RoundTripsThroughTheServersDecoding) {
  // A fixed seed makes every run try the same 2000 texts, so the index printed on a failure leads
  // back to the same text.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) {
      // Gives the codes 10 to 255. Lower ones are left out because the decoder keeps their
      // escapes, so they could not come back.
      char c = static_cast<char>(10 + random() % 246);
      if (c == '%') c = '_';  // a literal "%" before hex digits cannot travel
      text.push_back(c);
    }
    ASSERT_EQ(PercentDecode(PercentEncode(text)), text) << i;
  }
  // The round trip would also pass with other spellings of the escapes, so this pins the spelling:
  // ":", "\" and "." stay, while the blank, "&" and "?" become upper-case escapes.
  EXPECT_EQ(PercentEncode("C:\\a b&c?.exe"), "C:\\a%20b%26c%3F.exe");
}

TEST(ParseRequestParameters, SplitsAtAmpersandsOnly) {
  // The input is a std::string so that it can hold a NUL. That case passes its length, 8,
  // explicitly; built from the bare literal, the string would end before the NUL and the case
  // would show nothing.
  const struct {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"filename=C:\\a b.exe", {"filename=C:\\a b.exe"}},
      {"host=x&ip=1.2.3.4", {"host=x", "ip=1.2.3.4"}},
      {"a=1&&b=2", {"a=1", "", "b=2"}},
      {"a=1&", {"a=1", ""}},
      {"\"a=x&y\"&b=2", {"a=x&y", "b=2"}},
      {"\"a=\"\"q\"\"\"", {"a=\"q\""}},
      {"\"a=1\"tail&b", {"a=1", "tail", "b"}},
      {"\"open", {"open"}},
      {"name=\"v\"", {"name=\"v\""}},  // quotes inside a piece stay
      {std::string("a=1\0&b=2", 8), {"a=1"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseRequestParameters(c.in).lines(), c.lines);
  }
  // Names are looked up without regard to case, and a name that is absent reads as an empty value,
  // the same as one sent without a value.
  const auto params = ParseRequestParameters("FileName=x&LASSH=abc");
  EXPECT_EQ(params.Value("filename"), "x");
  EXPECT_EQ(params.Value("lassh"), "abc");
  EXPECT_EQ(params.Value("host"), "");
}

// In the service's own lines every escape reads back as one byte: a name
// holding "%0A" is told from one holding a line feed.
TEST(EscapeLineValue, PercentIsEscapedSoThatEscapesAreUnambiguous) {
  EXPECT_EQ(EscapeLineValue("a%0Ab"), "a%250Ab");
  EXPECT_EQ(EscapeLineValue("a\nb"), "a%0Ab");
  EXPECT_EQ(EscapeLineValue("\r\n%"), "%0D%0A%25");
  EXPECT_EQ(EscapeLineValue("plain name.txt"), "plain name.txt");
  // The escaped text is "100%25 a%250Ab%0D%0A". Decoding handles 0x0A and 0x0D before 0x25, so the
  // "%0A" that appears once "%25" becomes "%" is no longer decoded and stays as text.
  EXPECT_EQ(PercentDecode(EscapeLineValue("100% a%0Ab\r\n")), "100% a%0Ab\r\n");
}

TEST(EscapeReplyValue, KeepsRepliesOneLinePerValue) {
  EXPECT_EQ(EscapeReplyValue("a\r\nresult=1"), "a%0D%0Aresult=1");
  // Unlike EscapeLineValue, this leaves "%" alone, so an echoed "%0A" may stand for a line feed or
  // for those three characters.
  EXPECT_EQ(EscapeReplyValue("plain %0A"), "plain %0A");
}

TEST(ScanTookSeconds, RoundsHalvesToEven) {
  using std::chrono::milliseconds;
  EXPECT_EQ(ScanTookSeconds(milliseconds(0)), 0);
  EXPECT_EQ(ScanTookSeconds(milliseconds(499)), 0);
  // 500 ms lies halfway between 0 and 1 and goes to the even 0; 1500 ms goes up to 2 and 2500 ms
  // down to 2. One millisecond past the half, 2501, rounds up to 3.
  EXPECT_EQ(ScanTookSeconds(milliseconds(500)), 0);
  EXPECT_EQ(ScanTookSeconds(milliseconds(1500)), 2);
  EXPECT_EQ(ScanTookSeconds(milliseconds(2500)), 2);
  EXPECT_EQ(ScanTookSeconds(milliseconds(2501)), 3);
}

TEST(WriteScanReply, EachOutcomeItsLinesAndLogLines) {
  using Outcome = scan::ScanResult::Outcome;
  rules::TFileScanItem rule;
  rule.SetProduct("Evil.One");
  // The log lines print the number as eight upper-case hexadecimal digits, so this one reads
  // "[0000BEEF]".
  rule.SetRuleID(0xBEEF);
  // Taken from the rule itself, so the cases below check where the rule's lines stand in the reply
  // and not what they say.
  const std::string rule_lines = rule.RuleLines();
  // The mismatch stands between two unscanned parts to show that the reply keeps the order met. An
  // empty chain means the file itself. The mismatch gets a reply line but no "/log" line.
  const std::vector<scan::Skip> skips = {
      {scan::Skip::Kind::kNotScanned, {}, "busy"},
      {scan::Skip::Kind::kMismatch, {"a.zip", "b%"}, "crc\r\n"},
      {scan::Skip::Kind::kNotScanned, {"a.zip"}, "encrypted"},
  };
  const std::string skip_lines =
      "skipped=(busy)\r\nmismatch=a.zip > b%25 (crc%0D%0A)\r\nskipped=a.zip (encrypted)\r\n";
  struct Case {
    Outcome outcome;
    bool with_rule;
    std::vector<std::string> chain;
    bool with_skips;
    std::string reason;
    std::string lines;
    std::vector<std::string> log;
  };
  // The name "/x%\n": "/x%%0A" in filename= and the stopped scan's line,
  // "/x%25%0A" in the service's own lines.
  const std::string echoed = "filename=/x%%0A\r\n";
  // Skips reach the reply lines only when the outcome is detected or clean. The timed-out case
  // carries the same skips and shows them in the log alone, ahead of the line with its own reason.
  const Case cases[] = {
      {Outcome::kNotFound, false, {}, false, "", "result=-1\r\n", {}},
      {Outcome::kUnreadable,
       false,
       {},
       false,
       "no\npermission",
       "result=-1\r\nstatus=unreadable\r\n" + echoed + "reason=no%0Apermission\r\n",
       {}},
      {Outcome::kWhitelisted,
       false,
       {},
       false,
       "",
       "result=0\r\nstatus=whitelisted\r\n" + echoed,
       {}},
      {Outcome::kDetected,
       true,
       {},
       false,
       "",
       "result=1\r\nstatus=infected\r\n" + rule_lines + echoed,
       {"Infected: /x%25%0A (Evil.One [0000BEEF])"}},
      {Outcome::kDetected,
       true,
       {"a.zip", "in%"},
       true,
       "",
       "result=1\r\nstatus=infected\r\n" + rule_lines + echoed +
           "member=a.zip\r\nmember=in%25\r\n" + skip_lines,
       {"Not scanned: /x%25%0A (busy)", "Not scanned: /x%25%0A > a.zip (encrypted)",
        "Infected: /x%25%0A > a.zip > in%25 (Evil.One [0000BEEF])"}},
      {Outcome::kClean,
       false,
       {},
       true,
       "",
       "result=0\r\nstatus=clean\r\n" + echoed + skip_lines,
       {"Not scanned: /x%25%0A (busy)", "Not scanned: /x%25%0A > a.zip (encrypted)"}},
      {Outcome::kNotListed, false, {}, false, "", echoed, {}},
      {Outcome::kTimedOut,
       false,
       {},
       true,
       "late",
       "result=-1\r\nstatus=timeout\r\n" + echoed + "reason=late\r\n",
       {"Not scanned: /x%25%0A (busy)", "Not scanned: /x%25%0A > a.zip (encrypted)",
        "Not scanned: /x%%0A (late)"}},
      {Outcome::kStopped,
       false,
       {},
       false,
       "gone",
       "result=-1\r\nstatus=error\r\n" + echoed + "reason=gone\r\n",
       {"Not scanned: /x%%0A (gone)"}},
  };
  for (const Case& c : cases) {
    // All cases run through one loop, so the expected lines name the case that failed.
    SCOPED_TRACE(c.lines);
    scan::ScanResult result;
    result.outcome = c.outcome;
    result.name = "/x%\n";
    // Left unset otherwise, so outcomes without a detection are written from a result that holds
    // no rule.
    if (c.with_rule) result.rule = rule;
    result.member_chain = c.chain;
    if (c.with_skips) result.skipped = skips;
    result.reason = c.reason;
    const ScanReply reply = WriteScanReply(result);
    EXPECT_EQ(reply.lines, c.lines);
    EXPECT_EQ(reply.log_lines, c.log);
  }
}

TEST(WriteScanReply, FailedBatchEntryAndHostScans) {
  const ScanReply failed = WriteFailedEntryReply("asscan", "/a\rb", "boom\n");
  EXPECT_EQ(failed.lines, "result=-1\r\nstatus=error\r\nfilename=/a%0Db\r\nreason=boom%0A\r\n");
  EXPECT_EQ(failed.log_lines,
            std::vector<std::string>{"Processing request /asscan /a%0Db failed (reason: boom\n)"});

  // The host holds both "%" and CR to tell the two escapes apart: the reply echoes "h%%0D", while
  // the log line writes "h%25%0D".
  scan::HostResult host{"h%\r", "10.0.0.1", std::nullopt};
  EXPECT_EQ(WriteHostReply(host).lines,
            "result=0\r\nhost=h%%0D\r\nip=10.0.0.1\r\nstatus=clean\r\n");
  EXPECT_TRUE(WriteHostReply(host).log_lines.empty());
  host.rule.emplace();
  host.rule->SetProduct("Hijack");
  host.rule->SetRuleID(7);
  const ScanReply flagged = WriteHostReply(host);
  // The status line moves: it comes second for a detected host but last for a clean one.
  EXPECT_EQ(flagged.lines, "result=1\r\nstatus=infected\r\nhost=h%%0D\r\nip=10.0.0.1\r\n" +
                               host.rule->HostRuleLines());
  EXPECT_EQ(flagged.log_lines,
            std::vector<std::string>{"Infected: h%25%0D = 10.0.0.1 (Hijack [00000007])"});
}

}  // namespace
}  // namespace kx::web
