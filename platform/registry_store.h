// A Windows-style registry for a host that has none.
//
// The service reads folder values, the machine identity and a few settings of
// other programs from the registry, and writes counters and its event source
// below it. On this host the registry is one file in the text format of
// regedit's exports (see RegistryFileStore), or an in-memory tree in tests.
//
// Model, as on Windows: five roots; keys below them addressed by paths whose
// parts are separated by "\"; key and value names compare without regard to
// ASCII letter case and keep the case they were created with; a value has a
// type and data. Data travels in the form the 8-bit ("ANSI") registry calls
// deliver it: string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as 8-bit
// texts with their NUL terminators, every other type as raw bytes. Inside, the
// store keeps strings as UTF-16LE, as Windows does: a character above 255
// reads as "?", and data the service never writes is kept exactly.
//
// Views: a store has the machine's bitness. On a 64-bit machine a key opened
// in the 32-bit view below HKEY_LOCAL_MACHINE\Software is found below
// Software\Wow6432Node\ (paths already below Wow6432Node stay as they are);
// the 64-bit view and a 32-bit machine see the keys as written. The view of an
// opening comes from its access mask: KEY_WOW64_64KEY selects the 64-bit
// view, anything else the 32-bit one (the service is a 32-bit program).
//
// Access: every key grants all rights unless limited (LimitAccess); opening
// fails when the mask asks for a right the key does not grant.
//
// Threads: every store may be used from any thread; an internal
// reader/writer lock guards the tree.
#ifndef KX_PLATFORM_REGISTRY_STORE_H_
#define KX_PLATFORM_REGISTRY_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/settings.h"

namespace kx::platform {

namespace regedit {
class ExportWriter;
}

// The registry's own failures (a value of the wrong type, a write refused).
class RegistryError : public Error {
 public:
  using Error::Error;
};

enum class RegistryRoot : uint8_t {
  kClassesRoot,
  kCurrentUser,
  kLocalMachine,
  kUsers,
  kCurrentConfig,
};

// "HKEY_LOCAL_MACHINE" and so on.
std::string_view RegistryRootName(RegistryRoot root);
// A root by its full name or its short form (HKLM, HKCU, HKCR, HKU, HKCC),
// without regard to case.
std::optional<RegistryRoot> ParseRegistryRoot(std::string_view name);

// Value types, numbered as in the registry's own file format ("hex(7):").
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// "REG_SZ" and so on; "REG_0x1F" for a type without a name.
std::string RegistryTypeName(uint32_t type);

// Access rights of a key opening.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;
inline constexpr uint32_t kKeyViewBits = kKeyWow64_64Key | kKeyWow64_32Key;

struct RegistryValue {
  uint32_t type = kRegNone;
  std::string data;  // 8-bit form, see the file comment

  // A REG_SZ value holding `text` (the terminating NUL is added).
  static RegistryValue String(std::string_view text, uint32_t type = kRegSz);
  // A REG_DWORD value, little-endian as on Windows.
  static RegistryValue Dword(uint32_t value);
  // REG_MULTI_SZ from its items.
  static RegistryValue MultiString(const std::vector<std::string>& items);

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// An opened key: where it is in the store (after the view's redirection) and
// the rights it was opened with. A plain value; the key's content is looked
// up again at every use.
struct RegistryKey {
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::string path;  // below the root, parts joined by "\", no leading "\"
  uint32_t access = 0;
};

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // 32 or 64: the bitness of the machine the store stands for.
  virtual int bits() const = 0;

  // Opens an existing key. `path` is below the root; "\" separates, empty
  // parts (a leading or trailing "\") are ignored, "" is the root itself.
  // nullopt when the key is missing or does not grant every right `access`
  // asks for.
  virtual std::optional<RegistryKey> OpenKey(RegistryRoot root, std::string_view path,
                                             uint32_t access) const = 0;
  // Opens the key, creating it and its missing parents first; creating needs
  // KEY_CREATE_SUB_KEY on the nearest existing parent. nullopt when refused.
  virtual std::optional<RegistryKey> CreateKey(RegistryRoot root, std::string_view path,
                                               uint32_t access) = 0;

  // A value of the key ("" is the key's default value); nullopt when the key
  // or the value is missing or the key was opened without KEY_QUERY_VALUE.
  virtual std::optional<RegistryValue> QueryValue(const RegistryKey& key,
                                                  std::string_view name) const = 0;
  // Creates or replaces a value. Throws RegistryError when the key is gone
  // or was opened without KEY_SET_VALUE.
  virtual void SetValue(const RegistryKey& key, std::string_view name,
                        const RegistryValue& value) = 0;

  // Names of the sub-keys and of the values, in the order they were created;
  // empty when the key is gone. Sub-keys need KEY_ENUMERATE_SUB_KEYS, values
  // KEY_QUERY_VALUE.
  virtual std::vector<std::string> SubKeyNames(const RegistryKey& key) const = 0;
  virtual std::vector<std::string> ValueNames(const RegistryKey& key) const = 0;
};

// The registry in memory. Tests build it from regedit text (FromText) or
// through the interface; LimitAccess makes a key refuse rights.
class MemoryRegistryStore : public RegistryStore {
 public:
  // REQUIRES: bits is 32 or 64 (else throws SettingsError).
  explicit MemoryRegistryStore(int bits);
  ~MemoryRegistryStore() override;
  MemoryRegistryStore(const MemoryRegistryStore&) = delete;
  MemoryRegistryStore& operator=(const MemoryRegistryStore&) = delete;

  // A store holding what `text` (a regedit export, UTF-16LE with its
  // byte-order mark or 8 bits) describes. Throws RegistryError naming the
  // first line that does not parse, or why the text was refused.
  static std::unique_ptr<MemoryRegistryStore> FromText(std::string_view text, int bits);

  int bits() const override { return bits_; }
  std::optional<RegistryKey> OpenKey(RegistryRoot root, std::string_view path,
                                     uint32_t access) const override;
  std::optional<RegistryKey> CreateKey(RegistryRoot root, std::string_view path,
                                       uint32_t access) override;
  std::optional<RegistryValue> QueryValue(const RegistryKey& key,
                                          std::string_view name) const override;
  void SetValue(const RegistryKey& key, std::string_view name, const RegistryValue& value) override;
  std::vector<std::string> SubKeyNames(const RegistryKey& key) const override;
  std::vector<std::string> ValueNames(const RegistryKey& key) const override;

  // The key at `path` (as stored: no view redirection), created when
  // missing, grants only `granted` from now on.
  void LimitAccess(RegistryRoot root, std::string_view path, uint32_t granted);

  // Applies a regedit export: keys and values are added or replaced, "[-key]"
  // and "name"=- entries delete. Lines that do not parse are skipped; the
  // result describes the first of them ("line 12: ...") or is nullopt. A
  // text with a key deeper than kMaxRegistryDepth (platform/constants.h) is
  // refused whole: nothing of it is applied, and the result says why.
  std::optional<std::string> ApplyText(std::string_view text);

  // The whole store as regedit writes an export: UTF-16LE with a byte-order
  // mark, CR LF line ends, "Windows Registry Editor Version 5.00".
  std::string ExportText() const;

 protected:
  // Runs after every change (not after a write of what was already there)
  // while the writer lock is held. The file store saves from here.
  virtual void OnChanged() {}
  // ExportText for OnChanged; nullopt when it would be longer than
  // `max_bytes`, which is then the most it holds. REQUIRES: the lock is held.
  std::optional<std::string> ExportLocked(uint64_t max_bytes) const;

  struct Applied {
    std::optional<std::string> problem;  // as ApplyText's result
    bool refused = false;                // nothing was applied
  };
  // ApplyText, telling a refused text from one with lines skipped.
  Applied Apply(std::string_view text);

 private:
  struct Node;
  // Writes every key in order until the writer overflows. REQUIRES: the
  // lock is held.
  void ExportTo(regedit::ExportWriter& writer) const;
  // The parts of `path` as stored, after the view's redirection.
  std::vector<std::u16string> ViewPath(RegistryRoot root, std::string_view path,
                                       uint32_t access) const;
  // Follows `parts` as far as they exist: the last key reached, how many
  // parts were found and their stored names. REQUIRES: the lock is held.
  Node* Walk(RegistryRoot root, const std::vector<std::u16string>& parts, size_t* found,
             std::u16string* canonical) const;
  Node* FindLocked(RegistryRoot root, std::string_view physical_path) const;

  const int bits_;
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Node> roots_[5];  // guarded by mutex_
};

// The registry kept in one regedit export file.
//
// The file is read once, at construction: UTF-16LE with a byte-order mark (as
// regedit writes it) or 8-bit, with CR LF or LF line ends. Every change is then
// saved at once with WriteFileAtomic (temporary file, flush, rename), so a
// crash leaves the old file or the new one; a link is written through and the
// file keeps its mode and owner. A missing file is an empty registry that the
// first change creates. A file that cannot be read or does not parse is never
// written: the store keeps what it could read and every change in memory
// only, and load_error() says why. A file larger than kMaxRegistryFileBytes
// or with a key deeper than kMaxRegistryDepth (platform/constants.h) is not
// read at all; a change that would make the file larger than that is kept in
// memory only (save_error() says so). Memory grows with the file, never with
// the depth of its keys times their number; nothing recurses per level.
class RegistryFileStore final : public MemoryRegistryStore {
 public:
  RegistryFileStore(std::string native_path, int bits);
  ~RegistryFileStore() override;

  const std::string& path() const { return path_; }
  // "<path>: line 12: ..." when the file could not be read whole, else
  // nullopt.
  const std::optional<std::string>& load_error() const { return load_error_; }
  // Why the last change could not be saved (the change itself stays in
  // memory and the next successful save writes it); nullopt after a
  // successful save.
  std::optional<std::string> save_error() const;
  // Receives save_error() once for each kind of failed save (the errno
  // value behind it, or the size limit), and once more for a kind that
  // comes back after a save succeeded. Called with the store's lock held,
  // from the thread that made the change: it must not use the store.
  void SetSaveFailureReporter(std::function<void(const std::string&)> report);

 protected:
  void OnChanged() override;

 private:
  const std::string path_;
  bool loaded_ = false;                    // changes before this are the file's own
  std::optional<std::string> load_error_;  // fixed after construction
  mutable std::mutex save_mutex_;
  // Guarded by save_mutex_:
  std::optional<std::string> save_error_;
  std::function<void(const std::string&)> report_save_failure_;
  std::set<int> reported_failures_;  // kinds told since the last good save
};

// [machine] bits: 32 (the default) or 64. Throws SettingsError.
int MachineBits(const Settings& settings);

}  // namespace kx::platform

#endif  // KX_PLATFORM_REGISTRY_STORE_H_
