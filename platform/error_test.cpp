/*
 * Checks the text CurrentExceptionText gives inside a catch block for a std::exception and for a
 * type outside that family.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kx {
namespace {

TEST(CurrentExceptionText, SaysWhatOrThatTheTypeIsUnknown) {
  try {
    throw FileError("cannot read x");
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText(), "cannot read x");
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText(), "an exception of unknown type");
  }
}

}  // namespace
}  // namespace kx
