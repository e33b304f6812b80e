// The product configuration manager: names the product's registry key and
// writes counters below it.
//
// The key is "\Software\" + company + "\" + product + "\" (a backslash at
// both ends). The file checker records its rule and whitelist counts there
// after every load; other components of the product read them.
//
// One process-wide instance, ConfigManager(), lives from
// InitializeConfigManager to FinalizeConfigManager in the start-up sequence.
// The product name is set during start-up only (single-threaded); afterwards
// the object is only read, and WriteProductInteger, which keeps no state of
// its own, may be called from any thread. Tests build their own instances.
#ifndef KX_SYSTEM_BRXCONFIG_H_
#define KX_SYSTEM_BRXCONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace kx::system {

class TBRXConfigManager {
 public:
  // ProductName starts as the application's title; CompanyName is
  // "Brannoch Limited". `registry` must outlive the manager.
  TBRXConfigManager(platform::RegistryStore& registry, std::string application_title);
  ~TBRXConfigManager();
  TBRXConfigManager(const TBRXConfigManager&) = delete;
  TBRXConfigManager& operator=(const TBRXConfigManager&) = delete;

  const std::string& ProductName() const { return product_name_; }
  const std::string& CompanyName() const { return company_name_; }

  // "\Software\<CompanyName>\<ProductName>\".
  std::string GetProductRegistryKey() const;
  // Replaces the name when it differs (letter case counts).
  void SetProductName(std::string_view name);
  // A REG_DWORD below GetProductRegistryKey() + sub_key in the 32-bit view,
  // under HKEY_LOCAL_MACHINE when machine_wide, else HKEY_CURRENT_USER; the
  // key is created when missing. A key that cannot be opened or created is
  // not reported: callers do not depend on the write.
  void WriteProductInteger(std::string_view sub_key, std::string_view value_name, bool machine_wide,
                           int32_t value);

 private:
  platform::RegistryStore& registry_;
  std::string product_name_;
  const std::string company_name_;
};

// Creates the process-wide instance. REQUIRES: none exists yet (else throws
// kx::Error).
void InitializeConfigManager(platform::RegistryStore& registry, std::string application_title);
// Frees it; nothing happens when there is none.
void FinalizeConfigManager();
// The process-wide instance. Throws kx::Error before InitializeConfigManager.
TBRXConfigManager& ConfigManager();

}  // namespace kx::system

#endif  // KX_SYSTEM_BRXCONFIG_H_
