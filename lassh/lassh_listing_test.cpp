/*
 * Follows a listing from text to a database that answers queries: the text is parsed into records,
 * these are encoded and loaded, and a status is asked for by code. The other tests give the parser
 * bad text and compare the whole error message, so any rewording has to be repeated here.
 */
#include "lassh/lassh_listing.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

namespace kx::lassh {
namespace {

const LasshKey kKey = {1, 2, 3, 4, 5};
const std::string kA = "0123456789ABCDEF0123456789ABCDEF";
const std::string kB = "FEDCBA9876543210FEDCBA9876543210";
const std::string kC = "00000000000000000000000000000001";

TEST(LasshListing, BuildsADatabaseThatAnswersEveryCode) {
  // Seven lines give three records: the comment and the blank line give none, A comes back in
  // lower case, and C is repeated on a last line without a line break.
  const std::string text = "# known items\n" + kB + " b\r\n\n  " + kA + "\t\tW  \n" + kC +
                           " \x01\n0123456789abcdef0123456789abcdef W\n" + kC + " \x01";
  const auto records = ParseLasshListing(text, "codes.txt");
  ASSERT_EQ(records.size(), 3u);  // the repeated code of A counts once

  LasshDatabase db;
  const auto report = db.Assign(EncodeLasshDatabase(records, kKey), kKey);
  // The listing gives the codes in falling order (B, A, C), yet the report must name none out of
  // order.
  EXPECT_FALSE(report.first_out_of_order);
  EXPECT_EQ(db.Status(kA), "W");
  EXPECT_EQ(db.Status(kB), "b");
  EXPECT_EQ(db.Status(kC), "\x01");
}

TEST(LasshListing, NamesTheLineOfBadInput) {
  const struct {
    std::string line;
    const char* problem;
  } cases[] = {
      {kA.substr(1) + " W", "the code is not 32 hexadecimal digits"},
      {kA + "0 W", "the code is not 32 hexadecimal digits"},
      {"G" + kA.substr(1) + " W", "the code is not 32 hexadecimal digits"},
      {kA, "the status is missing"},
      {kA + "   ", "the status is missing"},
      {kA + " WB", "the status is more than one character"},
      {kA + " W B", "the status is more than one character"},
      {kA + "W", "the code is not 32 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      // The blank second line is counted too, which puts the tested line at 3.
      ParseLasshListing(kB + " x\n\n" + c.line + "\n", "in.txt");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("in.txt:3: ") + c.problem +
                                           "; write each record as \"CODE STATUS\" (32 "
                                           "hexadecimal digits, a blank, one status character)");
    }
  }
}

TEST(LasshListing, RejectsACodeWithTwoStatuses) {
  try {
    ParseLasshListing(kA + " W\n" + kB + " x\n" + kA + " W\n" + kA + " B\n", "<stdin>");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "<stdin>:4: the code " + kA +
                                         " already has a different status on line 3; keep one "
                                         "of the two lines");
  }
}

}  // namespace
}  // namespace kx::lassh
