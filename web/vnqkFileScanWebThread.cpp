#include "web/vnqkFileScanWebThread.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "digests/hex.h"
#include "lassh/brxLassh.h"
#include "lassh/brxLasshCalc.h"
#include "platform/file_system.h"
#include "rules/vnqkFileScan.h"
#include "web/constants.h"
#include "web/scan_protocol.h"

namespace kx::web {
namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kReloadedLogLine[] = "Database files have changed and were reloaded.";
constexpr char kReloadFailedLogLine[] = "Database files have changed but did not reload: ";
constexpr int kCommandStatus = 200;

void AddLine(std::string& body, std::string_view key, std::string_view value) {
  body.append(key).append("=").append(value).append(kCrLf);
}

}  // namespace

TFileScanHTTPDaemon::TFileScanHTTPDaemon(ServerOptions options,
                                         std::unique_ptr<rules::TVornakFileChecker> checker,
                                         const platform::FileSystem& fs,
                                         size_t digest_cache_entries,
                                         const platform::Clock& clock)
    : TCustomHTTPDaemonThread(std::move(options), clock),
      fs_(fs),
      digest_cache_(digest_cache_entries),
      checker_(std::move(checker)) {
  checker_->SetScannerId(kScannerId);
  reloader_ = std::make_unique<rules::RuleReloader>(
      *checker_, scan_lock_, [this](const std::string* error) {
        AddLogLine(error ? kReloadFailedLogLine + *error : std::string(kReloadedLogLine));
      });
}

TFileScanHTTPDaemon::~TFileScanHTTPDaemon() {
  // No connection thread may reach the checker once it is gone: the
  // listener is stopped and every connection has ended before it is freed.
  Shutdown();
  reloader_.reset();  // after a load under way, which it finishes
  {
    std::lock_guard<std::mutex> lock(scan_lock_);
    checker_.reset();
  }
  lassh::ClearLasshDatabase();
}

std::unique_ptr<TCustomHTTPInstanceThread> TFileScanHTTPDaemon::GetConnectionClass(
    platform::Socket socket) {
  return std::make_unique<TFileScanHTTPServer>(std::move(socket), *this);
}

TFileScanHTTPServer::TFileScanHTTPServer(platform::Socket socket, TFileScanHTTPDaemon& owner)
    : TCustomHTTPInstanceThread(std::move(socket), owner), daemon_(owner) {}

std::string TFileScanHTTPServer::GetIdentity() const { return kScanServiceIdentity; }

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
  if (rest == "stats") {
    ReplyBody() = Stats();
    return kCommandStatus;
  }

  const auto t0 = std::chrono::steady_clock::now();
  const size_t question = rest.find('?');
  const std::string command = rest.substr(0, question);
  const platform::NameValueList params = question == std::string::npos
                                             ? platform::NameValueList()
                                             : ParseRequestParameters(rest.substr(question + 1));
  std::string body;
  if (command == "avscan" || command == "asscan") {
    body = FileScan(command, PercentDecode(params.Value("filename")));
  } else if (command == "lasshstatus") {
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
  AddLine(body, "scantook",
          std::to_string(ScanTookSeconds(std::chrono::steady_clock::now() - t0)));
  ReplyBody() = std::move(body);
  return kCommandStatus;
}

std::string TFileScanHTTPServer::Stats() {
  std::string body;
  daemon_.WithChecker([&](rules::TVornakFileChecker& checker) {
    size_t files = 0, products = 0;
    if (const auto* lines = checker.AlternativeList()) {
      files = lines->FileCount();
      products = lines->ProductCount();
    } else {
      files = checker.FileList().Count();
    }
    AddLine(body, "files", std::to_string(files));
    AddLine(body, "products", std::to_string(products));
    return 0;
  });
  AddLine(body, "lasshes", std::to_string(lassh::LasshRecordCount()));
  return body;
}

std::string TFileScanHTTPServer::FileScan(const std::string& command, const std::string& path) {
  std::string body;
  // The only test made before taking the scan lock.
  if (!daemon_.fs_.FileExists(path)) {
    AddLine(body, "result", "-1");
    return body;
  }
  const std::string echoed = EscapeReplyValue(path);
  // Digested here, before the lock: hashing is most of a scan's work, and
  // this way connections hash in parallel. The checker uses the digest only
  // for the host path it was taken for.
  rules::KnownFileDigest known;
  known.native_path = daemon_.fs_.NativePath(path);
  known.digest = daemon_.digest_cache_.Digest(known.native_path);
  const rules::KnownFileDigest* known_digest = &known;

  std::lock_guard<std::mutex> lock(daemon_.scan_lock_);
  rules::TVornakFileChecker& checker = *daemon_.checker_;
  // Changed rules load on the reloader thread; until they are in use, this
  // scan and the others are answered from the rules in use.
  daemon_.reloader_->StartIfChanged();
  if (checker.IsWhitelisted(path, known_digest)) {
    AddLine(body, "result", "0");
    AddLine(body, "status", "whitelisted");
    AddLine(body, "filename", echoed);
  } else if (command == "avscan") {
    AddLine(body, "filename", echoed);
  } else if (const rules::TFileScanItem* rule = checker.FindMatch(path, known_digest)) {
    AddLine(body, "result", "1");
    AddLine(body, "status", "infected");
    body += rule->RuleLines();
    AddLine(body, "filename", echoed);
    PostLogLine("Infected: " + echoed + " (" + rule->Product() + " [" +
                digests::Int32ToHex(rule->RuleID()) + "])");
  } else {
    AddLine(body, "result", "0");
    AddLine(body, "status", "clean");
    AddLine(body, "filename", echoed);
  }
  return body;
}

std::string TFileScanHTTPServer::HostScan(const std::string& host, const std::string& ip) {
  std::string body;
  const std::string echoed_host = EscapeReplyValue(host);
  const std::string echoed_ip = EscapeReplyValue(ip);
  std::lock_guard<std::mutex> lock(daemon_.scan_lock_);
  if (const rules::THostScanItem* rule = daemon_.checker_->FindHost(host, ip)) {
    AddLine(body, "result", "1");
    AddLine(body, "status", "infected");
    AddLine(body, "host", echoed_host);
    AddLine(body, "ip", echoed_ip);
    body += rule->HostRuleLines();
    PostLogLine("Infected: " + echoed_host + " = " + echoed_ip + " (" + rule->Product() + " [" +
                digests::Int32ToHex(rule->RuleID()) + "])");
  } else {
    AddLine(body, "result", "0");
    AddLine(body, "host", echoed_host);
    AddLine(body, "ip", echoed_ip);
    AddLine(body, "status", "clean");
  }
  return body;
}

}  // namespace kx::web
