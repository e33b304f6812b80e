// The request side of the server's HTTP/1.0 subset, as a state machine over
// bytes that knows nothing of sockets: the connection feeds it whatever
// arrived, in pieces of any size, until it is complete or rejected.
//
// Framing rules:
// - A line ends only at CR LF; a lone CR or LF is part of the line.
// - Request line: method, URI and an optional protocol, separated by blanks.
//   An empty line, a line without a URI, or a protocol that does not begin
//   with "HTTP/" rejects the request.
// - Without a protocol, the request ends with its request line (no headers,
//   no body). With one, header lines follow up to an empty line.
// - A header line whose upper-cased form begins with "CONTENT-LENGTH:" sets
//   the content length from the text after the line's first blank; a line
//   without a blank, or a value that is not a decimal integer, gives -1. A
//   body of that many bytes follows when the length is 0 or more.
// - Caps (web/constants.h): a line longer than kMaxLineLength, more than
//   kMaxHeaderLines header lines, header lines of more than kMaxHeaderBytes
//   together, or a content length above kMaxContentLength rejects the
//   request, as soon as the bytes that exceed it arrive.
// - With StopAtBody(), the parser stops where the header ends (state
//   kHeaderDone, before any body byte and before the body cap is applied),
//   so that its user can decide how the body is read: ReadBody() then goes
//   on as without the stop, or the user reads the body itself.
//
// A value; not thread-safe: one parser per connection.
#ifndef KX_WEB_HTTP_REQUEST_PARSER_H_
#define KX_WEB_HTTP_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::web {

struct HttpRequest {
  std::string method;
  // Trimmed of leading and trailing blanks and control characters.
  std::string uri;
  // Empty for a request line without a protocol.
  std::string protocol;
  // Header lines as received, without the final empty line.
  std::vector<std::string> headers;
  // -1 when absent or not a valid integer.
  int64_t content_length = -1;
  // Whether a Content-Length line came (valid or not).
  bool content_length_given = false;
  std::string body;
};

class HttpRequestParser {
 public:
  enum class State { kRequestLine, kHeaders, kBody, kComplete, kRejected, kHeaderDone };

  HttpRequestParser() = default;
  HttpRequestParser(const HttpRequestParser&) = default;
  HttpRequestParser& operator=(const HttpRequestParser&) = default;
  HttpRequestParser(HttpRequestParser&&) = default;
  HttpRequestParser& operator=(HttpRequestParser&&) = default;

  // Consumes bytes up to the end of the request or the point of rejection
  // and returns how many it took; bytes after a complete request are left.
  size_t Feed(std::string_view data);

  // Stop at the end of the header (kHeaderDone); call before Feed.
  void StopAtBody() { stop_at_body_ = true; }
  // REQUIRES: header_done(). Goes on to read the body as Feed does without
  // StopAtBody (rejecting a length over the cap).
  void ReadBody();

  State state() const { return state_; }
  bool header_done() const { return state_ == State::kHeaderDone; }
  bool complete() const { return state_ == State::kComplete; }
  bool rejected() const { return state_ == State::kRejected; }

  // Lines ended so far, request line included.
  size_t lines_received() const { return lines_received_; }

  // The request; complete only when complete() is true.
  const HttpRequest& request() const { return request_; }

 private:
  // Whether a line of `line_length` bytes (without CR LF) in the current
  // state exceeds the line cap or the header budget.
  bool OverCap(size_t line_length) const;
  void OnLine(std::string_view line);
  void OnRequestLine(std::string_view line);
  void OnHeaderLine(std::string_view line);
  void EndHeaders();
  void StartBody();

  State state_ = State::kRequestLine;
  std::string line_;  // the line being received, possibly ending in CR
  size_t lines_received_ = 0;
  size_t header_bytes_ = 0;  // of the header lines so far, without CR LF
  bool stop_at_body_ = false;
  HttpRequest request_;
};

// Converts a content-length value the way the request reader does:
// optional leading blanks, an optional sign and decimal digits, nothing
// else; -1 for anything that is not such an integer or does not fit.
int64_t ParseContentLength(std::string_view text);

}  // namespace kx::web

#endif  // KX_WEB_HTTP_REQUEST_PARSER_H_
