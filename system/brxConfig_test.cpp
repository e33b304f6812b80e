/*
 * Exercises the configuration manager on in-memory registry stores: the key text it builds, where
 * its counters land, and the lifetime of the process-wide instance.
 */
#include "system/brxConfig.h"

#include <gtest/gtest.h>

#include "system/brxRegistry.h"
#include "system/constants.h"

namespace kx::system {
namespace {

using platform::MemoryRegistryStore;
using platform::RegistryRoot;

TEST(TBRXConfigManager, ProductKeyAndName) {
  MemoryRegistryStore store(32);
  TBRXConfigManager manager(store, "KXFSSvc");
  EXPECT_EQ(manager.GetProductRegistryKey(), "\\Software\\Brannoch Limited\\KXFSSvc\\");
  manager.SetProductName(kProductName);
  EXPECT_EQ(manager.GetProductRegistryKey(),
            "\\Software\\Brannoch Limited\\Vornak - Quellmark 2\\");
  manager.SetProductName("VORNAK - QUELLMARK 2");  // letter case counts
  EXPECT_EQ(manager.ProductName(), "VORNAK - QUELLMARK 2");
}

TEST(TBRXConfigManager, WritesCountersInTheThirtyTwoBitView) {
  MemoryRegistryStore store(64);
  TBRXConfigManager manager(store, "KXFSSvc");
  manager.SetProductName(kProductName);
  manager.WriteProductInteger("Welcome", "FileDBCount", true, 1234);
  manager.WriteProductInteger("Welcome", "PosOSCount", false, 5);
  // nullopt would also come back for a missing key or value, so the direct query below is what
  // proves that the counter was written.
  EXPECT_EQ(
      ReadRegistryText(store, RegistryRoot::kLocalMachine,
                       "SOFTWARE\\Wow6432Node\\Brannoch Limited\\Vornak - Quellmark 2\\Welcome",
                       "FileDBCount", 64),
      std::nullopt);  // a DWORD, not a text
  // The key is opened in the 64-bit view with Wow6432Node spelled out, so it is found only if the
  // manager wrote through the 32-bit view.
  const auto machine =
      store.OpenKey(RegistryRoot::kLocalMachine,
                    "SOFTWARE\\Wow6432Node\\Brannoch Limited\\Vornak - Quellmark 2\\Welcome",
                    platform::kKeyRead | platform::kKeyWow64_64Key);
  ASSERT_TRUE(machine);
  EXPECT_EQ(store.QueryValue(*machine, "FileDBCount"), platform::RegistryValue::Dword(1234));
  // The path for the current user has no Wow6432Node part: Software is not redirected there.
  const auto user = store.OpenKey(RegistryRoot::kCurrentUser,
                                  "Software\\Brannoch Limited\\Vornak - Quellmark 2\\Welcome",
                                  platform::kKeyRead);
  ASSERT_TRUE(user);
  EXPECT_EQ(store.QueryValue(*user, "PosOSCount"), platform::RegistryValue::Dword(5));

  // A key that cannot be created is not reported.
  store.LimitAccess(RegistryRoot::kCurrentUser, "Software\\Brannoch Limited", platform::kKeyRead);
  // With read access only, OpenKeyForWriting returns false and WriteRegistryInteger stops before
  // it writes a value.
  EXPECT_NO_THROW(manager.WriteProductInteger("Welcome", "PosOSCount", false, 6));
}

// The instance is global to the process, so the first check needs every earlier test to have
// finalised its own. This test frees the instance before the local store it refers to goes away.
TEST(ConfigManager, LivesFromInitialisationToFinalisation) {
  MemoryRegistryStore store(32);
  EXPECT_THROW(ConfigManager(), Error);
  InitializeConfigManager(store, "KXFSSvc");
  // The refused call leaves the first instance in place, and the lines below go on using it.
  EXPECT_THROW(InitializeConfigManager(store, "again"), Error);
  ConfigManager().SetProductName(kProductName);
  EXPECT_EQ(ConfigManager().CompanyName(), "Brannoch Limited");
  EXPECT_EQ(ConfigManager().ProductName(), "Vornak - Quellmark 2");
  FinalizeConfigManager();
  EXPECT_THROW(ConfigManager(), Error);
}

}  // namespace
}  // namespace kx::system
