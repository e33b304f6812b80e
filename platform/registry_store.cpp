/*
 * Holds a registry as one tree of keys per root and serves it through 8-bit names and data, while
 * the trees themselves keep UTF-16. Opening or creating a key applies the 32-bit view and yields a
 * RegistryKey with the physical path and the rights asked for; later calls walk that path again
 * under mutex_, so no key holds a pointer into the tree. Calls that change keys or values end in
 * OnChanged with mutex_ still held. RegistryFileStore fills the trees from a regedit text file
 * when it is built, and from then on answers OnChanged by exporting everything and replacing the
 * file.
 */
#include "platform/registry_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "platform/constants.h"
#include "platform/file_system.h"
#include "platform/regedit_text.h"

namespace kx::platform {

using regedit::FromUtf16Le;
using regedit::Narrow;
using regedit::ToUtf16Le;
using regedit::Widen;

namespace {

// The position in this table and the next is the numeric value of RegistryRoot: RegistryRootName
// indexes by it and ParseRegistryRoot casts the position back. The three orders must change
// together.
constexpr std::string_view kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                           "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                           "HKEY_CURRENT_CONFIG"};
constexpr std::string_view kRootShortNames[] = {"HKCR", "HKCU", "HKLM", "HKU", "HKCC"};

// Folds ASCII letters only; any other code unit stands for itself, so names that differ in the
// case of an accented letter are different names. SameName and FoldedHash must both fold through
// here, or equal names would land in different slots.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Fold(static_cast<uint8_t>(x)) == Fold(static_cast<uint8_t>(y));
         });
}

// A hash of names that SameName takes for the same.
uint64_t FoldedHash(std::u16string_view name) {
  // Works on whole 16-bit units. The last shift mixes high bits into the low ones, because
  // ChildSlot picks a slot from the low bits alone.
  uint64_t hash = 1469598103934665603u;  // FNV-1a
  for (char16_t c : name) hash = (hash ^ Fold(c)) * 1099511628211u;
  return hash ^ (hash >> 29);
}

struct NameHash {
  size_t operator()(std::u16string_view name) const { return FoldedHash(name); }
};
struct NameEqual {
  bool operator()(std::u16string_view a, std::u16string_view b) const { return SameName(a, b); }
};

// A key with more sub-keys or values than this finds them through an index;
// a smaller one by a plain search, which costs no memory.
constexpr size_t kIndexFrom = 8;

// Empty parts are dropped, so leading, trailing and doubled backslashes do not matter:
// "\Software\\Vendor\" gives Software and Vendor. An empty path gives no parts, which the callers
// take as the root itself.
std::vector<std::u16string> SplitPath(std::string_view path) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(Widen(path.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

bool IsStringType(uint32_t type) {
  return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

// The 8-bit registry calls convert string data between the stored UTF-16LE and
// 8 bits; other data passes unchanged.
std::string ToAnsiData(uint32_t type, const std::string& raw) {
  // Narrowing loses characters above 255, which read as "?". The stored data keeps them.
  return IsStringType(type) ? Narrow(FromUtf16Le(raw)) : raw;
}
// Widens every byte, terminators included: the two bytes of "A" and its NUL are stored as 41 00 00
// 00.
std::string FromAnsiData(uint32_t type, const std::string& data) {
  return IsStringType(type) ? ToUtf16Le(Widen(data)) : data;
}

}  // namespace

std::string_view RegistryRootName(RegistryRoot root) {
  return kRootNames[static_cast<size_t>(root)];
}

// Accepts the long or the short name in either ASCII case: "hklm" matches at position 2, which is
// cast to the root of that number.
std::optional<RegistryRoot> ParseRegistryRoot(std::string_view name) {
  for (size_t i = 0; i < std::size(kRootNames); ++i) {
    if (SameName(name, kRootNames[i]) || SameName(name, kRootShortNames[i])) {
      return static_cast<RegistryRoot>(i);
    }
  }
  return std::nullopt;
}

std::string RegistryTypeName(uint32_t type) {
  static constexpr std::string_view kNames[] = {"REG_NONE",
                                                "REG_SZ",
                                                "REG_EXPAND_SZ",
                                                "REG_BINARY",
                                                "REG_DWORD",
                                                "REG_DWORD_BIG_ENDIAN",
                                                "REG_LINK",
                                                "REG_MULTI_SZ",
                                                "REG_RESOURCE_LIST",
                                                "REG_FULL_RESOURCE_DESCRIPTOR",
                                                "REG_RESOURCE_REQUIREMENTS_LIST",
                                                "REG_QWORD"};
  // The table covers types 0 to 11; 12 becomes "REG_0xC". The longest such text, "REG_0xFFFFFFFF",
  // is 14 characters and fits the buffer.
  if (type < std::size(kNames)) return std::string(kNames[type]);
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "REG_0x%X", type);
  return buffer;
}

RegistryValue RegistryValue::String(std::string_view text, uint32_t type) {
  RegistryValue value;
  value.type = type;
  // The terminator is part of the data, as in a stored REG_SZ: "ab" gives three bytes. The text
  // stays 8-bit here; SetValue widens it when the type is a string type.
  value.data = std::string(text) + '\0';
  return value;
}

RegistryValue RegistryValue::Dword(uint32_t number) {
  RegistryValue value;
  value.type = kRegDword;
  // Lowest byte first whatever the host's byte order: 42 gives 2A 00 00 00.
  for (int i = 0; i < 4; ++i) value.data += static_cast<char>((number >> (8 * i)) & 0xFF);
  return value;
}

RegistryValue RegistryValue::MultiString(const std::vector<std::string>& items) {
  RegistryValue value;
  value.type = kRegMultiSz;
  // Each item gets its own NUL and one more closes the list: {"a", "b"} becomes five bytes, a NUL
  // b NUL NUL. An empty list is a single NUL.
  for (const auto& item : items) value.data += item + '\0';
  value.data += '\0';
  if (items.empty()) value.data = std::string(1, '\0');
  return value;
}

// ---------------------------------------------------------------------------

struct MemoryRegistryStore::Node {
  Node() = default;
  // Not copyable: a node owns its children, and its table holds raw pointers to them.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Takes the sub-tree apart level by level: nested destructors, one per
  // level, could overflow the stack of a deep registry.
  ~Node() {
    std::vector<std::unique_ptr<Node>> pending = std::move(children);
    while (!pending.empty()) {
      std::unique_ptr<Node> node = std::move(pending.back());
      pending.pop_back();
      for (auto& child : node->children) pending.push_back(std::move(child));
      // The moved-out pointers are null but still in the vector. Without this clear, the
      // destructor of `node` would take them as its own pending nodes and dereference null. With
      // it, that destructor finds nothing to do and the nesting stays one level deep.
      node->children.clear();
    }
  }

  std::u16string name;  // never changes once the node is a child
  // Rights an opening may ask for; the view bits are never checked.
  uint32_t granted = ~kKeyViewBits;
  std::vector<std::unique_ptr<Node>> children;  // in creation order
  std::vector<regedit::ValueDump> values;       // in creation order

  // Searches in order while there is no table, else probes it. An empty slot holds nullptr, so a
  // missing name gives nullptr on both ways.
  Node* Child(std::u16string_view child_name) const {
    if (child_slots_.empty()) {
      for (const auto& child : children) {
        if (SameName(child->name, child_name)) return child.get();
      }
      return nullptr;
    }
    return child_slots_[ChildSlot(child_name, FoldedHash(child_name))];
  }
  // The child of that name, added when missing: one look-up either way.
  Node* ChildOrAdd(std::u16string child_name) {
    if (child_slots_.empty()) {
      if (Node* child = Child(child_name)) return child;
      return AddChild(std::move(child_name));
    }
    const uint64_t hash = FoldedHash(child_name);
    // On a miss this is the slot where the new child belongs, so AddChild can fill it without
    // probing again.
    const size_t slot = ChildSlot(child_name, hash);
    if (child_slots_[slot] != nullptr) return child_slots_[slot];
    return AddChild(std::move(child_name), hash, slot);
  }
  // REQUIRES: no child of that name.
  Node* AddChild(std::u16string child_name) {
    const uint64_t hash = FoldedHash(child_name);
    // Without a table the slot is a placeholder that the private AddChild does not read.
    const size_t slot = child_slots_.empty() ? 0 : ChildSlot(child_name, hash);
    return AddChild(std::move(child_name), hash, slot);
  }
  void RemoveChild(std::u16string_view child_name) {
    // Destroys the child with its whole sub-tree. Until the table is rebuilt below, it still
    // points at the freed child, so nothing may look a child up in between.
    std::erase_if(children, [&](const auto& c) { return SameName(c->name, child_name); });
    // Rebuilt rather than patched: blanking one slot would cut a probe run short and hide children
    // stored behind it. Going from nine children to eight drops the table, and look-ups return to
    // the plain search.
    if (!child_slots_.empty()) IndexChildren();
  }

  // The pointer leads into `values` and holds only until the next AddValue or RemoveValue on this
  // node, which may move the elements.
  regedit::ValueDump* Value(std::u16string_view value_name) {
    if (!value_index_.empty()) {
      // The map's hash and equality do not declare themselves transparent, so find needs a
      // std::u16string and the name is copied.
      const auto it = value_index_.find(std::u16string(value_name));
      return it == value_index_.end() ? nullptr : &values[it->second];
    }
    for (auto& value : values) {
      if (SameName(value.name, value_name)) return &value;
    }
    return nullptr;
  }
  // REQUIRES: no value of that name.
  void AddValue(regedit::ValueDump value) {
    values.push_back(std::move(value));
    // An index in use gets just the new position. The ninth value is the first to build one, over
    // all values at once.
    if (!value_index_.empty()) {
      value_index_.emplace(values.back().name, values.size() - 1);
    } else if (values.size() > kIndexFrom) {
      IndexValues();
    }
  }
  void RemoveValue(std::u16string_view value_name) {
    const size_t before = values.size();
    std::erase_if(values, [&](const auto& v) { return SameName(v.name, value_name); });
    // When nothing was removed, the positions in the index still hold and it is kept.
    if (values.size() == before || value_index_.empty()) return;
    // Positions after the removed value moved down.
    value_index_.clear();
    if (values.size() > kIndexFrom) IndexValues();
  }

 private:
  // `slot` is where ChildSlot found no child of that name.
  Node* AddChild(std::u16string child_name, uint64_t hash, size_t slot) {
    children.push_back(std::make_unique<Node>());
    Node* child = children.back().get();
    child->name = std::move(child_name);
    child->hash_ = hash;
    // Keeps the table at most half full, counting the new child, which is already in `children`. A
    // table of 64 slots takes 32 children; the 33rd fails this test and IndexChildren builds a
    // larger one, placing the new child itself.
    if (!child_slots_.empty() && 2 * children.size() <= child_slots_.size()) {
      child_slots_[slot] = child;
    } else if (children.size() > kIndexFrom) {
      IndexChildren();
    }
    return child;
  }

  // Open addressing with linear probing over a power-of-two table at most
  // half full: the slot holding the child of that name, else the empty
  // slot where it belongs. REQUIRES: the table is in use.
  size_t ChildSlot(std::u16string_view child_name, uint64_t hash) const {
    const size_t mask = child_slots_.size() - 1;
    // The loop ends only at a match or an empty slot, so it relies on the table never being full.
    // The mask wraps the probe from the last slot to the first. Comparing the stored hashes first
    // spares most name comparisons.
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const Node* child = child_slots_[slot];
      if (child == nullptr || (child->hash_ == hash && SameName(child->name, child_name))) {
        return slot;
      }
    }
  }
  // Builds the table from `children`; none when there are few.
  void IndexChildren() {
    child_slots_.clear();
    if (children.size() <= kIndexFrom) return;
    // Doubles until there are at least four slots per child, so that many additions fit before the
    // next rebuild: nine children need 36, which gives 64 slots.
    size_t size = 16;
    while (size < 4 * children.size()) size *= 2;
    child_slots_.assign(size, nullptr);
    const size_t mask = size - 1;
    for (const auto& child : children) {
      // The names are known to differ, so the first empty slot will do and the stored hash spares
      // reading the name again.
      size_t slot = child->hash_ & mask;
      while (child_slots_[slot] != nullptr) slot = (slot + 1) & mask;
      child_slots_[slot] = child.get();
    }
  }

  void IndexValues() {
    value_index_.reserve(values.size() * 2);
    // Needs an empty index: emplace does not overwrite, so positions left from before a removal
    // would stay wrong. RemoveValue clears it first for that reason.
    for (size_t i = 0; i < values.size(); ++i) value_index_.emplace(values[i].name, i);
  }

  uint64_t hash_ = 0;  // FoldedHash(name), for the parent's table
  // The children by name (see ChildSlot); empty while there are few.
  std::vector<Node*> child_slots_;
  // Either empty or the position of every value, by name.
  std::unordered_map<std::u16string, size_t, NameHash, NameEqual> value_index_;
};

MemoryRegistryStore::MemoryRegistryStore(int bits) : bits_(bits) {
  if (bits != 32 && bits != 64) {
    throw SettingsError("a registry is for a 32-bit or a 64-bit machine, not " +
                        std::to_string(bits) + " bits");
  }
  // Each root exists from here on and is never removed, so the look-ups use roots without a null
  // check.
  for (auto& root : roots_) root = std::make_unique<Node>();
}

// Defined here because destroying the roots needs the complete type of Node, which only this file
// has.
MemoryRegistryStore::~MemoryRegistryStore() = default;

std::unique_ptr<MemoryRegistryStore> MemoryRegistryStore::FromText(std::string_view text,
                                                                   int bits) {
  auto store = std::make_unique<MemoryRegistryStore>(bits);
  // Stricter than the file store: a single line that does not parse makes this throw, and the
  // partly filled store is discarded.
  if (auto problem = store->ApplyText(text)) throw RegistryError("registry text: " + *problem);
  return store;
}

// REQUIRES: mutex_ held, and for as long as the returned node is used. The path is taken as it
// stands, without the 32-bit redirection: a RegistryKey's path has been through ViewPath already.
// An empty path gives the root, a missing part nullptr.
MemoryRegistryStore::Node* MemoryRegistryStore::FindLocked(RegistryRoot root,
                                                           std::string_view physical_path) const {
  Node* node = roots_[static_cast<size_t>(root)].get();
  for (const auto& part : SplitPath(physical_path)) {
    node = node->Child(part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::vector<std::u16string> MemoryRegistryStore::ViewPath(RegistryRoot root, std::string_view path,
                                                          uint32_t access) const {
  std::vector<std::u16string> parts = SplitPath(path);
  // The 32-bit view of a 64-bit machine keeps its own copy of
  // HKLM\Software below Software\Wow6432Node.
  const bool view32 = (access & kKeyWow64_64Key) == 0;
  // On a 64-bit machine, Software\Vendor below HKLM becomes Software\Wow6432Node\Vendor unless the
  // access asks for the 64-bit view; naming no view means the 32-bit one. A path that already
  // names Wow6432Node is left alone, so a path is not redirected twice.
  if (bits_ == 64 && view32 && root == RegistryRoot::kLocalMachine && !parts.empty() &&
      SameName(parts[0], u"Software") &&
      !(parts.size() >= 2 && SameName(parts[1], u"Wow6432Node"))) {
    parts.insert(parts.begin() + 1, u"Wow6432Node");
  }
  return parts;
}

MemoryRegistryStore::Node* MemoryRegistryStore::Walk(RegistryRoot root,
                                                     const std::vector<std::u16string>& parts,
                                                     size_t* found,
                                                     std::u16string* canonical) const {
  // Goes down as far as the keys exist. *found tells how many parts matched, and the returned node
  // is the deepest of them, where CreateKey carries on. `canonical`, which must come in empty,
  // collects the names as stored, so a path typed in another case yields the stored spelling.
  Node* node = roots_[static_cast<size_t>(root)].get();
  for (*found = 0; *found < parts.size(); ++*found) {
    Node* child = node->Child(parts[*found]);
    if (child == nullptr) break;
    node = child;
    if (!canonical->empty()) *canonical += u'\\';
    *canonical += child->name;
  }
  return node;
}

std::optional<RegistryKey> MemoryRegistryStore::OpenKey(RegistryRoot root, std::string_view path,
                                                        uint32_t access) const {
  // Both view flags at once is an invalid request on Windows too.
  if ((access & kKeyViewBits) == kKeyViewBits) return std::nullopt;
  const std::vector<std::u16string> parts = ViewPath(root, path, access);
  std::shared_lock lock(mutex_);
  size_t found = 0;
  std::u16string canonical;
  const Node* node = Walk(root, parts, &found, &canonical);
  // Any right asked for that this key does not grant refuses the opening. Only the key itself is
  // checked, not its parents, and a caller cannot tell a refusal from a missing key.
  if (found < parts.size() || (access & ~kKeyViewBits & ~node->granted) != 0) return std::nullopt;
  return RegistryKey{root, Narrow(canonical), access};
}

std::optional<RegistryKey> MemoryRegistryStore::CreateKey(RegistryRoot root, std::string_view path,
                                                          uint32_t access) {
  if ((access & kKeyViewBits) == kKeyViewBits) return std::nullopt;
  const std::vector<std::u16string> parts = ViewPath(root, path, access);
  // Exclusive from the start, even though the key may turn out to exist: between a look-up under a
  // shared lock and the creation, another thread could add the same key.
  std::unique_lock lock(mutex_);
  size_t found = 0;
  std::u16string canonical;
  Node* node = Walk(root, parts, &found, &canonical);
  if (found == parts.size()) {
    if ((access & ~kKeyViewBits & ~node->granted) != 0) return std::nullopt;
    return RegistryKey{root, Narrow(canonical), access};
  }
  // The right to create is asked of the deepest existing key. The keys made below it start with
  // all rights granted, so `access` needs no check against them.
  if ((node->granted & kKeyCreateSubKey) == 0) return std::nullopt;
  // As on Windows: no key deeper than the registry's limit, so the file
  // never holds a key its next reading would refuse.
  if (parts.size() > kMaxRegistryDepth) return std::nullopt;
  for (; found < parts.size(); ++found) {
    // Walk stopped because this part was missing, and a key just made has no children, so
    // AddChild's condition of a new name holds at every step.
    node = node->AddChild(parts[found]);
    if (!canonical.empty()) canonical += u'\\';
    canonical += node->name;
  }
  // Once for the whole chain of new keys. mutex_ is held here, so an override of OnChanged must
  // use ExportLocked; ExportText would lock mutex_ again on the same thread.
  OnChanged();
  return RegistryKey{root, Narrow(canonical), access};
}

std::optional<RegistryValue> MemoryRegistryStore::QueryValue(const RegistryKey& key,
                                                             std::string_view name) const {
  // Rights are those the key was opened with. A later LimitAccess does not touch keys already
  // open.
  if ((key.access & kKeyQueryValue) == 0) return std::nullopt;
  std::shared_lock lock(mutex_);
  Node* node = FindLocked(key.root, key.path);
  if (node == nullptr) return std::nullopt;
  const regedit::ValueDump* value = node->Value(Widen(name));
  if (value == nullptr) return std::nullopt;
  return RegistryValue{value->type, ToAnsiData(value->type, value->data)};
}

void MemoryRegistryStore::SetValue(const RegistryKey& key, std::string_view name,
                                   const RegistryValue& value) {
  const std::string where = "value '" + std::string(name) + "' of " +
                            std::string(RegistryRootName(key.root)) + "\\" + key.path;
  if ((key.access & kKeySetValue) == 0) {
    throw RegistryError("cannot write " + where + ": the key was opened without write access");
  }
  std::unique_lock lock(mutex_);
  Node* node = FindLocked(key.root, key.path);
  if (node == nullptr) throw RegistryError("cannot write " + where + ": the key no longer exists");
  const std::string raw = FromAnsiData(value.type, value.data);
  if (regedit::ValueDump* existing = node->Value(Widen(name))) {
    // Writing what is already there is no change, so a file store does not save for it. The
    // comparison comes after the conversion, as the stored data is UTF-16.
    if (existing->type == value.type && existing->data == raw) return;
    existing->type = value.type;
    existing->data = raw;
  } else {
    node->AddValue({Widen(name), value.type, raw});
  }
  OnChanged();
}

std::vector<std::string> MemoryRegistryStore::SubKeyNames(const RegistryKey& key) const {
  std::vector<std::string> names;
  // No right, a key deleted since it was opened and a key without sub-keys all give the same empty
  // list.
  if ((key.access & kKeyEnumerateSubKeys) == 0) return names;
  std::shared_lock lock(mutex_);
  if (Node* node = FindLocked(key.root, key.path)) {
    for (const auto& child : node->children) names.push_back(Narrow(child->name));
  }
  return names;
}

std::vector<std::string> MemoryRegistryStore::ValueNames(const RegistryKey& key) const {
  std::vector<std::string> names;
  if ((key.access & kKeyQueryValue) == 0) return names;
  std::shared_lock lock(mutex_);
  if (Node* node = FindLocked(key.root, key.path)) {
    for (const auto& value : node->values) names.push_back(Narrow(value.name));
  }
  return names;
}

void MemoryRegistryStore::LimitAccess(RegistryRoot root, std::string_view path, uint32_t granted) {
  std::unique_lock lock(mutex_);
  Node* node = roots_[static_cast<size_t>(root)].get();
  // The path is physical: on a 64-bit machine, the 32-bit view of Software must be named with its
  // Wow6432Node. Missing keys are created without OnChanged, so they reach a file only with the
  // next change that is saved.
  for (auto& part : SplitPath(path)) node = node->ChildOrAdd(std::move(part));
  node->granted = granted & ~kKeyViewBits;
}

std::optional<std::string> MemoryRegistryStore::ApplyText(std::string_view text) {
  return Apply(text).problem;
}

MemoryRegistryStore::Applied MemoryRegistryStore::Apply(std::string_view text) {
  regedit::ParseResult parsed;
  {
    // One lock spans the whole text, so other threads see the registry before it or after it,
    // never half applied, and a file store saves once rather than per record.
    std::unique_lock lock(mutex_);
    bool changed = false;
    Node* key = nullptr;  // the key the value records that follow belong to
    parsed = regedit::Parse(text, [&](regedit::Record& record) {
      changed = true;
      switch (record.kind) {
        case regedit::Record::Kind::kKey: {
          key = roots_[static_cast<size_t>(record.root)].get();
          for (auto& part : record.path) key = key->ChildOrAdd(std::move(part));
          break;
        }
        case regedit::Record::Kind::kDeleteKey: {
          // Values that follow a deleted key belong to no key and are passed over below. The old
          // pointer must go in any case, as it may lead into the sub-tree about to be destroyed.
          key = nullptr;
          // A root cannot be deleted; a missing key is nothing to delete.
          if (record.path.empty()) break;
          Node* parent = roots_[static_cast<size_t>(record.root)].get();
          // Stops one part short, at the parent: for A\B\C it follows A and B, and C is then
          // removed from B. With a single part the parent is the root.
          for (size_t i = 0; parent != nullptr && i + 1 < record.path.size(); ++i) {
            parent = parent->Child(record.path[i]);
          }
          if (parent == nullptr) break;
          parent->RemoveChild(record.path.back());
          break;
        }
        case regedit::Record::Kind::kValue:
          if (key == nullptr) break;
          if (regedit::ValueDump* existing = key->Value(record.name)) {
            existing->type = record.type;
            existing->data = std::move(record.data);
          } else {
            key->AddValue({std::move(record.name), record.type, std::move(record.data)});
          }
          break;
        case regedit::Record::Kind::kDeleteValue:
          if (key == nullptr) break;
          key->RemoveValue(record.name);
          break;
      }
    });
    if (changed) OnChanged();
  }
  // The flag separates a text refused whole, of which nothing was applied, from one whose other
  // lines were applied.
  if (parsed.refused) return {parsed.refused, true};
  if (parsed.bad_lines == 0) return {};
  std::string problem =
      "line " + std::to_string(parsed.first_bad_line) + ": " + parsed.first_problem;
  if (parsed.bad_lines > 1) {
    problem += " (" + std::to_string(parsed.bad_lines - 1) + " more lines skipped)";
  }
  return {std::move(problem), false};
}

std::string MemoryRegistryStore::ExportText() const {
  std::shared_lock lock(mutex_);
  // No export reaches this bound, so the result is there to dereference.
  return *ExportLocked(UINT64_MAX);
}

std::optional<std::string> MemoryRegistryStore::ExportLocked(uint64_t max_bytes) const {
  // Counted first: an export over the bound is found without building it,
  // and one within is built in a buffer of its exact size.
  regedit::ExportWriter counter(max_bytes, regedit::ExportWriter::Mode::kCount);
  // REQUIRES: mutex_ held by the caller across both passes; the size counted is only right for the
  // second if the tree stays the same between them.
  ExportTo(counter);
  if (counter.overflowed()) return std::nullopt;
  regedit::ExportWriter writer(max_bytes, regedit::ExportWriter::Mode::kWrite,
                               static_cast<size_t>(counter.size()));
  ExportTo(writer);
  return writer.Take();
}

void MemoryRegistryStore::ExportTo(regedit::ExportWriter& writer) const {
  // Depth first, parents before children, without recursion: every key is
  // written, empty ones too, so that they survive a save; a root only when
  // it holds values of its own. `name` holds the full name of the key
  // written last; each level remembers how long its own name is.
  struct Level {
    const Node* node;
    size_t next_child;
    size_t name_length;
  };
  std::vector<Level> levels;
  std::u16string name;
  for (size_t i = 0; i < std::size(roots_) && !writer.overflowed(); ++i) {
    const Node& root = *roots_[i];
    name = Widen(RegistryRootName(static_cast<RegistryRoot>(i)));
    if (!root.values.empty()) writer.Key(name, root.values);
    levels.push_back({&root, 0, name.size()});
    while (!levels.empty() && !writer.overflowed()) {
      // This reference dies when push_back below makes `levels` grow, so whatever is needed from
      // it is read before that.
      Level& level = levels.back();
      if (level.next_child == level.node->children.size()) {
        levels.pop_back();
        continue;
      }
      const Node& child = *level.node->children[level.next_child++];
      // Cuts the name back to this level's key before adding the child. After
      // HKEY_LOCAL_MACHINE\A\B, the root's level has length 18, so its next child C gives
      // HKEY_LOCAL_MACHINE\C.
      name.resize(level.name_length);
      name += u'\\';
      name += child.name;
      writer.Key(name, child.values);
      levels.push_back({&child, 0, name.size()});
    }
    levels.clear();
  }
}

// ---------------------------------------------------------------------------

namespace {

std::string MiB(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

RegistryFileStore::RegistryFileStore(std::string native_path, int bits)
    : MemoryRegistryStore(bits), path_(std::move(native_path)) {
  // Only a file that does not exist counts as a new registry. Any other failure of stat goes on to
  // the read below, which reports it.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    loaded_ = true;  // a new registry: the first change creates the file
    return;
  }
  const std::optional<std::string> content = ReadWholeFile(path_, kMaxRegistryFileBytes);
  if (!content && errno == EFBIG) {
    load_error_ = path_ + ": the registry file is larger than " + MiB(kMaxRegistryFileBytes) +
                  ", the most the service reads; nothing was read, and the file is left "
                  "unchanged until it is made smaller";
  } else if (!content) {
    load_error_ =
        path_ + ": cannot read the registry file: " + ErrnoText(errno) +
        "; fix its permissions (the service runs without its values meanwhile, and leaves "
        "the file as it is)";
  } else if (const Applied applied = Apply(*content); applied.refused) {
    load_error_ = path_ + ": " + *applied.problem +
                  "; nothing was read, and the file is left unchanged until it is fixed";
  } else if (applied.problem) {
    // The values read are served, but the load error keeps OnChanged from saving: an export holds
    // only what was parsed, and would wipe the skipped lines from the file.
    load_error_ = path_ + ": " + *applied.problem +
                  "; the rest was read, and the file is left unchanged until it is fixed";
  }
  // Set last, so that the OnChanged raised by Apply above returns at once and loading does not
  // write the file back.
  loaded_ = true;
}

RegistryFileStore::~RegistryFileStore() = default;

std::optional<std::string> RegistryFileStore::save_error() const {
  std::lock_guard lock(save_mutex_);
  return save_error_;
}

void RegistryFileStore::SetSaveFailureReporter(std::function<void(const std::string&)> report) {
  std::lock_guard lock(save_mutex_);
  // The reporter is called from OnChanged with save_mutex_ and mutex_ both held, so it must not
  // call back into this store: save_error() as well as any key access would lock again on the same
  // thread.
  report_save_failure_ = std::move(report);
}

void RegistryFileStore::OnChanged() {
  if (!loaded_) return;
  // Always taken after mutex_, which the caller of OnChanged holds; taking them the other way
  // round elsewhere could deadlock. Readers of the registry wait until the save below is done.
  std::lock_guard lock(save_mutex_);
  if (load_error_) {
    // Said once at start, by whoever read load_error().
    save_error_ = "changes are kept in memory only: " + *load_error_;
    return;
  }
  // Each save fails the same way until its cause is fixed: that is told
  // once, not with every change.
  constexpr int kTooLarge = -1;
  const auto failed = [&](std::string why, int kind) {
    save_error_ = std::move(why);
    // The kind is an error number, or -1 for a registry grown too large. insert succeeds only for
    // a kind not yet in the set: a full disk met three times and then a permission error give two
    // reports, while save_error_ follows every failure.
    if (reported_failures_.insert(kind).second && report_save_failure_) {
      report_save_failure_(*save_error_);
    }
  };
  const std::optional<std::string> text = ExportLocked(kMaxRegistryFileBytes);
  if (!text) {
    return failed(path_ + ": the registry would grow past " + MiB(kMaxRegistryFileBytes) +
                      ", the most the service reads back; the change is kept in memory only",
                  kTooLarge);
  }
  try {
    WriteFileAtomic(path_, *text);
    save_error_.reset();
    // After a save that worked, the same kind of failure counts as new and is reported again.
    reported_failures_.clear();
  } catch (const FileError& e) {
    failed(std::string(e.what()) +
               "; the registry's changes are kept in memory until a save succeeds (free space "
               "on its file system or fix its permissions)",
           e.error_number());
  }
}

int MachineBits(const Settings& settings) {
  const std::string bits = settings.GetString("machine", "bits", "32");
  // Compares the exact text, so nothing but these two spellings passes, and the result is always
  // one the store's constructor accepts.
  if (bits != "32" && bits != "64") {
    throw SettingsError(settings.source() + ": [machine] bits must be 32 or 64, not \"" + bits +
                        "\"");
  }
  return bits == "64" ? 64 : 32;
}

}  // namespace kx::platform
