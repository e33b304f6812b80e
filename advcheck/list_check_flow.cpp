/*
 * Decides the parameters that depend on the scanner and the machine instead of the scanned file:
 * scanner ids, configured versions and a small set of named variables. The variables live in
 * environment_, a member that outlasts the call, so what kChkEnv and kIsEnv answer depends on
 * which parameters were evaluated before them. Names are folded to upper case on every access,
 * while values are compared exactly.
 */
#include "advcheck/list_check.h"

#include <string>

#include "digests/ascii.h"

namespace kx::advcheck {

Verdict ListCheck::EvaluateFlow(const Param& p) {
  switch (p.kind) {
    case Kind::kIgnore: {
      std::string_view rest = p.value;
      bool listed = false;
      while (true) {
        const auto [id_text, more] = SplitFirst(rest, '+');
        const auto id = ParseDecimal(id_text);
        if (!id || *id > 255) return Malformed("scanner ids joined by +");
        // There is no early exit on a match, so a malformed id later in the list is still
        // reported. For scanner 7, "3+7" sets listed and the test fails; for scanner 5 it holds.
        listed = listed || *id == scanner_id_;
        if (!more) break;
        rest = *more;
      }
      return Test(!listed, "ignored by scanner " + std::to_string(scanner_id_));
    }
    case Kind::kWinVer:
      return VersionInRange(versions_.winver, p.value, "winver");
    case Kind::kIeVer:
      return VersionInRange(versions_.iever, p.value, "iever");
    case Kind::kBuildEq:
    case Kind::kBuildNe:
    case Kind::kBuildMin:
    case Kind::kBuildMax: {
      // This comes before the value is parsed, so without a configured build even a malformed
      // number gets this answer.
      if (!versions_.build) return Fails("no build is configured ([machine] build)");
      const Relation relation = p.kind == Kind::kBuildEq    ? Relation::kEqual
                                : p.kind == Kind::kBuildNe  ? Relation::kUnequal
                                : p.kind == Kind::kBuildMin ? Relation::kAtLeast
                                                            : Relation::kAtMost;
      return CompareCount(*versions_.build, relation, p.value, "build");
    }
    case Kind::kSetEnv: {
      const auto [name, value] = SplitFirst(p.value, '=');
      if (name.empty()) return Malformed("NAME[=VALUE]");
      // "A", like "A=", stores an empty value, which kIsEnv counts as set. "A=B=C" stores "B=C",
      // and a repeated name overwrites the earlier value.
      environment_[digests::AsciiUpper(name)] = std::string(value.value_or(""));
      return Holds();
    }
    case Kind::kChkEnv: {
      const auto [name, value] = SplitFirst(p.value, '=');
      if (name.empty() || !value) return Malformed("NAME=VALUE");
      const auto found = environment_.find(digests::AsciiUpper(name));
      return Test(found != environment_.end() && found->second == *value,
                  "variable does not hold the value");
    }
    case Kind::kIsEnv:
      if (p.value.empty()) return Malformed("NAME");
      return Test(environment_.contains(digests::AsciiUpper(p.value)), "variable not set");
    case Kind::kDelEnv:
      if (p.value.empty()) return Malformed("NAME");
      // Erasing a name that was not set changes nothing and still holds.
      environment_.erase(digests::AsciiUpper(p.value));
      return Holds();
    case Kind::kClearEnv: {
      const auto flag = ParseFlag(p.value);
      if (!flag) return Malformed("0 or 1");
      // With 0 the variables stay as they are and the parameter holds all the same.
      if (*flag) environment_.clear();
      return Holds();
    }

    default:
      break;
  }
  // Not reached: EvaluateOrThrow sends this function only its family's kinds.
  return Fails("not supported by this library");
}

}  // namespace kx::advcheck
