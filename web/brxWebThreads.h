// The generic HTTP server: a listener thread that binds one TCP port, and
// connection threads that accept connections on it, each reading one
// HTTP/1.0 request, answering it and closing the connection. The thread that
// accepts a connection serves it itself (no hand-over between threads);
// while it does, another free thread waits for the next connection, and one
// is started when none is free, so every connection has a thread to itself.
// Threads that have served their connection wait for the next one (a few of
// them), so that most connections start without a thread being made.
//
// A service derives from both classes:
//
//   class MyServer : public TCustomHTTPInstanceThread {
//    public:
//     using TCustomHTTPInstanceThread::TCustomHTTPInstanceThread;
//    protected:
//     std::string GetIdentity() const override { return "MySvc"; }
//     int HandleRequest(const std::string& method, const std::string& uri,
//                       const std::string& remote_address) override {
//       Headers().push_back("Content-type: text/plain");
//       ReplyBody() = "result=0\r\n";
//       PostLogLine("answered " + uri);
//       return 200;
//     }
//   };
//   class MyDaemon : public TCustomHTTPDaemonThread {
//    public:
//     using TCustomHTTPDaemonThread::TCustomHTTPDaemonThread;
//    protected:
//     int GetDefaultPort() const override { return 8080; }
//     std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(
//         platform::Socket socket) override {
//       return std::make_unique<MyServer>(std::move(socket), *this);
//     }
//   };
//
//   // After construction (the threads call the overrides); the only way to
//   // start one. The handle shuts the server down while MyDaemon's members
//   // still exist, then deletes it.
//   ServerPtr<MyDaemon> daemon = StartServer(std::make_unique<MyDaemon>(options));
//
// The built-in paths "/integrity-local" and "/log" are answered by the
// connection itself; every other request goes to HandleRequest.
//
// Streamed bodies and replies: a connection class may take a request's body
// piece by piece as it arrives instead of whole beforehand, and send its
// reply in pieces as they are ready (see BodyMode, RequestBodyReader,
// TCustomHTTPInstanceThread::StartReply):
//
//   BodyMode ChooseBodyMode(const std::string& method, const std::string& uri,
//                           int64_t content_length) override {
//     return uri.starts_with("/upload") ? BodyMode::Streamed(100 << 20)
//                                       : BodyMode::Buffered();
//   }
//   int HandleRequest(...) override {
//     RequestBodyReader& body = Body();
//     for (;;) {
//       const RequestBodyReader::Piece piece = body.Next();
//       if (piece.status == RequestBodyReader::Status::kEnd) break;
//       if (piece.status != RequestBodyReader::Status::kData) {
//         // Too large, stalled, cut short, malformed: answer and stop.
//         ReplyBody() = std::string(RequestBodyReader::StatusText(piece.status));
//         return 400;
//       }
//       Consume(piece.bytes);  // the handler's own work
//     }
//     if (!StartReply(200)) return 200;  // the client has gone
//     for (const std::string& record : records) {
//       if (!SendReplyPiece(record) || PeerGone()) break;
//     }
//     return 200;  // what is left in ReplyBody() goes last
//   }
//
// Reading and answering may interleave: a handler can start its reply and
// send a record per piece while the body still arrives.
//
// Bounds (web/constants.h): a request must arrive whole within one deadline
// (ServerOptions::request_deadline_ms) and within the line, header and body
// caps, or its connection is closed without reply. At most max_connections
// connections run at once; when all are taken, the one that has waited
// longest for its request is closed without reply to make room for a new
// one, so idle connections never lock a fresh client out. A connection whose
// request has arrived is never closed this way.
//
// A streamed body is outside the request deadline (it may legitimately take
// minutes): only its header is bound by it, and the body by a least rate:
// ServerOptions::body_min_bytes in every ServerOptions::body_wait_ms, so a
// client dripping a byte now and then is stopped however long it goes on.
// When every place is taken and no connection waits for its request, the
// one that has waited longest (over kHandOverGraceMs) for its client to
// take its reply is closed to make room, else the connection reading a streamed body whose last
// piece came longest ago; one that is working on its answer never is.
//
// Replies: each send of a reply has the connection's send time-out for the
// whole of it, however slowly the client reads; a connection whose reply
// could not be sent in time is reset, so that the system drops the bytes it
// still held for that client. The "/log" page goes out from the log's own
// shared blocks, never copied per client.
#ifndef KX_WEB_BRXWEBTHREADS_H_
#define KX_WEB_BRXWEBTHREADS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/access_check.h"
#include "platform/clock.h"
#include "platform/file_handle.h"
#include "platform/socket.h"
#include "web/constants.h"
#include "web/request_log.h"
#include "web/server_ptr.h"

namespace kx::platform {
class FileSystem;
class LocalListener;
class PeerCredentials;
}  // namespace kx::platform

namespace kx::web {

class HttpRequestParser;
struct HttpRequest;
class TCustomHTTPDaemonThread;

// Starts `daemon` and hands it back in the owner that shuts it down.
// Configure it (SetLocalListener, AddLogLine) before.
template <class Daemon>
ServerPtr<Daemon> StartServer(std::unique_ptr<Daemon> daemon);

// How the listener is set up (the scan service fills it from [service]:
// service/service_settings.h).
struct ServerOptions {
  // Program folder (home).
  std::string home;
  // Dotted IPv4 address to bind (bind).
  std::string bind_address = kDefaultBindAddress;
  // Port (port); unset: the subclass's GetDefaultPort; 0: any free port,
  // which WaitForListening then reports.
  std::optional<uint16_t> port;
  // Listener log file (log_file); empty: no log file is written.
  std::string log_file;
  // Connection threads that may run at once (max_connections).
  int max_connections = kDefaultMaxConnections;
  // Told, besides the log file, when the port cannot be bound: one line
  // with the log's text, the address and what to do, and whether the
  // process ends (fatal) or only the listener. Called on the listener
  // thread. Unset: the line goes to standard error.
  std::function<void(std::string_view line, bool fatal)> on_bind_error;
  // Told, besides "/log", when the log file cannot be written: one line
  // per kind of failure (its errno value), and again for a kind that comes
  // back after a line was written. Called on the thread that logged.
  // Unset: the line goes to standard error.
  std::function<void(std::string_view line)> on_log_write_error;
  // Time a connection has, from its accept, to send its whole request (not
  // a setting; tests shorten it).
  int request_deadline_ms = kRequestDeadlineMs;
  // Longest wait for the next piece of a streamed body (not a setting;
  // tests shorten it).
  int body_wait_ms = kBodyWaitMs;
  // Time each send of a reply has, and each read without a wait of its
  // own (not a setting; tests shorten it).
  int socket_timeout_ms = kConnectionSocketTimeoutMs;
  // Least bytes of a streamed body in each body_wait_ms (not a setting;
  // tests change it). 1: only a client that sends nothing has stalled.
  int64_t body_min_bytes = kBodyMinBytes;
  // The local socket's path (local_socket); empty: none. The daemon serves
  // it once given a listener there (SetLocalListener).
  std::string local_socket;
  // Tells connections who their caller is; unset: the system's
  // (platform::LinuxPeerCredentials). Tests put a fake here.
  std::shared_ptr<const platform::PeerCredentials> peer_credentials;
  // What the log file is written through; unset: the host's files
  // (platform::NewNativeFileSystem). Tests put a fake here.
  std::shared_ptr<const platform::FileSystem> files;
};

// How a request's body is read; chosen per request by
// TCustomHTTPInstanceThread::ChooseBodyMode.
struct BodyMode {
  // Read whole before HandleRequest, within the request deadline and
  // kMaxContentLength (a longer announced length closes the connection
  // without reply): RequestBody(). The default.
  static BodyMode Buffered() { return BodyMode(); }
  // Left to HandleRequest, which reads it through Body() as it arrives, up
  // to `max_bytes` bytes (no other cap applies).
  static BodyMode Streamed(int64_t max_bytes) {
    BodyMode mode;
    mode.streamed = true;
    mode.max_bytes = max_bytes;
    return mode;
  }

  bool streamed = false;
  int64_t max_bytes = 0;
};

// The body of one request, handed to HandleRequest as it arrives
// (TCustomHTTPInstanceThread::Body()). Its end:
// - with a Content-Length, once that many bytes have come (bytes sent
//   beyond it are not read, and never reach the handler);
// - without one, when the client closes its sending side (shutdown(SHUT_WR)
//   or close): a client that does not know the length ahead (a pipe)
//   streams until it is done;
// - a request line without protocol has no body.
// A body sent with a Transfer-Encoding (HTTP/1.1 clients such as curl send
// one "chunked" when they do not know the length) ends at once in kEncoded:
// its bytes are not the body's, and taking them as such would be wrong.
// A streamed body longer than its limit, announced (refused before a byte
// of it is read) or sent, ends in kTooLarge; one sent without a length
// hands out its bytes up to the limit first. In buffered mode the reader
// gives RequestBody() as one piece.
//
// Owned by its connection; used by the connection's thread only. Never
// throws (a failure is a status).
class RequestBodyReader {
 public:
  enum class Status {
    kData,       // `bytes` holds the next piece, never empty
    kEnd,        // the whole body has been read
    kTooLarge,   // announced or sent beyond the limit
    kTimedOut,   // nothing came within ServerOptions::body_wait_ms
    kCut,        // the client closed before the announced length, or the
                 // server is shutting down
    kMalformed,  // a Content-Length that is not a decimal length
    kEncoded,    // a Transfer-Encoding (chunked), which this server does not
                 // decode: the bytes would not be the body
  };
  struct Piece {
    Status status = Status::kEnd;
    // Valid until the next call of Next.
    std::string_view bytes;
  };

  // Made by the connection for each request (public for tests): reads from
  // `socket`, which must outlive it, at most `max_bytes`; `content_length`
  // and `length_given` are what the header said (a given length below 0 is
  // malformed); `has_body` is false for a request line without protocol;
  // each wait for a piece lasts at most `wait_ms`; `pending` holds the body
  // bytes that came with the header; `encoded`: the header named a
  // Transfer-Encoding. With `min_bytes` above 1, at least that many bytes
  // (or the rest of an announced length) must come within each `wait_ms`,
  // counted from the start and again from each time they have come: a
  // body slower than that has stalled (kTimedOut) however often a byte
  // arrives.
  RequestBodyReader(platform::Socket& socket, int64_t max_bytes, int64_t content_length,
                    bool length_given, bool has_body, int wait_ms, std::string pending,
                    bool encoded = false, int64_t min_bytes = 1);
  RequestBodyReader(const RequestBodyReader&) = delete;
  RequestBodyReader& operator=(const RequestBodyReader&) = delete;
  ~RequestBodyReader();

  // The next piece, waiting at most body_wait_ms for it. Once a status other
  // than kData has come, every later call returns it again.
  Piece Next();
  // Waits, as Next would, until Next can answer without waiting (true), or
  // until `wake_fd` becomes readable (false: the caller has other work
  // first, and asks again after it). The wait for one piece is
  // body_wait_ms in all, however often it is woken.
  bool WaitForPiece(int wake_fd);

  // The announced length; nullopt when the request gave none (or a
  // malformed one).
  std::optional<int64_t> announced_length() const;
  // The most bytes the body may have (its mode's limit; kMaxContentLength
  // when buffered).
  int64_t max_bytes() const { return max_bytes_; }
  // Body bytes handed out so far.
  int64_t received() const { return received_; }
  // Whether the body still arrives (no status but kData yet), and the
  // steady-clock time of its last piece (of the reader's making before the
  // first), in nanoseconds: for the listener, which reads them from its own
  // thread to choose a connection to close when all places are taken.
  struct Progress {
    std::atomic<bool> arriving{false};
    std::atomic<int64_t> last_piece_ns{0};
  };
  const Progress& progress() const { return progress_; }

  // A short English phrase for a status that is not kData ("request body
  // over the limit", ...), for messages.
  static std::string_view StatusText(Status status);

 private:
  Piece Finish(Status status);
  // A piece of `n` bytes came: counts it against the least rate.
  void Arrived(int64_t n);

  platform::Socket& socket_;
  const int64_t max_bytes_;
  // -1: read to the client's end of stream.
  const int64_t length_;
  const int wait_ms_;
  const int64_t min_bytes_;
  // The least rate: bytes still due by window_end_.
  int64_t window_due_ = 0;
  std::chrono::steady_clock::time_point window_end_;
  Progress progress_;
  std::string pending_;  // bytes that came with the header, handed out first
  std::string buffer_;   // the last piece read from the socket
  bool pending_handed_out_ = false;
  int64_t received_ = 0;
  std::optional<Status> final_;
  // Past the limit: the bytes within it were handed out, the next call ends.
  bool over_limit_ = false;
  // Set by WaitForPiece: when the wait for the next piece runs out.
  std::optional<std::chrono::steady_clock::time_point> wait_deadline_;
};

// Serves one accepted connection: reads one request, answers it, and is
// destroyed with the connection when done. Created by the listener through
// GetConnectionClass and run on a thread of its own, which owns it.
//
// HandleRequest runs on that thread; it writes the reply body to ReplyBody()
// and may add reply header lines ("Name: value", no CR LF) to Headers(). An
// exception it throws gives status 500 and the line "Processing request %s
// failed (reason: %s)" on "/log"; whatever it wrote before is still sent.
class TCustomHTTPInstanceThread {
 public:
  using LogLineCallback = std::function<void(std::string_view)>;

  // Takes over the connection; sets its send and receive time-outs.
  TCustomHTTPInstanceThread(platform::Socket socket, TCustomHTTPDaemonThread& owner);
  virtual ~TCustomHTTPInstanceThread();
  TCustomHTTPInstanceThread(const TCustomHTTPInstanceThread&) = delete;
  TCustomHTTPInstanceThread& operator=(const TCustomHTTPInstanceThread&) = delete;

  // Set by the listener (to its AddLogLine) before the thread starts.
  void SetOnLogLine(LogLineCallback callback) { on_log_line_ = std::move(callback); }

  // Hands a line for "/log" to OnLogLine (nothing when none is set) and
  // returns when it has been added. May be called with the handler's own
  // locks held, never with the log lock.
  void PostLogLine(std::string_view text);

 protected:
  // The identity text mixed into "/integrity-local"; never empty.
  virtual std::string GetIdentity() const = 0;
  // Answers a request for any path but the built-in ones; returns the HTTP
  // status code. `uri` is trimmed; `remote_address` is the peer's dotted
  // IPv4 address. May throw.
  virtual int HandleRequest(const std::string& method, const std::string& uri,
                            const std::string& remote_address) = 0;

  TCustomHTTPDaemonThread& Owner() const { return owner_; }
  // How the body of the request to `uri` is read; called once its header
  // has arrived, before the body (content_length -1: none, or malformed),
  // for every path but the built-in ones. The default buffers every body.
  virtual BodyMode ChooseBodyMode(const std::string& method, const std::string& uri,
                                  int64_t content_length);

  // The request body as it arrives; for HandleRequest. A buffered body
  // comes as one piece.
  RequestBodyReader& Body() { return *body_reader_; }

  // Streamed reply: sends the status line and Headers() at once (with
  // "Connection: close", the date and the server, but no Content-length:
  // the end of the reply is marked by closing the connection, as HTTP/1.0
  // allows); SendReplyPiece then sends body bytes as they are ready. Once a
  // reply is started, HandleRequest's status is not sent again, and what
  // it leaves in ReplyBody() goes out after the pieces. An exception after
  // the start ends the reply where it is (with the "/log" line). Both
  // return false once a send failed (the client has gone; give up). A
  // second StartReply sends nothing and only says whether sends still work.
  bool StartReply(int status);
  bool SendReplyPiece(std::string_view bytes);
  // True when the client can no longer receive the reply: a send failed or
  // the connection was reset or shut down by the server's own Shutdown.
  // Does not wait. A client that closed its socket after sending (or half
  // closed it) is noticed by the next send or the one after.
  bool PeerGone();

  // Reply header lines; empty when HandleRequest is called.
  std::vector<std::string>& Headers() { return headers_; }
  // Reply body bytes; empty when HandleRequest is called.
  std::string& ReplyBody() { return reply_body_; }
  // The request body (bytes of the announced Content-Length); empty for a
  // streamed body.
  const std::string& RequestBody() const { return request_body_; }
  // The user behind this connection's peer (ServerOptions::
  // peer_credentials), settled once when the connection was accepted,
  // before its request was read; nullopt for a peer that is not on this
  // machine or could not be told (a caller with no rights).
  const std::optional<platform::Caller>& PeerCaller() const { return peer_caller_; }
  // The connection's socket, for watching it from another thread
  // (platform::Socket::PeerEnded); the connection's own thread does the
  // rest.
  const platform::Socket& ClientSocket() const { return socket_; }
  // The same for a connection class that frames its own protocol on it.
  platform::Socket& ConnectionSocket() { return socket_; }
  // The descriptor the client passed along with its request over the local
  // socket, handed over to the caller; invalid when none came.
  platform::FileHandle TakePassedDescriptor() { return socket_.TakeReceivedDescriptor(); }

 private:
  friend class TCustomHTTPDaemonThread;

  // The two halves of the thread body; the connection thread decides in
  // between whether the request is still to be answered. Neither throws: an
  // error that escapes ends the connection without a reply.
  //
  // Reads until `parser` holds a whole request, within the request
  // deadline; false when the connection is to be closed without reply
  // (malformed, over a cap, past the deadline, closed by the client, or
  // woken by Socket::Shutdown).
  // A streamed body is left to the handler: what came of it with the
  // header waits in `streamed_`.
  bool ReadRequest(HttpRequestParser& parser);
  // Answers a whole request: a built-in path or HandleRequest, then the
  // reply.
  void Answer(const HttpRequest& request);
  // Sends the reply: ReplyBody(), or the "/log" page `log` when given.
  void SendReply(int status, bool with_headers, const RequestLog::Page* log = nullptr);
  // The header block of a reply: status line, and with headers Headers()
  // with `length` (none: no Content-length line) and the fixed lines.
  std::string StatusLine(int status) const;
  void AddFixedHeaders(std::optional<size_t> length);
  // After a reply to a streamed body that was not read to its end: closes
  // the sending side and reads what the client still sends, for at most
  // kDrainMs, so that closing does not reset the connection (which could
  // destroy the reply before the client has read it).
  void Drain();

  TCustomHTTPDaemonThread& owner_;
  platform::Socket socket_;
  LogLineCallback on_log_line_;
  std::vector<std::string> headers_;
  std::string request_body_;
  std::string reply_body_;
  // Set by ReadRequest for a streamed body.
  struct Streamed {
    BodyMode mode;
    std::string pending;  // body bytes that came with the header
  };
  std::optional<Streamed> streamed_;
  std::unique_ptr<RequestBodyReader> body_reader_;
  // The streamed body's reader once made (for the listener's choice of a
  // connection to close); null before, and for a buffered body.
  std::atomic<const RequestBodyReader*> streamed_reader_{nullptr};
  // Steady-clock nanoseconds since the reply is being handed to the client
  // (sent and waited for), 0 before and after; for the listener's choice
  // too.
  std::atomic<int64_t> handing_over_{0};
  bool reply_started_ = false;
  bool with_headers_ = true;  // the request had a protocol
  bool send_failed_ = false;
  std::optional<platform::Caller> peer_caller_;  // settled at the accept
};

// The listening thread. Owns the listening socket, the listener's log file
// and the lines of "/log". Construct, then Start(); a subclass supplies the
// default port and makes the connection objects.
//
// Threads: Start, Stop, PauseAccepting, ResumeAccepting and Shutdown are
// meant for the owning thread; Log, AddLogLine, LogLines and LogText may be
// called from any thread. The log lock guards the log file, the "/log" lines
// have a lock of their own (RequestLog); neither is held while waiting for
// anything else, nor for longer than one line's bytes take to copy.
//
// Teardown: Shutdown() stops the listener, wakes connections blocked reading
// and waits until every connection thread has ended. Threads run only once
// StartServer has started the server, and the ServerPtr it returns calls
// CutWorkShort and Shutdown before any destructor runs, so a subclass's
// members are never freed under a running handler and no subclass has to
// remember to shut down in its own destructor. Shutdown may also be called
// earlier, and again (it then does nothing).
class TCustomHTTPDaemonThread {
 public:
  explicit TCustomHTTPDaemonThread(ServerOptions options,
                                   const platform::Clock& clock = platform::SystemClock());
  virtual ~TCustomHTTPDaemonThread();
  TCustomHTTPDaemonThread(const TCustomHTTPDaemonThread&) = delete;
  TCustomHTTPDaemonThread& operator=(const TCustomHTTPDaemonThread&) = delete;

  // Serves the local socket `listener` beside the TCP port, alike (the
  // connection threads accept on both); Shutdown closes it and removes its
  // file. REQUIRES: before StartServer.
  void SetLocalListener(std::unique_ptr<platform::LocalListener> listener);
  // Ends the accept loop within about 100 ms; returns at once and releases
  // a parked listener.
  void Stop();
  // Parks the listener at the top of its accept loop, where it accepts no
  // connection until ResumeAccepting; returns at once. Running connections
  // are not affected; new ones wait in the backlog.
  void PauseAccepting();
  void ResumeAccepting();
  // True while the listener is parked by a pause.
  bool IsParked() const;
  // Stops and joins the listener, shuts down the sockets of running
  // connections and waits until every connection thread has ended.
  void Shutdown();
  // For a connection another listener accepted and serves itself (clamd's
  // protocol), counted among max_connections like this server's own:
  // BeginOuter takes it a place, making room as for a connection of this
  // server (false: none could be made, or the server is stopping; close it
  // without EndOuter). It is then waiting for its next request, and may be
  // closed (its socket shut down) to make room for a newer connection,
  // until Answering, which says false when that happened (end it without a
  // reply) and otherwise keeps it until Waiting. EndOuter, before its
  // socket closes, gives the place back.
  bool BeginOuter(TCustomHTTPInstanceThread& connection);
  bool Answering(TCustomHTTPInstanceThread& connection);
  void Waiting(TCustomHTTPInstanceThread& connection);
  void EndOuter(TCustomHTTPInstanceThread& connection);

  // Waits until the listener has tried to bind; returns the port it listens
  // on, or 0 when binding failed. REQUIRES: started (StartServer).
  uint16_t WaitForListening();
  // True once the listener thread has ended.
  bool HasEnded() const { return ended_.load(); }

  // The port as decimal text (once started; the bound port for port 0 once
  // WaitForListening has returned).
  std::string Port() const;
  const ServerOptions& options() const { return options_; }
  const platform::Clock& clock() const { return clock_; }

  // Writes "<level> <yyyy-mm-dd hh:nn:ss> <source> <uri> <message>" and CR LF
  // to the log file. A missing folder loses the line silently; a file that
  // cannot be written loses it too, and is told (on_log_write_error).
  void Log(char level, std::string_view source, std::string_view uri, std::string_view message);
  // Appends "[yyyy-mm-dd hh:nn:ss] <text>" (local time) to the "/log" lines,
  // cut to kMaxLogLineBytes, dropping the oldest beyond kMaxLogLines and
  // kMaxLogBytes.
  void AddLogLine(std::string_view text);
  std::vector<std::string> LogLines() const;
  // The "/log" lines as one text, each followed by CR LF.
  std::string LogText() const;
  // The same as shares of the log's blocks, for sending without a copy.
  RequestLog::Page LogPage() const;

 protected:
  // Called once per pass of the listener's loop (at least every 100 ms), on
  // the listener thread.
  virtual void Idle() {}
  // Called by the ServerPtr on the owning thread before its Shutdown: the
  // place to cut long handlers short (cancel scans, release waits), so
  // that Shutdown's wait for them ends soon. Not called by Shutdown itself.
  virtual void CutWorkShort() {}
  virtual int GetDefaultPort() const = 0;
  // A new connection object for an accepted socket; runs on the thread that
  // accepted it, which then serves it. A null result or an exception closes
  // the connection.
  virtual std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(
      platform::Socket socket) = 0;

 private:
  struct ConnectionTracker;
  template <class Daemon>
  friend ServerPtr<Daemon> StartServer(std::unique_ptr<Daemon> daemon);
  friend struct ShutdownThenDelete;

  // Starts the listener thread; once. The port is settled here, from the
  // options or GetDefaultPort.
  void Start();

  // The listener thread's entry: runs Listen and ends the process when
  // anything escapes it.
  void Execute();
  // Binds, then accepts until stopped, parking while paused.
  void Listen();
  bool Bind();
  [[noreturn]] void FailAndExit(std::string_view format, const std::string& error);
  // The log line's text, where, and what to do, to on_bind_error.
  void ReportBindError(std::string_view text, bool fatal);
  // Starts a connection thread, already counted by the caller.
  void StartConnectionThread();
  // Starts one when every connection thread is busy and accepting is on.
  void KeepAThreadWaiting();
  // Pauses (or resumes) the waits of the connection threads; a pause
  // returns once none of them can accept any more.
  void HoldConnectionThreads(bool hold);
  // The body of a connection thread: waits for a connection together with
  // the other free threads, accepts and serves it, and again, until
  // accepting ends or enough other threads wait.
  void ServeConnections(ConnectionTracker& tracker);
  // Serves one accepted connection: takes a place among max_connections
  // (closing the connection that has waited longest for its request when
  // none is free), reads the request and answers it.
  void Serve(ConnectionTracker& tracker, platform::Socket socket);
  // With the tracker locked: a place for one more connection, closing one
  // that waits for its request (or else the slowest client's) when every
  // place is taken; false when none could be made.
  bool MakeRoom(ConnectionTracker& tracker);

  const ServerOptions options_;
  const platform::Clock& clock_;
  // Bound by the listener thread and closed by Shutdown once the listener
  // has ended accepting; connection threads accept on it in between.
  platform::Socket listen_socket_;
  // Set before Start, closed by Shutdown like listen_socket_; may be null.
  std::unique_ptr<platform::LocalListener> local_listener_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> ended_{false};
  bool started_ = false;

  mutable std::mutex state_mutex_;
  std::condition_variable state_changed_;
  // Guarded by state_mutex_:
  bool pause_requested_ = false;
  bool parked_ = false;
  bool bind_done_ = false;
  uint16_t listening_port_ = 0;
  std::string port_;

  // The log lock; guards the log file.
  mutable std::mutex log_mutex_;
  // Kinds of log write failure told since the last line written; guarded
  // by log_mutex_.
  std::set<int> log_write_failures_;
  RequestLog log_lines_;

  // Shared with the connection threads, which may outlive this object by
  // the last few instructions after they report their end.
  std::shared_ptr<ConnectionTracker> connections_;
};

template <class Daemon>
ServerPtr<Daemon> StartServer(std::unique_ptr<Daemon> daemon) {
  ServerPtr<Daemon> server(daemon.release());
  if (server) static_cast<TCustomHTTPDaemonThread&>(*server).Start();
  return server;
}

// "yyyy-mm-dd hh:nn:ss" of a broken-down time.
std::string FormatLogTimestamp(const std::tm& time);
// RFC 822 date of a local time, zone from its tm_gmtoff:
// "Tue, 3 Feb 2009 09:05:07 +0100".
std::string FormatHttpDate(const std::tm& local_time);

}  // namespace kx::web

#endif  // KX_WEB_BRXWEBTHREADS_H_
