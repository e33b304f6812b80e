#include "web/http_request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "digests/ascii.h"
#include "web/constants.h"

namespace kx::web {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Blanks and control characters: what the URI loses at both ends.
std::string_view TrimControl(std::string_view s) {
  auto weak = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && weak(s.front())) s.remove_prefix(1);
  while (!s.empty() && weak(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the text before the first blank of `rest` (all of it when there is
// none) and leaves what follows; both come back without outer blanks.
std::string_view FetchToken(std::string_view& rest) {
  const size_t blank = rest.find(' ');
  std::string_view token = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  rest = TrimBlanks(rest);
  return TrimBlanks(token);
}

}  // namespace

int64_t ParseContentLength(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

size_t HttpRequestParser::Feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size() &&
         (state_ == State::kRequestLine || state_ == State::kHeaders || state_ == State::kBody)) {
    if (state_ == State::kBody) {
      const size_t want = static_cast<size_t>(request_.content_length) - request_.body.size();
      const size_t take = std::min(want, data.size() - used);
      request_.body.append(data.substr(used, take));
      used += take;
      if (request_.body.size() == static_cast<size_t>(request_.content_length)) {
        state_ = State::kComplete;
      }
      continue;
    }
    // Up to and including the next LF; the line ends there only when a CR
    // stands right before it, possibly at the end of an earlier piece.
    const char* start = data.data() + used;
    const void* lf = std::memchr(start, '\n', data.size() - used);
    const size_t take = lf ? static_cast<const char*>(lf) - start + 1 : data.size() - used;
    line_.append(start, take);
    used += take;
    if (lf && line_.size() >= 2 && line_[line_.size() - 2] == '\r') {
      line_.resize(line_.size() - 2);
    } else {
      // Not ended yet; a CR at the end may still be the start of CR LF.
      // Refused as soon as it is too long, before its end arrives.
      const size_t content = line_.size() - (line_.back() == '\r' ? 1 : 0);
      if (OverCap(content)) {
        state_ = State::kRejected;
        break;
      }
      continue;
    }
    if (OverCap(line_.size())) {
      state_ = State::kRejected;
      break;
    }
    ++lines_received_;
    std::string line;
    line.swap(line_);
    OnLine(line);
  }
  return used;
}

bool HttpRequestParser::OverCap(size_t line_length) const {
  if (line_length > kMaxLineLength) return true;
  return state_ == State::kHeaders && header_bytes_ + line_length > kMaxHeaderBytes;
}

void HttpRequestParser::OnLine(std::string_view line) {
  if (state_ == State::kRequestLine) {
    OnRequestLine(line);
  } else {
    OnHeaderLine(line);
  }
}

void HttpRequestParser::OnRequestLine(std::string_view line) {
  std::string_view rest = line;
  const std::string_view method = FetchToken(rest);
  if (line.empty() || method.empty() || rest.empty()) {
    state_ = State::kRejected;
    return;
  }
  const std::string_view uri = FetchToken(rest);
  const std::string_view protocol = FetchToken(rest);
  if (uri.empty() || (!protocol.empty() && !protocol.starts_with("HTTP/"))) {
    state_ = State::kRejected;
    return;
  }
  request_.method = method;
  request_.uri = TrimControl(uri);
  request_.protocol = protocol;
  if (protocol.empty()) {
    // A request line alone (the oldest form of request): no headers follow.
    EndHeaders();
  } else {
    state_ = State::kHeaders;
  }
}

void HttpRequestParser::OnHeaderLine(std::string_view line) {
  if (line.empty()) {
    EndHeaders();
    return;
  }
  if (request_.headers.size() == kMaxHeaderLines) {
    state_ = State::kRejected;
    return;
  }
  header_bytes_ += line.size();
  request_.headers.emplace_back(line);
  static constexpr std::string_view kContentLength = "CONTENT-LENGTH:";
  if (line.size() >= kContentLength.size() &&
      digests::AsciiUpper(line.substr(0, kContentLength.size())) == kContentLength) {
    request_.content_length_given = true;
    const size_t blank = line.find(' ');
    request_.content_length =
        blank == std::string_view::npos ? -1 : ParseContentLength(line.substr(blank + 1));
  }
}

void HttpRequestParser::EndHeaders() {
  if (stop_at_body_) {
    state_ = State::kHeaderDone;
  } else {
    StartBody();
  }
}

void HttpRequestParser::ReadBody() {
  if (state_ == State::kHeaderDone) StartBody();
}

void HttpRequestParser::StartBody() {
  if (request_.content_length > kMaxContentLength) {
    state_ = State::kRejected;
  } else if (request_.content_length > 0) {
    // Room for what a prompt client sends at once; the rest grows as it
    // arrives, so a length announced and never sent costs nothing.
    request_.body.reserve(
        std::min(static_cast<size_t>(request_.content_length), kBodyReserveBytes));
    state_ = State::kBody;
  } else {
    state_ = State::kComplete;
  }
}

}  // namespace kx::web
