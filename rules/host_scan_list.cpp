#include "rules/host_scan_list.h"

#include "matching/utStringCompare.h"
#include "rules/comma_text.h"

namespace kx::rules {
namespace {

constexpr std::string_view kAnyAddress = "0.0.0.0";
constexpr std::string_view kLoopbackPrefix = "127.0.0.";
// The host parameter that also flags local redirections; written in lower
// case only.
constexpr std::string_view kKillLocal = "killlocal";
constexpr std::string_view kHostRuleDescription = "Redirected Host";

}  // namespace

bool IsLocalAddress(std::string_view ip) {
  return ip == kAnyAddress || ip.starts_with(kLoopbackPrefix);
}

bool THostScanItem::ParseHostRuleLine(std::string_view line) {
  const RuleLineParts parts = SplitRuleLine(line);
  std::vector<std::string> fields = SplitCommaText(parts.field_text);
  if (fields.empty()) return false;
  SetIdentity(parts);
  host_name_ = std::move(fields[0]);
  ip_ = fields.size() >= 2 ? std::move(fields[1]) : std::string();
  // Fields after the third (build parameters) do not concern the scanner.
  kill_local_ = fields.size() >= 3 && fields[2].find(kKillLocal) != std::string::npos;
  SetDescription(kHostRuleDescription);
  return true;
}

bool THostScanItem::MatchesHost(std::string_view host, std::string_view ip) const {
  using matching::CompareKind;
  using matching::MatchesPattern;
  if (!MatchesPattern(host, host_name_, true, CompareKind::kWildcard)) return false;
  if (!ip_.empty() && !MatchesPattern(ip, ip_, true, CompareKind::kWildcard)) return false;
  // Redirections to a local address usually block a host on purpose; only a
  // rule that says so flags them.
  return !IsLocalAddress(ip) || kill_local_;
}

std::string THostScanItem::HostRuleLines() const { return CommonRuleLines(*this); }

std::string THostScanItem::DisplayName() const { return host_name_ + ":" + ip_; }

THostScanItem& THostScanList::Add() {
  items_.push_back(std::make_unique<THostScanItem>());
  return *items_.back();
}

const THostScanItem* THostScanList::FindHost(std::string_view host, std::string_view ip) const {
  for (const auto& item : items_) {
    if (item->MatchesHost(host, ip)) return item.get();
  }
  return nullptr;
}

}  // namespace kx::rules
