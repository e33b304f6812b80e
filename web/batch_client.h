// A client of the scan service's batch scans (web/batch_scan.h): one
// connection streams paths out and records in, as the service answers them
// while the paths still go out. Used by kxtool scan and the end-to-end
// tests.
//
// The request has no length: the client closes its sending side after the
// last path. What either side holds stays bounded: the service holds its
// window, the client the paths sent and not yet answered, which the
// connection's buffers bound.
//
// Not thread-safe per object; make one per thread.
#ifndef KX_WEB_BATCH_CLIENT_H_
#define KX_WEB_BATCH_CLIENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/batch_scan.h"

namespace kx::web {

class BatchClient {
 public:
  // Sends one path (no NUL in it); throws when the connection has broken,
  // which ends the producer.
  using Send = std::function<void(std::string_view path)>;
  // Calls `send` for each path of the batch, in order, and returns at the
  // end; runs on a thread of the client's own.
  using Produce = std::function<void(const Send& send)>;
  using OnRecord = std::function<void(const BatchRecordReader::Record& record)>;

  // `timeout_ms` bounds the connect and each wait for a piece of the reply.
  BatchClient(std::string host, uint16_t port, int timeout_ms = 600000);

  // Scans what `produce` sends as one batch of `command` ("asscan" or
  // "avscan"), `jobs` threads asked for (0: the service's choice), and
  // hands each record to `on_record` on the calling thread as it arrives,
  // in the order of the paths. Returns the number of paths sent. Throws
  // kx::Error when the service cannot be reached, the connection breaks,
  // the service ends the batch early (its error record), or the reply is
  // no batch reply (a service older than batch scans answers with a single
  // reply; the message says so); an error `produce` or `on_record` throws
  // passes through once the other side has stopped.
  uint64_t Scan(std::string_view command, size_t jobs, const Produce& produce,
                const OnRecord& on_record) const;

  // "/asscan-batch?jobs=N".
  static std::string BatchTarget(std::string_view command, size_t jobs);

 private:
  std::string host_;
  uint16_t port_;
  int timeout_ms_;
};

}  // namespace kx::web

#endif  // KX_WEB_BATCH_CLIENT_H_
