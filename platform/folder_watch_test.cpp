/*
 * Changes real folders on disk and checks what the next looks of a FolderWatch answer. Nearly all
 * steps go through LookAndList, which stands for a caller that lists whenever it is told to, so a
 * true followed by a false means one change noticed and then settled. Tests that expect a quiet
 * look are skipped where the temporary folder gives no change notices, because there every look
 * answers "changed".
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

// The stream is a temporary that closes at the end of the statement, so the bytes are written and
// their notices queued before the caller looks.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Looks and reports a listing at once: the watch is then quiet until the
// next change.
bool LookAndList(FolderWatch& watch) {
  const FolderWatch::Token token = watch.Look();
  if (token.changed) watch.Listed(token);
  return token.changed;
}

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() + "/rules";
    std::filesystem::create_directory(folder_);
    // Written before any watch exists, so this file does not count as a change.
    WriteFile(folder_ + "/a.rdi", "first");
  }
  kx::testing::TempDir dir_;
  std::string folder_;
};

TEST_F(FolderWatchTest, EveryKindOfChangeIsSeenAndQuietAfterwards) {
  const std::unique_ptr<FolderWatch> watch = FolderWatch::ForHostFolder(folder_);
  if (!watch->watching()) GTEST_SKIP() << "no change notices for this temporary folder";
  // The generation starts at 1 and the listed one at 0, so they differ until the first Listed.
  EXPECT_TRUE(LookAndList(*watch));  // the first look always lists
  EXPECT_FALSE(LookAndList(*watch));
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a file added", [&] { WriteFile(folder_ + "/b.rdi", "x"); }},
      {"a file grown in place",
       [&] { std::ofstream(folder_ + "/a.rdi", std::ios::app) << "more"; }},
      {"a file renamed in",
       [&] {
         // Written outside the watched folder, so that the rename is the only thing the watch can
         // hear of.
         WriteFile(dir_.path() + "/c.tmp", "c");
         std::filesystem::rename(dir_.path() + "/c.tmp", folder_ + "/c.rdi");
       }},
      {"a file removed", [&] { std::filesystem::remove(folder_ + "/b.rdi"); }},
      {"a file's mode changed",
       [&] {
         std::filesystem::permissions(folder_ + "/a.rdi", std::filesystem::perms::owner_read);
       }},
  };
  // The order counts: the removal needs the b.rdi that the first case added.
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(LookAndList(*watch)) << c.what;
    // One change may queue several notices; a single look reads them all, so none is left to make
    // this one true.
    EXPECT_FALSE(LookAndList(*watch)) << c.what;
  }
}

TEST_F(FolderWatchTest, ChangedUntilAListingIsReported) {
  const std::unique_ptr<FolderWatch> watch = FolderWatch::ForHostFolder(folder_);
  if (!watch->watching()) GTEST_SKIP() << "no change notices for this temporary folder";
  LookAndList(*watch);
  WriteFile(folder_ + "/b.rdi", "x");
  const FolderWatch::Token first = watch->Look();
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(watch->Look().changed);  // another caller, while the first lists
  WriteFile(folder_ + "/c.rdi", "y");  // after the first listing began
  // The first look moved the generation from 1 to 2, and this reports 2 as listed. The write of
  // c.rdi is still pending, so the next look moves on to 3 and answers "changed".
  watch->Listed(first);
  EXPECT_TRUE(LookAndList(*watch));  // the later change still counts
  EXPECT_FALSE(LookAndList(*watch));
}

TEST_F(FolderWatchTest, FolderReplacedBehindItsPathIsSeen) {
  // The path is a link, swapped to another folder as deployments do.
  const std::string other = dir_.path() + "/rules-2";
  std::filesystem::create_directory(other);
  const std::string link = dir_.path() + "/current";
  std::filesystem::create_directory_symlink(folder_, link);
  const std::unique_ptr<FolderWatch> watch = FolderWatch::ForHostFolder(link);
  if (!watch->watching()) GTEST_SKIP() << "no change notices for this temporary folder";
  LookAndList(*watch);
  std::filesystem::create_directory_symlink(other, link + ".new");
  // The rename happens in the parent folder, which is not watched. Only the look's comparison of
  // device and inode can tell that the path leads elsewhere.
  std::filesystem::rename(link + ".new", link);
  EXPECT_TRUE(LookAndList(*watch));
  WriteFile(other + "/x.rdi", "x");  // now the new folder is the one watched
  EXPECT_TRUE(LookAndList(*watch));
  WriteFile(folder_ + "/y.rdi", "y");  // the old one no longer counts
  EXPECT_FALSE(LookAndList(*watch));
}

TEST_F(FolderWatchTest, MissingFolderIsAlwaysChangedUntilItExists) {
  const std::string later = dir_.path() + "/later";
  const std::unique_ptr<FolderWatch> watch = FolderWatch::ForHostFolder(later);
  EXPECT_FALSE(watch->watching());
  EXPECT_TRUE(LookAndList(*watch));
  // The listing just reported does not help: without a watch, a look ignores what was listed.
  EXPECT_TRUE(LookAndList(*watch));
  std::filesystem::create_directory(later);
  // This look finds the folder and sets the watch, and still answers "changed" because nobody
  // listened before.
  EXPECT_TRUE(LookAndList(*watch));
  if (!watch->watching()) GTEST_SKIP() << "no change notices for this temporary folder";
  EXPECT_FALSE(LookAndList(*watch));
  std::filesystem::remove(later);
  EXPECT_TRUE(LookAndList(*watch));
  EXPECT_TRUE(LookAndList(*watch));  // gone: no watch, every look lists
}

}  // namespace
}  // namespace kx::platform
