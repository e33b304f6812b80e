/*
 * Runs the Windows path mapping against a real folder tree in a temporary directory. The fixture
 * writes the files, maps drives C and D onto two subfolders and builds the file system from a
 * profile loaded from those settings. One test compares mapped paths as text, the other goes
 * through the mapping to look up and list files.
 */
#include "platform/windows_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

class WindowsFileSystemTest : public ::testing::Test {
 protected:
  WindowsFileSystemTest() {
    dir_.Write("c/Windows/System32/drivers/etc/hosts", "127.0.0.1 localhost\n");
    dir_.Write("c/Windows/notepad.exe", "MZ");
    dir_.Write("c/Program Files/App/app.exe", "MZ");
    dir_.Write("c/Dup/a.txt", "lower");
    // Differs from the name above only in case, so the tree has a folder where two names match
    // without regard to case.
    dir_.Write("c/Dup/A.TXT", "upper");
    dir_.Write("d/data.bin", "12345");
    Settings settings;
    settings.Set("machine", "drive.C", dir_.path() + "/c");
    // The trailing slash is deliberate: the expected path for D:\DATA.BIN has a single slash after
    // the folder.
    settings.Set("machine", "drive.D", dir_.path() + "/d/");
    MemoryRegistryStore registry(32);
    fs_ = NewWindowsFileSystem(MachineProfile::Load(settings, registry));
  }
  std::string C(std::string_view rest) const { return dir_.path() + "/c" + std::string(rest); }

  testing::TempDir dir_;
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(WindowsFileSystemTest, MapsWindowsPathsToHostPaths) {
  // The text with a NUL is built with its length, 10 characters, the NUL and 2 more making 13,
  // since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Windows\\System32\\drivers\\etc\\hosts", C("/Windows/System32/drivers/etc/hosts")},
      {"c:/WINDOWS/system32/DRIVERS/Etc/HOSTS", C("/Windows/System32/drivers/etc/hosts")},
      {"C:\\\\Windows\\.\\notepad.exe", C("/Windows/notepad.exe")},
      {"C:\\Program Files\\..\\..\\..\\Windows\\NOTEPAD.EXE", C("/Windows/notepad.exe")},
      {"C:", C("")},
      {"C:\\", C("")},
      {"C:\\Dup\\a.txt", C("/Dup/a.txt")},  // the exact name wins
      {"C:\\Dup\\a.TXT", C("/Dup/A.TXT")},  // else the first match in byte order
      // Below a missing folder the rest is kept as written.
      {"C:\\NEW\\Sub\\File.txt", C("/NEW/Sub/File.txt")},
      {"\\windows\\notepad.exe", C("/Windows/notepad.exe")},  // the Windows folder's drive
      {"D:\\DATA.BIN", dir_.path() + "/d/data.bin"},
      {"E:\\x", ""},                 // not mapped
      {"\\\\server\\share\\x", ""},  // no network shares
      {std::string("C:\\Windows\0/x", 13), ""},
      {"/etc/hosts", "/etc/hosts"},  // host paths pass through
      {"relative/x", "relative/x"},
  };
  for (const auto& [windows, native] : cases) {
    // Names the input in a failure message, as all cases share one expectation.
    SCOPED_TRACE(windows);
    EXPECT_EQ(fs_->NativePath(windows), native);
  }
}

TEST_F(WindowsFileSystemTest, StatListAndExistenceGoThroughTheMap) {
  EXPECT_TRUE(fs_->FileExists("c:\\windows\\NOTEPAD.exe"));
  EXPECT_TRUE(fs_->DirectoryExists("C:\\PROGRAM FILES\\app"));
  EXPECT_FALSE(fs_->FileExists("E:\\x"));
  EXPECT_EQ(fs_->Stat("D:\\Data.Bin")->size, 5u);
  const auto entries = fs_->ListDirectory("C:\\program files\\APP\\");
  // ASSERT ends the test here on a wrong count, so entries[0] is not read from an empty list.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "app.exe");
  EXPECT_TRUE(fs_->ListDirectory("Q:\\").empty());
  // A folder on no drive, or missing, cannot be listed; an existing one can.
  std::vector<DirEntry> listed;
  // ENOENT comes from the mapping itself here, while in the next line the path maps and the native
  // listing reports the missing folder.
  EXPECT_EQ(fs_->ListFolder("Q:\\", listed), ENOENT);
  EXPECT_EQ(fs_->ListFolder("C:\\program files\\none\\", listed), ENOENT);
  EXPECT_EQ(fs_->ListFolder("C:\\program files\\APP\\", listed), 0);
  EXPECT_EQ(listed.size(), 1u);
}

}  // namespace
}  // namespace kx::platform
