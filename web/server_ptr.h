// The owner of a started HTTP server (web/brxWebThreads.h), apart so that
// a class holding one need not see the server's whole header.
#ifndef KX_WEB_SERVER_PTR_H_
#define KX_WEB_SERVER_PTR_H_

#include <memory>

namespace kx::web {

class TCustomHTTPDaemonThread;

// Deleter of a started server: CutWorkShort and Shutdown first, while the
// whole object (the subclass's members that handlers use included) still
// exists, then delete.
struct ShutdownThenDelete {
  void operator()(TCustomHTTPDaemonThread* daemon) const;
};

// Owns a started server (StartServer). Null or reset: nothing runs any more.
template <class Daemon>
using ServerPtr = std::unique_ptr<Daemon, ShutdownThenDelete>;

}  // namespace kx::web

#endif  // KX_WEB_SERVER_PTR_H_
