#include "tools/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kx::tools {

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(::isatty(STDERR_FILENO) == 1) {
  Draw(true);
}

Progress::~Progress() {
  if (!enabled_) return;
  Draw(true);
  std::fputc('\n', stderr);
}

void Progress::Advance(uint64_t by) {
  done_ += by;
  Draw(false);
}

void Progress::Note(const std::string& line) {
  // "\33[K" clears the display's line, so the note does not end in its
  // remains; the display comes back below it.
  std::fprintf(stderr, "%s%s\n", enabled_ ? "\r\33[K" : "", line.c_str());
  Draw(true);
}

void Progress::Draw(bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Redrawing more often than ten times a second only costs time.
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  if (total_ > 0) {
    const int width = 30;
    const int filled = static_cast<int>(width * std::min(done_, total_) / total_);
    std::fprintf(stderr, "\r%s [%.*s%*s] %llu/%llu", label_.c_str(), filled,
                 "##############################", width - filled, "",
                 static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_));
  } else {
    std::fprintf(stderr, "\r%s %llu", label_.c_str(), static_cast<unsigned long long>(done_));
  }
  std::fflush(stderr);
}

}  // namespace kx::tools
