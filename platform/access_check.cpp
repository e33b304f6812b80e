#include "platform/access_check.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>

#include "platform/constants.h"

namespace kx::platform {
namespace {

using Tag = ObjectRights::AclEntry::Tag;

// Owner of a libacl object (acl_t, qualifiers): acl_free releases each.
struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclOwner = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

std::optional<Tag> TagOf(acl_tag_t tag) {
  switch (tag) {
    case ACL_USER_OBJ:
      return Tag::kUserObj;
    case ACL_USER:
      return Tag::kUser;
    case ACL_GROUP_OBJ:
      return Tag::kGroupObj;
    case ACL_GROUP:
      return Tag::kGroup;
    case ACL_MASK:
      return Tag::kMask;
    case ACL_OTHER:
      return Tag::kOther;
    default:
      return std::nullopt;
  }
}

// The access ACL of the object behind `file` when it says more than its mode
// bits: empty when it has none or only the three entries the mode shows;
// nullopt when it could not be read (then nothing is granted).
std::optional<std::vector<ObjectRights::AclEntry>> ReadAcl(const FileHandle& file, bool is_folder) {
  // O_PATH descriptors take no xattr calls of their own. A folder is opened
  // as "." of itself (the same object, no name involved); anything else is
  // reached through its /proc link, so that no device or FIFO is opened.
  // Most files have no ACL: one look for the attribute settles that without
  // libacl's allocations and its stat.
  FileHandle folder;
  std::string proc_path;
  ssize_t size;
  if (is_folder) {
    folder = FileHandle(::openat(file.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    size = ::fgetxattr(folder.get(), "system.posix_acl_access", nullptr, 0);
  } else {
    proc_path = file.ProcPath();
    size = ::getxattr(proc_path.c_str(), "system.posix_acl_access", nullptr, 0);
  }
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<ObjectRights::AclEntry>();
    return std::nullopt;
  }
  AclOwner acl(is_folder ? ::acl_get_fd(folder.get())
                         : ::acl_get_file(proc_path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) {
    // A file system without ACLs has only its mode bits.
    if (errno == ENOTSUP) return std::vector<ObjectRights::AclEntry>();
    return std::nullopt;
  }
  if (::acl_equiv_mode(acl.get(), nullptr) == 0) return std::vector<ObjectRights::AclEntry>();
  std::vector<ObjectRights::AclEntry> entries;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0) {
      return std::nullopt;
    }
    const std::optional<Tag> known = TagOf(tag);
    if (!known) return std::nullopt;
    ObjectRights::AclEntry out{*known};
    if (*known == Tag::kUser || *known == Tag::kGroup) {
      std::unique_ptr<void, AclFree> qualifier(::acl_get_qualifier(entry));
      if (!qualifier) return std::nullopt;
      out.id = *static_cast<const uint32_t*>(qualifier.get());  // uid_t and gid_t alike
    }
    out.perms = (::acl_get_perm(permset, ACL_READ) == 1 ? kRead : 0) |
                (::acl_get_perm(permset, ACL_WRITE) == 1 ? kWrite : 0) |
                (::acl_get_perm(permset, ACL_EXECUTE) == 1 ? kSearch : 0);
    entries.push_back(out);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.tag < b.tag; });
  return entries;
}

// The rights of the object behind `file`; nullopt when they could not be
// read (nothing is granted then).
std::optional<ObjectRights> RightsOf(const FileHandle& file, const struct stat& st) {
  ObjectRights rights;
  rights.owner = st.st_uid;
  rights.group = st.st_gid;
  rights.mode = st.st_mode & 07777;
  std::optional<std::vector<ObjectRights::AclEntry>> acl = ReadAcl(file, S_ISDIR(st.st_mode));
  if (!acl) return std::nullopt;
  rights.acl = std::move(*acl);
  return rights;
}

bool RightsGrant(const FileHandle& file, const struct stat& st, const Caller& caller,
                 uint32_t want) {
  const std::optional<ObjectRights> rights = RightsOf(file, st);
  return rights && Grants(*rights, caller, want);
}

// The parts of a path, in order; empty parts (doubled and trailing
// slashes) left out.
void PushFront(std::deque<std::string>& parts, std::string_view path) {
  std::vector<std::string> split;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) split.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  parts.insert(parts.begin(), split.begin(), split.end());
}

FileHandle OpenRoot() { return FileHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

}  // namespace

bool Caller::InGroup(uint32_t gid) const {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

Caller UserFromDatabase(uint32_t uid) {
  Caller caller;
  caller.uid = uid;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return caller;
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<size_t>(count));
  }
  caller.groups.assign(groups.begin(), groups.begin() + count);
  if (!caller.InGroup(entry.pw_gid)) caller.groups.push_back(entry.pw_gid);
  return caller;
}

bool Grants(const ObjectRights& rights, const Caller& caller, uint32_t want) {
  const auto allows = [want](uint32_t perms) { return (perms & want) == want; };
  if (rights.acl.empty()) {
    // The class decides, even when a lesser class would grant more.
    if (caller.uid == rights.owner) return allows((rights.mode >> 6) & 7);
    if (caller.InGroup(rights.group)) return allows((rights.mode >> 3) & 7);
    return allows(rights.mode & 7);
  }
  // The access ACL check: the owner entry, else a named user entry (masked),
  // else every group entry that matches (any one granting, masked), else
  // the other entry only when no group entry matched.
  uint32_t mask = 7;
  for (const auto& entry : rights.acl) {
    if (entry.tag == Tag::kMask) mask = entry.perms;
  }
  bool group_matched = false;
  for (const auto& entry : rights.acl) {
    switch (entry.tag) {
      case Tag::kUserObj:
        if (caller.uid == rights.owner) return allows(entry.perms);
        break;
      case Tag::kUser:
        if (caller.uid == entry.id) return allows(entry.perms & mask);
        break;
      case Tag::kGroupObj:
      case Tag::kGroup:
        if (caller.InGroup(entry.tag == Tag::kGroupObj ? rights.group : entry.id)) {
          group_matched = true;
          if (allows(entry.perms)) return allows(entry.perms & mask);
        }
        break;
      case Tag::kMask:
        break;
      case Tag::kOther:
        return !group_matched && allows(entry.perms);
    }
  }
  return false;  // no other entry: a damaged ACL grants nothing
}

std::optional<FileHandle> LinuxAccessCheck::OpenForReading(const Caller& caller,
                                                           const std::string& path) const {
  if (path.empty()) return std::nullopt;
  std::deque<std::string> parts;
  std::string whole = path;
  if (path.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    whole = std::string(cwd) + "/" + path;
  }
  PushFront(parts, whole);
  // A name ending in a slash must name a folder, as for the kernel.
  const bool folder_wanted = whole.back() == '/';

  // Each step holds the folder it looks in open, and looks the next part up
  // relative to it without following a link; a link's target is walked the
  // same way. So every object checked is the object then used.
  FileHandle current = OpenRoot();
  if (!current.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return std::nullopt;
  int hops = 0;
  while (!parts.empty()) {
    // Looking a name up, "." and ".." included, needs search on the folder.
    if (!S_ISDIR(st.st_mode) || !RightsGrant(current, st, caller, kSearch)) return std::nullopt;
    const std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    FileHandle next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat next_st {};
    if (!next.valid() || ::fstat(next.get(), &next_st) != 0) return std::nullopt;
    if (S_ISLNK(next_st.st_mode)) {
      if (++hops > kMaxSymbolicLinkHops) return std::nullopt;
      // Read from the link object itself, which stays the one looked up.
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<size_t>(n));
      PushFront(parts, target);
      if (target.front() == '/') {
        current = OpenRoot();
        if (!current.valid() || ::fstat(current.get(), &st) != 0) return std::nullopt;
      }
      continue;
    }
    current = std::move(next);
    st = next_st;
  }
  if (folder_wanted && !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!RightsGrant(current, st, caller, kRead)) return std::nullopt;
  return current;
}

}  // namespace kx::platform
