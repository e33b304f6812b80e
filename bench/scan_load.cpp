// The load client of bench/compare: scans a list of files through the
// service ("GET /asscan?filename=...") or through clamd ("zSCAN path"), or
// sends their bytes to either ("POST /asscanstream", clamd's "zINSTREAM"),
// one request per connection on both sides, from C concurrent clients, and
// prints one line of figures. Both streaming sides send the file with
// sendfile(2), so the client costs them the same.
//
//   scan_load scan  kx|clamd|kxstream|clamdstream PORT CLIENTS LIST [SECONDS]
//       Each client takes the next path of LIST (one per line) until the
//       list is done, or, with SECONDS, cycles through it for that long.
//       Prints: files= seconds= rate= p50_ms= p99_ms= max_ms= max_at_s=
//       detected= whitelisted= clean= errors=
//   scan_load wait  kx|clamd PORT TIMEOUT_SECONDS
//       Returns 0 as soon as the server answers (GET /stats, or PING), 1 at
//       the time-out.
//   scan_load probe kx PORT URI SECONDS
//       One client sends "GET URI" every 10 ms (each on a connection of its
//       own) for SECONDS. Prints: probes= ok= other= p50_ms= p99_ms= max_ms=
//       max_at_s= (ok: status 200; other: any other answer or none).
//
// Latency is measured from before connect() to the end of the reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Protocol { kKx, kClamd, kKxStream, kClamdStream };
enum class Outcome { kDetected, kWhitelisted, kClean, kError };

// Sends one request on a fresh connection and reads the reply until the
// server closes it; false when the connection failed or nothing came back.
bool Exchange(uint16_t port, const std::string& request, std::string& reply) {
  reply.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (size_t sent = 0; ok && sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      ok = false;
    else
      sent += static_cast<size_t>(n);
  }
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && !reply.empty();
}

bool SendAll(int fd, std::string_view data, int flags = 0) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SendFileRange(int socket, int file, off_t& offset, size_t count) {
  while (count > 0) {
    const ssize_t n = ::sendfile(socket, file, &offset, count);
    if (n <= 0) return false;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Streams one file: the service's POST with Content-Length, or clamd's
// INSTREAM in chunks of 1 MiB (each a 4-byte big-endian length) ended by
// an empty chunk; then reads the reply until the server closes.
bool ExchangeStream(uint16_t port, Protocol protocol, const std::string& path, std::string& reply) {
  reply.clear();
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  struct stat st {};
  ::fstat(file, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As kxtool does: the body's last piece must not wait for the delayed
  // acknowledgement of the one before it.
  const int on = 1;
  bool ok = fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  off_t offset = 0;
  if (ok && protocol == Protocol::kKxStream) {
    ok = SendAll(fd,
                 "POST /asscanstream?filename=" + path +
                     " HTTP/1.0\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n",
                 MSG_MORE) &&
         SendFileRange(fd, file, offset, size);
  } else if (ok) {
    ok = SendAll(fd, std::string("zINSTREAM", 10), MSG_MORE);
    constexpr size_t kChunk = 1 << 20;
    for (size_t left = size; ok && left > 0;) {
      const size_t n = std::min(left, kChunk);
      const uint32_t length = htonl(static_cast<uint32_t>(n));
      ok = SendAll(fd, std::string_view(reinterpret_cast<const char*>(&length), 4), MSG_MORE) &&
           SendFileRange(fd, file, offset, n);
      left -= n;
    }
    const uint32_t end = 0;
    ok = ok && SendAll(fd, std::string_view(reinterpret_cast<const char*>(&end), 4));
  }
  ::close(file);
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return ok && !reply.empty();
}

std::string Request(Protocol protocol, const std::string& path) {
  if (protocol == Protocol::kClamd) return "zSCAN " + path + std::string(1, '\0');
  // Corpus paths hold only letters, digits, "/", "." and "_": nothing to
  // escape.
  return "GET /asscan?filename=" + path + " HTTP/1.0\r\n\r\n";
}

Outcome Classify(Protocol protocol, const std::string& reply) {
  if (protocol == Protocol::kClamd || protocol == Protocol::kClamdStream) {
    if (reply.find(" FOUND") != std::string::npos) return Outcome::kDetected;
    if (reply.find(": OK") != std::string::npos) return Outcome::kClean;
    return Outcome::kError;
  }
  if (reply.find("result=1\r\n") != std::string::npos) return Outcome::kDetected;
  if (reply.find("status=whitelisted\r\n") != std::string::npos) return Outcome::kWhitelisted;
  if (reply.find("status=clean\r\n") != std::string::npos) return Outcome::kClean;
  return Outcome::kError;
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int Scan(Protocol protocol, uint16_t port, int clients, const std::string& list_file,
         double seconds) {
  std::vector<std::string> paths;
  std::ifstream list(list_file);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  if (paths.empty()) {
    std::cerr << "scan_load: no paths in " << list_file << "\n";
    return 2;
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<double> latencies;  // ms
  double max_ms = 0, max_at = 0;
  size_t counts[4] = {0, 0, 0, 0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      size_t my_counts[4] = {0, 0, 0, 0};
      double my_max = 0, my_max_at = 0;
      std::string reply;
      for (;;) {
        const size_t i = next.fetch_add(1);
        if (seconds <= 0 && i >= paths.size()) break;
        if (seconds > 0 && Clock::now() >= until) break;
        const std::string& path = paths[i % paths.size()];
        const bool stream = protocol == Protocol::kKxStream || protocol == Protocol::kClamdStream;
        const std::string request = stream ? std::string() : Request(protocol, path);
        const auto t0 = Clock::now();
        const bool ok =
            stream ? ExchangeStream(port, protocol, path, reply) : Exchange(port, request, reply);
        const auto t1 = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        mine.push_back(ms);
        if (ms > my_max) {
          my_max = ms;
          my_max_at = std::chrono::duration<double>(t0 - start).count();
        }
        ++my_counts[static_cast<int>(ok ? Classify(protocol, reply) : Outcome::kError)];
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      for (int k = 0; k < 4; ++k) counts[k] += my_counts[k];
      if (my_max > max_ms) {
        max_ms = my_max;
        max_at = my_max_at;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "files=%zu seconds=%.3f rate=%.1f p50_ms=%.2f p99_ms=%.2f max_ms=%.1f max_at_s=%.2f "
      "detected=%zu whitelisted=%zu clean=%zu errors=%zu\n",
      latencies.size(), elapsed, static_cast<double>(latencies.size()) / elapsed,
      Percentile(latencies, 0.50), Percentile(latencies, 0.99), max_ms, max_at, counts[0],
      counts[1], counts[2], counts[3]);
  return 0;
}

int Wait(Protocol protocol, uint16_t port, double timeout) {
  const auto until = Clock::now() + std::chrono::duration<double>(timeout);
  const bool clamd = protocol == Protocol::kClamd || protocol == Protocol::kClamdStream;
  const std::string request = clamd ? std::string("zPING", 6) : "GET /stats HTTP/1.0\r\n\r\n";
  std::string reply;
  while (Clock::now() < until) {
    if (Exchange(port, request, reply) &&
        (!clamd ? reply.find("files=") : reply.find("PONG")) != std::string::npos) {
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}

int Probe(uint16_t port, const std::string& uri, double seconds) {
  const std::string request = "GET " + uri + " HTTP/1.0\r\n\r\n";
  std::vector<double> latencies;  // ms
  size_t ok = 0, other = 0;
  double max_ms = 0, max_at = 0;
  std::string reply;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  for (auto next = start; next < until; next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    const bool answered = Exchange(port, request, reply);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    latencies.push_back(ms);
    if (ms > max_ms) {
      max_ms = ms;
      max_at = std::chrono::duration<double>(t0 - start).count();
    }
    ++(answered && reply.rfind("HTTP/1.0 200", 0) == 0 ? ok : other);
    // A probe slower than its period starts the next at once.
    if (Clock::now() > next + std::chrono::milliseconds(10)) next = Clock::now();
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("probes=%zu ok=%zu other=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.1f max_at_s=%.2f\n",
              latencies.size(), ok, other, Percentile(latencies, 0.50), Percentile(latencies, 0.99),
              max_ms, max_at);
  return 0;
}

int Usage() {
  std::cerr << "usage: scan_load scan kx|clamd|kxstream|clamdstream PORT CLIENTS LIST [SECONDS]\n"
               "       scan_load wait kx|clamd PORT TIMEOUT_SECONDS\n"
               "       scan_load probe kx PORT URI SECONDS\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Usage();
  Protocol protocol;
  if (args[1] == "kx") {
    protocol = Protocol::kKx;
  } else if (args[1] == "clamd") {
    protocol = Protocol::kClamd;
  } else if (args[1] == "kxstream") {
    protocol = Protocol::kKxStream;
  } else if (args[1] == "clamdstream") {
    protocol = Protocol::kClamdStream;
  } else {
    return Usage();
  }
  if (args[0] == "scan" && (args.size() == 5 || args.size() == 6)) {
    return Scan(protocol, static_cast<uint16_t>(std::stoi(args[2])), std::stoi(args[3]), args[4],
                args.size() == 6 ? std::stod(args[5]) : 0.0);
  }
  if (args[0] == "probe" && args.size() == 5) {
    return Probe(static_cast<uint16_t>(std::stoi(args[2])), args[3], std::stod(args[4]));
  }
  if (args[0] == "wait" && args.size() == 4) {
    return Wait(protocol, static_cast<uint16_t>(std::stoi(args[2])), std::stod(args[3]));
  }
  return Usage();
}
