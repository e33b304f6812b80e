// A one-line progress display on standard error, shown only when standard
// error is a terminal, so scripts and logs stay clean. Whatever else is
// written to the terminal goes after Clear() (or through Note()), so that it
// starts on a line of its own; the display comes back at the next Advance().
#ifndef KX_TOOLS_PROGRESS_H_
#define KX_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace kx::tools {

class Progress {
 public:
  // `total` 0 means unknown: the display counts without a percentage.
  Progress(std::string label, uint64_t total);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(uint64_t by = 1);
  // Writes one line of its own to standard error, above the display.
  void Note(const std::string& line);
  // Takes the display off its line (standard output is flushed when it
  // comes back, so what was written meanwhile stays above it).
  void Clear();
  void SetTotal(uint64_t total) { total_ = total; }
  uint64_t done() const { return done_; }

 private:
  void Draw(bool force);

  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool enabled_;
  bool shown_ = false;  // the display is on the terminal's last line
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace kx::tools

#endif  // KX_TOOLS_PROGRESS_H_
