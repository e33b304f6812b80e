#include "web/brxWebThreads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"
#include "web/constants.h"
#include "web/local_integrity.h"
#include "web/metrics.h"

namespace kx::web {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Polls `done` until it holds or a generous limit passes (a guard against a
// hanging test, not a measurement).
template <typename Pred>
bool WaitUntil(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds handlers until the test lets them go.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForWaiters(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

class TestDaemon;

// Handler of the test server:
//   /raise  writes a header and some body, then throws "boom";
//   /block  waits at the daemon's gate, then answers as below;
//   others  "X-Handler: yes" and "<method> <uri> <remote> body=<body>", 504.
class TestServer : public TCustomHTTPInstanceThread {
 public:
  TestServer(platform::Socket socket, TestDaemon& daemon);
  ~TestServer() override;

 protected:
  std::string GetIdentity() const override { return kScanServiceIdentity; }
  int HandleRequest(const std::string& method, const std::string& uri,
                    const std::string& remote_address) override;
  BodyMode ChooseBodyMode(const std::string& method, const std::string& uri,
                          int64_t content_length) override;

 private:
  int HandleStream(const std::string& uri);

  TestDaemon& daemon_;
};

class TestDaemon : public TCustomHTTPDaemonThread {
 public:
  using TCustomHTTPDaemonThread::TCustomHTTPDaemonThread;

  Gate gate;
  std::atomic<int> live_connections{0};
  // Streamed bodies: their limit, the handlers reading one, and how the
  // last one ended.
  int64_t stream_limit = 10;
  std::atomic<int> streams_reading{0};
  std::atomic<int> last_stream_end{-1};
  std::atomic<int> floods_ended{0};

 protected:
  int GetDefaultPort() const override { return 0; }
  void CutWorkShort() override { gate.Open(); }
  std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(platform::Socket socket) override {
    return std::make_unique<TestServer>(std::move(socket), *this);
  }
};

TestServer::TestServer(platform::Socket socket, TestDaemon& daemon)
    : TCustomHTTPInstanceThread(std::move(socket), daemon), daemon_(daemon) {
  ++daemon_.live_connections;
}

TestServer::~TestServer() { --daemon_.live_connections; }

BodyMode TestServer::ChooseBodyMode(const std::string& /*method*/, const std::string& uri,
                                    int64_t /*content_length*/) {
  return uri.starts_with("/stream") ? BodyMode::Streamed(daemon_.stream_limit)
                                    : BodyMode::Buffered();
}

// Streamed bodies:
//   /stream/echo   starts the reply at once and sends each piece back as it
//                  comes, then "|<how the body ended>";
//   /stream/flood  sends 64 KiB pieces until the client has gone;
//   /stream...     reads the whole body, then "<how it ended> body=<body>",
//                  status 200 when it ended well, else 400.
int TestServer::HandleStream(const std::string& uri) {
  using Status = RequestBodyReader::Status;
  if (uri == "/stream/flood") {
    if (StartReply(200)) {
      const std::string piece(64 * 1024, 'x');
      while (SendReplyPiece(piece) && !PeerGone()) {
      }
    }
    ++daemon_.floods_ended;
    return 200;
  }
  const bool echo = uri == "/stream/echo";
  if (echo) StartReply(200);
  ++daemon_.streams_reading;
  std::string body;
  RequestBodyReader::Piece piece;
  while ((piece = Body().Next()).status == Status::kData) {
    if (echo) {
      SendReplyPiece(piece.bytes);
    } else {
      body += piece.bytes;
    }
  }
  daemon_.last_stream_end = static_cast<int>(piece.status);
  ReplyBody() = echo ? "|" + std::string(RequestBodyReader::StatusText(piece.status))
                     : std::string(RequestBodyReader::StatusText(piece.status)) + " body=" + body;
  return piece.status == Status::kEnd ? 200 : 400;
}

int TestServer::HandleRequest(const std::string& method, const std::string& uri,
                              const std::string& remote_address) {
  if (uri.starts_with("/stream")) return HandleStream(uri);
  if (uri == "/raise") {
    Headers().push_back("X-Before: 1");
    ReplyBody() = "partial";
    throw Error("boom");
  }
  if (uri == "/block") daemon_.gate.Wait();
  Headers().push_back("X-Handler: yes");
  ReplyBody() = method + " " + uri + " " + remote_address + " body=" + RequestBody();
  return 504;
}

platform::Socket Connect(uint16_t port) {
  platform::Socket socket = platform::Socket::NewTcp();
  socket.Connect("127.0.0.1", port);
  EXPECT_EQ(socket.LastError(), 0) << socket.LastErrorText();
  return socket;
}

// Everything the server sends until it closes. `closed` tells a close
// (ECONNRESET) from a time-out.
std::string ReadToEnd(platform::Socket& socket, bool* closed = nullptr) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const size_t n = socket.Receive(buffer, sizeof buffer, 10000);
    if (n == 0) break;
    out.append(buffer, n);
  }
  if (closed) *closed = socket.LastError() == ECONNRESET;
  return out;
}

std::string Exchange(uint16_t port, std::string_view request, bool* closed = nullptr) {
  platform::Socket socket = Connect(port);
  socket.Send(request);
  return ReadToEnd(socket, closed);
}

struct Reply {
  std::string status_line;
  std::vector<std::string> headers;
  std::string body;
};

Reply ParseReply(const std::string& raw) {
  Reply reply;
  const size_t status_end = raw.find("\r\n");
  reply.status_line = raw.substr(0, status_end);
  const size_t head_end = raw.find("\r\n\r\n");
  if (status_end == std::string::npos || head_end == std::string::npos) return reply;
  size_t pos = status_end + 2;
  while (pos < head_end + 2) {
    const size_t end = raw.find("\r\n", pos);
    reply.headers.push_back(raw.substr(pos, end - pos));
    pos = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// The value of the header line `name: value`, empty when absent.
std::string HeaderValue(const Reply& reply, const std::string& name) {
  for (const std::string& line : reply.headers) {
    if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
  }
  return {};
}

class WebThreadsTest : public ::testing::Test {
 protected:
  WebThreadsTest() {
    options_.bind_address = "127.0.0.1";
    options_.port = 0;
    options_.log_file = dir_.path() + "/KXUpdate.log";
  }

  // A started daemon listening on a free port, in port_.
  ServerPtr<TestDaemon> StartDaemon() {
    auto daemon = StartServer(std::make_unique<TestDaemon>(options_));
    port_ = daemon->WaitForListening();
    EXPECT_NE(port_, 0);
    return daemon;
  }

  testing::TempDir dir_;
  ServerOptions options_;
  uint16_t port_ = 0;
};

TEST_F(WebThreadsTest, LogPageWithHeadersInOrder) {
  auto daemon = StartDaemon();
  daemon->AddLogLine("first");
  daemon->AddLogLine("second");

  const Reply reply = ParseReply(Exchange(port_, "GET /log HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200");
  const std::string body = daemon->LogText();
  EXPECT_THAT(
      reply.headers,
      ElementsAre("Content-type: text/plain", "Content-length: " + std::to_string(body.size()),
                  "Connection: close", StartsWith("Date: "), "Server: Vornak QMK 2.0"));
  EXPECT_EQ(reply.body, body);
  EXPECT_THAT(reply.body,
              MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] "
                           "first\r\n\\[[-0-9: ]+\\] second\r\n"));
}

TEST_F(WebThreadsTest, DateHeaderParsesBackToNow) {
  auto daemon = StartDaemon();
  const Reply reply = ParseReply(Exchange(port_, "GET /log HTTP/1.0\r\n\r\n"));
  const std::string date = HeaderValue(reply, "Date");
  // Day of the month without a leading zero, English names, zone as +hhmm.
  EXPECT_THAT(date, MatchesRegex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]? "
                                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}"));
  std::tm parsed{};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S %z", &parsed);
  ASSERT_NE(end, nullptr) << date;
  EXPECT_EQ(*end, '\0');
  const std::time_t when = ::timegm(&parsed) - parsed.tm_gmtoff;
  EXPECT_LT(std::abs(std::difftime(when, std::time(nullptr))), 60.0) << date;
}

TEST(FormatHttpDate, Rfc822Form) {
  std::tm t{};
  t.tm_year = 2009 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_wday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  const struct {
    long gmtoff;
    const char* text;
  } cases[] = {
      {3600, "Tue, 3 Feb 2009 09:05:07 +0100"},
      {0, "Tue, 3 Feb 2009 09:05:07 +0000"},
      {-16200, "Tue, 3 Feb 2009 09:05:07 -0430"},
      {20700, "Tue, 3 Feb 2009 09:05:07 +0545"},
  };
  for (const auto& c : cases) {
    t.tm_gmtoff = c.gmtoff;
    EXPECT_EQ(FormatHttpDate(t), c.text);
  }
  EXPECT_EQ(FormatLogTimestamp(t), "2009-02-03 09:05:07");
}

TEST_F(WebThreadsTest, RequestWithoutProtocolGetsStatusLineAndBodyOnly) {
  auto daemon = StartDaemon();
  daemon->AddLogLine("x");
  EXPECT_EQ(Exchange(port_, "GET /log\r\n"), "HTTP/1.0 200\r\n" + daemon->LogText());
  // Built-in paths ignore the method.
  EXPECT_EQ(Exchange(port_, "POST /log\r\n"), "HTTP/1.0 200\r\n" + daemon->LogText());
}

TEST_F(WebThreadsTest, RequestsReachTheHandler) {
  auto daemon = StartDaemon();
  const struct {
    std::string request;
    std::string body;
  } cases[] = {
      {"GET /LOG HTTP/1.0\r\n\r\n", "GET /LOG 127.0.0.1 body="},
      {"GET   /x\t   HTTP/1.0\r\n\r\n", "GET /x 127.0.0.1 body="},
      {"PUT /x HTTP/1.0\r\ncontent-length: 3\r\n\r\nabc", "PUT /x 127.0.0.1 body=abc"},
      // No blank after the colon: the body stays unread.
      {"POST /x HTTP/1.0\r\nContent-Length:3\r\n\r\nabc", "POST /x 127.0.0.1 body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply reply = ParseReply(Exchange(port_, c.request));
    EXPECT_EQ(reply.status_line, "HTTP/1.0 504");
    ASSERT_EQ(reply.headers.size(), 5u);
    EXPECT_EQ(reply.headers[0], "X-Handler: yes");  // the handler's lines come first
    EXPECT_EQ(reply.headers[1], "Content-length: " + std::to_string(c.body.size()));
    EXPECT_EQ(reply.body, c.body);
  }
  // A lone LF does not end the request line: it stays in the URI.
  EXPECT_EQ(Exchange(port_, "GET /log\nHTTP/1.0\r\n\r\n"),
            "HTTP/1.0 504\r\nGET /log\nHTTP/1.0 127.0.0.1 body=");
}

TEST_F(WebThreadsTest, RequestTricklingInByteByByte) {
  auto daemon = StartDaemon();
  platform::Socket socket = Connect(port_);
  for (char c : std::string("POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nok")) {
    ASSERT_TRUE(socket.Send(std::string(1, c)));
  }
  EXPECT_EQ(ParseReply(ReadToEnd(socket)).body, "POST /x 127.0.0.1 body=ok");
}

TEST_F(WebThreadsTest, MalformedOrOversizedRequestsAreClosedWithoutReply) {
  options_.max_connections = 4;
  auto daemon = StartDaemon();
  std::string many_headers = "GET /x HTTP/1.0\r\n";
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many_headers += "X: y\r\n";
  const std::string cases[] = {
      "\r\n",
      "GET\r\n",
      "GET /log FTP/1.0\r\n\r\n",
      " GET /log HTTP/1.0\r\n\r\n",
      "GET /" + std::string(kMaxLineLength, 'a') + "\r\n",
      many_headers + "\r\n",
      "POST /x HTTP/1.0\r\nContent-Length: " + std::to_string(kMaxContentLength + 1) + "\r\n\r\n",
      // Each line within its cap, together over the header budget.
      "GET /x HTTP/1.0\r\nA: " + std::string(kMaxHeaderBytes / 2, 'a') +
          "\r\nB: " + std::string(kMaxHeaderBytes / 2, 'b') + "\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    bool closed = false;
    EXPECT_EQ(Exchange(port_, request, &closed), "");
    EXPECT_TRUE(closed);
  }
}

// Each line (and each piece of a body) used to restart a two-minute wait, so
// a client sending a little now and then held its connection for hours.
TEST_F(WebThreadsTest, RequestDrippingInPastTheDeadlineIsClosedWithoutReply) {
  options_.request_deadline_ms = 300;
  auto daemon = StartDaemon();
  const struct {
    const char* head;
    const char* drip;
  } cases[] = {
      {"GET /x HTTP/1.0\r\n", "X-Drip: 1\r\n"},
      {"POST /x HTTP/1.0\r\nContent-Length: 1000\r\n\r\n", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    platform::Socket socket = Connect(port_);
    socket.Send(c.head);
    // Fewer pieces than the header line cap, over far longer than the
    // deadline; the server closes the connection on the way.
    int sent = 0;
    for (; sent < 90 && !socket.CanRead(50); ++sent) socket.Send(c.drip);
    EXPECT_LT(sent, 90);
    bool closed = false;
    EXPECT_EQ(ReadToEnd(socket, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(WaitUntil([&] { return daemon->live_connections == 0; }));
  EXPECT_EQ(daemon->LogLines(), std::vector<std::string>());  // nothing reached the handler
}

// Connections that sent nothing held every place, and each new client was
// closed at once.
TEST_F(WebThreadsTest, IdleConnectionsHoldingEveryPlaceLockedFreshClientsOut) {
  options_.max_connections = 3;
  auto daemon = StartDaemon();
  // One silent, one stopped mid-line, one mid-headers; in this order.
  std::vector<platform::Socket> idle;
  for (const char* start : {"", "GET /lo", "GET /log HTTP/1.0\r\nX: 1\r\n"}) {
    idle.push_back(Connect(port_));
    idle.back().Send(start);
    const int count = static_cast<int>(idle.size());
    ASSERT_TRUE(WaitUntil([&] { return daemon->live_connections == count; }));
  }

  // The fresh client is served; the connection that waited longest for its
  // request made room and was closed without reply.
  EXPECT_EQ(ParseReply(Exchange(port_, "GET /fresh HTTP/1.0\r\n\r\n")).body,
            "GET /fresh 127.0.0.1 body=");
  bool closed = false;
  EXPECT_EQ(ReadToEnd(idle[0], &closed), "");
  EXPECT_TRUE(closed);
  // The others kept their places and are answered once their requests end.
  idle[1].Send("g\r\n");
  idle[2].Send("\r\n");
  EXPECT_EQ(ReadToEnd(idle[1]), "HTTP/1.0 200\r\n" + daemon->LogText());
  EXPECT_EQ(ParseReply(ReadToEnd(idle[2])).status_line, "HTTP/1.0 200");
}

TEST_F(WebThreadsTest, ClientGivingUpMidRequestGetsNoReply) {
  auto daemon = StartDaemon();
  {
    platform::Socket socket = Connect(port_);
    socket.Send("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
  }
  ASSERT_TRUE(WaitUntil([&] { return daemon->live_connections == 0; }));
  // Nothing reached the handler, and the server goes on serving.
  EXPECT_EQ(ParseReply(Exchange(port_, "GET /log HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 200");
}

// Each case sent whole, and with the header apart from the body (so that
// the body comes both with the header and from later reads); `half_close`
// ends the client's sending side after the bytes.
TEST_F(WebThreadsTest, StreamedBodyEndsAtItsLengthOrTheClientsEndWithinItsLimit) {
  auto daemon = StartDaemon();  // limit 10
  const struct {
    std::string head;
    std::string body;
    bool half_close;
    std::string reply;  // status line and body
  } cases[] = {
      {"Content-Length: 10", "0123456789", false, "200 end of request body body=0123456789"},
      {"Content-Length: 0", "", false, "200 end of request body body="},
      // Refused before the body is sent: the client needs to send none.
      {"Content-Length: 11", "", false, "400 request body over the limit body="},
      {"Content-Length: 99999999999999", "", false, "400 request body over the limit body="},
      // Bytes beyond the length are not body.
      {"Content-Length: 3", "abcdef", false, "200 end of request body body=abc"},
      {"Content-Length: 5", "abc", true, "400 request body cut short body=abc"},
      {"Content-Length: x", "abc", false, "400 malformed Content-Length body="},
      // Chunk sizes are not body bytes: refused rather than taken as such.
      {"Transfer-Encoding: chunked", "3\r\nabc\r\n0\r\n\r\n", true,
       "400 Transfer-Encoding not supported: send Content-Length, or end the body by closing "
       "the sending side body="},
      {"transfer-encoding:  Identity ", "abc", true, "200 end of request body body=abc"},
      // No length: the body ends with the client's sending side.
      {"X: 1", "0123456789", true, "200 end of request body body=0123456789"},
      {"X: 1", "", true, "200 end of request body body="},
      // Sent past the limit: the bytes within it are handed out first.
      {"X: 1", "0123456789AB", true, "400 request body over the limit body=0123456789"},
  };
  for (const auto& c : cases) {
    for (bool apart : {false, true}) {
      SCOPED_TRACE(c.head + " " + c.body + (apart ? " apart" : " whole"));
      platform::Socket socket = Connect(port_);
      const std::string head = "POST /stream HTTP/1.0\r\n" + c.head + "\r\n\r\n";
      if (apart) {
        socket.Send(head);
        socket.CanRead(20);  // time for the server to take the header alone
        socket.Send(c.body);
      } else {
        socket.Send(head + c.body);
      }
      if (c.half_close) socket.ShutdownSend();
      const Reply reply = ParseReply(ReadToEnd(socket));
      EXPECT_EQ(reply.status_line.substr(9) + " " + reply.body, c.reply);
    }
  }
  // A request line without protocol has no body.
  EXPECT_EQ(Exchange(port_, "POST /stream\r\n"), "HTTP/1.0 200\r\nend of request body body=");
}

// The batch form: each piece of the reply goes out while the body still
// arrives, with no Content-length (the close ends the reply).
TEST_F(WebThreadsTest, StreamedReplyGoesOutWhileTheBodyStillArrives) {
  auto daemon = StartDaemon();
  platform::Socket socket = Connect(port_);
  socket.Send("POST /stream/echo HTTP/1.0\r\nContent-Length: 10\r\n\r\nhello");
  std::string got;
  char buffer[4096];
  while (got.find("hello") == std::string::npos) {
    const size_t n = socket.Receive(buffer, sizeof buffer, 10000);
    ASSERT_NE(n, 0u) << got;
    got.append(buffer, n);
  }
  socket.Send("world");
  got += ReadToEnd(socket);
  const Reply reply = ParseReply(got);
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200");
  EXPECT_EQ(HeaderValue(reply, "Content-length"), "");
  EXPECT_EQ(HeaderValue(reply, "Connection"), "close");
  EXPECT_EQ(reply.body, "helloworld|end of request body");
}

// A streamed body may take longer than the request deadline; what bounds it
// is the wait for each piece.
TEST_F(WebThreadsTest, StreamedBodyIsBoundByItsWaitForEachPieceNotTheRequestDeadline) {
  options_.request_deadline_ms = 300;
  options_.body_wait_ms = 300;
  options_.body_min_bytes = 2;
  auto daemon = StartDaemon();
  daemon->stream_limit = 1000;
  platform::Socket socket = Connect(port_);
  socket.Send("POST /stream HTTP/1.0\r\nContent-Length: 20\r\n\r\n");
  for (int i = 0; i < 6; ++i) {  // over twice the deadline
    std::this_thread::sleep_for(100ms);
    socket.Send("ab");
  }
  // Then the client stalls.
  const Reply reply = ParseReply(ReadToEnd(socket));
  EXPECT_EQ(reply.status_line, "HTTP/1.0 400");
  EXPECT_EQ(reply.body, "request body stalled body=abababababab");
}

// A byte now and then renewed every wait for the next piece, so a dripped
// body held its connection for ever; its least rate ends it, with and
// without a length.
TEST_F(WebThreadsTest, DrippedStreamedBodyHeldItsConnectionForEver) {
  options_.body_wait_ms = 400;
  options_.body_min_bytes = 64;
  auto daemon = StartDaemon();
  daemon->stream_limit = 1000;
  for (const char* head : {"Content-Length: 500\r\n", ""}) {
    SCOPED_TRACE(head);
    platform::Socket socket = Connect(port_);
    socket.Send(std::string("POST /stream HTTP/1.0\r\n") + head + "\r\n");
    const auto started = std::chrono::steady_clock::now();
    std::string got;
    // One byte every 100 ms, far within each wait, for at most 5 s.
    for (int i = 0; i < 50 && got.empty(); ++i) {
      socket.Send("x");
      char buffer[4096];
      const size_t n = socket.Receive(buffer, sizeof buffer, 100);
      got.append(buffer, n);
    }
    got += ReadToEnd(socket);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const Reply reply = ParseReply(got);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 400");
    EXPECT_THAT(reply.body, StartsWith("request body stalled body=x"));
  }
}

// Connections reading streamed bodies were never closed to make room, so
// dripped bodies in every place locked fresh clients out. The one whose
// last piece came longest ago gives way; a lively one keeps its place.
TEST_F(WebThreadsTest, DrippedStreamedBodiesInEveryPlaceLockedFreshClientsOut) {
  options_.max_connections = 2;
  auto daemon = StartDaemon();
  daemon->stream_limit = 1000;
  platform::Socket dripping = Connect(port_);
  dripping.Send("POST /stream HTTP/1.0\r\n\r\nx");
  ASSERT_TRUE(WaitUntil([&] { return daemon->streams_reading == 1; }));
  platform::Socket lively = Connect(port_);
  lively.Send("POST /stream HTTP/1.0\r\n\r\nx");
  ASSERT_TRUE(WaitUntil([&] { return daemon->streams_reading == 2; }));
  std::this_thread::sleep_for(20ms);
  lively.Send("y");
  std::this_thread::sleep_for(20ms);

  EXPECT_EQ(ParseReply(Exchange(port_, "GET /fresh HTTP/1.0\r\n\r\n")).body,
            "GET /fresh 127.0.0.1 body=");
  bool closed = false;
  EXPECT_EQ(ReadToEnd(dripping, &closed), "");
  EXPECT_TRUE(closed);
  lively.Send("z");
  lively.ShutdownSend();
  EXPECT_EQ(ParseReply(ReadToEnd(lively)).body, "end of request body body=xyz");
}

// The connections counted closed with a reply their client did not take.
uint64_t ReplyNotTakenCount() {
  const std::string text = metrics::Render({});
  const std::string sample = R"(kxfssvc_connections_closed_total{reason="reply_not_taken"} )";
  const size_t at = text.find(sample);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + sample.size()));
}

// A client that took its reply a little at a time renewed each wait of the
// send, and one that took none left the system holding the bytes after the
// close: the whole send has one time-out, and the connection is reset.
TEST_F(WebThreadsTest, ClientReadingItsReplySlowlyHeldItsConnection) {
  options_.socket_timeout_ms = 300;
  auto daemon = StartDaemon();
  const std::string line(3000, 'l');
  for (int i = 0; i < 300; ++i) daemon->AddLogLine(line);  // a page of about 900 KB
  const size_t page = daemon->LogText().size();
  platform::Socket socket = platform::Socket::NewTcp();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  socket.Connect("127.0.0.1", port_);
  ASSERT_EQ(socket.LastError(), 0);
  const uint64_t not_taken = ReplyNotTakenCount();
  socket.Send("GET /log HTTP/1.0\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  size_t got = 0;
  char buffer[4096];
  for (;;) {
    std::this_thread::sleep_for(50ms);  // about 80 KB/s: 11 s for the page
    const size_t n = socket.Receive(buffer, sizeof buffer, 2000);
    if (n == 0) break;
    got += n;
  }
  EXPECT_LT(got, page);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(WaitUntil([&] { return daemon->live_connections == 0; }));
  EXPECT_EQ(ReplyNotTakenCount(), not_taken + 1);
}

// Clients that never took their replies held every place until the send
// gave up; the one that has waited longest gives way to a fresh client.
TEST_F(WebThreadsTest, ClientsNeverReadingTheirRepliesLockedFreshClientsOut) {
  options_.max_connections = 1;
  auto daemon = StartDaemon();
  for (int i = 0; i < 300; ++i) daemon->AddLogLine(std::string(3000, 'l'));
  platform::Socket idle = platform::Socket::NewTcp();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(idle.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  idle.Connect("127.0.0.1", port_);
  idle.Send("GET /log HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon->live_connections == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kHandOverGraceMs + 50));
  EXPECT_EQ(ParseReply(Exchange(port_, "GET /fresh HTTP/1.0\r\n\r\n")).body,
            "GET /fresh 127.0.0.1 body=");
}

// The refusal reaches a client that goes on sending the body it announced,
// and the server goes on serving.
TEST_F(WebThreadsTest, RefusedStreamedBodyReplyReachesAClientStillSending) {
  auto daemon = StartDaemon();
  platform::Socket socket = Connect(port_);
  socket.Send("POST /stream HTTP/1.0\r\nContent-Length: 67108864\r\n\r\n");
  // The sender uses the descriptor alone: a Socket object belongs to one
  // thread at a time, and the reader below has this one.
  std::thread sender([fd = socket.fd()] {
    const std::string piece(64 * 1024, 'b');
    for (int i = 0; i < 1024; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) break;  // the reply (or the close) is there
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  const Reply reply = ParseReply(ReadToEnd(socket));
  sender.join();
  EXPECT_EQ(reply.status_line, "HTTP/1.0 400");
  EXPECT_EQ(reply.body, "request body over the limit body=");
  EXPECT_EQ(ParseReply(Exchange(port_, "GET /x HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 504");
}

TEST_F(WebThreadsTest, LongStreamedReplyEndsWhenTheClientGoes) {
  auto daemon = StartDaemon();
  {
    platform::Socket socket = Connect(port_);
    socket.Send("GET /stream/flood HTTP/1.0\r\n\r\n");
    char buffer[4096];
    ASSERT_NE(socket.Receive(buffer, sizeof buffer, 10000), 0u);
  }
  EXPECT_TRUE(WaitUntil([&] { return daemon->floods_ended == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return daemon->live_connections == 0; }));
}

// A body without length ends at the end of the stream, which the server's
// own shutdown also causes: that must not pass for a whole body.
TEST_F(WebThreadsTest, ShutdownCutsAStreamedBodyShort) {
  auto daemon = StartDaemon();
  platform::Socket socket = Connect(port_);
  socket.Send("POST /stream HTTP/1.0\r\n\r\nabc");
  ASSERT_TRUE(WaitUntil([&] { return daemon->streams_reading == 1; }));
  daemon->Shutdown();
  EXPECT_EQ(daemon->last_stream_end, static_cast<int>(RequestBodyReader::Status::kCut));
}

TEST_F(WebThreadsTest, ManyStreamedBodiesAtOnce) {
  auto daemon = StartDaemon();
  daemon->stream_limit = 1 << 20;
  constexpr int kClients = 8;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::string body(200 * 1024 + i, static_cast<char>('a' + i));
      platform::Socket socket = Connect(port_);
      socket.Send("POST /stream HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n");
      for (size_t at = 0; at < body.size(); at += 50000) socket.Send(body.substr(at, 50000));
      replies[i] = ParseReply(ReadToEnd(socket)).body;
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[i], "end of request body body=" +
                              std::string(200 * 1024 + i, static_cast<char>('a' + i)));
  }
}

TEST_F(WebThreadsTest, RaisingHandlerGives500AndALogLine) {
  auto daemon = StartDaemon();
  const Reply reply = ParseReply(Exchange(port_, "GET /raise HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(reply.status_line, "HTTP/1.0 500");
  EXPECT_EQ(reply.headers.front(), "X-Before: 1");  // written before the error, still sent
  EXPECT_EQ(reply.body, "partial");

  const std::string log = Exchange(port_, "GET /log\r\n");
  EXPECT_THAT(log, MatchesRegex("HTTP/1.0 200\r\n\\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                "[0-9]{2}:[0-9]{2}:[0-9]{2}\\] Processing request /raise "
                                "failed \\(reason: boom\\)\r\n"));
}

TEST_F(WebThreadsTest, IntegrityLocalAnswersTheDigestOfTheIdentity) {
  auto daemon = StartDaemon();
  InitializeMachineIdentity([] { return std::string("12345-OEM-8992662-00400"); });
  const Reply reply = ParseReply(Exchange(port_, "GET /integrity-local HTTP/1.0\r\n\r\n"));
  InitializeMachineIdentity(StubMachineValueReader);
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200");
  EXPECT_EQ(reply.headers.front(), "Content-type: text/plain");
  EXPECT_EQ(reply.body, "0f078c47dd01afe6b4ef9e848bfd6ebc4cd9496e");
  EXPECT_EQ(Exchange(port_, "GET /integrity-local\r\n"),
            "HTTP/1.0 200\r\nda39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(WebThreadsTest, ListenerLogsItsPort) {
  auto daemon = StartDaemon();
  const std::string log = dir_.Read("KXUpdate.log");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(log, m,
                       std::regex("9 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "127\\.0\\.0\\.1  Listening on port ([0-9]+)\\.\\.\\.\r\n")))
      << log;
  EXPECT_EQ(m[1], std::to_string(port_));
  EXPECT_EQ(daemon->Port(), std::to_string(port_));
}

TEST_F(WebThreadsTest, PortInUseIsLoggedAndEndsOnlyTheListener) {
  auto first = StartDaemon();
  ServerOptions second_options = options_;
  second_options.port = port_;
  second_options.log_file = dir_.path() + "/second.log";
  auto second = StartServer(std::make_unique<TestDaemon>(second_options));
  EXPECT_EQ(second->WaitForListening(), 0);
  EXPECT_TRUE(WaitUntil([&] { return second->HasEnded(); }));

  const std::string p = std::to_string(port_);
  EXPECT_THAT(
      dir_.Read("second.log"),
      MatchesRegex("e [-0-9]+ [:0-9]+ 127\\.0\\.0\\.1  Error binding to interface: Port "
                   "already in use!\r\n9 [-0-9]+ [:0-9]+ 127\\.0\\.0\\.1  Listening on port " +
                   p + "\\.\\.\\.\r\n"));
  // The process and the first listener carry on.
  EXPECT_EQ(ParseReply(Exchange(port_, "GET /log HTTP/1.0\r\n\r\n")).status_line, "HTTP/1.0 200");
}

TEST_F(WebThreadsTest, OtherBindErrorsEndTheProcess) {
  // 192.0.2.1 (TEST-NET-1) is no address of this host, so binding it fails
  // with an error other than a taken port, unless the host allows binding
  // foreign addresses.
  if (std::ifstream("/proc/sys/net/ipv4/ip_nonlocal_bind").get() == '1') {
    GTEST_SKIP() << "this host lets sockets bind addresses it does not have";
  }
  options_.bind_address = "192.0.2.1";
  EXPECT_EXIT(
      {
        auto daemon = StartServer(std::make_unique<TestDaemon>(options_));
        daemon->WaitForListening();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(dir_.Read("KXUpdate.log"),
              MatchesRegex("e [-0-9]+ [:0-9]+ 192\\.0\\.2\\.1  Error binding to interface: "
                           "Cannot assign requested address!\r\n"));
}

// A listener whose loop throws used to take the process down through
// std::terminate without a word; it now says why and exits with code 1.
TEST_F(WebThreadsTest, ExceptionEscapingTheListenerIsLoggedAndEndsTheProcess) {
  class ThrowingDaemon : public TestDaemon {
   public:
    using TestDaemon::TestDaemon;

   protected:
    void Idle() override { throw Error("idle went wrong"); }
  };
  EXPECT_EXIT(
      {
        auto daemon = StartServer(std::make_unique<ThrowingDaemon>(options_));
        daemon->WaitForListening();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "Listener failed: idle went wrong; the service ends");
  EXPECT_THAT(dir_.Read("KXUpdate.log"),
              ::testing::HasSubstr("Listener failed: idle went wrong; the service ends"));
}

TEST_F(WebThreadsTest, StopEndsTheListenerThread) {
  auto daemon = StartDaemon();
  daemon->Stop();
  EXPECT_TRUE(WaitUntil([&] { return daemon->HasEnded(); }));
}

TEST_F(WebThreadsTest, ShutdownWakesConnectionsBlockedReading) {
  auto daemon = StartDaemon();
  platform::Socket idle = Connect(port_);
  idle.Send("GET /log");  // no line end: the server waits for more
  ASSERT_TRUE(WaitUntil([&] { return daemon->live_connections == 1; }));

  auto shutdown = std::async(std::launch::async, [&] { daemon->Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(daemon->live_connections, 0);
  EXPECT_TRUE(daemon->HasEnded());
  bool closed = false;
  EXPECT_EQ(ReadToEnd(idle, &closed), "");
  EXPECT_TRUE(closed);
  platform::Socket late = platform::Socket::NewTcp();
  late.Connect("127.0.0.1", port_);
  EXPECT_EQ(late.LastError(), ECONNREFUSED);  // the port is closed
}

TEST_F(WebThreadsTest, ShutdownWaitsForRunningHandlers) {
  auto daemon = StartDaemon();
  platform::Socket client = Connect(port_);
  client.Send("GET /block HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(daemon->gate.WaitForWaiters(1));

  auto shutdown = std::async(std::launch::async, [&] { daemon->Shutdown(); });
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(daemon->live_connections, 1);
  daemon->gate.Open();
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  // Every connection object is gone once Shutdown returns.
  EXPECT_EQ(daemon->live_connections, 0);
}

// The owner of a started server ends it before any destructor runs: the
// subclass's CutWorkShort releases the handler blocked on the subclass's own
// gate, and the handler's connection object (which counts itself out in the
// subclass) is gone before the subclass is. TestDaemon has no destructor of
// its own; under ASan a subclass freed under a running handler shows.
TEST_F(WebThreadsTest, DroppingTheServerEndsHandlersBeforeTheSubclassGoes) {
  auto daemon = StartDaemon();
  platform::Socket client = Connect(port_);
  client.Send("GET /block HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(daemon->gate.WaitForWaiters(1));

  auto dropped = std::async(std::launch::async, [&] { daemon.reset(); });
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  // The released handler races the shutdown of its socket: the client gets
  // the whole reply or none, and the connection ends either way.
  const std::string reply = ReadToEnd(client);
  EXPECT_TRUE(reply.empty() || ParseReply(reply).body == "GET /block 127.0.0.1 body=") << reply;
}

TEST_F(WebThreadsTest, PauseHoldsNewConnectionsUntilResumeWhileRunningOnesFinish) {
  auto daemon = StartDaemon();
  platform::Socket running = Connect(port_);
  running.Send("GET /block HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(daemon->gate.WaitForWaiters(1));

  daemon->PauseAccepting();
  ASSERT_TRUE(WaitUntil([&] { return daemon->IsParked(); }));
  platform::Socket waiting = Connect(port_);  // the backlog takes it
  waiting.Send("GET /log\r\n");
  EXPECT_FALSE(waiting.CanRead(300));

  daemon->gate.Open();
  EXPECT_EQ(ParseReply(ReadToEnd(running)).body, "GET /block 127.0.0.1 body=");
  EXPECT_FALSE(waiting.CanRead(100));
  EXPECT_TRUE(daemon->IsParked());

  daemon->ResumeAccepting();
  EXPECT_EQ(ReadToEnd(waiting), "HTTP/1.0 200\r\n" + daemon->LogText());
  EXPECT_FALSE(daemon->IsParked());
}

TEST_F(WebThreadsTest, EveryConnectionGetsAThreadOfItsOwnWhenThreadsAreReused) {
  auto daemon = StartDaemon();
  // Served one after the other: the threads that served them stay, idle.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Exchange(port_, "GET /log\r\n").starts_with("HTTP/1.0 200"));
  }
  // A burst of held connections needs more threads than are idle; each is
  // served at once all the same, and one more still gets through.
  constexpr int kHeld = 6;
  std::vector<platform::Socket> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(Connect(port_));
    held.back().Send("GET /block HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(daemon->gate.WaitForWaiters(kHeld));
  EXPECT_TRUE(Exchange(port_, "GET /log\r\n").starts_with("HTTP/1.0 200"));
  daemon->gate.Open();
  for (platform::Socket& socket : held) {
    EXPECT_EQ(ParseReply(ReadToEnd(socket)).body, "GET /block 127.0.0.1 body=");
  }
  // Shutdown ends the idle threads too (the test would not end otherwise).
  daemon.reset();
}

TEST_F(WebThreadsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  options_.max_connections = 1;
  auto daemon = StartDaemon();
  platform::Socket running = Connect(port_);
  running.Send("GET /block HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(daemon->gate.WaitForWaiters(1));

  bool closed = false;
  EXPECT_EQ(Exchange(port_, "GET /log\r\n", &closed), "");
  EXPECT_TRUE(closed);

  daemon->gate.Open();
  EXPECT_EQ(ParseReply(ReadToEnd(running)).status_line, "HTTP/1.0 504");
  // Once the running thread has ended, a new connection is served again.
  EXPECT_TRUE(
      WaitUntil([&] { return Exchange(port_, "GET /log\r\n").starts_with("HTTP/1.0 200"); }));
}

// Requests quoting 60 KB names once made the page hundreds of megabytes,
// copied whole under the lock the scans log through.
TEST_F(WebThreadsTest, LogPageWithoutAByteCapGrewWithHugeLines) {
  auto daemon = StartDaemon();
  const std::string name(60000, 'n');
  for (int i = 0; i < 300; ++i) daemon->AddLogLine("Infected: " + std::to_string(i) + name);

  const Reply reply = ParseReply(Exchange(port_, "GET /log HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200");
  EXPECT_EQ(HeaderValue(reply, "Content-length"), std::to_string(reply.body.size()));
  EXPECT_LE(reply.body.size(), kMaxLogBytes);
  EXPECT_EQ(reply.body, daemon->LogText());
  // The newest line is there, whole lines only, each within its cap.
  const std::vector<std::string> lines = daemon->LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(),
              MatchesRegex("\\[[-0-9: ]+\\] Infected: 299n+\\.\\.\\. \\[[0-9]+ bytes cut\\]"));
  for (const std::string& line : lines) EXPECT_LE(line.size(), kMaxLogLineBytes);
}

TEST_F(WebThreadsTest, LogLinesKeepTheNewest) {
  TestDaemon daemon(options_);
  for (size_t i = 0; i < kMaxLogLines + 5; ++i) daemon.AddLogLine("line " + std::to_string(i));
  const std::vector<std::string> lines = daemon.LogLines();
  ASSERT_EQ(lines.size(), kMaxLogLines);
  EXPECT_THAT(lines.front(), ::testing::EndsWith("] line 5"));
  EXPECT_THAT(lines.back(), ::testing::EndsWith("] line " + std::to_string(kMaxLogLines + 4)));
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(WebThreadsTest, TimeStampsUseTheLocalTime) {
  ScopedTimeZone tz("CET-1");  // one hour east of UTC, no daylight time
  // 2009-02-03 08:05:07 UTC.
  testing::FakeClock clock(std::chrono::system_clock::from_time_t(1233648307));
  TestDaemon daemon(options_, clock);
  daemon.AddLogLine("x");
  EXPECT_THAT(daemon.LogLines(), ElementsAre("[2009-02-03 09:05:07] x"));
  daemon.Log('e', "127.0.0.1", "/u", "message");
  daemon.Log('9', "127.0.0.1", "", "second");
  EXPECT_EQ(dir_.Read("KXUpdate.log"),
            "e 2009-02-03 09:05:07 127.0.0.1 /u message\r\n"
            "9 2009-02-03 09:05:07 127.0.0.1  second\r\n");
}

TEST_F(WebThreadsTest, LogIntoAMissingFolderWritesNothing) {
  options_.log_file = dir_.path() + "/missing/KXUpdate.log";
  TestDaemon daemon(options_);
  EXPECT_NO_THROW(daemon.Log('e', "127.0.0.1", "", "lost"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/missing"));
}

// The log promises that a write it cannot make loses that line only: the
// daemon goes on, and the next line lands.
TEST_F(WebThreadsTest, LogWriteThatFailsLosesThatLineOnly) {
  auto files = std::make_shared<testing::FakeFileSystem>(platform::NewNativeFileSystem());
  options_.files = files;
  TestDaemon daemon(options_);
  for (const int error : {ENOSPC, EACCES, EIO}) {
    SCOPED_TRACE(error);
    files->FailAppend(options_.log_file, error);
    EXPECT_NO_THROW(daemon.Log('e', "127.0.0.1", "", "lost"));
    files->ClearFaults();
    daemon.Log('e', "127.0.0.1", "", "kept");
  }
  const std::string log = dir_.Read("KXUpdate.log");
  EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  EXPECT_THAT(log, ::testing::MatchesRegex("(e [-0-9]+ [:0-9]+ 127\\.0\\.0\\.1  kept\r\n){3}"));
}

TEST_F(WebThreadsTest, LogFileThatCannotBeWrittenIsToldOncePerKindOfFailure) {
  auto files = std::make_shared<testing::FakeFileSystem>(platform::NewNativeFileSystem());
  options_.files = files;
  std::vector<std::string> told;
  options_.on_log_write_error = [&](std::string_view line) { told.emplace_back(line); };
  TestDaemon daemon(options_);
  files->FailAppend(options_.log_file, ENOSPC);
  for (int i = 0; i < 3; ++i) daemon.Log('e', "127.0.0.1", "", "lost");
  files->FailAppend(options_.log_file, EACCES);
  daemon.Log('e', "127.0.0.1", "", "lost");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_THAT(told[0], ::testing::HasSubstr("KXUpdate.log: No space left on device"));
  EXPECT_THAT(told[1], ::testing::HasSubstr("KXUpdate.log: Permission denied"));
  // Written again, then full again: that is told anew.
  files->ClearFaults();
  daemon.Log('e', "127.0.0.1", "", "kept");
  files->FailAppend(options_.log_file, ENOSPC);
  daemon.Log('e', "127.0.0.1", "", "lost");
  ASSERT_EQ(told.size(), 3u);
  // "/log" carries the same lines.
  const std::vector<std::string> lines = daemon.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::EndsWith(told[i]));
}

}  // namespace
// A wait that is over ends only the waiting: what arrived by then is still
// taken, and a client's end already there is told as the cut it is.
TEST(RequestBodyReaderTest, WaitOverStillTakesWhatArrivedAndTheClientsEnd) {
  using Status = RequestBodyReader::Status;
  for (const bool more_sent : {false, true}) {
    SCOPED_TRACE(more_sent ? "more bytes sent" : "only the header's bytes");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    platform::Socket server(fds[0]);
    platform::Socket client(fds[1]);
    if (more_sent) {
      ASSERT_TRUE(client.Send("de"));
    }
    client.ShutdownSend();
    RequestBodyReader reader(server, 16, 8, true, true, 0, "abc");
    std::string body;
    RequestBodyReader::Piece piece;
    while ((piece = reader.Next()).status == Status::kData) body += piece.bytes;
    EXPECT_EQ(piece.status, Status::kCut);
    EXPECT_EQ(body, more_sent ? "abcde" : "abc");
  }
}

}  // namespace kx::web
