/*
 * Builds scan requests and the two plain failure results by moving the given strings, caller or
 * descriptor into a fresh struct; whatever a builder leaves unset keeps the struct's default.
 */
#include "scan/scan_result.h"

#include <utility>

namespace kx::scan {

ScanRequest ScanRequest::OfPath(Command command, std::string name,
                                std::optional<platform::Caller> caller) {
  ScanRequest request;
  request.command = command;
  request.name = std::move(name);
  request.caller = std::move(caller);
  return request;
}

// The caller stays nullopt here, since the passed descriptor stands for the file.
ScanRequest ScanRequest::OfDescriptor(Command command, std::string name,
                                      platform::FileHandle passed) {
  ScanRequest request;
  request.command = command;
  request.name = std::move(name);
  request.passed = std::move(passed);
  return request;
}

// Takes no command, as a streamed scan is asscan; the request holds only the stream's address.
ScanRequest ScanRequest::OfStream(std::string name, StreamedBytes& stream) {
  ScanRequest request;
  request.command = Command::kAsscan;
  request.name = std::move(name);
  request.stream = &stream;
  return request;
}

ScanResult ScanResult::NotFound(std::string name) {
  ScanResult result;
  result.outcome = Outcome::kNotFound;
  result.name = std::move(name);
  return result;
}

ScanResult ScanResult::Unreadable(std::string name, std::string reason) {
  ScanResult result;
  result.outcome = Outcome::kUnreadable;
  result.name = std::move(name);
  result.reason = std::move(reason);
  return result;
}

}  // namespace kx::scan
