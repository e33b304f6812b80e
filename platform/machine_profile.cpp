/*
 * Builds the answers a Windows machine would give about its drives and folders. Load makes one
 * pass over the [machine] settings, then applies the drive types, settles the Windows and system
 * folders, and fills the shell folder map from the registry. The map is written in rising
 * priority, with the folder.N settings last, so a later write replaces an earlier one. The query
 * methods afterwards only read the drive array, indexed 0 to 25 by letter, and that map.
 */
#include "platform/machine_profile.h"

#include <charconv>

#include "digests/ascii.h"

namespace kx::platform {
namespace {

constexpr std::string_view kUserShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr std::string_view kMachineShellFolders =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr std::string_view kNtCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Where Windows keeps the shell folders' paths, by folder id (the shell
// writes them to these values for older programs).
struct ShellFolderValue {
  int id;
  RegistryRoot root;
  std::string_view value_name;
};
// Ids may share a value: 0 and 16 both read Desktop, 5 and 12 both read Personal. An id that is
// not listed, such as 40, stays unknown unless Load derives it or a folder.N setting gives it. The
// root also decides which of the two Shell Folders keys Load opens.
constexpr ShellFolderValue kShellFolderValues[] = {
    {0, RegistryRoot::kCurrentUser, "Desktop"},
    {2, RegistryRoot::kCurrentUser, "Programs"},
    {5, RegistryRoot::kCurrentUser, "Personal"},
    {6, RegistryRoot::kCurrentUser, "Favorites"},
    {7, RegistryRoot::kCurrentUser, "Startup"},
    {8, RegistryRoot::kCurrentUser, "Recent"},
    {9, RegistryRoot::kCurrentUser, "SendTo"},
    {11, RegistryRoot::kCurrentUser, "Start Menu"},
    {12, RegistryRoot::kCurrentUser, "Personal"},  // "My Documents" is the Personal folder
    {13, RegistryRoot::kCurrentUser, "My Music"},
    {14, RegistryRoot::kCurrentUser, "My Video"},
    {16, RegistryRoot::kCurrentUser, "Desktop"},
    {19, RegistryRoot::kCurrentUser, "NetHood"},
    {20, RegistryRoot::kCurrentUser, "Fonts"},
    {21, RegistryRoot::kCurrentUser, "Templates"},
    {22, RegistryRoot::kLocalMachine, "Common Start Menu"},
    {23, RegistryRoot::kLocalMachine, "Common Programs"},
    {24, RegistryRoot::kLocalMachine, "Common Startup"},
    {25, RegistryRoot::kLocalMachine, "Common Desktop"},
    {26, RegistryRoot::kCurrentUser, "AppData"},
    {27, RegistryRoot::kCurrentUser, "PrintHood"},
    {28, RegistryRoot::kCurrentUser, "Local AppData"},
    {31, RegistryRoot::kLocalMachine, "Common Favorites"},
    {32, RegistryRoot::kCurrentUser, "Cache"},
    {33, RegistryRoot::kCurrentUser, "Cookies"},
    {34, RegistryRoot::kCurrentUser, "History"},
    {35, RegistryRoot::kLocalMachine, "Common AppData"},
    {39, RegistryRoot::kCurrentUser, "My Pictures"},
    {45, RegistryRoot::kLocalMachine, "Common Templates"},
    {46, RegistryRoot::kLocalMachine, "Common Documents"},
    {53, RegistryRoot::kLocalMachine, "CommonMusic"},
    {54, RegistryRoot::kLocalMachine, "CommonPictures"},
    {55, RegistryRoot::kLocalMachine, "CommonVideo"},
};

// Ids that Load fills by its own steps. Of these only the fonts id is in the table too, so its
// derived path is just a fallback.
constexpr int kFontsId = 20;
constexpr int kWindowsId = 36;
constexpr int kSystemId = 37;
constexpr int kProgramFilesId = 38;
constexpr int kCommonFilesId = 43;

struct DriveTypeName {
  std::string_view name;
  DriveType type;
};
constexpr DriveTypeName kDriveTypeNames[] = {{"fixed", DriveType::kFixed},
                                             {"removable", DriveType::kRemovable},
                                             {"remote", DriveType::kRemote},
                                             {"cdrom", DriveType::kCdrom},
                                             {"ramdisk", DriveType::kRamdisk}};

// A string value as stored, up to its first NUL; empty when missing or of
// another type.
std::string ReadText(const RegistryStore& registry, RegistryRoot root, std::string_view key,
                     std::string_view name, uint32_t view_bit) {
  // The view bit is part of the access mask; it selects the 32-bit or 64-bit view of the registry.
  const auto opened = registry.OpenKey(root, key, kKeyQueryValue | view_bit);
  if (!opened) return {};
  const auto value = registry.QueryValue(*opened, name);
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz)) return {};
  // Without a NUL, find gives npos and substr keeps the whole text.
  return value->data.substr(0, value->data.find('\0'));
}

[[noreturn]] void Refuse(const Settings& settings, std::string_view key, std::string_view why) {
  throw SettingsError(settings.source() + ": [machine] " + std::string(key) + " " +
                      std::string(why));
}

// Maps a letter of either case to its array slot: 'c' gives 2, 'Z' gives 25, and a character that
// is no letter gives -1.
int DriveIndex(char letter) {
  const char upper = digests::AsciiUpper(letter);
  return (upper >= 'A' && upper <= 'Z') ? upper - 'A' : -1;
}

}  // namespace

MachineProfile::MachineProfile() = default;

MachineProfile MachineProfile::Load(const Settings& settings, const RegistryStore& registry) {
  MachineProfile profile;
  // A bad bits value is refused in this call, before the other keys are looked at.
  profile.bits_ = MachineBits(settings);
  std::optional<std::string> windows;
  std::optional<std::string> system;
  std::map<int, std::string> configured;
  // Types wait here until the whole section is read, because a drive.X.type line may come before
  // its drive.X line.
  std::array<std::optional<std::string>, 26> drive_types;

  for (const auto& [key, value] : settings.Section("machine")) {
    // bits is read by MachineBits; the versions are the check library's.
    if (key == "bits" || key == "winver" || key == "iever" || key == "build") continue;
    if (key == "windows") {
      windows = value;
    } else if (key == "system") {
      system = value;
    } else if (key.starts_with("drive.") && key.size() >= 7 && DriveIndex(key[6]) >= 0 &&
               (key.size() == 7 || key.substr(7) == ".type")) {
      // The letter stands at position 6, after "drive.". A key of 7 characters is a mapping and a
      // longer one ends in ".type"; "drive.cc" fits neither form and falls through to the
      // unknown-key error.
      const int index = DriveIndex(key[6]);
      if (key.size() > 7) {
        drive_types[index] = value;
        continue;
      }
      if (value.empty() || value.front() != '/') {
        Refuse(settings, key, "must be an absolute host folder such as /srv/win/c");
      }
      // Trailing slashes go, so "/srv/win/c/" becomes "/srv/win/c" and a lone "/" becomes the
      // empty text.
      std::string folder = value;
      while (!folder.empty() && folder.back() == '/') folder.pop_back();
      // Writes the whole mapping with the default type; the pass after this loop puts the
      // configured type over it.
      profile.drives_[index] = DriveMapping{folder, DriveType::kFixed};
    } else if (key.starts_with("folder.")) {
      const std::string_view digits = std::string_view(key).substr(7);
      int id = -1;
      // from_chars stops at the first character that is no digit, so the end check refuses "12a".
      // Overflow shows in ec, and "-1" parses but fails the range test, as does 256.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id < 0 ||
          id > 255) {
        Refuse(settings, key, "must be folder.N with a shell folder id N from 0 to 255");
      }
      // Kept aside, since the registry steps below would otherwise overwrite it.
      configured[id] = value;
    } else {
      Refuse(settings, key,
             "is not a known key; use bits, windows, system, drive.X, drive.X.type, folder.N, "
             "winver, iever or build");
    }
  }
  for (int i = 0; i < 26; ++i) {
    if (!drive_types[i]) continue;
    // Rebuilds the key for the error text, always with a lower-case letter: slot 2 gives
    // "drive.c.type".
    const std::string key = std::string("drive.") + char('a' + i) + ".type";
    if (!profile.drives_[i]) Refuse(settings, key, "is set, but its drive is not mapped");
    bool known = false;
    for (const auto& [name, type] : kDriveTypeNames) {
      if (digests::AsciiUpper(*drive_types[i]) == digests::AsciiUpper(name)) {
        profile.drives_[i]->type = type;
        known = true;
      }
    }
    if (!known) Refuse(settings, key, "must be fixed, removable, remote, cdrom or ramdisk");
  }

  if (!windows) {
    // Read in the 64-bit view, unlike the other folders. The lookup runs only when the setting is
    // absent, and C:\Windows stands in when the registry has no usable text.
    windows = ReadText(registry, RegistryRoot::kLocalMachine, kNtCurrentVersion, "SystemRoot",
                       kKeyWow64_64Key);
    if (windows->empty()) windows = "C:\\Windows";
  }
  profile.windows_folder_ = *windows;
  // Must follow the choice of the Windows folder, since the default is built from it: D:\WINNT
  // gives D:\WINNT\system32.
  profile.system_folder_ = system ? *system : *windows + "\\system32";

  // Shell folders: the settings first, then the registry, then derived.
  for (const auto& [id, root, name] : kShellFolderValues) {
    std::string path =
        ReadText(registry, root,
                 root == RegistryRoot::kCurrentUser ? kUserShellFolders : kMachineShellFolders,
                 name, kKeyWow64_32Key);
    // An empty result is not stored, so the contains test for the fonts folder below sees a
    // missing value as missing.
    if (!path.empty()) profile.special_folders_[id] = std::move(path);
  }
  profile.special_folders_[kWindowsId] = profile.windows_folder_;
  profile.special_folders_[kSystemId] = profile.system_folder_;
  if (!profile.special_folders_.contains(kFontsId)) {
    profile.special_folders_[kFontsId] = profile.windows_folder_ + "\\Fonts";
  }
  const std::pair<int, std::string_view> kCurrentVersionFolders[] = {
      {kProgramFilesId, "ProgramFilesDir"}, {kCommonFilesId, "CommonFilesDir"}};
  // The 32-bit view yields the x86 folders on a 64-bit machine. With no value in the registry the
  // id stays unknown, as there is no default path.
  for (const auto& [id, name] : kCurrentVersionFolders) {
    std::string path =
        ReadText(registry, RegistryRoot::kLocalMachine, kCurrentVersion, name, kKeyWow64_32Key);
    if (!path.empty()) profile.special_folders_[id] = std::move(path);
  }
  // Comes last so that a setting beats the steps above, even for ids 36 and 37. Such an override
  // changes SpecialFolder only; windows_folder() and system_folder() keep their values.
  for (auto& [id, path] : configured) profile.special_folders_[id] = std::move(path);
  return profile;
}

// Drives C, E and Z set bits 2, 4 and 25, which makes 0x02000014.
uint32_t MachineProfile::LogicalDrives() const {
  uint32_t mask = 0;
  for (int i = 0; i < 26; ++i) {
    if (drives_[i]) mask |= 1u << i;
  }
  return mask;
}

DriveType MachineProfile::GetDriveType(std::string_view root) const {
  // "C:\", "C:/" or "C:".
  if (root.size() < 2 || root.size() > 3 || root[1] != ':' ||
      (root.size() == 3 && root[2] != '\\' && root[2] != '/')) {
    // A longer path such as "C:\Windows" ends here too, even when C: is mapped.
    return DriveType::kNoRootDir;
  }
  const DriveMapping* drive = Drive(root[0]);
  return drive ? drive->type : DriveType::kNoRootDir;
}

const DriveMapping* MachineProfile::Drive(char letter) const {
  const int index = DriveIndex(letter);
  if (index < 0 || !drives_[index]) return nullptr;
  // Points into this profile's own array, so it must not be used after the profile is destroyed or
  // assigned to.
  return &*drives_[index];
}

std::string MachineProfile::SpecialFolder(int folder_id) const {
  const auto it = special_folders_.find(folder_id);
  // Uses find because operator[] would insert missing ids and cannot be called on a const map.
  return it == special_folders_.end() ? std::string() : it->second;
}

}  // namespace kx::platform
