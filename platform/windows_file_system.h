// Windows paths on this host, through a machine profile's drive map.
//
// Rules and clients name files as on Windows. NewWindowsFileSystem gives a
// FileSystem (file_system.h) that maps them:
//   - "\" and "/" both separate;
//   - "X:\..." (also "X:" alone and "X:name") maps through the drive map;
//     below the drive's host folder each name is matched without regard to
//     ASCII letter case, as on Windows (an exact match wins, else the first
//     of the matches in byte order); "." is dropped and ".." goes up, never
//     above the drive's root; a drive that is not mapped names no file;
//   - "\..." without a drive is on the drive of the Windows folder;
//   - "\\server\share\..." names no file (there are no network shares);
//   - anything else is a host path and passes through unchanged.
// A text holding a NUL byte names no file. Every call may come from any
// thread.
#ifndef KX_PLATFORM_WINDOWS_FILE_SYSTEM_H_
#define KX_PLATFORM_WINDOWS_FILE_SYSTEM_H_

#include <memory>

#include "platform/file_system.h"
#include "platform/machine_profile.h"

namespace kx::platform {

// The file system keeps its own copy of `profile`.
std::unique_ptr<FileSystem> NewWindowsFileSystem(const MachineProfile& profile);

}  // namespace kx::platform

#endif  // KX_PLATFORM_WINDOWS_FILE_SYSTEM_H_
