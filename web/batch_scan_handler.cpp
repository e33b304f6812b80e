// The scan service's batch requests: the transport of web/batch_scan.h's
// engine, each entry answered by the single scan's own code.
#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/str_to_int.h"
#include "web/batch_scan.h"
#include "web/metrics.h"
#include "web/scan_protocol.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::web {

std::string TFileScanHTTPServer::BatchEntryReply(const std::string& command,
                                                 const BatchEntry& entry) {
  if (!entry.malformed.empty()) return MalformedEntryLines(entry.malformed);
  const auto t0 = std::chrono::steady_clock::now();
  metrics::ScanMeter meter;
  std::string lines;
  try {
    lines = FileScan(command, entry.path, /*in_batch=*/true);
  } catch (const rules::ScanCancelled&) {
    throw;  // the service is stopping: the batch ends without more answers
  } catch (const std::exception& e) {
    // What a single scan answers with status 500 and a "/log" line: here
    // the entry's own lines say it, and the batch goes on.
    const std::string echoed = EscapeReplyValue(entry.path);
    lines = "result=-1\r\nstatus=" + std::string(kBatchErrorStatus) + "\r\nfilename=" + echoed +
            "\r\nreason=" + EscapeReplyValue(e.what()) + "\r\n";
    PostLogLine("Processing request /" + command + " " + echoed + " failed (reason: " + e.what() +
                ")");
  }
  meter.Answered(lines);
  lines +=
      "scantook=" + std::to_string(ScanTookSeconds(std::chrono::steady_clock::now() - t0)) + "\r\n";
  return lines;
}

void TFileScanHTTPServer::BatchScan(const std::string& command,
                                    const platform::NameValueList& params) {
  // "jobs": the threads the client wants on its batch; absent, malformed or
  // 0: the machine's cores.
  const size_t jobs = BatchWorkers(
      static_cast<size_t>(std::max(0, platform::StrToIntDef(params.Value("jobs"), 0))));
  // Asked here, once, before the batch's threads read it.
  PeerCaller();
  // The records go out as they are ready, while the paths still arrive.
  if (!StartReply(200)) return;
  BatchEntryReader reader;
  std::deque<BatchEntry> pending;  // of the last piece read: at most a piece's worth
  bool body_done = false;
  std::optional<std::string> failed;  // why the request failed as a whole
  const BatchRunner runner(jobs, kBatchWindow, kBatchRecordsPerWake);
  // Records gathered between sends: one send, and one look at the peer,
  // for every few records rather than for each.
  std::string gathered;
  const auto send_gathered = [&] {
    if (gathered.empty()) return true;
    const bool sent = SendReplyPiece(gathered) && !PeerGone();
    gathered.clear();
    return sent;
  };
  runner.Run(
      [&]() -> std::optional<BatchEntry> {
        while (pending.empty() && !body_done) {
          const RequestBodyReader::Piece piece = Body().Next();
          std::vector<BatchEntry> entries;
          if (piece.status == RequestBodyReader::Status::kData) {
            reader.Feed(piece.bytes, entries);
          } else {
            body_done = true;
            if (piece.status == RequestBodyReader::Status::kEnd) {
              if (std::optional<BatchEntry> last = reader.Finish()) {
                entries.push_back(std::move(*last));
              }
            } else {
              failed = std::string(RequestBodyReader::StatusText(piece.status));
            }
          }
          for (BatchEntry& entry : entries) pending.push_back(std::move(entry));
        }
        if (pending.empty()) return std::nullopt;
        BatchEntry entry = std::move(pending.front());
        pending.pop_front();
        return entry;
      },
      [&](const BatchEntry& entry) { return BatchEntryReply(command, entry); },
      [&](uint64_t, std::string record) {
        gathered += record;
        return gathered.size() < kBatchSendBytes || send_gathered();
      },
      send_gathered);
  if (failed && !PeerGone()) SendReplyPiece(BatchErrorRecord(*failed));
}

}  // namespace kx::web
