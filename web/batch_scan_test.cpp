#include "web/batch_scan.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kx::web {
namespace {

using Entries = std::vector<BatchEntry>;

// Feeds `body` in two pieces split at `split`, then ends it.
Entries ReadSplit(std::string_view body, size_t split, size_t max_path = 8) {
  BatchEntryReader reader(max_path);
  Entries out;
  reader.Feed(body.substr(0, split), out);
  reader.Feed(body.substr(split), out);
  // A path still open when the body ends only shows up here: "/cut" has no closing NUL, so Finish
  // yields it as the seventh entry, marked malformed.
  if (auto last = reader.Finish()) out.push_back(std::move(*last));
  return out;
}

TEST(BatchEntryReaderTest, SplitsPathsAtNulWhereverThePiecesEnd) {
  // Newlines, "%", CR and bytes that are no UTF-8 are ordinary path bytes;
  // an empty entry, one over the cap and one cut short are answered as
  // malformed, and the entries after them still come.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal converted to std::string would stop at
  // the first one, after "/a\nb".
  const std::string body = "/a\nb\0%41 x\0\0/\xFF\r\xC3\0toolong-path\0/z\0/cut"s;
  struct Expected {
    std::string path;
    bool malformed;
  };
  // Malformed entries still take an index but carry an empty path, so the "/z" after the 12-byte
  // "toolong-path" is entry 5.
  const std::vector<Expected> expected = {
      {"/a\nb", false}, {"%41 x", false}, {"", true}, {"/\xFF\r\xC3", false},
      {"", true},       {"/z", false},    {"", true},
  };
  // Both ends are included: a split at 0 or at body.size() makes one of the two pieces empty,
  // which must change nothing.
  for (size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    const Entries got = ReadSplit(body, split);
    // This has to stop the test on failure, because the lines below index both vectors up to entry
    // 6.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].index, i);
      EXPECT_EQ(got[i].path, expected[i].path);
      EXPECT_EQ(!got[i].malformed.empty(), expected[i].malformed);
    }
    EXPECT_NE(got[2].malformed.find("empty"), std::string::npos);
    EXPECT_NE(got[4].malformed.find("longer than the limit of 8 bytes"), std::string::npos);
    EXPECT_NE(got[6].malformed.find("ended inside a path"), std::string::npos);
  }
}

// No bytes at all means no entry, unlike a lone NUL, which closes an empty path and counts as a
// malformed entry.
TEST(BatchEntryReaderTest, AnEmptyRequestHasNoEntries) { EXPECT_TRUE(ReadSplit("", 0).empty()); }

TEST(BatchRecordTest, RecordsReadBackWhereverThePiecesEnd) {
  const std::string reply =
      BatchRecord(0, "result=0\r\nstatus=clean\r\nfilename=/a%0Ab\r\nscantook=0\r\n") +
      BatchRecord(1, MalformedEntryLines("empty\npath")) + BatchRecord(2, "result=-1\r\n");
  for (size_t split = 0; split <= reply.size(); ++split) {
    SCOPED_TRACE(split);
    BatchRecordReader reader;
    std::vector<BatchRecordReader::Record> got;
    ASSERT_TRUE(reader.Feed(std::string_view(reply).substr(0, split), got));
    ASSERT_TRUE(reader.Feed(std::string_view(reply).substr(split), got));
    EXPECT_TRUE(reader.Finish());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].index, 0u);
    // The index line is taken out into Record::index, so only the four lines passed to BatchRecord
    // remain.
    ASSERT_EQ(got[0].lines.size(), 4u);
    EXPECT_EQ(got[0].lines[2].second, "/a%0Ab");
    EXPECT_EQ(got[1].index, 1u);
    EXPECT_EQ(got[1].lines[1], (std::pair<std::string, std::string>{"status", "malformed"}));
    // The newline in the reason comes back as %0A; left raw, it would break the line in two.
    EXPECT_EQ(got[1].lines[2].second, "empty%0Apath");
    EXPECT_EQ(got[2].lines.size(), 1u);
  }
}

TEST(BatchRecordTest, TheBatchsOwnErrorEndsTheRecords) {
  BatchRecordReader reader;
  std::vector<BatchRecordReader::Record> got;
  EXPECT_TRUE(reader.Feed(
      BatchRecord(0, "result=0\r\n") + BatchErrorRecord("request body stalled\r\nx"), got));
  // The error is not delivered as a record of its own; it is found only through error().
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(reader.error(), "request body stalled%0D%0Ax");
}

TEST(BatchRecordTest, ASingleReplyIsNoBatchReply) {
  BatchRecordReader reader;
  std::vector<BatchRecordReader::Record> got;
  // Without a blank line the record is still open, so Feed has nothing to refuse yet and Finish
  // does it. Below, the blank line closes a record that has no index, and Feed itself fails.
  EXPECT_TRUE(reader.Feed("result=-1\r\nstatus=file not found\r\nscantook=0\r\n", got));
  EXPECT_FALSE(reader.Finish());
  BatchRecordReader other;
  EXPECT_FALSE(other.Feed("result=-1\r\n\r\n", got));
  EXPECT_TRUE(got.empty());
}

// A source of `count` entries that counts how far it ran ahead of the sink.
struct CountingSource {
  explicit CountingSource(uint64_t count) : count(count) {}
  std::optional<BatchEntry> operator()() {
    // The check and the increment are separate steps, so the count holds only if calls do not
    // overlap.
    if (given == count) return std::nullopt;
    BatchEntry entry;
    entry.index = given;
    entry.path = "/f" + std::to_string(given);
    ++given;
    return entry;
  }
  const uint64_t count;
  // Atomic because the sink reads it while the source may be called on another thread. It also
  // makes the struct non-copyable, hence std::ref at the callers.
  std::atomic<uint64_t> given{0};
};

TEST(BatchRunnerTest, AnswersInEntryOrderWhateverOrderTheScansEnd) {
  CountingSource source(200);
  std::vector<uint64_t> order;
  std::string last_record;
  // Every third scan is slower, so that later entries finish first.
  const auto scan = [](const BatchEntry& entry) {
    if (entry.index % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return "path=" + entry.path + "\r\n";
  };
  // With a window of 16, at most 17 entries may have been taken when record 0 reaches the sink.
  const BatchRunner::Outcome outcome =
      BatchRunner(4, 16).Run(std::ref(source), scan, [&](uint64_t index, std::string record) {
        // Never more than the window between the source and the sink.
        EXPECT_LE(source.given.load(), index + 1 + 16);
        order.push_back(index);
        last_record = std::move(record);
        return true;
      });
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.records, 200u);
  // The loop below runs only to order.size(), so a short result would pass it unnoticed without
  // this check.
  ASSERT_EQ(order.size(), 200u);
  for (uint64_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(last_record, "index=199\r\npath=/f199\r\n\r\n");
}

TEST(BatchRunnerTest, GatheredRecordsAreAllFlushedInOrderAndAFailedFlushEnds) {
  // The values lie below, inside and above the window of 32; the bytes sent must be the same for
  // each.
  for (const size_t per_wake : {size_t{1}, size_t{16}, size_t{64}}) {
    SCOPED_TRACE(per_wake);
    CountingSource source(300);
    std::string gathered;
    std::string sent;
    const BatchRunner::Outcome outcome =
        BatchRunner(3, 32, per_wake)
            .Run(
                std::ref(source), [](const BatchEntry& entry) { return entry.path + "\r\n"; },
                [&](uint64_t, std::string record) {
                  gathered += record;
                  return true;
                },
                [&] {
                  // Only a flush moves bytes to sent, so records gathered after the last flush
                  // would be missing from the comparison.
                  sent += gathered;
                  gathered.clear();
                  return true;
                });
    EXPECT_TRUE(outcome.completed);
    EXPECT_TRUE(gathered.empty());  // nothing left unsent at the end
    std::string expected;
    for (int i = 0; i < 300; ++i) {
      expected += "index=" + std::to_string(i) + "\r\n/f" + std::to_string(i) + "\r\n\r\n";
    }
    EXPECT_EQ(sent, expected);
  }
  // The peer is gone at the first send: the batch ends well before its end.
  CountingSource source(100000);
  const BatchRunner::Outcome outcome = BatchRunner(2, 8, 4).Run(
      std::ref(source), [](const BatchEntry&) { return std::string("result=0\r\n"); },
      [](uint64_t, std::string) { return true; }, [] { return false; });
  EXPECT_FALSE(outcome.completed);
  EXPECT_LE(source.given.load(), 8u + 8u + 1u);
}

// A source that waits for its peer: each record goes out while it waits,
// not once the next entry comes. Here the next entry comes only after the
// record before it went out.
TEST(BatchRunnerTest, ARecordGoesOutWhileTheSourceWaitsForTheNextEntry) {
  uint64_t given = 0;
  std::atomic<uint64_t> sunk{0};
  bool woken_in_time = true;
  const BatchRunner::Outcome outcome = BatchRunner(2, 8, 16).Run(
      [&]() -> std::optional<BatchEntry> {
        if (given == 3) return std::nullopt;
        BatchEntry entry;
        entry.index = given++;
        return entry;
      },
      [](const BatchEntry&) { return std::string("result=0\r\n"); },
      [&](uint64_t, std::string) {
        ++sunk;
        return true;
      },
      nullptr,
      [&](int wake_fd) {
        if (given == 0 || given == 3 || sunk.load() == given) return true;
        pollfd woken{wake_fd, POLLIN, 0};
        if (::poll(&woken, 1, 60000) != 1) woken_in_time = false;
        return false;
      });
  EXPECT_TRUE(woken_in_time);
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.records, 3u);
}

TEST(BatchRunnerTest, ScansRunSideBySide) {
  // The first two scans each wait for the other: with one thread at a time
  // neither would see the other arrive.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool met = true;
  CountingSource source(2);
  BatchRunner(2, 8).Run(
      std::ref(source),
      [&](const BatchEntry&) {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // Waiting releases mu, which lets the other scan in to count itself. The predicate covers
        // a notification sent before the wait began, and the time limit turns a serial runner into
        // a failure instead of a hang.
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return arrived == 2; })) {
          met = false;
        }
        return std::string("result=0\r\n");
      },
      [](uint64_t, std::string) { return true; });
  EXPECT_TRUE(met);
}

// Every batch started all its threads at once, so batches whose paths came
// slowly (or not at all) held sixteen threads each: threads start as
// entries wait for them.
TEST(BatchRunnerTest, BatchOfSlowlyArrivingPathsStartedAllItsThreads) {
  const auto threads = [] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
      ++count;
    }
    return count;
  };
  const size_t before = threads();
  size_t most = before;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> scanners;
  uint64_t scanned = 0;
  uint64_t given = 0;
  const BatchRunner::Outcome outcome = BatchRunner(16, 64).Run(
      [&]() -> std::optional<BatchEntry> {
        // The next path comes a while after the one before is answered.
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return scanned == given; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        most = std::max(most, threads());
        std::lock_guard lock(mu);
        if (given == 20) return std::nullopt;
        BatchEntry entry;
        entry.index = given++;
        return entry;
      },
      [&](const BatchEntry&) {
        std::lock_guard lock(mu);
        scanners.insert(std::this_thread::get_id());
        ++scanned;
        cv.notify_all();
        return std::string("result=0\r\n");
      },
      [](uint64_t, std::string) { return true; });
  EXPECT_TRUE(outcome.completed);
  // One thread keeps up with such a batch; another may start while one is
  // on its way back for the next path (on a loaded machine now and then),
  // never all sixteen.
  EXPECT_LE(most - before, 4u);
  EXPECT_LE(scanners.size(), 4u);
}

TEST(BatchRunnerTest, APeerThatIsGoneEndsTheBatch) {
  // The sink refuses the fifth record: the source is not read to its end
  // and no entry beyond the window is scanned.
  CountingSource source(100000);
  std::atomic<uint64_t> scanned{0};
  const BatchRunner::Outcome outcome = BatchRunner(2, 8).Run(
      std::ref(source),
      [&](const BatchEntry&) {
        ++scanned;
        return std::string("result=0\r\n");
      },
      [](uint64_t index, std::string) { return index < 4; });
  EXPECT_FALSE(outcome.completed);
  // Indexes 0 to 3 are accepted; the refused record 4 is not counted.
  EXPECT_EQ(outcome.records, 4u);
  // That is at most 14 entries taken but 13 scanned, since one entry may be taken and never
  // scanned.
  EXPECT_LE(source.given.load(), 5u + 8u + 1u);
  EXPECT_LE(scanned.load(), 5u + 8u);
}

TEST(BatchRunnerTest, AScanThatThrowsEndsTheBatchWithItsError) {
  CountingSource source(1000);
  EXPECT_THROW(BatchRunner(2, 8).Run(
                   std::ref(source),
                   [](const BatchEntry& entry) -> std::string {
                     if (entry.index == 10) throw std::runtime_error("stopping");
                     return "result=0\r\n";
                   },
                   [](uint64_t, std::string) { return true; }),
               std::runtime_error);
  // The error must also stop the reading: the source may not have been drained before Run
  // rethrows.
  EXPECT_LT(source.given.load(), 1000u);
}

TEST(BatchRunnerTest, ASourceThatThrowsEndsTheBatchWithItsError) {
  uint64_t given = 0;
  EXPECT_THROW(BatchRunner(2, 8).Run(
                   [&]() -> std::optional<BatchEntry> {
                     // Entries 0, 1 and 2 are given out first, so the error arrives with a batch
                     // already under way.
                     if (given == 3) throw std::runtime_error("connection lost");
                     BatchEntry entry;
                     entry.index = given++;
                     return entry;
                   },
                   [](const BatchEntry&) { return std::string("result=0\r\n"); },
                   [](uint64_t, std::string) { return true; }),
               std::runtime_error);
}

TEST(BatchWorkersTest, BoundedAndDefaultingToTheCores) {
  // The default depends on the machine, so only its lower bound can be checked.
  EXPECT_GE(BatchWorkers(0), 1u);
  EXPECT_EQ(BatchWorkers(1), 1u);
  EXPECT_EQ(BatchWorkers(3), 3u);
  EXPECT_EQ(BatchWorkers(100000), kMaxBatchWorkers);
}

TEST(BatchWorkersTest, DefaultCountsTheCpusOfTheAffinityMaskNotTheMachines) {
  std::thread pinned([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(BatchWorkers(0), 1u);
    EXPECT_EQ(BatchWorkers(3), 3u);
  });
  pinned.join();
}

}  // namespace
}  // namespace kx::web
