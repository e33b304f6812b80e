// Path variables: "<$WINDIR>"-style names for the folders of the machine.
//
// Detection rules name files in a machine-independent form such as
// "<$PROGRAMFILES>\App\app.exe". The folders each variable stands for are
// found once, at start-up, from the machine profile and the registry, twice:
// as a 64-bit program sees the machine and as a 32-bit program does. So a
// variable has a single value (the 32-bit one, used by ExpandPathVariables)
// and a set of values (both, used by ExpandPathVariants).
//
// PathVariableTables holds the two tables built by that resolution and is
// read-only afterwards: any number of threads may expand texts at once. The
// process-wide instance behind the free functions is created by
// InitializePathVariables in the start-up sequence and destroyed by
// FinalizePathVariables; tests build their own instances. Nothing here throws
// for bad input.
#ifndef KX_PATHS_BRXFILESPATHSSOLVE_H_
#define KX_PATHS_BRXFILESPATHSSOLVE_H_

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine_profile.h"
#include "platform/registry_store.h"

namespace kx::paths {

// The vocabulary: a shell folder id (-1: not a shell folder) and the bare
// name; the variable is "<$" + Name + ">".
struct TPathSolveConfig {
  int32_t FolderId;
  std::string_view Name;
};

// A registry value that fills or overrides a variable.
struct TPathRegistryUpdaterRecord {
  std::string_view Name;  // the whole variable, "<$APPDATA>"
  platform::RegistryRoot Root;
  std::string_view Key;
  std::string_view ValueName;
  bool UserOnly;  // only in the 32-bit pass
  bool FullKey;   // Key is complete; else it is below the pass's software root
  bool Force;     // overwrite a value that is already set
  std::string_view Suffix;
  std::string_view Separator;  // keep only what comes before its first occurrence
};

// A target that is still empty takes the source's value.
struct TTemplateCopyRecord {
  std::string_view Target;
  std::string_view Source;
};

std::span<const TPathSolveConfig> PathSolveConfig();
std::span<const TPathRegistryUpdaterRecord> PathRegistryUpdaters();
std::span<const TTemplateCopyRecord> TemplateCopies();

// Orders folder paths without regard to ASCII letter case, as the Windows
// user-locale comparison orders them: blanks and punctuation before digits,
// digits before letters. Texts that differ only in ASCII case are equal.
struct PathLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using PathValueSet = std::set<std::string, PathLess>;

struct PathVariableLine {
  std::string name;   // the whole variable, "<$WINDIR>"
  std::string value;  // a folder, possibly empty
};

class PathVariableTables {
 public:
  // Resolves the variables: the pass in the 64-bit view, its merge into the
  // value sets, the pass in the 32-bit view, its merge. Reads `registry`
  // and `profile` only here; keeps no reference to either.
  PathVariableTables(platform::RegistryStore& registry, const platform::MachineProfile& profile);
  PathVariableTables(const PathVariableTables&) = delete;
  PathVariableTables& operator=(const PathVariableTables&) = delete;

  // The lines in order; a name may stand on several lines.
  const std::vector<PathVariableLine>& lines() const { return lines_; }
  // Every variable with its value set, in the order the names first came.
  const std::vector<std::pair<std::string, PathValueSet>>& values() const { return values_; }

  // The single value: that of the variable's last line (nullopt without
  // one, as for "<$FIXEDDRIVES>").
  std::optional<std::string> SingleValue(std::string_view name) const;

  // Replaces each variable by its single value. A variable is detected by
  // its exact spelling and then replaced in any letter case. In a regular
  // expression ("<regexpr>" at the start or after "="), the value is
  // escaped first. A variable without a line stays in place.
  std::string ExpandPathVariables(std::string_view text) const;

  // Appends to `list` every text `text` stands for, each occurrence of a
  // variable expanded to each member of its value set, in the set's order.
  // The caller passes an empty list. Duplicates are kept.
  void ExpandPathVariants(std::string_view text, std::vector<std::string>& list) const;

 private:
  class Resolver;  // runs the resolution passes in the constructor

  std::vector<PathVariableLine> lines_;
  std::vector<std::pair<std::string, PathValueSet>> values_;
};

// Doubled backslashes become one (repeatedly), then one trailing backslash
// is dropped.
std::string NormalizeFolderPath(std::string_view path);

// "\" to "\\", "(" to "\(", ")" to "\)", "." to "\." (in this order);
// nothing else is escaped.
std::string EscapeRegExprPath(std::string_view path);

// The shell's folder with that id, with the registry's values and the
// machine's folders where the shell has none; empty when unknown.
std::string GetSpecialFolderPath(platform::RegistryStore& registry,
                                 const platform::MachineProfile& profile, int folder_id);

// The Control Panel folder below `windows_folder`, named as the registry
// names it, else "Systemsteuerung".
std::string GetControlPanelFolder(platform::RegistryStore& registry,
                                  std::string_view windows_folder);

// The process-wide tables. InitializePathVariables runs once during
// start-up, before any thread uses the functions below; before it (and after
// FinalizePathVariables) texts come back unchanged.
void InitializePathVariables(platform::RegistryStore& registry,
                             const platform::MachineProfile& profile);
void FinalizePathVariables();
std::string ExpandPathVariables(std::string_view text);
void ExpandPathVariants(std::string_view text, std::vector<std::string>& list);

}  // namespace kx::paths

#endif  // KX_PATHS_BRXFILESPATHSSOLVE_H_
