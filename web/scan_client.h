// A client of the scan service: one HTTP/1.0 request per connection, as the
// service speaks it. Used by kxtool and the end-to-end tests.
//
// Not thread-safe per object; make one per thread.
#ifndef KX_WEB_SCAN_CLIENT_H_
#define KX_WEB_SCAN_CLIENT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::platform {
class Socket;
}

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

  // Fills `buffer` with up to `capacity` bytes of a streamed body; returns
  // how many, 0 at its end. Throws kx::Error when its source fails.
  using BodySource = std::function<size_t(char* buffer, size_t capacity)>;

  // Sends "POST <target> HTTP/1.0" with the bytes `source` gives as the body
  // and reads the reply, as Get does. With `length` the header announces it
  // and exactly that many bytes are sent (a source that ends sooner throws);
  // without, the body ends by closing the sending side. Stops sending when
  // the service answers early (a refusal) and returns that answer.
  HttpReply Post(std::string_view target, std::optional<uint64_t> length,
                 const BodySource& source) const;

  // "/asscan?filename=<encoded path>" and the like.
  static std::string FileCommand(std::string_view command, std::string_view path);

 private:
  HttpReply Exchange(std::string_view target, int fd) const;
  // A connected socket, with the time-outs set.
  platform::Socket Connect() const;
  // Reads the reply up to the end of the connection.
  HttpReply ReadReply(platform::Socket& socket) const;
  std::string Where() const;

  std::string host_;
  uint16_t port_;
  int timeout_ms_;
  std::string socket_path_;  // not empty: the local socket instead
};

}  // namespace kx::web

#endif  // KX_WEB_SCAN_CLIENT_H_
