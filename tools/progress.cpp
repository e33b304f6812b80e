#include "tools/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kx::tools {

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(::isatty(STDERR_FILENO) == 1) {
  Draw(true);
}

Progress::~Progress() { Clear(); }

void Progress::Advance(uint64_t by) {
  done_ += by;
  // A display taken off for a result comes back at once.
  Draw(!shown_);
}

void Progress::Clear() {
  if (!shown_) return;
  // "\33[K" clears the display's line, so what comes next does not end in
  // its remains.
  std::fputs("\r\33[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void Progress::Note(const std::string& line) {
  Clear();
  std::fprintf(stderr, "%s\n", line.c_str());
  Draw(true);
}

void Progress::Draw(bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Redrawing more often than ten times a second only costs time.
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  // Results written to standard output meanwhile go above the display.
  std::fflush(stdout);
  if (total_ > 0) {
    const int width = 30;
    const int filled = static_cast<int>(width * std::min(done_, total_) / total_);
    std::fprintf(stderr, "\r\33[K%s [%.*s%*s] %llu/%llu", label_.c_str(), filled,
                 "##############################", width - filled, "",
                 static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_));
  } else {
    std::fprintf(stderr, "\r\33[K%s %llu", label_.c_str(), static_cast<unsigned long long>(done_));
  }
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace kx::tools
