// What the programs say about themselves: --version, and the level prefixes
// the service writes when its standard error is the journal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "build_info.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/test_installation.h"

namespace kx {
namespace {

using testing::BuildDir;
using testing::RunCommand;

TEST(ProgramInfoTest, VersionNamesTheBuildAndItsLibraries) {
  const struct {
    const char* program;
    bool links_systemd;
  } cases[] = {{"KXFSSvc", true}, {"kxtool", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto run = RunCommand("'" + BuildDir() + "/" + c.program + "' --version");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              std::string(c.program) + " " + build_info::kVersion);
    for (const char* library :
         {"zlib ", "OpenSSL ", "Crypto++ ", "PCRE2 ", "inih ", "CLI11 ", "libmagic "}) {
      EXPECT_NE(run.out.find(library), std::string::npos) << library << " in\n" << run.out;
    }
    EXPECT_EQ(run.out.find("libsystemd ") != std::string::npos, c.links_systemd) << run.out;
    // Every library has a version: no placeholder was left empty.
    EXPECT_EQ(run.out.find(" ,"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("  "), std::string::npos) << run.out;
  }
}

// Runs `command` with its standard error appended to a file, with
// $JOURNAL_STREAM naming that file when `journal` holds; returns the file.
std::string StderrOf(const std::string& command, bool journal) {
  const testing::TempDir dir;
  const std::string err = dir.Write("err.txt", "");
  const std::string env = journal ? "JOURNAL_STREAM=$(stat -c %d:%i '" + err + "') " : "";
  RunCommand("unset JOURNAL_STREAM; " + env + command + " 2>>'" + err + "'");
  return dir.Read("err.txt");
}

TEST(ProgramInfoTest, ErrorLinesCarryTheJournalLevelOnlyInTheJournal) {
  const std::string command = "'" + BuildDir() + "/KXFSSvc' --config /nonexistent/KXFSSvc.conf";
  EXPECT_EQ(StderrOf(command, true).substr(0, 30), "<3>KXFSSvc: cannot read settin");
  EXPECT_EQ(StderrOf(command, false).substr(0, 27), "KXFSSvc: cannot read settin");
}

TEST(ProgramInfoTest, SummaryLineIsInfoInTheJournal) {
  const testing::Installation install;
  const std::string err = install.dir_.Write("stderr.txt", "");
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  // The service inherits the variable; ServiceProcess reopens the same file.
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
           1);
  const testing::ServiceProcess service(install.config_, err);
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(service.Stderr().substr(0, 27), "<6>KXFSSvc: listening on 12") << service.Stderr();
}

}  // namespace
}  // namespace kx
