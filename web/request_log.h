// The lines of the "/log" page: the newest lines, bounded in number
// (kMaxLogLines), in bytes (kMaxLogBytes) and per line (kMaxLogLineBytes);
// the oldest are dropped first.
//
// Lines are written once into fixed blocks that readers share: reading the
// page copies a few block pointers under the lock and the bytes after it, so
// a reader never holds up a writer for longer than that, however large the
// page. Adding a line copies at most one line's bytes under the lock.
//
// Thread-safe: any thread may call any method. Not copyable or movable.
#ifndef KX_WEB_REQUEST_LOG_H_
#define KX_WEB_REQUEST_LOG_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kx::web {

class RequestLog {
  struct Block;

 public:
  // The page as it was when taken: shares of the blocks that hold it, so
  // that it can be sent piece by piece while lines are added, never copied.
  // Holds those blocks until it is dropped. A value; one thread at a time.
  class Page {
   public:
    // Bytes of the page.
    size_t size() const { return bytes_; }
    // Its bytes, in order.
    std::vector<std::string_view> Parts() const;

   private:
    friend class RequestLog;
    struct Part {
      std::shared_ptr<const Block> block;
      size_t begin;
      size_t end;
    };
    std::vector<Part> parts_;
    size_t bytes_ = 0;
  };

  RequestLog();
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Appends `line` (without CR LF), cut to kMaxLogLineBytes as CutLogLine
  // does, and drops the oldest lines beyond the caps.
  void Add(std::string_view line);
  // The page: every kept line followed by CR LF, oldest first.
  std::string Text() const;
  // The same page, without copying its bytes.
  Page TakePage() const;
  // The kept lines, oldest first, without CR LF.
  std::vector<std::string> Lines() const;
  // Bytes of the blocks the log holds (readers may hold older ones a while).
  size_t BlockBytes() const;

 private:
  // Where the kept lines lie: a share of each block and the byte range in it.
  struct Piece {
    std::shared_ptr<const Block> block;
    size_t begin;
    size_t end;
  };
  std::vector<Piece> Pieces() const;  // REQUIRES: mutex_ held
  void DropOldest();                  // REQUIRES: mutex_ held

  // Guards everything below and the written length of the newest block;
  // bytes of a block below its written length never change.
  mutable std::mutex mutex_;
  // Blocks holding the kept lines, oldest first; the newest takes new ones.
  std::deque<std::shared_ptr<Block>> blocks_;
  // Size of each kept line with its CR LF, oldest first.
  std::deque<uint32_t> line_sizes_;
  // Where the oldest kept line begins in blocks_.front().
  size_t first_ = 0;
  // Bytes of the kept lines with their CR LF.
  size_t bytes_ = 0;
};

// `line` when it is at most kMaxLogLineBytes long; else its beginning and
// "... [N bytes cut]", N the bytes left out, kMaxLogLineBytes at most.
std::string CutLogLine(std::string_view line);

}  // namespace kx::web

#endif  // KX_WEB_REQUEST_LOG_H_
