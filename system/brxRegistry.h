// Registry access in the 32-bit and 64-bit views, and the event source.
//
// TMyRegistry is a registry access object over a platform::RegistryStore: a
// root key, an open current key with its path, an access mask (all access
// after creation) and a view (32 after creation). It is not shared: each
// caller makes its own, on any thread; the store it uses must outlive it.
//
// The free functions each make their own TMyRegistry, so they may be called
// from any thread. Reads never throw for what the registry holds (a missing
// key or value, another type): they answer nullopt or false.
#ifndef KX_SYSTEM_BRXREGISTRY_H_
#define KX_SYSTEM_BRXREGISTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace kx::system {

class TMyRegistry {
 public:
  explicit TMyRegistry(platform::RegistryStore& store);
  virtual ~TMyRegistry();
  TMyRegistry(const TMyRegistry&) = delete;
  TMyRegistry& operator=(const TMyRegistry&) = delete;

  // 32: the 64-bit flag leaves the access mask. 64: the 32-bit flag leaves
  // it and the 64-bit flag joins it. Any other value throws kx::Error
  // "Windows Registry only supported with 32 or 64 bits!".
  virtual void SetView(int view);
  uint8_t view() const { return view_; }

  platform::RegistryRoot root_key() const { return root_; }
  // Closes the current key.
  void SetRootKey(platform::RegistryRoot root);
  uint32_t access() const { return access_; }
  void SetAccess(uint32_t access) { access_ = access; }

  // Key paths: "\A\B" is below the root key; "A\B" below the current key
  // when one is open, else below the root key.
  //
  // Opens for reading with KEY_READ, else with query, enumerate and read
  // control, else with query only (the view's flags added each time); the
  // key becomes the current key. false, and nothing changed, when all three
  // are refused.
  bool OpenKeyForReading(std::string_view path);
  // Opens with the access mask (adjusted to the view), creating the key when
  // missing and `create` is set.
  bool OpenKeyForWriting(std::string_view path, bool create);
  // Whether the key opens with query, enumerate and read control rights.
  bool KeyExistsInView(std::string_view path) const;
  void CloseKey();

  bool has_current_key() const { return current_.has_value(); }
  // The current key's path as opened, "" when none is open.
  const std::string& current_path() const { return current_path_; }

  // About a value of the current key: nullopt or -1 when it is missing (or
  // no key is open).
  std::optional<uint32_t> GetDataType(std::string_view name) const;
  int64_t GetDataSize(std::string_view name) const;

  // A REG_SZ or REG_EXPAND_SZ value as stored, up to its first NUL (nothing
  // expanded); "" when missing. Throws platform::RegistryError
  // "Invalid data type for '<name>'" for another type.
  std::string ReadStringValue(std::string_view name) const;
  // A REG_MULTI_SZ value with every item followed by CR LF; "" when missing
  // or empty. Throws platform::RegistryError for another type.
  std::string ReadMultiStringValue(std::string_view name) const;

  // Write to the current key; throw platform::RegistryError when no key is
  // open or the write is refused.
  void WriteString(std::string_view name, std::string_view text);
  void WriteInteger(std::string_view name, int32_t value);

 private:
  // `path` below the root key, and whether it was taken below the current key.
  std::string FullPath(std::string_view path, bool* below_current) const;
  uint32_t ViewBits() const;
  void Opened(const platform::RegistryKey& key, std::string_view path, bool below_current);

  platform::RegistryStore& store_;
  platform::RegistryRoot root_ = platform::RegistryRoot::kCurrentUser;
  uint32_t access_ = platform::kKeyAllAccess;
  uint8_t view_ = 32;
  std::optional<platform::RegistryKey> current_;
  std::string current_path_;
};

// The text of a REG_SZ, REG_EXPAND_SZ (unexpanded) or REG_MULTI_SZ (items
// each followed by CR LF) value; "" names the key's default value. nullopt
// when the key cannot be opened, the value is missing or of another type.
// REQUIRES: view is 32 or 64.
std::optional<std::string> ReadRegistryText(platform::RegistryStore& store,
                                            platform::RegistryRoot root, std::string_view key_path,
                                            std::string_view value_name, int view);

// Writes a REG_DWORD, creating the key when missing. false when the key
// cannot be opened or created; a refused write throws platform::RegistryError.
// REQUIRES: view is 32 or 64.
bool WriteRegistryInteger(platform::RegistryStore& store, platform::RegistryRoot root,
                          std::string_view key_path, std::string_view value_name, int view,
                          int32_t value);

// Selector 1 asks in the 64-bit view; 0 and every other value in the 32-bit
// view. Never throws.
bool RegistryKeyExists(platform::RegistryStore& store, platform::RegistryRoot root,
                       std::string_view key_path, int view_selector);

// Writes an event source to the key <log>\<source> below
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog: EventMessageFile and TypesSupported, and, when
// category_count is not 0, CategoryMessageFile and CategoryCount. false when
// the key cannot be opened or created.
bool RegisterEventLogSource(platform::RegistryStore& store, std::string_view log_name,
                            std::string_view source_name, std::string_view message_file,
                            int32_t category_count, int32_t supported_types);

// The start-up registration of the service's own source ("BRX VudeRozazur"
// in the Application log, see constants.h). Its result is not needed.
bool RegisterServiceEventSource(platform::RegistryStore& store);

}  // namespace kx::system

#endif  // KX_SYSTEM_BRXREGISTRY_H_
