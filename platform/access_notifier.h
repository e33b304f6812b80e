// The kernel's reports of accesses to watched files (fanotify), and its
// questions whether an open or an execution may go ahead.
//
//   AccessNotifierOptions options;
//   options.ask = true;                       // opens and executions wait for Answer
//   options.written = true;                   // files written and closed
//   std::unique_ptr<AccessNotifier> notifier = OpenAccessNotifier(options);
//   notifier->Watch("/srv");                  // "/srv (file system)"
//   std::vector<AccessEvent> events;
//   notifier->Wait(events, std::chrono::milliseconds(100));
//   for (AccessEvent& e : events) if (e.asks) notifier->Answer(e, true);
//
// Every event that asks must be answered exactly once, allowed or denied:
// its opener waits for that answer. When the notifier closes (its owner
// ends, or the process dies, kill -9 included) the kernel allows every
// access still waiting, so a crash never leaves an opener hanging.
//
// An event's file is the file as it was opened, readable through
// `file` without causing events of its own; the notifier reports the
// accesses of every process, its own included (its owner tells them by
// `pid`).
//
// Threads: Wait from one thread at a time; Answer and Wake from any thread.
// Errors: OpenAccessNotifier and Watch throw FileError (the system's reason,
// CAP_SYS_ADMIN named where it is missing); Wait and Answer never throw.
#ifndef KX_PLATFORM_ACCESS_NOTIFIER_H_
#define KX_PLATFORM_ACCESS_NOTIFIER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_handle.h"

namespace kx::platform {

struct AccessEvent {
  // The file as opened, read-only; reading it causes no event.
  FileHandle file;
  // The process (its thread group) whose access this is.
  int32_t pid = 0;
  // The opener waits for Answer: an open (or, with `exec`, an execution)
  // asked about before it goes ahead.
  bool asks = false;
  bool exec = false;
  // An open that went ahead (the notifier does not ask).
  bool opened = false;
  // The file was written and closed.
  bool written = false;
};

struct AccessNotifierOptions {
  // Opens and executions wait for an answer; else they are only reported.
  bool ask = false;
  // Report files written and closed.
  bool written = false;
};

class AccessNotifier {
 public:
  AccessNotifier() = default;
  virtual ~AccessNotifier() = default;
  AccessNotifier(const AccessNotifier&) = delete;
  AccessNotifier& operator=(const AccessNotifier&) = delete;

  // Watches the files below `path`: a mount point of a whole file system
  // every mount of that file system (other mount namespaces' too), a mount
  // point of part of one that mount, and any other folder that folder and
  // the folders below it that exist now. Returns how it is watched, for the
  // status ("/srv (file system)", "/data/x (folder, 12 folders)").
  virtual std::string Watch(const std::string& path) = 0;
  // Appends the events that come within `timeout` (none when Wake was
  // called meanwhile, or before).
  virtual void Wait(std::vector<AccessEvent>& events, std::chrono::milliseconds timeout) = 0;
  // Answers an event that asks. False when the kernel refused the answer
  // (it was answered already, or its opener is gone).
  virtual bool Answer(const AccessEvent& event, bool allow) = 0;
  // Ends a Wait under way, or makes the next one return at once.
  virtual void Wake() = 0;

  // Stops reporting opens and executions of the event's file until it is
  // next written or truncated, or until ForgetIgnored: the kernel then lets
  // them through without an event. (A rename or a change of its mode keeps
  // it, as does a write through a shared mapping, which the kernel does not
  // report.) False when the kernel refused.
  virtual bool IgnoreUntilWritten(const AccessEvent& event) = 0;
  // Reports opens of every file again.
  virtual void ForgetIgnored() = 0;
};

// The path an event's file has now ("/srv/x", "/srv/x (deleted)"), from
// its descriptor; empty when the system does not tell it.
std::string PathOfEvent(const AccessEvent& event);

// The effective user of process `pid`, none when it is gone or hidden from
// this process (/proc mounted with hidepid).
std::optional<uint32_t> UserOfProcess(int32_t pid);

// The id of the user named `name` in the user database, none when there is
// no such user.
std::optional<uint32_t> UserIdOfName(const std::string& name);

// The kernel's notifier (fanotify). Throws FileError when the system does
// not give it (no CAP_SYS_ADMIN, a kernel without it).
std::unique_ptr<AccessNotifier> OpenAccessNotifier(const AccessNotifierOptions& options);

}  // namespace kx::platform

#endif  // KX_PLATFORM_ACCESS_NOTIFIER_H_
