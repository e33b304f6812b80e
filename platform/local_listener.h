// A listening local (AF_UNIX stream) socket at a path in the file system,
// which it removes again when it ends.
//
//   std::unique_ptr<LocalListener> local = LocalListener::Open("/run/x/x.sock", 0666);
//   ConnectionWaiter waiter(tcp, &local->socket(), wake);
//
// Who may connect is what the file's mode (and its folder's) allows; the
// server tells its callers apart by their credentials, not by the file.
// Threads: one owner; accepting on socket() from several threads is fine.
#ifndef KX_PLATFORM_LOCAL_LISTENER_H_
#define KX_PLATFORM_LOCAL_LISTENER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/socket.h"

namespace kx::platform {

class LocalListener {
 public:
  // Binds and listens at `path`, then gives the socket file `mode`. A socket
  // file left behind by a process that ended (nothing accepts on it) is
  // replaced; any other file there, or a socket that something still
  // accepts on, stays, and FileError says so, naming the path and what to
  // do. The socket is non-blocking (connections are accepted by several
  // threads) and closes on exec.
  static std::unique_ptr<LocalListener> Open(const std::string& path, mode_t mode);
  // Closes the socket and removes its file, unless another one has taken
  // the name meanwhile.
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  const Socket& socket() const { return socket_; }
  const std::string& path() const { return path_; }

 private:
  LocalListener(Socket socket, std::string path, dev_t device, ino_t inode);

  Socket socket_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_LOCAL_LISTENER_H_
