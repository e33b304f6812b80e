/*
 * Checks IsJournalStream on a real descriptor: the fixture opens a pipe, and the device and inode
 * of its write end supply the one matching value, from which the failing ones are built.
 */
#include "service/log_prefix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kx::service {
namespace {

class JournalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fds_[1], &st), 0);
    device_ = std::to_string(st.st_dev);
    inode_ = std::to_string(st.st_ino);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
  std::string device_, inode_;
};

// Each wrong number is the true one plus one, so the text stays well formed and only the
// comparison with fstat can refuse it.
TEST_F(JournalStreamTest, IsJournalStreamOnlyForTheNamedStream) {
  const struct {
    std::string value;
    bool expected;
  } cases[] = {
      {device_ + ":" + inode_, true},
      {device_ + ":" + std::to_string(std::stoull(inode_) + 1), false},  // another stream
      {std::to_string(std::stoull(device_) + 1) + ":" + inode_, false},
      {"", false},
      {device_, false},
      {device_ + ":", false},
      {":" + inode_, false},
      {device_ + ":" + inode_ + "x", false},
      {"-" + device_ + ":" + inode_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsJournalStream(c.value.c_str(), fds_[1]), c.expected);
  }
  EXPECT_FALSE(IsJournalStream(nullptr, fds_[1]));
  // The text is valid here; the false result comes from fstat failing on -1.
  EXPECT_FALSE(IsJournalStream((device_ + ":" + inode_).c_str(), -1));
}

}  // namespace
}  // namespace kx::service
