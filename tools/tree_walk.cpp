#include "tools/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kx::tools {
namespace {

// A listing read whole and closed before its folders are walked: one
// descriptor at a time however deep the tree.
struct Listed {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the filesystem does not say
};

}  // namespace

bool Excluded(const std::vector<std::string>& globs, std::string_view path) {
  if (globs.empty()) return false;
  const std::string whole(path);
  const size_t slash = whole.find_last_of('/');
  const char* name = whole.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  for (const std::string& glob : globs) {
    const bool on_path = glob.find('/') != std::string::npos;
    if (::fnmatch(glob.c_str(), on_path ? whole.c_str() : name, 0) == 0) return true;
  }
  return false;
}

TreeWalker::TreeWalker(WalkOptions options, OnFile on_file, OnError on_error)
    : options_(std::move(options)), on_file_(std::move(on_file)), on_error_(std::move(on_error)) {}

void TreeWalker::Walk(const std::string& path) {
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  struct stat st {};
  if (::stat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The named folder itself is never excluded: the user asked for it.
    std::string folder = absolute;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (options_.follow) walked_.insert({st.st_dev, st.st_ino});
    WalkFolder(folder);
    return;
  }
  // A missing file is asked all the same: the service answers result=-1.
  on_file_(absolute, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
}

void TreeWalker::WalkFolder(const std::string& folder) {
  std::vector<Listed> listing;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      on_error_(folder + ": cannot read folder (" + std::strerror(errno) + ")");
      return;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        // The entries read so far are still walked: only the rest is lost.
        if (errno != 0) on_error_(folder + ": cannot read folder (" + std::strerror(errno) + ")");
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      listing.push_back(Listed{std::string(name), entry->d_type});
    }
    ::closedir(dir);
  }
  const std::string prefix = folder == "/" ? folder : folder + "/";
  for (Listed& entry : listing) {
    std::string path = prefix + entry.name;
    if (Excluded(options_.excludes, path)) continue;
    unsigned char type = entry.type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN || (type == DT_LNK && options_.follow) ||
        (type == DT_REG && options_.want_sizes)) {
      const int flags = options_.follow ? 0 : AT_SYMLINK_NOFOLLOW;
      if (::fstatat(AT_FDCWD, path.c_str(), &st, flags) != 0) {
        // A link that points nowhere names no file (but is a link not
        // followed); any other failure hides one.
        if (errno != ENOENT) {
          on_error_(path + ": cannot read (" + std::strerror(errno) + ")");
        } else if (type == DT_LNK) {
          ++left_out_.links;
        }
        continue;
      }
      have_stat = true;
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      on_file_(std::move(path), have_stat ? static_cast<uint64_t>(st.st_size) : 0);
    } else if (type == DT_DIR) {
      if (options_.follow) {
        if (!have_stat && ::stat(path.c_str(), &st) != 0) {
          on_error_(path + ": cannot read (" + std::strerror(errno) + ")");
          continue;
        }
        // Walked already, through a link or this very path: a loop or a
        // second way to the same folder.
        if (!walked_.insert({st.st_dev, st.st_ino}).second) continue;
      }
      WalkFolder(path);
    } else if (type == DT_LNK) {
      ++left_out_.links;
    } else {
      ++left_out_.special;
    }
  }
}

}  // namespace kx::tools
