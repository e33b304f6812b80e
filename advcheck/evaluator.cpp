/*
 * Turns the comma text of a rule into parameters, looks each name up in one table and evaluates
 * the list against a file's facts, which come from a shared cache. The same table answers the
 * questions about single names, so those answers cannot drift from what a check does. The machine
 * versions are the evaluator's own changeable state; a mutex guards them, and they may be replaced
 * while checks run. Checks stop at the first parameter that fails, and a cancelled cache turns
 * every answer to false.
 */
#include "advcheck/evaluator.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "advcheck/list_check.h"
#include "advcheck/parameter_kinds.h"
#include "advcheck/value_readers.h"
#include "platform/error.h"
#include "rules/comma_text.h"

namespace kx::advcheck {

using digests::Md5Digest;

MachineVersions ReadMachineVersions(const platform::Settings& settings) {
  MachineVersions versions;
  auto version = [&](std::string_view key, std::string& out) {
    // A missing key keeps the default already in `out`. The text is stored as written once it
    // parses, so "5.1.2600" keeps all its parts.
    if (const auto value = settings.Get(kMachineSection, key)) {
      if (!ParseVersion(*value)) {
        throw SettingsError(settings.source() + ": [machine] " + std::string(key) +
                            " must be a dotted version such as 6.1, not \"" + *value + "\"");
      }
      out = *value;
    }
  };
  version(kWinverKey, versions.winver);
  version(kIeverKey, versions.iever);
  if (settings.Get(kMachineSection, kBuildKey)) {
    // The lower bound of 0 keeps the cast to unsigned from turning a negative build into a huge
    // one.
    versions.build =
        static_cast<uint64_t>(settings.RequireInt(kMachineSection, kBuildKey, 0, INT64_MAX));
  }
  return versions;
}

Evaluator::Evaluator(FileFactsCache& cache, const platform::Clock& clock, Trace& trace)
    : cache_(cache), clock_(clock), trace_(trace) {}

void Evaluator::SetMachineVersions(MachineVersions versions) {
  std::lock_guard lock(versions_mu_);
  versions_ = std::move(versions);
}

bool Evaluator::Check(const std::string& file, std::string_view params, uint8_t scanner_id,
                      const std::optional<Md5Digest>& known_md5,
                      const std::string_view* known_content, const KnownFacts* known_facts) {
  // After a cancel nothing is confirmed: a check may have run on facts cut
  // short (content read in part), or on none at all.
  if (cache_.cancelled()) return false;
  const std::vector<std::string> entries = rules::SplitCommaText(params);
  std::vector<Param> list;
  bool unknown = false;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    Param p;
    p.entry = entry;
    const size_t equals = p.entry.find('=');
    // The split is at the first "=", so a comparison sign before it stays in the name:
    // "exists[file]!=a.txt" gives "exists[file]!" and "a.txt". Without "=", the whole entry is the
    // name and the value is empty.
    p.name = p.entry.substr(0, equals);
    p.value = equals == std::string_view::npos ? std::string_view() : p.entry.substr(equals + 1);
    const auto& index = NameIndex();
    const auto found = index.find(p.name);
    if (found == index.end()) {
      trace_.Once("unknown:" + std::string(p.name), "advcheck: unknown parameter \"" +
                                                        std::string(p.name) +
                                                        "\": lists that use it never match");
      // The loop goes on, so that every unknown name in the list is reported, not just the first.
      unknown = true;
      continue;
    }
    p.kind = found->second;
    list.push_back(p);
  }
  auto trace = [&](const Param& p, std::string_view reason) {
    if (trace_.debug()) {
      trace_.Debug("advcheck: " + file + ": " + std::string(p.entry) + ": " + std::string(reason));
    }
  };
  if (unknown) {
    if (trace_.debug()) trace_.Debug("advcheck: " + file + ": unknown parameter names");
    return false;
  }

  // The caller's digest stands for the file (it read the file for it):
  // with it, a list of digests and machine conditions is answered without
  // a look at the disk.
  const bool digest_suffices =
      known_md5 && std::all_of(list.begin(), list.end(),
                               [](const Param& p) { return AnsweredByDigestAndMachine(p.kind); });
  // An empty list passes all_of too: with a known digest it holds without the file being opened,
  // without one the file must still open.
  const std::unique_ptr<ScannedFile> scanned = digest_suffices
                                                   ? cache_.Known(file, *known_md5)
                                                   : cache_.Open(file, known_content, known_facts);
  if (!scanned) {
    if (trace_.debug()) trace_.Debug("advcheck: " + file + ": no such file");
    return false;
  }
  if (known_md5) scanned->UseKnownMd5(*known_md5);
  // A copy gives the whole check one consistent set of versions and frees the lock before
  // evaluation, which may read files.
  MachineVersions versions;
  {
    std::lock_guard lock(versions_mu_);
    versions = versions_;
  }
  ListCheck check(*scanned, versions, clock_, scanner_id);
  // Area parameters apply wherever they stand, so all must be collected before the first search is
  // evaluated.
  for (const Param& p : list) check.CollectArea(p);

  // "ignore" first: a list meant for other scanners is not looked at.
  // Then what needs no content, then the rest, each in list order.
  for (int pass = 0; pass < 3; ++pass) {
    for (const Param& p : list) {
      const bool in_pass = pass == 0   ? p.kind == Kind::kIgnore
                           : pass == 1 ? p.kind != Kind::kIgnore && NeedsNoContent(p.kind)
                                       : !NeedsNoContent(p.kind);
      if (!in_pass) continue;
      const Verdict verdict = check.Evaluate(p);
      // Traced before the verdict is acted on, since a parameter that holds can carry a reason
      // too.
      if (!verdict.reason.empty()) trace(p, verdict.reason);
      if (!verdict.holds) return false;
    }
  }
  // A cancel during the passes may have cut content short, so a list that seemed to hold is not
  // confirmed.
  return !cache_.cancelled();
}

bool IsKnownParameter(std::string_view name) { return NameIndex().contains(name); }

rules::ParameterSupport SupportOfParameter(std::string_view name) {
  const auto& index = NameIndex();
  const auto found = index.find(name);
  return found == index.end() ? rules::ParameterSupport::kUnknown : SupportOfKind(found->second);
}

bool ParameterDependsOnTheFileAlone(std::string_view name) {
  const auto& index = NameIndex();
  const auto found = index.find(name);
  // An unknown name fails the list whatever the file.
  return found == index.end() || DependsOnTheFileAlone(found->second);
}

}  // namespace kx::advcheck
