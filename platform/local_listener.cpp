/*
 * Opens a listening socket bound to a file name and takes that file away again at the end. Open
 * works in a fixed order: check the path, probe and clear a leftover socket file, bind, set the
 * mode, listen, and keep the file's device and inode numbers. The destructor compares those
 * numbers with the file now at the path before it unlinks anything. Failures on the way go through
 * Refuse, which throws FileError.
 */
#include "platform/local_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace kx::platform {
namespace {

// On Linux sun_path holds 108 bytes, so 107 is the longest name that passes.
bool ToAddress(const std::string& path, sockaddr_un* addr) {
  addr->sun_family = AF_UNIX;
  // The name must fit with its terminating NUL; no abstract names.
  if (path.empty() || path.size() >= sizeof addr->sun_path ||
      path.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw FileError("cannot listen on the local socket " + path + ": " + why);
}

}  // namespace

std::unique_ptr<LocalListener> LocalListener::Open(const std::string& path, mode_t mode) {
  sockaddr_un addr{};
  if (!ToAddress(path, &addr)) {
    Refuse(path, "the path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
                     " bytes; choose a shorter [service] local_socket");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Refuse(path,
             "another file has that name; remove it or choose another [service] local_socket");
    }
    // A socket file: stale when nothing accepts on it any more.
    Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.valid() &&
        ::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      Refuse(
          path,
          "another program is listening there; stop it or choose another [service] local_socket");
    }
    // Only ECONNREFUSED shows that the file is stale. After another error, such as EACCES, a
    // running server may still own it, so it stays.
    if (errno != ECONNREFUSED) {
      Refuse(path, "cannot tell whether it is in use (" + ErrnoText(errno) + ")");
    }
    // ENOENT does no harm: the file vanished after the probe, and bind only needs the name to be
    // free.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Refuse(path, "cannot remove the stale socket (" + ErrnoText(errno) + ")");
    }
  }
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) Refuse(path, ErrnoText(errno));
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Refuse(path,
           ErrnoText(errno) + "; check that its folder exists and the service may write there");
  }
  // bind made the file under the umask; the setting's mode is what counts.
  if (::chmod(path.c_str(), mode) != 0 || ::lstat(path.c_str(), &st) != 0) {
    // Taken before the unlink, which may overwrite errno.
    const std::string why = ErrnoText(errno);
    ::unlink(path.c_str());
    Refuse(path, why);
  }
  socket.Listen();
  if (socket.LastError() != 0) {
    ::unlink(path.c_str());
    Refuse(path, socket.LastErrorText());
  }
  socket.SetNonBlocking();
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<LocalListener>(
      new LocalListener(std::move(socket), path, st.st_dev, st.st_ino));
}

LocalListener::LocalListener(Socket socket, std::string path, dev_t device, ino_t inode)
    : socket_(std::move(socket)), path_(std::move(path)), device_(device), inode_(inode) {}

LocalListener::~LocalListener() {
  socket_.Close();
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace kx::platform
