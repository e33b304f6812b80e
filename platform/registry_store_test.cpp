#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "platform/constants.h"
#include "platform/file_system.h"
#include "platform/regedit_text.h"
#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

// A file as regedit writes it: UTF-16LE with a byte-order mark.
std::string Utf16File(std::u16string_view text) {
  // The mark is added here as raw bytes because ToUtf16Le converts just the characters. The export
  // test relies on that when it searches for converted text in the middle of a file.
  return std::string("\xFF\xFE", 2) + regedit::ToUtf16Le(text);
}

// Gives nullopt both when the key does not open and when it has no such value, so a failed check
// can mean either. The default view reads paths as written even on a 64-bit machine; pass 0 to
// read as a program that names no view.
std::optional<RegistryValue> Query(const RegistryStore& store, RegistryRoot root,
                                   std::string_view key, std::string_view name,
                                   uint32_t view = kKeyWow64_64Key) {
  const auto opened = store.OpenKey(root, key, kKeyRead | view);
  if (!opened) return std::nullopt;
  return store.QueryValue(*opened, name);
}

constexpr auto HKLM = RegistryRoot::kLocalMachine;
constexpr auto HKCU = RegistryRoot::kCurrentUser;

// One export holding every kind of entry, with a continued hex line, a
// character above 255 and a Latin-1 one.
constexpr std::u16string_view kExport =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n"
    u"\"ProductId\"=\"55274-640-2673064-23950\"\r\n"
    u"@=\"default \\\"quoted\\\" C:\\\\x\"\r\n"
    u"\"Count\"=dword:0000002a\r\n"
    u"\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\r\n"
    u"  74,00,25,00,00,00\r\n"
    u"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    u"\"Blob\"=hex:01,02,ff\r\n"
    u"\"Gone\"=\"soon\"\r\n"
    u"\"Gone\"=-\r\n"
    u"; a comment\r\n"
    u"\"Wide\"=\"caf\u00e9 \u65e5\"\r\n"
    u"\r\n"
    u"[HKEY_CURRENT_USER\\Old\\Sub]\r\n"
    u"[-HKEY_CURRENT_USER\\Old]\r\n"
    u"[HKEY_CURRENT_USER\\Environment]\r\n"
    u"\"PATH\"=\"C:\\\\bin;D:\\\\tools\"\r\n";

// Loads one export and compares type and data of what is left. Entries apply in file order, so a
// later line can undo an earlier one.
TEST(RegistryText, ReadsEveryKindOfEntry) {
  auto store = MemoryRegistryStore::FromText(Utf16File(kExport), 32);
  const auto key = "Software\\Microsoft\\Windows\\CurrentVersion";  // other case than the file
  // Expected values are in the store's 8-bit form. For example dword:0000002a is 2 * 16 + 10 = 42,
  // and the hex(2) bytes 25,00,53,00 are the UTF-16LE characters "%S". A character that does not
  // fit 8 bits reads as "?", while the Latin-1 one becomes the single byte E9.
  struct Case {
    std::string_view name;
    RegistryValue expected;
  } cases[] = {
      {"ProductId", RegistryValue::String("55274-640-2673064-23950")},
      {"", RegistryValue::String("default \"quoted\" C:\\x")},
      {"COUNT", RegistryValue::Dword(42)},
      {"Expand", RegistryValue::String("%SystemRoot%", kRegExpandSz)},
      {"Multi", RegistryValue::MultiString({"a", "b"})},
      {"Blob", {kRegBinary, "\x01\x02\xff"}},
      {"Wide", RegistryValue::String("caf\xe9 ?")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Query(*store, HKLM, key, c.name), c.expected);
  }
  // "Gone" is set and then removed by its "=-" line. Likewise the [-...\Old] line removes the key
  // together with the subkey Sub made just before it.
  EXPECT_FALSE(Query(*store, HKLM, key, "Gone"));
  EXPECT_FALSE(store->OpenKey(HKCU, "Old", kKeyRead));
  // Value names match without regard to case: the file says PATH. Each doubled backslash in the
  // quoted text stands for one.
  EXPECT_EQ(Query(*store, HKCU, "Environment", "Path"), RegistryValue::String("C:\\bin;D:\\tools"));
}

// The header line decides how hex(2) bytes are read, separately from the encoding of the file
// itself. Both texts here are 8-bit, end lines with a bare LF and have no byte-order mark.
TEST(RegistryText, EightBitFilesWithLfLineEnds) {
  // REGEDIT4 keeps hex(2) data in 8 bits; a version 5.00 file written with
  // 8-bit characters keeps them in UTF-16LE.
  auto old = MemoryRegistryStore::FromText(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"E\"=hex(2):25,41,25,00\n\"S\"=\"x\xe9\"\n", 32);
  // 25,41,25,00 is one byte per character: "%", "A", "%" and the terminator.
  EXPECT_EQ(Query(*old, HKLM, "A", "E"), RegistryValue::String("%A%", kRegExpandSz));
  EXPECT_EQ(Query(*old, HKLM, "A", "S"), RegistryValue::String("x\xe9"));
  auto v5 = MemoryRegistryStore::FromText(
      "Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"E\"=hex(2):41,00,00,00\n", 32);
  // Under the 5.00 header the same kind of data takes two bytes per character, so 41,00,00,00 is
  // just "A" and its terminator. The short root name HKLM is accepted as well.
  EXPECT_EQ(Query(*v5, HKLM, "A", "E"), RegistryValue::String("A", kRegExpandSz));
}

TEST(RegistryText, BadLinesAreNamedAndSkipped) {
  const std::string header = "Windows Registry Editor Version 5.00\n";
  struct Case {
    std::string text;
    std::string expected;  // start of the problem text
  } cases[] = {
      {"REGEDIT5\n[HKEY_USERS\\A]\n", "line 1: the file does not begin"},
      {header + "[HKEY_LOCAL_MACHINE\\A\n", "line 2: key line does not end"},
      {header + "[HKEY_NOWHERE\\A]\n", "line 2: key line does not begin with a root"},
      {header + "\"v\"=\"x\"\n", "line 2: value line comes before any key"},
      {header + "[HKLM\\A]\n\"v\"=dword:123456789\n", "line 3: dword value"},
      {header + "[HKLM\\A]\n\"v\"=hex:1,2z\n", "line 3: hex data is not"},
      {header + "[HKLM\\A]\n\"v\"=hex(q):00\n", "line 3: hex(type)"},
      {header + "[HKLM\\A]\n\"v\"=\"open\n", "line 3: string value"},
      {header + "[HKLM\\A]\n\"v\"\n", "line 3: value name is not followed"},
      {header + "[HKLM\\A]\nv=1\n", "line 3: line is neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new store for each case keeps keys made by one text from influencing the next.
    MemoryRegistryStore store(32);
    const auto problem = store.ApplyText(c.text);
    ASSERT_TRUE(problem);
    // Just the start is compared, which leaves the rest of the wording free; the full text is
    // printed on a mismatch.
    EXPECT_EQ(problem->substr(0, c.expected.size()), c.expected) << *problem;
  }

  // What parses is kept; values below a broken key line are not put
  // elsewhere.
  MemoryRegistryStore store(32);
  const auto problem = store.ApplyText(header +
                                       "[HKLM\\A]\n\"ok\"=\"1\"\n[HKLM\\B\n\"lost\"=\"2\"\n"
                                       "bad line\n[HKLM\\C]\n\"ok\"=\"3\"\n");
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "line 4: key line does not end with \"]\" (1 more lines skipped)");
  EXPECT_EQ(Query(store, HKLM, "A", "ok"), RegistryValue::String("1"));
  EXPECT_EQ(Query(store, HKLM, "C", "ok"), RegistryValue::String("3"));
  // The value must not fall back to A, the last key that parsed, or a typing error in a key line
  // would change an unrelated key.
  EXPECT_FALSE(Query(store, HKLM, "A", "lost"));
  // FromText throws for the kind of problem that ApplyText returns as text.
  EXPECT_THROW(MemoryRegistryStore::FromText(header + "junk\n", 32), RegistryError);
}

// Checks that export and import are inverse: a second export of the re-read text must equal the
// first byte for byte, which also needs a stable order of keys and values.
TEST(RegistryText, ExportReadsBackAndKeepsWhatItDoesNotChange) {
  auto store = MemoryRegistryStore::FromText(Utf16File(kExport), 32);
  // Creates the missing parent "Empty" along with "Long".
  auto key = store->CreateKey(HKCU, "Empty\\Long", kKeyAllAccess);
  ASSERT_TRUE(key);
  // 100 bytes need about 300 characters as "5a," groups, enough to force the exporter to wrap the
  // line.
  store->SetValue(*key, "Bytes", {kRegBinary, std::string(100, '\x5a')});
  store->SetValue(*key, "Lines", RegistryValue::String("a\r\nb"));  // cannot be quoted

  const std::string exported = store->ExportText();
  // The character above 255 that reads as "?" is written back as it was.
  EXPECT_NE(exported.find(regedit::ToUtf16Le(u"caf\u00e9 \u65e5")), std::string::npos);
  auto copy = MemoryRegistryStore::FromText(exported, 32);
  EXPECT_EQ(copy->ExportText(), exported);
  EXPECT_EQ(Query(*copy, HKCU, "Empty\\Long", "Bytes")->data, std::string(100, '\x5a'));
  EXPECT_EQ(Query(*copy, HKCU, "Empty\\Long", "Lines"), RegistryValue::String("a\r\nb"));
  EXPECT_EQ(Query(*copy, HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "Multi"),
            RegistryValue::MultiString({"a", "b"}));
  // Walks the export line by line in bytes. A character takes two bytes here, so 80 characters are
  // 160 bytes, and the CR LF stepped over at the end of each pass takes 4.
  for (size_t line_start = 0; line_start < exported.size();) {
    const size_t end = exported.find(regedit::ToUtf16Le(u"\r\n"), line_start);
    EXPECT_LE(end - line_start, 2u * 80) << "hex lines are wrapped";
    line_start = end + 4;
  }
}

// "[HKEY_LOCAL_MACHINE\K\K...]" naming a key `depth` levels below the root.
std::string DeepKeyLine(size_t depth) {
  // DeepKeyLine(2) gives "[HKEY_LOCAL_MACHINE\K\K]" and a line end, so value lines can be appended
  // directly.
  std::string line = "[HKEY_LOCAL_MACHINE";
  for (size_t i = 0; i < depth; ++i) line += "\\K";
  return line + "]\n";
}

// Runs `work` on a thread with a small stack: work that recursed once per
// level of a deep key would overflow it.
void OnSmallStack(const std::function<void()>& work) {
  // The stack is 64 KiB. If an ASSERT fails before the thread starts, this function returns
  // without running the work; the caller's results keep their initial values and its own checks
  // then fail too.
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 64 << 10), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the work has to travel through the void pointer.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Only the address of the caller's function object is passed, which is valid because the thread
  // is joined before this function returns. The const_cast just satisfies the parameter type; the
  // body casts back to const.
  ASSERT_EQ(::pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// Loads, exports, reads back and deletes a chain of keys exactly as deep as allowed, all on the
// small stack.
TEST(RegistryText, KeyAtTheDepthLimitLoadsExportsAndReadsBack) {
  const std::string text = "REGEDIT4\n" + DeepKeyLine(kMaxRegistryDepth) + "\"v\"=\"deep\"\n";
  // The string starts with one K, hence the loop from 1: a limit of 3 would give "K\K\K".
  std::string path(1, 'K');
  for (size_t i = 1; i < kMaxRegistryDepth; ++i) path += "\\K";
  // Filled in by the thread and compared after it has been joined.
  std::optional<RegistryValue> value, reread;
  bool deeper_refused = false;
  OnSmallStack([&] {
    // Both stores live inside the lambda, so their destructors run on the small stack as well.
    auto store = MemoryRegistryStore::FromText(text, 32);
    value = Query(*store, HKLM, path, "v");
    auto copy = MemoryRegistryStore::FromText(store->ExportText(), 32);
    reread = Query(*copy, HKLM, path, "v");
    // Two levels past the limit. The refusal comes back as an empty result, not as an exception.
    deeper_refused = !store->CreateKey(HKLM, path + "\\One\\More", kKeyAllAccess);
    // Deleting the top key frees the whole chain.
    store->ApplyText("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\K]\n");
  });
  EXPECT_EQ(value, RegistryValue::String("deep"));
  EXPECT_EQ(reread, RegistryValue::String("deep"));
  EXPECT_TRUE(deeper_refused);
}

// Keys with many sub-keys or values find them through an index: names
// still compare without regard to case, keep their creation order, and
// deletions and additions keep the index whole.
TEST(RegistryText, ManySiblingKeysAndValuesAreFoundByNameInAnyCase) {
  constexpr int kKeys = 3000;
  std::string text = "REGEDIT4\n";
  for (int i = 0; i < kKeys; ++i) {
    text += "[HKEY_LOCAL_MACHINE\\Flat\\Key" + std::to_string(i) +
            "]\n\"n\"=dword:" + std::to_string(i % 10) + "\n";
  }
  // The same keys again in another case add nothing; every third goes.
  text += "[hkey_local_machine\\FLAT\\KEY7]\n\"N\"=dword:9\n";
  for (int i = 0; i < kKeys; i += 3)
    text += "[-HKEY_LOCAL_MACHINE\\Flat\\kEy" + std::to_string(i) + "]\n";
  text += "[HKEY_LOCAL_MACHINE\\Flat\\Key0]\n[HKEY_LOCAL_MACHINE\\Values]\n";
  for (int i = 0; i < 50; ++i) text += "\"v" + std::to_string(i) + "\"=dword:1\n";
  text += "\"V10\"=-\n\"v11\"=dword:2\n\"V49\"=dword:3\n";
  auto store = MemoryRegistryStore::FromText(text, 32);

  const auto flat = store->OpenKey(HKLM, "flat", kKeyRead);
  ASSERT_TRUE(flat);
  const std::vector<std::string> names = store->SubKeyNames(*flat);
  std::vector<std::string> expected;
  for (int i = 1; i < kKeys; ++i) {
    if (i % 3 != 0) expected.push_back("Key" + std::to_string(i));
  }
  expected.push_back("Key0");
  EXPECT_EQ(names, expected);
  for (int i : {1, 2, 1000, 2998, 2999}) {
    EXPECT_EQ(Query(*store, HKLM, "FLAT\\kEY" + std::to_string(i), "N"),
              RegistryValue::Dword(i == 7 ? 9 : i % 10));
  }
  EXPECT_FALSE(store->OpenKey(HKLM, "Flat\\Key3", kKeyRead));
  EXPECT_FALSE(store->OpenKey(HKLM, "Flat\\Key3000", kKeyRead));

  // Through the interface too: an existing name opens, a new one is added.
  const auto again = store->CreateKey(HKLM, "flat\\KEY2", kKeyAllAccess);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, "Flat\\Key2");
  ASSERT_TRUE(store->CreateKey(HKLM, "Flat\\Key3", kKeyAllAccess));
  EXPECT_EQ(store->SubKeyNames(*flat).size(), expected.size() + 1);

  const auto values = store->OpenKey(HKLM, "Values", kKeyAllAccess);
  ASSERT_TRUE(values);
  EXPECT_EQ(store->ValueNames(*values).size(), 49u);
  EXPECT_FALSE(store->QueryValue(*values, "v10"));
  EXPECT_EQ(store->QueryValue(*values, "V11"), RegistryValue::Dword(2));
  EXPECT_EQ(store->QueryValue(*values, "v49"), RegistryValue::Dword(3));
  store->SetValue(*values, "V10", RegistryValue::Dword(4));
  EXPECT_EQ(store->QueryValue(*values, "v10"), RegistryValue::Dword(4));
  EXPECT_EQ(store->ValueNames(*values).back(), "V10");

  // What the export writes reads back as the same store.
  const std::string exported = store->ExportText();
  EXPECT_EQ(MemoryRegistryStore::FromText(exported, 32)->ExportText(), exported);
}

// On a 64-bit machine a path below HKLM\Software leads to Wow6432Node unless the 64-bit view is
// asked for. SYSTEM and HKEY_CURRENT_USER are the same in each view. Backslashes around a path are
// ignored.
TEST(RegistryViews, SixtyFourBitMachineRedirectsSoftwareOnly) {
  auto store = MemoryRegistryStore::FromText(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\n"
      "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion]\n"
      "\"ProgramFilesDir\"=\"C:\\\\Program Files (x86)\"\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n\"v\"=\"shared\"\n"
      "[HKEY_CURRENT_USER\\Software\\App]\n\"v\"=\"user\"\n",
      64);
  const auto key = "Software\\Microsoft\\Windows\\CurrentVersion";
  // The data includes the terminating NUL: 16 characters and 1 make 17. The length is given
  // explicitly because a literal alone would stop before the NUL.
  EXPECT_EQ(Query(*store, HKLM, key, "ProgramFilesDir", kKeyWow64_64Key)->data,
            std::string("C:\\Program Files\0", 17));
  // No view flag on a 64-bit machine means the 32-bit view, so the answer is the Wow6432Node
  // value, 22 characters and the NUL.
  EXPECT_EQ(Query(*store, HKLM, key, "ProgramFilesDir", 0)->data,
            std::string("C:\\Program Files (x86)\0", 23));
  EXPECT_EQ(Query(*store, HKLM, key, "ProgramFilesDir", kKeyWow64_32Key),
            Query(*store, HKLM, key, "ProgramFilesDir", 0));
  // Already below Wow6432Node: not redirected twice.
  EXPECT_TRUE(store->OpenKey(HKLM, "\\Software\\Wow6432Node\\Microsoft\\", kKeyRead));
  // The opened key reports where it really is, after redirection and in the stored letter case,
  // not the path as asked for.
  EXPECT_EQ(store->OpenKey(HKLM, "Software\\Microsoft", kKeyRead)->path,
            "SOFTWARE\\Wow6432Node\\Microsoft");
  EXPECT_TRUE(Query(*store, HKLM, "SYSTEM\\Setup", "v", 0));
  EXPECT_TRUE(Query(*store, HKCU, "Software\\App", "v", 0));
  // Both view flags at once is refused.
  EXPECT_FALSE(store->OpenKey(HKLM, "SYSTEM", kKeyRead | kKeyViewBits));

  // The same export on a 32-bit machine: both views read the keys as written.
  auto flat = MemoryRegistryStore::FromText(store->ExportText(), 32);
  EXPECT_EQ(Query(*flat, HKLM, key, "ProgramFilesDir", 0),
            Query(*flat, HKLM, key, "ProgramFilesDir", kKeyWow64_64Key));
}

// Rights are checked twice: opening compares the request with what the key grants, and later calls
// compare the operation with what the handle was opened for.
TEST(RegistryAccess, LimitedKeysRefuseWhatTheyDoNotGrant) {
  MemoryRegistryStore store(32);
  // The store is empty at this point, so limiting access also brings the key into being; it can be
  // opened below.
  store.LimitAccess(HKLM, "Query\\Only", kKeyQueryValue);
  // A request that includes a right the key does not grant is refused whole, not reduced to the
  // part that is allowed.
  EXPECT_FALSE(store.OpenKey(HKLM, "query\\only", kKeyRead));
  EXPECT_FALSE(store.OpenKey(HKLM, "query\\only", 0x20009));
  // The view flag selects a view and is no right, so it does not count against the limit.
  const auto key = store.OpenKey(HKLM, "query\\only", kKeyQueryValue | kKeyWow64_64Key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->path, "Query\\Only");
  // Writing through a handle without the right throws, while listing subkeys through it gives an
  // empty list.
  EXPECT_THROW(store.SetValue(*key, "v", RegistryValue::Dword(1)), RegistryError);
  EXPECT_TRUE(store.SubKeyNames(*key).empty());
  // No KEY_CREATE_SUB_KEY: nothing can be created below it.
  EXPECT_FALSE(store.CreateKey(HKLM, "Query\\Only\\New", kKeyAllAccess));
  // The limit belongs to "Query\Only" alone; its parent still accepts new subkeys.
  EXPECT_TRUE(store.CreateKey(HKLM, "Query\\Other\\New", kKeyAllAccess));
  // A value read through a key opened without KEY_QUERY_VALUE is refused.
  const auto writable = store.OpenKey(HKLM, "Query\\Other\\New", kKeySetValue);
  store.SetValue(*writable, "v", RegistryValue::Dword(7));
  EXPECT_FALSE(store.QueryValue(*writable, "v"));
  EXPECT_EQ(store.ValueNames(*store.OpenKey(HKLM, "Query\\Other\\New", kKeyRead)),
            std::vector<std::string>{"v"});
}

// A missing file counts as an empty registry, not as a load error, and merely opening the store
// does not create it.
TEST(RegistryFileStore, MissingFileIsCreatedByTheFirstChange) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/registry.reg";
  {
    // The inner scope ends this store before the second one opens the file, so the later check can
    // see only what reached the disk.
    RegistryFileStore store(path, 64);
    EXPECT_FALSE(store.load_error());
    EXPECT_FALSE(ReadWholeFile(path));
    const auto key = store.CreateKey(HKLM, "Software\\Vendor", kKeyAllAccess);
    store.SetValue(*key, "Count", RegistryValue::Dword(3));
    EXPECT_FALSE(store.save_error());
  }
  RegistryFileStore again(path, 64);
  EXPECT_FALSE(again.load_error());
  // Written through the 32-bit view of a 64-bit machine.
  EXPECT_EQ(Query(again, HKLM, "Software\\Wow6432Node\\Vendor", "Count"), RegistryValue::Dword(3));
  // A file the store creates is UTF-16LE with its byte-order mark, as in Utf16File.
  EXPECT_EQ(ReadWholeFile(path)->substr(0, 2), "\xFF\xFE");
}

TEST(RegistryFileStore, FileThatDoesNotParseIsNeverWritten) {
  testing::TempDir dir;
  const std::string content =
      "Windows Registry Editor Version 5.00\r\n[HKLM\\A]\r\n\"v\"=\"1\"\r\n\"w\"=oops\r\n";
  const std::string path = dir.Write("registry.reg", content);
  RegistryFileStore store(path, 32);
  ASSERT_TRUE(store.load_error());
  EXPECT_NE(store.load_error()->find(path + ": line 4: value data"), std::string::npos)
      << *store.load_error();
  EXPECT_EQ(Query(store, HKLM, "A", "v"), RegistryValue::String("1"));

  const auto key = store.CreateKey(HKLM, "A", kKeyAllAccess);
  store.SetValue(*key, "new", RegistryValue::Dword(1));
  EXPECT_EQ(Query(store, HKLM, "A", "new"), RegistryValue::Dword(1));
  EXPECT_TRUE(store.save_error());
  EXPECT_EQ(ReadWholeFile(path), content);
}

// Creating a key already triggers a save, so the error shows before a value is set. The store does
// not create the missing folder, and the handle keeps working on the copy in memory.
TEST(RegistryFileStore, UnwritableFolderReportsTheSaveAndKeepsTheChange) {
  testing::TempDir dir;
  RegistryFileStore store(dir.path() + "/missing/registry.reg", 32);
  const auto key = store.CreateKey(HKCU, "A", kKeyAllAccess);
  ASSERT_TRUE(key);
  EXPECT_TRUE(store.save_error());
  store.SetValue(*key, "v", RegistryValue::Dword(5));
  EXPECT_EQ(Query(store, HKCU, "A", "v"), RegistryValue::Dword(5));
}

TEST(RegistryFileStore, FailedSavesAreToldOncePerKindOfFailure) {
  testing::TempDir dir;
  RegistryFileStore store(dir.path() + "/later/registry.reg", 32);
  std::vector<std::string> told;
  store.SetSaveFailureReporter([&](const std::string& line) { told.push_back(line); });
  const auto key = store.CreateKey(HKCU, "A", kKeyAllAccess);
  ASSERT_TRUE(key);
  for (uint32_t n = 0; n < 3; ++n) store.SetValue(*key, "v", RegistryValue::Dword(n));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("No such file or directory"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("kept in memory"), std::string::npos) << told[0];
  EXPECT_TRUE(store.save_error());

  // Fixed: the next change is saved, with every change before it.
  dir.MakeDir("later");
  store.SetValue(*key, "v", RegistryValue::Dword(7));
  EXPECT_FALSE(store.save_error());
  EXPECT_EQ(Query(RegistryFileStore(dir.path() + "/later/registry.reg", 32), HKCU, "A", "v"),
            RegistryValue::Dword(7));
  // The same failure after a good save is news again.
  std::filesystem::remove_all(dir.path() + "/later");
  store.SetValue(*key, "v", RegistryValue::Dword(8));
  EXPECT_EQ(told.size(), 2u);
}

// A full file system, as far as the writer can tell: a file size limit
// makes the write fail part way (EFBIG, where a full disk gives ENOSPC).
TEST(RegistryFileStore, SaveOnAFullFileSystemIsToldOnceAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/registry.reg";
  RegistryFileStore(path, 32).CreateKey(HKLM, "Big", kKeyAllAccess);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1 << 16, 1 << 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    RegistryFileStore store(path, 32);
    int told = 0;
    bool no_space = false;
    store.SetSaveFailureReporter([&](const std::string& line) {
      ++told;
      no_space = line.find("File too large") != std::string::npos;
    });
    const auto key = store.OpenKey(HKLM, "Big", kKeyAllAccess);
    for (int n = 0; n < 3; ++n) {
      store.SetValue(*key, "Blob", {kRegBinary, std::string((1 << 17) + n, 'b')});
    }
    ::_exit(told == 1 && no_space && store.save_error() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"registry.reg"});
  EXPECT_TRUE(RegistryFileStore(path, 32).OpenKey(HKLM, "Big", kKeyRead));
}

TEST(RegistryFileStore, TemporaryFilesOfAKilledSaveAreRemovedAtStart) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/registry.reg";
  RegistryFileStore(path, 32).CreateKey(HKLM, "Kept", kKeyAllAccess);
  // A writer that has ended, and one that still runs.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // Ends by itself too, should the test fail before it kills it.
  const pid_t running = ::fork();
  if (running == 0) {
    ::sleep(60);
    ::_exit(0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{running};
  const std::string stale = dir.Write("registry.reg.tmp" + std::to_string(ended) + "-12345", "x");
  const std::string own = dir.Write("registry.reg.tmp" + std::to_string(::getpid()) + "-7", "x");
  const std::string busy = dir.Write("registry.reg.tmp" + std::to_string(running) + "-9", "x");
  const std::string others[] = {dir.Write("registry.reg.tmpx-1", "x"),
                                dir.Write("other.reg.tmp" + std::to_string(ended) + "-1", "x"),
                                dir.Write("registry.reg.tmp" + std::to_string(ended), "x"),
                                dir.Write("registry.reg.tmp99999999999999999999-1", "x")};
  std::vector<std::string> removed = RemoveStaleTemporaryFiles(path);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {stale, own};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(std::filesystem::exists(busy));
  for (const auto& other : others) EXPECT_TRUE(std::filesystem::exists(other)) << other;
  EXPECT_TRUE(RegistryFileStore(path, 32).OpenKey(HKLM, "Kept", kKeyRead));
}

// Kills a process that saves without pause and checks that the file on disk still loads complete,
// whatever moment the kill hits.
TEST(RegistryFileStore, KilledWriterLeavesTheOldFileOrTheNewOneWhole) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/registry.reg";
  {
    RegistryFileStore store(path, 32);
    const auto key = store.CreateKey(HKLM, "Big", kKeyAllAccess);
    // 256 KiB of data makes each save long enough for a kill to land inside it, and its size later
    // shows whether the file is whole.
    store.SetValue(*key, "Blob", {kRegBinary, std::string(1 << 18, 'b')});
    store.SetValue(*key, "Marker", RegistryValue::String("old"));
  }
  // A few fixed moments, then random ones (seeded, so a failure repeats):
  // the writer dies before, during and after the rename of its save.
  std::vector<int> delays_us = {0, 500, 5000, 50000};
  std::mt19937 random(20261213);
  // Adds 16 delays of 0 to 30 ms to the four fixed ones, 20 rounds in all. The file is not reset
  // between rounds.
  for (int i = 0; i < 16; ++i) delays_us.push_back(std::uniform_int_distribution(0, 30000)(random));
  for (int delay_us : delays_us) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child opens its own store and loops until it is killed, so it never returns into the
      // test runner.
      RegistryFileStore store(path, 32);
      const auto key = store.OpenKey(HKLM, "Big", kKeyAllAccess);
      for (uint32_t n = 0;; ++n) {
        store.SetValue(*key, "Marker", RegistryValue::String("new " + std::to_string(n)));
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The child has been waited for by now, so nothing writes while this store reads.
    RegistryFileStore reread(path, 32);
    SCOPED_TRACE(delay_us);
    EXPECT_FALSE(reread.load_error()) << *reread.load_error();
    const auto marker = Query(reread, HKLM, "Big", "Marker");
    ASSERT_TRUE(marker);
    // Which marker survives depends on timing; both are right. The explicit length 4 keeps the NUL
    // that stored strings end with.
    EXPECT_TRUE(marker->data == std::string("old\0", 4) || marker->data.starts_with("new "));
    EXPECT_EQ(Query(reread, HKLM, "Big", "Blob")->data.size(), size_t{1} << 18);
  }
}

TEST(RegistryFileStore, KeyNestedTooDeepIsRefusedWholeAndTheFileLeftAsItIs) {
  // 200,000 levels in 400 KB once grew the start past 3.4 GB.
  for (size_t depth : {kMaxRegistryDepth + 1, size_t{200000}}) {
    SCOPED_TRACE(depth);
    testing::TempDir dir;
    const std::string content =
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n"
        "\"v\"=\"1\"\n" +
        DeepKeyLine(depth) + "\"w\"=\"2\"\n";
    const std::string path = dir.Write("registry.reg", content);
    RegistryFileStore store(path, 32);
    ASSERT_TRUE(store.load_error());
    EXPECT_EQ(*store.load_error(),
              path +
                  ": line 4: a key is nested more than 512 levels deep, the most the registry "
                  "allows; nothing was read, and the file is left unchanged until it is fixed");
    // Unlike a line that does not parse, a key too deep discards the good lines before it as well.
    EXPECT_FALSE(Query(store, HKLM, "A", "v"));
    store.SetValue(*store.CreateKey(HKLM, "A", kKeyAllAccess), "new", RegistryValue::Dword(1));
    EXPECT_TRUE(store.save_error());
    EXPECT_EQ(ReadWholeFile(path), content);
  }
}

TEST(RegistryFileStore, FileLargerThanTheLimitIsRefusedUnread) {
  testing::TempDir dir;
  const std::string path = dir.Write("registry.reg", "");
  // truncate extends the empty file to one byte over the limit without the test having to write 64
  // MiB.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxRegistryFileBytes + 1)), 0);
  RegistryFileStore store(path, 32);
  ASSERT_TRUE(store.load_error());
  EXPECT_NE(store.load_error()->find(path + ": the registry file is larger than 64 MiB"),
            std::string::npos)
      << *store.load_error();
  // This change would normally trigger a save; the unchanged size below shows that the refused
  // file was not replaced.
  store.CreateKey(HKLM, "A", kKeyAllAccess);
  EXPECT_EQ(std::filesystem::file_size(path), kMaxRegistryFileBytes + 1);
}

TEST(RegistryFileStore, ChangeThatWouldOutgrowTheLimitIsKeptInMemoryOnly) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/registry.reg";
  RegistryFileStore store(path, 32);
  const auto key = store.CreateKey(HKLM, "A", kKeyAllAccess);
  store.SetValue(*key, "small", RegistryValue::Dword(1));
  // The file as the last successful save left it, with "small" in it; the failed save must leave
  // exactly this.
  const std::optional<std::string> saved = ReadWholeFile(path);
  // Written as hexadecimal text, each byte takes six bytes of the file.
  const std::string big(kMaxRegistryFileBytes / 6 + 1, 'b');
  // Each byte becomes "62,", three characters of two bytes. With 64 MiB = 67,108,864, the division
  // gives 11,184,810, and one more byte makes 67,108,866, just over the limit before the rest of
  // the text is counted.
  store.SetValue(*key, "big", {kRegBinary, big});
  ASSERT_TRUE(store.save_error());
  EXPECT_NE(store.save_error()->find("64 MiB"), std::string::npos) << *store.save_error();
  EXPECT_EQ(Query(store, HKLM, "A", "big")->data, big);
  EXPECT_EQ(ReadWholeFile(path), saved);
}

// A save must end up in the file the link points to and keep its permissions.
TEST(RegistryFileStore, SaveKeepsTheFilesModeAndWritesThroughALink) {
  testing::TempDir dir;
  const std::string real = dir.Write("private/registry.reg", "REGEDIT4\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const std::string link = dir.path() + "/registry.reg";
  // The target is relative, so it resolves from the folder of the link, not from the working
  // directory.
  ASSERT_EQ(::symlink("private/registry.reg", link.c_str()), 0);
  {
    RegistryFileStore store(link, 32);
    store.SetValue(*store.CreateKey(HKLM, "A", kKeyAllAccess), "v", RegistryValue::Dword(9));
    EXPECT_FALSE(store.save_error());
  }
  std::error_code ec;
  // Renaming a new file over the link's own path would have turned the link into a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link, ec));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits. A newly created file would
  // get its mode from the creating call and the umask instead.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  RegistryFileStore reread(real, 32);
  EXPECT_EQ(Query(reread, HKLM, "A", "v"), RegistryValue::Dword(9));
}

// Without a setting the machine has 32 bits. A width other than 32 or 64 is an error, not a reason
// to use the default.
TEST(RegistrySettings, Bits) {
  Settings settings;
  EXPECT_EQ(MachineBits(settings), 32);
  settings.Set("machine", "bits", "64");
  EXPECT_EQ(MachineBits(settings), 64);
  settings.Set("machine", "bits", "48");
  EXPECT_THROW(MachineBits(settings), SettingsError);
}

}  // namespace
}  // namespace kx::platform
