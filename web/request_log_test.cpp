#include "web/request_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "web/constants.h"

namespace kx::web {
namespace {

// The page cut at its CR LF pairs; false when it does not end in one.
bool SplitPage(std::string_view page, std::vector<std::string>* lines) {
  while (!page.empty()) {
    const size_t end = page.find("\r\n");
    if (end == std::string_view::npos) return false;
    lines->emplace_back(page.substr(0, end));
    page.remove_prefix(end + 2);
  }
  return true;
}

TEST(CutLogLine, KeepsTheBeginningAndSaysHowMuchWasLeftOut) {
  const std::string at_cap(kMaxLogLineBytes, 'a');
  EXPECT_EQ(CutLogLine(at_cap), at_cap);
  for (size_t size :
       {kMaxLogLineBytes + 1, kMaxLogLineBytes + 100, size_t{60000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string line(size, 'x');
    line[0] = '[';
    const std::string cut = CutLogLine(line);
    EXPECT_LE(cut.size(), kMaxLogLineBytes);
    const size_t marker = cut.rfind("... [");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(cut.substr(0, marker), line.substr(0, marker));
    EXPECT_EQ(cut.substr(marker), "... [" + std::to_string(size - marker) + " bytes cut]");
  }
}

TEST(RequestLog, HugeLinesKeepThePageAndTheMemoryWithinTheCaps) {
  RequestLog log;
  const std::string name(60000, 'n');
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) log.Add("line " + std::to_string(i) + " " + name);

  const std::string page = log.Text();
  EXPECT_LE(page.size(), kMaxLogBytes);
  EXPECT_GE(page.size(), kMaxLogBytes - kMaxLogLineBytes - 2);  // full, no more
  // Held: the page's blocks, one partly dropped and the newest partly filled.
  EXPECT_LE(log.BlockBytes(), kMaxLogBytes + 2 * kLogBlockBytes);

  std::vector<std::string> lines;
  ASSERT_TRUE(SplitPage(page, &lines));
  EXPECT_EQ(lines, log.Lines());
  ASSERT_FALSE(lines.empty());
  // Whole lines, the newest kept, each cut to the cap with its own marker.
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = kLines - static_cast<int>(lines.size() - i);
    const std::string prefix = "line " + std::to_string(number) + " ";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i].substr(0, 20);
    EXPECT_LE(lines[i].size(), kMaxLogLineBytes);
    const size_t whole = prefix.size() + name.size();
    const size_t marker = lines[i].rfind("... [");
    EXPECT_EQ(lines[i].substr(marker), "... [" + std::to_string(whole - marker) + " bytes cut]");
  }
}

TEST(RequestLog, LinesComeBackWholeEvenWithLineBreaksInside) {
  RequestLog log;
  log.Add("a\r\nb");
  log.Add("");
  log.Add("c");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a\r\nb", "", "c"}));
  EXPECT_EQ(log.Text(), "a\r\nb\r\n\r\nc\r\n");
}

// Readers copy the blocks without the lock while writers fill them: every
// page they get is whole lines, within the cap.
TEST(RequestLog, PagesReadWhileLinesArriveAreWholeLines) {
  RequestLog log;
  std::atomic<bool> done{false};
  std::atomic<int> bad_pages{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string page = log.Text();
        std::vector<std::string> lines;
        bool ok = page.size() <= kMaxLogBytes && SplitPage(page, &lines);
        for (const std::string& line : lines) {
          // "w<writer>:<n>:" then filler of the writer's letter, whole or cut.
          ok = ok && line.size() >= 4 && line[0] == 'w' &&
               (line.ends_with(" bytes cut]") || line.back() == 'a' + (line[1] - '0'));
        }
        if (!ok) ++bad_pages;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        const size_t filler = i % 97 == 0 ? 10000 : 1 + (i * 37) % 300;
        log.Add("w" + std::to_string(w) + ":" + std::to_string(i) + ":" +
                std::string(filler, static_cast<char>('a' + w)));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_pages.load(), 0);
  EXPECT_LE(log.Text().size(), kMaxLogBytes);
}

}  // namespace
}  // namespace kx::web
