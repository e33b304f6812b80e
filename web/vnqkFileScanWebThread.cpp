#include "web/vnqkFileScanWebThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "archives/constants.h"
#include "digests/digests.h"
#include "digests/hex.h"
#include "digests/unique_fd.h"
#include "lassh/brxLassh.h"
#include "lassh/brxLasshCalc.h"
#include "platform/access_check.h"
#include "platform/anonymous_file.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "rules/vnqkFileScan.h"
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
constexpr int kCommandStatus = 200;
constexpr char kStreamCommand[] = "asscanstream";

void AddLine(std::string& body, std::string_view key, std::string_view value) {
  body.append(key).append("=").append(value).append(kCrLf);
}

// The last part of a member's path inside its archive: the name its
// detection level is tested on, as a file's own name is.
// The command of a request's URI: the text between the first character and
// the "?".
std::string CommandOf(const std::string& uri) {
  const std::string rest = uri.empty() ? std::string() : uri.substr(1);
  return rest.substr(0, rest.find('?'));
}

std::string_view LastPart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "m1 > m2" with each name escaped as values of the service's own lines are.
std::string EchoedChain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& name : chain) {
    if (!out.empty()) out += " > ";
    out += EscapeLineValue(name);
  }
  return out;
}

// The path the check library tests a member's names on: the archive's
// path, then each name of the chain, "/" between them.
std::string MemberPath(const std::string& archive_path, const std::vector<std::string>& chain) {
  std::string path = archive_path;
  for (const std::string& name : chain) path += "/" + name;
  return path;
}

// What the check library is told of a member held in memory: what a stat
// of the anonymous file it had before would have told (a regular file,
// mode 0777, made just now), the member's own size, and that it lies in
// no folder.
rules::CheckedFileFacts MemberFacts(uint64_t size) {
  rules::CheckedFileFacts facts;
  facts.version.size = size;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  facts.version.mtime_ns = now;
  facts.version.ctime_ns = now;
  facts.mode = S_IFREG | 0777;
  facts.in_no_folder = true;
  return facts;
}

// What a clean answer is remembered by: the rule set and the whitelists,
// the name the reply echoes and levels are tested on, and the path the
// check library reads. The rules and whitelists are named by `lasting`
// (what they are made of, so that the note holds after a restart for the
// same ones), or when that is empty by this process and its loads of them.
digests::Md5Digest CleanAnswerNote(const std::string& lasting, uint64_t generation,
                                   uint64_t whitelist_generation,
                                   const rules::ScanSubject& subject) {
  std::string text;
  if (lasting.empty()) {
    static const std::string process = [] {
      std::random_device random;
      std::string bytes;
      for (int i = 0; i < 4; ++i) {
        const uint32_t word = random();
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
      }
      return bytes;
    }();
    text = "this process " + process;
    text.append(reinterpret_cast<const char*>(&generation), sizeof generation);
    text.append(reinterpret_cast<const char*>(&whitelist_generation), sizeof whitelist_generation);
  } else {
    text = "lasting " + lasting;
  }
  text += '\0';
  text += subject.name;
  text += '\0';
  text += subject.native_path;
  return digests::DigestStringMD5(text);
}

}  // namespace

TFileScanHTTPDaemon::TFileScanHTTPDaemon(ServerOptions options,
                                         std::unique_ptr<rules::TVornakFileChecker> checker,
                                         ScanServiceOptions scan_options,
                                         const platform::Clock& clock)
    : TCustomHTTPDaemonThread(std::move(options), clock),
      warn_(std::move(scan_options.warn)),
      digest_cache_(scan_options.digest_cache_entries, std::move(scan_options.digest_store)),
      decision_inputs_(std::move(scan_options.decision_inputs)),
      archives_enabled_(scan_options.archives.enabled),
      stream_max_bytes_(scan_options.stream_max_bytes),
      walker_(scan_options.archives.limits, scan_options.archives.extensions),
      walk_slots_(scan_options.archives.max_walks),
      checker_(std::move(checker)),
      caller_check_(scan_options.caller_check),
      access_check_(scan_options.access_check
                        ? std::move(scan_options.access_check)
                        : std::make_shared<const platform::LinuxAccessCheck>()),
      service_uid_(scan_options.service_uid.value_or(::geteuid())),
      watches_(scan_options.scan_time_limit) {
  checker_->SetScannerId(kScannerId);
  reloader_ = std::make_unique<rules::RuleReloader>(
      *checker_,
      scan_options.background_reload ? rules::ReloadMode::kInBackground
                                     : rules::ReloadMode::kBeforeAnswering,
      [this](const std::string* refusal, const std::string& notes) {
        ReportReload(refusal, notes);
      },
      platform::FolderWatch::ForHostFolder(checker_->RuleFolderNativePath()),
      [this](const rules::TVornakFileChecker::WhitelistReload& reload) {
        // Put in use, then refused, each with its own line.
        std::string line;
        for (const std::string& list : reload.reloaded) {
          line += (line.empty() ? kWhitelistsReloadedLogLine : "; ") + list;
        }
        if (!line.empty()) {
          line += '.';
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
      });
  PublishLoaded();
}

TFileScanHTTPDaemon::~TFileScanHTTPDaemon() {
  // No connection thread reaches the checker any more (ShutdownThenDelete).
  reloader_.reset();  // after a load under way, which it finishes
  checker_.reset();
  lassh::ClearLasshDatabase();
}

digests::Md5Digest TFileScanHTTPDaemon::CleanNote(const rules::TVornakFileChecker::RuleSet& rules,
                                                  const rules::ScanSubject& subject) const {
  const std::string whitelists = checker_->WhitelistVersions();
  const bool lasts = !rules.identity.empty() && !whitelists.empty() && !decision_inputs_.empty();
  return CleanAnswerNote(lasts ? rules.identity + whitelists + decision_inputs_ : std::string(),
                         rules.generation, checker_->WhitelistGeneration(), subject);
}

void TFileScanHTTPDaemon::CancelScans() {
  checker_->Cancel();
  watches_.StopAll();
}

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
    if (warn_) warn_(line);
    return;
  }
  const std::string line = kReloadFailedLogLine + *refusal;
  AddLogLine(line);
  if (warn_) warn_(line);
}

std::unique_ptr<TCustomHTTPInstanceThread> TFileScanHTTPDaemon::GetConnectionClass(
    platform::Socket socket) {
  return std::make_unique<TFileScanHTTPServer>(std::move(socket), *this);
}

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
  daemon_.last_connection_end_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  --daemon_.open_connections_;
}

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
    metrics::ScanMeter meter;
    const std::string path = PercentDecode(params.Value("filename"));
    body = Watched(path, true, [&] { return FileScan(command, path); });
    meter.Answered(body);
  } else if (command == kStreamCommand) {
    metrics::ScanMeter meter(metrics::Busy::kStreams);
    const std::string name = PercentDecode(params.Value("filename"));
    body = StreamScan(name.empty() ? kStreamPlaceholderName : name, status);
    meter.Answered(body);
  } else if (command == "asscan-batch" || command == "avscan-batch") {
    const metrics::InProgress batch(metrics::Busy::kBatches);
    // Records of their own, each with its scantook: no line is added here.
    return BatchScan(method, command.substr(0, command.find('-')), params);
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
  AddLine(body, "scantook", std::to_string(ScanTookSeconds(std::chrono::steady_clock::now() - t0)));
  ReplyBody() = std::move(body);
  return status;
}

BodyMode TFileScanHTTPServer::ChooseBodyMode(const std::string& method, const std::string& uri,
                                             int64_t /*content_length*/) {
  if (IsBatchRequest(method, uri)) return BodyMode::Streamed(kMaxBatchBodyBytes);
  return CommandOf(uri) == kStreamCommand ? BodyMode::Streamed(daemon_.stream_max_bytes_)
                                          : BodyMode::Buffered();
}

std::string TFileScanHTTPServer::Stats() {
  std::string body;
  const auto rules = daemon_.checker_->CurrentRules();
  AddLine(body, "files", std::to_string(rules->FileCount()));
  AddLine(body, "products", std::to_string(rules->ProductCount()));
  AddLine(body, "lasshes", std::to_string(lassh::LasshRecordCount()));
  return body;
}

namespace {

// Why a descriptor passed for a scan is refused; empty when it is a regular
// file its sender opened for reading.
std::string PassedDescriptorProblem(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0 ||
      ((flags & O_ACCMODE) != O_RDONLY && (flags & O_ACCMODE) != O_RDWR)) {
    return kPassedNotReadable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kPassedNotRegular;
  return "";
}

bool SameObject(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::optional<rules::ResolvedFile> TFileScanHTTPServer::FileForCaller(
    const std::string& path, std::optional<platform::FileHandle>& checked,
    platform::FileHandle& passed, bool in_batch) {
  if (!in_batch) passed = TakePassedDescriptor();
  if (passed.valid()) {
    // The sender could open it: that is the whole check. The scan reads it
    // through its /proc link, which reaches this very object.
    return rules::ResolvedFile{path, passed.ProcPath()};
  }
  const rules::TVornakFileChecker& checker = *daemon_.checker_;
  const std::optional<platform::Caller>& caller = PeerCaller();
  if (!daemon_.caller_check_ ||
      (caller && (caller->uid == 0 || caller->uid == daemon_.service_uid_))) {
    return checker.Resolve(path, rules::TVornakFileChecker::Expansion::kNever);
  }
  // A caller that cannot be told has no rights at all.
  if (!caller) return std::nullopt;
  // The caller's own walk comes first, and nothing is looked up for the
  // service before it: a name below a folder the caller cannot search then
  // costs what a missing one does, as the kernel's walk would.
  const std::string native_path = checker.NativePathOf(path);
  if (native_path.empty()) return std::nullopt;
  checked = daemon_.access_check_->OpenForReading(*caller, native_path);
  struct stat st {};
  // A folder is no file to scan, as Resolve says.
  if (!checked || ::fstat(checked->get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    checked.reset();
    return std::nullopt;
  }
  return rules::ResolvedFile{path, native_path};
}

bool TFileScanHTTPServer::StillTheCheckedFile(const std::string& native_path,
                                              const platform::FileHandle& checked) {
  const std::optional<platform::FileHandle> again =
      daemon_.access_check_->OpenForReading(*PeerCaller(), native_path);
  return again && SameObject(again->get(), checked.get());
}

std::string TFileScanHTTPServer::FileScan(const std::string& command, const std::string& path,
                                          bool in_batch) {
  std::string body;
  const rules::TVornakFileChecker& checker = *daemon_.checker_;
  std::optional<platform::FileHandle> checked;  // held until the answer is made
  platform::FileHandle passed;
  std::optional<rules::ResolvedFile> file = FileForCaller(path, checked, passed, in_batch);
  const auto as_missing = [] {
    std::string missing;
    AddLine(missing, "result", "-1");
    return missing;
  };
  if (!file) return as_missing();
  const std::string echoed = EscapeReplyValue(path);
  if (passed.valid()) {
    const std::string problem = PassedDescriptorProblem(passed.get());
    if (!problem.empty()) {
      AddLine(body, "result", "-1");
      AddLine(body, "status", "unreadable");
      AddLine(body, "filename", echoed);
      AddLine(body, "reason", problem);
      return body;
    }
  }
  // What the service itself reads (the digest, an archive's members) it
  // reads from the object that was checked, whatever the name leads to now.
  const std::string read_path = checked ? checked->ProcPath() : file->native_path;
  // The file's bytes are read here, once, with no lock held: the digest
  // cache reads a file it does not know, and the check library gets the
  // digest with the path, so that it need not read the file for it again.
  // The look that found the file stands for the cache's own, where the
  // cache reads the file by that same name.
  std::optional<digests::FileInfo> looked;
  if (!checked && !passed.valid() && file->looked) looked = platform::ToFileInfo(*file->looked);
  // The size as a look at the file told it (the checked object's own).
  uint64_t size = looked ? looked->size : 0;
  bool size_known = looked.has_value();
  if (checked) {
    struct stat st {};
    size_known = ::fstat(checked->get(), &st) == 0;
    size = size_known ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // A small file's bytes stay at hand for the check library and the archive
  // walk; a larger one's only where the library is to search them (by the
  // rules in use now: the budget is all this decides).
  digests::KeptBytes kept;
  if (command == "asscan") {
    kept.up_to = kKeptBytes;
    const bool asks = size_known && checker.AsksTheLibrary(*checker.CurrentRules(), size);
    if (asks && size > kKeptBytes && size <= kKeptLargeBytes) {
      kept.budget_up_to = kKeptLargeBytes;
      kept.budget = &daemon_.keep_budget_;
    }
    // A checked caller's library gets the checked object's bytes, never its
    // name to open again: they are read now even when the cache knows them.
    kept.even_when_known = checked && asks && checker.LibraryTakesFacts();
  }
  const std::atomic<bool>* watch_flag = ScanWatches::CurrentFlag();
  const digests::FileMd5 digest =
      daemon_.digest_cache_.Digest(read_path, watch_flag ? watch_flag : checker.CancelFlag(), &kept,
                                   looked ? &*looked : nullptr);
  if (checker.Cancelled()) throw rules::ScanCancelled();
  ScanWatches::ThrowIfStopped();
  const std::string file_native_path = file->native_path;
  rules::ScanSubject subject = rules::ScanSubject::OfFile(std::move(*file), digest);
  if (kept.kept) subject.content = kept.Bytes();
  // With what the read's own look at the file told: the library then need
  // not look the file up again for the version those bytes are of.
  if (kept.kept && digest.complete && S_ISREG(kept.mode)) {
    subject.facts = rules::CheckedFileFacts{digest.version, kept.mode, false};
  }
  const std::string archive_name = passed.valid() ? path : subject.native_path;
  // A checked caller's library reads nothing by the name, which may lead
  // elsewhere by now: it takes the bytes with their facts and tests only
  // names on the path; where it cannot (bytes not held, a library without
  // that entry point), it opens the checked object itself, through its
  // descriptor, and its name parameters see that descriptor's path.
  if (checked && !(subject.facts && checker.LibraryTakesFacts())) subject.native_path = read_path;
  // A name moved to another object meanwhile makes the answer one about
  // nothing.
  const auto still_the_file = [&] {
    return !checked || StillTheCheckedFile(file_native_path, *checked);
  };
  return AnswerSubject(command, subject, echoed, EscapeLineValue(path), archive_name, read_path,
                       still_the_file, &digest);
}

std::string TFileScanHTTPServer::StreamScan(const std::string& name, int& status) {
  using Status = RequestBodyReader::Status;
  const std::string echoed = EscapeReplyValue(name);
  const rules::TVornakFileChecker& checker = *daemon_.checker_;
  RequestBodyReader& body = Body();
  const auto refuse = [&](int http_status, const std::string& reason) {
    status = http_status;
    std::string reply;
    AddLine(reply, "result", "-1");
    AddLine(reply, "status", "unreadable");
    AddLine(reply, "filename", echoed);
    AddLine(reply, "reason", EscapeReplyValue(reason));
    return reply;
  };

  // The bytes are hashed as they arrive. They are held, in memory and never
  // in the file system, only when the decision will read them: when the
  // check library is to be asked about a list for a file of this size, or
  // when the first bytes make it an archive. That is known once the first
  // kDecideBytes have come (the archive sniff's reach) or the body ended;
  // until then they are held here, and after it they go to an anonymous
  // file that the check library and the archive walker open by its path.
  constexpr uint64_t kDecideBytes = archives::kIso9660MagicOffset + archives::kIsoMagicBytes;
  std::string head;  // the first kDecideBytes
  std::optional<platform::AnonymousFile> file;
  std::shared_ptr<const rules::TVornakFileChecker::RuleSet> rules;
  bool archive = false;
  bool decided = false;
  uint64_t size = 0;
  digests::Md5 md5;
  // Whether the bytes must be held; `total` the whole size when known.
  const auto decide = [&](std::optional<uint64_t> total) {
    decided = true;
    rules = daemon_.reloader_->RulesForScan();
    const std::string_view at_iso =
        head.size() > archives::kIso9660MagicOffset
            ? std::string_view(head).substr(archives::kIso9660MagicOffset)
            : std::string_view();
    archive = daemon_.archives_enabled_ &&
              daemon_.walker_
                  .Select(std::string_view(head).substr(0, archives::kSniffHeadBytes), at_iso, name)
                  .selected;
    if (archive || !total || checker.AsksTheLibrary(*rules, *total)) {
      file.emplace("stream");
      file->Write(head);
    }
    head.clear();
    head.shrink_to_fit();
  };
  const std::optional<int64_t> announced = body.announced_length();
  RequestBodyReader::Piece piece;
  try {
    while ((piece = body.Next()).status == Status::kData) {
      if (checker.Cancelled()) throw rules::ScanCancelled();
      md5.Update(piece.bytes);
      size += piece.bytes.size();
      std::string_view bytes = piece.bytes;
      if (!decided) {
        const size_t taking =
            static_cast<size_t>(std::min<uint64_t>(bytes.size(), kDecideBytes - head.size()));
        head.append(bytes.substr(0, taking));
        bytes.remove_prefix(taking);
        if (head.size() == kDecideBytes) {
          decide(announced ? std::optional<uint64_t>(static_cast<uint64_t>(*announced))
                           : std::nullopt);
        }
      }
      if (file) file->Write(bytes);
    }
  } catch (const FileError& e) {
    return refuse(500, e.what());  // out of memory or descriptors
  }
  switch (piece.status) {
    case Status::kTooLarge:
      return refuse(413, "stream over " + std::to_string(body.max_bytes()) +
                             " bytes, the limit of [service] stream_max_bytes");
    case Status::kTimedOut:
      return refuse(408, "stream stalled after " + std::to_string(body.received()) + " bytes");
    case Status::kCut: {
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
  if (checker.Cancelled()) throw rules::ScanCancelled();
  try {
    if (!decided) decide(size);
    // Fixed from here on: the check library may keep what it reads of them.
    if (file) file->Seal();
  } catch (const FileError& e) {
    return refuse(500, e.what());
  }
  rules::ScanSubject subject;
  subject.name = name;
  // Without held bytes the decision opens nothing (see above).
  if (file) subject.native_path = file->Path();
  subject.size = size;
  subject.md5 = md5.Finish();
  subject.md5_is_current = true;
  // The members are named, and their paths given to the check library, as
  // those of a file of the stream's name would be ("x.gz" holds "x").
  // Watched from here: the body is in, bound by its own rules.
  return Watched(name, false, [&] {
    return AnswerSubject(
        "asscan", subject, echoed, EscapeLineValue(name), name,
        archive ? subject.native_path : std::string(), [] { return true; }, nullptr, rules);
  });
}

std::string TFileScanHTTPServer::AnswerSubject(
    const std::string& command, const rules::ScanSubject& subject, const std::string& echoed,
    const std::string& logged, const std::string& archive_name, const std::string& open_path,
    const std::function<bool()>& still_the_file, const digests::FileMd5* digest,
    std::shared_ptr<const rules::TVornakFileChecker::RuleSet> rules) {
  std::string body;
  const rules::TVornakFileChecker& checker = *daemon_.checker_;
  metrics::CountSubjectSize(subject.size);
  // Unreadable input needs no rules; otherwise the rules this scan uses,
  // reloaded first when the folder changed (as the reload mode says).
  if (!rules) {
    rules = subject.unreadable.empty() ? daemon_.reloader_->RulesForScan() : checker.CurrentRules();
  }
  // A version of this file found clean under this name by these rules, on
  // an answer that rested on the file alone, is clean again.
  std::optional<digests::Md5Digest> clean_note;
  if (digest != nullptr && digest->complete && command == "asscan") {
    clean_note = daemon_.CleanNote(*rules, subject);
    const bool noted = daemon_.digest_cache_.NoteOf(*digest) == clean_note;
    metrics::CountCleanAnswerLookup(noted);
    if (noted) {
      if (!still_the_file()) {
        AddLine(body, "result", "-1");
        return body;
      }
      AddLine(body, "result", "0");
      AddLine(body, "status", "clean");
      AddLine(body, "filename", echoed);
      return body;
    }
  }
  const rules::ScanVerdict verdict =
      checker.Decide(*rules, subject,
                     command == "avscan" ? rules::ScanQuestion::kWhitelisted
                                         : rules::ScanQuestion::kWhitelistedOrDetected);
  if (!still_the_file()) {
    std::string missing;
    AddLine(missing, "result", "-1");
    return missing;
  }
  using Outcome = rules::ScanVerdict::Outcome;
  switch (verdict.outcome) {
    case Outcome::kUnreadable:
      AddLine(body, "result", "-1");
      AddLine(body, "status", "unreadable");
      AddLine(body, "filename", echoed);
      AddLine(body, "reason", EscapeReplyValue(verdict.unreadable));
      break;
    case Outcome::kWhitelisted:
      AddLine(body, "result", "0");
      AddLine(body, "status", "whitelisted");
      AddLine(body, "filename", echoed);
      break;
    case Outcome::kDetected: {
      const rules::TFileScanItem& rule = *verdict.rule;
      AddLine(body, "result", "1");
      AddLine(body, "status", "infected");
      body += rule.RuleLines();
      AddLine(body, "filename", echoed);
      PostLogLine("Infected: " + logged + " (" + rule.Product() + " [" +
                  digests::Int32ToHex(rule.RuleID()) + "])");
      break;
    }
    case Outcome::kNone: {
      if (command == "avscan") {
        // avscan answers the whitelist question only, about the file itself.
        AddLine(body, "filename", echoed);
        break;
      }
      std::string skipped;
      bool file_alone = verdict.depends_on_file_alone;
      const std::optional<TFileScanHTTPDaemon::MemberDetection> found =
          daemon_.archives_enabled_ && !open_path.empty()
              ? daemon_.ScanMembers(*rules, archive_name, open_path, logged, skipped, file_alone,
                                    subject.content)
              : std::nullopt;
      if (!found && skipped.empty() && file_alone && clean_note) {
        daemon_.digest_cache_.SetNote(subject.native_path, *digest, *clean_note);
      }
      if (found) {
        AddLine(body, "result", "1");
        AddLine(body, "status", "infected");
        body += found->rule.RuleLines();
        AddLine(body, "filename", echoed);
        for (const std::string& name : found->chain) {
          AddLine(body, "member", EscapeLineValue(name));
        }
        PostLogLine("Infected: " + logged + " > " + EchoedChain(found->chain) + " (" +
                    found->rule.Product() + " [" + digests::Int32ToHex(found->rule.RuleID()) +
                    "])");
      } else {
        AddLine(body, "result", "0");
        AddLine(body, "status", "clean");
        AddLine(body, "filename", echoed);
      }
      body += skipped;
      break;
    }
  }
  return body;
}

std::optional<TFileScanHTTPDaemon::MemberDetection> TFileScanHTTPDaemon::ScanMembers(
    const rules::TVornakFileChecker::RuleSet& rules, const std::string& native_path,
    const std::string& open_path, const std::string& logged, std::string& skipped, bool& file_alone,
    std::optional<std::string_view> bytes) {
  const rules::TVornakFileChecker& checker = *checker_;
  const auto not_scanned = [&](const std::vector<std::string>& chain, const std::string& reason) {
    const std::string what = EchoedChain(chain);
    const std::string why = EscapeLineValue(reason);
    AddLine(skipped, "skipped", what.empty() ? "(" + why + ")" : what + " (" + why + ")");
    AddLogLine("Not scanned: " + logged + (what.empty() ? "" : " > " + what) + " (" + why + ")");
  };
  try {
    // Cheap for a file that is no archive: a look at its first bytes.
    digests::UniqueFd fd(-1);
    archives::ArchiveWalker::Selection selection;
    if (bytes) {
      selection = walker_.SelectBytes(*bytes, native_path);
    } else {
      fd = digests::UniqueFd(::open(open_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) throw FileError("cannot open " + native_path + ": " + ErrnoText(errno));
      selection = walker_.Select(fd.get(), native_path);
    }
    if (!selection.selected) return std::nullopt;
    // Walks hold memory up to their limits: only so many at once.
    const std::optional<archives::WalkSlots::Slot> slot =
        walk_slots_.Acquire(archives::kWalkSlotWait);
    if (!slot) {
      not_scanned({}, archives::kReasonBusy);
      return std::nullopt;
    }
    std::optional<MemberDetection> found;
    const bool takes_facts = checker.LibraryTakesFacts();
    const archives::Visitor visit = [&](const archives::Member& member) {
      if (checker.Cancelled()) throw rules::ScanCancelled();
      metrics::CountMemberScanned();
      // Scanned all the same, and said so in the order met.
      if (!member.mismatch.empty()) {
        AddLine(skipped, "mismatch",
                EchoedChain(member.chain) + " (" + EscapeLineValue(member.mismatch) + ")");
      }
      ScanWatches::ThrowIfStopped();
      rules::ScanSubject subject;
      subject.name = std::string(LastPart(member.chain.back()));
      subject.size = member.size;
      // Most members are no archive: for them the whitelist's answer counts
      // only where a rule detects one, and most need no MD5 at all. One the
      // walk may open needs it first: a listed archive is not opened.
      if (member.may_open) {
        subject.md5 = member.Md5();
        subject.md5_is_current = true;
      } else {
        subject.md5_when_asked = [&member] { return member.Md5(); };
      }
      subject.content = member.bytes;
      // The library reads the bytes where they lie and tests names on the
      // member's path in the archive; one that takes no metadata with bytes
      // gets the member's own file to open. A member not in memory is mapped,
      // or gets its file, only when the library is to be asked about it.
      const auto for_the_library = [&] {
        subject.native_path = MemberPath(native_path, member.chain);
        subject.facts = MemberFacts(member.size);
      };
      if (takes_facts && member.bytes) {
        for_the_library();
      } else if (checker.AsksTheLibrary(rules, member.size)) {
        if (takes_facts) {
          subject.content = member.File().View();
          for_the_library();
        } else {
          subject.native_path = member.File().Path();
        }
      }
      const rules::ScanVerdict verdict =
          checker.Decide(rules, subject, rules::ScanQuestion::kWhitelistedOrDetected);
      file_alone = file_alone && verdict.depends_on_file_alone;
      using Outcome = rules::ScanVerdict::Outcome;
      if (verdict.outcome == Outcome::kWhitelisted) return archives::VisitAnswer::kDontOpen;
      if (verdict.outcome == Outcome::kDetected) {
        found = MemberDetection{member.chain, *verdict.rule};
        return archives::VisitAnswer::kStop;
      }
      return archives::VisitAnswer::kContinue;
    };
    const archives::NotScannedReport report = [&](const archives::NotScanned& event) {
      not_scanned(event.chain, event.reason);
    };
    if (bytes) {
      walker_.Walk(*bytes, native_path, selection, visit, report);
    } else {
      walker_.Walk(fd.get(), native_path, selection, visit, report);
    }
    return found;
  } catch (const FileError& e) {
    // The system refused what the walk needs (the file, an anonymous file
    // or its memory): the members were not scanned, and the reply says so.
    not_scanned({}, e.what());
    return std::nullopt;
  }
}

std::string TFileScanHTTPServer::Watched(const std::string& name, bool end_of_stream_is_gone,
                                         const std::function<std::string()>& scan) {
  const ScanWatches::Scope scope(daemon_.watches_, &ClientSocket(), end_of_stream_is_gone);
  try {
    return scan();
  } catch (const ScanStopped& stopped) {
    metrics::CountStopped(stopped.why() == ScanStop::kTimeLimit ? metrics::Stopped::kTimeLimit
                                                                : metrics::Stopped::kClientGone);
    const std::string echoed = EscapeReplyValue(name);
    std::string reason = stopped.what();
    if (stopped.why() == ScanStop::kTimeLimit) {
      reason = kTimeLimitReason;
      reason.replace(
          reason.find("%s"), 2,
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(daemon_.watches_.limit()).count()));
    }
    PostLogLine("Not scanned: " + echoed + " (" + reason + ")");
    // A client that went away reads nothing; the lines are for the record.
    std::string body;
    AddLine(body, "result", "-1");
    AddLine(body, "status",
            stopped.why() == ScanStop::kTimeLimit ? kTimeoutStatus : kBatchErrorStatus);
    AddLine(body, "filename", echoed);
    AddLine(body, "reason", reason);
    return body;
  }
}

std::string TFileScanHTTPServer::HostScan(const std::string& host, const std::string& ip) {
  std::string body;
  const std::string echoed_host = EscapeReplyValue(host);
  const std::string echoed_ip = EscapeReplyValue(ip);
  // Host scans take the rules in use as they are: no reload check, no wait.
  const auto rules = daemon_.checker_->CurrentRules();
  if (const rules::THostScanItem* rule = daemon_.checker_->FindHost(*rules, host, ip)) {
    AddLine(body, "result", "1");
    AddLine(body, "status", "infected");
    AddLine(body, "host", echoed_host);
    AddLine(body, "ip", echoed_ip);
    body += rule->HostRuleLines();
    PostLogLine("Infected: " + EscapeLineValue(host) + " = " + EscapeLineValue(ip) + " (" +
                rule->Product() + " [" + digests::Int32ToHex(rule->RuleID()) + "])");
  } else {
    AddLine(body, "result", "0");
    AddLine(body, "host", echoed_host);
    AddLine(body, "ip", echoed_ip);
    AddLine(body, "status", "clean");
  }
  return body;
}

}  // namespace kx::web
