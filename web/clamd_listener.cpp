/*
 * Serves clamd's text protocol on a TCP port, a local socket or both, and answers its commands
 * with the service's own scanner. ClamdListener opens the sockets and runs one accepting thread,
 * which gives each admitted connection a thread of its own. That thread builds a ClamdConnection,
 * whose Serve reads a command, passes it to Answer and goes on only inside a session. Received
 * bytes pass through reader_; INSTREAM and FILDES take out what it still holds and feed back what
 * belongs to the next command. The listener's list of connections and its stop mark are shared
 * between threads under mutex_.
 */
#include "web/clamd_listener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <vector>

#include "build_info.h"
#include "digests/digests.h"
#include "platform/anonymous_file.h"
#include "platform/error.h"
#include "platform/local_listener.h"
#include "platform/settings.h"
#include "scan/scanner.h"
#include "web/scan_protocol.h"

namespace kx::web {

using clamd::Command;
using clamd::Form;

namespace {

constexpr char kSection[] = "clamd";
// Deepest folder a folder scan walks into.
constexpr int kMaxWalkDepth = 64;
// Threads of one MULTISCAN.
constexpr size_t kMultiscanThreads = 8;

bool IsScan(const std::string& name) {
  return name == "SCAN" || name == "CONTSCAN" || name == "MULTISCAN" || name == "ALLMATCHSCAN";
}

}  // namespace

ClamdOptions ClamdOptionsFrom(const platform::Settings& settings) {
  ClamdOptions options;
  options.local_socket = settings.GetString(kSection, "local_socket", "");
  // An absent port leaves the option unset, so no TCP socket is opened. A port of 0 is different:
  // it is bound, and the system picks a free one.
  if (settings.Get(kSection, "port")) {
    options.port = static_cast<uint16_t>(settings.GetInt(kSection, "port", 0, 0, 65535));
  }
  options.bind = settings.GetString(kSection, "bind", kDefaultBindAddress);
  options.max_connections = static_cast<int>(
      settings.GetInt(kSection, "max_connections", clamd::kDefaultMaxClamdConnections, 1, 100000));
  return options;
}

// ---------------------------------------------------------------------------
// ClamdConnection

ClamdConnection::ClamdConnection(platform::Socket socket, TFileScanHTTPDaemon& owner, bool local)
    : TFileScanHTTPServer(std::move(socket), owner), daemon_(owner), local_(local) {}

void ClamdConnection::Serve() {
  Command command;
  // While it waits for a command, a newer connection may take its place.
  while (ReadCommand(command) && daemon_.Answering(*this)) {
    // Answer must run first, since it changes in_session_ itself. A PING outside a session gives
    // true && false and ends the connection; IDSESSION sets the flag and keeps it open.
    const bool go_on = Answer(command) && in_session_;
    daemon_.Waiting(*this);
    if (!go_on) break;
  }
}

void ClamdConnection::TellBusy() {
  // No command has been read yet, so there is no form or session number to reply in: the line is
  // sent plain.
  ConnectionSocket().Send(std::string(clamd::kBusy) + " ERROR\n");
}

bool ClamdConnection::ReadCommand(Command& command) {
  // Set once for the whole command, so a client sending one byte at a time does not extend its
  // wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(clamd::kCommandDeadlineMs);
  char buffer[4096];
  for (;;) {
    // The reader is asked before the socket, because bytes received earlier may already hold the
    // next complete command.
    switch (reader_.Next(command)) {
      case clamd::CommandReader::Result::kCommand:
        return true;
      case clamd::CommandReader::Result::kTooLong:
        return false;
      case clamd::CommandReader::Result::kNeedMore:
        break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    const size_t n = ConnectionSocket().Receive(buffer, sizeof buffer, static_cast<int>(left));
    if (n == 0) return false;
    reader_.Feed(std::string_view(buffer, n));
  }
}

bool ClamdConnection::Send(const Command& command, const std::string& text) {
  // Replies outside a session carry the number 0. Inside one they carry session_, which Answer has
  // already raised for this command.
  return ConnectionSocket().Send(clamd::Reply(command.form, in_session_ ? session_ : 0, text));
}

bool ClamdConnection::Privileged() const { return daemon_.scanner_->IsPrivileged(PeerCaller()); }

// Returns whether the connection may go on. False ends it even inside a session, and so does a
// reply that could not be sent.
bool ClamdConnection::Answer(const Command& command) {
  const bool prefixed = command.form != Form::kLegacy;
  if (in_session_) {
    ++session_;
    // Count 100000 is still answered; the next command ends the connection without a reply.
    if (session_ > clamd::kMaxSessionCommands) return false;
    if (!prefixed) {
      Send(command, std::string(clamd::kNeedsPrefix) + " ERROR");
      return false;
    }
  }
  const std::string& name = command.name;
  if (name == "PING") return Send(command, clamd::kPong);
  if (name == "VERSION") return Send(command, VersionText());
  if (name == "VERSIONCOMMANDS") {
    return Send(command, VersionText() + clamd::kCommandList);
  }
  if (name == "IDSESSION") {
    // Only an unprefixed IDSESSION outside a session gets kNeedsPrefix here; inside one,
    // unprefixed commands were refused above.
    if (!prefixed || in_session_) {
      Send(command,
           std::string(in_session_ ? clamd::kNotInSession : clamd::kNeedsPrefix) + " ERROR");
      return false;
    }
    in_session_ = true;
    return true;
  }
  if (name == "END") {
    in_session_ = false;
    return false;
  }
  if (name == "STATS") return Send(command, StatsText());
  // SCAN, INSTREAM and FILDES stay allowed in a session. This check comes before the one on
  // rights, so RELOAD and SHUTDOWN are refused in a session even to privileged callers.
  const bool not_in_session = name == "CONTSCAN" || name == "MULTISCAN" || name == "ALLMATCHSCAN" ||
                              name == "RELOAD" || name == "SHUTDOWN";
  if (in_session_ && not_in_session) {
    Send(command, name + " " + clamd::kNotInSession + " ERROR");
    return false;
  }
  if (name == "RELOAD" || name == "SHUTDOWN") {
    if (!Privileged()) {
      Send(command, name + ": " + clamd::kRestricted + " ERROR");
      return false;
    }
    if (name == "RELOAD") {
      // Changed rule files are reloaded by the next scan (or in the
      // background, as the reload mode says): nothing is forced here.
      Send(command, clamd::kReloading);
      return false;
    }
    // The reply goes out before the signal, because stopping wakes the connections and could cut
    // it off.
    Send(command, clamd::kShuttingDown);
    PostLogLine("Shutdown asked over the clamd protocol");
    ::kill(::getpid(), SIGTERM);  // the service's own stop control
    return false;
  }
  if (IsScan(name)) {
    if (name == "ALLMATCHSCAN" && !prefixed) {
      Send(command, name + ": " + clamd::kNeedsPrefix + " ERROR");
      return false;
    }
    if (command.argument.empty()) {
      Send(command, name + ": no path given ERROR");
      return false;
    }
    // SCAN stops at the first detection in a folder, CONTSCAN and ALLMATCHSCAN go through the
    // files one by one, and MULTISCAN shares them among threads.
    return ScanPath(command, command.argument, name == "SCAN", name == "MULTISCAN") && true;
  }
  if (name == "INSTREAM") {
    if (!prefixed) {
      Send(command, name + ": " + clamd::kNeedsPrefix + " ERROR");
      return false;
    }
    // StreamVerdict clears this when part of the stream may still be unread. The verdict is sent
    // all the same, but the connection then ends, as the remaining bytes could be taken for
    // commands.
    bool keep_going = true;
    const std::string text = StreamVerdict(keep_going);
    return Send(command, text) && keep_going;
  }
  if (name == "FILDES") {
    if (!local_) {
      Send(command, std::string(clamd::kNotOnTcp) + " ERROR");
      return false;
    }
    return Send(command, DescriptorVerdict());
  }
  Send(command, clamd::kUnknownCommand);
  return false;
}

namespace {

// The verdict line of the file scan of `path` for `caller`, watched for the
// client `client`. Called on MULTISCAN's threads too: it reaches the
// scanner and the listener's log, nothing of the connection.
std::string FileVerdict(scan::Scanner& scanner, TCustomHTTPDaemonThread& log,
                        const std::optional<platform::Caller>& caller,
                        const platform::Socket* client, const std::string& path) {
  std::string lines;
  try {
    scan::ScanRequest request = scan::ScanRequest::OfPath(scan::Command::kAsscan, path, caller);
    request.client = client;
    const ScanReply reply = WriteScanReply(Counted(scanner.Scan(std::move(request))));
    for (const std::string& line : reply.log_lines) log.AddLogLine(line);
    lines = reply.lines;
  } catch (const rules::ScanCancelled&) {
    // Passed on ahead of the general handlers, so a cancelled scan ends the connection instead of
    // becoming an ERROR line.
    throw;
  } catch (const scan::ScanFailed& failed) {
    // The scan gave no full result, but what it had skipped until then is still logged.
    for (const std::string& line : NotScannedLogLines(path, failed.partial().skipped)) {
      log.AddLogLine(line);
    }
    return EscapeLineValue(path) + ": " + EscapeLineValue(failed.what()) + " ERROR";
  } catch (const std::exception& e) {
    return EscapeLineValue(path) + ": " + EscapeLineValue(e.what()) + " ERROR";
  }
  // A file name may hold a line break, so the path is escaped: the verdict has to stay one line,
  // whose ending ScanPath tests.
  return EscapeLineValue(path) + ": " + clamd::VerdictOf(lines).text;
}

}  // namespace

std::optional<platform::FileHandle> ClamdConnection::FolderForCaller(
    const std::string& native_path) {
  return daemon_.scanner_->OpenFolderForCaller(native_path, PeerCaller());
}

// Answers for a file with one line, and for a folder with a line for each detection or failure, or
// a closing OK. Returns false once a reply cannot be sent.
bool ClamdConnection::ScanPath(const Command& command, const std::string& path, bool stop_at_found,
                               bool parallel) {
  const std::string native = daemon_.scanner_->Checker().NativePathOf(path);
  const std::optional<platform::Caller> caller = PeerCaller();
  const auto verdict = [&](const std::string& file) {
    return FileVerdict(*daemon_.scanner_, daemon_, caller, &ClientSocket(), file);
  };
  std::optional<platform::FileHandle> top;
  // With no native path or no folder opened for the caller, the path goes to the file scan, which
  // words the answer, errors included.
  if (!native.empty()) top = FolderForCaller(native);
  if (!top) return Send(command, verdict(path));
  // A folder: its files, walked with the caller's rights on each, in name
  // order; symbolic links are not followed, as clamd's defaults say.
  const scan::Scanner::FolderFiles walked =
      daemon_.scanner_->FilesForCaller(native, std::move(*top), caller, kMaxWalkDepth);
  const std::vector<std::string>& files = walked.files;
  std::vector<std::string> errors;
  // Folders that could not be listed are reported before the scan starts, and they also hold back
  // the closing OK.
  for (const std::string& folder : walked.unlistable) {
    errors.push_back(EscapeLineValue(folder) + ": cannot list the folder ERROR");
  }
  for (const std::string& error : errors) {
    if (!Send(command, error)) return false;
  }
  bool found = false;
  const auto report = [&](const std::string& line) {
    // Clean files are not named: only what was found or failed.
    if (line.ends_with(": OK")) return true;
    found = found || line.ends_with(" FOUND");
    return Send(command, line);
  };
  if (parallel && files.size() > 1) {
    // Each thread writes only the slots whose index it drew, so the lines need no lock and are
    // sent in the order of the walk, whichever scan ends first.
    std::vector<std::string> lines(files.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const size_t count = std::min(kMultiscanThreads, files.size());
    for (size_t t = 0; t < count; ++t) {
      threads.emplace_back([&] {
        try {
          // With 3 files, 3 threads start and draw 0, 1 and 2 from next; a draw of 3 or more ends
          // a thread's loop.
          for (size_t i; (i = next++) < files.size();) lines[i] = verdict(files[i]);
        } catch (...) {
          // An exception leaving a thread would end the whole process, so it is kept for the
          // connection's thread. Moving next to the end stops the others after their current file.
          const std::lock_guard lock(failure_mutex);
          failure = std::current_exception();
          next = files.size();
        }
      });
    }
    // The threads use this call's locals by reference, so they must be joined before the lines are
    // read or the failure is thrown again.
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
    for (const std::string& line : lines) {
      if (!report(line)) return false;
    }
  } else {
    for (const std::string& file : files) {
      if (!report(verdict(file))) return false;
      if (found && stop_at_found) break;
    }
  }
  if (!found && errors.empty()) return Send(command, EscapeLineValue(path) + ": OK");
  return true;
}

std::string ClamdConnection::StreamVerdict(bool& keep_going) {
  clamd::ChunkReader chunks(daemon_.stream_max_bytes_);
  // Bytes that arrived behind the command are the start of the stream and must be read before the
  // socket.
  std::string pending = reader_.TakeRest();
  std::string data;
  scan::StreamedBytes stream = daemon_.scanner_->StartStream(kStreamPlaceholderName, std::nullopt);
  char buffer[65536];
  const auto take = [&] {
    if (data.empty()) return;
    stream.Add(data);
    data.clear();
  };
  try {
    for (;;) {
      // Feed moves this view past what it consumed. It points into pending, which must stay
      // unchanged until the rest has gone back to reader_.
      std::string_view in = pending;
      const clamd::ChunkReader::Status status = chunks.Feed(in, data);
      // Done before the status is looked at, so data decoded in the same piece as the stream's end
      // is not lost.
      take();
      if (status == clamd::ChunkReader::Status::kTooLarge) {
        keep_going = false;
        return clamd::kStreamLimit + std::string(" ERROR");
      }
      if (status == clamd::ChunkReader::Status::kEnd) {
        // What follows the stream is the session's next command.
        reader_.Feed(in);
        break;
      }
      // The wait applies to each piece, not to the whole stream, so a long upload may go on while
      // data keeps coming.
      const size_t n = ConnectionSocket().Receive(buffer, sizeof buffer, clamd::kChunkWaitMs);
      if (n == 0) {
        keep_going = false;
        return clamd::kStreamCut + std::string(" ERROR");
      }
      // Replaced, not appended to: a chunk split between two pieces is carried over by chunks, not
      // by this buffer.
      pending.assign(buffer, n);
    }
    stream.Finish();
  } catch (const FileError& e) {
    // The client may still be sending the stream, so the connection cannot go back to reading
    // commands.
    keep_going = false;
    return "stream: " + EscapeLineValue(e.what()) + " ERROR";
  }
  scan::ScanRequest request = scan::ScanRequest::OfStream(kStreamPlaceholderName, stream);
  request.client = &ClientSocket();
  const std::string lines = Answered(std::move(request));
  return "stream: " + clamd::VerdictOf(lines).text;
}

std::string ClamdConnection::DescriptorVerdict() {
  // The descriptor comes with a byte of its own, unless it came along with
  // the command.
  if (!ConnectionSocket().HasReceivedDescriptor()) {
    std::string rest = reader_.TakeRest();
    if (rest.empty()) {
      // Just one byte is read, so a command sent right behind the descriptor stays in the socket
      // for ReadCommand.
      char byte = 0;
      if (ConnectionSocket().Receive(&byte, 1, clamd::kCommandDeadlineMs) == 0) rest.clear();
    } else {
      // Drops the descriptor's own byte and gives the rest back. From a zero byte followed by
      // "zPING", the reader gets "zPING".
      reader_.Feed(std::string_view(rest).substr(1));
    }
  } else {
    std::string rest = reader_.TakeRest();
    if (!rest.empty()) reader_.Feed(std::string_view(rest).substr(1));
  }
  if (!ConnectionSocket().HasReceivedDescriptor()) {
    return std::string(clamd::kNoDescriptor) + " ERROR";
  }
  // A descriptor brings no path, so the reply names it by the command's number in the session: the
  // third one gives "fd[3]".
  const std::string name = "fd[" + std::to_string(session_) + "]";
  std::string lines;
  try {
    platform::FileHandle passed = TakePassedDescriptor();
    scan::ScanRequest request =
        passed.valid()
            ? scan::ScanRequest::OfDescriptor(scan::Command::kAsscan, name, std::move(passed))
            : scan::ScanRequest::OfPath(scan::Command::kAsscan, name, PeerCaller());
    request.client = &ClientSocket();
    lines = Answered(std::move(request));
  } catch (const rules::ScanCancelled&) {
    throw;
  } catch (const std::exception& e) {
    return name + ": " + EscapeLineValue(e.what()) + " ERROR";
  }
  return name + ": " + clamd::VerdictOf(lines).text;
}

std::string ClamdConnection::VersionText() {
  // With 12 products the text ends in "/12".
  return clamd::kVersionPrefix + std::string(build_info::kVersion) + "/" +
         std::to_string(daemon_.scanner_->Checker().CurrentRules()->ProductCount());
}

std::string ClamdConnection::StatsText() {
  // Both counts come from this one set of rules, so they agree even if the rules are reloaded
  // meanwhile. The pool, state and queue texts are fixed.
  const auto rules = daemon_.scanner_->Checker().CurrentRules();
  return "POOLS: 1\n\nSTATE: VALID PRIMARY\nFILES: " + std::to_string(rules->FileCount()) +
         "\nPRODUCTS: " + std::to_string(rules->ProductCount()) + "\nQUEUE: 0 items\nEND";
}

// ---------------------------------------------------------------------------
// ClamdListener

ClamdListener::ClamdListener(TFileScanHTTPDaemon& daemon, const ClamdOptions& options)
    : daemon_(daemon), max_connections_(options.max_connections) {
  if (options.port) {
    tcp_ = platform::Socket::NewTcp();
    // Lets a restarted service bind again while connections of the previous run still linger in
    // the system.
    tcp_.SetReuseAddress();
    try {
      tcp_.Bind(options.bind, *options.port);
      tcp_.Listen();
    } catch (const std::exception& e) {
      throw FileError("[clamd] cannot listen on " + options.bind + ":" +
                      std::to_string(*options.port) + " (" + e.what() +
                      "): choose a free port in [clamd] port, or remove it");
    }
    // A client may leave between the wait and the accept; a blocking accept would then hold the
    // thread and delay a stop.
    tcp_.SetNonBlocking();
    port_ = tcp_.LocalPort();
  }
  if (!options.local_socket.empty()) {
    local_ = platform::LocalListener::Open(options.local_socket, clamd::kClamdSocketMode);
  }
  // Started last, because Accept uses the sockets opened above at once.
  acceptor_ = std::thread([this] { Accept(); });
}

ClamdListener::~ClamdListener() {
  {
    // The mark is set and the connections woken under one lock, so a connection being registered
    // is either woken here or sees the mark itself. The acceptor is joined before Reap(true), so
    // no entry can be added after the list is emptied.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Running& running : running_) {
      if (running.connection != nullptr) running.connection->Wake();
    }
  }
  wake_.Set();
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
}

void ClamdListener::Reap(bool all) {
  std::list<Running> ended;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      auto here = it++;
      // Splicing moves the node without copying it, so the reference its thread holds stays valid.
      if (all || here->done) ended.splice(ended.end(), running_, here);
    }
  }
  // Joined outside the lock, since an ending thread needs mutex_ to set its done mark; joining
  // under it would deadlock.
  for (Running& running : ended) running.thread.join();
}

void ClamdListener::Accept() {
  // At least one socket must be open here: without TCP, local_ is used unchecked.
  const platform::Socket& first = tcp_.valid() ? tcp_ : local_->socket();
  const platform::Socket* also = tcp_.valid() && local_ ? &local_->socket() : nullptr;
  platform::ConnectionWaiter waiter(first, wake_, also);
  for (;;) {
    const platform::ConnectionWaiter::Event event = waiter.Wait();
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (event == platform::ConnectionWaiter::Event::kFailed) return;
    if (event != platform::ConnectionWaiter::Event::kConnection) continue;
    platform::Socket client = waiter.Accept();
    // Ended connections leave the list before the limit is checked, so they take no place from the
    // new one.
    Reap(false);
    if (!client.valid()) {
      // These two errors mean only that the client has gone. Others, such as running out of
      // descriptors, would come back at once, so the loop pauses instead of spinning.
      if (waiter.LastError() != EAGAIN && waiter.LastError() != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMs));
      }
      continue;
    }
    const bool local = local_ && client.RemoteAddress().empty();
    // Held until the thread is stored in its entry; the new thread needs the same lock before it
    // can touch that entry.
    const std::lock_guard lock(mutex_);
    if (running_.size() >= static_cast<size_t>(max_connections_)) {
      // The timeouts keep a client that does not read from holding up the accepting thread.
      client.SetTimeouts(1000, 1000);
      client.Send(std::string(clamd::kBusy) + " ERROR\n");
      continue;
    }
    // A list keeps this reference valid while other entries come and go. If no thread can be
    // started, the entry is removed again, as Reap could not join it.
    Running& running = running_.emplace_back();
    try {
      running.thread = std::thread([this, &running, socket = std::move(client), local]() mutable {
        try {
          ClamdConnection connection(std::move(socket), daemon_, local);
          connection.SetOnLogLine([this](std::string_view text) { daemon_.AddLogLine(text); });
          // Counted among the service's connections as well as among its
          // own, and closed to make room as they are.
          if (!daemon_.BeginOuter(connection)) {
            connection.TellBusy();
          } else {
            {
              const std::lock_guard lock(mutex_);
              // The stop may have come before this connection was in the list, where the
              // destructor could not wake it.
              if (stopping_) connection.Wake();
              running.connection = &connection;
            }
            try {
              connection.Serve();
            } catch (...) {
              // A scan cut short at shutdown, or a failure of the system:
              // the connection ends without more replies.
            }
            {
              const std::lock_guard lock(mutex_);
              // Cleared under the lock before the connection is destroyed, so the destructor
              // cannot wake an object that is gone.
              running.connection = nullptr;
            }
            daemon_.EndOuter(connection);
          }
        } catch (...) {
        }
        const std::lock_guard lock(mutex_);
        // The last step of the thread: from here on Reap may join it, with next to nothing left to
        // wait for.
        running.done = true;
      });
    } catch (const std::system_error&) {
      // No thread for it: the connection closes.
      running_.pop_back();
    }
  }
}

}  // namespace kx::web
