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
//     ~MyDaemon() override { Shutdown(); }  // before MyDaemon's members go
//    protected:
//     int GetDefaultPort() const override { return 8080; }
//     std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(
//         platform::Socket socket) override {
//       return std::make_unique<MyServer>(std::move(socket), *this);
//     }
//   };
//
//   MyDaemon daemon(ServerOptions::FromSettings(settings, exe_folder));
//   daemon.Start();  // after construction: the thread calls the overrides
//
// The built-in paths "/integrity-local" and "/log" are answered by the
// connection itself; every other request goes to HandleRequest.
//
// Bounds (web/constants.h): a request must arrive whole within one deadline
// (ServerOptions::request_deadline_ms) and within the line, header and body
// caps, or its connection is closed without reply. At most max_connections
// connections run at once; when all are taken, the one that has waited
// longest for its request is closed without reply to make room for a new
// one, so idle connections never lock a fresh client out. A connection whose
// request has arrived is never closed this way.
#ifndef KX_WEB_BRXWEBTHREADS_H_
#define KX_WEB_BRXWEBTHREADS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/settings.h"
#include "platform/socket.h"
#include "web/constants.h"
#include "web/request_log.h"

namespace kx::web {

class HttpRequestParser;
struct HttpRequest;
class TCustomHTTPDaemonThread;

// How the listener is set up: the [service] section of the settings.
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
  // Time a connection has, from its accept, to send its whole request (not
  // a setting; tests shorten it).
  int request_deadline_ms = kRequestDeadlineMs;

  // Reads [service]: home (default `default_home`, the executable's
  // folder), bind, port, log_file (default <home>/KXUpdate.log) and
  // max_connections. Throws SettingsError for a malformed value.
  static ServerOptions FromSettings(const platform::Settings& settings,
                                    const std::string& default_home);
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
  // Reply header lines; empty when HandleRequest is called.
  std::vector<std::string>& Headers() { return headers_; }
  // Reply body bytes; empty when HandleRequest is called.
  std::string& ReplyBody() { return reply_body_; }
  // The request body (bytes of the announced Content-Length).
  const std::string& RequestBody() const { return request_body_; }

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
  bool ReadRequest(HttpRequestParser& parser);
  // Answers a whole request: a built-in path or HandleRequest, then the
  // reply.
  void Answer(const HttpRequest& request);
  void SendReply(int status, bool with_headers);

  TCustomHTTPDaemonThread& owner_;
  platform::Socket socket_;
  LogLineCallback on_log_line_;
  std::vector<std::string> headers_;
  std::string request_body_;
  std::string reply_body_;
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
// and waits until every connection thread has ended, so a subclass can free
// what its handlers use once it returns. A subclass calls it first in its own
// destructor; the destructor here calls it again, which does nothing.
class TCustomHTTPDaemonThread {
 public:
  explicit TCustomHTTPDaemonThread(ServerOptions options,
                                   const platform::Clock& clock = platform::SystemClock());
  virtual ~TCustomHTTPDaemonThread();
  TCustomHTTPDaemonThread(const TCustomHTTPDaemonThread&) = delete;
  TCustomHTTPDaemonThread& operator=(const TCustomHTTPDaemonThread&) = delete;

  // Starts the listener thread; once. The port is settled here, from the
  // options or GetDefaultPort.
  void Start();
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

  // Waits until the listener has tried to bind; returns the port it listens
  // on, or 0 when binding failed. REQUIRES: Start() was called.
  uint16_t WaitForListening();
  // True once the listener thread has ended.
  bool HasEnded() const { return ended_.load(); }

  // The port as decimal text (after Start; the bound port for port 0 once
  // WaitForListening has returned).
  std::string Port() const;
  const ServerOptions& options() const { return options_; }
  const platform::Clock& clock() const { return clock_; }

  // Writes "<level> <yyyy-mm-dd hh:nn:ss> <source> <uri> <message>" and CR LF
  // to the log file. A missing folder or an unwritable file loses the line
  // silently.
  void Log(char level, std::string_view source, std::string_view uri, std::string_view message);
  // Appends "[yyyy-mm-dd hh:nn:ss] <text>" (local time) to the "/log" lines,
  // cut to kMaxLogLineBytes, dropping the oldest beyond kMaxLogLines and
  // kMaxLogBytes.
  void AddLogLine(std::string_view text);
  std::vector<std::string> LogLines() const;
  // The "/log" lines as one text, each followed by CR LF.
  std::string LogText() const;

 protected:
  // Called once per pass of the listener's loop (at least every 100 ms), on
  // the listener thread.
  virtual void Idle() {}
  virtual int GetDefaultPort() const = 0;
  // A new connection object for an accepted socket; runs on the thread that
  // accepted it, which then serves it. A null result or an exception closes
  // the connection.
  virtual std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(
      platform::Socket socket) = 0;

 private:
  struct ConnectionTracker;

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

  const ServerOptions options_;
  const platform::Clock& clock_;
  // Bound by the listener thread and closed by Shutdown once the listener
  // has ended accepting; connection threads accept on it in between.
  platform::Socket listen_socket_;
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
  RequestLog log_lines_;

  // Shared with the connection threads, which may outlive this object by
  // the last few instructions after they report their end.
  std::shared_ptr<ConnectionTracker> connections_;
};

// "yyyy-mm-dd hh:nn:ss" of a broken-down time.
std::string FormatLogTimestamp(const std::tm& time);
// RFC 822 date of a local time, zone from its tm_gmtoff:
// "Tue, 3 Feb 2009 09:05:07 +0100".
std::string FormatHttpDate(const std::tm& local_time);

}  // namespace kx::web

#endif  // KX_WEB_BRXWEBTHREADS_H_
