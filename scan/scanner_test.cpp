#include "scan/scanner.h"

#include <gtest/gtest.h>

namespace kx::scan {
namespace {

TEST(ScanResult, NotFoundNamesTheRequest) { EXPECT_EQ(ScanResult::NotFound("x").name, "x"); }

}  // namespace
}  // namespace kx::scan
