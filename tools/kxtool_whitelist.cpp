// kxtool whitelist: commands of this group are added as the subsystem lands.
#include <CLI/CLI.hpp>

#include "tools/tool_context.h"

namespace kx::tools {

void AddWhitelistCommands(CLI::App& /*app*/, ToolContext& /*ctx*/) {}

}  // namespace kx::tools
