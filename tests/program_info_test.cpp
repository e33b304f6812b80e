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
  for (const char* program : {"KXFSSvc", "kxtool"}) {
    SCOPED_TRACE(program);
    const auto run = RunCommand("'" + BuildDir() + "/" + program + "' --version");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              std::string(program) + " " + build_info::kVersion);
    for (const char* library :
         {"zlib ", "OpenSSL ", "Crypto++ ", "PCRE2 ", "inih ", "CLI11 ", "libmagic "}) {
      EXPECT_NE(run.out.find(library), std::string::npos) << library << " in\n" << run.out;
    }
    // The libraries only some programs link: named exactly where the
    // program loads them. A sanitized build keeps every library it was
    // linked with, used or not, so there a name only has to be loaded.
    const bool sanitized = std::getenv("KX_SANITIZED") != nullptr;
    const auto linked = RunCommand("ldd '" + BuildDir() + "/" + program + "'");
    ASSERT_EQ(linked.exit_code, 0) << linked.err;
    for (const char* library : {"libsystemd", "libarchive", "libdeflate", "libacl"}) {
      SCOPED_TRACE(library);
      const bool named = run.out.find(std::string(library) + " ") != std::string::npos;
      const bool loaded = linked.out.find(std::string(library) + ".so") != std::string::npos;
      if (sanitized) {
        EXPECT_TRUE(!named || loaded) << run.out << "\n" << linked.out;
      } else {
        EXPECT_EQ(named, loaded) << run.out << "\n" << linked.out;
      }
    }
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
