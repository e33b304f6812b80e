/*
 * Layers a current key, a root and a 32-bit or 64-bit view over a RegistryStore. A caller picks
 * the view and the root, opens a key, then reads or writes values in it; the view must be set
 * before the opening, since its flags go into the access mask used there. The free functions run
 * this sequence on a TMyRegistry of their own, so nothing carries over between calls except what
 * is in the store. A key that cannot be opened is a return value, while a value of the wrong type
 * is an exception.
 */
#include "system/brxRegistry.h"

#include "platform/error.h"
#include "system/constants.h"

namespace kx::system {

using platform::kKeyQueryValue;
using platform::kKeyRead;
using platform::kKeyViewBits;
using platform::kKeyWow64_32Key;
using platform::kKeyWow64_64Key;
using platform::RegistryError;
using platform::RegistryRoot;
using platform::RegistryValue;

namespace {

constexpr std::string_view kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

[[noreturn]] void InvalidDataType(std::string_view name) {
  std::string message(kInvalidDataTypeFormat);
  // The format must contain "%s": without it find returns npos and replace throws
  // std::out_of_range instead of the intended error.
  message.replace(message.find("%s"), 2, name);
  throw RegistryError(message);
}

}  // namespace

TMyRegistry::TMyRegistry(platform::RegistryStore& store) : store_(store) {}

TMyRegistry::~TMyRegistry() = default;

// Changes the view for later openings; a key already open stays as it is. A number other than 32
// or 64 throws before either field is touched.
void TMyRegistry::SetView(int view) {
  if (view == 32) {
    view_ = 32;
    access_ &= ~kKeyWow64_64Key;
  } else if (view == 64) {
    view_ = 64;
    access_ = (access_ & ~kKeyWow64_32Key) | kKeyWow64_64Key;
  } else {
    throw Error(std::string(kBadViewMessage));
  }
}

void TMyRegistry::SetRootKey(RegistryRoot root) {
  // The open key belongs to the old root. Left open, it would have its path joined to relative
  // paths and looked up under the new root.
  CloseKey();
  root_ = root;
}

void TMyRegistry::CloseKey() {
  current_.reset();
  current_path_.clear();
}

// A leading backslash means "from the root" and is stripped; other paths continue from the open
// key, if there is one. With Software\A open, "B" gives Software\A\B and "\B" gives B. The flag
// tells Opened which case applied.
std::string TMyRegistry::FullPath(std::string_view path, bool* below_current) const {
  *below_current = false;
  if (!path.empty() && path.front() == '\\') return std::string(path.substr(1));
  if (current_) {
    *below_current = true;
    return current_->path + "\\" + std::string(path);
  }
  return std::string(path);
}

uint32_t TMyRegistry::ViewBits() const {
  // Only the view flags are taken from access_, so that the read paths can add their own narrower
  // rights.
  uint32_t bits = access_ & kKeyViewBits;
  if (view_ == 64) bits |= kKeyWow64_64Key;
  return bits;
}

// Called only once the store has granted the key, so a failed opening leaves the previous key
// current.
void TMyRegistry::Opened(const platform::RegistryKey& key, std::string_view path,
                         bool below_current) {
  // Relative to the current key's path as the caller wrote it; the store's
  // own path (after the view's redirection) stays in current_.
  current_path_ = below_current
                      ? current_path_ + "\\" + std::string(path)
                      : std::string(!path.empty() && path.front() == '\\' ? path.substr(1) : path);
  current_ = key;
}

bool TMyRegistry::OpenKeyForReading(std::string_view path) {
  bool below_current = false;
  const std::string full = FullPath(path, &below_current);
  const uint32_t view_bits = ViewBits();
  // A key that refuses one set of rights may still grant another, so the masks are tried in turn
  // and the first success wins.
  for (const uint32_t mask : {kKeyRead, kReducedReadMask, kKeyQueryValue}) {
    if (auto key = store_.OpenKey(root_, full, view_bits | mask)) {
      Opened(*key, path, below_current);
      return true;
    }
  }
  return false;
}

// Unlike reading, this makes a single attempt with the full access_ mask and does not fall back to
// fewer rights.
bool TMyRegistry::OpenKeyForWriting(std::string_view path, bool create) {
  SetView(view_);  // the mask follows the view
  bool below_current = false;
  const std::string full = FullPath(path, &below_current);
  auto key = create ? store_.CreateKey(root_, full, access_) : store_.OpenKey(root_, full, access_);
  if (!key) return false;
  Opened(*key, path, below_current);
  return true;
}

// Probes the store without changing the current key. A key that refuses the reduced read rights
// counts as absent.
bool TMyRegistry::KeyExistsInView(std::string_view path) const {
  bool below_current = false;
  const std::string full = FullPath(path, &below_current);
  return store_.OpenKey(root_, full, ViewBits() | kReducedReadMask).has_value();
}

std::optional<uint32_t> TMyRegistry::GetDataType(std::string_view name) const {
  if (!current_) return std::nullopt;
  const auto value = store_.QueryValue(*current_, name);
  if (!value) return std::nullopt;
  return value->type;
}

// -1 means no open key or no such value; 0 means that the value exists but holds no data.
int64_t TMyRegistry::GetDataSize(std::string_view name) const {
  if (!current_) return -1;
  const auto value = store_.QueryValue(*current_, name);
  return value ? static_cast<int64_t>(value->data.size()) : -1;
}

std::string TMyRegistry::ReadStringValue(std::string_view name) const {
  if (!current_) return {};
  const auto value = store_.QueryValue(*current_, name);
  if (!value) return {};
  if (value->type != platform::kRegSz && value->type != platform::kRegExpandSz) {
    InvalidDataType(name);
  }
  // Cuts at the first NUL, so a stored terminator is not returned. Without a NUL, find gives npos
  // and substr keeps the whole data.
  return value->data.substr(0, value->data.find('\0'));
}

std::string TMyRegistry::ReadMultiStringValue(std::string_view name) const {
  // Sizes -1 and 0 both leave here, before the key and the value are dereferenced below.
  if (GetDataSize(name) <= 0) return {};
  const auto value = store_.QueryValue(*current_, name);
  if (value->type != platform::kRegMultiSz) InvalidDataType(name);
  // Each NUL but the data's very last byte ends an item; the first NUL left
  // ends the text. So every item gets its CR LF, an empty item an empty
  // line, and the closing empty item nothing.
  std::string text;
  const std::string& data = value->data;
  // For the five bytes a, NUL, b, NUL, NUL, the NULs at 1 and 3 each add a CR LF and the one at 4
  // ends the loop, giving "a\r\nb\r\n".
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\0') {
      text += data[i];
    } else if (i + 1 < data.size()) {
      text += "\r\n";
    } else {
      break;
    }
  }
  return text;
}

void TMyRegistry::WriteString(std::string_view name, std::string_view text) {
  // Reads without an open key return an empty result, but a write throws, since its loss would
  // otherwise go unnoticed.
  if (!current_) throw RegistryError("cannot write '" + std::string(name) + "': no key is open");
  store_.SetValue(*current_, name, RegistryValue::String(text));
}

void TMyRegistry::WriteInteger(std::string_view name, int32_t value) {
  if (!current_) throw RegistryError("cannot write '" + std::string(name) + "': no key is open");
  // The cast keeps the bit pattern: -1 is stored as 0xFFFFFFFF.
  store_.SetValue(*current_, name, RegistryValue::Dword(static_cast<uint32_t>(value)));
}

std::optional<std::string> ReadRegistryText(platform::RegistryStore& store, RegistryRoot root,
                                            std::string_view key_path, std::string_view value_name,
                                            int view) {
  TMyRegistry registry(store);
  registry.SetView(view);
  registry.SetRootKey(root);
  if (!registry.OpenKeyForReading(key_path)) return std::nullopt;
  // Looking at the type first keeps the two readers from throwing on other types. A missing value
  // has no type, matches none of the comparisons and ends as nullopt.
  const auto type = registry.GetDataType(value_name);
  if (type == platform::kRegSz || type == platform::kRegExpandSz) {
    return registry.ReadStringValue(value_name);
  }
  if (type == platform::kRegMultiSz) return registry.ReadMultiStringValue(value_name);
  return std::nullopt;
}

bool WriteRegistryInteger(platform::RegistryStore& store, RegistryRoot root,
                          std::string_view key_path, std::string_view value_name, int view,
                          int32_t value) {
  TMyRegistry registry(store);
  registry.SetView(view);
  registry.SetRootKey(root);
  // Asks for creation, so a missing key is no failure; false means that the store refused the key
  // and nothing was written.
  if (!registry.OpenKeyForWriting(key_path, true)) return false;
  registry.WriteInteger(value_name, value);
  return true;
}

bool RegistryKeyExists(platform::RegistryStore& store, RegistryRoot root, std::string_view key_path,
                       int view_selector) {
  try {
    TMyRegistry registry(store);
    // The selector is not a bit count: 1 picks the 64-bit view, and any other number, 64 included,
    // picks the 32-bit one.
    registry.SetView(view_selector == 1 ? 64 : 32);
    registry.SetRootKey(root);
    return registry.KeyExistsInView(key_path);
  } catch (const Error&) {
    return false;
  }
}

// Writes the values of one event source below its log's key. SetView is not called here, so the
// view is the one a new TMyRegistry starts with.
bool RegisterEventLogSource(platform::RegistryStore& store, std::string_view log_name,
                            std::string_view source_name, std::string_view message_file,
                            int32_t category_count, int32_t supported_types) {
  TMyRegistry registry(store);
  registry.SetRootKey(RegistryRoot::kLocalMachine);
  const std::string key =
      std::string(kEventLogKey) + std::string(log_name) + "\\" + std::string(source_name) + "\\";
  if (!registry.OpenKeyForWriting(key, true)) return false;
  registry.WriteString("EventMessageFile", message_file);
  registry.WriteInteger("TypesSupported", supported_types);
  // With a count of zero the category values are not written, and ones already in the key are not
  // removed.
  if (category_count != 0) {
    registry.WriteString("CategoryMessageFile", message_file);
    registry.WriteInteger("CategoryCount", category_count);
  }
  return true;
}

bool RegisterServiceEventSource(platform::RegistryStore& store) {
  return RegisterEventLogSource(store, kEventLogName, kEventSourceName, kEventMessageFile,
                                kEventCategoryCount, kEventTypesSupported);
}

}  // namespace kx::system
