#include "rules/vnqkFileScan.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <limits>
#include <utility>

#include "digests/digests.h"
#include "matching/file_masks.h"
#include "matching/utStringCompare.h"
#include "paths/brxFilesPathsSolve.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "rules/advanced_params.h"
#include "rules/comma_text.h"
#include "system/brxConfig.h"

namespace kx::rules {
namespace {

// The counters other components of the product read, below the product's
// key in the sub-key "Welcome".
constexpr std::string_view kCounterSubKey = "Welcome";
constexpr std::string_view kFileDBCount = "FileDBCount";
constexpr std::string_view kPosOSCount = "PosOSCount";
constexpr std::string_view kPosSystemCount = "PosSystemCount";

// The whitelists beside the rule files.
constexpr std::string_view kPosOSFile = "PosOS.rds";
constexpr std::string_view kPosSystemFile = "PosSystem.rds";
// The parameter of a whole file's MD5.
constexpr std::string_view kMd5Parameter = "md5";

// Rule files that change within this time after start-up are not noticed
// until it has passed; start-up is when installers still copy files.
constexpr std::chrono::seconds kReloadQuietTime(60);
// A file changed this recently may change again without its times telling:
// the rules' identity is not taken from it.
constexpr int64_t kSettleNs = int64_t{2} * 1000 * 1000 * 1000;

// The signature of a rule folder that cannot be listed, before the reason.
constexpr std::string_view kUnlistableSignature = "unlistable: ";

// Widths of the signature lines ("%33s %11u").
constexpr size_t kSignatureNameWidth = 33;
constexpr size_t kSignatureSizeWidth = 11;

std::string RightAligned(std::string_view text, size_t width) {
  std::string out;
  if (text.size() < width) out.assign(width - text.size(), ' ');
  out.append(text);
  return out;
}

std::string_view LastPathComponent(std::string_view path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

int32_t CounterValue(uint64_t count) {
  return static_cast<int32_t>(
      std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

std::unique_ptr<AdvancedCheckLibrary> LoadCheckLibrary(const std::string& path,
                                                       const platform::Settings& settings,
                                                       std::string* error) {
  auto library = LoadAdvancedCheckLibrary(path, error);
  // The library reads what it needs of the machine ([machine] versions)
  // from the same settings file.
  if (library) library->Configure(settings.source());
  return library;
}

ScanSubject ScanSubject::OfFile(ResolvedFile file, const digests::FileMd5& digest) {
  ScanSubject subject;
  subject.name = std::move(file.name);
  subject.native_path = std::move(file.native_path);
  subject.size = digest.size;
  subject.md5 = digest.md5;
  subject.md5_is_current = digest.complete;
  subject.unreadable = digest.unreadable;
  return subject;
}

size_t TVornakFileChecker::RuleSet::FileCount() const {
  return use_alternative ? alternative_list.FileCount() : file_list.Count();
}

size_t TVornakFileChecker::RuleSet::ProductCount() const {
  return use_alternative ? alternative_list.ProductCount() : 0;
}

const THostScanList& TVornakFileChecker::RuleSet::Hosts() const {
  return use_alternative ? alternative_list.Hosts() : file_list.Hosts();
}

TVornakFileChecker::TVornakFileChecker(const platform::FileSystem& fs, const platform::Clock& clock,
                                       IncludeFileKeys include_keys, std::string_view whitelist_key,
                                       FileCheckerOptions options)
    : fs_(fs),
      clock_(clock),
      reader_(fs, std::move(include_keys)),
      rule_mask_(std::move(options.rule_mask)),
      use_alternative_(options.use_alternative),
      with_hosts_(options.with_hosts),
      library_(std::move(options.library)),
      write_counter_(std::move(options.write_counter)),
      expand_path_(std::move(options.expand_path)),
      reload_whitelists_(options.reload_whitelists),
      whitelist_key_(whitelist_key) {
  // The key's length is checked before anything loads.
  (void)THashFinder(whitelist_key_);
  if (!write_counter_) {
    write_counter_ = [](std::string_view name, int32_t value) {
      system::ConfigManager().WriteProductInteger(kCounterSubKey, name, true, value);
    };
  }
  std::string signature = CurrentFolderSignature();
  UseRuleSet(LoadRuleSet(), std::move(signature));
  created_at_ = clock_.Now();
  const size_t separator = rule_mask_.find_last_of("\\/:");
  const std::string folder =
      separator == std::string::npos ? std::string() : rule_mask_.substr(0, separator + 1);
  const std::pair<std::string_view, std::string_view> files[kWhitelistSlots] = {
      {kPosOSFile, kPosOSCount}, {kPosSystemFile, kPosSystemCount}};
  for (size_t slot = 0; slot < kWhitelistSlots; ++slot) {
    Whitelist& list = whitelists_[slot];
    list.path = folder + std::string(files[slot].first);
    list.native_path = fs_.NativePath(list.path);
    list.counter = files[slot].second;
    LoadWhitelist(list);
  }
}

std::string TVornakFileChecker::VersionsOf(const std::vector<std::string>& files) const {
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  std::string text;
  for (const std::string& file : files) {
    text += file;
    const std::optional<platform::FileStat> st = fs_.Stat(file);
    if (!st) {
      text += " -\n";
      continue;
    }
    if (std::max(st->mtime_ns, st->ctime_ns) + kSettleNs > now_ns) return {};
    for (const uint64_t n : {st->size, st->device, st->inode, static_cast<uint64_t>(st->mtime_ns),
                             static_cast<uint64_t>(st->ctime_ns)}) {
      text += ' ' + std::to_string(n);
    }
    text += '\n';
  }
  return text;
}

TVornakFileChecker::~TVornakFileChecker() {
  ::explicit_bzero(whitelist_key_.data(), whitelist_key_.size());
}

std::string TVornakFileChecker::ComputeFolderSignature(const platform::FileSystem& fs,
                                                       std::string_view rule_mask) {
  // Selected like the rule files, but folders count too: any change to what
  // the mask names should trigger a reload.
  const std::string folder = matching::MaskFolder(rule_mask);
  const bool plain = !rule_mask.starts_with('<');
  const std::string_view name_pattern = rule_mask.substr(std::min(folder.size(), rule_mask.size()));
  std::string listing;
  std::vector<platform::DirEntry> entries;
  if (const int error = fs.ListFolder(folder.empty() ? "." : folder, entries); error != 0) {
    // No digest: it never equals the signature of a listing.
    return std::string(kUnlistableSignature) + ErrnoText(error);
  }
  for (const platform::DirEntry& entry : entries) {
    const bool selected = plain ? matching::MatchesDirectorySearch(entry.name, name_pattern)
                                : matching::MatchesPattern(folder + entry.name, rule_mask, true,
                                                           matching::CompareKind::kWildcard);
    if (!selected) continue;
    listing += RightAligned(entry.name, kSignatureNameWidth);
    listing += ' ';
    listing += RightAligned(std::to_string(entry.size), kSignatureSizeWidth);
    listing += "\r\n";
  }
  return digests::DigestToHex(digests::DigestStringMD5(listing));
}

std::string TVornakFileChecker::RuleFolderNativePath() const {
  const std::string folder = matching::MaskFolder(rule_mask_);
  return fs_.NativePath(folder.empty() ? "." : folder);
}

std::shared_ptr<const TVornakFileChecker::RuleSet> TVornakFileChecker::CurrentRules() const {
  std::lock_guard lock(rules_mutex_);
  return rules_;
}

std::string TVornakFileChecker::FolderSignature() const {
  std::lock_guard lock(rules_mutex_);
  return folder_signature_;
}

std::shared_ptr<TVornakFileChecker::RuleSet> TVornakFileChecker::LoadRuleSet() const {
  static std::atomic<uint64_t> loads{0};
  auto rules = std::make_shared<RuleSet>();
  rules->generation = ++loads;
  rules->use_alternative = use_alternative_;
  std::string unlistable;
  const std::vector<std::string> files = reader_.ListRuleFiles(rule_mask_, &unlistable);
  const std::string before = unlistable.empty() ? VersionsOf(files) : std::string();
  if (use_alternative_) {
    rules->alternative_list.LoadRuleFolder(reader_, rule_mask_, with_hosts_, &rules->report);
    rules->index.Build(rules->alternative_list, DecidesDigestRules());
  } else {
    rules->file_list.LoadRuleFolder(reader_, rule_mask_, with_hosts_, &rules->report);
  }
  if (!before.empty() && reader_.ListRuleFiles(rule_mask_) == files &&
      VersionsOf(files) == before) {
    rules->identity = before;
  }
  // The files' decoded lines were freed between the stored blocks; give
  // those holes back rather than keep them resident.
  platform::ReleaseFreeMemory();
  return rules;
}

std::shared_ptr<const TVornakFileChecker::RuleSet> TVornakFileChecker::UseRuleSet(
    std::shared_ptr<const RuleSet> rules, std::string signature) {
  // Lines, headers included, in line-list mode: what other components have
  // always read.
  const size_t count =
      use_alternative_ ? rules->alternative_list.Count() : rules->file_list.Count();
  {
    std::lock_guard lock(rules_mutex_);
    std::swap(rules_, rules);
    folder_signature_ = std::move(signature);
  }
  write_counter_(kFileDBCount, CounterValue(count));
  return rules;
}

void TVornakFileChecker::LoadWhitelist(Whitelist& list) {
  // Taken before the read: a file replaced meanwhile differs from it, and
  // is read again by the next reload.
  list.identity = WhitelistIdentity(list);
  const std::string before = VersionsOf({list.path});
  auto finder = std::make_shared<THashFinder>(whitelist_key_);
  list.finder = finder;
  try {
    finder->LoadHashFile(fs_, list.native_path);
  } catch (const std::exception& e) {
    // What is in use (nothing) follows from the file as it is, like a list.
    if (!before.empty() && VersionsOf({list.path}) == before) list.version = before;
    // A whitelist that did not load leaves the finder empty and its count
    // unwritten; only a missing one is normal.
    if (fs_.Stat(list.path))
      whitelist_problems_.push_back(std::string("whitelist not loaded: ") + e.what());
    return;
  }
  if (!before.empty() && VersionsOf({list.path}) == before) list.version = before;
  write_counter_(list.counter, CounterValue(static_cast<uint64_t>(finder->RecordCount())));
  const std::string where = "whitelist " + list.native_path + ": ";
  if (const size_t trailing = finder->TrailingBytes(); trailing > 0) {
    whitelist_problems_.push_back(where + "ignored " + std::to_string(trailing) +
                                  (trailing == 1 ? " byte" : " bytes") +
                                  " after the last whole record; the file may be truncated");
  }
  if (const auto disorder = finder->FirstOutOfOrder()) {
    whitelist_problems_.push_back(where + "record " + std::to_string(*disorder) +
                                  " is below the one before it, so lookups may miss digests; "
                                  "rebuild the file in ascending digest order");
  }
}

std::string TVornakFileChecker::WhitelistIdentity(const Whitelist& list) const {
  const std::optional<platform::FileStat> st = fs_.Stat(list.path);
  if (!st) return "missing";
  return std::to_string(st->device) + ":" + std::to_string(st->inode) + ":" +
         std::to_string(st->size) + ":" + std::to_string(st->mtime_ns) + ":" +
         std::to_string(st->ctime_ns) + ":" + std::to_string(st->mode);
}

std::string TVornakFileChecker::WhitelistVersions() const {
  std::optional<std::lock_guard<std::mutex>> lock;
  if (reload_whitelists_) lock.emplace(whitelists_mutex_);
  std::string versions;
  for (const Whitelist& list : whitelists_) {
    if (list.version.empty()) return {};
    versions += list.version;
  }
  return versions;
}

std::shared_ptr<const THashFinder> TVornakFileChecker::Finder(WhitelistSlot slot) const {
  if (!reload_whitelists_) return whitelists_[slot].finder;
  std::lock_guard lock(whitelists_mutex_);
  return whitelists_[slot].finder;
}

bool TVornakFileChecker::WhitelistsChanged() const {
  for (const Whitelist& list : whitelists_) {
    const std::string identity = WhitelistIdentity(list);
    std::lock_guard lock(whitelists_mutex_);
    if (identity != list.identity && identity != list.refused) return true;
  }
  return false;
}

TVornakFileChecker::WhitelistReload TVornakFileChecker::ReloadWhitelists() {
  WhitelistReload result;
  for (Whitelist& list : whitelists_) {
    const std::string identity = WhitelistIdentity(list);
    {
      std::lock_guard lock(whitelists_mutex_);
      if (identity == list.identity || identity == list.refused) continue;
    }
    // Loaded with no lock held; scans go on with the list in use.
    const std::string before = VersionsOf({list.path});
    auto finder = std::make_shared<THashFinder>(whitelist_key_);
    std::string refusal;
    if (fs_.Stat(list.path)) {
      try {
        finder->LoadHashFile(fs_, list.native_path);
      } catch (const std::exception& e) {
        refusal = e.what();
      }
      if (refusal.empty() && finder->TrailingBytes() > 0) {
        refusal = list.native_path + ": ends inside record " +
                  std::to_string(finder->RecordCount() + 1) + " (" +
                  std::to_string(finder->TrailingBytes()) +
                  " bytes after the last whole one): cut short or still being written";
      }
    }
    if (!refusal.empty()) {
      std::lock_guard lock(whitelists_mutex_);
      list.refused = identity;
      result.refusals.push_back(refusal + " (the list in use stays until the file changes)");
      continue;
    }
    if (const auto disorder = finder->FirstOutOfOrder()) {
      result.notes.push_back(list.native_path + ": record " + std::to_string(*disorder) +
                             " is below the one before it, so lookups may miss digests");
    }
    const int64_t count = finder->RecordCount();
    std::shared_ptr<const THashFinder> replaced;
    {
      std::lock_guard lock(whitelists_mutex_);
      replaced = std::exchange(list.finder, std::move(finder));
      list.identity = identity;
      list.version = !before.empty() && VersionsOf({list.path}) == before ? before : std::string();
      list.refused.clear();
    }
    ++whitelist_generation_;
    result.reloaded.push_back(
        list.native_path + (identity == "missing" ? std::string(" (removed)")
                                                  : " (" + std::to_string(count) +
                                                        (count == 1 ? " digest)" : " digests)")));
    try {
      write_counter_(list.counter, CounterValue(static_cast<uint64_t>(count)));
    } catch (const std::exception& e) {
      result.notes.push_back(list.native_path + ": its count was not written: " + e.what());
    }
  }
  return result;
}

bool TVornakFileChecker::ReloadWatchStarted() const {
  return clock_.Now() - created_at_ >= kReloadQuietTime;
}

TVornakFileChecker::ReloadAttempt TVornakFileChecker::Reload(std::string signature) {
  ReloadAttempt attempt;
  std::shared_ptr<const RuleSet> loaded = LoadRuleSet();
  // A folder that cannot be listed names no file: loading nothing from it
  // would take every rule out of use.
  if (!loaded->report.unlistable_folder.empty()) {
    attempt.refusal = loaded->report.unlistable_folder +
                      " (the rule folder cannot be listed; the rules in use stay until it can)";
    return attempt;
  }
  // A file that fails to load would take its rules out of use without a
  // word: refuse the whole load instead, unless the rules in use were
  // loaded without that file as well.
  const std::shared_ptr<const RuleSet> in_use = CurrentRules();
  for (const RuleFileProblem& problem : loaded->report.unreadable_files) {
    const auto& skipped_before = in_use->report.unreadable_files;
    const bool skipped_in_use =
        std::any_of(skipped_before.begin(), skipped_before.end(),
                    [&](const RuleFileProblem& p) { return p.file == problem.file; });
    if (!skipped_in_use) {
      attempt.refusal = problem.file + ": " + problem.reason;
      return attempt;
    }
  }
  attempt.notes = DescribeRuleFileNotes(loaded->report.notes);
  attempt.replaced = UseRuleSet(std::move(loaded), std::move(signature));
  attempt.reloaded = true;
  return attempt;
}

bool TVornakFileChecker::ReloadIfChanged() {
  if (!ReloadWatchStarted()) return false;
  std::string signature = CurrentFolderSignature();
  if (signature == FolderSignature()) return false;
  return Reload(std::move(signature)).reloaded;
}

std::string TVornakFileChecker::Expand(std::string_view text) const {
  return expand_path_ ? expand_path_(text) : paths::ExpandPathVariables(text);
}

std::optional<ResolvedFile> TVornakFileChecker::Resolve(std::string_view requested,
                                                        Expansion expansion) const {
  // The name as given first: a file may well have "<$WINDIR>" in its own
  // name, and the file tested here is the file that is checked.
  if (std::optional<platform::FileStat> looked = fs_.Stat(requested);
      looked && !looked->is_directory) {
    return ResolvedFile{std::string(requested), fs_.NativePath(requested), looked};
  }
  if (expansion == Expansion::kNever) return std::nullopt;
  std::string expanded = Expand(requested);
  if (expanded != requested && fs_.FileExists(expanded)) {
    std::string native_path = fs_.NativePath(expanded);
    return ResolvedFile{std::move(expanded), std::move(native_path)};
  }
  return std::nullopt;
}

std::string TVornakFileChecker::NativePathOf(std::string_view requested) const {
  return fs_.NativePath(requested);
}

bool TVornakFileChecker::IsListed(const digests::Md5Digest& md5) const {
  if (!reload_whitelists_) {
    return whitelists_[kPosOS].finder->Contains(md5) ||
           whitelists_[kPosSystem].finder->Contains(md5);
  }
  return Finder(kPosOS)->Contains(md5) || Finder(kPosSystem)->Contains(md5);
}

ScanVerdict TVornakFileChecker::Decide(const RuleSet& rules, const ScanSubject& subject,
                                       ScanQuestion question) const {
  ScanVerdict verdict;
  if (cancelled_) throw ScanCancelled();
  if (!subject.unreadable.empty()) {
    // No digest stands for bytes that were not read: neither the whitelist
    // nor a rule may answer for them.
    verdict.outcome = ScanVerdict::Outcome::kUnreadable;
    verdict.unreadable = subject.unreadable;
    return verdict;
  }
  if (!subject.md5_is_current && subject.md5_when_asked) {
    if (question == ScanQuestion::kWhitelistedOrDetected) {
      verdict.rule = FindMatch(rules, subject, &verdict.depends_on_file_alone);
      if (!verdict.rule) return verdict;
    }
    if (IsListed(subject.md5_when_asked())) {
      ScanVerdict listed;
      listed.outcome = ScanVerdict::Outcome::kWhitelisted;
      return listed;
    }
    if (verdict.rule) verdict.outcome = ScanVerdict::Outcome::kDetected;
    return verdict;
  }
  if (IsListed(subject.md5)) {
    verdict.outcome = ScanVerdict::Outcome::kWhitelisted;
    return verdict;
  }
  if (question == ScanQuestion::kWhitelistedOrDetected) {
    verdict.rule = FindMatch(rules, subject, &verdict.depends_on_file_alone);
    if (verdict.rule) verdict.outcome = ScanVerdict::Outcome::kDetected;
  }
  return verdict;
}

bool TVornakFileChecker::IsWhitelisted(std::string_view file_name) const {
  const std::optional<ResolvedFile> file = Resolve(file_name);
  if (!file) return false;
  const digests::FileMd5 digest = digests::DigestFile(fs_, file->native_path);
  return digest.unreadable.empty() && IsListed(digest.md5);
}

std::optional<TFileScanItem> TVornakFileChecker::FindMatch(std::string_view file_name) const {
  std::optional<ResolvedFile> file = Resolve(file_name);
  if (!file) return std::nullopt;
  const std::optional<platform::FileStat> stat = fs_.Stat(file->name);
  if (!stat) return std::nullopt;
  ScanSubject subject;
  subject.name = std::move(file->name);
  subject.native_path = std::move(file->native_path);
  subject.size = stat->size;
  return FindMatch(*CurrentRules(), subject);
}

const THostScanItem* TVornakFileChecker::FindHost(const RuleSet& rules, std::string_view host,
                                                  std::string_view ip) const {
  return rules.Hosts().FindHost(host, ip);
}

void TVornakFileChecker::Cancel() {
  cancelled_ = true;
  if (library_) library_->Cancel();
}

bool TVornakFileChecker::ListDependsOnTheFileAlone(std::string_view parameters) const {
  if (!library_) return true;  // nothing is asked: no rule matches
  bool alone = true;
  ForEachCommaEntry(parameters, [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    alone = library_->DependsOnTheFileAlone(std::string(name));
    return alone;
  });
  return alone;
}

bool TVornakFileChecker::Matches(std::string_view rule_parameter, const std::string& native_path,
                                 uint64_t size, const std::string* md5_hex,
                                 const std::string_view* content, const CheckedFileFacts* facts,
                                 bool* file_alone) const {
  std::string parameters;
  if (QuestionForLibrary(rule_parameter, static_cast<int64_t>(size), parameters) !=
      LibraryQuestion::kAsked) {
    return false;
  }
  if (file_alone != nullptr && *file_alone && !ListDependsOnTheFileAlone(parameters)) {
    *file_alone = false;
  }
  const bool confirmed = RunAdvancedCheck(library_.get(), scanner_id_, native_path, parameters,
                                          md5_hex, content, facts);
  // A library told to cancel answers "no" to what it did not finish: that
  // is no answer at all.
  if (cancelled_) throw ScanCancelled();
  return confirmed;
}

void TVornakFileChecker::SetLevel(TFileScanItem& rule, std::string_view name) const {
  // Only the names are compared: a rule written for "<$WINDIR>\x.exe" that
  // detects a copy in another folder is suspicious, a copy of that name is a
  // full match wherever it lies.
  const std::string& rule_file = rule.Filename(expand_path_);
  const bool full =
      matching::MatchesWildcard(LastPathComponent(name), LastPathComponent(rule_file), true);
  rule.SetLevel(full ? dlFullMatch : dlSuspicious);
}

bool TVornakFileChecker::LibraryTakesFacts() const {
  return library_ && library_->HasAdvancedCheckEx() && library_->HasAdvancedCheckExWithFacts();
}

bool TVornakFileChecker::AsksTheLibrary(const RuleSet& rules, uint64_t size) const {
  // As Matches tests a candidate before it asks.
  std::string parameters;
  const auto asks = [&](std::string_view rule_parameter) {
    return QuestionForLibrary(rule_parameter, static_cast<int64_t>(size), parameters) ==
           LibraryQuestion::kAsked;
  };
  if (!rules.use_alternative) {
    for (size_t i = 0; i < rules.file_list.Count(); ++i) {
      if (asks(rules.file_list.Items(i).Parameter())) return true;
    }
    return false;
  }
  RuleIndex::Cursor cursor = rules.index.Candidates(size);
  std::string parameter_scratch;
  while (const std::optional<uint32_t> line_number = cursor.Next()) {
    const std::optional<std::string_view> parameter =
        FileRuleParameterOf(rules.alternative_list.Strings(*line_number), parameter_scratch);
    if (parameter && asks(*parameter)) return true;
  }
  return false;
}

std::optional<digests::Md5Digest> TVornakFileChecker::DigestForRules(
    const ScanSubject& subject) const {
  if (subject.md5_is_current) return subject.md5;
  if (subject.md5_when_asked) return subject.md5_when_asked();
  if (subject.content && subject.content->size() == subject.size) {
    return digests::DigestStringMD5(*subject.content);
  }
  // As the library would: the file read for it, once, here. One that cannot
  // be read has no digest, and no digest rule holds for it.
  const digests::FileMd5 digest = digests::DigestFile(fs_, subject.native_path);
  if (!digest.unreadable.empty()) return std::nullopt;
  return digest.md5;
}

bool TVornakFileChecker::DecidesDigestRules() const {
  // Only a library that says it evaluates "md5" on the file alone answers a
  // digest rule from the digest, which the index can then do for it.
  return library_ && (library_->HasAdvancedCheckEx() || library_->HasAdvancedCheck()) &&
         library_->SupportOf(std::string(kMd5Parameter)) == ParameterSupport::kEvaluated &&
         library_->DependsOnTheFileAlone(std::string(kMd5Parameter));
}

std::optional<TFileScanItem> TVornakFileChecker::FindMatch(const RuleSet& rules,
                                                           const ScanSubject& subject,
                                                           bool* file_alone) const {
  if (cancelled_) throw ScanCancelled();
  // The digest goes to the library only where it is of the bytes as they
  // are now, as the library would compute it.
  std::string md5_text;
  const std::string* md5_hex = nullptr;
  if (subject.md5_is_current && subject.unreadable.empty()) {
    md5_text = digests::DigestToHex(subject.md5);
    md5_hex = &md5_text;
  }
  // Bytes that cannot change have theirs taken when a list that names a
  // digest is first handed to a library that takes one: once per subject,
  // where the library would otherwise take it again for every such list.
  const bool library_takes_md5 =
      library_ && library_->HasAdvancedCheckEx() &&
      (library_->HasAdvancedCheckExWithMd5() || library_->HasAdvancedCheckExWithFacts());
  const auto take_md5_for = [&](std::string_view parameter) {
    if (md5_hex != nullptr || !subject.md5_when_asked || !library_takes_md5) return;
    if (parameter.find(kMd5Parameter) == std::string_view::npos) return;
    md5_text = digests::DigestToHex(subject.md5_when_asked());
    md5_hex = &md5_text;
  };
  // And the bytes with it, when they are at hand and whole; bytes that
  // cannot change go without it.
  const bool whole = subject.content && subject.content->size() == subject.size;
  const std::string_view* content =
      whole && (md5_hex != nullptr || subject.md5_when_asked) ? &*subject.content : nullptr;
  const CheckedFileFacts* facts =
      content != nullptr && subject.facts && subject.facts->version.size == subject.size
          ? &*subject.facts
          : nullptr;

  if (!rules.use_alternative) {
    for (size_t i = 0; i < rules.file_list.Count(); ++i) {
      const TFileScanItem& rule = rules.file_list.Items(i);
      take_md5_for(rule.Parameter());
      if (!Matches(rule.Parameter(), subject.native_path, subject.size, md5_hex, content, facts,
                   file_alone)) {
        continue;
      }
      // A copy of this call's own: the rules in use are shared and stay
      // as they were loaded.
      TFileScanItem match = rule;
      SetLevel(match, subject.name);
      return match;
    }
    return std::nullopt;
  }

  // The digest rules of the subject's digest join the candidates; the
  // digest is needed only when one may hold for its size.
  std::optional<digests::Md5Digest> digest;
  if (rules.index.DigestCount() > 0 && rules.index.DigestRulesMayHold(subject.size)) {
    digest = DigestForRules(subject);
  }
  RuleIndex::Cursor cursor = rules.index.Candidates(subject.size, digest ? &*digest : nullptr);
  std::string parameter_scratch;
  bool by_digest = false;
  while (const std::optional<uint32_t> line_number = cursor.Next(&by_digest)) {
    const std::string_view line = rules.alternative_list.Strings(*line_number);
    // Only the parameters are needed to test a candidate; the whole rule,
    // identity and product, only for the one that is returned.
    const std::optional<std::string_view> parameter = FileRuleParameterOf(line, parameter_scratch);
    if (!parameter) continue;
    if (by_digest) {
      // Its digest is the subject's: the library would confirm it once its
      // size entries hold.
      std::string parameters(*parameter);
      if (!CheckFileSize(parameters, static_cast<int64_t>(subject.size))) continue;
      if (cancelled_) throw ScanCancelled();
    } else {
      take_md5_for(*parameter);
      if (!Matches(*parameter, subject.native_path, subject.size, md5_hex, content, facts,
                   file_alone)) {
        continue;
      }
    }
    TFileScanItem match;
    match.ParseRuleLine(line);
    match.SetProduct(rules.index.ProductOf(rules.alternative_list, *line_number));
    SetLevel(match, subject.name);
    return match;
  }
  return std::nullopt;
}

}  // namespace kx::rules
