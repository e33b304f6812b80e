// The check library's diagnostic lines.
//
// Two kinds: debug lines (one per parameter that fails or is skipped),
// written only when the trace is on, and "once" lines (an unknown parameter
// name, a failure caught at the library boundary), always written but only
// the first time their key is seen. Lines go to a sink, by default standard
// error. Thread-safe: any thread may write at any time.
#ifndef KX_ADVCHECK_TRACE_H_
#define KX_ADVCHECK_TRACE_H_

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kx::advcheck {

class Trace {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // An empty sink writes each line, with "\n", to standard error.
  explicit Trace(bool debug, Sink sink = {});
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  bool debug() const { return debug_; }
  // Written only when debug() is true.
  void Debug(std::string_view line);
  // Written the first time `key` is seen (up to kMaxOnceLines keys).
  void Once(std::string_view key, std::string_view line);

 private:
  void Write(std::string_view line);

  const bool debug_;
  Sink sink_;
  std::mutex mu_;  // guards once_keys_ and the sink
  std::set<std::string, std::less<>> once_keys_;
};

// Whether KX_ADVCHECK_TRACE asks for debug lines (set, not empty, not "0").
bool TraceRequestedByEnvironment();

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_TRACE_H_
