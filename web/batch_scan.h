// Batch scans: one request that names many files and gets one answer per
// file, for clients that scan whole trees. A single asscan costs a
// connection and a request per file, which on small files costs more than
// reading them; a batch pays for one connection and lets the service work on
// several files at once.
//
// Wire form (README "Batch scans"). The request body is the paths, each
// ended by a NUL byte, the only byte a path cannot hold (newlines, "%" and
// bytes that are no UTF-8 travel as they are, nothing is escaped):
//
//   /srv/a.exe\0/srv/b\nc.txt\0
//
// The reply is one record per entry, in the order of the request: the
// entry's index (0 for the first path), the lines the single reply for that
// path has (their values CR/LF-escaped as there), and an empty line:
//
//   index=0\r\n result=0\r\n status=clean\r\n filename=/srv/a.exe\r\n
//   scantook=0\r\n \r\n
//
// An entry that is no path gets a record of its own and the rest go on:
//
//   index=N\r\n result=-1\r\n status=malformed\r\n reason=<why>\r\n \r\n
//
// The request may carry a Content-Length, or end with the client closing
// its sending side (a client walking a tree does not know the length
// ahead). A request that fails as a whole (a client that stalls, a body
// over the limit) ends the reply, after the records of the entries before,
// with the record
//
//   error=<why>\r\n \r\n
//
// which is also the whole reply (status 405, 400) to a batch refused
// before a path is read: a method but POST, a "jobs" out of range.
//
// This file holds the parts that know nothing of sockets: the reader of the
// request's bytes, the record writer and reader, and the engine that runs
// the entries on a pool of threads.
#ifndef KX_WEB_BATCH_SCAN_H_
#define KX_WEB_BATCH_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/scan_constants.h"

namespace kx::web {

// One entry of a batch request.
struct BatchEntry {
  uint64_t index = 0;
  std::string path;
  // Not empty: the entry is no path (empty, too long, cut short), and why;
  // `path` is then empty.
  std::string malformed;
};

// Splits a batch request's bytes, fed in pieces of any size as they arrive,
// into entries. Holds at most one path (up to `max_path_bytes`) between
// calls, whatever the request's length: a longer entry is skipped up to its
// NUL and answered as malformed. One thread at a time; never throws but
// std::bad_alloc.
class BatchEntryReader {
 public:
  explicit BatchEntryReader(size_t max_path_bytes = kMaxBatchPathBytes);
  BatchEntryReader(const BatchEntryReader&) = delete;
  BatchEntryReader& operator=(const BatchEntryReader&) = delete;

  // Appends the entries `bytes` completes to `out`.
  void Feed(std::string_view bytes, std::vector<BatchEntry>& out);
  // The request ended: bytes after the last NUL are an entry cut short.
  std::optional<BatchEntry> Finish();
  // Entries handed out so far.
  uint64_t entries() const { return next_index_; }

 private:
  BatchEntry Take(std::string malformed);

  const size_t max_path_bytes_;
  std::string partial_;
  bool too_long_ = false;
  uint64_t next_index_ = 0;
};

// The record of one entry: "index=N", the reply lines (each ended by CR LF)
// and the empty line.
std::string BatchRecord(uint64_t index, std::string_view reply_lines);
// The reply lines of an entry that is no path.
std::string MalformedEntryLines(std::string_view why);
// The last record of a batch that failed as a whole.
std::string BatchErrorRecord(std::string_view why);

// Splits a batch reply, fed in pieces as it arrives, into records: the
// index and the key=value lines, in order. For clients. A record whose
// first line is not a decimal "index=" makes Feed return false (the reply
// is not a batch reply); nothing is thrown.
class BatchRecordReader {
 public:
  struct Record {
    uint64_t index = 0;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  BatchRecordReader() = default;
  BatchRecordReader(const BatchRecordReader&) = delete;
  BatchRecordReader& operator=(const BatchRecordReader&) = delete;

  bool Feed(std::string_view bytes, std::vector<Record>& out);
  // True when no record was left open (bytes after the last whole record).
  bool Finish() const { return pending_.empty(); }
  // The batch's own error record ("error=<why>"), when one came.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string pending_;  // bytes of the record under way
  std::optional<std::string> error_;
};

// Runs the entries of one batch on a pool of threads and hands their
// records on in the order of the entries, holding at most `window` entries
// between the source and the sink, so that memory stays bounded however
// long the batch is.
//
//   source  next entry, or nullopt at the end; called on the thread that
//           called Run, only while the window has room and no finished
//           record waits to be handed on. It may block (a socket read);
//           records that finish meanwhile wait for it to return, unless
//           `ready` waits instead.
//   ready   (optional) called before each call of source, on that thread,
//           with a descriptor that becomes readable as soon as a record is
//           ready to be handed on (or the batch stops): waits until the
//           source can answer without blocking (true), or until that
//           descriptor is readable (false: the records go out, and it is
//           asked again). So a record goes out when its scan is done, not
//           when the next entry arrives.
//   scan    the reply lines of one entry; called on the pool's threads, at
//           once, so it must be thread-safe. An exception it throws ends the
//           batch and leaves Run (the entries under way finish first).
//   sink    takes each record, in entry order, on the thread that called
//           Run; false when the peer is gone, which ends the batch: no
//           further entry is started.
//   flush   (optional) called on that thread before it waits (for records
//           to finish or for the source) and before Run returns, so that a
//           sink that gathers records may send them; false ends the batch
//           as a refusing sink does.
//
// The caller's thread is woken when `records_per_wake` records are ready
// in order (or every record held is), not for each one.
//
// Source and sink share the caller's thread, so a connection that must
// read and write on one thread can be both. Run returns once every thread
// it started has ended.
class BatchRunner {
 public:
  using Source = std::function<std::optional<BatchEntry>()>;
  using Scan = std::function<std::string(const BatchEntry&)>;
  using Sink = std::function<bool(uint64_t index, std::string record)>;
  using Flush = std::function<bool()>;
  using Ready = std::function<bool(int wake_fd)>;

  struct Outcome {
    uint64_t records = 0;    // records the sink took
    bool completed = false;  // every entry of the source answered
  };

  BatchRunner(size_t workers, size_t window, size_t records_per_wake = 1);
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Throws what `source` or `scan` threw, or std::system_error when not even
  // one pool thread can be started.
  Outcome Run(const Source& source, const Scan& scan, const Sink& sink,
              const Flush& flush = nullptr, const Ready& ready = nullptr) const;

 private:
  const size_t workers_;
  const size_t window_;
  const size_t records_per_wake_;
};

// Whether a request is a batch whose paths its body carries: a POST to
// "/asscan-batch" or "/avscan-batch", with or without parameters. (Any
// other method is refused without its body being read.)
bool IsBatchRequest(std::string_view method, std::string_view uri);

// Threads a batch uses: `wanted` (0: the CPUs the process may use,
// platform::UsableCpuCount), at least 1 and at most kMaxBatchWorkers.
size_t BatchWorkers(size_t wanted);

}  // namespace kx::web

#endif  // KX_WEB_BATCH_SCAN_H_
