// kxtool check end to end: the tool, the check library it loads, and the
// settings it hands over.
#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

class KxtoolCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fox_ = dir_.Write("fox.txt", "The quick brown fox jumps over the lazy dog");
    config_ = dir_.Write("kx.conf", "[machine]\nwinver = 5.1\n");
  }
  testing::ProgramRun Check(const std::string& arguments) {
    return testing::RunKxtoolMerged("--config '" + config_ + "' check " + arguments);
  }

  testing::TempDir dir_;
  std::string fox_;
  std::string config_;
};

constexpr const char* kFoxMd5 = "9E107D9D372BB6826BD81D3542A419D6";

TEST_F(KxtoolCheckTest, MatchAndNoMatch) {
  const struct {
    std::string arguments;
    int exit_code;
    const char* output;
  } cases[] = {
      {fox_ + " 'filesize=43,md5=" + kFoxMd5 + "'", 0, "match\n"},
      {fox_ + " 'md5=00000000000000000000000000000000'", 1, "no match\n"},
      // The settings' machine is Windows XP.
      {fox_ + " 'winver=5.1,textinstream=fox'", 0, "match\n"},
      {fox_ + " 'winver=6.1,textinstream=fox'", 1, "no match\n"},
      // Checked for the service (2) unless told otherwise.
      {fox_ + " 'ignore=2,textinstream=fox'", 1, "no match\n"},
      {fox_ + " --scanner-id 0 'ignore=2,textinstream=fox'", 0, "match\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testing::ProgramRun run = Check(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.output);
  }
}

// The service tests size entries itself and asks the library only about a
// list that still holds a content parameter; the tool must decide the same.
TEST_F(KxtoolCheckTest, SizeOnlyParametersSayMatchWhereServiceNeverMatches) {
  const struct {
    std::string params;
    const char* why;  // the --trace line
  } cases[] = {
      {"filesize>=1",
       "no content parameter (md5, crc32, bininstream, textinstream, exportfunc, "
       "authx509) left after the size entries"},
      {"filesize=43", "no content parameter"},
      {"winver=5.1", "no content parameter"},
      {"", "empty parameter list"},
      {std::string("filesize=44,md5=") + kFoxMd5,
       "size entries do not hold for a file of 43 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const testing::ProgramRun run = Check(fox_ + " '" + c.params + "'");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "no match\n");
    const testing::ProgramRun traced = Check("--trace " + fox_ + " '" + c.params + "'");
    EXPECT_NE(traced.out.find(c.why), std::string::npos) << traced.out;
  }
}

TEST_F(KxtoolCheckTest, TraceSaysWhy) {
  const testing::ProgramRun run = Check("--trace " + fox_ + " 'textinstream=cat'");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("textinstream=cat: text not found"), std::string::npos) << run.out;
}

TEST_F(KxtoolCheckTest, ErrorsSayWhatToDo) {
  const struct {
    std::string arguments;
    const char* message;
  } cases[] = {
      {dir_.path() + "/missing 'md5=x'", "no such file"},
      {"--library " + dir_.path() + "/none.so " + fox_ + " 'md5=x'", "--library"},
      {"--scanner-id 300 " + fox_ + " 'md5=x'", "300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testing::ProgramRun run = Check(c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace kx
