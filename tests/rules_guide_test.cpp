// docs/rules.md as a test: every marked block of the rule author's guide, in
// document order, on a fresh demo installation (scripts/demo-installation)
// served by the real service with the real check library, so that the
// guide's commands and what it says they print cannot drift from the
// programs.
//
// Marks, after the language of a fenced block:
//   text kxtest-file=PATH      written to PATH below the installation when
//                              the test reaches it
//   text kxtest-rules          rule lines of the examples, gathered into
//                              rules-src/examples.txt before the service
//                              starts
//   console kxtest-setup       run before the service starts
//   console kxtest             run once the service runs
//   console kxtest wait-first-minute
//                              the same, once the service has run for a
//                              minute (it notices a changed rule folder
//                              only then)
// In a console block "$ " begins a command; the lines up to the next one
// are what it prints, standard output and error together, with "..."
// standing for any text. Commands run with bash in the installation's
// folder, `kxtool` being build/kxtool with the installation's settings, as
// the guide tells its reader to set it up.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "advcheck/test_pe_writer.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

using advcheck::testpe::BuildVersionInfo;
using advcheck::testpe::SignedPkcs7;
using advcheck::testpe::TestPeWriter;

// The service notices a changed rule folder only after its first minute.
constexpr auto kFirstMinute = std::chrono::seconds(61);

struct Block {
  size_t line_number = 0;  // of the opening fence, 1-based
  std::string language;
  std::vector<std::string> marks;  // the info string's words after the language
  std::vector<std::string> lines;

  bool Has(std::string_view mark) const {
    for (const std::string& m : marks) {
      if (m == mark) return true;
    }
    return false;
  }
  bool Marked() const {
    for (const std::string& m : marks) {
      if (m.starts_with("kxtest")) return true;
    }
    return false;
  }
  // The value of a mark "NAME=VALUE", or empty.
  std::string Value(std::string_view name) const {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& m : marks) {
      if (m.starts_with(prefix)) return m.substr(prefix.size());
    }
    return "";
  }
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fenced blocks of a Markdown text.
std::vector<Block> FencedBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  const std::vector<std::string> lines = SplitLines(markdown);
  bool inside = false;
  Block block;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.starts_with("```")) {
      if (inside) block.lines.push_back(line);
      continue;
    }
    if (inside) {
      blocks.push_back(block);
      inside = false;
      continue;
    }
    inside = true;
    block = Block{i + 1, "", {}, {}};
    std::istringstream info(line.substr(3));
    info >> block.language;
    for (std::string word; info >> word;) block.marks.push_back(word);
  }
  return blocks;
}

// Whether `actual` matches `pattern`, where "..." stands for any text.
bool LineMatches(std::string_view actual, std::string_view pattern) {
  const size_t first = pattern.find("...");
  if (first == std::string_view::npos) return actual == pattern;
  if (!actual.starts_with(pattern.substr(0, first))) return false;
  actual.remove_prefix(first);
  pattern.remove_prefix(first + 3);
  while (true) {
    const size_t next = pattern.find("...");
    if (next == std::string_view::npos) {
      return actual.size() >= pattern.size() && actual.ends_with(pattern);
    }
    const size_t at = actual.find(pattern.substr(0, next));
    if (at == std::string_view::npos) return false;
    actual.remove_prefix(at + next);
    pattern.remove_prefix(next + 3);
  }
}

std::vector<Block> GuideBlocks() {
  std::ifstream in(std::string(KX_SOURCE_DIR) + "/docs/rules.md");
  std::ostringstream text;
  text << in.rdbuf();
  return FencedBlocks(text.str());
}

// A terminal session in the guide that the test does not run could say
// anything: every one carries a mark.
TEST(RulesGuideDocument, EveryConsoleBlockIsRun) {
  const std::vector<Block> blocks = GuideBlocks();
  size_t marked = 0;
  for (const Block& block : blocks) {
    marked += block.Marked();
    if (block.language == "console") {
      EXPECT_TRUE(block.Marked()) << "docs/rules.md:" << block.line_number
                                  << ": a console block without a kxtest mark";
    }
  }
  EXPECT_GT(marked, 0u) << "docs/rules.md has no marked blocks";
}

class RulesGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Block& block : GuideBlocks()) {
      if (block.Marked()) blocks_.push_back(block);
    }
    ASSERT_FALSE(blocks_.empty()) << "docs/rules.md has no marked blocks";

    demo_ = dir_.path() + "/demo";
    const testing::ProgramRun install = testing::RunCommand(
        "'" + std::string(KX_SOURCE_DIR) + "/scripts/demo-installation' '" + demo_ + "' '" +
        testing::BuildDir() + "/kxtool' '" + testing::BuildDir() + "/advcheck.so' 0");
    ASSERT_EQ(install.exit_code, 0) << install.err;
    WriteExecutables();
  }

  // The executables the examples stand for, made with the test writer.
  void WriteExecutables() const {
    TestPeWriter section;
    section.sections = {{".text", std::string(64, '\x90'), 0x60000020},
                        {".rdata", "constants EXAMPLE-KEY and more", 0x40000040}};
    dir_.Write("demo/samples/section.dll", section.Build());

    TestPeWriter helper;
    helper.sections = {{".text", std::string(64, '\x90'), 0x60000020}};
    helper.exports = {"InstallHook", "RemoveHook"};
    helper.resources = {
        {{16, ""},
         {1, ""},
         BuildVersionInfo({{"CompanyName", "Example Badware Ltd"}, {"FileVersion", "1.0.0.1"}})}};
    dir_.Write("demo/samples/helper.dll", helper.Build());

    TestPeWriter signed_exe;
    signed_exe.sections = {{".text", std::string(64, '\x90'), 0x60000020}};
    signed_exe.certificate =
        SignedPkcs7({{"CN", "Example Signer"}, {"O", "Example Org"}}, "signed content");
    dir_.Write("demo/samples/signed.exe", signed_exe.Build());
  }

  // Runs each command of a console block and compares what it prints.
  void RunConsoleBlock(const Block& block) const {
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    for (const std::string& line : block.lines) {
      if (line.starts_with("$ ")) {
        steps.push_back({line.substr(2), {}});
      } else {
        ASSERT_FALSE(steps.empty())
            << "docs/rules.md:" << block.line_number << ": output before the first command";
        steps.back().second.push_back(line);
      }
    }
    for (auto& [command, expected] : steps) {
      while (!expected.empty() && expected.back().empty()) expected.pop_back();
      const std::string script =
          dir_.Write("step.sh", "exec 2>&1\nkxtool() { '" + testing::BuildDir() +
                                    "/kxtool' --config KXFSSvc.conf \"$@\"; }\n" + command + "\n");
      const testing::ProgramRun run = testing::RunCommand("bash '" + script + "'", demo_);
      const std::vector<std::string> actual = SplitLines(run.out);
      bool same = actual.size() == expected.size();
      for (size_t i = 0; same && i < actual.size(); ++i) {
        same = LineMatches(actual[i], expected[i]);
      }
      std::string wanted;
      for (const std::string& line : expected) wanted += line + "\n";
      EXPECT_TRUE(same) << "docs/rules.md:" << block.line_number << ": $ " << command
                        << "\n--- the guide says:\n"
                        << wanted << "--- it printed:\n"
                        << run.out << run.err;
    }
  }

  testing::TempDir dir_;
  std::string demo_;
  std::vector<Block> blocks_;
};

TEST_F(RulesGuide, EveryMarkedBlockRunsAsTheGuideSays) {
  std::string examples;
  for (const Block& block : blocks_) {
    if (!block.Has("kxtest-rules")) continue;
    for (const std::string& line : block.lines) examples += line + "\n";
  }
  dir_.Write("demo/rules-src/examples.txt", examples);
  for (const Block& block : blocks_) {
    if (block.Has("kxtest-setup")) RunConsoleBlock(block);
  }

  testing::ServiceProcess service(demo_ + "/KXFSSvc.conf", dir_.path() + "/stderr.txt");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NE(service.port(), 0) << service.Stderr();
  // kxtool scan finds the service by the settings' port, which was "any".
  const std::string settings = dir_.Read("demo/KXFSSvc.conf");
  dir_.Write("demo/KXFSSvc.conf",
             std::regex_replace(settings, std::regex("\nport = 0\n"),
                                "\nport = " + std::to_string(service.port()) + "\n"));

  for (const Block& block : blocks_) {
    SCOPED_TRACE("docs/rules.md:" + std::to_string(block.line_number));
    if (const std::string path = block.Value("kxtest-file"); !path.empty()) {
      std::string text;
      for (const std::string& line : block.lines) text += line + "\n";
      dir_.Write("demo/" + path, text);
    }
    if (!block.Has("kxtest")) continue;
    if (block.Has("wait-first-minute")) std::this_thread::sleep_until(started + kFirstMinute);
    RunConsoleBlock(block);
  }
  EXPECT_EQ(service.Stderr().find("did not reload"), std::string::npos) << service.Stderr();
}

TEST(RulesGuideMatching, DotsStandForAnyText) {
  const struct {
    const char* actual;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"/tmp/x/samples/a.exe: infected", ".../samples/a.exe: infected", true},
      {"/tmp/x/samples/b.exe: infected", ".../samples/a.exe: infected", false},
      {"scantook=12", "scantook=...", true},
      {"a-b-c", "a...b...c", true},
      {"a-c", "a...b...c", false},
      {"abc", "abc", true},
      {"abcd", "abc", false},
      {"ab", "ab...b", false},  // the pieces may not overlap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.actual) + " / " + c.pattern);
    EXPECT_EQ(LineMatches(c.actual, c.pattern), c.matches);
  }
}

}  // namespace
}  // namespace kx
