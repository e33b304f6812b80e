#include "web/batch_scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/connection_waiter.h"
#include "platform/cpu_count.h"
#include "web/scan_protocol.h"

namespace kx::web {
namespace {

constexpr char kCrLf[] = "\r\n";

std::string Format(const char* format, size_t value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

BatchEntryReader::BatchEntryReader(size_t max_path_bytes) : max_path_bytes_(max_path_bytes) {}

// Malformed entries use up an index too, so record N still answers the Nth path sent. The state is
// reset here for the next entry.
BatchEntry BatchEntryReader::Take(std::string malformed) {
  BatchEntry entry;
  entry.index = next_index_++;
  if (malformed.empty()) {
    entry.path = std::move(partial_);
  } else {
    entry.malformed = std::move(malformed);
  }
  partial_.clear();
  too_long_ = false;
  return entry;
}

// With "ab\0cd" and then "e\0", the first call yields "ab" and keeps "cd"; the second yields
// "cde".
void BatchEntryReader::Feed(std::string_view bytes, std::vector<BatchEntry>& out) {
  while (!bytes.empty()) {
    const size_t nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    // A path over the cap is not kept: only the fact that it was too long.
    if (!too_long_ && partial_.size() + piece.size() > max_path_bytes_) {
      too_long_ = true;
      partial_.clear();
      // clear() alone would keep the capacity while the rest of the long path is skipped.
      partial_.shrink_to_fit();
    }
    if (!too_long_) partial_.append(piece);
    if (nul == std::string_view::npos) return;
    // Tested before the empty case, because an overlong path has left partial_ empty as well.
    if (too_long_) {
      out.push_back(Take(Format(kBatchPathTooLong, max_path_bytes_)));
    } else if (partial_.empty()) {
      out.push_back(Take(kBatchEmptyPath));
    } else {
      out.push_back(Take(""));
    }
    bytes.remove_prefix(nul + 1);
  }
}

std::optional<BatchEntry> BatchEntryReader::Finish() {
  // An overlong path has no bytes in partial_, so the flag must be checked too.
  if (partial_.empty() && !too_long_) return std::nullopt;
  return Take(kBatchCutShort);
}

// reply_lines must end in CR LF and hold no empty line, or BatchRecordReader would end the record
// in the wrong place.
std::string BatchRecord(uint64_t index, std::string_view reply_lines) {
  std::string record = "index=" + std::to_string(index) + kCrLf;
  record.append(reply_lines);
  record.append(kCrLf);
  return record;
}

std::string MalformedEntryLines(std::string_view why) {
  return std::string("result=-1") + kCrLf + "status=" + kBatchMalformedStatus + kCrLf +
         "reason=" + EscapeReplyValue(why) + kCrLf;
}

std::string BatchErrorRecord(std::string_view why) {
  return "error=" + EscapeReplyValue(why) + kCrLf + kCrLf;
}

bool BatchRecordReader::Feed(std::string_view bytes, std::vector<Record>& out) {
  pending_.append(bytes);
  size_t start = 0;
  // A record ends at the first empty line: its lines never are (a reply
  // line always holds "key=").
  for (;;) {
    // The search covers bytes kept from earlier calls, so a separator split between two pieces is
    // still found.
    const size_t end = pending_.find("\r\n\r\n", start);
    if (end == std::string::npos) break;
    // Keeps the last line's own CR LF, so the search for a line end below always succeeds.
    std::string_view text(pending_.data() + start, end + 2 - start);
    Record record;
    bool first = true;
    while (!text.empty()) {
      const size_t line_end = text.find(kCrLf);
      const std::string_view line = text.substr(0, line_end);
      text.remove_prefix(line_end + 2);
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq);
      // Only the first "=" splits the line; a path with "=" in it stays whole.
      const std::string_view value = line.substr(eq + 1);
      if (first && key == "error") {
        error_ = std::string(value);
        break;
      }
      if (first) {
        // Nineteen digits always fit in 64 bits, so std::stoull cannot throw out_of_range.
        if (key != "index" || value.empty() || value.size() > 19 ||
            value.find_first_not_of("0123456789") != std::string_view::npos) {
          return false;
        }
        record.index = std::stoull(std::string(value));
        first = false;
        continue;
      }
      record.lines.emplace_back(std::string(key), std::string(value));
    }
    if (first && !error_) return false;
    if (!first) out.push_back(std::move(record));
    start = end + 4;
  }
  pending_.erase(0, start);
  return true;
}

bool IsBatchRequest(std::string_view method, std::string_view uri) {
  if (method != "POST") return false;
  for (const std::string_view target : {"/asscan-batch", "/avscan-batch"}) {
    // The character after the target must be "?" or nothing, so "/asscan-batches" does not match.
    if (uri.starts_with(target) && (uri.size() == target.size() || uri[target.size()] == '?')) {
      return true;
    }
  }
  return false;
}

size_t BatchWorkers(size_t wanted) {
  if (wanted == 0) wanted = platform::UsableCpuCount();
  return std::clamp<size_t>(wanted, 1, kMaxBatchWorkers);
}

// A wake count above the window is lowered to it: window 4 with 10 records per wake gives 4.
BatchRunner::BatchRunner(size_t workers, size_t window, size_t records_per_wake)
    : workers_(std::max<size_t>(workers, 1)),
      window_(std::max<size_t>(window, 1)),
      records_per_wake_(std::clamp<size_t>(records_per_wake, 1, std::max<size_t>(window, 1))) {}

BatchRunner::Outcome BatchRunner::Run(const Source& source, const Scan& scan, const Sink& sink,
                                      const Flush& flush, const Ready& ready) const {
  struct Slot {
    BatchEntry entry;
    std::optional<std::string> record;
  };
  std::mutex mu;
  std::condition_variable work_ready;     // an entry to start, or stop
  std::condition_variable records_ready;  // records to hand on, or stop
  // Guarded by mu. held[i] is the entry of sequence base + i; those below
  // next_to_start are started, those below ready_through finished (all of
  // them, in order).
  std::deque<Slot> held;
  uint64_t base = 0;
  uint64_t next_to_start = 0;
  uint64_t ready_through = 0;
  bool stop = false;
  size_t idle = 0;  // pool threads waiting for an entry
  std::exception_ptr failure;
  // Readable while the caller's thread waits in `ready` and a record is
  // ready for it (or the batch stops); Set and Clear under mu.
  platform::WakeSignal wake;
  bool awaiting_input = false;  // in `ready`
  // REQUIRES: mu held. Enough finished in order to be worth a wake-up.
  const auto worth_waking = [&] {
    const uint64_t ready = ready_through - base;
    return ready >= records_per_wake_ || (ready > 0 && ready == held.size());
  };

  const auto work = [&] {
    for (;;) {
      BatchEntry entry;
      uint64_t sequence = 0;
      {
        std::unique_lock lock(mu);
        ++idle;
        work_ready.wait(lock, [&] { return stop || next_to_start < base + held.size(); });
        --idle;
        if (stop) return;
        sequence = next_to_start++;
        entry = std::move(held[sequence - base].entry);
      }
      std::string record;
      try {
        record = BatchRecord(entry.index, scan(entry));
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
        stop = true;
        work_ready.notify_all();
        records_ready.notify_all();
        wake.Set();
        return;
      }
      std::lock_guard lock(mu);
      held[sequence - base].record = std::move(record);
      if (sequence != ready_through) continue;  // an earlier one is still under way
      while (ready_through < base + held.size() && held[ready_through - base].record) {
        ++ready_through;
      }
      // Waiting for the peer, the caller's thread has nothing else to do:
      // every record wakes it. Otherwise a few at a time.
      if (awaiting_input) wake.Set();
      if (worth_waking()) records_ready.notify_one();
    }
  };

  std::vector<std::thread> threads;
  const auto end_all = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
      work_ready.notify_all();
      records_ready.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
  };
  // Threads start as entries wait for them, up to workers_: a batch whose
  // paths come slowly holds only the threads its paths keep busy.
  // REQUIRES: mu held.
  const auto start_threads = [&] {
    const uint64_t waiting = base + held.size() - next_to_start;
    if (threads.size() >= workers_ || waiting <= idle) return;
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // As many threads as the system gave; none at all is an error.
      if (threads.empty()) throw;
    }
  };

  Outcome outcome;
  bool input_done = false;
  // Unlocked around the sink's sends: false when the peer is gone.
  const auto flushed = [&](std::unique_lock<std::mutex>& lock) {
    if (!flush) return true;
    lock.unlock();
    const bool kept = flush();
    lock.lock();
    return kept;
  };
  try {
    std::unique_lock lock(mu);
    for (;;) {
      if (stop) break;
      if (base < ready_through) {
        std::string record = std::move(*held.front().record);
        const uint64_t index = held.front().entry.index;
        held.pop_front();
        ++base;
        lock.unlock();
        const bool taken = sink(index, std::move(record));
        lock.lock();
        if (!taken) break;
        ++outcome.records;
        continue;
      }
      if (!input_done && held.size() < window_) {
        // The source may block on the peer: what is gathered goes first.
        if (!flushed(lock)) break;
        if (ready) {
          wake.Clear();
          // Records that finished while the flush sent go first: no wake-up
          // was set for them.
          if (stop || base < ready_through) continue;
          awaiting_input = true;
          lock.unlock();
          const bool at_hand = ready(wake.fd());
          lock.lock();
          awaiting_input = false;
          if (!at_hand) continue;  // records to hand on, or the end
        }
        lock.unlock();
        std::optional<BatchEntry> entry = source();
        lock.lock();
        if (!entry) {
          input_done = true;
        } else {
          held.push_back(Slot{std::move(*entry), std::nullopt});
          start_threads();
          work_ready.notify_one();
        }
        continue;
      }
      if (held.empty()) {
        outcome.completed = flushed(lock);
        break;
      }
      if (!flushed(lock)) break;
      records_ready.wait(lock, [&] { return stop || worth_waking(); });
    }
  } catch (...) {
    end_all();
    throw;
  }
  end_all();
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

}  // namespace kx::web
