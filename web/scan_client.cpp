/*
 * Every request opens a fresh socket through Connect, sends, and hands the socket to ReadReply,
 * which collects bytes until the connection ends and only then parses them. Get and
 * GetWithDescriptor share Exchange, while Post runs its own loop because its body comes in pieces.
 * A non-empty socket_path_ switches the client from TCP to the local socket. Transport failures
 * are thrown as Error; an HTTP status is returned whatever its value.
 */
#include "web/scan_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/error.h"
#include "platform/socket.h"
#include "web/scan_protocol.h"

namespace kx::web {

std::vector<std::pair<std::string, std::string>> ParseReplyLines(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    // A last line without CR LF runs to the end of the body; start then lands past the end and the
    // loop stops.
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c". A line without one is dropped.
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      lines.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    start = end + 2;
  }
  return lines;
}

std::string ReplyValue(const std::vector<std::pair<std::string, std::string>>& lines,
                       std::string_view key) {
  for (const auto& [name, value] : lines) {
    if (name == key) return value;
  }
  // The caller cannot tell a missing key from one with an empty value.
  return "";
}

ScanClient::ScanClient(std::string host, uint16_t port, int timeout_ms)
    : host_(std::move(host)), port_(port), timeout_ms_(timeout_ms) {}

std::string ScanClient::FileCommand(std::string_view command, std::string_view path) {
  return "/" + std::string(command) + "?filename=" + PercentEncode(path);
}

ScanClient ScanClient::Local(std::string socket_path, int timeout_ms) {
  // Host and port go unused as long as socket_path is not empty; an empty one would leave a TCP
  // client.
  ScanClient client("", 0, timeout_ms);
  client.socket_path_ = std::move(socket_path);
  return client;
}

std::string ScanClient::Where() const {
  return socket_path_.empty() ? host_ + ":" + std::to_string(port_) : socket_path_;
}

platform::Socket ScanClient::Connect() const {
  const bool local = !socket_path_.empty();
  platform::Socket socket;
  if (local) {
    socket = platform::Socket::ConnectLocal(socket_path_);
  } else {
    socket = platform::Socket::NewTcp();
    // Set before Connect so that they bound the connecting too.
    socket.SetTimeouts(timeout_ms_, timeout_ms_);
    socket.Connect(host_, port_);
  }
  if (socket.LastError() != 0) {
    throw Error("cannot connect to " + Where() + ": " + socket.LastErrorText() +
                (local ? "; is the service running with [service] local_socket set to it?"
                       : "; is the service running there? (--host, --port)"));
  }
  // The local branch has set no time-outs yet; for TCP this repeats the same values.
  socket.SetTimeouts(timeout_ms_, timeout_ms_);
  return socket;
}

HttpReply ScanClient::Get(std::string_view target) const { return Exchange(target, -1); }

HttpReply ScanClient::GetWithDescriptor(std::string_view target, int fd) const {
  if (socket_path_.empty()) throw Error("a descriptor can only be passed over the local socket");
  return Exchange(target, fd);
}

HttpReply ScanClient::Exchange(std::string_view target, int fd) const {
  platform::Socket socket = Connect();
  const std::string request = "GET " + std::string(target) + " HTTP/1.0\r\n\r\n";
  // A negative fd, such as the -1 from Get, means that no descriptor goes along.
  if (!(fd >= 0 ? socket.SendWithDescriptor(request, fd) : socket.Send(request))) {
    throw Error("cannot send to " + Where() + ": " + socket.LastErrorText());
  }
  return ReadReply(socket);
}

HttpReply ScanClient::Post(std::string_view target, std::optional<uint64_t> length,
                           const BodySource& source) const {
  platform::Socket socket = Connect();
  // The body goes in pieces: without this the last, short one would wait
  // for the service's delayed acknowledgement of the one before (40 ms).
  socket.SetNoDelay();
  std::string head = "POST " + std::string(target) + " HTTP/1.0\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  head += "\r\n";
  // The header goes out with the first piece of the body.
  std::vector<char> buffer(256 * 1024);
  uint64_t sent = 0;
  bool more = true;
  while (more) {
    // A service that answers before the body is whole has refused it: its
    // answer is all there is to read.
    if (socket.CanRead(0)) return ReadReply(socket);
    size_t n = 0;
    // With a length of 0 the source is never called, and the header goes out alone.
    if (!length || sent < *length) {
      // Asks for no more than is left: a length of 300,000 is read as 262,144 and then at most
      // 37,856 bytes.
      const size_t want =
          length ? static_cast<size_t>(std::min<uint64_t>(buffer.size(), *length - sent))
                 : buffer.size();
      n = source(buffer.data(), want);
      if (n == 0 && length) {
        throw Error("the body ended after " + std::to_string(sent) + " of " +
                    std::to_string(*length) + " bytes; did the file shrink?");
      }
    }
    sent += n;
    // Without a length only a source that returns 0 ends the loop; with one, reaching it does.
    more = n > 0 && (!length || sent < *length);
    const std::string_view piece(buffer.data(), n);
    const bool ok = head.empty() ? socket.Send(piece) : socket.Send(head + std::string(piece));
    head.clear();
    if (!ok) {
      // Refused while sending: the answer may be waiting all the same.
      if (socket.CanRead(timeout_ms_)) return ReadReply(socket);
      throw Error("cannot send to " + Where() + ": " + socket.LastErrorText());
    }
  }
  if (!length) socket.ShutdownSend();
  return ReadReply(socket);
}

HttpReply ScanClient::ReadReply(platform::Socket& socket) const {
  const std::string where = Where();
  std::string raw;
  char buffer[16384];
  for (;;) {
    const size_t got = socket.Receive(buffer, sizeof buffer, timeout_ms_);
    if (got == 0) {
      // A reset counts as an end because a service that closes with part of the body unread can
      // cause one. What arrived before it is kept, and the check below rejects it if the header is
      // incomplete.
      if (socket.LastError() == ECONNRESET || socket.LastError() == 0) break;  // end of reply
      throw Error("no reply from " + where + ": " + socket.LastErrorText());
    }
    raw.append(buffer, got);
  }
  HttpReply reply;
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) {
    throw Error("the reply from " + where + " is not HTTP; is another program on that port?");
  }
  size_t line_end = raw.find("\r\n");
  // "HTTP/1.0 200 OK" gives 200; text that is no number gives 0.
  reply.status = std::atoi(raw.substr(raw.find(' ') + 1, 3).c_str());
  size_t start = line_end + 2;
  while (start < head_end) {
    // Always found: the last header's CR LF is the first half of the blank line at head_end.
    line_end = raw.find("\r\n", start);
    reply.headers.push_back(raw.substr(start, line_end - start));
    start = line_end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

}  // namespace kx::web
