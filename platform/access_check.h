// Could a given user open a file for reading? Answered as the kernel's path
// walk would answer it for that user (every folder on the way searchable,
// symbolic links followed, the file itself readable by its mode bits, its
// groups and its POSIX access ACL), without taking that user's identity:
// the service needs no right beyond reading what it reads anyway.
//
//   const Caller caller = UserFromDatabase(1000);
//   std::optional<FileHandle> file = checker.OpenForReading(caller, "/srv/x");
//   if (!file) ...                      // the caller could not open it
//   Digest(file->ProcPath());           // the very object that was checked
//
// The answer is about an object, not a name: the walk holds each folder
// open while it looks up the next part, and hands back the object it
// checked, so a link or folder swapped while the walk runs cannot make the
// check and the later read see two different files.
#ifndef KX_PLATFORM_ACCESS_CHECK_H_
#define KX_PLATFORM_ACCESS_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_handle.h"

namespace kx::platform {

// Who asks: a user and every group it counts as a member of (its primary
// group among them).
struct Caller {
  uint32_t uid = 0;
  std::vector<uint32_t> groups;

  bool InGroup(uint32_t gid) const;
};

// The caller for `uid` as the user database lists it: its primary group and
// the groups that name it (getpwuid_r, getgrouplist). A uid the database
// does not know has no group at all.
Caller UserFromDatabase(uint32_t uid);

// What a file grants, as its inode says it.
struct ObjectRights {
  struct AclEntry {
    // In the order the kernel keeps them, which the evaluation relies on.
    enum class Tag { kUserObj, kUser, kGroupObj, kGroup, kMask, kOther };
    Tag tag;
    uint32_t id = 0;     // the user or group of kUser and kGroup
    uint32_t perms = 0;  // kRead | kWrite | kSearch
  };
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // the permission bits (07777)
  // The access ACL when it says more than the mode bits; empty otherwise.
  std::vector<AclEntry> acl;
};

inline constexpr uint32_t kRead = 4;
inline constexpr uint32_t kWrite = 2;
inline constexpr uint32_t kSearch = 1;  // execute, for a folder: look names up

// Whether `rights` give `caller` every access in `want` (kRead, kSearch,
// ...), by the kernel's rules for a caller without capabilities: the owner
// class, else named users and the groups (masked), else others, with the
// ACL when there is one.
bool Grants(const ObjectRights& rights, const Caller& caller, uint32_t want);

class AccessCheck {
 public:
  virtual ~AccessCheck() = default;

  // `path` opened for the service (O_PATH) when `caller` could open it for
  // reading; nullopt when it could not, including when the name leads
  // nowhere, loops or a folder on the way cannot be searched. A relative
  // path is taken from the service's working folder. Thread-safe; never
  // throws but std::bad_alloc.
  virtual std::optional<FileHandle> OpenForReading(const Caller& caller,
                                                   const std::string& path) const = 0;
};

// The real file system's answer.
class LinuxAccessCheck final : public AccessCheck {
 public:
  LinuxAccessCheck() = default;
  LinuxAccessCheck(const LinuxAccessCheck&) = delete;
  LinuxAccessCheck& operator=(const LinuxAccessCheck&) = delete;

  std::optional<FileHandle> OpenForReading(const Caller& caller,
                                           const std::string& path) const override;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_ACCESS_CHECK_H_
