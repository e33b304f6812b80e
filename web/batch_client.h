// A client of the scan service's batch scans (web/batch_scan.h): one
// connection sends a batch of paths and reads one record per path as the
// service answers them. Used by kxtool scan and the end-to-end tests.
//
// A batch's request carries its length (HTTP/1.0), so a client that walks
// a tree of unknown size sends it as a sequence of batches of bounded size
// (kxtool cuts its walk into batches of a bounded size): the memory of both sides stays bounded by one batch.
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
  using OnRecord = std::function<void(const BatchRecordReader::Record& record)>;

  // `timeout_ms` bounds the connect and each wait for a piece of the reply.
  BatchClient(std::string host, uint16_t port, int timeout_ms = 600000);

  // Sends `paths` (none holding a NUL) as one batch of `command` ("asscan"
  // or "avscan"), `jobs` threads asked for (0: the service's choice), and
  // hands each record to `on_record` as it arrives, in the order of the
  // paths. Throws kx::Error when the service cannot be reached, the
  // connection breaks, or the reply is no batch reply (a service older than
  // batch scans answers with a single reply; the message says so).
  void Scan(std::string_view command, const std::vector<std::string>& paths, size_t jobs,
            const OnRecord& on_record) const;

  // "/asscan-batch?jobs=N".
  static std::string BatchTarget(std::string_view command, size_t jobs);
  // The request body of `paths`: each followed by a NUL.
  static std::string BatchBody(const std::vector<std::string>& paths);

 private:
  std::string host_;
  uint16_t port_;
  int timeout_ms_;
};

}  // namespace kx::web

#endif  // KX_WEB_BATCH_CLIENT_H_
