// kxtool scan asscan|avscan over batches: the walk (tools/tree_walk.h) runs
// on a thread of its own, a few batches ahead, while the service answers
// the batch before; each answer is printed as it arrives, in walk order.
#ifndef KX_TOOLS_TREE_SCAN_H_
#define KX_TOOLS_TREE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/scan_report.h"
#include "tools/tree_walk.h"

namespace kx::tools {

struct TreeScanOptions {
  std::string host;
  uint16_t port = 0;
  std::string command;  // "asscan" or "avscan"
  // Threads the service is asked to use for each batch (0: its cores).
  size_t jobs = 0;
  bool json = false;
  WalkOptions walk;
  // --journal: the journal file (tools/scan_journal.h); empty: none.
  std::string journal;
};

// Scans the files below `paths`, prints what ScanReport prints (the
// summary last) and returns its exit code. With a journal, only the paths
// not in it are asked, each appended to it once its answer is printed, and
// the summary and exit code are those of the whole scan, earlier runs
// included. Throws kx::Error when the
// service cannot be reached or breaks off a batch.
int RunTreeScan(const TreeScanOptions& options, const std::vector<std::string>& paths);

}  // namespace kx::tools

#endif  // KX_TOOLS_TREE_SCAN_H_
