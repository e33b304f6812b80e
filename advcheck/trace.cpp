/*
 * Writes diagnostic lines to a caller's sink or to standard error; Debug and Once take the mutex
 * before calling Write, which does not lock, so a sink must not call back into the same trace.
 */
#include "advcheck/trace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "advcheck/constants.h"

namespace kx::advcheck {

Trace::Trace(bool debug, Sink sink) : debug_(debug), sink_(std::move(sink)) {}

void Trace::Debug(std::string_view line) {
  if (!debug_) return;
  std::lock_guard lock(mu_);
  Write(line);
}

void Trace::Once(std::string_view key, std::string_view line) {
  std::lock_guard lock(mu_);
  // A full set drops lines with new keys too, so the set stays bounded.
  if (once_keys_.size() >= kMaxOnceLines || once_keys_.contains(key)) return;
  once_keys_.emplace(key);
  Write(line);
}

void Trace::Write(std::string_view line) {
  if (sink_) {
    sink_(line);
    return;
  }
  // One fwrite per line keeps lines of concurrent writers whole.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool TraceRequestedByEnvironment() {
  const char* value = std::getenv(std::string(kTraceEnvironmentVariable).c_str());
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace kx::advcheck
