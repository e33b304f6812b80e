// clamd's protocol beside the service's HTTP one: a listener on a local
// socket and/or a TCP port of its own ([clamd] local_socket, port, bind),
// whose connections answer clamd's commands (clamd(8)) with the scan
// service's own decision.
//
//   auto clamd = std::make_unique<ClamdListener>(daemon, options);  // binds
//   ...
//   clamd.reset();  // before the daemon shuts down
//
// Each connection is a ClamdConnection: a sibling of the HTTP connection
// class on the same daemon, with the same callers' rights (the peer's
// credentials on the local socket, the socket's owner over TCP), the same
// scan watches and "/log" lines. A scan is the asscan decision; its reply
// lines become clamd's (web/clamd_protocol.h).
//
// One command per connection, as clamd serves; IDSESSION keeps the
// connection for many, replies numbered, until END. Bounds: at most
// max_connections at once, and a place among the daemon's own
// ([service] max_connections), where one waiting for a command may be
// closed to make room (when no place can be had, a new one is told so and
// closed); a command must arrive whole within kCommandDeadlineMs,
// INSTREAM's data may pause at most kChunkWaitMs and holds at most
// [service] stream_max_bytes.
#ifndef KX_WEB_CLAMD_LISTENER_H_
#define KX_WEB_CLAMD_LISTENER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/connection_waiter.h"
#include "platform/socket.h"
#include "web/clamd_constants.h"
#include "web/clamd_protocol.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::platform {
class LocalListener;
class Settings;
}  // namespace kx::platform

namespace kx::web {

struct ClamdOptions {
  // The local socket's path; empty: none.
  std::string local_socket;
  // The TCP port; unset: none; 0: any free one (port() tells it).
  std::optional<uint16_t> port;
  // Dotted IPv4 address the port binds.
  std::string bind = kDefaultBindAddress;
  int max_connections = clamd::kDefaultMaxClamdConnections;
  // Whether a listener is asked for at all.
  bool enabled() const { return !local_socket.empty() || port.has_value(); }
};

// The [clamd] section: local_socket, port (1 to 65535; absent: none), bind,
// max_connections.
ClamdOptions ClamdOptionsFrom(const platform::Settings& settings);

class ClamdConnection : public TFileScanHTTPServer {
 public:
  ClamdConnection(platform::Socket socket, TFileScanHTTPDaemon& owner, bool local);
  // Reads and answers commands until the connection is done.
  void Serve();
  // Wakes the connection's reads, which then end it; any thread.
  void Wake() { ConnectionSocket().Shutdown(); }
  // Tells the client that no place is free.
  void TellBusy();

 private:
  // Reads the next command within the command deadline; false when the
  // connection is to end (closed, too long, past the deadline).
  bool ReadCommand(clamd::Command& command);
  // Answers one command; false when the connection is to end after it.
  bool Answer(const clamd::Command& command);
  bool Send(const clamd::Command& command, const std::string& text);
  bool Privileged() const;
  // Scans `path` (a file or a folder) for SCAN-like commands: `stop_at_found`
  // for SCAN; false when the connection failed.
  bool ScanPath(const clamd::Command& command, const std::string& path, bool stop_at_found,
                bool parallel);
  std::string StreamVerdict(bool& keep_going);
  std::string DescriptorVerdict();
  std::string StatsText();
  std::string VersionText();
  // The folder `native_path` opened for listing when the caller may list it.
  std::optional<platform::FileHandle> FolderForCaller(const std::string& native_path);

  TFileScanHTTPDaemon& daemon_;
  const bool local_;
  clamd::CommandReader reader_{clamd::kMaxCommandBytes};
  uint64_t session_ = 0;  // commands of the session so far; 0: no session
  bool in_session_ = false;
};

class ClamdListener {
 public:
  // Binds what `options` asks for (a FileError names the socket or port
  // and what to do) and starts accepting.
  ClamdListener(TFileScanHTTPDaemon& daemon, const ClamdOptions& options);
  // Stops accepting, wakes every connection and waits for them.
  ~ClamdListener();
  ClamdListener(const ClamdListener&) = delete;
  ClamdListener& operator=(const ClamdListener&) = delete;

  // The TCP port bound; 0 when none.
  uint16_t port() const { return port_; }

 private:
  struct Running {
    std::thread thread;
    ClamdConnection* connection = nullptr;  // while served; guarded by mutex_
    bool done = false;
  };
  void Accept();
  void Reap(bool all);

  TFileScanHTTPDaemon& daemon_;
  const int max_connections_;
  platform::Socket tcp_;
  std::unique_ptr<platform::LocalListener> local_;
  uint16_t port_ = 0;
  platform::WakeSignal wake_;
  std::mutex mutex_;
  std::list<Running> running_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace kx::web

#endif  // KX_WEB_CLAMD_LISTENER_H_
