#include "tools/tree_scan.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "tools/scan_journal.h"
#include "web/batch_client.h"

namespace kx::tools {
namespace {

// A path sent and not yet answered, with the walk's error lines met just
// before it (printed before its answer, so that they appear in walk order).
struct Sent {
  std::string path;
  uint64_t size = 0;
  std::vector<std::string> walk_errors;
};

// The progress line on standard error, on a terminal only: files, bytes,
// files per second and detections so far.
class TreeProgress {
 public:
  explicit TreeProgress(std::string label)
      : label_(std::move(label)),
        enabled_(::isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}
  ~TreeProgress() { Clear(); }
  TreeProgress(const TreeProgress&) = delete;
  TreeProgress& operator=(const TreeProgress&) = delete;

  bool enabled() const { return enabled_; }
  void Update(uint64_t files, uint64_t bytes, uint64_t detected) {
    files_ = files;
    bytes_ = bytes;
    detected_ = detected;
    // A display taken off for a result comes back at once.
    Draw(!shown_);
  }
  void Note(const std::string& line) {
    Clear();
    std::fprintf(stderr, "%s\n", line.c_str());
    Draw(true);
  }
  // Takes the display off its line, so that a result written next starts
  // on a line of its own ("\33[K" clears what the display left there).
  void Clear() {
    if (!shown_) return;
    std::fputs("\r\33[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  void Draw(bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redrawing more often than ten times a second only costs time.
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    // Results written to standard output meanwhile go above the display.
    std::fflush(stdout);
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r\33[K%s: %llu files, %.1f MiB, %.0f files/s, %llu detected",
                 label_.c_str(), static_cast<unsigned long long>(files_),
                 static_cast<double>(bytes_) / (1024.0 * 1024.0),
                 seconds > 0 ? static_cast<double>(files_) / seconds : 0.0,
                 static_cast<unsigned long long>(detected_));
    std::fflush(stderr);
    shown_ = true;
  }

  const std::string label_;
  const bool enabled_;
  bool shown_ = false;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  uint64_t files_ = 0, bytes_ = 0, detected_ = 0;
};

}  // namespace

int RunTreeScan(const TreeScanOptions& options, const std::vector<std::string>& paths) {
  std::optional<TreeProgress> progress_display(std::in_place, options.command);
  TreeProgress& progress = *progress_display;
  ScanReport report(
      options.command, options.json, [&progress](const std::string& line) { progress.Note(line); },
      [&progress] { progress.Clear(); });
  std::optional<ScanJournal> journal;
  if (!options.journal.empty()) {
    std::string scan = options.command;
    for (const std::string& path : paths) scan += " " + path;
    journal.emplace(options.journal, scan,
                    [&report](const ScanJournal::Lines& lines) { report.AddEarlier(lines); });
  }
  WalkOptions walk = options.walk;
  walk.want_sizes = walk.want_sizes || progress.enabled();

  // Filled by the walk on the client's sending thread, emptied in order as
  // the answers come.
  std::mutex mu;
  std::deque<Sent> sent;            // guarded by mu
  std::vector<std::string> errors;  // guarded by mu: met after the last path
  WalkLeftOut left_out;             // guarded by mu: set when the walk ends
  const auto report_errors = [&](std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      progress.Note(line);
      report.AddWalkError();
    }
    lines.clear();
  };

  const web::BatchClient client(options.host, options.port);
  uint64_t files = 0, bytes = 0;
  client.Scan(
      options.command, options.jobs,
      [&](const web::BatchClient::Send& send) {
        TreeWalker walker(
            walk,
            [&](std::string path, uint64_t size) {
              if (journal && journal->Answered(path)) return;
              {
                std::lock_guard lock(mu);
                sent.push_back(Sent{path, size, std::move(errors)});
                errors.clear();
              }
              send(path);
            },
            [&](const std::string& line) {
              std::lock_guard lock(mu);
              errors.push_back(line);
            });
        for (const std::string& path : paths) walker.Walk(path);
        std::lock_guard lock(mu);
        left_out = walker.left_out();
      },
      [&](const web::BatchRecordReader::Record& record) {
        Sent entry;
        {
          std::lock_guard lock(mu);
          if (sent.empty() || record.index != files) {
            throw Error("the service answered entry " + std::to_string(record.index) +
                        " where entry " + std::to_string(files) + " was due");
          }
          entry = std::move(sent.front());
          sent.pop_front();
        }
        report_errors(entry.walk_errors);
        report.Add(entry.path, record.lines);
        if (journal) {
          // Printed before it is journaled: a run killed between the two
          // prints it again in the next run rather than never.
          std::fflush(stdout);
          std::cout.flush();
          journal->Append(entry.path, record.lines);
        }
        ++files;
        bytes += entry.size;
        progress.Update(files, bytes, report.detected());
      });
  {
    std::lock_guard lock(mu);
    report_errors(errors);
    report.AddLeftOut(left_out);
  }
  progress_display.reset();  // its last line ends before the summary
  report.PrintSummary();
  return report.ExitCode();
}

}  // namespace kx::tools
