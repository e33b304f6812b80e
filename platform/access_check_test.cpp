/*
 * Tests the access decision at three levels: Grants alone on rights written out by hand,
 * LinuxAccessCheck on a real tree of files, and UserFromDatabase on two uids. The first covers the
 * rule table without touching a file; the second covers what only a path walk shows, such as
 * folder search rights, symbolic links and dot-dot. The tree belongs to whoever runs the tests
 * while the caller is a made-up uid, so an answer taken from the process's own rights would not
 * fit the tables.
 */
#include "platform/access_check.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

namespace fs = std::filesystem;
using Tag = ObjectRights::AclEntry::Tag;

constexpr uint32_t kOwner = 1000, kGroup = 100, kStranger = 4242, kOtherGroup = 777;

// Two rows worked through: "any matching group grants" has a member of 777 and 100; the
// owning-group entry gives 0, the entry for 777 gives 4, and 4 & mask 7 leaves read. "named group
// masked" has 4 & 1 = 0, and the other entry's 4 is not consulted because a group did match.
TEST(Grants, ModeBitsAndAclsAsTheKernelReadsThem) {
  const Caller owner{kOwner, {kGroup}};
  // The same uid as stranger, so only the groups tell the two apart. The owning group comes
  // second, so a check of the first group alone would refuse the member.
  const Caller member{kStranger, {kOtherGroup, kGroup}};
  const Caller stranger{kStranger, {kOtherGroup}};
  const auto mode = [](uint32_t bits) { return ObjectRights{kOwner, kGroup, bits, {}}; };
  // An extended ACL; the mode bits are ignored once there is one.
  const auto acl = [](std::vector<ObjectRights::AclEntry> entries) {
    // Mode 0 would refuse everyone, so a grant in an ACL row can only come from its entries.
    return ObjectRights{kOwner, kGroup, 0, std::move(entries)};
  };
  // clang-format off
  struct Case {
    const char* what;
    ObjectRights rights;
    Caller caller;
    uint32_t want;
    bool granted;
  } cases[] = {
      {"owner reads 0600", mode(0600), owner, kRead, true},
      {"stranger on 0600", mode(0600), stranger, kRead, false},
      {"other bits", mode(0604), stranger, kRead, true},
      {"group member on 0640", mode(0640), member, kRead, true},
      {"non-member on 0640", mode(0640), stranger, kRead, false},
      // The first class that matches decides, even against a wider one.
      {"owner with no owner bits", mode(0044), owner, kRead, false},
      {"member with no group bits", mode(0404), member, kRead, false},
      {"search is not read", mode(0711), stranger, kRead, false},
      {"search on 0711", mode(0711), stranger, kSearch, true},
      {"read and search both wanted", mode(0755), stranger, kRead | kSearch, true},
      {"named user granted",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kUser, kStranger, 4}, {Tag::kGroupObj, 0, 0},
            {Tag::kMask, 0, 4}, {Tag::kOther, 0, 0}}),
       stranger, kRead, true},
      {"named user masked",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kUser, kStranger, 4}, {Tag::kGroupObj, 0, 0},
            {Tag::kMask, 0, 0}, {Tag::kOther, 0, 0}}),
       stranger, kRead, false},
      {"owner entry is not masked",
       acl({{Tag::kUserObj, 0, 4}, {Tag::kGroupObj, 0, 0}, {Tag::kMask, 0, 0},
            {Tag::kOther, 0, 0}}),
       owner, kRead, true},
      {"named user entry ends the search",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kUser, kStranger, 0}, {Tag::kGroupObj, 0, 4},
            {Tag::kMask, 0, 4}, {Tag::kOther, 0, 4}}),
       member, kRead, false},
      {"named group granted",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kGroupObj, 0, 0}, {Tag::kGroup, kOtherGroup, 4},
            {Tag::kMask, 0, 4}, {Tag::kOther, 0, 0}}),
       stranger, kRead, true},
      {"any matching group grants",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kGroupObj, 0, 0}, {Tag::kGroup, kOtherGroup, 4},
            {Tag::kMask, 0, 7}, {Tag::kOther, 0, 0}}),
       member, kRead, true},
      {"matched group without the right hides other",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kGroupObj, 0, 0}, {Tag::kMask, 0, 7},
            {Tag::kOther, 0, 4}}),
       member, kRead, false},
      {"named group masked",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kGroupObj, 0, 0}, {Tag::kGroup, kOtherGroup, 4},
            {Tag::kMask, 0, 1}, {Tag::kOther, 0, 4}}),
       stranger, kRead, false},
      {"other entry when nothing matched",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kUser, 1, 4}, {Tag::kGroupObj, 0, 0},
            {Tag::kMask, 0, 4}, {Tag::kOther, 0, 4}}),
       stranger, kRead, true},
      {"no other entry grants nothing",
       acl({{Tag::kUserObj, 0, 6}, {Tag::kMask, 0, 4}}), stranger, kRead, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Grants(c.rights, c.caller, c.want), c.granted);
  }
}

// A tree of files with chosen modes, asked about for a caller that owns
// none of them (whoever runs the test owns them all).
class LinuxAccessCheckTest : public ::testing::Test {
 protected:
  LinuxAccessCheckTest() {
    // A stranger needs search on the tree's own top folder as well.
    fs::permissions(dir_.path(), fs::perms(0755));
    // The folder holding the tree must be searchable by everyone.
    for (fs::path up = fs::path(dir_.path()).parent_path(); up != up.root_path();
         up = up.parent_path()) {
      struct stat st {};
      // 01 is search for others: 0711 passes, 0700 does not. A folder that cannot be examined
      // counts as closed too. The root folder itself is not looked at.
      if (::stat(up.c_str(), &st) != 0 || (st.st_mode & 01) == 0) {
        unsearchable_parent_ = true;
      }
    }
  }

  std::string File(const std::string& name, mode_t mode, const std::string& content = "x") {
    const std::string path = dir_.Write(name, content);
    // chmod rather than a creation mode, so the umask cannot take bits away.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string Dir(const std::string& name, mode_t mode) {
    const std::string path = dir_.MakeDir(name);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  static void SetAcl(const std::string& path, const char* text) {
    // The parsed ACL is freed before the result is asserted, so a failure leaks nothing. An ASSERT
    // here leaves only this helper; the calling test goes on.
    acl_t acl = ::acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    const int rc = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    ASSERT_EQ(rc, 0) << path << ": " << text;
  }

  testing::TempDir dir_;
  bool unsearchable_parent_ = false;
  LinuxAccessCheck check_;
  const Caller stranger_{kStranger, {kOtherGroup}};
};

TEST_F(LinuxAccessCheckTest, WalksEachFolderAndChecksTheFile) {
  if (unsearchable_parent_) GTEST_SKIP() << "the temporary folder is not searchable by all";
  // Differs from stranger_ only in holding the group that new files normally get from this
  // process, which lets open/group at 0640 tell the two apart.
  const Caller member{kStranger, {static_cast<uint32_t>(::getegid())}};
  Dir("open", 0755);
  Dir("closed", 0700);
  Dir("search-only", 0711);
  Dir("list-only", 0744);
  File("open/readable", 0644);
  File("open/private", 0600);
  File("open/group", 0640);
  File("closed/readable", 0644);
  File("search-only/readable", 0644);
  File("list-only/readable", 0644);
  File("open/granted", 0600);
  // 4242 is kStranger. Set after File, because a chmod on a file with an ACL rewrites its mask
  // entry: 0600 would turn m::r into m::- and cancel the grant.
  SetAcl(dir_.path() + "/open/granted", "u::rw,u:4242:r,g::-,m::r,o::-");
  File("open/granted-masked", 0600);
  SetAcl(dir_.path() + "/open/granted-masked", "u::rw,u:4242:r,g::-,m::-,o::-");
  Dir("acl-dir", 0700);
  // Search alone for uid 4242: enough to reach the file inside, whose own 0644 then grants the
  // read.
  SetAcl(dir_.path() + "/acl-dir", "u::rwx,u:4242:x,g::-,m::x,o::-");
  File("acl-dir/readable", 0644);
  // Relative targets start from the link's folder, open: private is refused by its own mode,
  // ../closed/readable by the folder on the way. loop names itself and never resolves.
  fs::create_symlink("private", dir_.path() + "/open/to-private");
  fs::create_symlink("../closed/readable", dir_.path() + "/open/to-closed");
  fs::create_symlink(dir_.path() + "/open/readable", dir_.path() + "/open/absolute");
  fs::create_symlink("loop", dir_.path() + "/open/loop");
  fs::create_symlink("missing", dir_.path() + "/open/dangling");

  // For closed/../open/readable the walk must search closed before dot-dot leaves it; tidying the
  // text first would give open/readable and a grant. open/readable/ is refused because a trailing
  // slash asks for a folder. Uid 4243 has no entry in acl-dir's ACL and falls to its empty other
  // entry.
  struct Case {
    std::string path;
    Caller caller;
    bool opens;
  } cases[] = {
      {"open/readable", stranger_, true},
      {"open/private", stranger_, false},
      {"open/group", member, true},
      {"open/group", stranger_, false},
      {"closed/readable", stranger_, false},
      {"search-only/readable", stranger_, true},
      {"list-only/readable", stranger_, false},
      {"open/granted", stranger_, true},
      {"open/granted-masked", stranger_, false},
      {"acl-dir/readable", stranger_, true},
      {"acl-dir/readable", Caller{kStranger + 1, {}}, false},
      {"open/absolute", stranger_, true},
      {"open/to-private", stranger_, false},
      {"open/to-closed", stranger_, false},
      {"open/loop", stranger_, false},
      {"open/dangling", stranger_, false},
      {"open/missing", stranger_, false},
      {"open/readable/", stranger_, false},
      {"open/./readable", stranger_, true},
      {"closed/../open/readable", stranger_, false},
      {"open/../open/readable", stranger_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_.OpenForReading(c.caller, dir_.path() + "/" + c.path).has_value(), c.opens);
  }
  EXPECT_FALSE(check_.OpenForReading(stranger_, "").has_value());
}

TEST_F(LinuxAccessCheckTest, AnswersAboutTheObjectItHandsBack) {
  if (unsearchable_parent_) GTEST_SKIP() << "the temporary folder is not searchable by all";
  Dir("open", 0755);
  const std::string path = File("open/readable", 0644, "public");
  File("open/private", 0600, "secret");
  const std::optional<FileHandle> file = check_.OpenForReading(stranger_, path);
  ASSERT_TRUE(file.has_value());
  // The name now leads to a file the caller may not read: the handle still
  // reaches the file that was checked.
  fs::remove(path);
  // The test's own user can read private, so only the content tells which file was reached: a
  // second lookup by name would give "secret".
  fs::create_symlink("private", path);
  std::ifstream in(file->ProcPath());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "public");
}

// Assumes a host where uid 3999999 has no account: the uid is kept and the group list stays empty.
TEST(UserFromDatabase, RootHasItsPrimaryGroupAndAStrangerNone) {
  const Caller root = UserFromDatabase(0);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_TRUE(root.InGroup(0));
  const Caller unknown = UserFromDatabase(3999999);
  EXPECT_EQ(unknown.uid, 3999999u);
  EXPECT_TRUE(unknown.groups.empty());
}

}  // namespace
}  // namespace kx::platform
