// kxtool rdi end to end: pack a text file in both forms, read it back with
// cat, and check the one-line errors a user can cause.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/support/temp_dir.h"

namespace kx {
namespace {

struct ToolRun {
  int exit_code;
  std::string output;  // standard output and standard error together
};

ToolRun Kxtool(const std::string& arguments) {
  const std::string command = testing::BuildDir() + "/kxtool " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class KxtoolRdiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.Write("kx.conf",
                         "[keys]\n"
                         "container_key_table = " + std::string(80, '3') + "\n"
                         "line_key_table = " + std::string(80, 'C') + "\n"
                         "line_scramble_modulus = 11\n"
                         "cipher_fill_byte = 5A\n");
  }
  std::string Tool(const std::string& arguments) const {
    return "--config '" + config_ + "' " + arguments;
  }

  testing::TempDir dir_;
  std::string config_;
};

TEST_F(KxtoolRdiTest, PackThenCatGivesTheLinesBack) {
  const std::string in = dir_.Write("in.txt", "first rule\r\n##hidden rule\n#%ab\n\nlast");
  for (const char* form : {"--container", "--lines"}) {
    SCOPED_TRACE(form);
    const std::string out = dir_.path() + "/out.rdi";
    const ToolRun pack = Kxtool(Tool(std::string("rdi pack ") + form + " " + in + " " + out));
    ASSERT_EQ(pack.exit_code, 0) << pack.output;
    EXPECT_EQ(dir_.Read("out.rdi").find("hidden rule"), std::string::npos);
    const ToolRun cat = Kxtool(Tool("rdi cat " + out));
    EXPECT_EQ(cat.exit_code, 0) << cat.output;
    EXPECT_EQ(cat.output, "first rule\n##hidden rule\n#%ab\n\nlast\n");
  }
}

TEST_F(KxtoolRdiTest, UserErrorsGiveOneLineAndExitCode2) {
  const std::string in = dir_.Write("in.txt", "rule\n");
  const std::string damaged = dir_.Write("damaged.rdi", "RDI and some text");
  const struct {
    std::string arguments;
    const char* says;
  } cases[] = {
      {Tool("rdi cat " + dir_.path() + "/missing.rdi"), "does not exist"},
      {Tool("rdi cat " + damaged), "does not inflate"},
      {Tool("rdi pack " + in + " " + dir_.path() + "/x.rdi"), "--container or --lines"},
      {Tool("rdi pack --lines " + dir_.path() + "/none.txt x.rdi"), "cannot read"},
      {"--config '" + dir_.path() + "/none.conf' rdi cat " + damaged, "settings file"},
      {"--config '" + dir_.Write("nokeys.conf", "[keys]\n") + "' rdi cat " + damaged,
       "container_key_table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = Kxtool(c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
  }
}

}  // namespace
}  // namespace kx
