// kxtool: the operator's and rule author's tool for this scanner.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "build_info.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "tools/tool_context.h"

namespace kx::tools {

// Existence alone decides: the installed path is returned only when `beside` is missing and the
// installed file is there. When neither exists the caller gets `beside`, so its error message
// names that path.
std::string InstalledFallback(std::string beside, const char* installed) {
  std::error_code ec;
  if (std::filesystem::exists(beside, ec) || !std::filesystem::exists(installed, ec)) return beside;
  return installed;
}

std::string ToolContext::SettingsPath() const {
  return config_path.empty() ? InstalledFallback(platform::ExecutableFolder() + "KXFSSvc.conf",
                                                 build_info::kInstalledSettingsFile)
                             : config_path;
}

const platform::Settings& ToolContext::settings() {
  // Loaded on the first call and kept, so commands that never ask for settings run without a
  // settings file.
  if (!settings_) settings_ = platform::Settings::LoadFile(SettingsPath());
  return *settings_;
}

}  // namespace kx::tools

int main(int argc, char** argv) {
  using kx::tools::ToolContext;
  CLI::App app{"Tools for the scanner service: keys, rule files, whitelists, LASSH, scans.",
               "kxtool"};
  ToolContext ctx;
  app.add_option("--config", ctx.config_path,
                 std::string("settings file (default: KXFSSvc.conf beside kxtool, else ") +
                     kx::build_info::kInstalledSettingsFile + ")");
  app.set_version_flag("--version", kx::build_info::VersionText("kxtool"));
  app.require_subcommand(1);
  kx::tools::AddKeysCommands(app, ctx);
  kx::tools::AddRdiCommands(app, ctx);
  kx::tools::AddRegistryCommands(app, ctx);
  kx::tools::AddLasshCommands(app, ctx);
  kx::tools::AddWhitelistCommands(app, ctx);
  kx::tools::AddRulesCommands(app, ctx);
  kx::tools::AddScanCommands(app, ctx);
  kx::tools::AddCheckCommands(app, ctx);
  try {
    // The callback of the chosen subcommand runs inside parse, so the handlers below also catch
    // what the commands throw.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    // Requests such as --help and --version arrive here with code 0. Real usage errors become 2,
    // which keeps 1 free for a command's negative answer in ctx.exit_code.
    return code == 0 ? 0 : 2;
  } catch (const kx::Error& e) {
    std::cerr << "kxtool: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kxtool: unexpected failure: " << e.what() << "\n";
    return 2;
  }
  return ctx.exit_code;
}
