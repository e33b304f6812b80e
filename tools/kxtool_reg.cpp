// kxtool reg query and kxtool paths: the registry and the path variables as
// the service sees them, read from the settings file and the registry file it
// names. Neither command writes anything.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "digests/hex.h"
#include "paths/brxFilesPathsSolve.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/machine_profile.h"
#include "platform/registry_store.h"
#include "service/service_settings.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

using platform::RegistryFileStore;
using platform::RegistryValue;

// Takes the registry file's path from the service's own settings reader and the bitness from the
// same settings. Problems with the file are only warned about on standard error, so callers get a
// store whether or not the file exists, and standard output holds nothing but results.
std::unique_ptr<RegistryFileStore> OpenRegistry(ToolContext& ctx) {
  const platform::Settings& settings = ctx.settings();
  const std::string path =
      service::ServiceSettings::Read(settings, platform::ExecutableFolder()).registry_file;
  auto store = std::make_unique<RegistryFileStore>(path, platform::MachineBits(settings));
  // The error_code overload keeps a failed lookup from throwing; such a path is reported like a
  // missing one.
  if (std::error_code ec; !std::filesystem::exists(path, ec)) {
    std::cerr << "kxtool: warning: no registry file " << path << " (set [service] registry in "
              << ctx.SettingsPath() << " to a regedit export); reading an empty registry\n";
  }
  if (store->load_error()) std::cerr << "kxtool: warning: " << *store->load_error() << "\n";
  return store;
}

// Value data as "reg query" shows it.
std::string ShowData(const RegistryValue& value) {
  const std::string& data = value.data;
  char buffer[32];
  switch (value.type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
      // Text ends at the first NUL. Without one, find gives npos and substr keeps the whole data.
      return data.substr(0, data.find('\0'));
    case platform::kRegMultiSz: {
      std::string text;
      size_t start = 0;
      // Each entry ends at a NUL, and an empty entry (end == start) ends the list. For "a", NUL,
      // "b", NUL, NUL the ends are 1 and 3, then start and end are both 4 and the loop stops.
      for (size_t end; (end = data.find('\0', start)) != std::string::npos && end > start;
           start = end + 1) {
        // The separator is shown as two visible characters, a backslash and a zero, not as a NUL
        // byte.
        if (!text.empty()) text += "\\0";
        text += data.substr(start, end - start);
      }
      return text;
    }
    case platform::kRegDword:
      // Data of another length is no valid number; it leaves the switch and is shown as hex bytes,
      // as are types without a case.
      if (data.size() == 4) {
        uint32_t number = 0;
        // The data is little-endian, so the highest byte goes in first: bytes 01 02 00 00 give
        // 0x201. The cast stops bytes from 0x80 up from being sign-extended where char is signed.
        for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<uint8_t>(data[i]);
        std::snprintf(buffer, sizeof buffer, "0x%x", number);
        return buffer;
      }
      break;
    case platform::kRegQword:
      if (data.size() == 8) {
        unsigned long long number = 0;
        for (int i = 7; i >= 0; --i) number = (number << 8) | static_cast<uint8_t>(data[i]);
        std::snprintf(buffer, sizeof buffer, "0x%llx", number);
        return buffer;
      }
      break;
  }
  return digests::BytesToHexUpper(data);
}

void PrintValue(std::string_view name, const RegistryValue& value) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    "
            << platform::RegistryTypeName(value.type) << "    " << ShowData(value) << "\n";
}

void Query(ToolContext& ctx, const std::string& key_text, const std::optional<std::string>& value,
           int view) {
  const size_t slash = key_text.find('\\');
  const std::string root_name = key_text.substr(0, slash);
  const auto root = platform::ParseRegistryRoot(root_name);
  if (!root) {
    throw Error("unknown root key \"" + root_name +
                "\": begin the key with HKLM, HKCU, HKCR, HKU or HKCC");
  }
  // The npos test matters: npos + 1 wraps to 0, so a bare "HKLM" would otherwise become its own
  // path instead of the root with an empty path.
  const std::string path = slash == std::string::npos ? "" : key_text.substr(slash + 1);
  auto store = OpenRegistry(ctx);
  const uint32_t view_bit = view == 64 ? platform::kKeyWow64_64Key : 0;
  // As the service opens keys: full read rights, else query rights only.
  auto key = store->OpenKey(*root, path, platform::kKeyRead | view_bit);
  if (!key) key = store->OpenKey(*root, path, platform::kKeyQueryValue | view_bit);
  const std::string shown =
      std::string(platform::RegistryRootName(*root)) + (path.empty() ? "" : "\\" + path);
  if (!key) {
    throw Error("key " + shown + " not found in " + store->path() + " (" + std::to_string(view) +
                "-bit view): check the key, or try --view " + (view == 64 ? "32" : "64"));
  }
  // Built from the key the store returned, whereas the error texts use the root and path as asked
  // for.
  const std::string header = std::string(platform::RegistryRootName(key->root)) +
                             (key->path.empty() ? "" : "\\" + key->path) + "\n";
  // An engaged optional asks for one value, even when its string is empty; only nullopt lists the
  // whole key.
  if (value) {
    const auto found = store->QueryValue(*key, *value);
    // Checked before the header is printed, so a failed lookup leaves standard output empty.
    if (!found) throw Error("value \"" + *value + "\" not found in key " + shown);
    std::cout << header;
    PrintValue(*value, *found);
    return;
  }
  std::cout << header;
  for (const std::string& name : store->ValueNames(*key)) {
    // The dereference relies on every name just listed being found again in the same unchanged
    // key.
    PrintValue(name, *store->QueryValue(*key, name));
  }
  // Sub-keys are printed with their full path; the second backslash is added only below the root,
  // so the root's own sub-keys don't get two.
  const std::string prefix = std::string(platform::RegistryRootName(key->root)) + "\\" +
                             (key->path.empty() ? "" : key->path + "\\");
  for (const std::string& sub_key : store->SubKeyNames(*key)) {
    std::cout << prefix << sub_key << "\n";
  }
}

std::string Shown(const std::string& value) { return value.empty() ? "(empty)" : value; }

// The store comes first, because both the machine profile and the path tables are built from it.
void ShowPaths(ToolContext& ctx) {
  auto store = OpenRegistry(ctx);
  const auto profile = platform::MachineProfile::Load(ctx.settings(), *store);
  const paths::PathVariableTables tables(*store, profile);
  for (const auto& [name, members] : tables.values()) {
    // No single value and an empty single value are different results: the first prints "(no
    // single value)", the second "= (empty)".
    const auto single = tables.SingleValue(name);
    std::cout << name << (single ? " = " + Shown(*single) : " (no single value)") << "\n";
    for (const std::string& member : members) std::cout << "    " << Shown(member) << "\n";
  }
}

}  // namespace

void AddRegistryCommands(CLI::App& app, ToolContext& ctx) {
  auto* reg = app.add_subcommand("reg", "the registry file the service reads");
  reg->require_subcommand(1);
  auto* query = reg->add_subcommand(
      "query", "show a key's values and sub-keys, or one value (\"\" for the default value)");
  // CLI11 writes the parsed text through references to these objects after this function has
  // returned. The callback's shared_ptr copies keep them alive until then; ctx is held by
  // reference and must outlive the parse.
  auto key = std::make_shared<std::string>();
  auto value = std::make_shared<std::optional<std::string>>();
  auto view = std::make_shared<int>(32);
  query->add_option("KEY", *key, "the key, such as HKLM\\SOFTWARE\\Microsoft")->required();
  query->add_option("VALUE", *value, "one value of the key");
  // Query treats anything but 64 as the 32-bit view, so the check here is what rejects other
  // numbers.
  query->add_option("--view", *view, "registry view: 32 (as the service reads) or 64")
      ->check(CLI::IsMember({32, 64}));
  query->callback([&ctx, key, value, view] { Query(ctx, *key, *value, *view); });

  app.add_subcommand("paths", "show every path variable with its single value and its value set")
      ->callback([&ctx] { ShowPaths(ctx); });
}

}  // namespace kx::tools
