#include "rules/vnqkFileScan.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "digests/digests.h"
#include "digests/hex.h"
#include "matching/file_masks.h"
#include "matching/utStringCompare.h"
#include "paths/brxFilesPathsSolve.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "rules/AdvancedParams.h"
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

constexpr std::string_view kCheckLibraryFile = "advcheck.so";

// Rule files that change within this time after start-up are not noticed
// until it has passed; start-up is when installers still copy files.
constexpr std::chrono::seconds kReloadQuietTime(60);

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

std::string CheckLibraryPath(const platform::Settings& settings, std::string_view home) {
  std::string configured = settings.GetString("service", "check_library", "");
  if (!configured.empty()) return configured;
  std::string path(home);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path.append(kCheckLibraryFile);
}

std::unique_ptr<AdvancedCheckLibrary> LoadCheckLibrary(const platform::Settings& settings,
                                                       std::string_view home, std::string* error) {
  auto library = LoadAdvancedCheckLibrary(CheckLibraryPath(settings, home), error);
  // The library reads what it needs of the machine ([machine] versions)
  // from the same settings file.
  if (library) library->Configure(settings.source());
  return library;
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
      pos_os_finder_(whitelist_key),
      pos_system_finder_(whitelist_key) {
  if (!write_counter_) {
    write_counter_ = [](std::string_view name, int32_t value) {
      system::ConfigManager().WriteProductInteger(kCounterSubKey, name, true, value);
    };
  }
  folder_signature_ = ComputeFolderSignature(fs_, rule_mask_);
  LoadRules();
  created_at_ = clock_.Now();
  LoadWhitelist(pos_os_finder_, kPosOSFile, kPosOSCount);
  LoadWhitelist(pos_system_finder_, kPosSystemFile, kPosSystemCount);
}

TVornakFileChecker::~TVornakFileChecker() = default;

std::string TVornakFileChecker::ComputeFolderSignature(const platform::FileSystem& fs,
                                                       std::string_view rule_mask) {
  // Selected like the rule files, but folders count too: any change to what
  // the mask names should trigger a reload.
  const std::string folder = matching::MaskFolder(rule_mask);
  const bool plain = !rule_mask.starts_with('<');
  const std::string_view name_pattern = rule_mask.substr(std::min(folder.size(), rule_mask.size()));
  std::string listing;
  for (const platform::DirEntry& entry : fs.ListDirectory(folder.empty() ? "." : folder)) {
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

TVornakFileChecker::RuleSet TVornakFileChecker::LoadRuleSet() const {
  RuleSet rules;
  if (use_alternative_) {
    rules.alternative_list.LoadRuleFolder(reader_, rule_mask_, with_hosts_, &rules.report);
    rules.index.Build(rules.alternative_list);
  } else {
    rules.file_list.LoadRuleFolder(reader_, rule_mask_, with_hosts_, &rules.report);
  }
  // The files' decoded lines were freed between the stored blocks; give
  // those holes back rather than keep them resident.
  platform::ReleaseFreeMemory();
  return rules;
}

TVornakFileChecker::RuleSet TVornakFileChecker::UseRuleSet(RuleSet rules) {
  scratch_ = TFileScanItem();
  std::swap(rules_, rules);
  // Lines, headers included, in line-list mode: what other components have
  // always read.
  write_counter_(kFileDBCount, CounterValue(use_alternative_ ? rules_.alternative_list.Count()
                                                             : rules_.file_list.Count()));
  return rules;
}

void TVornakFileChecker::LoadRules() { UseRuleSet(LoadRuleSet()); }

void TVornakFileChecker::LoadWhitelist(THashFinder& finder, std::string_view file_name,
                                       std::string_view counter) {
  const size_t separator = rule_mask_.find_last_of("\\/:");
  const std::string folder =
      separator == std::string::npos ? std::string() : rule_mask_.substr(0, separator + 1);
  const std::string path = folder + std::string(file_name);
  const std::string native_path = fs_.NativePath(path);
  try {
    finder.LoadHashFile(native_path);
  } catch (const std::exception& e) {
    // A whitelist that did not load leaves the finder empty and its count
    // unwritten; only a missing one is normal.
    if (fs_.Stat(path)) whitelist_problems_.push_back(std::string("whitelist not loaded: ") + e.what());
    return;
  }
  write_counter_(counter, CounterValue(static_cast<uint64_t>(finder.RecordCount())));
  const std::string where = "whitelist " + native_path + ": ";
  if (const size_t trailing = finder.TrailingBytes(); trailing > 0) {
    whitelist_problems_.push_back(where + "ignored " + std::to_string(trailing) +
                                  (trailing == 1 ? " byte" : " bytes") +
                                  " after the last whole record; the file may be truncated");
  }
  if (const auto disorder = finder.FirstOutOfOrder()) {
    whitelist_problems_.push_back(where + "record " + std::to_string(*disorder) +
                                  " is below the one before it, so lookups may miss digests; "
                                  "rebuild the file in ascending digest order");
  }
}

std::optional<std::string> TVornakFileChecker::BeginReload() {
  if (reload_under_way_) return std::nullopt;
  if (clock_.Now() - created_at_ < kReloadQuietTime && !folder_signature_.empty()) {
    return std::nullopt;
  }
  std::string signature = ComputeFolderSignature(fs_, rule_mask_);
  if (signature == folder_signature_) return std::nullopt;
  reload_under_way_ = true;
  return signature;
}

TVornakFileChecker::RuleSet TVornakFileChecker::FinishReload(RuleSet rules,
                                                             std::string signature) {
  reload_under_way_ = false;
  folder_signature_ = std::move(signature);
  return UseRuleSet(std::move(rules));
}

void TVornakFileChecker::AbandonReload() { reload_under_way_ = false; }

bool TVornakFileChecker::ReloadIfChanged() {
  std::optional<std::string> signature = BeginReload();
  if (!signature) return false;
  RuleSet rules;
  try {
    rules = LoadRuleSet();
  } catch (...) {
    AbandonReload();
    throw;
  }
  FinishReload(std::move(rules), std::move(*signature));
  return true;
}

bool TVornakFileChecker::IsWhitelisted(std::string_view file_name,
                                       const KnownFileDigest* known) const {
  try {
    const std::string native_path = fs_.NativePath(file_name);
    const digests::Md5Digest md5 = known != nullptr && known->native_path == native_path
                                       ? known->digest.md5
                                       : digests::DigestFileMD5(native_path);
    return pos_os_finder_.Contains(md5) || pos_system_finder_.Contains(md5);
  } catch (...) {
    // "Not listed" is the safe answer: the file then goes on to the rules.
    return false;
  }
}

const THostScanList& TVornakFileChecker::Hosts() const {
  return use_alternative_ ? rules_.alternative_list.Hosts() : rules_.file_list.Hosts();
}

const THostScanItem* TVornakFileChecker::FindHost(std::string_view host,
                                                  std::string_view ip) const {
  return Hosts().FindHost(host, ip);
}

bool TVornakFileChecker::Matches(std::string_view rule_parameter, const std::string& native_path,
                                 uint32_t size, const std::string* md5_hex) {
  std::string parameters(rule_parameter);
  if (!CheckFileSize(parameters, size)) return false;
  if (rule_parameter.empty()) return false;
  if (!HasContentParameter(parameters)) return false;
  return RunAdvancedCheck(library_.get(), scanner_id_, native_path, parameters, md5_hex);
}

void TVornakFileChecker::SetLevel(TFileScanItem& rule, std::string_view path) const {
  // Only the names are compared: a rule written for "<$WINDIR>\x.exe" that
  // detects a copy in another folder is suspicious, a copy of that name is a
  // full match wherever it lies.
  const std::string& rule_file = rule.Filename(expand_path_);
  const bool full =
      matching::MatchesWildcard(LastPathComponent(path), LastPathComponent(rule_file), true);
  rule.SetLevel(full ? dlFullMatch : dlSuspicious);
}

const TFileScanItem* TVornakFileChecker::FindMatch(std::string_view file_name,
                                                   const KnownFileDigest* known) {
  const std::string path =
      expand_path_ ? expand_path_(file_name) : paths::ExpandPathVariables(file_name);
  // The size as the rules know it: its low 32 bits; 0 for no file (and for
  // a folder, as a directory search reports one).
  uint32_t size = 0;
  std::optional<uint64_t> full_size;
  if (const auto stat = fs_.Stat(path); stat && !stat->is_directory) {
    size = static_cast<uint32_t>(stat->size);
    full_size = stat->size;
  }
  const std::string native_path = fs_.NativePath(path);
  // The digest goes to the library only where it is the whole file's as the
  // library would compute it: of this path, read to its end, and (a cheap
  // guard against a change since it was taken) of the size seen now.
  std::string md5_text;
  const std::string* md5_hex = nullptr;
  if (known != nullptr && known->digest.complete && known->native_path == native_path &&
      full_size == known->digest.size) {
    md5_text = digests::DigestToHex(known->digest.md5);
    md5_hex = &md5_text;
  }

  if (!use_alternative_) {
    for (size_t i = 0; i < rules_.file_list.Count(); ++i) {
      TFileScanItem& rule = rules_.file_list.Items(i);
      if (!Matches(rule.Parameter(), native_path, size, md5_hex)) continue;
      SetLevel(rule, path);
      return &rule;
    }
    return nullptr;
  }

  RuleIndex::Cursor cursor = rules_.index.Candidates(size);
  std::string parameter_scratch;
  while (const std::optional<uint32_t> line_number = cursor.Next()) {
    const std::string_view line = rules_.alternative_list.Strings(*line_number);
    // Only the parameters are needed to test a candidate; the whole rule,
    // identity and product, only for the one that is returned.
    const std::optional<std::string_view> parameter = FileRuleParameterOf(line, parameter_scratch);
    if (!parameter) continue;
    if (!Matches(*parameter, native_path, size, md5_hex)) continue;
    scratch_ = TFileScanItem();
    scratch_.ParseRuleLine(line);
    scratch_.SetProduct(rules_.index.ProductOf(rules_.alternative_list, *line_number));
    SetLevel(scratch_, path);
    return &scratch_;
  }
  scratch_ = TFileScanItem();
  return nullptr;
}

// ---------------------------------------------------------------------------
// RuleReloader

RuleReloader::RuleReloader(TVornakFileChecker& checker, std::mutex& lock, Report report)
    : checker_(checker), lock_(lock), report_(std::move(report)) {
  thread_ = std::thread([this] { Run(); });
}

RuleReloader::~RuleReloader() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wanted_.notify_all();
  thread_.join();
}

bool RuleReloader::StartIfChanged() {
  std::optional<std::string> signature = checker_.BeginReload();
  if (!signature) return false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    signature_ = std::move(signature);
  }
  wanted_.notify_all();
  return true;
}

void RuleReloader::Run() {
  for (;;) {
    std::string signature;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      wanted_.wait(guard, [&] { return stop_ || signature_.has_value(); });
      if (stop_) return;
      signature = std::move(*signature_);
      signature_.reset();
    }
    TVornakFileChecker::RuleSet replaced;
    try {
      TVornakFileChecker::RuleSet rules = checker_.LoadRuleSet();
      std::lock_guard<std::mutex> guard(lock_);
      replaced = checker_.FinishReload(std::move(rules), std::move(signature));
    } catch (const std::exception& e) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        checker_.AbandonReload();
      }
      const std::string error = e.what();
      if (report_) report_(&error);
      continue;
    }
    // The old rules are freed with no lock held, and their memory handed back.
    replaced = TVornakFileChecker::RuleSet();
    platform::ReleaseFreeMemory();
    if (report_) report_(nullptr);
  }
}

}  // namespace kx::rules
