/*
 * Resolves folder variables such as "<$WINDIR>" from the machine profile and the registry, then
 * substitutes them in texts. The resolution fills two tables: an ordered list of lines, in which a
 * name may repeat, and one value set per name, into which the lines are merged after each pass.
 * During resolution a name's first line is the one read and changed. Afterwards the single-value
 * expansion uses the last line of a name, and the variant expansion uses the sets. The free
 * functions at the end forward to one process-wide instance.
 */
#include "paths/brxFilesPathsSolve.h"

#include <memory>

#include "digests/ascii.h"
#include "paths/constants.h"
#include "platform/error.h"
#include "system/brxRegistry.h"

namespace kx::paths {

using platform::RegistryRoot;

namespace {

constexpr RegistryRoot HKLM = RegistryRoot::kLocalMachine;
constexpr RegistryRoot HKCU = RegistryRoot::kCurrentUser;

// Shell folder ids (the Windows CSIDL numbers).
// clang-format off
constexpr TPathSolveConfig kPathSolveConfig[] = {
    {-1, "FIXEDDRIVES"},       {-1, "SYSDRIVE"},          {36, "WINDIR"},
    {-1, "WINDIR2"},           {37, "SYSDIR"},            {-1, "SYSDIR2"},
    {20, "FONTS"},             {3, "CONTROLS"},           {-1, "SYSCPLDIR"},
    {-1, "PATH"},              {38, "PROGRAMFILES"},      {43, "COMMONPROGRAMFILES"},
    {62, "PROFILES"},          {40, "PROFILE"},           {26, "APPDATA"},
    {-1, "QUICKLAUNCH"},       {0, "ADESKTOP"},           {16, "DESKTOP"},
    {6, "FAVORITES"},          {-1, "LOCALSETTINGS"},     {28, "LOCALAPPDATA"},
    {5, "PERSONAL"},           {12, "MYDOCUMENTS"},       {13, "MYMUSIC"},
    {14, "MYVIDEO"},           {19, "NETHOOD"},           {27, "PRINTHOOD"},
    {8, "RECENT"},             {9, "SENDTO"},             {11, "STARTMENU"},
    {2, "PROGRAMS"},           {29, "ALTSTARTUP"},        {7, "STARTUP"},
    {21, "TEMPLATES"},         {35, "COMMONAPPDATA"},     {-1, "COMMONQUICKLAUNCH"},
    {25, "COMMONDESKTOP"},     {46, "COMMONDOCUMENTS"},   {53, "COMMONMUSIC"},
    {55, "COMMONVIDEO"},       {31, "COMMONFAVORITES"},   {22, "COMMONSTARTMENU"},
    {23, "COMMONPROGRAMS"},    {30, "COMMONALTSTARTUP"},  {24, "COMMONSTARTUP"},
    {45, "COMMONTEMPLATES"},
};
// clang-format on

// The machine's Shell Folders key is below the pass's software root; the
// user's is a full key.
constexpr std::string_view kMachineShellFolders =
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\";
constexpr std::string_view kUserShellFolders =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\";
// Lacks "Software\" in front because the pass puts its own root there, giving for example
// "Software\Wow6432Node\Microsoft\Windows\CurrentVersion\".
constexpr std::string_view kCurrentVersion = "Microsoft\\Windows\\CurrentVersion\\";

// The three flags stand in the order UserOnly, FullKey, Force. Just the two rows for
// "<$COMMONPROGRAMFILES>" and "<$PROGRAMFILES>" force their value; the others apply when the
// variable is still empty.
constexpr TPathRegistryUpdaterRecord kPathRegistryUpdaters[] = {
    {"<$COMMONDESKTOP>", HKLM, kMachineShellFolders, "Common Desktop", false, false, false, "", ""},
    {"<$COMMONAPPDATA>", HKLM, kMachineShellFolders, "Common AppData", false, false, false, "", ""},
    {"<$COMMONSTARTUP>", HKLM, kMachineShellFolders, "Common Startup", false, false, false, "", ""},
    {"<$COMMONSTARTMENU>", HKLM, kMachineShellFolders, "Common Start Menu", false, false, false, "",
     ""},
    {"<$COMMONPROGRAMS>", HKLM, kMachineShellFolders, "Common Programs", false, false, false, "",
     ""},
    {"<$COMMONFAVORITES>", HKLM, kMachineShellFolders, "Common Favorites", false, false, false, "",
     ""},
    {"<$COMMONTEMPLATES>", HKLM, kMachineShellFolders, "Common Templates", false, false, false, "",
     ""},
    {"<$COMMONDOCUMENTS>", HKLM, kMachineShellFolders, "Common Documents", false, false, false, "",
     ""},
    {"<$COMMONPROGRAMFILES>", HKLM, kCurrentVersion, "CommonFilesDir", false, false, true, "", ""},
    {"<$PROGRAMFILES>", HKLM, kCurrentVersion, "ProgramFilesDir", false, false, true, "", ""},
    {"<$DESKTOP>", HKCU, kUserShellFolders, "Desktop", true, true, false, "", ""},
    {"<$APPDATA>", HKCU, kUserShellFolders, "AppData", true, true, false, "", ""},
    {"<$STARTUP>", HKCU, kUserShellFolders, "Startup", true, true, false, "", ""},
    {"<$STARTMENU>", HKCU, kUserShellFolders, "Start Menu", true, true, false, "", ""},
    {"<$PROGRAMS>", HKCU, kUserShellFolders, "Programs", true, true, false, "", ""},
    {"<$FAVORITES>", HKCU, kUserShellFolders, "Favorites", true, true, false, "", ""},
    {"<$TEMPLATES>", HKCU, kUserShellFolders, "Templates", true, true, false, "", ""},
    {"<$PERSONAL>", HKCU, kUserShellFolders, "Personal", true, true, false, "", ""},
    {"<$LOCALAPPDATA>", HKCU, kUserShellFolders, "Local AppData", true, true, false, "", ""},
    {"<$LOCALSETTINGS>", HKCU, kUserShellFolders, "Local Settings", true, true, false, "", ""},
    {"<$PATH>", HKCU, "Environment\\", "PATH", false, true, false, "", ";"},
};

// No target is also a source, so the order of these rows has no effect on the result.
constexpr TTemplateCopyRecord kTemplateCopies[] = {
    {"<$COMMONALTSTARTUP>", "<$COMMONSTARTUP>"},
    {"<$COMMONSTARTMENU>", "<$STARTMENU>"},
    {"<$COMMONPROGRAMS>", "<$PROGRAMS>"},
    {"<$COMMONFAVORITES>", "<$FAVORITES>"},
    {"<$ALTSTARTUP>", "<$STARTUP>"},
};

// Fixed keys of the resolution steps, used as written (not below the pass's
// software root).
constexpr std::string_view kNtCurrentVersionKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\";
constexpr std::string_view kCurrentVersionKey = "Software\\Microsoft\\Windows\\CurrentVersion\\";
constexpr std::string_view kSetupKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\";
constexpr std::string_view kInstallerKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\";
constexpr std::string_view kShellFoldersFallbackKey =
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\";
constexpr std::string_view kCurrentVersionFallbackKey =
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && digests::AsciiUpper(a) == digests::AsciiUpper(b);
}

// Every occurrence of `from`, found without regard to ASCII case, left to
// right and not overlapping, replaced by `to`.
std::string ReplaceAllNoCase(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `start` without moving it, and the loop below would not end.
  if (from.empty()) return std::string(text);
  // Matches are searched in the upper-cased copies but cut out of `text`, so the rest keeps its
  // letter case. This relies on upper-casing leaving every byte at its position.
  const std::string upper_text = digests::AsciiUpper(text);
  const std::string upper_from = digests::AsciiUpper(from);
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = upper_text.find(upper_from, start)) != std::string::npos;) {
    out.append(text.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// `from` must not be empty: there is no check, and `start` would stop advancing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = text.find(from, start)) != std::string_view::npos;) {
    out.append(text.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Everything up to and including the last "\" or ":".
std::string FolderPart(std::string_view path) {
  // "C:\a\b" gives "C:\a\", "C:a" gives "C:", and a text with neither character gives an empty
  // string.
  const size_t pos = path.find_last_of("\\:");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

// Leading and trailing blanks and control characters removed.
std::string_view TrimControls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

bool IsRegExprText(std::string_view text) {
  return text.starts_with(kRegExprPrefix) ||
         text.find("=" + std::string(kRegExprPrefix)) != std::string_view::npos;
}

// Collation classes: blanks and punctuation, then digits, then letters, then
// the bytes above 127.
int CollationWeight(unsigned char c) {
  // Folding first gives "a" and "A" one weight, which is what makes paths that differ in ASCII
  // case equal.
  const unsigned char folded =
      static_cast<unsigned char>(digests::AsciiUpper(static_cast<char>(c)));
  int klass = 0;
  if (folded >= '0' && folded <= '9') {
    klass = 1;
  } else if (folded >= 'A' && folded <= 'Z') {
    klass = 2;
  } else if (folded >= 0x80) {
    klass = 3;
  }
  // The byte stays below 256, so the class decides first and the byte orders within it: "\" weighs
  // 92, "0" is 256 + 48 = 304, and "a" is 512 + 65 = 577.
  return klass * 256 + folded;
}

}  // namespace

// The three spans refer to constant tables with static lifetime, so callers may keep them.
std::span<const TPathSolveConfig> PathSolveConfig() { return kPathSolveConfig; }
std::span<const TPathRegistryUpdaterRecord> PathRegistryUpdaters() { return kPathRegistryUpdaters; }
std::span<const TTemplateCopyRecord> TemplateCopies() { return kTemplateCopies; }

// The ordering of PathValueSet. Two spellings such as "C:\Temp" and "c:\temp" count as one member,
// and the set keeps the one inserted first.
bool PathLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int wa = CollationWeight(static_cast<unsigned char>(a[i]));
    const int wb = CollationWeight(static_cast<unsigned char>(b[i]));
    if (wa != wb) return wa < wb;
  }
  // With equal weights over the common length, the shorter text comes first, so "C:\Win" precedes
  // "C:\Windows".
  return a.size() < b.size();
}

std::string NormalizeFolderPath(std::string_view path) {
  // One replacement pass does not overlap its matches, so four backslashes become two. The loop
  // repeats until no pair is left.
  std::string out(path);
  while (out.find("\\\\") != std::string::npos) out = ReplaceAll(out, "\\\\", "\\");
  // Makes values joinable with "\name" in the rules. A drive root "C:\" becomes "C:", the same
  // form the fixed drives use.
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string EscapeRegExprPath(std::string_view path) {
  // Backslashes have to come first, because the later steps add backslashes of their own that must
  // not be doubled. "C:\a.b" becomes "C:\\a.b" and then "C:\\a\.b".
  std::string out = ReplaceAll(path, "\\", "\\\\");
  out = ReplaceAll(out, "(", "\\(");
  out = ReplaceAll(out, ")", "\\)");
  return ReplaceAll(out, ".", "\\.");
}

std::string GetSpecialFolderPath(platform::RegistryStore& registry,
                                 const platform::MachineProfile& profile, int folder_id) {
  // The profile's answer wins; the switch is reached just for ids it has no path for.
  std::string path = profile.SpecialFolder(folder_id);
  if (!path.empty()) return path;
  // The shell has no path for it (a virtual folder, or an unknown one).
  auto read = [&](RegistryRoot root, std::string_view key, std::string_view name) {
    // A missing value becomes an empty string. The 32-bit view is used here even when the 64-bit
    // pass is asking.
    return system::ReadRegistryText(registry, root, key, name, 32).value_or("");
  };
  switch (folder_id) {
    case 6:
      return read(HKCU, kShellFoldersFallbackKey, "Favorites");
    case 21:
      return read(HKCU, kShellFoldersFallbackKey, "Templates");
    case 31:
      return read(HKLM, kShellFoldersFallbackKey, "Common Favorites");
    // The common application data folder falls back to id 26, the user's application data folder.
    case 35:
      return profile.SpecialFolder(26);
    case 36:
      return profile.windows_folder();
    case 37:
      return profile.system_folder();
    case 38:
      return read(HKLM, kCurrentVersionFallbackKey, "ProgramFilesDir");
    case 45:
      return read(HKLM, kShellFoldersFallbackKey, "Common Templates");
    case 46:
      return read(HKLM, kShellFoldersFallbackKey, "Common Documents");
    default:
      return {};
  }
}

// Looks for the folder's name in the 32-bit view, then in the 64-bit view, then takes the default
// name, and joins it to `windows_folder`. The result is not normalized.
std::string GetControlPanelFolder(platform::RegistryStore& registry,
                                  std::string_view windows_folder) {
  try {
    std::string name =
        system::ReadRegistryText(registry, HKLM, kControlPanelClassKey, "", 32).value_or("");
    if (name.empty()) {
      name = system::ReadRegistryText(registry, HKLM, kControlPanelClassKey, "", 64).value_or("");
    }
    if (name.empty()) name = kDefaultControlPanelName;
    return std::string(windows_folder) + "\\" + name;
  } catch (const Error&) {
    // A registry error yields a fixed folder that does not depend on `windows_folder`, so
    // resolution goes on.
    return std::string(kControlPanelFolderOnError);
  }
}

// ---------------------------------------------------------------------------

// Builds the tables of one PathVariableTables; lives only in its constructor.
class PathVariableTables::Resolver {
 public:
  Resolver(PathVariableTables& tables, platform::RegistryStore& registry,
           const platform::MachineProfile& profile)
      : lines_(tables.lines_), values_(tables.values_), registry_(registry), profile_(profile) {}

  // The first merge has to come before the second pass, because forced updates overwrite a name's
  // first line. If the 64-bit pass stores "C:\Program Files" and the 32-bit pass replaces it with
  // "C:\Program Files (x86)", the set still holds both.
  void Run() {
    Pass(64);
    Merge();
    Pass(32);
    Merge();
  }

 private:
  // lookup: the value of the first line with that name.
  std::string Lookup(std::string_view name) const {
    // A missing name and a line with an empty value both give an empty string, so Update and Copy
    // treat them alike.
    for (const auto& line : lines_) {
      if (SameNoCase(line.name, name)) return line.value;
    }
    return {};
  }

  // assign: a non-empty value replaces the first line or is appended; an
  // empty one removes the first line.
  void Assign(std::string_view name, std::string value) {
    // Touches one line at most. In the 32-bit pass the first line of a name may be the one left by
    // the 64-bit pass.
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (!SameNoCase(it->name, name)) continue;
      if (value.empty()) {
        lines_.erase(it);
      } else {
        *it = {std::string(name), std::move(value)};
      }
      // Leaving right after the change matters, since erasing has invalidated the iterator.
      return;
    }
    if (!value.empty()) Append(name, std::move(value));
  }

  // Unlike Assign, this keeps empty values and does not look for an existing line, so each pass
  // can add its own line under the same name.
  void Append(std::string_view name, std::string value) {
    lines_.push_back({std::string(name), std::move(value)});
  }

  PathValueSet& ValueSet(std::string_view name) {
    for (auto& [existing, set] : values_) {
      if (SameNoCase(existing, name)) return set;
    }
    // Adding a name can move the whole vector, so a reference returned earlier must not be used
    // after another call.
    values_.emplace_back(std::string(name), PathValueSet());
    return values_.back().second;
  }

  // U: fills (or, forced, overrides) a variable from a registry value.
  void Update(std::string_view name, RegistryRoot root, std::string_view key,
              std::string_view value_name, int view, bool force, std::string_view suffix,
              std::string_view separator) {
    // Makes a run of unforced updates a fallback chain: the first source with a usable value wins,
    // and the later ones are not read.
    if (!Lookup(name).empty() && !force) return;
    auto value = system::ReadRegistryText(registry_, root, key, value_name, view);
    // An absent value changes nothing, even when forced. A value that is present but ends up empty
    // goes on to Assign, which removes the line.
    if (!value) return;
    if (!separator.empty()) {
      // For "C:\Windows\;C:\Tools" with ";" the position is 11, which leaves "C:\Windows\" and
      // then "C:\Windows". Without a separator in it, the whole value is kept.
      const size_t pos = value->find(separator);
      if (pos != std::string::npos) {
        value->resize(pos);
        if (!value->empty() && value->back() == '\\') value->pop_back();
      }
    }
    // Normalizing after the suffix is added also covers a root that ends in a backslash:
    // "C:\Windows\" with "\Temp" gives "C:\Windows\Temp".
    Assign(name, NormalizeFolderPath(*value + std::string(suffix)));
  }

  // C: an empty target takes the source's value.
  void Copy(std::string_view target, std::string_view source) {
    // If the source is empty too, Assign removes the target's line instead of leaving it empty.
    if (Lookup(target).empty()) Assign(target, NormalizeFolderPath(Lookup(source)));
  }

  std::string SpecialFolder(int id) const { return GetSpecialFolderPath(registry_, profile_, id); }

  // The order sets the priority: shell folders first, then registry values, then copies between
  // variables, then folders derived from others. A later step mostly fills what earlier ones left
  // empty.
  void Pass(int view) {
    if (view == 32) {
      // Fixed drives C: to W:; A: and B: were floppies, X: to Z: are left
      // to network and substituted drives.
      const uint32_t mask = profile_.LogicalDrives();
      for (char letter = 'C'; letter <= 'W'; ++letter) {
        const std::string root = std::string(1, letter) + ":\\";
        if ((mask & (1u << (letter - 'A'))) != 0 &&
            profile_.GetDriveType(root) == platform::DriveType::kFixed) {
          // Drives go straight into the value set and get no line. Without a fixed drive the set
          // is not created, and the variable stays in the text.
          ValueSet("<$FIXEDDRIVES>").insert(std::string(1, letter) + ":");
        }
      }
    }

    Append("<$LOCALSETTINGS>", "");
    // This and the next value come directly from the profile, so the copies near the end of the
    // pass act on them just when the profile gave nothing.
    Append("<$WINDIR2>", NormalizeFolderPath(profile_.windows_folder()));
    Append("<$SYSDIR2>", NormalizeFolderPath(profile_.system_folder()));
    Append("<$QUICKLAUNCH>",
           NormalizeFolderPath(SpecialFolder(26) + std::string(kQuickLaunchTail)));
    Append("<$COMMONQUICKLAUNCH>",
           NormalizeFolderPath(SpecialFolder(35) + std::string(kQuickLaunchTail)));
    for (const auto& row : kPathSolveConfig) {
      // Names without a shell folder id are filled by other steps of this pass.
      if (row.FolderId < 0) continue;
      try {
        Append("<$" + std::string(row.Name) + ">",
               NormalizeFolderPath(SpecialFolder(row.FolderId)));
      } catch (const Error&) {
        // An error inside one row skips that row only.
      }
    }

    std::string software_root = "Software\\";
    // The 32-bit pass names the redirected branch itself. Where that key does not exist, both
    // passes read below "Software\".
    if (view == 32 && system::RegistryKeyExists(registry_, HKLM, "Software\\Wow6432Node\\", 0)) {
      software_root = "Software\\Wow6432Node\\";
    }
    for (const auto& row : kPathRegistryUpdaters) {
      if (row.UserOnly && view != 32) continue;
      const std::string key =
          row.FullKey ? std::string(row.Key) : software_root + std::string(row.Key);
      Update(row.Name, row.Root, key, row.ValueName, view, row.Force, row.Suffix, row.Separator);
    }
    // Runs after the registry rows, so a folder's own registry value takes precedence over a copy.
    for (const auto& row : kTemplateCopies) Copy(row.Target, row.Source);

    // "C:\Windows" gives "C:". Assign, not Append, lets the second pass replace the line of the
    // first; an empty Windows folder removes it.
    Assign("<$SYSDRIVE>", Lookup("<$WINDIR>").substr(0, 2));

    // Without a profile folder: the desktop's parent.
    if (Lookup("<$PROFILE>").empty()) {
      // "C:\Users\Me\Desktop" gives "C:\Users\Me\", and dropping the last character leaves
      // "C:\Users\Me".
      std::string folder = FolderPart(Lookup("<$DESKTOP>"));
      if (!folder.empty()) {
        folder.pop_back();
        Assign("<$PROFILE>", std::move(folder));
      }
    }
    // Without a profiles folder: the profile's parent, in place of the first
    // "<$PROFILES>" line.
    for (auto& line : lines_) {
      // Writes the line in place, so the vector does not change size while it is being iterated.
      // It needs the profile folder settled above: "C:\Users\Me" leads to "C:\Users".
      if (!SameNoCase(line.name, "<$PROFILES>")) continue;
      if (line.value.empty()) {
        const std::string folder = FolderPart(Lookup("<$PROFILE>"));
        if (!folder.empty()) {
          std::string trimmed(TrimControls(folder));
          if (!trimmed.empty()) trimmed.pop_back();
          line = {"<$PROFILES>", std::move(trimmed)};
        }
      }
      break;
    }

    // The Windows folder, each read only while it is still empty.
    Update("<$WINDIR>", HKLM, kNtCurrentVersionKey, "SystemRoot", 32, false, "", "");
    // Each of these lines matters just when the ones before it found nothing, so their order is
    // the order of preference.
    Update("<$WINDIR>", HKLM, kNtCurrentVersionKey, "PathName", 32, false, "", "");
    Update("<$WINDIR>", HKLM, kSetupKey, "WinDir", 32, false, "", "");
    Update("<$WINDIR>", HKLM, kCurrentVersionKey, "SystemRoot", 32, false, "", "");
    Copy("<$WINDIR2>", "<$WINDIR>");

    // The temporary folder: the Windows folder's "Temp".
    Update("<$TEMP>", HKLM, kNtCurrentVersionKey, "SystemRoot", view, false, "\\Temp", "");
    // The suffix makes a found value non-empty, so once the 64-bit pass has set "<$TEMP>", the
    // 32-bit pass leaves it as it is.
    Update("<$TEMP>", HKLM, kNtCurrentVersionKey, "PathName", view, false, "\\Temp", "");
    Update("<$TEMP>", HKLM, kCurrentVersionKey, "SystemRoot", view, false, "\\Temp", "");

    Update("<$SYSDIR>", HKLM, kSetupKey, "SysDir", 32, false, "", "");
    Update("<$SYSDIR>", HKLM, kInstallerKey, "InstallerLocation", 32, false, "", "");
    Copy("<$SYSDIR2>", "<$SYSDIR>");

    // Has to follow the Windows folder fallbacks, since it builds on their result.
    Assign("<$SYSCPLDIR>", GetControlPanelFolder(registry_, Lookup("<$WINDIR>")));
    // Id 3 is a virtual folder in the Windows shell, normally without a path, so "<$CONTROLS>"
    // usually gets its value here.
    Copy("<$CONTROLS>", "<$SYSCPLDIR>");
  }

  void Merge() {
    for (const auto& line : lines_) {
      // The reference is fetched anew for each line because ValueSet may have moved the sets.
      PathValueSet& set = ValueSet(line.name);
      // The second merge sees the first pass's lines again; the set ignores values it already
      // holds. Empty values are inserted as well, so a set has at least one member.
      set.insert(line.value);
      // The 32-bit system folder of a 64-bit machine.
      if (line.name == "<$SYSDIR>")
        set.insert(ReplaceAllNoCase(line.value, "\\system32", "\\SysWOW64"));
    }
  }

  std::vector<PathVariableLine>& lines_;
  std::vector<std::pair<std::string, PathValueSet>>& values_;
  platform::RegistryStore& registry_;
  const platform::MachineProfile& profile_;
};

PathVariableTables::PathVariableTables(platform::RegistryStore& registry,
                                       const platform::MachineProfile& profile) {
  // All reading happens in this call; the temporary resolver and its references are gone when the
  // constructor returns.
  Resolver(*this, registry, profile).Run();
}

std::optional<std::string> PathVariableTables::SingleValue(std::string_view name) const {
  // Searches from the end, the opposite of the resolver's Lookup, so a line from the 32-bit pass
  // is preferred to an earlier one of the same name.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (SameNoCase(it->name, name)) return it->value;
  }
  return std::nullopt;
}

std::string PathVariableTables::ExpandPathVariables(std::string_view text) const {
  std::string out(text);
  // From the last line to the first: of several lines with one name, the
  // last is the one whose value is used.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    // The names include the closing ">", so "<$WINDIR>" does not match inside "<$WINDIR2>".
    if (out.find(it->name) == std::string::npos) continue;
    // In a regular expression "C:\Windows" goes in as "C:\\Windows"; the rest of the text is left
    // as written.
    const std::string value = IsRegExprText(out) ? EscapeRegExprPath(it->value) : it->value;
    // Replaces every occurrence at once, so earlier lines of the same name find nothing left to
    // replace.
    out = ReplaceAllNoCase(out, it->name, value);
  }
  return out;
}

void PathVariableTables::ExpandPathVariants(std::string_view text,
                                            std::vector<std::string>& list) const {
  // The text itself is the first entry and is what remains if it holds no known variable.
  list.emplace_back(text);
  // Each cycle expands one occurrence in one entry. Both limits are tested between cycles, so the
  // last cycle may push the list past the entry limit, and entries may then still hold variables.
  for (size_t cycle = 0; cycle < kMaxVariantCycles && list.size() < kMaxVariantEntries; ++cycle) {
    // The last entry holding a variable; of its variables, the first name in
    // the table's order that occurs in it.
    size_t index = list.size();
    const PathValueSet* members = nullptr;
    std::string variable;
    // Searching from the end gives an order that is not simply nested. For "AB" with two values
    // each and A first in the table: A1B, A2B; then A1B, A2B1, A2B2; then A2B1, A2B2, A1B1, A1B2.
    while (index > 0 && members == nullptr) {
      --index;
      for (const auto& [name, set] : values_) {
        const size_t pos = list[index].find(name);
        if (pos == std::string::npos) continue;
        variable = list[index].substr(pos, list[index].find('>', pos) + 1 - pos);
        members = &set;
        break;
      }
    }
    // The normal end: no entry holds a known variable any more.
    if (members == nullptr) return;
    // Taken out of the list before erasing, because erasing and appending would invalidate a
    // reference to it.
    const std::string entry = std::move(list[index]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    const bool regexpr = entry.starts_with(kRegExprPrefix);
    const size_t pos = entry.find(variable);
    // Since no set is empty, the removed entry is replaced by at least one new one.
    for (const std::string& member : *members) {
      std::string expanded = entry;
      expanded.replace(pos, variable.size(), regexpr ? EscapeRegExprPath(member) : member);
      list.push_back(std::move(expanded));
    }
  }
}

// ---------------------------------------------------------------------------

namespace {

// Written only by the start-up and shut-down sequence; read without a lock
// in between.
std::unique_ptr<const PathVariableTables> g_path_variables;

}  // namespace

void InitializePathVariables(platform::RegistryStore& registry,
                             const platform::MachineProfile& profile) {
  // The new tables are complete before they take the place of existing ones; if building them
  // throws, the pointer keeps its old value.
  g_path_variables = std::make_unique<const PathVariableTables>(registry, profile);
}

// Must not run while another thread is expanding a text, because the expansions use the tables
// without holding them alive.
void FinalizePathVariables() { g_path_variables.reset(); }

std::string ExpandPathVariables(std::string_view text) {
  return g_path_variables ? g_path_variables->ExpandPathVariables(text) : std::string(text);
}

void ExpandPathVariants(std::string_view text, std::vector<std::string>& list) {
  if (g_path_variables) {
    g_path_variables->ExpandPathVariants(text, list);
  } else {
    // Keeps the result shape of the normal path: the caller gets at least the text itself as an
    // entry.
    list.emplace_back(text);
  }
}

}  // namespace kx::paths
