#include "web/batch_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/error.h"
#include "platform/socket.h"

namespace kx::web {
namespace {

// Sends all of `data` on `fd`, each wait at most `timeout_ms`; the error
// number, 0 when all went. A thread of its own sends while the caller
// receives: the service answers while the request still arrives, and a
// client that only sent could block on a full connection both ways.
int SendAll(int fd, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready == 0) return ETIMEDOUT;
      if (ready < 0 && errno != EINTR) return errno;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

BatchClient::BatchClient(std::string host, uint16_t port, int timeout_ms)
    : host_(std::move(host)), port_(port), timeout_ms_(timeout_ms) {}

std::string BatchClient::BatchTarget(std::string_view command, size_t jobs) {
  std::string target = "/" + std::string(command) + "-batch";
  if (jobs > 0) target += "?jobs=" + std::to_string(jobs);
  return target;
}

std::string BatchClient::BatchBody(const std::vector<std::string>& paths) {
  std::string body;
  for (const std::string& path : paths) {
    body.append(path);
    body.push_back('\0');
  }
  return body;
}

void BatchClient::Scan(std::string_view command, const std::vector<std::string>& paths,
                       size_t jobs, const OnRecord& on_record) const {
  const std::string where = host_ + ":" + std::to_string(port_);
  platform::Socket socket = platform::Socket::NewTcp();
  socket.SetTimeouts(timeout_ms_, timeout_ms_);
  socket.Connect(host_, port_);
  if (socket.LastError() != 0) {
    throw Error("cannot connect to " + where + ": " + socket.LastErrorText() +
                "; is the service running there? (--host, --port)");
  }
  const std::string body = BatchBody(paths);
  const std::string request = "POST " + BatchTarget(command, jobs) +
                              " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  int send_error = 0;
  std::thread sender(
      [&] { send_error = SendAll(socket.fd(), request, timeout_ms_); });
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{sender};

  std::string head;
  bool in_body = false;
  BatchRecordReader reader;
  std::vector<BatchRecordReader::Record> records;
  uint64_t received = 0;
  const auto no_batch = [&] {
    return Error("the service at " + where +
                 " answered no batch reply; is it older than batch scans? (kxtool scan "
                 "--single scans one file per request)");
  };
  char buffer[65536];
  for (;;) {
    const size_t got = socket.Receive(buffer, sizeof buffer, timeout_ms_);
    if (got == 0) {
      if (socket.LastError() == ECONNRESET || socket.LastError() == 0) break;
      // Unblocks the sender, so that the thread can be joined.
      socket.Shutdown();
      throw Error("no reply from " + where + ": " + socket.LastErrorText());
    }
    std::string_view piece(buffer, got);
    if (!in_body) {
      head.append(piece);
      const size_t head_end = head.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (head.size() > 65536) {
          socket.Shutdown();
          throw Error("the reply from " + where + " is not HTTP; is another program on that port?");
        }
        continue;
      }
      if (head.rfind("HTTP/", 0) != 0) {
        socket.Shutdown();
        throw Error("the reply from " + where + " is not HTTP; is another program on that port?");
      }
      const int status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
      if (status != 200) {
        socket.Shutdown();
        throw Error("the service at " + where + " answered the batch with status " +
                    std::to_string(status) + "; its \"/log\" says why");
      }
      in_body = true;
      piece = std::string_view(head).substr(head_end + 4);
    }
    records.clear();
    if (!reader.Feed(piece, records)) {
      socket.Shutdown();
      throw no_batch();
    }
    for (const auto& record : records) {
      on_record(record);
      ++received;
    }
    head.clear();  // fed once; later pieces go straight in
  }
  sender.join();
  if (!in_body) {
    throw Error("the reply from " + where + " is not HTTP; is another program on that port?");
  }
  if (!reader.Finish() || received != paths.size()) {
    // A single reply: lines without the empty line that ends a record.
    if (received == 0 && !reader.Finish()) throw no_batch();
    throw Error("the service at " + where + " ended the batch after " + std::to_string(received) +
                " of " + std::to_string(paths.size()) + " answers" +
                (send_error != 0 ? " (sending: " + std::string(std::strerror(send_error)) + ")"
                                 : std::string()) +
                "; its \"/log\" says why");
  }
}

}  // namespace kx::web
