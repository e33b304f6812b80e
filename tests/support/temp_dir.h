// A folder below the system's temporary folder that lives as long as the
// object; everything in it is removed on destruction.
#ifndef KX_TESTS_SUPPORT_TEMP_DIR_H_
#define KX_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace kx::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute host path, without a trailing slash.
  const std::string& path() const { return path_; }

  // Writes `content` to path()/relative (folders created); returns the path.
  std::string Write(std::string_view relative, std::string_view content) const;
  // Creates path()/relative and its parents; returns the path.
  std::string MakeDir(std::string_view relative) const;
  std::string Read(std::string_view relative) const;

 private:
  std::string path_;
};

// The build folder (where KXFSSvc, kxtool and advcheck.so land).
std::string BuildDir();

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_TEMP_DIR_H_
