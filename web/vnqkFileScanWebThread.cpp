/*
 * Answers the scan protocol over HTTP. One daemon owns the scanner, and each accepted socket gets
 * a connection object that picks the command from the URI, runs it through that shared scanner and
 * fills in the reply body and the "/log" lines. Reload results travel the other way, from the
 * scanner through callbacks into the daemon, which logs them and publishes new counts. Connections
 * also keep a live count and the time of the last end in the daemon, from which Idle decides when
 * to give memory back.
 */
#include "web/vnqkFileScanWebThread.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lassh/brxLassh.h"
#include "lassh/brxLasshCalc.h"
#include "platform/memory.h"
#include "scan/scan_result.h"
#include "scan/stream_scan.h"
#include "web/metrics.h"
#include "web/scan_constants.h"
#include "web/scan_protocol.h"

namespace kx::web {
namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kReloadedLogLine[] = "Database files have changed and were reloaded.";
// Follows kReloadedLogLine when files of the new rules ignore lines.
constexpr char kReloadWarningsLogText[] = " Warnings: ";
constexpr char kReloadFailedLogLine[] = "Database files have changed but did not reload: ";
constexpr char kWhitelistsReloadedLogLine[] = "Whitelists have changed and were reloaded: ";
constexpr char kWhitelistsFailedLogLine[] = "Whitelists have changed but did not reload: ";
// Also the status of an unknown command, whose failure is told in the reply lines. A refused
// stream replaces it with its own status.
constexpr int kCommandStatus = 200;
// Shared by ChooseBodyMode and HandleRequest, which must agree: StreamScan reads the body piece by
// piece and needs it to have been set up as streamed.
constexpr char kStreamCommand[] = "asscanstream";

// Writes the value as it is. A value that comes from the request must be escaped by the caller, or
// a CR LF in it would start a new reply line.
void AddLine(std::string& body, std::string_view key, std::string_view value) {
  body.append(key).append("=").append(value).append(kCrLf);
}

// The command of a request's URI: the text between the first character and
// the "?".
std::string CommandOf(const std::string& uri) {
  // substr(1) throws on an empty string, hence the test. "/asscan?filename=x" gives "asscan";
  // without a "?" the find yields npos and the whole rest is the command.
  const std::string rest = uri.empty() ? std::string() : uri.substr(1);
  return rest.substr(0, rest.find('?'));
}

// Moves the store, decision inputs, archive settings and access check out of `options`, so it can
// be called once per options object. It leaves `warn` and `stream_max_bytes` alone, which the
// daemon takes for itself.
scan::ScannerOptions ScannerOptionsOf(ScanServiceOptions& options,
                                      rules::RuleReloader::Report report,
                                      rules::RuleReloader::WhitelistReport whitelist_report) {
  scan::ScannerOptions out;
  out.digest_cache_entries = options.digest_cache_entries;
  out.digest_store = std::move(options.digest_store);
  out.decision_inputs = std::move(options.decision_inputs);
  out.background_reload = options.background_reload;
  out.report_reload = std::move(report);
  out.report_whitelist_reload = std::move(whitelist_report);
  out.archives = std::move(options.archives);
  out.caller_check = options.caller_check;
  out.access_check = std::move(options.access_check);
  out.service_uid = options.service_uid;
  out.scan_time_limit = options.scan_time_limit;
  return out;
}

}  // namespace

// Members are initialised in the order the class declares them, so `warn_` is ready before the
// scanner exists and can call back. Both callbacks capture `this`, which ties the scanner's life
// to the daemon's.
TFileScanHTTPDaemon::TFileScanHTTPDaemon(ServerOptions options,
                                         std::unique_ptr<rules::TVornakFileChecker> checker,
                                         ScanServiceOptions scan_options,
                                         const platform::Clock& clock)
    : TCustomHTTPDaemonThread(std::move(options), clock),
      warn_(std::move(scan_options.warn)),
      stream_max_bytes_(scan_options.stream_max_bytes),
      scanner_(std::make_unique<scan::Scanner>(
          std::move(checker), ScannerOptionsOf(
                                  scan_options,
                                  [this](const std::string* refusal, const std::string& notes) {
                                    ReportReload(refusal, notes);
                                  },
                                  [this](const rules::TVornakFileChecker::WhitelistReload& reload) {
                                    ReportWhitelistReload(reload);
                                  }))) {
  // The first counts; later ones are published by the two reload reports.
  PublishLoaded();
}

// The scanner goes in the body, before any member is destroyed, because a load that finishes here
// may still report through the callbacks and use `warn_`.
TFileScanHTTPDaemon::~TFileScanHTTPDaemon() {
  // No connection thread reaches the scanner any more (ShutdownThenDelete).
  scanner_.reset();  // after a load under way, which it finishes
}

void TFileScanHTTPDaemon::CancelScans() { scanner_->Cancel(); }

// A null `refusal` means the new rules are in use; otherwise it points to the reason they are not.
// Success without notes goes to "/log" alone, while notes and refusals also go to `warn_`.
void TFileScanHTTPDaemon::ReportReload(const std::string* refusal, const std::string& notes) {
  metrics::CountReload(refusal == nullptr);
  if (refusal == nullptr) {
    PublishLoaded();
    if (notes.empty()) {
      AddLogLine(kReloadedLogLine);
      return;
    }
    // Lines the new rules do not use are said, never lost in silence.
    const std::string line = std::string(kReloadedLogLine) + kReloadWarningsLogText + notes;
    AddLogLine(line);
    // Calling an empty std::function throws, so each use of `warn_` is guarded.
    if (warn_) warn_(line);
    return;
  }
  const std::string line = kReloadFailedLogLine + *refusal;
  AddLogLine(line);
  if (warn_) warn_(line);
}

// One report can hold both reloaded and refused lists, so neither part ends the method early.
// Reloaded lists share one line and each refusal gets its own.
void TFileScanHTTPDaemon::ReportWhitelistReload(
    const rules::TVornakFileChecker::WhitelistReload& reload) {
  // Put in use, then refused, each with its own line.
  std::string line;
  for (const std::string& list : reload.reloaded) {
    // The still empty `line` marks the first list. Two lists "a" and "b" give the prefix followed
    // by "a; b", and the full stop is added after the loop.
    line += (line.empty() ? kWhitelistsReloadedLogLine : "; ") + list;
  }
  if (!line.empty()) {
    line += '.';
    // Notes follow the full stop on the same line, as " Warnings: n1; n2".
    for (size_t i = 0; i < reload.notes.size(); ++i) {
      line += (i == 0 ? std::string(kReloadWarningsLogText) : "; ") + reload.notes[i];
    }
    AddLogLine(line);
    if (warn_ && !reload.notes.empty()) warn_(line);
  }
  // The whitelists' record counts for /metrics.
  if (!reload.reloaded.empty()) PublishLoaded();
  for (const std::string& refusal : reload.refusals) {
    AddLogLine(kWhitelistsFailedLogLine + refusal);
    if (warn_) warn_(kWhitelistsFailedLogLine + refusal);
  }
}

std::unique_ptr<TCustomHTTPInstanceThread> TFileScanHTTPDaemon::GetConnectionClass(
    platform::Socket socket) {
  return std::make_unique<TFileScanHTTPServer>(std::move(socket), *this);
}

// Releases memory once per quiet period. A zero time means there is nothing to release, either
// because no connection has ended yet or because the release has been done.
void TFileScanHTTPDaemon::Idle() {
  if (open_connections_.load() != 0) return;
  int64_t ended = last_connection_end_.load();
  if (ended == 0) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - ended < std::chrono::nanoseconds(kIdleBeforeMemoryRelease).count()) return;
  // A connection that ended meanwhile asks for the next release itself.
  if (last_connection_end_.compare_exchange_strong(ended, 0)) platform::ReleaseFreeMemory();
}

TFileScanHTTPServer::TFileScanHTTPServer(platform::Socket socket, TFileScanHTTPDaemon& owner)
    : TCustomHTTPInstanceThread(std::move(socket), owner), daemon_(owner) {
  ++daemon_.open_connections_;
}

TFileScanHTTPServer::~TFileScanHTTPServer() {
  // The time is stored before the count drops. In the other order Idle could see no open
  // connections together with an older time and release memory too early.
  daemon_.last_connection_end_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  --daemon_.open_connections_;
}

std::string TFileScanHTTPServer::GetIdentity() const { return kScanServiceIdentity; }

// Tries the statistics, then the registered pages, then the commands. Those first two, the metrics
// and health requests and the batches return early; the rest build `body` and share the ending
// that adds scantook. An exception from a scan is not caught here and leaves the method.
int TFileScanHTTPServer::HandleRequest(const std::string& method, const std::string& uri_in,
                                       const std::string& /*remote_address*/) {
  const std::string uri = uri_in == "/" ? "/stats" : uri_in;
  ReplyBody().clear();
  Headers().clear();
  if (method != "GET" && method != "POST") return kCommandStatus;

  // Whatever the first character is; a URI of blanks and control characters
  // alone is empty once trimmed and reads as an unknown command.
  const std::string rest = uri.empty() ? std::string() : uri.substr(1);
  Headers().push_back("Content-type: text/plain");
  // Compares the whole text, so "/stats?x=1" does not match and goes on to the tests below.
  if (rest == "stats") {
    ReplyBody() = Stats();
    return kCommandStatus;
  }
  // Pages are looked up before the commands, so a page registered under a command's name would
  // answer in its place.
  if (const auto page = daemon_.Page(CommandOf(uri))) {
    ReplyBody() = page();
    return kCommandStatus;
  }

  const auto t0 = std::chrono::steady_clock::now();
  const size_t question = rest.find('?');
  const std::string command = rest.substr(0, question);
  const platform::NameValueList params = question == std::string::npos
                                             ? platform::NameValueList()
                                             : ParseRequestParameters(rest.substr(question + 1));
  if (command == "metrics" || command == "health") return Observe(command);
  std::string body;
  int status = kCommandStatus;
  if (command == "avscan" || command == "asscan") {
    // The meter is alive for the whole scan and is handed the finished reply. When the scan
    // throws, Answered is not reached.
    metrics::ScanMeter meter;
    body = FileScan(command == "avscan" ? scan::Command::kAvscan : scan::Command::kAsscan,
                    PercentDecode(params.Value("filename")));
    meter.Answered(body);
  } else if (command == kStreamCommand) {
    metrics::ScanMeter meter(metrics::Busy::kStreams);
    const std::string name = PercentDecode(params.Value("filename"));
    body = StreamScan(name.empty() ? kStreamPlaceholderName : name, status);
    // Both names share one handler, which gets the part before the "-": "asscan-batch" gives
    // "asscan".
    meter.Answered(body);
  } else if (command == "asscan-batch" || command == "avscan-batch") {
    const metrics::InProgress batch(metrics::Busy::kBatches);
    // Records of their own, each with its scantook: no line is added here.
    return BatchScan(method, command.substr(0, command.find('-')), params);
  } else if (command == "lasshstatus") {
    // Used as received, without percent-decoding; only its echo in the reply is escaped.
    const std::string code = params.Value("lassh");
    AddLine(body, "lassh", EscapeReplyValue(code));
    AddLine(body, "status", lassh::LasshStatus(code));
  } else if (command == "lasshcalc") {
    AddLine(body, "lassh", lassh::CalculateLasshCode(params.Value("type"), params));
  } else if (command == "hostscan") {
    body = HostScan(PercentDecode(params.Value("host")), PercentDecode(params.Value("ip")));
  } else {
    AddLine(body, "result", "-1");
    AddLine(body, "status", "file not found");
  }
  // Last line of every reply that gets this far, refused streams and unknown commands included. A
  // command that took 2.5 seconds reports 2.
  AddLine(body, "scantook", std::to_string(ScanTookSeconds(std::chrono::steady_clock::now() - t0)));
  ReplyBody() = std::move(body);
  return status;
}

BodyMode TFileScanHTTPServer::ChooseBodyMode(const std::string& method, const std::string& uri,
                                             int64_t /*content_length*/) {
  // The choice rests on the URI before any body is read. The announced length is ignored, because
  // the reader applies the limit to a streamed body as it arrives, which also covers bodies that
  // announce none.
  if (IsBatchRequest(method, uri)) return BodyMode::Streamed(kMaxBatchBodyBytes);
  return CommandOf(uri) == kStreamCommand ? BodyMode::Streamed(daemon_.stream_max_bytes_)
                                          : BodyMode::Buffered();
}

std::string TFileScanHTTPServer::Stats() {
  std::string body;
  // Files and products are read from one set of rules, so the two lines fit together even if a
  // reload lands between them. The LASSH count comes from a separate table.
  const auto rules = daemon_.scanner_->Checker().CurrentRules();
  AddLine(body, "files", std::to_string(rules->FileCount()));
  AddLine(body, "products", std::to_string(rules->ProductCount()));
  AddLine(body, "lasshes", std::to_string(lassh::LasshRecordCount()));
  return body;
}

// The log lines are posted before the reply is handed back, so "/log" has the detection by the
// time the body is set.
std::string TFileScanHTTPServer::Posted(const ScanReply& reply) {
  for (const std::string& line : reply.log_lines) PostLogLine(line);
  return reply.lines;
}

std::string TFileScanHTTPServer::Answered(scan::ScanRequest request) {
  // Copied first, since the request is moved into the scan and the handler below still needs the
  // name.
  const std::string name = request.name;
  try {
    return Posted(WriteScanReply(Counted(daemon_.scanner_->Scan(std::move(request)))));
  } catch (const scan::ScanFailed& failed) {
    // The parts met before the error are said before the error is.
    for (const std::string& line : NotScannedLogLines(name, failed.partial().skipped)) {
      PostLogLine(line);
    }
    // Passed on unchanged. No reply is written for the failed scan, and Counted is not reached.
    throw;
  }
}

std::string TFileScanHTTPServer::FileScan(scan::Command command, const std::string& path) {
  // A descriptor sent along with the request decides what is scanned. `path` is then just a name,
  // and no caller is passed on; without a descriptor the scanner gets the path together with
  // PeerCaller().
  platform::FileHandle passed = TakePassedDescriptor();
  scan::ScanRequest request =
      passed.valid() ? scan::ScanRequest::OfDescriptor(command, path, std::move(passed))
                     : scan::ScanRequest::OfPath(command, path, PeerCaller());
  request.client = &ClientSocket();
  request.end_of_stream_is_gone = true;
  return Answered(std::move(request));
}

// Takes in the whole body first and scans afterwards, so a body that fails on the way is answered
// without any verdict.
std::string TFileScanHTTPServer::StreamScan(const std::string& name, int& status) {
  using Status = RequestBodyReader::Status;
  RequestBodyReader& body = Body();
  // Sets the caller's HTTP status and returns the unreadable reply. Nothing is posted to "/log",
  // as no scan has begun.
  const auto refuse = [&](int http_status, const std::string& reason) {
    status = http_status;
    return WriteScanReply(scan::ScanResult::Unreadable(name, reason)).lines;
  };
  const std::optional<int64_t> announced = body.announced_length();
  scan::StreamedBytes stream = daemon_.scanner_->StartStream(
      name, announced ? std::optional<uint64_t>(static_cast<uint64_t>(*announced)) : std::nullopt);
  // Declared outside the try block because its last status tells how the body ended.
  RequestBodyReader::Piece piece;
  try {
    while ((piece = body.Next()).status == Status::kData) stream.Add(piece.bytes);
  } catch (const FileError& e) {
    return refuse(500, e.what());  // out of memory or descriptors
  }
  // The loop ends on a status other than kData, so kEnd is the one that goes on to the scan.
  switch (piece.status) {
    case Status::kTooLarge:
      return refuse(413, "stream over " + std::to_string(body.max_bytes()) +
                             " bytes, the limit of [service] stream_max_bytes");
    case Status::kTimedOut:
      return refuse(408, "stream stalled after " + std::to_string(body.received()) + " bytes");
    case Status::kCut: {
      // With an announced length the reason reads "after 100 of 250 bytes", without one "after 100
      // bytes".
      const std::optional<int64_t> length = body.announced_length();
      return refuse(400, "stream cut short after " + std::to_string(body.received()) +
                             (length ? " of " + std::to_string(*length) : std::string()) +
                             " bytes");
    }
    case Status::kMalformed:
    case Status::kEncoded:
      return refuse(400, std::string(RequestBodyReader::StatusText(piece.status)));
    case Status::kData:
    case Status::kEnd:
      break;
  }
  try {
    // Must come before the request is made from the stream. It can fail like Add does, and that
    // too is the server's trouble, hence 500 and not a 4xx status.
    stream.Finish();
  } catch (const FileError& e) {
    return refuse(500, e.what());
  }
  // Watched from here: the body is in, bound by its own rules.
  scan::ScanRequest request = scan::ScanRequest::OfStream(name, stream);
  // Unlike FileScan, this leaves `end_of_stream_is_gone` unset: a client may end its body by
  // closing its sending side while it still waits for the answer.
  request.client = &ClientSocket();
  return Answered(std::move(request));
}

// Expects both values already decoded. Host scans bypass Answered, so they are not counted there
// and no client socket is passed along.
std::string TFileScanHTTPServer::HostScan(const std::string& host, const std::string& ip) {
  return Posted(WriteHostReply(daemon_.scanner_->ScanHost(host, ip)));
}

}  // namespace kx::web
