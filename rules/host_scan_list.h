// Host rules: hosts-file redirections that malware installs, written as
// HostRedirect lines in the rule files:
//
//   HostRedirect:"*.ads.example",,"killlocal"
//
// field 1 is the host-name pattern, field 2 the address pattern (empty: any
// address), and "killlocal" in field 3 also flags redirections to a local
// address (exactly "0.0.0.0", or anything starting "127.0.0."), which are
// otherwise taken as harmless blocking entries. Patterns are compare-rule
// patterns (matching/utStringCompare.h), wildcards by default, letter case
// ignored.
//
// The lists have no lock of their own: filled by one thread, then read by
// any number at once (the file checker's scans share them). A "<regexpr>"
// pattern that does not compile throws
// matching::RegexError from MatchesHost and FindHost.
#ifndef KX_RULES_HOST_SCAN_LIST_H_
#define KX_RULES_HOST_SCAN_LIST_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rdi_item.h"

namespace kx::rules {

// "0.0.0.0" exactly, or a text whose first eight characters are "127.0.0.".
bool IsLocalAddress(std::string_view ip);

class THostScanItem : public TRDIItem {
 public:
  THostScanItem() = default;
  THostScanItem(const THostScanItem&) = default;
  THostScanItem& operator=(const THostScanItem&) = default;
  THostScanItem(THostScanItem&&) = default;
  THostScanItem& operator=(THostScanItem&&) = default;

  const std::string& HostName() const { return host_name_; }
  const std::string& IP() const { return ip_; }
  bool KillLocal() const { return kill_local_; }
  void SetHostName(std::string value) { host_name_ = std::move(value); }
  void SetIP(std::string value) { ip_ = std::move(value); }
  void SetKillLocal(bool value) { kill_local_ = value; }

  // Fills the rule from a HostRedirect line: identities, fields 1 to 3 and
  // the description "Redirected Host". A line without any field gives no
  // rule: the answer is false and the rule stays as it was. The command word
  // is not checked; the loaders call this for HostRedirect lines only.
  bool ParseHostRuleLine(std::string_view line);

  // Whether the pair is flagged: the host matches HostName, the address
  // matches IP (when IP is set), and a local address only with KillLocal.
  bool MatchesHost(std::string_view host, std::string_view ip) const;

  // The answer lines: product, description, category and ruleid, each ended
  // by CR LF (no level line).
  std::string HostRuleLines() const;

  // HostName + ":" + IP.
  std::string DisplayName() const override;

 private:
  std::string host_name_;
  std::string ip_;
  bool kill_local_ = false;
};

// Host rules in load order. Rules keep their address while they are in the
// list. Not copyable; movable.
class THostScanList {
 public:
  THostScanList() = default;
  THostScanList(const THostScanList&) = delete;
  THostScanList& operator=(const THostScanList&) = delete;
  THostScanList(THostScanList&&) = default;
  THostScanList& operator=(THostScanList&&) = default;

  // Appends a new empty rule and returns it.
  THostScanItem& Add();
  void Clear() { items_.clear(); }
  // Removes the rules from `count` on (none when there are no more).
  void Truncate(size_t count) {
    if (count < items_.size()) items_.resize(count);
  }
  size_t Count() const { return items_.size(); }
  // REQUIRES: index < Count().
  THostScanItem& Items(size_t index) { return *items_[index]; }
  const THostScanItem& Items(size_t index) const { return *items_[index]; }

  // The first rule, in list order, that flags the pair; nullptr for none.
  const THostScanItem* FindHost(std::string_view host, std::string_view ip) const;

 private:
  std::vector<std::unique_ptr<THostScanItem>> items_;
};

}  // namespace kx::rules

#endif  // KX_RULES_HOST_SCAN_LIST_H_
