/*
 * Exercises the registry wrapper and its free functions against an in-memory store, so no real
 * registry is read or changed. A test fills a store from .reg text or by creating keys, with 64 or
 * 32 choosing which kind of Windows machine it imitates, then calls the code under test. Results
 * are checked through return values, or by opening the key in the store again, which shows where a
 * write really landed. LimitAccess stands in for keys whose rights are restricted, so refusals can
 * be tested without special accounts.
 */
#include "system/brxRegistry.h"

#include <gtest/gtest.h>

#include "system/constants.h"

namespace kx::system {
namespace {

using platform::kKeyAllAccess;
using platform::kKeyQueryValue;
using platform::kKeyRead;
using platform::MemoryRegistryStore;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;

constexpr auto HKLM = RegistryRoot::kLocalMachine;
constexpr auto HKCU = RegistryRoot::kCurrentUser;

// Remembers the access mask of every key opening.
class RecordingStore final : public MemoryRegistryStore {
 public:
  using MemoryRegistryStore::MemoryRegistryStore;
  std::optional<RegistryKey> OpenKey(RegistryRoot root, std::string_view path,
                                     uint32_t access) const override {
    // Recorded before the call is passed on, so refused attempts are listed as well as the one
    // that succeeds.
    masks.push_back(access);
    return MemoryRegistryStore::OpenKey(root, path, access);
  }
  // Mutable because the OpenKey it is filled from is const.
  mutable std::vector<uint32_t> masks;
};

// In .reg text hex(2) marks a REG_EXPAND_SZ and hex(7) a REG_MULTI_SZ. Both carry their text as
// raw UTF-16LE bytes, so an edit must keep two bytes per character and the terminating zeros.
constexpr std::string_view kValues =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\n"
    "@=\"default\"\n"
    "\"Sz\"=\"plain text\"\n"
    "\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,"
    "5c,00,78,00,00,00\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
    "\"MultiGap\"=hex(7):61,00,00,00,00,00,62,00,00,00,00,00\n"
    "\"MultiEmpty\"=hex(7):00,00\n"
    "\"Count\"=dword:00000007\n"
    "\"Blob\"=hex:01,02\n";

TEST(TMyRegistry, SetViewMovesTheViewFlags) {
  MemoryRegistryStore store(64);
  TMyRegistry registry(store);
  EXPECT_EQ(registry.view(), 32);
  EXPECT_EQ(registry.access(), kKeyAllAccess);
  // The 32-bit flag is put in by hand so that the switch to 64 has something to remove; the two
  // view flags must not stand in the mask together.
  registry.SetAccess(kKeyAllAccess | platform::kKeyWow64_32Key);
  registry.SetView(64);
  EXPECT_EQ(registry.view(), 64);
  EXPECT_EQ(registry.access(), kKeyAllAccess | platform::kKeyWow64_64Key);
  registry.SetView(32);
  // Going back to 32 only takes the 64-bit flag out. It does not add the 32-bit flag, so the mask
  // is the plain one again.
  EXPECT_EQ(registry.access(), kKeyAllAccess);
  try {
    registry.SetView(16);
    ADD_FAILURE() << "accepted 16";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), kBadViewMessage);
  }
  // A rejected view leaves the previous one in force: still 32, not 16.
  EXPECT_EQ(registry.view(), 32);
}

// Each case grants a set of rights and lists the masks that must be tried. With 0x20009 granted,
// 0x20019 is refused for its notify bit 0x10 and the second mask opens. In the 64-bit view each
// mask also carries 0x0100, so 0x20019 becomes 0x20119.
TEST(TMyRegistry, ReadingFallsBackThroughThreeMasks) {
  struct Case {
    uint32_t granted;
    int view;
    std::vector<uint32_t> asked;  // masks tried, in order
    bool opens;
  } cases[] = {
      {kKeyRead, 32, {0x20019}, true},
      {0x20009, 32, {0x20019, 0x20009}, true},
      // Query rights only, no enumerate right: the third mask still opens.
      {kKeyQueryValue, 32, {0x20019, 0x20009, 0x0001}, true},
      {kKeyQueryValue, 64, {0x20119, 0x20109, 0x0101}, true},
      {platform::kKeySetValue, 32, {0x20019, 0x20009, 0x0001}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.granted << " view " << std::dec << c.view);
    RecordingStore store(64);
    store.LimitAccess(HKLM, "SOFTWARE\\Guarded", c.granted);
    // On a 64-bit store the 32-bit view of Software lies below Wow6432Node, so the limit is set in
    // both places to hold for either view in the table.
    store.LimitAccess(HKLM, "SOFTWARE\\Wow6432Node\\Guarded", c.granted);
    TMyRegistry registry(store);
    registry.SetRootKey(HKLM);
    registry.SetView(c.view);
    const uint32_t access_before = registry.access();
    EXPECT_EQ(registry.OpenKeyForReading("Software\\Guarded"), c.opens);
    // The exact list also proves that the attempts stop at the first mask that is granted.
    EXPECT_EQ(store.masks, c.asked);
    // The reduced masks belong to single attempts. If one leaked into access(), a later opening
    // for writing would ask for too few rights.
    EXPECT_EQ(registry.access(), access_before);
    EXPECT_EQ(registry.has_current_key(), c.opens);
  }
}

TEST(TMyRegistry, KeyPathsAreBelowTheRootOrTheCurrentKey) {
  auto store = MemoryRegistryStore::FromText(
      "Windows Registry Editor Version "
      "5.00\n[HKEY_CURRENT_USER\\A\\B\\C]\n[HKEY_CURRENT_USER\\C]\n",
      32);
  TMyRegistry registry(*store);
  ASSERT_TRUE(registry.OpenKeyForReading("A"));  // below the root: none open
  EXPECT_EQ(registry.current_path(), "A");
  ASSERT_TRUE(registry.OpenKeyForReading("B"));  // below the current key
  EXPECT_EQ(registry.current_path(), "A\\B");
  EXPECT_TRUE(registry.KeyExistsInView("C"));
  EXPECT_FALSE(registry.OpenKeyForReading("A"));   // A\B\A does not exist
  EXPECT_EQ(registry.current_path(), "A\\B");      // a failed open changes nothing
  ASSERT_TRUE(registry.OpenKeyForReading("\\C"));  // below the root
  // The path is kept without its leading backslash.
  EXPECT_EQ(registry.current_path(), "C");
  registry.SetRootKey(HKLM);
  EXPECT_FALSE(registry.has_current_key());
  // The root change closed the current key, so the same relative name is now looked up directly
  // below HKLM, which has no such key.
  EXPECT_FALSE(registry.KeyExistsInView("C"));
}

TEST(ReadRegistryText, TextsOfEachValueType) {
  auto store = MemoryRegistryStore::FromText(kValues, 32);
  struct Case {
    std::string_view name;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "default"},
      {"Sz", "plain text"},
      {"Expand", "%SystemRoot%\\x"},  // unexpanded
      {"Multi", "a\r\nb\r\n"},
      {"MultiGap", "a\r\n\r\nb\r\n"},
      {"MultiEmpty", ""},
      {"Count", std::nullopt},  // a DWORD is not read as text
      {"Blob", std::nullopt},
      {"Missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty multi-string gives "" while a missing value gives nullopt, so callers can tell the
    // two apart here.
    EXPECT_EQ(ReadRegistryText(*store, HKLM, "SOFTWARE\\Test", c.name, 32), c.expected);
  }
  EXPECT_FALSE(ReadRegistryText(*store, HKLM, "SOFTWARE\\Missing", "Sz", 32));
}

TEST(TMyRegistry, ReadingAnotherTypeThrows) {
  auto store = MemoryRegistryStore::FromText(kValues, 32);
  TMyRegistry registry(*store);
  registry.SetRootKey(HKLM);
  ASSERT_TRUE(registry.OpenKeyForReading("SOFTWARE\\Test"));
  try {
    registry.ReadStringValue("Count");
    ADD_FAILURE() << "read a DWORD as a string";
  } catch (const platform::RegistryError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid data type for 'Count'");
  }
  // The value exists but is a REG_SZ; a single string is not accepted as a one-item list.
  EXPECT_THROW(registry.ReadMultiStringValue("Sz"), platform::RegistryError);
  EXPECT_EQ(registry.ReadStringValue("Missing"), "");
  EXPECT_EQ(registry.ReadMultiStringValue("Missing"), "");
  // ReadStringValue answers "" for a missing value, so the size of -1 is what tells it from an
  // empty one.
  EXPECT_EQ(registry.GetDataSize("Missing"), -1);
}

TEST(ReadRegistryText, ViewsOfSixtyFourAndThirtyTwoBitMachines) {
  // Both keys hold the same value names with different data, so the text returned reveals which
  // view was read.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
      "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\n"
      "\"ProductId\"=\"native\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion]\n"
      "\"ProgramFilesDir\"=\"C:\\\\Program Files (x86)\"\n"
      "\"ProductId\"=\"55274-640-2673064-23950\"\n";
  const auto key = "Software\\Microsoft\\Windows\\CurrentVersion";
  auto wide = MemoryRegistryStore::FromText(text, 64);
  EXPECT_EQ(ReadRegistryText(*wide, HKLM, key, "ProgramFilesDir", 64), "C:\\Program Files");
  EXPECT_EQ(ReadRegistryText(*wide, HKLM, key, "ProgramFilesDir", 32), "C:\\Program Files (x86)");
  // The machine value of the integrity digest: the 32-bit view, the key
  // written with backslashes at both ends.
  EXPECT_EQ(ReadRegistryText(*wide, HKLM, "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\",
                             "ProductId", 32),
            "55274-640-2673064-23950");

  // On a 32-bit machine the 64-bit view reads the same keys.
  auto narrow = MemoryRegistryStore::FromText(text, 32);
  EXPECT_EQ(ReadRegistryText(*narrow, HKLM, key, "ProgramFilesDir", 64), "C:\\Program Files");
  EXPECT_EQ(ReadRegistryText(*narrow, HKLM, key, "ProgramFilesDir", 32), "C:\\Program Files");
}

TEST(RegistryKeyExists, SelectorChoosesTheView) {
  MemoryRegistryStore store(64);
  store.CreateKey(HKLM, "Software\\NativeOnly", kKeyAllAccess | platform::kKeyWow64_64Key);
  const std::pair<int, bool> cases[] = {{0, false}, {1, true}, {5, false}, {-1, false}};
  for (const auto& [selector, expected] : cases) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(RegistryKeyExists(store, HKLM, "Software\\NativeOnly", selector), expected);
  }
  // The 32-bit view takes a path that already names Wow6432Node as it is, without redirecting it a
  // second time. The key is absent until the next call creates something below it.
  EXPECT_FALSE(RegistryKeyExists(store, HKLM, "Software\\Wow6432Node\\", 0));
  store.CreateKey(HKLM, "Software\\Vendor", kKeyAllAccess);  // 32-bit view: below Wow6432Node
  EXPECT_TRUE(RegistryKeyExists(store, HKLM, "Software\\Wow6432Node\\", 0));
}

TEST(WriteRegistryInteger, CreatesTheKeyAndWritesADword) {
  MemoryRegistryStore store(64);
  EXPECT_TRUE(WriteRegistryInteger(store, HKLM, "\\Software\\Vendor\\Sub\\", "Count", 32, -2));
  // Opened through the 64-bit view with Wow6432Node spelled out, to prove that the 32-bit write
  // was redirected there.
  const auto key = store.OpenKey(HKLM, "Software\\Wow6432Node\\Vendor\\Sub",
                                 kKeyRead | platform::kKeyWow64_64Key);
  ASSERT_TRUE(key);
  // The signed value is stored as its two's complement bits: -2 becomes 0xFFFFFFFE.
  EXPECT_EQ(store.QueryValue(*key, "Count"), RegistryValue::Dword(0xFFFFFFFE));
  EXPECT_TRUE(WriteRegistryInteger(store, HKLM, "Software\\Vendor", "Count", 64, 1));
  EXPECT_TRUE(store.OpenKey(HKLM, "Software\\Vendor", kKeyRead | platform::kKeyWow64_64Key));

  // Read rights allow neither creating a subkey nor opening the key for writing. Both calls below
  // therefore fail at the opening and return false, before a value write could throw.
  store.LimitAccess(HKCU, "Locked", kKeyRead);
  EXPECT_FALSE(WriteRegistryInteger(store, HKCU, "Locked\\New", "Count", 32, 1));
  EXPECT_FALSE(WriteRegistryInteger(store, HKCU, "Locked", "Count", 32, 1));
}

TEST(RegisterEventLogSource, WritesTheSourceKey) {
  MemoryRegistryStore store(64);
  EXPECT_TRUE(RegisterServiceEventSource(store));
  // No view flag is needed, because HKLM\SYSTEM is shared by both views, unlike Software.
  const auto key = store.OpenKey(
      HKLM, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\BRX VudeRozazur",
      kKeyRead);
  ASSERT_TRUE(key);
  // The comparison covers order too, so the values must be written in this sequence.
  EXPECT_EQ(store.ValueNames(*key),
            (std::vector<std::string>{"EventMessageFile", "TypesSupported", "CategoryMessageFile",
                                      "CategoryCount"}));
  EXPECT_EQ(store.QueryValue(*key, "EventMessageFile"), RegistryValue::String(""));
  EXPECT_EQ(store.QueryValue(*key, "TypesSupported"), RegistryValue::Dword(7));
  EXPECT_EQ(store.QueryValue(*key, "CategoryCount"), RegistryValue::Dword(2));

  EXPECT_TRUE(RegisterEventLogSource(store, "System", "Plain", "msg.dll", 0, 1));
  const auto plain =
      store.OpenKey(HKLM, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Plain", kKeyRead);
  // With a category count of 0 the two category values are left out, not written as empty or zero.
  EXPECT_EQ(store.ValueNames(*plain).size(), 2u);

  // Limits the parent key, so a new log and source below it cannot be created.
  store.LimitAccess(HKLM, "SYSTEM\\CurrentControlSet\\Services\\EventLog", kKeyRead);
  EXPECT_FALSE(RegisterEventLogSource(store, "Other", "X", "", 2, 7));
}

}  // namespace
}  // namespace kx::system
