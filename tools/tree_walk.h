// The walk of kxtool scan: the files below the paths a user names, found
// one by one, so that a scan starts before the walk ends and a tree of
// millions of files costs only the folders being walked.
//
// Symbolic links met in the walk are not followed (neither to files nor to
// folders) unless `follow` is set; a path named on the command line is
// always followed. Following, a folder already walked, by any link or
// name, is not walked again (its device and inode), which also ends loops.
// Entries that are neither regular files nor folders (devices, pipes,
// sockets) are passed over. What is passed over is counted (left_out()), so
// that a scan can say so. One thread; nothing thrown but std::bad_alloc.
#ifndef KX_TOOLS_TREE_WALK_H_
#define KX_TOOLS_TREE_WALK_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::tools {

struct WalkOptions {
  bool follow = false;
  // Globs (fnmatch): one without "/" is tested on an entry's name, one with
  // "/" on its whole path. An excluded folder is not walked.
  std::vector<std::string> excludes;
  // Give each file's size (a look at each file); otherwise 0.
  bool want_sizes = false;
};

// What a walk met and did not give: links it did not follow (without
// `follow`, or leading nowhere), and entries that are neither regular files
// nor folders (devices, pipes, sockets). Excluded entries are not counted:
// they were asked to be left out.
struct WalkLeftOut {
  uint64_t links = 0;
  uint64_t special = 0;
};

// Whether `path` (an absolute path) is excluded by one of the globs.
bool Excluded(const std::vector<std::string>& globs, std::string_view path);

class TreeWalker {
 public:
  // A regular file: its absolute path and (with want_sizes) its size.
  using OnFile = std::function<void(std::string path, uint64_t size)>;
  // What could not be read, one line: "P: cannot read folder (why)" or
  // "P: cannot read (why)". The walk goes on without it.
  using OnError = std::function<void(const std::string& line)>;

  TreeWalker(WalkOptions options, OnFile on_file, OnError on_error);
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // A path as given on the command line: a folder is walked, anything
  // else (a missing name included: the service says "not found") is one
  // file.
  void Walk(const std::string& path);

  const WalkLeftOut& left_out() const { return left_out_; }

 private:
  void WalkFolder(const std::string& folder);

  const WalkOptions options_;
  OnFile on_file_;
  OnError on_error_;
  // Following links: the folders walked, by device and inode.
  std::set<std::pair<uint64_t, uint64_t>> walked_;
  WalkLeftOut left_out_;
};

}  // namespace kx::tools

#endif  // KX_TOOLS_TREE_WALK_H_
