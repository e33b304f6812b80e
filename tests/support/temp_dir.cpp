/*
 * Makes a uniquely named folder, reads and writes files by paths relative to it, and deletes the
 * tree at the end. BuildDir locates the programs under test.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kx::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a string it may change.
  std::string pattern = (fs::temp_directory_path() / "kxtest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view relative, std::string_view content) const {
  // `relative` must not begin with a slash, or operator/ would drop path_.
  const fs::path target = fs::path(path_) / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target.string();
}

std::string TempDir::MakeDir(std::string_view relative) const {
  const fs::path target = fs::path(path_) / relative;
  fs::create_directories(target);
  return target.string();
}

// A missing file reads as an empty string.
std::string TempDir::Read(std::string_view relative) const {
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string BuildDir() {
  if (const char* dir = std::getenv("KX_BUILD_DIR")) return dir;
  // Test binaries live in <build>/tests.
  return fs::canonical("/proc/self/exe").parent_path().parent_path().string();
}

}  // namespace kx::testing
