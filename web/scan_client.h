// A client of the scan service: one HTTP/1.0 request per connection, as the
// service speaks it. Used by kxtool and the end-to-end tests.
//
// Not thread-safe per object; make one per thread.
#ifndef KX_WEB_SCAN_CLIENT_H_
#define KX_WEB_SCAN_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::web {

struct HttpReply {
  int status = 0;
  std::vector<std::string> headers;  // without CR LF
  std::string body;
};

// The key=value lines of a reply body, in order.
std::vector<std::pair<std::string, std::string>> ParseReplyLines(std::string_view body);
// The value of the first line with that key, or "" when there is none.
std::string ReplyValue(const std::vector<std::pair<std::string, std::string>>& lines,
                       std::string_view key);

class ScanClient {
 public:
  // `timeout_ms` bounds the connect and each wait for the reply.
  ScanClient(std::string host, uint16_t port, int timeout_ms = 600000);
  // A client of the service's local socket at `socket_path`.
  static ScanClient Local(std::string socket_path, int timeout_ms = 600000);

  // Sends "GET <target> HTTP/1.0" and reads the reply up to the end of the
  // connection. Throws kx::Error when the service cannot be reached or the
  // reply is not HTTP.
  HttpReply Get(std::string_view target) const;
  // As Get, with the open descriptor `fd` passed along (SCM_RIGHTS), so
  // that a file scan is about that file. Local socket only.
  HttpReply GetWithDescriptor(std::string_view target, int fd) const;

  // "/asscan?filename=<encoded path>" and the like.
  static std::string FileCommand(std::string_view command, std::string_view path);

 private:
  HttpReply Exchange(std::string_view target, int fd) const;

  std::string host_;
  uint16_t port_;
  int timeout_ms_;
  std::string socket_path_;  // not empty: the local socket instead
};

}  // namespace kx::web

#endif  // KX_WEB_SCAN_CLIENT_H_
