// The real service program, started by a test on a free loopback port.
#ifndef KX_TESTS_SUPPORT_SERVICE_PROCESS_H_
#define KX_TESTS_SUPPORT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kx::testing {

class ServiceProcess {
 public:
  // Starts build/KXFSSvc --config `config`, its standard error going to
  // `stderr_path`, and waits (up to 30 s) for its summary line. The settings
  // should give port 0 so the service picks a free port. With
  // `honour_file_modes`, a service started by root cannot read what its
  // file modes forbid (it runs without the capabilities that override them),
  // so that a test can make a file unreadable to it.
  // `launcher`, when not empty, is a command line the program is run
  // through (such as setpriv with its options), the program and its
  // arguments appended.
  ServiceProcess(const std::string& config, std::string stderr_path, bool honour_file_modes = false,
                 std::vector<std::string> launcher = {});
  // Kills the service when it still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // 0 when the service reported that it does not listen.
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the service wrote to standard error so far.
  std::string Stderr() const;

  void Signal(int signal_number) const;
  // Waits up to `timeout_ms` for the process to end; its exit code, or -1
  // when it did not end in time or died of a signal.
  int Wait(int timeout_ms);

 private:
  std::string stderr_path_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_SERVICE_PROCESS_H_
