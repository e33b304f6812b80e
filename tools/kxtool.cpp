// kxtool: the operator's and rule author's tool for this scanner.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include "build_info.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "tools/tool_context.h"

namespace kx::tools {

// The installed path wins only when it exists and the one beside the program does not. With
// neither present the result is `beside`, so a later failure names that path. The error_code
// overloads keep an unreadable folder from throwing here.
std::string InstalledFallback(std::string beside, const char* installed) {
  std::error_code ec;
  if (std::filesystem::exists(beside, ec) || !std::filesystem::exists(installed, ec)) return beside;
  return installed;
}

// A path given with --config is returned unchecked, so a misspelt one is never quietly replaced by
// a default. The file name is appended without a separator, so ExecutableFolder() has to end in
// one.
std::string ToolContext::SettingsPath() const {
  return config_path.empty() ? InstalledFallback(platform::ExecutableFolder() + "KXFSSvc.conf",
                                                 build_info::kInstalledSettingsFile)
                             : config_path;
}

// Loads on first use and keeps the result, so commands that never ask for settings do not need the
// file. Call it only after parsing has filled config_path; a later change of the path has no
// effect.
const platform::Settings& ToolContext::settings() {
  if (!settings_) settings_ = platform::Settings::LoadFile(SettingsPath());
  return *settings_;
}

namespace {

// The commands chosen on the command line, outermost (the application)
// first.
std::vector<CLI::App*> ChosenCommands(CLI::App& app) {
  std::vector<CLI::App*> chain{&app};
  for (;;) {
    // Without a filter, CLI11 returns the subcommands met while parsing, not all those declared.
    const std::vector<CLI::App*> chosen = chain.back()->get_subcommands();
    if (chosen.empty()) return chain;
    chain.push_back(chosen.front());
  }
}

// "kxtool scan asscan".
std::string CommandName(const std::vector<CLI::App*>& chain) {
  std::string name;
  for (const CLI::App* command : chain) name += (name.empty() ? "" : " ") + command->get_name();
  return name;
}

// The filter that accepts everything is what makes CLI11 list the declared subcommands. An empty
// result means the command has none, which UnknownWordLine relies on.
std::string CommandsOf(CLI::App& command) {
  std::string list;
  for (const CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) {
    list += (list.empty() ? "" : ", ") + sub->get_name();
  }
  return list;
}

// The options that count where `chain` ends: its last command's own and
// those of the commands it hands unknown options to.
std::string OptionsAt(const std::vector<CLI::App*>& chain) {
  std::vector<std::string> names;
  // Goes from the innermost command outwards and stops after the first one without fallthrough,
  // since its parents never see the unknown option. An option such as --help, present at several
  // levels, is listed once, at its innermost place.
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    for (const CLI::Option* option : (*at)->get_options()) {
      if (!option->nonpositional()) continue;
      const std::string name = option->get_name();
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (!(*at)->get_fallthrough()) break;
  }
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// The line for a word no command takes: what it is, where it was met and
// what would be valid there.
std::string UnknownWordLine(CLI::App& app) {
  // Asks recursively, because the leftover word may be held by a subcommand instead of the
  // application.
  const std::vector<std::string> extras = app.remaining(true);
  const std::vector<CLI::App*> chain = ChosenCommands(app);
  const std::string where = CommandName(chain);
  const std::string word = extras.empty() ? "" : extras.front();
  if (word.starts_with("-")) {
    return "unknown option " + word + " for " + where + "; its options: " + OptionsAt(chain);
  }
  // For "kxtool rdi cta" this gives "cat, pack" and the unknown command line; for "kxtool rdi cat
  // a b" the list is empty, so b is reported as an unexpected argument.
  const std::string commands = CommandsOf(*chain.back());
  if (!commands.empty())
    return "unknown command " + word + " for " + where + "; its commands: " + commands;
  return "unexpected argument " + word + " for " + where + "; see " + where + " --help";
}

// Commands that need one of theirs, told after parsing: CLI11 checks that
// before the words it did not know, and would then only say "A subcommand is
// required" of a misspelt one.
std::vector<CLI::App*> TakeOverRequiredCommands(CLI::App& command) {
  std::vector<CLI::App*> required;
  if (command.get_require_subcommand_min() > 0) {
    // Only the minimum drops to 0. The maximum stays, so after require_subcommand(1) a second
    // command at the same level is still not accepted.
    command.require_subcommand(0, command.get_require_subcommand_max());
    required.push_back(&command);
  }
  for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) {
    for (CLI::App* inner : TakeOverRequiredCommands(*sub)) required.push_back(inner);
  }
  return required;
}

}  // namespace

}  // namespace kx::tools

int main(int argc, char** argv) {
  using kx::tools::ToolContext;
  CLI::App app{"Tools for the scanner service: keys, rule files, whitelists, LASSH, scans.",
               "kxtool"};
  // The command callbacks hold references to this object and run inside app.parse, so it has to
  // live until parsing is over.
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
  kx::tools::AddOnAccessCommands(app, ctx);
  kx::tools::AddCheckCommands(app, ctx);
  // Has to follow every Add...Commands call, as it walks the commands registered so far.
  const std::vector<CLI::App*> need_command = kx::tools::TakeOverRequiredCommands(app);
  try {
    app.parse(argc, argv);
    const std::vector<CLI::App*> chain = kx::tools::ChosenCommands(app);
    // "kxtool rdi" alone ends its chain at rdi, which is in the list, so the user is told to
    // choose cat or pack and the exit code is 2.
    if (std::find(need_command.begin(), need_command.end(), chain.back()) != need_command.end()) {
      std::cerr << kx::tools::CommandName(chain)
                << ": give a command: " << kx::tools::CommandsOf(*chain.back()) << " ("
                << kx::tools::CommandName(chain) << " --help says more)\n";
      return 2;
    }
  } catch (const CLI::ExtrasError&) {
    // ExtrasError derives from ParseError, so its handler must stay ahead of the general one, or
    // CLI11's own message would be printed.
    std::cerr << "kxtool: " << kx::tools::UnknownWordLine(app) << "\n";
    return 2;
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too; exit() prints their text and returns
    // 0. Its other codes become 2, which keeps 1 free for a command's negative answer, such as "no
    // match".
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const kx::Error& e) {
    // Errors thrown by a command's callback arrive here, since app.parse runs the callbacks.
    std::cerr << "kxtool: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kxtool: unexpected failure: " << e.what() << "\n";
    return 2;
  }
  return ctx.exit_code;
}
