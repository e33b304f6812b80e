// kxtool reg query and kxtool paths, run as an operator runs them.
#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

// Gives the tool a small exported registry and a settings file for a 64-bit machine, then compares
// what it prints for keys, values and path variables. The constructor writes both files into one
// folder, which the settings name as home. The same key appears in a plain and a Wow6432Node
// branch with different values, so the output shows which view was read.
class KxtoolRegistryTest : public ::testing::Test {
 protected:
  KxtoolRegistryTest() {
    dir_.Write(
        "registry.reg",
        "Windows Registry Editor Version 5.00\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n"
        "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\r\n"
        "\"ProductId\"=\"55274-640\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion]\r\n"
        "\"ProgramFilesDir\"=\"C:\\\\Program Files (x86)\"\r\n"
        "\"Count\"=dword:0000002a\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n");
    config_ = dir_.Write("KXFSSvc.conf", "[service]\nhome = " + dir_.path() +
                                             "\n[machine]\nbits = 64\ndrive.C = " + dir_.path() +
                                             "/c\ndrive.D = /x\ndrive.D.type = cdrom\n");
  }
  testing::ProgramRun Tool(const std::string& args) {
    return testing::RunKxtool("--config " + config_ + " " + args);
  }

  kx::testing::TempDir dir_;
  std::string config_;
};

TEST_F(KxtoolRegistryTest, QueryShowsAKeyInEitherView) {
  // With no --view the 32-bit branch answers, even on a 64-bit machine. The short root and the
  // typed case are printed as the full stored path, dword 0000002a becomes 0x2a, and the subkey
  // Run is listed by path alone.
  const testing::ProgramRun view32 =
      Tool("reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion'");
  EXPECT_EQ(view32.exit_code, 0);
  EXPECT_EQ(view32.out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\n"
            "    ProgramFilesDir    REG_SZ    C:\\Program Files (x86)\n"
            "    Count    REG_DWORD    0x2a\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run\n");
  // ProductId exists only in the 64-bit branch. The name is found without regard to case and
  // printed as it was typed.
  const testing::ProgramRun view64 =
      Tool("reg query --view 64 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion' productid");
  EXPECT_EQ(view64.exit_code, 0);
  EXPECT_EQ(view64.out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\n"
            "    productid    REG_SZ    55274-640\n");
}

TEST_F(KxtoolRegistryTest, MistakesExitWithTwo) {
  // In turn: an unknown root, a key that is not there, a value name found nowhere in the export,
  // and a view that is neither 32 nor 64.
  for (const char* args :
       {"reg query 'HKXX\\Software'", "reg query 'HKLM\\Software\\Nope'",
        "reg query 'HKLM\\Software\\Microsoft' Missing", "reg query --view 48 HKLM"}) {
    SCOPED_TRACE(args);
    const testing::ProgramRun run = Tool(args);
    EXPECT_EQ(run.exit_code, 2);
    // Output and errors are kept apart in this run, so a script reading the output gets nothing
    // from a failed query.
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(KxtoolRegistryTest, PathsListsEveryVariable) {
  const testing::ProgramRun run = Tool("paths");
  EXPECT_EQ(run.exit_code, 0);
  // The single value is the 32-bit folder, while the list below it holds the folders of both
  // views.
  EXPECT_NE(run.out.find("<$PROGRAMFILES> = C:\\Program Files (x86)\n"
                         "    C:\\Program Files\n"
                         "    C:\\Program Files (x86)\n"),
            std::string::npos)
      << run.out;
  // Drive D is set up as a cdrom, so C: alone is listed as fixed.
  EXPECT_NE(run.out.find("<$FIXEDDRIVES> (no single value)\n    C:\n"), std::string::npos);
  EXPECT_NE(run.out.find("<$LOCALSETTINGS> = (empty)\n"), std::string::npos);

  // config_ still names this file, so the next run reads the new text, where a drive is mapped to
  // a relative path.
  dir_.Write("KXFSSvc.conf", "[machine]\ndrive.C = relative\n");
  EXPECT_EQ(Tool("paths").exit_code, 2);
}

}  // namespace
}  // namespace kx
