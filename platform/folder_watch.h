// A cheap answer to "may anything in this folder have changed since I last
// looked?", so that a caller who must notice every change before it answers
// need not list the folder each time.
//
//   std::unique_ptr<FolderWatch> watch = FolderWatch::ForHostFolder("/srv/kx/rules");
//   const FolderWatch::Token token = watch->Look();
//   if (token.changed) {
//     ... list the folder, act on what changed ...
//     watch->Listed(token);   // the listing saw everything up to `token`
//   }
//
// The host's change notices tell of entries created, removed, renamed,
// written or changed in their attributes, and of the folder itself moving
// or going. Each look also checks that the folder's path still leads to the
// folder watched (a link swapped over the path, a folder mounted there),
// and starts watching the new one when it does not. Until a listing that
// began after the last change has been reported with Listed, every look
// answers "changed", so that callers who look meanwhile list too.
//
// Where the notices cannot be had or cannot be trusted (no such folder, out
// of watches, a network or user-space file system whose other clients the
// host does not hear from), every look answers "changed": the caller lists
// each time, as without a watch. Thread-safe; a look is a read that finds
// nothing and one stat of the folder's path.
#ifndef KX_PLATFORM_FOLDER_WATCH_H_
#define KX_PLATFORM_FOLDER_WATCH_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kx::platform {

class FolderWatch {
 public:
  struct Token {
    bool changed = true;
    uint64_t generation = 0;
  };

  // Never fails: a folder that cannot be watched gives a watch whose every
  // look answers "changed".
  static std::unique_ptr<FolderWatch> ForHostFolder(std::string native_folder);

  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  Token Look();
  // A listing begun after `token` was taken has been acted on.
  void Listed(const Token& token);

  // Whether looks are answered from change notices (false: always "changed").
  bool watching() const;

 private:
  explicit FolderWatch(std::string native_folder);
  // REQUIRES: mu_ held. Drops the old watch and watches the folder the path
  // leads to now, if it can.
  void Rewatch();
  // REQUIRES: mu_ held. Reads the pending notices; true when there were any.
  bool Drain();

  const std::string folder_;
  mutable std::mutex mu_;
  int inotify_fd_ = -1;
  int watch_ = -1;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  uint64_t generation_ = 1;  // moves on with every change seen
  uint64_t listed_ = 0;      // the generation the last listing covered
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_FOLDER_WATCH_H_
