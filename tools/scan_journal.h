// The journal of a tree scan (kxtool scan asscan --journal FILE): each
// answered path with its reply, appended as the answer comes, so that the
// same scan run again after an interruption asks only the paths not yet in
// it and still sums up the whole scan.
//
// The file is text: a first line naming the scan (the request and the
// paths as given), then one line per answered path: the path and each
// reply line as KEY=VALUE, separated by tabs, with "\" written "\\", a tab
// "\t" and a line break "\n". A last line without its line break (a run
// killed while it wrote) is dropped and written again.
//
// A path once in the journal is not asked again, even when its file has
// changed since: its answer is the one of the run that asked it. Answered
// and Append may be called from different threads (the walk asks while the
// answers are appended).
#ifndef KX_TOOLS_SCAN_JOURNAL_H_
#define KX_TOOLS_SCAN_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file_handle.h"

namespace kx::tools {

class ScanJournal {
 public:
  using Lines = std::vector<std::pair<std::string, std::string>>;

  // Opens the journal at `path` (created when missing) for the scan named
  // `scan`, handing each earlier answer to `earlier`. Throws kx::Error
  // with a line saying what to do when it cannot be read or written, or is
  // the journal of another scan.
  ScanJournal(const std::string& path, const std::string& scan,
              const std::function<void(const Lines&)>& earlier);

  // Whether `path` was answered already (in an earlier run).
  bool Answered(const std::string& path) const;
  // Appends the answer for `path`, in one write. Throws kx::Error when the
  // write fails.
  void Append(const std::string& path, const Lines& lines);

  uint64_t earlier() const { return earlier_; }

 private:
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
      return static_cast<size_t>(p.first ^ (p.second * 0x9E3779B97F4A7C15ull));
    }
  };
  static std::pair<uint64_t, uint64_t> Key(const std::string& path);

  const std::string path_;
  platform::FileHandle file_;
  // The answered paths by their MD5, 16 bytes each however long the path.
  mutable std::mutex mu_;  // guards answered_ after the constructor
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> answered_;
  uint64_t earlier_ = 0;
};

}  // namespace kx::tools

#endif  // KX_TOOLS_SCAN_JOURNAL_H_
