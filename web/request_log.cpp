#include "web/request_log.h"

#include <algorithm>
#include <cstring>

#include "web/constants.h"

namespace kx::web {

static_assert(kLogBlockBytes >= kMaxLogLineBytes + 2, "a line must fit in one block");
static_assert(kMaxLogBytes >= kMaxLogLineBytes + 2, "the newest line must always be kept");

// A fixed piece of memory written front to back, once: readers may copy
// what lies below the written length they saw under the lock while the
// writer appends behind it.
struct RequestLog::Block {
  explicit Block(size_t capacity)
      : bytes(std::make_unique_for_overwrite<char[]>(capacity)), capacity(capacity) {}
  std::unique_ptr<char[]> bytes;
  const size_t capacity;
  size_t used = 0;  // guarded by the log's mutex
};

std::string CutLogLine(std::string_view line) {
  if (line.size() <= kMaxLogLineBytes) return std::string(line);
  // The marker is sized for the whole line's length, which the count of
  // bytes left out never exceeds, so the result stays within the cap.
  const size_t marker_room =
      std::string_view("... [ bytes cut]").size() + std::to_string(line.size()).size();
  const size_t keep = kMaxLogLineBytes - marker_room;
  std::string out(line.substr(0, keep));
  out += "... [" + std::to_string(line.size() - keep) + " bytes cut]";
  return out;
}

RequestLog::RequestLog() = default;
RequestLog::~RequestLog() = default;

void RequestLog::Add(std::string_view line) {
  std::string cut;
  if (line.size() > kMaxLogLineBytes) {
    cut = CutLogLine(line);
    line = cut;
  }
  const size_t size = line.size() + 2;
  std::lock_guard lock(mutex_);
  if (blocks_.empty() || blocks_.back()->capacity - blocks_.back()->used < size) {
    // One allocation every few hundred lines; made under the lock, so that
    // every block but the newest is full to within one line.
    blocks_.push_back(std::make_shared<Block>(kLogBlockBytes));
    if (blocks_.size() == 1) first_ = 0;
  }
  Block& block = *blocks_.back();
  std::memcpy(block.bytes.get() + block.used, line.data(), line.size());
  std::memcpy(block.bytes.get() + block.used + line.size(), "\r\n", 2);
  block.used += size;
  line_sizes_.push_back(static_cast<uint32_t>(size));
  bytes_ += size;
  while (line_sizes_.size() > kMaxLogLines || bytes_ > kMaxLogBytes) DropOldest();
}

void RequestLog::DropOldest() {
  const size_t size = line_sizes_.front();
  line_sizes_.pop_front();
  bytes_ -= size;
  first_ += size;
  // A line never spans two blocks: once the oldest block's lines are all
  // gone, the next line begins the next block. The newest line is always
  // kept, so the newest block is never emptied here.
  if (first_ == blocks_.front()->used && blocks_.size() > 1) {
    blocks_.pop_front();
    first_ = 0;
  }
}

std::vector<RequestLog::Piece> RequestLog::Pieces() const {
  std::vector<Piece> pieces;
  pieces.reserve(blocks_.size());
  for (size_t i = 0; i < blocks_.size(); ++i) {
    pieces.push_back({blocks_[i], i == 0 ? first_ : 0, blocks_[i]->used});
  }
  return pieces;
}

std::string RequestLog::Text() const {
  std::vector<Piece> pieces;
  size_t bytes;
  {
    std::lock_guard lock(mutex_);
    pieces = Pieces();
    bytes = bytes_;
  }
  std::string text;
  text.reserve(bytes);
  for (const Piece& piece : pieces) {
    text.append(piece.block->bytes.get() + piece.begin, piece.end - piece.begin);
  }
  return text;
}

RequestLog::Page RequestLog::TakePage() const {
  Page page;
  std::lock_guard lock(mutex_);
  for (const Piece& piece : Pieces()) page.parts_.push_back({piece.block, piece.begin, piece.end});
  page.bytes_ = bytes_;
  return page;
}

std::vector<std::string_view> RequestLog::Page::Parts() const {
  std::vector<std::string_view> parts;
  parts.reserve(parts_.size());
  for (const Part& part : parts_) {
    parts.emplace_back(part.block->bytes.get() + part.begin, part.end - part.begin);
  }
  return parts;
}

size_t RequestLog::BlockBytes() const {
  std::lock_guard lock(mutex_);
  size_t bytes = 0;
  for (const auto& block : blocks_) bytes += block->capacity;
  return bytes;
}

std::vector<std::string> RequestLog::Lines() const {
  std::vector<Piece> pieces;
  std::vector<uint32_t> sizes;
  {
    std::lock_guard lock(mutex_);
    pieces = Pieces();
    sizes.assign(line_sizes_.begin(), line_sizes_.end());
  }
  // Lines may hold CR LF themselves, so they are cut by their sizes.
  std::vector<std::string> lines;
  lines.reserve(sizes.size());
  auto size = sizes.begin();
  for (const Piece& piece : pieces) {
    for (size_t at = piece.begin; at < piece.end; at += *size++) {
      lines.emplace_back(piece.block->bytes.get() + at, *size - 2);
    }
  }
  return lines;
}

}  // namespace kx::web
