#include "tools/tree_scan.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "tools/constants.h"
#include "web/batch_client.h"

namespace kx::tools {
namespace {

// One batch as the walk found it: the paths, their sizes, and the walk's
// error lines met while it was filled (printed before its answers).
struct Chunk {
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  std::vector<std::string> walk_errors;
  size_t bytes = 0;  // of the request body
};

// Chunks from the walking thread to the scanning one, at most
// kBatchesAhead waiting.
class ChunkQueue {
 public:
  // False when the consumer has given up (the walk then stops).
  bool Push(Chunk chunk) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return abandoned_ || queue_.size() < kBatchesAhead; });
    if (abandoned_) return false;
    queue_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    changed_.notify_all();
  }
  std::optional<Chunk> Pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return chunk;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;  // guarded by mu_, as are the flags
  bool closed_ = false;
  bool abandoned_ = false;
};

// The progress line on standard error, on a terminal only: files, bytes,
// files per second and detections so far.
class TreeProgress {
 public:
  explicit TreeProgress(std::string label)
      : label_(std::move(label)),
        enabled_(::isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}
  ~TreeProgress() {
    if (!enabled_) return;
    Draw(true);
    std::fputc('\n', stderr);
  }
  TreeProgress(const TreeProgress&) = delete;
  TreeProgress& operator=(const TreeProgress&) = delete;

  bool enabled() const { return enabled_; }
  void Update(uint64_t files, uint64_t bytes, uint64_t detected) {
    files_ = files;
    bytes_ = bytes;
    detected_ = detected;
    Draw(false);
  }
  void Note(const std::string& line) {
    std::fprintf(stderr, "%s%s\n", enabled_ ? "\r\33[K" : "", line.c_str());
    Draw(true);
  }

 private:
  void Draw(bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redrawing more often than ten times a second only costs time.
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r\33[K%s: %llu files, %.1f MiB, %.0f files/s, %llu detected",
                 label_.c_str(), static_cast<unsigned long long>(files_),
                 static_cast<double>(bytes_) / (1024.0 * 1024.0),
                 seconds > 0 ? static_cast<double>(files_) / seconds : 0.0,
                 static_cast<unsigned long long>(detected_));
    std::fflush(stderr);
  }

  const std::string label_;
  const bool enabled_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  uint64_t files_ = 0, bytes_ = 0, detected_ = 0;
};

}  // namespace

int RunTreeScan(const TreeScanOptions& options, const std::vector<std::string>& paths) {
  std::optional<TreeProgress> progress_display(std::in_place, options.command);
  TreeProgress& progress = *progress_display;
  ScanReport report(options.command, options.json,
                    [&progress](const std::string& line) { progress.Note(line); });
  WalkOptions walk = options.walk;
  walk.want_sizes = walk.want_sizes || progress.enabled();

  ChunkQueue queue;
  std::exception_ptr walk_failure;
  std::thread walker_thread([&] {
    try {
      Chunk chunk;
      bool going = true;
      const auto flush = [&] {
        if (going && (!chunk.paths.empty() || !chunk.walk_errors.empty())) {
          going = queue.Push(std::move(chunk));
        }
        chunk = Chunk();
      };
      TreeWalker walker(
          walk,
          [&](std::string path, uint64_t size) {
            if (!going) return;
            if (chunk.paths.size() == kBatchPaths || chunk.bytes + path.size() + 1 > kBatchBytes) {
              flush();
            }
            chunk.bytes += path.size() + 1;
            chunk.paths.push_back(std::move(path));
            chunk.sizes.push_back(size);
          },
          [&](const std::string& line) { chunk.walk_errors.push_back(line); });
      for (const std::string& path : paths) {
        if (!going) break;
        walker.Walk(path);
      }
      flush();
    } catch (...) {
      walk_failure = std::current_exception();
    }
    queue.Close();
  });
  struct Stopper {
    ChunkQueue& queue;
    std::thread& thread;
    ~Stopper() {
      queue.Abandon();
      thread.join();
    }
  } stopper{queue, walker_thread};

  const web::BatchClient client(options.host, options.port);
  uint64_t files = 0, bytes = 0;
  while (std::optional<Chunk> chunk = queue.Pop()) {
    for (const std::string& line : chunk->walk_errors) {
      progress.Note(line);
      report.AddWalkError();
    }
    if (chunk->paths.empty()) continue;
    client.Scan(options.command, chunk->paths, options.jobs,
                [&](const web::BatchRecordReader::Record& record) {
                  if (record.index >= chunk->paths.size()) {
                    throw Error("the service answered an entry that was not asked (index " +
                                std::to_string(record.index) + ")");
                  }
                  report.Add(chunk->paths[record.index], record.lines);
                  ++files;
                  bytes += chunk->sizes[record.index];
                  progress.Update(files, bytes, report.detected());
                });
  }
  if (walk_failure) std::rethrow_exception(walk_failure);
  progress_display.reset();  // its last line ends before the summary
  report.PrintSummary();
  return report.ExitCode();
}

}  // namespace kx::tools
