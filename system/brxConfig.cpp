/*
 * Builds the product's registry key from the company and product names and passes integer writes
 * on to WriteRegistryInteger. The key is put together anew at each call, so a changed product name
 * applies from the next write on. A file-local pointer owns the process-wide instance between
 * InitializeConfigManager and FinalizeConfigManager.
 */
#include "system/brxConfig.h"

#include <memory>

#include "platform/error.h"
#include "system/brxRegistry.h"
#include "system/constants.h"

namespace kx::system {
namespace {

// Written only by the start-up and shut-down sequence, read afterwards.
std::unique_ptr<TBRXConfigManager> g_config_manager;

}  // namespace

TBRXConfigManager::TBRXConfigManager(platform::RegistryStore& registry,
                                     std::string application_title)
    : registry_(registry),
      product_name_(std::move(application_title)),
      company_name_(kCompanyName) {}

TBRXConfigManager::~TBRXConfigManager() = default;

std::string TBRXConfigManager::GetProductRegistryKey() const {
  return "\\Software\\" + company_name_ + "\\" + product_name_ + "\\";
}

void TBRXConfigManager::SetProductName(std::string_view name) {
  if (name != product_name_) product_name_ = std::string(name);
}

// The key starts with a backslash, which makes TMyRegistry resolve it from the root. The returned
// success flag is dropped.
void TBRXConfigManager::WriteProductInteger(std::string_view sub_key, std::string_view value_name,
                                            bool machine_wide, int32_t value) {
  WriteRegistryInteger(
      registry_,
      machine_wide ? platform::RegistryRoot::kLocalMachine : platform::RegistryRoot::kCurrentUser,
      GetProductRegistryKey() + std::string(sub_key), value_name, 32, value);
}

void InitializeConfigManager(platform::RegistryStore& registry, std::string application_title) {
  // Replacing a live instance would leave references obtained from ConfigManager() dangling, so a
  // second call throws instead.
  if (g_config_manager) throw Error("the configuration manager is already initialised");
  g_config_manager = std::make_unique<TBRXConfigManager>(registry, std::move(application_title));
}

void FinalizeConfigManager() { g_config_manager.reset(); }

TBRXConfigManager& ConfigManager() {
  if (!g_config_manager) throw Error("the configuration manager is used before start-up");
  return *g_config_manager;
}

}  // namespace kx::system
