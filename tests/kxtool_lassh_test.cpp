// kxtool lassh end to end: the tool's database answers every code it was
// given, and bad input stops the build with the line named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lassh/brxLassh.h"
#include "lassh/brxLasshCalc.h"
#include "platform/name_value_list.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

// Runs the built tool in a temporary folder and sets its answers against the lassh library linked
// into the test. The library computes the codes, the tool builds a database from them, and the
// library and the tool then both look them up. The key bytes in key_ are the same ones SetUp
// writes as hexadecimal in kx.conf, so the two must change together or Load reads with another key
// than build wrote with.
class KxtoolLassh : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("kx.conf", "[keys]\nlassh_key = 5A01FF803C\n"); }
  testing::TempDir dir_;
  const lassh::LasshKey key_ = {0x5A, 0x01, 0xFF, 0x80, 0x3C};
};

TEST_F(KxtoolLassh, BuiltDatabaseAnswersEveryCode) {
  std::string listing;
  std::vector<std::pair<std::string, char>> expected;
  for (int i = 0; i < 12; ++i) {
    platform::NameValueList fields;
    fields.Add("Value", "item" + std::to_string(i));
    const std::string code = lassh::CalculateLasshCode("startup", fields);
    const char status = static_cast<char>('A' + i);
    expected.emplace_back(code, status);
    std::string written = code;  // every other code in lower case
    if (i % 2) {
      std::transform(written.begin(), written.end(), written.begin(),
                     [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    }
    listing += written + " " + status + "\n";
  }
  dir_.Write("codes.txt", listing);
  const testing::ProgramRun build =
      testing::RunKxtoolWithConfigIn(dir_.path(), "lassh build WDLASSH.rds codes.txt");
  ASSERT_EQ(build.exit_code, 0) << build.err;
  EXPECT_EQ(build.out, "wrote 12 records to WDLASSH.rds\n");

  // The listing follows the loop counter and is not sorted, so a report with nothing out of order
  // shows that build puts the records in order.
  lassh::LasshDatabase db;
  const auto report = db.Load(dir_.path() + "/WDLASSH.rds", key_);
  EXPECT_FALSE(report.first_out_of_order);
  for (const auto& [code, status] : expected) EXPECT_EQ(db.Status(code), std::string(1, status));

  const testing::ProgramRun found =
      testing::RunKxtoolWithConfigIn(dir_.path(), "lassh status WDLASSH.rds " + expected[3].first);
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "D\n");
  // Thirty-two zeros are a well-formed code that was not listed, so the answer is "?" with exit
  // code 1, not the 2 of bad input.
  const testing::ProgramRun missing = testing::RunKxtoolWithConfigIn(
      dir_.path(), "lassh status WDLASSH.rds " + std::string(32, '0'));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "?\n");

  // The field is named "value" here and "Value" in the loop above, yet the code must be equal: the
  // case of a field name does not count.
  const testing::ProgramRun calc =
      testing::RunKxtoolWithConfigIn(dir_.path(), "lassh calc startup value=item3");
  EXPECT_EQ(calc.exit_code, 0) << calc.err;
  EXPECT_EQ(calc.out, expected[3].first + "\n");
}

TEST_F(KxtoolLassh, BadInputIsOneLineAndNoFile) {
  dir_.Write("codes.txt", std::string(32, 'a') + " W\n" + std::string(31, 'a') + " W\n");
  const testing::ProgramRun build =
      testing::RunKxtoolWithConfigIn(dir_.path(), "lassh build WDLASSH.rds codes.txt");
  EXPECT_EQ(build.exit_code, 2);
  EXPECT_EQ(build.err.rfind("kxtool: codes.txt:2: the code is not 32 hexadecimal digits", 0), 0u)
      << build.err;
  EXPECT_EQ(std::count(build.err.begin(), build.err.end(), '\n'), 1);
  EXPECT_FALSE(std::ifstream(dir_.path() + "/WDLASSH.rds").good());

  // Unlike a field name, the type is matched with its case: "startup" works above and "Startup" is
  // refused.
  const testing::ProgramRun calc =
      testing::RunKxtoolWithConfigIn(dir_.path(), "lassh calc Startup Value=x");
  EXPECT_EQ(calc.exit_code, 2);
  EXPECT_NE(calc.err.find("unknown LASSH type \"Startup\""), std::string::npos);
}

}  // namespace
}  // namespace kx
