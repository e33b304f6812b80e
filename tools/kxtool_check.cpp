// kxtool check FILE PARAMS: a rule author's test of a parameter list
// against one file, through the check library exactly as the service calls
// it. Prints "match" (exit 0) or "no match" (exit 1).
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "build_info.h"
#include "platform/error.h"
#include "rules/AdvancedCheckLibrary.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

struct CheckOptions {
  std::string file;
  std::string params;
  std::string library;
  int scanner_id = 2;
  bool trace = false;
};

void RunCheck(const CheckOptions& options, ToolContext& ctx) {
  std::error_code ec;
  if (!std::filesystem::exists(options.file, ec)) {
    throw Error(options.file + ": no such file; give the host path of the file to test");
  }
  const std::string file = std::filesystem::absolute(options.file, ec).string();
  // The library reads the switch when it first runs.
  if (options.trace) ::setenv("KX_ADVCHECK_TRACE", "1", 1);
  const std::string path =
      options.library.empty()
          ? InstalledFallback(ExecutableFolder() + "advcheck.so", build_info::kInstalledCheckLibrary)
          : options.library;
  std::string error;
  const auto library = rules::LoadAdvancedCheckLibrary(path, &error);
  if (!library) {
    throw Error("cannot load the check library " + path + " (" + error +
                "); build it (cmake --build build --target advcheck) or name it with --library");
  }
  if (!library->HasAdvancedCheck() && !library->HasAdvancedCheckEx()) {
    throw Error(path + " exports neither AdvancedCheck nor AdvancedCheckEx; name a check "
                       "library with --library");
  }
  // The machine's versions (winver, iever, build) come from the settings,
  // as the service configures the library.
  const std::string settings = ctx.SettingsPath();
  if (std::filesystem::exists(settings, ec)) library->Configure(settings);

  const bool match =
      library->HasAdvancedCheckEx()
          ? library->AdvancedCheckEx(file, options.params, static_cast<uint8_t>(options.scanner_id))
          : library->AdvancedCheck(file, options.params);
  std::cout << (match ? "match" : "no match") << "\n";
  ctx.exit_code = match ? 0 : 1;
}

}  // namespace

void AddCheckCommands(CLI::App& app, ToolContext& ctx) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check",
      "Test a file against a rule's advanced parameters with the check library, as the service "
      "does. Prints \"match\" (exit 0) or \"no match\" (exit 1).");
  check->add_option("FILE", options->file, "host path of the file to test")->required();
  check->add_option("PARAMS", options->params,
                    "the parameter list, e.g. "
                    "\"filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548\"")
      ->required();
  check->add_option("--library", options->library,
                    std::string("the check library (default: advcheck.so beside kxtool, else ") +
                        build_info::kInstalledCheckLibrary + ")");
  check->add_option("--scanner-id", options->scanner_id,
                    "the scanner the list is checked for (default 2, this service)")
      ->check(CLI::Range(0, 255));
  check->add_flag("--trace", options->trace,
                  "print why each parameter failed or was skipped (standard error)");
  check->callback([options, &ctx] { RunCheck(*options, ctx); });
}

}  // namespace kx::tools
