// What every kxtool command shares: the settings file and the exit code.
#ifndef KX_TOOLS_TOOL_CONTEXT_H_
#define KX_TOOLS_TOOL_CONTEXT_H_

#include <optional>
#include <string>

#include "platform/settings.h"

namespace CLI {
class App;
}

namespace kx::tools {

class ToolContext {
 public:
  // --config, or empty for the default file.
  std::string config_path;
  // Set by a command that answers with something other than 0 (scan
  // results, for example). Errors are thrown instead.
  int exit_code = 0;

  // The settings, read on first use: --config FILE, else KXFSSvc.conf beside
  // the kxtool executable, else the installed service's settings file.
  // Throws SettingsError.
  const platform::Settings& settings();
  // The file settings() reads.
  std::string SettingsPath() const;

 private:
  std::optional<platform::Settings> settings_;
};

// `beside` (a file beside kxtool) when it exists or `installed` does not,
// else `installed`: an installed kxtool finds the installed service's files.
std::string InstalledFallback(std::string beside, const char* installed);

// Each group of commands registers itself on the application.
void AddKeysCommands(CLI::App& app, ToolContext& ctx);
void AddRdiCommands(CLI::App& app, ToolContext& ctx);
void AddRegistryCommands(CLI::App& app, ToolContext& ctx);
void AddLasshCommands(CLI::App& app, ToolContext& ctx);
void AddWhitelistCommands(CLI::App& app, ToolContext& ctx);
void AddRulesCommands(CLI::App& app, ToolContext& ctx);
// `rules catalogue`, under the `rules` command.
void AddRulesCatalogueCommand(CLI::App& rules, ToolContext& ctx);
void AddScanCommands(CLI::App& app, ToolContext& ctx);
void AddCheckCommands(CLI::App& app, ToolContext& ctx);
// `onaccess status`, a client of the running service as `scan` is.
void AddOnAccessCommands(CLI::App& app, ToolContext& ctx);

}  // namespace kx::tools

#endif  // KX_TOOLS_TOOL_CONTEXT_H_
