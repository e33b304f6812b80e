#include "web/brxWebThreads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <list>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "digests/ascii.h"
#include "platform/connection_waiter.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/local_listener.h"
#include "platform/peer_credentials.h"
#include "web/http_request_parser.h"
#include "web/local_integrity.h"
#include "web/metrics.h"

namespace kx::web {
namespace {

namespace fs = std::filesystem;

// Replaces each "%s" of `pattern` by the next argument, in order.
std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// Steady-clock nanoseconds, for times other threads read.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace

std::string FormatLogTimestamp(const std::tm& time) {
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.tm_year + 1900,
                time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
  return text;
}

std::string FormatHttpDate(const std::tm& local_time) {
  // English names whatever the locale: the form is fixed by RFC 822.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long offset_minutes = local_time.tm_gmtoff / 60;
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[128];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[(local_time.tm_wday % 7 + 7) % 7], local_time.tm_mday,
                kMonths[(local_time.tm_mon % 12 + 12) % 12], local_time.tm_year + 1900,
                local_time.tm_hour, local_time.tm_min, local_time.tm_sec,
                offset_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  return text;
}

// ---------------------------------------------------------------------------
// TCustomHTTPInstanceThread

TCustomHTTPInstanceThread::TCustomHTTPInstanceThread(platform::Socket socket,
                                                     TCustomHTTPDaemonThread& owner)
    : owner_(owner), socket_(std::move(socket)) {
  socket_.SetTimeouts(owner_.options().socket_timeout_ms, owner_.options().socket_timeout_ms);
  // Settled now, just after the accept and before a byte of the request is
  // read: a client that has closed its end leaves a socket the kernel no
  // longer tells the owner of, and a caller asked about later could then
  // not be told (and must never be taken for another).
  static const platform::LinuxPeerCredentials kSystemPeers;
  const platform::PeerCredentials& peers =
      owner_.options().peer_credentials ? *owner_.options().peer_credentials : kSystemPeers;
  peer_caller_ = peers.CallerOf(socket_.fd());
}

TCustomHTTPInstanceThread::~TCustomHTTPInstanceThread() = default;

void TCustomHTTPInstanceThread::PostLogLine(std::string_view text) {
  // Runs the callback on this thread: it takes only the log lock and is
  // complete when it returns, which is all a caller relies on.
  if (on_log_line_) on_log_line_(text);
}

// ---------------------------------------------------------------------------
// RequestBodyReader

RequestBodyReader::RequestBodyReader(platform::Socket& socket, int64_t max_bytes,
                                     int64_t content_length, bool length_given, bool has_body,
                                     int wait_ms, std::string pending, bool encoded,
                                     int64_t min_bytes)
    : socket_(socket),
      max_bytes_(max_bytes),
      length_(!has_body      ? 0
              : length_given ? content_length
                             : -1),
      wait_ms_(wait_ms),
      min_bytes_(std::max<int64_t>(min_bytes, 1)),
      pending_(std::move(pending)) {
  if (encoded && has_body) {
    final_ = Status::kEncoded;
  } else if (length_given && has_body && content_length < 0) {
    final_ = Status::kMalformed;
  } else if (length_ > max_bytes_) {
    final_ = Status::kTooLarge;  // refused before a byte of it is read
  } else if (length_ >= 0 && static_cast<int64_t>(pending_.size()) > length_) {
    pending_.resize(static_cast<size_t>(length_));  // sent beyond its length: not body
  }
  if (final_) pending_.clear();
  progress_.arriving = !final_;
  Arrived(0);
}

void RequestBodyReader::Arrived(int64_t n) {
  const auto now = std::chrono::steady_clock::now();
  progress_.last_piece_ns = SteadyNs();
  window_due_ -= n;
  if (window_due_ > 0) return;  // still due within the window under way
  // The least rate is met (or the body begins): the next bytes are due
  // within a wait from now.
  window_end_ = now + std::chrono::milliseconds(wait_ms_);
  window_due_ = length_ >= 0 ? std::min(min_bytes_, length_ - received_) : min_bytes_;
}

RequestBodyReader::~RequestBodyReader() = default;

std::optional<int64_t> RequestBodyReader::announced_length() const {
  if (length_ < 0 || final_ == Status::kMalformed) return std::nullopt;
  return length_;
}

RequestBodyReader::Piece RequestBodyReader::Finish(Status status) {
  final_ = status;
  progress_.arriving = false;
  pending_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  return {status, {}};
}

bool RequestBodyReader::WaitForPiece(int wake_fd) {
  using Clock = std::chrono::steady_clock;
  if (final_ || over_limit_ || (length_ >= 0 && received_ == length_) ||
      (!pending_handed_out_ && !pending_.empty())) {
    return true;
  }
  const auto now = Clock::now();
  if (!wait_deadline_) wait_deadline_ = now + std::chrono::milliseconds(wait_ms_);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wait_deadline_ - now);
  return socket_.CanReadUnlessWoken(wake_fd,
                                    static_cast<int>(std::max<int64_t>(0, left.count()))) !=
         platform::Socket::ReadWait::kWoken;
}

RequestBodyReader::Piece RequestBodyReader::Next() {
  if (final_) return {*final_, {}};
  if (over_limit_) return Finish(Status::kTooLarge);
  if (pending_handed_out_) {
    pending_.clear();
    pending_.shrink_to_fit();
    pending_handed_out_ = false;
  }
  if (length_ >= 0 && received_ == length_) return Finish(Status::kEnd);
  // What is left of a wait that WaitForPiece began.
  int wait_ms = wait_ms_;
  if (wait_deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *wait_deadline_ - std::chrono::steady_clock::now());
    wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    wait_deadline_.reset();
  }
  // Without a length, the bytes of a piece that go past the limit: those
  // within it are handed out first (the handler may answer for them), the
  // next call then ends in kTooLarge.
  const auto within_limit = [&](size_t n) -> size_t {
    if (length_ >= 0 || received_ + static_cast<int64_t>(n) <= max_bytes_) return n;
    over_limit_ = true;
    return static_cast<size_t>(max_bytes_ - received_);
  };
  if (!pending_.empty()) {
    // Bytes that came with the header. Within the length already; without
    // one they count against the limit like any other piece.
    const size_t n = within_limit(pending_.size());
    if (n == 0) return Finish(Status::kTooLarge);
    received_ += static_cast<int64_t>(n);
    Arrived(static_cast<int64_t>(n));
    pending_handed_out_ = true;
    return {Status::kData, std::string_view(pending_).substr(0, n)};
  }
  // Without a length one byte more than the limit allows is asked for, so
  // that a body of exactly the limit ends cleanly and a longer one is seen.
  const int64_t wanted = length_ >= 0 ? length_ - received_ : max_bytes_ - received_ + 1;
  const size_t capacity =
      static_cast<size_t>(std::min<int64_t>(wanted, static_cast<int64_t>(kBodyPieceBytes)));
  if (buffer_.size() < capacity) buffer_.resize(capacity);
  // The wait ends where the least rate's window does: a drip of single
  // bytes renews no wait. What has arrived by then (bytes, or the client's
  // end) is still taken: only a wait for more is over.
  const auto window_left = std::chrono::duration_cast<std::chrono::milliseconds>(
                               window_end_ - std::chrono::steady_clock::now())
                               .count();
  const size_t got = socket_.Receive(
      buffer_.data(), capacity,
      static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(window_left, wait_ms))));
  if (got == 0) {
    const int error = socket_.LastError();
    if (error == ETIMEDOUT) return Finish(Status::kTimedOut);
    // The end of the stream: the body's end when no length was given, unless
    // the connection was reset or shut down here (which also reads as an end).
    if (error == ECONNRESET && length_ < 0 && !socket_.HungUp()) return Finish(Status::kEnd);
    return Finish(Status::kCut);
  }
  const size_t n = within_limit(got);
  if (n == 0) return Finish(Status::kTooLarge);
  received_ += static_cast<int64_t>(n);
  Arrived(static_cast<int64_t>(n));
  return {Status::kData, std::string_view(buffer_.data(), n)};
}

std::string_view RequestBodyReader::StatusText(Status status) {
  switch (status) {
    case Status::kData:
      return "data";
    case Status::kEnd:
      return "end of request body";
    case Status::kTooLarge:
      return "request body over the limit";
    case Status::kTimedOut:
      return "request body stalled";
    case Status::kCut:
      return "request body cut short";
    case Status::kMalformed:
      return "malformed Content-Length";
    case Status::kEncoded:
      return "Transfer-Encoding not supported: send Content-Length, or end the body by "
             "closing the sending side";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// TCustomHTTPInstanceThread, reading and answering

BodyMode TCustomHTTPInstanceThread::ChooseBodyMode(const std::string& /*method*/,
                                                   const std::string& /*uri*/,
                                                   int64_t /*content_length*/) {
  return BodyMode::Buffered();
}

namespace {

bool IsBuiltInPath(const std::string& uri) { return uri == "/integrity-local" || uri == "/log"; }

// Whether the header names a Transfer-Encoding (any but "identity").
bool HasTransferEncoding(const std::vector<std::string>& headers) {
  static constexpr std::string_view kName = "TRANSFER-ENCODING:";
  for (const std::string& line : headers) {
    if (line.size() < kName.size() || digests::AsciiUpper(line.substr(0, kName.size())) != kName) {
      continue;
    }
    std::string_view value = std::string_view(line).substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (digests::AsciiUpper(value) != "IDENTITY") return true;
  }
  return false;
}

}  // namespace

bool TCustomHTTPInstanceThread::ReadRequest(HttpRequestParser& parser) {
  using Clock = std::chrono::steady_clock;
  try {
    // One deadline for the whole request: a client that sends a little now
    // and then gains no time by it. A streamed body is the handler's.
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(owner_.options().request_deadline_ms);
    parser.StopAtBody();
    char buffer[16 * 1024];
    std::string_view rest;  // received and not yet fed
    while (!parser.complete()) {
      if (rest.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const size_t n = socket_.Receive(buffer, sizeof buffer, static_cast<int>(left));
        if (n == 0) return false;  // time-out, error, the client gave up or was closed
        rest = std::string_view(buffer, n);
      }
      rest.remove_prefix(parser.Feed(rest));
      if (parser.rejected()) return false;
      if (parser.header_done()) {
        const HttpRequest& request = parser.request();
        const BodyMode mode =
            IsBuiltInPath(request.uri)
                ? BodyMode::Buffered()
                : ChooseBodyMode(request.method, request.uri, request.content_length);
        if (mode.streamed) {
          streamed_ = Streamed{mode, std::string(rest)};
          return true;
        }
        parser.ReadBody();
        if (parser.rejected()) return false;
      }
    }
    return true;
  } catch (...) {
    return false;  // out of memory: closed without reply, as a thread body that raises
  }
}

void TCustomHTTPInstanceThread::Answer(const HttpRequest& request) {
  try {
    request_body_ = request.body;
    headers_.clear();  // the request's header lines are not handed on
    reply_body_.clear();
    with_headers_ = !request.protocol.empty();
    if (streamed_) {
      body_reader_ = std::make_unique<RequestBodyReader>(
          socket_, streamed_->mode.max_bytes, request.content_length, request.content_length_given,
          with_headers_, owner_.options().body_wait_ms, std::move(streamed_->pending),
          HasTransferEncoding(request.headers), owner_.options().body_min_bytes);
      streamed_reader_ = body_reader_.get();
    } else {
      body_reader_ = std::make_unique<RequestBodyReader>(socket_, kMaxContentLength,
                                                         static_cast<int64_t>(request_body_.size()),
                                                         true, true, 0, request_body_);
    }

    int status;
    std::optional<RequestLog::Page> log_page;
    if (request.uri == "/integrity-local") {
      status = 200;
      headers_.emplace_back("Content-type: text/plain");
      reply_body_ = LocalIntegrityDigest(GetIdentity());
    } else if (request.uri == "/log") {
      status = 200;
      headers_.emplace_back("Content-type: text/plain");
      log_page = owner_.LogPage();
    } else {
      try {
        status = HandleRequest(request.method, request.uri, socket_.RemoteAddress());
      } catch (const std::exception& e) {
        PostLogLine(FormatText(kRequestFailedMessage, {request.uri, e.what()}));
        status = 500;
      } catch (...) {
        PostLogLine(FormatText(kRequestFailedMessage, {request.uri, "unknown error"}));
        status = 500;
      }
    }
    metrics::CountRequest(request.uri, status);
    handing_over_ = SteadyNs();
    if (reply_started_) {
      SendReplyPiece(reply_body_);
    } else {
      SendReply(status, with_headers_, log_page ? &*log_page : nullptr);
    }
    // A client still sending a body it was refused may read the reply only
    // once its sends go through: what it sends is dropped first.
    if (streamed_ && !send_failed_) Drain();
    // The reply is whole once the client has taken it: one that does not
    // within the time-out is reset, else the system would hold its bytes,
    // and the connection, after the close for as long as the client keeps
    // it open.
    if (!send_failed_ &&
        !socket_.WaitSent(std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(owner_.options().socket_timeout_ms))) {
      send_failed_ = true;
    }
    handing_over_ = 0;
    if (send_failed_) {
      socket_.SetLinger(true, 0);
      metrics::CountClosed(metrics::Closed::kReplyNotTaken);
    }
  } catch (...) {
    // An error outside the handler's own catch (out of memory, an empty
    // identity text) ends the connection without a reply, as a thread body
    // that raises does; it must not reach the thread's entry.
  }
}

std::string TCustomHTTPInstanceThread::StatusLine(int status) const {
  return "HTTP/1.0 " + std::to_string(status) + "\r\n";
}

void TCustomHTTPInstanceThread::AddFixedHeaders(std::optional<size_t> length) {
  if (length) headers_.push_back("Content-length: " + std::to_string(*length));
  headers_.emplace_back("Connection: close");
  headers_.push_back("Date: " + FormatHttpDate(LocalTime(owner_.clock().Now())));
  headers_.emplace_back(kServerHeaderLine);
  headers_.emplace_back();
}

bool TCustomHTTPInstanceThread::StartReply(int status) {
  if (reply_started_) return !send_failed_;
  reply_started_ = true;
  // Each piece leaves as it is sent: the last short one would otherwise
  // wait for the client's delayed acknowledgement of the one before.
  socket_.SetNoDelay();
  std::string head = StatusLine(status);
  if (with_headers_) {
    AddFixedHeaders(std::nullopt);
    for (const std::string& line : headers_) head.append(line).append("\r\n");
  }
  if (!socket_.Send(head)) send_failed_ = true;
  return !send_failed_;
}

bool TCustomHTTPInstanceThread::SendReplyPiece(std::string_view bytes) {
  if (!reply_started_ || send_failed_) return false;
  if (!bytes.empty() && !socket_.Send(bytes)) send_failed_ = true;
  return !send_failed_;
}

bool TCustomHTTPInstanceThread::PeerGone() { return send_failed_ || socket_.HungUp(); }

void TCustomHTTPInstanceThread::Drain() {
  using Clock = std::chrono::steady_clock;
  socket_.ShutdownSend();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
  char buffer[16 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    if (socket_.Receive(buffer, sizeof buffer, static_cast<int>(left)) == 0) return;
  }
}

void TCustomHTTPInstanceThread::SendReply(int status, bool with_headers,
                                          const RequestLog::Page* log) {
  const std::string status_line = StatusLine(status);
  const size_t body_size = log ? log->size() : reply_body_.size();
  if (with_headers) AddFixedHeaders(body_size);
  // One deadline for the whole reply, however slowly the client reads.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(owner_.options().socket_timeout_ms);
  // The body from where it lies: ReplyBody(), or the log's shared blocks.
  const auto send_body = [&] {
    if (!log) return socket_.SendBy(reply_body_, deadline);
    for (std::string_view part : log->Parts()) {
      if (!socket_.SendBy(part, deadline)) return false;
    }
    return true;
  };
  // The usual reply: a status line and a few header lines that a fresh
  // connection's send buffer takes whole once it is writable at all. One
  // writability wait and one send then do what a wait and a send per line
  // would (each line is written within the wait, none skipped), at a
  // fraction of the system calls; a profile of short scans showed those
  // calls among the largest costs. Larger header blocks, or a socket that
  // is not writable in time, take the line-by-line path below.
  // Without a protocol the status line goes straight before the body.
  size_t header_bytes = status_line.size();
  if (with_headers) {
    for (const std::string& line : headers_) header_bytes += line.size() + 2;
  }
  if (header_bytes <= kSingleSendHeaderBytes && socket_.CanWrite(kHeaderWriteWaitMs)) {
    const bool body_too = !log && reply_body_.size() <= kSingleSendBodyBytes;
    std::string reply = status_line;
    reply.reserve(header_bytes + (body_too ? reply_body_.size() : 0));
    if (with_headers) {
      for (const std::string& line : headers_) reply.append(line).append("\r\n");
    }
    if (body_too) {
      reply += reply_body_;
      if (!socket_.SendBy(reply, deadline)) send_failed_ = true;
    } else if (!socket_.SendBy(reply, deadline, true) || !send_body()) {
      send_failed_ = true;
    }
    return;
  }

  // Every piece but the last goes out with `more`, so that the status line,
  // the headers and a short body leave in one segment instead of waiting on
  // each other's acknowledgements.
  bool failed = !socket_.SendBy(status_line, deadline, with_headers || body_size > 0);
  if (with_headers) {
    for (size_t i = 0; i < headers_.size(); ++i) {
      // A line the socket cannot take within the wait is skipped; the rest
      // are still tried.
      if (!socket_.CanWrite(kHeaderWriteWaitMs)) continue;
      const bool last = i + 1 == headers_.size() && body_size == 0;
      if (!socket_.SendBy(headers_[i] + "\r\n", deadline, !last)) failed = true;
    }
  }
  if (failed || !send_body()) send_failed_ = true;
}

// ---------------------------------------------------------------------------
// TCustomHTTPDaemonThread

// The running connections and the threads that serve them. Free threads
// wait for connections together (the system wakes one per connection); a
// thread that has served its connection waits again, as long as fewer than
// kIdleConnectionThreads wait already. Each thread holds a share of this, so
// the last notification never touches a daemon that Shutdown let go.
struct TCustomHTTPDaemonThread::ConnectionTracker {
  // A connection whose socket others may shut down: listed from before it
  // reads its request until just before its socket closes.
  struct Entry {
    platform::Socket* socket;
    // Its streamed body's reader, once made, and whether its reply waits
    // for the client (see Serve).
    const std::atomic<const RequestBodyReader*>* streamed;
    const std::atomic<int64_t>* handing_over;
    bool reclaimed = false;  // closed to make room for a newer connection
  };
  using Entries = std::list<Entry>;

  std::mutex mutex;
  std::condition_variable ended;   // a connection or a thread ended, or a wait did
  std::condition_variable orders;  // accepting resumed or ended
  platform::WakeSignal wake;       // set while threads must not wait for connections
  // Guarded by mutex (and so are Set and Clear of `wake`):
  size_t running = 0;       // accepted and not yet ended
  size_t reclaimed = 0;     // of them, closed to make room and not yet ended
  Entries reading;          // reading their requests, longest waiting first
  Entries done_reading;     // answering their requests, or reclaimed
  size_t threads = 0;       // connection threads, busy or free
  size_t free_threads = 0;  // of them, not serving a connection
  size_t waiting = 0;       // of them, waiting for a connection
  bool held = false;        // accepting paused
  bool closed = false;      // accepting ended: free threads end
  bool stopping = false;    // Shutdown is ending connections
};

namespace {

// The options with the host's files where none were given.
ServerOptions WithFiles(ServerOptions options) {
  if (!options.files) options.files = platform::NewNativeFileSystem();
  return options;
}

}  // namespace

TCustomHTTPDaemonThread::TCustomHTTPDaemonThread(ServerOptions options,
                                                 const platform::Clock& clock)
    : options_(WithFiles(std::move(options))),
      clock_(clock),
      connections_(std::make_shared<ConnectionTracker>()) {}

void ShutdownThenDelete::operator()(TCustomHTTPDaemonThread* daemon) const {
  daemon->CutWorkShort();
  daemon->Shutdown();
  delete daemon;
}

TCustomHTTPDaemonThread::~TCustomHTTPDaemonThread() { Shutdown(); }

void TCustomHTTPDaemonThread::Start() {
  if (started_) return;
  started_ = true;
  {
    std::lock_guard lock(state_mutex_);
    port_ = std::to_string(options_.port ? *options_.port : GetDefaultPort());
  }
  thread_ = std::thread([this] { Execute(); });
}

void TCustomHTTPDaemonThread::SetLocalListener(std::unique_ptr<platform::LocalListener> listener) {
  if (!started_) local_listener_ = std::move(listener);
}

void TCustomHTTPDaemonThread::Stop() {
  std::lock_guard lock(state_mutex_);
  terminated_ = true;
  state_changed_.notify_all();
}

void TCustomHTTPDaemonThread::PauseAccepting() {
  std::lock_guard lock(state_mutex_);
  pause_requested_ = true;
  state_changed_.notify_all();
}

void TCustomHTTPDaemonThread::ResumeAccepting() {
  std::lock_guard lock(state_mutex_);
  pause_requested_ = false;
  state_changed_.notify_all();
}

bool TCustomHTTPDaemonThread::IsParked() const {
  std::lock_guard lock(state_mutex_);
  return parked_;
}

void TCustomHTTPDaemonThread::Shutdown() {
  Stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // The listener has ended accepting (see Execute): no thread uses the
  // listening socket any more.
  listen_socket_.Close();
  local_listener_.reset();
  std::unique_lock lock(connections_->mutex);
  connections_->stopping = true;
  for (auto* list : {&connections_->reading, &connections_->done_reading}) {
    for (const ConnectionTracker::Entry& entry : *list) entry.socket->Shutdown();
  }
  connections_->ended.wait(lock, [&] { return connections_->running == 0; });
  connections_->ended.wait(lock, [&] { return connections_->threads == 0; });
}

bool TCustomHTTPDaemonThread::BeginOuter(TCustomHTTPInstanceThread& connection) {
  ConnectionTracker& tracker = *connections_;
  const std::lock_guard lock(tracker.mutex);
  if (tracker.stopping || !MakeRoom(tracker)) return false;
  ++tracker.running;
  tracker.reading.push_back(
      {&connection.socket_, &connection.streamed_reader_, &connection.handing_over_});
  return true;
}

namespace {

template <class Entries>
typename Entries::iterator EntryOf(Entries& entries, const platform::Socket* socket) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const auto& entry) { return entry.socket == socket; });
}

}  // namespace

bool TCustomHTTPDaemonThread::Answering(TCustomHTTPInstanceThread& connection) {
  ConnectionTracker& tracker = *connections_;
  const std::lock_guard lock(tracker.mutex);
  const auto entry = EntryOf(tracker.reading, &connection.socket_);
  // Not among those reading: reclaimed (and moved on) meanwhile.
  if (entry == tracker.reading.end()) return false;
  tracker.done_reading.splice(tracker.done_reading.end(), tracker.reading, entry);
  return true;
}

void TCustomHTTPDaemonThread::Waiting(TCustomHTTPInstanceThread& connection) {
  ConnectionTracker& tracker = *connections_;
  const std::lock_guard lock(tracker.mutex);
  const auto entry = EntryOf(tracker.done_reading, &connection.socket_);
  if (entry == tracker.done_reading.end() || entry->reclaimed) return;
  tracker.reading.splice(tracker.reading.end(), tracker.done_reading, entry);
}

void TCustomHTTPDaemonThread::EndOuter(TCustomHTTPInstanceThread& connection) {
  ConnectionTracker& tracker = *connections_;
  const std::lock_guard lock(tracker.mutex);
  bool reclaimed = false;
  for (auto* list : {&tracker.reading, &tracker.done_reading}) {
    const auto entry = EntryOf(*list, &connection.socket_);
    if (entry == list->end()) continue;
    reclaimed = entry->reclaimed;
    list->erase(entry);
    break;
  }
  --tracker.running;
  if (reclaimed) --tracker.reclaimed;
  tracker.ended.notify_all();
}

uint16_t TCustomHTTPDaemonThread::WaitForListening() {
  std::unique_lock lock(state_mutex_);
  state_changed_.wait(lock, [&] { return bind_done_; });
  return listening_port_;
}

std::string TCustomHTTPDaemonThread::Port() const {
  std::lock_guard lock(state_mutex_);
  return port_;
}

void TCustomHTTPDaemonThread::Log(char level, std::string_view source, std::string_view uri,
                                  std::string_view message) {
  std::string line(1, level);
  line += ' ';
  line += FormatLogTimestamp(LocalTime(clock_.Now()));
  for (std::string_view part : {source, uri, message}) {
    line += ' ';
    line += part;
  }
  line += "\r\n";

  std::string failure;
  {
    std::lock_guard lock(log_mutex_);
    if (options_.log_file.empty()) return;
    const fs::path path(options_.log_file);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    digests::FileInfo folder_info;
    if (options_.files->StatFile(folder.string(), folder_info) != 0 || !folder_info.directory) {
      return;  // no folder, no log: not an error
    }
    // A file that cannot be opened or written loses this line only; each
    // kind of failure is told once, not with every line.
    const int error = options_.files->AppendToFile(options_.log_file, line);
    if (error == 0) {
      log_write_failures_.clear();
      return;
    }
    if (!log_write_failures_.insert(error).second) return;
    failure = "cannot write the log file " + options_.log_file + ": " + ErrnoText(error) +
              "; its lines are lost until it can be written (free space on its file system, "
              "fix its permissions or set [service] log_file)";
  }
  AddLogLine(failure);
  if (options_.on_log_write_error) {
    options_.on_log_write_error(failure);
  } else {
    std::cerr << failure + "\n" << std::flush;
  }
}

void TCustomHTTPDaemonThread::AddLogLine(std::string_view text) {
  std::string line = "[" + FormatLogTimestamp(LocalTime(clock_.Now())) + "] ";
  line += text;
  log_lines_.Add(line);  // cut there to its cap
}

std::vector<std::string> TCustomHTTPDaemonThread::LogLines() const { return log_lines_.Lines(); }

std::string TCustomHTTPDaemonThread::LogText() const { return log_lines_.Text(); }

RequestLog::Page TCustomHTTPDaemonThread::LogPage() const { return log_lines_.TakePage(); }

void TCustomHTTPDaemonThread::ReportBindError(std::string_view text, bool fatal) {
  std::string line(text);
  line += " (" + options_.bind_address + ":" + Port() + "): ";
  line += fatal ? "choose another [service] bind address or port"
                : "choose another [service] port or stop the program using it";
  if (options_.on_bind_error) {
    options_.on_bind_error(line, fatal);
  } else {
    std::cerr << line + "\n" << std::flush;
  }
}

void TCustomHTTPDaemonThread::FailAndExit(std::string_view format, const std::string& error) {
  const std::string text = FormatText(format, {error});
  Log('e', options_.bind_address, "", text);
  // The log file may be where nobody looks first: the one line goes to
  // whoever started the process too.
  ReportBindError(text, true);
  // A listener that cannot work for any reason but a taken port ends the
  // whole process with exit code 1, so a supervisor sees the failure. No
  // clean-up runs: other threads may still be using what it would free.
  std::_Exit(1);
}

bool TCustomHTTPDaemonThread::Bind() {
  const std::string& address = options_.bind_address;
  const uint16_t wanted = options_.port ? *options_.port : static_cast<uint16_t>(GetDefaultPort());
  listen_socket_ = platform::Socket::NewTcp();
  if (!listen_socket_.valid()) FailAndExit(kBindErrorMessage, listen_socket_.LastErrorText());
  listen_socket_.SetLinger(true, kLingerMs);
  listen_socket_.SetReuseAddress();
  listen_socket_.Bind(address, wanted);
  const int bind_error = listen_socket_.LastError();
  const uint16_t bound = listen_socket_.LocalPort();
  if (bind_error == EADDRINUSE || (bind_error == 0 && wanted != 0 && bound != wanted)) {
    Log('e', address, "", kPortInUseMessage);
    ReportBindError(kPortInUseMessage, false);
    Stop();
    return false;
  }
  if (bind_error != 0) FailAndExit(kBindErrorMessage, listen_socket_.LastErrorText());
  listen_socket_.Listen();
  if (listen_socket_.LastError() == EADDRINUSE) {
    // Another listener bound the same port at the same moment and got to
    // listen first: the port is taken after all.
    Log('e', address, "", kPortInUseMessage);
    ReportBindError(kPortInUseMessage, false);
    Stop();
    return false;
  }
  if (listen_socket_.LastError() != 0) {
    FailAndExit(kListenErrorMessage, listen_socket_.LastErrorText());
  }
  listen_socket_.SetNonBlocking();
  std::lock_guard lock(state_mutex_);
  port_ = std::to_string(bound);
  listening_port_ = bound;
  return true;
}

void TCustomHTTPDaemonThread::Execute() {
  try {
    Listen();
  } catch (...) {
    // Nothing leaves a thread's entry. What escapes the listener was not
    // foreseen, and a listener in an unknown state can neither be trusted to
    // accept nor to end cleanly: as after a failed bind, it says why in the
    // log and to whoever started the process, and ends the process with exit
    // code 1 for the supervisor to restart.
    const std::string text = FormatText(kListenerFailedMessage, {CurrentExceptionText()});
    try {
      Log('e', options_.bind_address, "", text);
      if (options_.on_bind_error) {
        options_.on_bind_error(text, true);
      } else {
        std::cerr << text + "\n" << std::flush;
      }
    } catch (...) {
      // Nowhere left to say it; the exit code still tells.
    }
    std::_Exit(1);
  }
}

void TCustomHTTPDaemonThread::Listen() {
  const bool bound = Bind();
  Log('9', options_.bind_address, "", FormatText(kListeningMessage, {Port()}));
  {
    std::lock_guard lock(state_mutex_);
    bind_done_ = true;
    if (!bound) listening_port_ = 0;
    state_changed_.notify_all();
  }

  while (!terminated_) {
    bool pause = false;
    {
      std::lock_guard lock(state_mutex_);
      pause = pause_requested_ && !terminated_;
    }
    if (pause) {
      // The only place the listener parks, holding no lock of its own; no
      // connection is accepted while it is parked.
      HoldConnectionThreads(true);
      {
        std::unique_lock lock(state_mutex_);
        parked_ = true;
        state_changed_.wait(lock, [&] { return !pause_requested_ || terminated_.load(); });
        parked_ = false;
      }
      if (terminated_) break;  // still held: nothing more is accepted
      HoldConnectionThreads(false);
    }
    Idle();
    if (bound) KeepAThreadWaiting();
    {
      std::unique_lock lock(state_mutex_);
      state_changed_.wait_for(lock, std::chrono::milliseconds(kAcceptPollMs),
                              [&] { return terminated_.load() || pause_requested_; });
    }
    if (terminated_) break;
  }

  // Accepting ends: free threads leave their waits and end; a thread that
  // has just accepted a connection still serves it.
  {
    ConnectionTracker& tracker = *connections_;
    std::unique_lock lock(tracker.mutex);
    tracker.closed = true;
    tracker.wake.Set();
    tracker.orders.notify_all();
    tracker.ended.wait(lock, [&] { return tracker.waiting == 0; });
  }
  ended_ = true;
}

void TCustomHTTPDaemonThread::HoldConnectionThreads(bool hold) {
  ConnectionTracker& tracker = *connections_;
  std::unique_lock lock(tracker.mutex);
  if (tracker.closed) return;
  tracker.held = hold;
  if (hold) {
    tracker.wake.Set();
    tracker.ended.wait(lock, [&] { return tracker.waiting == 0; });
  } else {
    tracker.wake.Clear();
    tracker.orders.notify_all();
  }
}

void TCustomHTTPDaemonThread::KeepAThreadWaiting() {
  {
    ConnectionTracker& tracker = *connections_;
    std::lock_guard lock(tracker.mutex);
    if (tracker.closed || tracker.held || tracker.free_threads > 0) return;
    ++tracker.threads;
    ++tracker.free_threads;
  }
  StartConnectionThread();
}

void TCustomHTTPDaemonThread::StartConnectionThread() {
  try {
    std::thread([this, tracker = connections_] { ServeConnections(*tracker); }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: connections wait in the backlog until a
    // thread comes free, or the listener tries again.
    std::lock_guard lock(connections_->mutex);
    --connections_->threads;
    --connections_->free_threads;
    connections_->ended.notify_all();
  }
}

void TCustomHTTPDaemonThread::ServeConnections(ConnectionTracker& tracker) {
  std::unique_lock lock(tracker.mutex);
  // Made under the lock: once accepting has ended, no thread starts to use
  // the listening socket.
  std::optional<platform::ConnectionWaiter> waiter;
  if (!tracker.closed) {
    waiter.emplace(listen_socket_, tracker.wake,
                   local_listener_ ? &local_listener_->socket() : nullptr);
  }
  for (;;) {
    if (tracker.closed) break;
    if (tracker.held) {
      tracker.orders.wait(lock);
      continue;
    }
    if (tracker.waiting >= kIdleConnectionThreads) break;
    ++tracker.waiting;
    lock.unlock();
    const platform::ConnectionWaiter::Event event = waiter->Wait();
    platform::Socket client;
    if (event == platform::ConnectionWaiter::Event::kConnection) client = waiter->Accept();
    const int accept_error = client.valid() ? 0 : waiter->LastError();
    lock.lock();
    if (--tracker.waiting == 0) tracker.ended.notify_all();
    if (event == platform::ConnectionWaiter::Event::kFailed) break;  // the listener starts another
    if (!client.valid()) {
      if (event == platform::ConnectionWaiter::Event::kConnection && accept_error != EAGAIN &&
          accept_error != ECONNABORTED) {
        // Out of descriptors or memory: the connection stays pending and
        // would wake this thread again at once.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMs));
        lock.lock();
      }
      continue;
    }
    // Someone must wait for the next connection while this one is served.
    const bool start_thread = --tracker.free_threads == 0 && !tracker.closed && !tracker.held;
    if (start_thread) {
      ++tracker.threads;
      ++tracker.free_threads;
    }
    lock.unlock();
    if (start_thread) StartConnectionThread();
    Serve(tracker, std::move(client));
    lock.lock();
    ++tracker.free_threads;
  }
  waiter.reset();
  --tracker.free_threads;
  --tracker.threads;
  tracker.ended.notify_all();
}

bool TCustomHTTPDaemonThread::MakeRoom(ConnectionTracker& tracker) {
  if (tracker.running - tracker.reclaimed >= static_cast<size_t>(options_.max_connections)) {
    // Every place is taken. The connection that has waited longest for its
    // request gives way (nginx reuses its idle connections the same way),
    // so that connections held open without a request never lock a new
    // client out; else the one reading a streamed body whose last piece
    // came longest ago (a client dripping its body would otherwise hold
    // its place until its rate is found short). One that is answering a
    // request whose body is in is never closed. Its thread ends as soon
    // as it wakes, and does not count meanwhile.
    if (!tracker.reading.empty()) {
      metrics::CountEvicted();
      ConnectionTracker::Entry& oldest = tracker.reading.front();
      oldest.reclaimed = true;
      oldest.socket->Shutdown();
      tracker.done_reading.splice(tracker.done_reading.end(), tracker.reading,
                                  tracker.reading.begin());
    } else {
      // Of the replies their clients have not taken (past a short grace
      // that any reading client's takes) and the streamed bodies still
      // arriving, the one whose client did its last part longest ago.
      const int64_t now_ns = SteadyNs();
      ConnectionTracker::Entry* slowest = nullptr;
      int64_t slowest_ns = 0;
      for (ConnectionTracker::Entry& entry : tracker.done_reading) {
        if (entry.reclaimed) continue;
        int64_t since = entry.handing_over->load();
        if (since != 0 && now_ns - since < kHandOverGraceMs * 1000000) continue;
        if (since == 0) {
          const RequestBodyReader* reader = entry.streamed->load();
          if (reader == nullptr || !reader->progress().arriving) continue;
          since = reader->progress().last_piece_ns;
        }
        if (slowest == nullptr || since < slowest_ns) {
          slowest = &entry;
          slowest_ns = since;
        }
      }
      if (slowest == nullptr) {  // all are answering
        metrics::CountClosed(metrics::Closed::kMaxConnections);
        return false;
      }
      metrics::CountEvicted();
      slowest->reclaimed = true;
      slowest->socket->Shutdown();
    }
    ++tracker.reclaimed;
  }
  return true;
}

void TCustomHTTPDaemonThread::Serve(ConnectionTracker& tracker, platform::Socket socket) {
  {
    std::lock_guard lock(tracker.mutex);
    if (!MakeRoom(tracker)) return;  // all are answering: closed at once
    ++tracker.running;
  }
  metrics::ConnectionOpened();
  std::unique_ptr<TCustomHTTPInstanceThread> connection;
  try {
    connection = GetConnectionClass(std::move(socket));
    if (connection) {
      connection->SetOnLogLine([this](std::string_view text) { AddLogLine(text); });
    }
  } catch (...) {
    connection.reset();
  }
  bool reclaimed = false;
  if (connection) {
    ConnectionTracker::Entries::iterator entry;
    {
      std::lock_guard lock(tracker.mutex);
      entry = tracker.reading.insert(
          tracker.reading.end(),
          {&connection->socket_, &connection->streamed_reader_, &connection->handing_over_});
      // Shutdown has woken the connections it knew of already.
      if (tracker.stopping) connection->socket_.Shutdown();
    }
    HttpRequestParser parser;
    const auto read_start = std::chrono::steady_clock::now();
    bool answer = connection->ReadRequest(parser);
    {
      // Decided under the lock: either the request is whole and is answered,
      // or the connection was reclaimed first and closes without reply.
      std::lock_guard lock(tracker.mutex);
      reclaimed = entry->reclaimed;
      if (reclaimed) {
        answer = false;
      } else {
        tracker.done_reading.splice(tracker.done_reading.end(), tracker.reading, entry);
      }
    }
    if (!answer && !reclaimed) {
      metrics::CountClosed(metrics::ClosedWithoutRequest(
          parser.rejected(), std::chrono::steady_clock::now() - read_start,
          std::chrono::milliseconds(options_.request_deadline_ms)));
    }
    if (answer) connection->Answer(parser.request());
    {
      // Out of the list before the socket closes, so Shutdown never touches
      // a descriptor number that may already be reused. A streamed body may
      // have been closed to make room meanwhile.
      std::lock_guard lock(tracker.mutex);
      reclaimed = entry->reclaimed;
      connection->streamed_reader_ = nullptr;
      tracker.done_reading.erase(entry);
    }
    connection.reset();
  }
  metrics::ConnectionEnded();
  std::lock_guard lock(tracker.mutex);
  --tracker.running;
  if (reclaimed) --tracker.reclaimed;
  tracker.ended.notify_all();
}

}  // namespace kx::web
