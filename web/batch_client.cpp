#include "web/batch_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/error.h"
#include "platform/socket.h"

namespace kx::web {
namespace {

// Paths are gathered into pieces of about this size before a send: one
// system call per path would cost more than the path's scan.
constexpr size_t kSendPieceBytes = 64 * 1024;

// Sends all of `data` on `fd`, each wait at most `timeout_ms`; the error
// number, 0 when all went. The sending thread has its own calls: the
// receiving thread uses the Socket object meanwhile.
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

// Thrown by Send into the producer when the connection has broken.
struct SendFailed {};

}  // namespace

BatchClient::BatchClient(std::string host, uint16_t port, int timeout_ms)
    : host_(std::move(host)), port_(port), timeout_ms_(timeout_ms) {}

std::string BatchClient::BatchTarget(std::string_view command, size_t jobs) {
  std::string target = "/" + std::string(command) + "-batch";
  if (jobs > 0) target += "?jobs=" + std::to_string(jobs);
  return target;
}

uint64_t BatchClient::Scan(std::string_view command, size_t jobs, const Produce& produce,
                           const OnRecord& on_record) const {
  const std::string where = host_ + ":" + std::to_string(port_);
  platform::Socket socket = platform::Socket::NewTcp();
  socket.SetTimeouts(timeout_ms_, timeout_ms_);
  socket.Connect(host_, port_);
  if (socket.LastError() != 0) {
    throw Error("cannot connect to " + where + ": " + socket.LastErrorText() +
                "; is the service running there? (--host, --port)");
  }
  const int fd = socket.fd();

  // The sender: the request line, then the paths as `produce` gives them,
  // then the end of the request (its sending side closed).
  std::atomic<uint64_t> sent{0};
  int send_error = 0;
  std::exception_ptr produce_failure;
  std::thread sender([&] {
    std::string piece = "POST " + BatchTarget(command, jobs) + " HTTP/1.0\r\n\r\n";
    const auto flush = [&] {
      if (send_error == 0 && !piece.empty()) send_error = SendAll(fd, piece, timeout_ms_);
      piece.clear();
      if (send_error != 0) throw SendFailed{};
    };
    try {
      produce([&](std::string_view path) {
        piece.append(path);
        piece.push_back('\0');
        sent.fetch_add(1);
        if (piece.size() >= kSendPieceBytes) flush();
      });
      flush();
    } catch (const SendFailed&) {
      // The receiver says what became of the connection.
    } catch (...) {
      produce_failure = std::current_exception();
      ::shutdown(fd, SHUT_RDWR);  // the receiver stops too
      return;
    }
    ::shutdown(fd, SHUT_WR);
  });
  struct Joiner {
    std::thread& thread;
    int fd;
    ~Joiner() {
      if (!thread.joinable()) return;
      ::shutdown(fd, SHUT_RDWR);  // unblocks a sender that waits to send
      thread.join();
    }
  } joiner{sender, fd};

  const auto not_http = [&] {
    return Error("the reply from " + where + " is not HTTP; is another program on that port?");
  };
  const auto no_batch = [&] {
    return Error("the service at " + where +
                 " answered no batch reply; is it older than batch scans? (kxtool scan asscan "
                 "--single asks one file per request)");
  };
  std::string head;
  bool in_body = false;
  BatchRecordReader reader;
  std::vector<BatchRecordReader::Record> records;
  uint64_t received = 0;
  std::string receive_error;
  char buffer[65536];
  for (;;) {
    const size_t got = socket.Receive(buffer, sizeof buffer, timeout_ms_);
    if (got == 0) {
      if (socket.LastError() != ECONNRESET && socket.LastError() != 0) {
        receive_error = socket.LastErrorText();
      }
      break;
    }
    std::string_view piece(buffer, got);
    if (!in_body) {
      head.append(piece);
      const size_t head_end = head.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (head.size() > 65536) throw not_http();
        continue;
      }
      if (head.rfind("HTTP/", 0) != 0) throw not_http();
      const int status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
      if (status != 200) {
        throw Error("the service at " + where + " answered the batch with status " +
                    std::to_string(status) + "; its \"/log\" says why");
      }
      in_body = true;
      piece = std::string_view(head).substr(head_end + 4);
    }
    records.clear();
    if (!reader.Feed(piece, records)) throw no_batch();
    for (const auto& record : records) {
      on_record(record);
      ++received;
    }
    head.clear();  // fed once; later pieces go straight in
  }
  sender.join();
  if (produce_failure) std::rethrow_exception(produce_failure);
  if (!in_body) {
    if (!receive_error.empty()) throw Error("no reply from " + where + ": " + receive_error);
    throw not_http();
  }
  // A single reply: lines without the empty line that ends a record.
  if (received == 0 && !reader.Finish()) throw no_batch();
  if (reader.error()) {
    throw Error("the service at " + where + " ended the batch after " + std::to_string(received) +
                " answers: " + *reader.error());
  }
  if (received != sent.load() || !reader.Finish()) {
    std::string why = receive_error.empty() ? "" : " (" + receive_error + ")";
    if (why.empty() && send_error != 0)
      why = " (sending: " + std::string(std::strerror(send_error)) + ")";
    throw Error("the service at " + where + " ended the batch after " + std::to_string(received) +
                " of " + std::to_string(sent.load()) + " answers" + why +
                "; its \"/log\" says why");
  }
  return received;
}

}  // namespace kx::web
