// Batch scans end to end: the real service on a generated installation,
// each batch answer set against the single scan of the same path.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "digests/digests.h"
#include "digests/hex.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/batch_client.h"
#include "web/scan_client.h"

namespace kx {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;
using testing::Installation;

// Reply lines without "scantook", whose value depends on the moment.
Lines WithoutScantook(Lines lines) {
  std::erase_if(lines, [](const auto& line) { return line.first == "scantook"; });
  return lines;
}

// The "/log" lines without their time stamps, sorted: batch entries run
// side by side, so only the set of lines can be compared.
std::vector<std::string> LogLines(const web::ScanClient& client) {
  std::vector<std::string> lines;
  const std::string log = client.Get("/log").body;
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find("\r\n", start);
    const std::string line = log.substr(start, end - start);
    lines.push_back(line.substr(line.find("] ") + 2));
    start = end + 2;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Scans `paths` as one batch; the records by index.
std::map<uint64_t, Lines> Batch(uint16_t port, const std::string& command,
                                const std::vector<std::string>& paths, size_t jobs = 0) {
  std::map<uint64_t, Lines> records;
  web::BatchClient("127.0.0.1", port, 60000)
      .Scan(
          command, jobs,
          [&](const web::BatchClient::Send& send) {
            for (const std::string& path : paths) send(path);
          },
          [&](const web::BatchRecordReader::Record& record) {
            EXPECT_EQ(record.index, records.size()) << "records out of order";
            records[record.index] = record.lines;
          });
  return records;
}

// Rules that detect the files at `paths` (the stand-in library detects a
// file whose path is the rule's parameter), under any name. The names hold
// "md5", so that the service takes the parameter for a content check.
void WriteExtraRules(const Installation& install, const std::vector<std::string>& paths) {
  std::vector<std::string> lines = {":: Extra.Product"};
  for (size_t i = 0; i < paths.size(); ++i) {
    lines.push_back("0x00E0000" + std::to_string(i) + ":File:\"<$FILE_DATA>\",\"*\",\"" + paths[i] +
                    "\"");
  }
  rules::WriteContainerFile(install.home_ + "Includes/extra.rdi", lines, testing::TestKeys());
}

class BatchScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules::WriteHashTreeFile(install_.home_ + "Includes/PosOS.rds",
                             {digests::DigestStringMD5("a system file")},
                             digests::HexPairsToBytes(testing::kWhitelistKey, false));
  }

  void StartService(const std::string& extra = "") {
    service_ = std::make_unique<testing::ServiceProcess>(
        extra.empty() ? install_.config_ : install_.WriteSettings(extra),
        install_.dir_.path() + "/stderr.txt");
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  Installation install_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

// Every kind of answer, and names only a batch can carry exactly: each
// entry gets what its single scan gets, and "/log" the same lines.
TEST_F(BatchScanTest, BatchAnswersEqualSingleAnswersFileByFile) {
  const std::string tree = install_.dir_.path() + "/tree/";
  std::vector<std::string> paths = {
      install_.detect_,                                     // detected, full
      install_.dir_.Write("tree/md5-other name.bin", "x"),  // detected by an extra rule
      install_.suspicious_,                                 // detected, suspicious
      install_.clean_,
      install_.listed_,  // whitelisted
      install_.dir_.Write("tree/line\nbreak.txt", "x"),
      install_.dir_.Write("tree/cr\rand 100%.txt", "a system file"),
      install_.dir_.Write("tree/md5-latin\xE9\xFF.bin", "x"),  // detected by an extra rule
      tree + "missing.exe",
      tree,  // a folder is no file
  };
  const std::string fifo = tree + "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  paths.push_back(fifo);  // unreadable
  WriteExtraRules(install_, {paths[1], paths[7]});
  StartService();
  const web::ScanClient client("127.0.0.1", service_->port(), 60000);

  for (const std::string command : {"asscan", "avscan"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> log_before = LogLines(client);
    std::vector<Lines> singles;
    for (const std::string& path : paths) {
      singles.push_back(
          web::ParseReplyLines(client.Get(web::ScanClient::FileCommand(command, path)).body));
    }
    std::vector<std::string> single_log = LogLines(client);
    const std::map<uint64_t, Lines> batch = Batch(service_->port(), command, paths, 2);
    std::vector<std::string> batch_log = LogLines(client);

    ASSERT_EQ(batch.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ(WithoutScantook(batch.at(i)), WithoutScantook(singles[i]));
      EXPECT_NE(web::ReplyValue(batch.at(i), "scantook"), "");
    }
    // What the batch added to "/log" is what the single scans added.
    const auto added = [](std::vector<std::string> after, const std::vector<std::string>& before) {
      for (const std::string& line : before) {
        if (auto at = std::find(after.begin(), after.end(), line); at != after.end())
          after.erase(at);
      }
      return after;
    };
    EXPECT_EQ(added(batch_log, single_log), added(single_log, log_before));
  }
  // The detections, for the record: the comparison above is not of
  // nothing.
  const std::map<uint64_t, Lines> batch = Batch(service_->port(), "asscan", paths);
  EXPECT_EQ(web::ReplyValue(batch.at(0), "level"), "full");
  EXPECT_EQ(web::ReplyValue(batch.at(1), "product"), "Extra.Product");
  EXPECT_EQ(web::ReplyValue(batch.at(2), "level"), "suspicious");
  EXPECT_EQ(web::ReplyValue(batch.at(4), "status"), "whitelisted");
  EXPECT_EQ(web::ReplyValue(batch.at(5), "filename"), tree + "line%0Abreak.txt");
  EXPECT_EQ(web::ReplyValue(batch.at(6), "status"), "whitelisted");
  EXPECT_EQ(web::ReplyValue(batch.at(7), "result"), "1");
  EXPECT_EQ(web::ReplyValue(batch.at(8), "result"), "-1");
  EXPECT_EQ(web::ReplyValue(batch.at(10), "status"), "unreadable");
}

// "%41" reads as "A" in a single request's parameter: only a batch can ask
// about the file named so.
TEST_F(BatchScanTest, NamesASingleRequestCannotCarry) {
  const std::string path = install_.dir_.Write("tree/md5-a%41.txt", "x");
  WriteExtraRules(install_, {path});
  StartService();
  const std::map<uint64_t, Lines> batch = Batch(service_->port(), "asscan", {path});
  EXPECT_EQ(web::ReplyValue(batch.at(0), "result"), "1");
  EXPECT_EQ(web::ReplyValue(batch.at(0), "filename"), path);
}

TEST_F(BatchScanTest, AMalformedEntryIsAnsweredAndTheRestGoOn) {
  StartService();
  const std::map<uint64_t, Lines> batch = Batch(
      service_->port(), "asscan", {install_.detect_, "", std::string(70000, 'x'), install_.clean_});
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(web::ReplyValue(batch.at(0), "result"), "1");
  for (const uint64_t i : {1, 2}) {
    EXPECT_EQ(web::ReplyValue(batch.at(i), "result"), "-1");
    EXPECT_EQ(web::ReplyValue(batch.at(i), "status"), "malformed");
    EXPECT_NE(web::ReplyValue(batch.at(i), "reason"), "");
  }
  EXPECT_EQ(web::ReplyValue(batch.at(3), "status"), "clean");
}

// A client that sends one path and waits before it sends more (or ends
// its body) gets that path's record meanwhile, and again for the next.
TEST_F(BatchScanTest, ARecordGoesOutWithoutWaitingForTheNextPath) {
  StartService();
  platform::Socket socket = platform::Socket::NewTcp();
  socket.Connect("127.0.0.1", service_->port());
  ASSERT_EQ(socket.LastError(), 0);
  std::string reply;
  char buffer[4096];
  // Well under the service's 60 s wait for the next piece of a body.
  const int wait_ms = 20000;
  const auto await = [&](const std::string& text) {
    while (reply.find(text) == std::string::npos) {
      const size_t got = socket.Receive(buffer, sizeof buffer, wait_ms);
      if (got == 0) return false;
      reply.append(buffer, got);
    }
    return true;
  };
  ASSERT_TRUE(socket.Send("POST /asscan-batch HTTP/1.0\r\n\r\n" + install_.clean_ + '\0'));
  EXPECT_TRUE(await("index=0\r\nresult=0\r\nstatus=clean\r\nfilename=" + install_.clean_)) << reply;
  ASSERT_TRUE(socket.Send(install_.detect_ + '\0'));
  EXPECT_TRUE(await("index=1\r\nresult=1\r\n")) << reply;
  socket.ShutdownSend();
  EXPECT_FALSE(await("index=2")) << reply;  // the end: nothing more
  EXPECT_EQ(reply.find("error="), std::string::npos) << reply;
}

// A request the service cannot run as a batch is refused whole, with the
// batch's error record saying what to send instead; "jobs" within its
// range (0: the cores) runs.
TEST_F(BatchScanTest, AWrongMethodOrJobsOutOfRangeIsRefusedWithAReason) {
  StartService();
  const web::ScanClient client("127.0.0.1", service_->port(), 60000);
  const auto post = [&](const std::string& target) {
    std::string body = install_.clean_ + '\0';
    return client.Post(target, body.size(), [&](char* out, size_t capacity) {
      const size_t n = std::min(capacity, body.size());
      std::copy_n(body.data(), n, out);
      body.erase(0, n);
      return n;
    });
  };
  const web::HttpReply get = client.Get("/asscan-batch");
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(std::find(get.headers.begin(), get.headers.end(), "Allow: POST"), get.headers.end());
  EXPECT_EQ(get.body, "error=GET not allowed: send the paths as the body of a POST\r\n\r\n");
  for (const std::string jobs : {"17", "-1", "x", "99999999999"}) {
    SCOPED_TRACE(jobs);
    const web::HttpReply refused = post("/avscan-batch?jobs=" + jobs);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "error=jobs=" + jobs +
                                " out of range: give 1 to 16 files to scan at once, or leave "
                                "jobs out for the machine's cores\r\n\r\n");
  }
  for (const std::string jobs : {"0", "1", "16"}) {
    SCOPED_TRACE(jobs);
    const web::HttpReply ran = post("/asscan-batch?jobs=" + jobs);
    EXPECT_EQ(ran.status, 200);
    EXPECT_NE(ran.body.find("index=0\r\nresult=0\r\nstatus=clean"), std::string::npos) << ran.body;
  }
}

// The service's threads, from /proc.
int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A client that goes away mid-batch: the service stops the batch, and the
// connection's thread and the batch's threads end, instead of reading the
// rest of a long batch for nobody.
TEST_F(BatchScanTest, AClientThatLeavesMidBatchFreesItsThreads) {
  // Each entry reads a megabyte again (no digest cache): the batch below
  // would take minutes to run to its end.
  const std::string big = install_.dir_.Write("tree/big.bin", std::string(1 << 20, 'b'));
  StartService("digest_cache = 0");
  const web::ScanClient client("127.0.0.1", service_->port(), 60000);
  client.Get("/stats");
  const int baseline = ThreadCount(service_->pid());

  platform::Socket socket = platform::Socket::NewTcp();
  socket.Connect("127.0.0.1", service_->port());
  ASSERT_EQ(socket.LastError(), 0);
  std::string request = "POST /asscan-batch HTTP/1.0\r\n\r\n";
  for (int i = 0; i < 100000; ++i) request += big + '\0';
  // The sender is stopped by the shutdown below; its result does not
  // matter. Its own calls: the Socket object is the receiver's.
  const int fd = socket.fd();
  std::thread sender([&request, fd] {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  std::string reply;
  char buffer[4096];
  while (std::count(reply.begin(), reply.end(), '\n') < 40) {
    const size_t got = socket.Receive(buffer, sizeof buffer, 60000);
    ASSERT_GT(got, 0u) << reply;
    reply.append(buffer, got);
  }
  EXPECT_NE(reply.find("index=0\r\nresult=0\r\nstatus=clean"), std::string::npos) << reply;
  ::shutdown(socket.fd(), SHUT_RDWR);
  sender.join();
  socket.Close();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30 * testing::SanitizerWaitFactor());
  int threads = ThreadCount(service_->pid());
  // The connection thread may stay as an idle one, waiting for the next.
  while (threads > baseline + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    threads = ThreadCount(service_->pid());
  }
  EXPECT_LE(threads, baseline + 1);
  EXPECT_EQ(web::ReplyValue(web::ParseReplyLines(client.Get("/stats").body), "files"), "2");
}

// Batches and single scans at once (the thread checker's run of this test
// sees them share the rules, the caches and the log).
TEST_F(BatchScanTest, BatchesAndSingleScansAtOnce) {
  StartService();
  const std::vector<std::string> paths = {install_.detect_, install_.clean_, install_.listed_,
                                          install_.suspicious_};
  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i) many.insert(many.end(), paths.begin(), paths.end());
  const uint16_t port = service_->port();
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      try {
        const auto batch = Batch(port, c == 0 ? "avscan" : "asscan", many, c);
        if (batch.size() != many.size()) ++wrong;
        for (const auto& [index, lines] : batch) {
          if (web::ReplyValue(lines, "filename") != many[index]) ++wrong;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      const web::ScanClient client("127.0.0.1", port, 60000);
      for (int i = 0; i < 40; ++i) {
        const std::string& path = paths[i % paths.size()];
        const Lines lines =
            web::ParseReplyLines(client.Get(web::ScanClient::FileCommand("asscan", path)).body);
        if (web::ReplyValue(lines, "filename") != path) ++wrong;
      }
    });
  }
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kx
