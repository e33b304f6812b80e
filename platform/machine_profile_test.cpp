/*
 * Checks how a profile is put together from settings text and an in-memory registry. One test
 * mixes all sources and shows which one wins, one starts from nothing and sees the defaults, and
 * one feeds malformed lines and looks for the key in the error text. The registry text and the
 * MachineSettings helper supply the input, so no files are needed.
 */
#include "platform/machine_profile.h"

#include <gtest/gtest.h>

namespace kx::platform {
namespace {

// ProgramFilesDir appears twice, once below Wow6432Node and once outside it, with different paths,
// so a lookup in the wrong view would show. SystemRoot is on D: to differ from the built-in
// C:\Windows.
constexpr std::string_view kShellFolders =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
    "\"AppData\"=\"C:\\\\Users\\\\demo\\\\AppData\\\\Roaming\"\n"
    "\"Desktop\"=\"C:\\\\Users\\\\demo\\\\Desktop\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
    "Shell Folders]\n"
    "\"Common AppData\"=\"C:\\\\ProgramData\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion]\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files (x86)\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
    "\"SystemRoot\"=\"D:\\\\WINNT\"\n";

// Puts the section header in front, so callers write only the key lines. The name "test.conf" is
// what the error messages must later contain.
Settings MachineSettings(std::string_view machine_section) {
  return Settings::Parse("[machine]\n" + std::string(machine_section), "test.conf");
}

TEST(MachineProfile, SettingsFirstThenRegistryThenDerived) {
  auto registry = MemoryRegistryStore::FromText(kShellFolders, 64);
  // The letter case differs between a drive's line and its type line, and CDROM is in capitals, to
  // show that neither matters. Drive C has a trailing slash that must be gone from host_folder.
  const auto profile = MachineProfile::Load(
      MachineSettings("bits = 64\ndrive.C = /srv/win/c/\ndrive.e = /media/cd\n"
                      "drive.E.type = CDROM\ndrive.Z = /net\ndrive.z.type = remote\n"
                      "folder.26 = E:\\Roaming\n"),
      *registry);
  EXPECT_EQ(profile.bits(), 64);
  // No windows setting: the registry's SystemRoot, and system32 below it.
  EXPECT_EQ(profile.windows_folder(), "D:\\WINNT");
  EXPECT_EQ(profile.system_folder(), "D:\\WINNT\\system32");

  // Id 26 is in both the settings and the registry. Id 20 has no Fonts value in the registry, so
  // its path is derived from the Windows folder.
  struct Case {
    int id;
    std::string expected;
  } cases[] = {
      {26, "E:\\Roaming"},               // the setting wins over the registry
      {16, "C:\\Users\\demo\\Desktop"},  // HKCU Shell Folders
      {0, "C:\\Users\\demo\\Desktop"},
      {35, "C:\\ProgramData"},          // HKLM Shell Folders, 32-bit view
      {38, "C:\\Program Files (x86)"},  // as a 32-bit program sees it
      {36, "D:\\WINNT"},
      {37, "D:\\WINNT\\system32"},
      {20, "D:\\WINNT\\Fonts"},
      {40, ""},  // profile folders only from settings
      {3, ""},   // virtual folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(profile.SpecialFolder(c.id), c.expected);
  }

  // Bits 2, 4 and 25 stand for C, E and Z.
  EXPECT_EQ(profile.LogicalDrives(), (1u << 2) | (1u << 4) | (1u << 25));
  EXPECT_EQ(profile.GetDriveType("C:\\"), DriveType::kFixed);
  EXPECT_EQ(profile.GetDriveType("e:\\"), DriveType::kCdrom);
  EXPECT_EQ(profile.GetDriveType("Z:"), DriveType::kRemote);
  EXPECT_EQ(profile.GetDriveType("D:\\"), DriveType::kNoRootDir);
  // Drive C is mapped, but the text is longer than a root and so names none.
  EXPECT_EQ(profile.GetDriveType("C:\\Windows"), DriveType::kNoRootDir);
  EXPECT_EQ(profile.Drive('c')->host_folder, "/srv/win/c");
}

TEST(MachineProfile, DefaultsWithoutSettingsOrRegistry) {
  MemoryRegistryStore registry(32);
  const auto profile = MachineProfile::Load(Settings(), registry);
  EXPECT_EQ(profile.bits(), 32);
  EXPECT_EQ(profile.windows_folder(), "C:\\Windows");
  EXPECT_EQ(profile.system_folder(), "C:\\Windows\\system32");
  EXPECT_EQ(profile.LogicalDrives(), 0u);
  // With an empty registry and no setting there is nothing to derive AppData from.
  EXPECT_EQ(profile.SpecialFolder(26), "");
  const auto set =
      MachineProfile::Load(MachineSettings("windows = C:\\WIN\nsystem = C:\\WIN\\sys\n"), registry);
  // Id 37 follows the system setting, not system32 below the configured Windows folder.
  EXPECT_EQ(set.SpecialFolder(37), "C:\\WIN\\sys");
  // The versions the check library reads may stand beside the profile's keys.
  EXPECT_NO_THROW(
      MachineProfile::Load(MachineSettings("winver = 10.0\niever = 11.0\nbuild = 7\n"), registry));
}

// Each case pairs one bad section with the start of its message. Keys are expected in lower case
// even where the line has a capital, as "drive.C" is reported as "drive.c".
TEST(MachineProfile, MalformedSettingsNameTheKey) {
  MemoryRegistryStore registry(32);
  const std::pair<std::string, std::string> cases[] = {
      {"bits = 16\n", "bits must be 32 or 64"},
      {"drive.C = srv/c\n", "drive.c must be an absolute host folder"},
      {"drive.C = /c\ndrive.C.type = floppy\n", "drive.c.type must be fixed"},
      {"drive.D.type = fixed\n", "drive.d.type is set, but its drive is not mapped"},
      {"folder.x = C:\\\n", "folder.x must be folder.N"},
      {"folder.256 = C:\\\n", "folder.256 must be folder.N"},
      {"windir = C:\\\n", "windir is not a known key"},
      {"drive.CC = /c\n", "drive.cc is not a known key"},
  };
  for (const auto& [section, expected] : cases) {
    SCOPED_TRACE(section);
    try {
      MachineProfile::Load(MachineSettings(section), registry);
      // Reached only when Load did not throw; the failure is recorded and the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("test.conf"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kx::platform
