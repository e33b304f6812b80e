// The Windows machine this host stands in for: its drives, its Windows and
// system folders and the shell's special folders.
//
// Rules and clients name files as on Windows ("C:\Windows\x.dll"); the
// profile says where such a machine's drives are on this host and what the
// shell and system calls of Windows would answer. It is built once from the
// settings and the registry store and is a read-only value afterwards, safe to
// share between threads.
//
// Settings, section [machine] (lines of at most 199 characters):
//
//   bits = 32                  32 (default) or 64. On 64, the registry's
//                              32-bit view of HKLM\Software is redirected
//                              below Software\Wow6432Node (registry_store.h).
//   windows = C:\Windows       the Windows folder. Default: the value
//                              "SystemRoot" of the key
//                              HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (else
//                              C:\Windows).
//   system = C:\Windows\system32
//                              the system folder as a 32-bit program sees it.
//                              Default: <windows>\system32.
//   drive.C = /srv/win/c       the host folder holding drive C: (letters A to
//                              Z; an absolute host path). Only mapped drives
//                              exist.
//   drive.C.type = fixed       fixed (default), removable, remote, cdrom or
//                              ramdisk.
//   folder.26 = C:\Users\demo\AppData\Roaming
//                              the shell folder with that id (0 to 255), a
//                              Windows path.
//
// A shell folder the settings do not give comes, as on Windows, from the
// registry's Shell Folders keys (HKCU, and HKLM for the common folders, read
// in the 32-bit view); the Windows, system and fonts folders, the
// program-files and common-files folders (ProgramFilesDir and CommonFilesDir
// below HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion, 32-bit view: the x86
// folders of a 64-bit machine, as a 32-bit program sees them) are derived.
// Anything else (the profile folders 40 and 62 among them) is unknown unless
// set.
//
// The keys winver, iever and build belong to the check library (the
// Windows, browser and product versions rules can test) and are passed over
// here. Any other key in [machine] is refused, so that a misspelt key is noticed.
#ifndef KX_PLATFORM_MACHINE_PROFILE_H_
#define KX_PLATFORM_MACHINE_PROFILE_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"
#include "platform/settings.h"

namespace kx::platform {

// Numbered as Windows numbers drive types (DRIVE_FIXED is 3).
enum class DriveType : uint8_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdrom = 5,
  kRamdisk = 6,
};

struct DriveMapping {
  std::string host_folder;  // absolute host path, no trailing "/"
  DriveType type = DriveType::kFixed;
};

class MachineProfile {
 public:
  // An empty profile: 32 bits, Windows folder C:\Windows, no drives.
  MachineProfile();
  MachineProfile(const MachineProfile&) = default;
  MachineProfile& operator=(const MachineProfile&) = default;
  MachineProfile(MachineProfile&&) = default;
  MachineProfile& operator=(MachineProfile&&) = default;

  // Reads [machine] from `settings` and the folders it does not give from
  // `registry`. Throws SettingsError naming the key for a malformed value.
  static MachineProfile Load(const Settings& settings, const RegistryStore& registry);

  int bits() const { return bits_; }
  // GetWindowsDirectory and GetSystemDirectory: no trailing backslash.
  const std::string& windows_folder() const { return windows_folder_; }
  const std::string& system_folder() const { return system_folder_; }

  // GetLogicalDrives: bit 0 for A:, bit 25 for Z:.
  uint32_t LogicalDrives() const;
  // GetDriveType of a root folder such as "C:\": kNoRootDir for a drive that
  // is not mapped or a text that names no drive root.
  DriveType GetDriveType(std::string_view root) const;
  // The mapping of a drive letter (either case), nullopt when not mapped.
  const DriveMapping* Drive(char letter) const;

  // The shell's path of a special folder, empty when unknown.
  std::string SpecialFolder(int folder_id) const;

 private:
  int bits_ = 32;
  std::string windows_folder_ = "C:\\Windows";
  std::string system_folder_ = "C:\\Windows\\system32";
  std::array<std::optional<DriveMapping>, 26> drives_;
  std::map<int, std::string> special_folders_;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_MACHINE_PROFILE_H_
