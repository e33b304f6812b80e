#include "web/http_request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/constants.h"

namespace kx::web {
namespace {

using State = HttpRequestParser::State;

// Feeds `pieces` one after the other, as they might come off a socket.
HttpRequestParser FeedAll(const std::vector<std::string>& pieces) {
  HttpRequestParser parser;
  for (const std::string& piece : pieces) parser.Feed(piece);
  return parser;
}

HttpRequestParser FeedOne(const std::string& text) { return FeedAll({text}); }

void ExpectSameRequest(const HttpRequest& got, const HttpRequest& want) {
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.uri, want.uri);
  EXPECT_EQ(got.protocol, want.protocol);
  EXPECT_EQ(got.headers, want.headers);
  EXPECT_EQ(got.content_length, want.content_length);
  EXPECT_EQ(got.body, want.body);
}

// The whole request fed in two pieces split at every byte, then one byte at
// a time: the outcome never depends on how the bytes arrive.
TEST(HttpRequestParser, SplitAtEveryByteGivesTheSameRequest) {
  const std::string text =
      "POST /asscan?filename=C%3A%5Cx HTTP/1.0\r\n"
      "Host: 127.0.0.1\r\n"
      "X-Odd: a\rb\nc\r\n"
      "content-length: 12\r\n"
      "\r\n"
      "hello\r\nworld";
  const HttpRequestParser whole = FeedOne(text);
  ASSERT_TRUE(whole.complete());
  const HttpRequest& want = whole.request();
  EXPECT_EQ(want.method, "POST");
  EXPECT_EQ(want.uri, "/asscan?filename=C%3A%5Cx");
  EXPECT_EQ(want.protocol, "HTTP/1.0");
  EXPECT_EQ(want.headers,
            (std::vector<std::string>{"Host: 127.0.0.1", "X-Odd: a\rb\nc", "content-length: 12"}));
  EXPECT_EQ(want.content_length, 12);
  EXPECT_EQ(want.body, "hello\r\nworld");
  EXPECT_EQ(whole.lines_received(), 5u);

  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    const HttpRequestParser parser = FeedAll({text.substr(0, split), text.substr(split)});
    ASSERT_TRUE(parser.complete());
    ExpectSameRequest(parser.request(), want);
  }
  HttpRequestParser bytewise;
  for (char c : text) {
    ASSERT_FALSE(bytewise.complete());
    EXPECT_EQ(bytewise.Feed(std::string(1, c)), 1u);
  }
  ASSERT_TRUE(bytewise.complete());
  ExpectSameRequest(bytewise.request(), want);
}

// Stopped at the end of the header, the parser has taken exactly the header
// bytes however they came, and has not applied the body cap; reading the
// body on gives what an unstopped parser gives.
TEST(HttpRequestParser, StopAtBodyStopsExactlyAtTheHeaderEnd) {
  const std::string head = "POST /x HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n";
  const std::string text = head + "body";
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    HttpRequestParser parser;
    parser.StopAtBody();
    size_t used = parser.Feed(text.substr(0, split));
    if (!parser.header_done()) used += parser.Feed(text.substr(split));
    ASSERT_TRUE(parser.header_done());
    EXPECT_EQ(used, head.size());
    EXPECT_EQ(parser.request().content_length, 99999999);
    EXPECT_TRUE(parser.request().content_length_given);
    parser.ReadBody();
    EXPECT_TRUE(parser.rejected());  // over the cap once buffered
  }
  HttpRequestParser parser;
  parser.StopAtBody();
  const std::string small = "POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nok";
  const size_t used = parser.Feed(small);
  parser.ReadBody();
  parser.Feed(std::string_view(small).substr(used));
  ASSERT_TRUE(parser.complete());
  EXPECT_EQ(parser.request().body, "ok");
  EXPECT_FALSE(FeedOne("GET /x HTTP/1.0\r\n\r\n").request().content_length_given);
}

TEST(HttpRequestParser, RequestLines) {
  const struct {
    std::string line;
    const char* method;
    const char* uri;
    const char* protocol;
  } cases[] = {
      {"GET /log HTTP/1.0", "GET", "/log", "HTTP/1.0"},
      {"GET   /log   HTTP/1.1", "GET", "/log", "HTTP/1.1"},
      {"GET /log HTTP/1.0  ", "GET", "/log", "HTTP/1.0"},
      {"GET /log\t HTTP/1.0", "GET", "/log", "HTTP/1.0"},  // the URI loses the tab
      {"GET /log HTTP/1.0 trailing words", "GET", "/log", "HTTP/1.0"},
      {"PUT /LOG HTTP/1.0", "PUT", "/LOG", "HTTP/1.0"},
      {"GET /log\t", "GET", "/log", ""},
      {"get /x", "get", "/x", ""},
      // Only CR LF ends a line: a lone LF or CR stays inside it.
      {"GET /log\nHTTP/1.0", "GET", "/log\nHTTP/1.0", ""},
      {"GET /a\rb HTTP/1.0", "GET", "/a\rb", "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string tail = *c.protocol ? "\r\n\r\n" : "\r\n";
    const HttpRequestParser parser = FeedOne(c.line + tail);
    ASSERT_TRUE(parser.complete());
    EXPECT_EQ(parser.request().method, c.method);
    EXPECT_EQ(parser.request().uri, c.uri);
    EXPECT_EQ(parser.request().protocol, c.protocol);
  }
}

TEST(HttpRequestParser, WithoutProtocolTheRequestLineIsTheWholeRequest) {
  HttpRequestParser parser;
  const std::string text = "GET /log\r\nHost: x\r\n\r\n";
  EXPECT_EQ(parser.Feed(text), std::string("GET /log\r\n").size());
  ASSERT_TRUE(parser.complete());
  EXPECT_TRUE(parser.request().headers.empty());
  EXPECT_EQ(parser.request().content_length, -1);
}

TEST(HttpRequestParser, MalformedRequestLinesAreRejected) {
  for (const char* line : {"", "   ", "GET", "GET   ", " GET /log HTTP/1.0", "GET /log FTP/1.0",
                           "GET /log http/1.0", "GET /log HTTP"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(FeedOne(std::string(line) + "\r\n\r\n").rejected());
  }
}

TEST(HttpRequestParser, ContentLengthHeader) {
  const struct {
    const char* header;
    int64_t length;
  } cases[] = {
      {"Content-Length: 3", 3},   {"content-length: 3", 3},
      {"CONTENT-LENGTH: 3", 3},   {"Content-Length:  3", 3},
      {"Content-Length:3", -1},  // no blank after the colon: no body
      {"Content-Length: 3 ", -1}, {"Content-Length: x", -1},
      {"Content-Length: ", -1},   {"Content-Length: 99999999999999999999", -1},
      {"Content-Length: -3", -3}, {"Content-Length: 0", 0},
      {"Content-Lengthy: 3", -1}, {"X-Content-Length: 3", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    HttpRequestParser parser;
    const std::string head = std::string("POST /x HTTP/1.0\r\n") + c.header + "\r\n\r\n";
    EXPECT_EQ(parser.Feed(head + "abcdef"), head.size() + (c.length > 0 ? c.length : 0));
    ASSERT_TRUE(parser.complete());
    EXPECT_EQ(parser.request().content_length, c.length);
    EXPECT_EQ(parser.request().body, c.length > 0 ? std::string("abc") : "");
  }
}

TEST(HttpRequestParser, LastContentLengthWins) {
  const HttpRequestParser parser =
      FeedOne("POST /x HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nabcdef");
  ASSERT_TRUE(parser.complete());
  EXPECT_EQ(parser.request().body, "ab");
}

TEST(HttpRequestParser, WaitsForTheWholeBody) {
  HttpRequestParser parser;
  parser.Feed("POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\nab");
  EXPECT_EQ(parser.state(), State::kBody);
  parser.Feed("cd");
  ASSERT_TRUE(parser.complete());
  EXPECT_EQ(parser.request().body, "abcd");
}

TEST(HttpRequestParser, LineLengthCap) {
  const std::string longest(kMaxLineLength - std::string("GET /").size(), 'a');
  EXPECT_TRUE(FeedOne("GET /" + longest + "\r\n").complete());
  EXPECT_TRUE(FeedOne("GET /" + longest + "a\r\n").rejected());
  // Refused as soon as the line is too long, before its end arrives.
  EXPECT_TRUE(FeedOne("GET /" + longest + "aa").rejected());

  const std::string header = "X: " + std::string(kMaxLineLength - 3, 'h');
  EXPECT_TRUE(FeedOne("GET / HTTP/1.0\r\n" + header + "\r\n\r\n").complete());
  EXPECT_TRUE(FeedOne("GET / HTTP/1.0\r\n" + header + "h\r\n\r\n").rejected());
}

TEST(HttpRequestParser, HeaderCountCap) {
  std::string head = "GET / HTTP/1.0\r\n";
  for (size_t i = 0; i < kMaxHeaderLines; ++i) head += "X: " + std::to_string(i) + "\r\n";
  EXPECT_TRUE(FeedOne(head + "\r\n").complete());
  EXPECT_TRUE(FeedOne(head + "X: one too many\r\n\r\n").rejected());
}

// Lines within the line and count caps could add up to 6.4 MB a request.
TEST(HttpRequestParser, HeaderLinesBeyondTheByteBudgetAreRejected) {
  // Lines of kMaxHeaderBytes together (without their CR LF), split in two.
  const std::string a = "A: " + std::string(kMaxHeaderBytes / 2 - 3, 'a');
  const std::string b = "B: " + std::string(kMaxHeaderBytes - kMaxHeaderBytes / 2 - 3, 'b');
  EXPECT_TRUE(FeedOne("GET / HTTP/1.0\r\n" + a + "\r\n" + b + "\r\n\r\n").complete());
  EXPECT_TRUE(FeedOne("GET / HTTP/1.0\r\n" + a + "\r\n" + b + "b\r\n\r\n").rejected());
  // Refused as soon as the budget is passed, before the line ends.
  EXPECT_TRUE(FeedOne("GET / HTTP/1.0\r\n" + a + "\r\n" + b + "b").rejected());
  // The request line does not count against it.
  const std::string uri = "/" + std::string(kMaxLineLength - 20, 'u');
  EXPECT_TRUE(FeedOne("GET " + uri + " HTTP/1.0\r\n" + a + "\r\n" + b + "\r\n\r\n").complete());
}

TEST(HttpRequestParser, ContentLengthCap) {
  const std::string at_cap = "Content-Length: " + std::to_string(kMaxContentLength);
  const std::string over = "Content-Length: " + std::to_string(kMaxContentLength + 1);
  HttpRequestParser parser;
  parser.Feed("POST /x HTTP/1.0\r\n" + at_cap + "\r\n\r\n");
  EXPECT_EQ(parser.state(), State::kBody);
  parser.Feed(std::string(kMaxContentLength, 'b'));
  EXPECT_TRUE(parser.complete());
  EXPECT_TRUE(FeedOne("POST /x HTTP/1.0\r\n" + over + "\r\n\r\n").rejected());
}

}  // namespace
}  // namespace kx::web
