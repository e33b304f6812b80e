/*
 * Checks how "<$NAME>" variables in path texts are turned into real folders. Registry text and a
 * settings text are parsed into a store and a machine profile, and path tables are built from
 * both. The tables are then queried two ways: one value per name, used to rewrite a text in place,
 * and a set of values per name, used to produce every variant of a text. Further tests cover the
 * process-wide tables, which have to be initialised before use and finalised afterwards, and the
 * helpers that normalise, escape, order and look up folders.
 */
#include "paths/brxFilesPathsSolve.h"

#include <gtest/gtest.h>

#include <memory>

namespace kx::paths {
namespace {

using platform::MachineProfile;
using platform::MemoryRegistryStore;
using platform::Settings;

// What a 64-bit machine's registry export holds for the resolution: the
// program-files folders in both views, the shell folders, the user's PATH.
constexpr std::string_view kRegistry64 =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\n"
    "\"CommonFilesDir\"=\"C:\\\\Program Files\\\\Common Files\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion]\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files (x86)\"\n"
    "\"CommonFilesDir\"=\"C:\\\\Program Files (x86)\\\\Common Files\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
    "\"SystemRoot\"=\"C:\\\\Windows\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion]\n"
    "\"SystemRoot\"=\"C:\\\\Windows\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
    "Shell Folders]\n"
    "\"Common AppData\"=\"C:\\\\ProgramData\"\n"
    "\"Common Documents\"=\"D:\\\\\"\n"
    "\"Common Startup\"=\"C:\\\\ProgramData\\\\Startup\"\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
    "\"Desktop\"=\"C:\\\\Users\\\\demo\\\\Desktop\"\n"
    "\"AppData\"=\"C:\\\\Users\\\\demo\\\\AppData\\\\Roaming\"\n"
    "\"Start Menu\"=\"C:\\\\Users\\\\demo\\\\Start Menu\"\n"
    "\"Local Settings\"=\"C:\\\\Users\\\\demo\\\\Local Settings\"\n"
    "\"Personal\"=\"\\\\\\\\server\\\\home\\\\demo\"\n"
    "[HKEY_CURRENT_USER\\Environment]\n"
    "\"PATH\"=\"C:\\\\Users\\\\demo\\\\bin\\\\;C:\\\\tools\"\n";

// Settings lines for the "[machine]" section. A, D and F carry a type and stay out of
// "<$FIXEDDRIVES>"; of the untyped ones the tests expect C:, E: and W:, but not X:. The last line
// has to end in a newline, because the constructor appends a test's own settings straight after
// it.
constexpr std::string_view kDrives =
    "drive.A = /mnt/a\ndrive.A.type = removable\n"
    "drive.C = /srv/c\n"
    "drive.D = /srv/d\ndrive.D.type = cdrom\n"
    "drive.E = /srv/e\n"
    "drive.F = /srv/f\ndrive.F.type = remote\n"
    "drive.W = /srv/w\n"
    "drive.X = /srv/x\n";

// One simulated machine. Members are destroyed in reverse order of declaration, so the tables go
// before the profile and the registry they were built from; keep the registry first.
struct Machine {
  std::unique_ptr<MemoryRegistryStore> registry;
  MachineProfile profile;
  std::unique_ptr<PathVariableTables> tables;

  // The same bit count goes to the registry store and into the settings text, so the two cannot
  // disagree about the machine. The body then works in dependency order: settings text, profile,
  // tables.
  Machine(std::string_view registry_text, int bits, std::string_view machine_settings)
      : registry(MemoryRegistryStore::FromText(registry_text, bits)) {
    // "[machine]" opens the text and no other section follows, so the drives and lines such as
    // "folder.40 = ..." all belong to it.
    const std::string settings = "[machine]\nbits = " + std::to_string(bits) + "\n" +
                                 std::string(kDrives) + std::string(machine_settings);
    profile = MachineProfile::Load(Settings::Parse(settings, "test.conf"), *registry);
    tables = std::make_unique<PathVariableTables>(*registry, profile);
  }

  // Linear search by exact name. An unknown name gives an empty list, which differs from a known
  // name whose set holds one empty string; several cases below depend on that difference. The
  // values come out in the set's own order.
  std::vector<std::string> Set(std::string_view name) const {
    for (const auto& [existing, set] : tables->values()) {
      if (existing == name) return {set.begin(), set.end()};
    }
    return {};
  }
  // Returns the out-parameter of ExpandPathVariants as a value, starting from an empty list, so
  // that a whole result can be compared in one expression.
  std::vector<std::string> Variants(std::string_view text) const {
    std::vector<std::string> list;
    tables->ExpandPathVariants(text, list);
    return list;
  }
};

using Strings = std::vector<std::string>;

// The test framework constructs a new fixture object for each test, so every TEST_F here gets
// freshly built tables.
class SixtyFourBitMachine : public ::testing::Test {
 protected:
  Machine machine_{kRegistry64, 64, ""};
};

// Runs each name through both views of the tables. For "<$PROGRAMFILES>" the set holds the folders
// of both passes, while the single value is "C:\Program Files (x86)", the one the 32-bit pass
// wrote last.
TEST_F(SixtyFourBitMachine, SetsHoldBothViewsAndTheSingleValueIsThe32BitOne) {
  struct Case {
    std::string name;
    // Having no value and nullopt are not the same: "<$FIXEDDRIVES>" has only a set and gives
    // nullopt, while "<$LOCALSETTINGS>" has a single value that happens to be empty.
    std::optional<std::string> single;
    // Listed in set order, since the comparison is element by element. An empty string sorts
    // first, and a text sorts before a longer one that begins with it.
    Strings set;
  } cases[] = {
      // The Force rows: the 64-bit pass's registry value survives in the set.
      {"<$PROGRAMFILES>",
       "C:\\Program Files (x86)",
       {"C:\\Program Files", "C:\\Program Files (x86)"}},
      {"<$COMMONPROGRAMFILES>",
       "C:\\Program Files (x86)\\Common Files",
       // A blank sorts before a backslash.
       {"C:\\Program Files (x86)\\Common Files", "C:\\Program Files\\Common Files"}},
      {"<$SYSDIR>", "C:\\Windows\\system32", {"C:\\Windows\\system32", "C:\\Windows\\SysWOW64"}},
      {"<$SYSDIR2>", "C:\\Windows\\system32", {"C:\\Windows\\system32"}},
      {"<$WINDIR>", "C:\\Windows", {"C:\\Windows"}},
      {"<$SYSDRIVE>", "C:", {"C:"}},
      {"<$TEMP>", "C:\\Windows\\Temp", {"C:\\Windows\\Temp"}},
      // The first element of the user's PATH, its trailing backslash dropped.
      {"<$PATH>", "C:\\Users\\demo\\bin", {"C:\\Users\\demo\\bin"}},
      {"<$FIXEDDRIVES>", std::nullopt, {"C:", "E:", "W:"}},
      {"<$QUICKLAUNCH>",
       "C:\\Users\\demo\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch",
       {"C:\\Users\\demo\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch"}},
      // A drive root loses its backslash; a network path one of its two.
      {"<$COMMONDOCUMENTS>", "D:", {"D:"}},
      {"<$PERSONAL>", "\\server\\home\\demo", {"\\server\\home\\demo"}},
      // Filled by a later step of the 32-bit pass, whose own line stays
      // empty: the single value is empty, the set holds both.
      {"<$LOCALSETTINGS>", "", {"", "C:\\Users\\demo\\Local Settings"}},
      {"<$CONTROLS>", "", {"", "C:\\Windows\\Systemsteuerung"}},
      {"<$SYSCPLDIR>", "C:\\Windows\\Systemsteuerung", {"C:\\Windows\\Systemsteuerung"}},
      // No profile folder: the desktop's parent, and its parent.
      {"<$PROFILE>", "", {"", "C:\\Users\\demo"}},
      {"<$PROFILES>", "", {"", "C:\\Users"}},
      // Template copies: an empty target takes its source's value.
      {"<$COMMONSTARTMENU>", "", {"", "C:\\Users\\demo\\Start Menu"}},
      {"<$COMMONALTSTARTUP>", "", {"", "C:\\ProgramData\\Startup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machine_.tables->SingleValue(c.name), c.single);
    EXPECT_EQ(machine_.Set(c.name), c.set);
  }
  // The fixed drives come first in the 32-bit pass, after every name of the
  // 64-bit pass.
  const auto& values = machine_.tables->values();
  // The tables list names in the order they were entered, not alphabetically, so this pins the
  // first name of the 64-bit pass.
  EXPECT_EQ(values.front().first, "<$LOCALSETTINGS>");
  // Compares positions. Were "<$TEMP>" absent, its search would return the end and the check would
  // fail.
  EXPECT_LT(std::find_if(values.begin(), values.end(),
                         [](const auto& v) { return v.first == "<$TEMP>"; }),
            std::find_if(values.begin(), values.end(),
                         [](const auto& v) { return v.first == "<$FIXEDDRIVES>"; }));
}

// In-place expansion uses the single value. An empty one still replaces the variable, so
// "<$LOCALSETTINGS>\Temp\x" becomes "\Temp\x"; a name with no single value, such as
// "<$FIXEDDRIVES>", stays as written.
TEST_F(SixtyFourBitMachine, ExpandPathVariablesUsesTheLastLine) {
  // In the regular-expression rows only the inserted folder is escaped; the rest of the text is
  // already a pattern and passes through unchanged. In "x<regexpr>" the prefix is neither at the
  // start nor after "=", so the folder goes in unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"<$PROGRAMFILES>\\App\\app.exe", "C:\\Program Files (x86)\\App\\app.exe"},
      {"<$WINDIR>\\a;<$SYSDIR>\\b", "C:\\Windows\\a;C:\\Windows\\system32\\b"},
      // Detected only as written, then replaced in any case.
      {"<$windir>\\x.dll", "<$windir>\\x.dll"},
      {"<$WINDIR>\\a|<$windir>\\b", "C:\\Windows\\a|C:\\Windows\\b"},
      {"<$LOCALSETTINGS>\\Temp\\x", "\\Temp\\x"},
      {"<$FIXEDDRIVES>\\boot.ini", "<$FIXEDDRIVES>\\boot.ini"},
      {"<$UNKNOWN>\\x", "<$UNKNOWN>\\x"},
      // Regular expressions get escaped values, at the start or after "=".
      {"<regexpr><$WINDIR>\\\\notepad\\.exe", "<regexpr>C:\\\\Windows\\\\notepad\\.exe"},
      {"filename=<regexpr><$PROGRAMFILES>\\\\x",
       "filename=<regexpr>C:\\\\Program Files \\(x86\\)\\\\x"},
      {"x<regexpr><$WINDIR>", "x<regexpr>C:\\Windows"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(machine_.tables->ExpandPathVariables(text), expected);
  }
}

TEST_F(SixtyFourBitMachine, ExpandPathVariantsGivesEveryCombination) {
  EXPECT_EQ(machine_.Variants("<$FIXEDDRIVES>\\boot.ini"),
            (Strings{"C:\\boot.ini", "E:\\boot.ini", "W:\\boot.ini"}));
  EXPECT_EQ(
      machine_.Variants("<$SYSDIR>\\drivers\\x.sys"),
      (Strings{"C:\\Windows\\system32\\drivers\\x.sys", "C:\\Windows\\SysWOW64\\drivers\\x.sys"}));
  // The empty member of the set counts as a value too and yields a variant without a folder.
  EXPECT_EQ(machine_.Variants("<$LOCALSETTINGS>\\x"),
            (Strings{"\\x", "C:\\Users\\demo\\Local Settings\\x"}));
  // A text with nothing to replace still gives one entry, the text itself.
  EXPECT_EQ(machine_.Variants("no variable"), Strings{"no variable"});
  EXPECT_EQ(machine_.Variants("<$UNKNOWN>\\x"), Strings{"<$UNKNOWN>\\x"});
  // Each occurrence on its own: two values twice give four entries.
  EXPECT_EQ(machine_.Variants("<$SYSDIR>|<$SYSDIR>").size(), 4u);
  // Three drives times two program folders make six entries.
  EXPECT_EQ(machine_.Variants("<$FIXEDDRIVES>\\<$PROGRAMFILES>").size(), 6u);
  EXPECT_EQ(machine_.Variants("<regexpr><$PROGRAMFILES>\\\\x"),
            (Strings{"<regexpr>C:\\\\Program Files\\\\x",
                     "<regexpr>C:\\\\Program Files \\(x86\\)\\\\x"}));
  // Only a leading "<regexpr>" counts here.
  EXPECT_EQ(machine_.Variants("f=<regexpr><$WINDIR>"), Strings{"f=<regexpr>C:\\Windows"});
}

// The key with a leading minus, appended to the export, deletes the whole Wow6432Node branch. With
// both passes finding the same values, the sets collapse to one entry where the 64-bit machine had
// two.
TEST(ThirtyTwoBitMachine, BothPassesReadTheSameKeys) {
  // The same machine without its 32-bit branch: both passes read the
  // native values.
  Machine machine(std::string(kRegistry64) + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]\n", 32,
                  "folder.40 = C:\\Users\\demo\nfolder.62 = C:\\Users\n");
  EXPECT_EQ(machine.Set("<$PROGRAMFILES>"), Strings{"C:\\Program Files"});
  EXPECT_EQ(machine.tables->SingleValue("<$PROGRAMFILES>"), "C:\\Program Files");
  // The SysWOW64 entry is expected here as well, so it does not depend on the 32-bit registry
  // branch.
  EXPECT_EQ(machine.Set("<$SYSDIR>"), (Strings{"C:\\Windows\\system32", "C:\\Windows\\SysWOW64"}));
  // Shell folders the profile knows need no derivation.
  EXPECT_EQ(machine.tables->SingleValue("<$PROFILE>"), "C:\\Users\\demo");
  // On the 64-bit machine this set also held an empty string, left by the pass that found no
  // folder; a folder given by the profile leaves no such entry.
  EXPECT_EQ(machine.Set("<$PROFILES>"), Strings{"C:\\Users"});
  // No common application-data folder: the user's takes its place.
  EXPECT_EQ(machine.Set("<$COMMONAPPDATA>"), Strings{"C:\\Users\\demo\\AppData\\Roaming"});
}

// The registry text is only its header line, so each result shows what remains without any
// registry value.
TEST(BareMachine, WhatCannotBeFoundStaysEmptyOrInPlace) {
  Machine machine("Windows Registry Editor Version 5.00\n", 32, "");
  // The application-data folder is empty, leaving just the fixed tail that is appended to it.
  EXPECT_EQ(machine.tables->SingleValue("<$QUICKLAUNCH>"),
            "\\Microsoft\\Internet Explorer\\Quick Launch");
  // No registry value for the Windows folder: no "<$TEMP>" and no "<$PATH>".
  EXPECT_EQ(machine.tables->ExpandPathVariables("<$TEMP>\\x;<$PATH>"), "<$TEMP>\\x;<$PATH>");
  EXPECT_EQ(machine.tables->SingleValue("<$WINDIR>"), "C:\\Windows");
  // The drives come from the settings text, so an empty registry does not change them.
  EXPECT_EQ(machine.Set("<$FIXEDDRIVES>"), (Strings{"C:", "E:", "W:"}));
}

// Before initialisation and after finalisation the free functions hand a text back unchanged. The
// first check relies on no earlier test in the same process leaving tables behind, which is why
// this one finalises at its end.
TEST(PathVariables, ProcessWideTablesLiveFromInitialisationToFinalisation) {
  auto registry = MemoryRegistryStore::FromText(kRegistry64, 64);
  const auto profile = MachineProfile::Load(Settings(), *registry);
  EXPECT_EQ(ExpandPathVariables("<$WINDIR>"), "<$WINDIR>");
  InitializePathVariables(*registry, profile);
  EXPECT_EQ(ExpandPathVariables("<$WINDIR>\\x"), "C:\\Windows\\x");
  std::vector<std::string> list;
  ExpandPathVariants("<$PROGRAMFILES>", list);
  EXPECT_EQ(list, (Strings{"C:\\Program Files", "C:\\Program Files (x86)"}));
  FinalizePathVariables();
  EXPECT_EQ(ExpandPathVariables("<$WINDIR>"), "<$WINDIR>");
}

// The PATH value contains its own variable, so each cycle turns "<$PATH>" into "<$PATH>\x" and
// adds one more "\x". The list stays at one entry, so kMaxVariantCycles, not the entry bound, ends
// the expansion.
TEST(PathVariables, SelfReferringValueDoesNotExpandForever) {
  auto registry = MemoryRegistryStore::FromText(
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Environment]\n"
      "\"PATH\"=\"<$PATH>\\\\x\"\n",
      32);
  // The profile is a temporary that is gone after this statement, so the tables must take what
  // they need from it during construction.
  PathVariableTables tables(*registry, MachineProfile());
  std::vector<std::string> list;
  tables.ExpandPathVariants("<$PATH>", list);
  ASSERT_EQ(list.size(), 1u);
  // The variable is still in front when the expansion stops. Two tails prove that it was expanded
  // repeatedly, without tying the test to the exact bound.
  EXPECT_TRUE(list[0].starts_with("<$PATH>\\x\\x"));
}

// Normalising reduces each run of backslashes to one and drops a trailing one, which is why a
// network path keeps only one of its leading two. Escaping touches backslash, parentheses and dot.
TEST(FolderHelpers, NormalizeAndEscape) {
  const std::pair<std::string, std::string> normalized[] = {
      {"C:\\Windows\\", "C:\\Windows"},
      {"C:\\", "C:"},
      {"\\\\server\\share", "\\server\\share"},
      {"C:\\\\\\\\a\\\\\\b\\\\", "C:\\a\\b"},
      {"", ""},
      {"C:\\a", "C:\\a"},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(NormalizeFolderPath(in), out) << in;
  const std::pair<std::string, std::string> escaped[] = {
      {"C:\\Program Files (x86)\\a.b", "C:\\\\Program Files \\(x86\\)\\\\a\\.b"},
      {"C:\\a+b[1]$^", "C:\\\\a+b[1]$^"},  // nothing else is escaped
  };
  for (const auto& [in, out] : escaped) EXPECT_EQ(EscapeRegExprPath(in), out) << in;
}

// Nine values go in and eight come out: "C:\Foo\Bar" equals "c:\foo\bar" when case is ignored, and
// the spelling inserted first is kept. The order is not byte order: "_" sorts before "1" here,
// though its character code is higher.
TEST(FolderHelpers, SetsOrderLikeTheUserLocaleAndIgnoreCase) {
  PathValueSet set{"C:\\FooBar",
                   "c:\\foo\\bar",
                   "C:\\Foo\\Bar",
                   "C:\\_x",
                   "C:\\1x",
                   "C:\\ax",
                   "C:\\Program Files (x86)",
                   "C:\\Program Files",
                   ""};
  EXPECT_EQ(Strings(set.begin(), set.end()),
            (Strings{"", "C:\\_x", "C:\\1x", "C:\\ax", "c:\\foo\\bar", "C:\\FooBar",
                     "C:\\Program Files", "C:\\Program Files (x86)"}));
}

TEST(FolderHelpers, SpecialFolderFallbacksAndControlPanel) {
  // The class key is spelled "SOFTWARE\Classes" here and "Software\CLASSES" in the constant, so
  // finding it depends on key names being matched without regard to case.
  auto registry = MemoryRegistryStore::FromText(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
      "\"AppData\"=\"C:\\\\Roaming\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{21EC2020-3AEA-1069-A2DD-08002B30309D}]\n"
      "@=\"Control Panel\"\n",
      64);
  const auto profile = MachineProfile::Load(Settings(), *registry);
  EXPECT_EQ(GetSpecialFolderPath(*registry, profile, 35), "C:\\Roaming");  // falls back to 26
  // A folder with neither a value nor a fallback gives an empty string.
  EXPECT_EQ(GetSpecialFolderPath(*registry, profile, 3), "");
  // Only in the 64-bit view: the second read finds it.
  EXPECT_EQ(GetControlPanelFolder(*registry, "C:\\WINDOWS"), "C:\\WINDOWS\\Control Panel");
  MemoryRegistryStore empty(32);
  // With no class key the default name is used. The Windows folder is joined as given, without
  // normalising, so its trailing backslash leads to a doubled one.
  EXPECT_EQ(GetControlPanelFolder(empty, "D:\\Win\\"), "D:\\Win\\\\Systemsteuerung");
}

}  // namespace
}  // namespace kx::paths
