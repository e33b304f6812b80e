// The scan service's batch requests: the transport of web/batch_scan.h's
// engine, each entry answered by the scanner and the single scan's reply writer.
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/str_to_int.h"
#include "scan/scan_result.h"
#include "scan/scanner.h"
#include "web/batch_scan.h"
#include "web/metrics.h"
#include "web/scan_protocol.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::web {

namespace {

// What a batch's pool threads need to answer an entry: the scanner, the
// listener's log, and the request's command and caller, all read on the
// connection's thread before the batch starts. Nothing of the connection
// runs on a pool thread.
struct EntryContext {
  scan::Scanner& scanner;
  TCustomHTTPDaemonThread& log;
  std::string command;  // "asscan" or "avscan"
  std::optional<platform::Caller> caller;
  const platform::Socket* client;
};

// The reply lines of one batch entry: the single scan's, with its
// scantook; a scan that fails answers its own error lines. Called on the
// batch's threads at once. Throws rules::ScanCancelled.
std::string BatchEntryReply(const EntryContext& context, const BatchEntry& entry) {
  if (!entry.malformed.empty()) return MalformedEntryLines(entry.malformed);
  const auto t0 = std::chrono::steady_clock::now();
  metrics::ScanMeter meter;
  ScanReply reply;
  try {
    scan::ScanRequest request = scan::ScanRequest::OfPath(
        context.command == "avscan" ? scan::Command::kAvscan : scan::Command::kAsscan, entry.path,
        context.caller);
    request.client = context.client;
    reply = WriteScanReply(Counted(context.scanner.Scan(std::move(request))));
  } catch (const rules::ScanCancelled&) {
    throw;  // the service is stopping: the batch ends without more answers
  } catch (const scan::ScanFailed& failed) {
    for (const std::string& line : NotScannedLogLines(entry.path, failed.partial().skipped)) {
      context.log.AddLogLine(line);
    }
    reply = WriteFailedEntryReply(context.command, entry.path, failed.what());
  } catch (const std::exception& e) {
    // What a single scan answers with status 500 and a "/log" line: here
    // the entry's own lines say it, and the batch goes on.
    reply = WriteFailedEntryReply(context.command, entry.path, e.what());
  }
  for (const std::string& line : reply.log_lines) context.log.AddLogLine(line);
  meter.Answered(reply.lines);
  reply.lines +=
      "scantook=" + std::to_string(ScanTookSeconds(std::chrono::steady_clock::now() - t0)) + "\r\n";
  return std::move(reply.lines);
}

}  // namespace

int TFileScanHTTPServer::BatchScan(const std::string& method, const std::string& command,
                                   const platform::NameValueList& params) {
  // Refused before a path is read: the reply is the batch's error record
  // alone, which a batch client reads as any other.
  const auto refuse = [&](int status, const std::string& why) {
    ReplyBody() = BatchErrorRecord(why);
    return status;
  };
  if (method != "POST") {
    Headers().push_back("Allow: POST");
    return refuse(kBatchWrongMethodStatus, method + " " + kBatchWrongMethod);
  }
  // "jobs": the threads the client wants on its batch; absent or 0: the
  // machine's cores.
  const std::string jobs_text = params.Value("jobs");
  const int32_t wanted = jobs_text.empty() ? 0 : platform::StrToIntDef(jobs_text, -1);
  if (wanted < 0 || static_cast<size_t>(wanted) > kMaxBatchWorkers) {
    char why[160];
    std::snprintf(why, sizeof why, kBatchJobsOutOfRange, kMaxBatchWorkers);
    return refuse(kBatchBadJobsStatus, "jobs=" + jobs_text + " " + why);
  }
  const size_t jobs = BatchWorkers(static_cast<size_t>(wanted));
  // The records go out as they are ready, while the paths still arrive.
  if (!StartReply(200)) return 200;
  BatchEntryReader reader;
  std::deque<BatchEntry> pending;  // of the last piece read: at most a piece's worth
  bool body_done = false;
  std::optional<std::string> failed;  // why the request failed as a whole
  const BatchRunner runner(jobs, kBatchWindow, kBatchRecordsPerWake);
  const EntryContext context{*daemon_.scanner_, daemon_, command, PeerCaller(), &ClientSocket()};
  // Records gathered between sends: one send, and one look at the peer,
  // for every few records rather than for each.
  std::string gathered;
  const auto send_gathered = [&] {
    if (gathered.empty()) return true;
    const bool sent = SendReplyPiece(gathered) && !PeerGone();
    gathered.clear();
    return sent;
  };
  // Reads the body until an entry (or its end) is at hand; false when the
  // runner's wake-up came first, the records ready going out before the
  // client sends more.
  const auto read_entries = [&](int wake_fd) {
    while (pending.empty() && !body_done) {
      if (!Body().WaitForPiece(wake_fd)) return false;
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
    return true;
  };
  runner.Run(
      [&]() -> std::optional<BatchEntry> {
        read_entries(-1);  // at hand already: `ready` waited
        if (pending.empty()) return std::nullopt;
        BatchEntry entry = std::move(pending.front());
        pending.pop_front();
        return entry;
      },
      [&context](const BatchEntry& entry) { return BatchEntryReply(context, entry); },
      [&](uint64_t, std::string record) {
        gathered += record;
        return gathered.size() < kBatchSendBytes || send_gathered();
      },
      send_gathered, read_entries);
  if (failed && !PeerGone()) SendReplyPiece(BatchErrorRecord(*failed));
  return 200;
}

}  // namespace kx::web
