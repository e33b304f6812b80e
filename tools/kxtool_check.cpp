// kxtool check FILE PARAMS: a rule author's test of a parameter list
// against one file, decided exactly as the service decides a file rule: the
// size entries here, then the check library with what is left. Prints
// "match" (exit 0) or "no match" (exit 1).
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "build_info.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "rules/advanced_check_library.h"
#include "rules/advanced_params.h"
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

// The service's steps before it asks the library: size entries tested
// against the file's size and removed, then an empty list or one without a
// content parameter never matches. Leaves in `parameters` what the library
// is asked; false, with the reason under --trace, when it is not asked.
bool PassesServiceSteps(const CheckOptions& options, const std::string& file,
                        std::string& parameters) {
  const auto no_match = [&](const std::string& why) {
    if (options.trace) std::cerr << "check: " << why << "\n";
    return false;
  };
  // The size as the service's rules see it: the whole size, and 0 for a
  // folder.
  std::error_code ec;
  const uint64_t bytes =
      std::filesystem::is_directory(file, ec) ? 0 : std::filesystem::file_size(file, ec);
  const uint64_t size = ec ? 0 : bytes;
  switch (rules::QuestionForLibrary(options.params, static_cast<int64_t>(size), parameters)) {
    case rules::LibraryQuestion::kSizeDoesNotHold:
      return no_match("size entries do not hold for a file of " + std::to_string(size) + " bytes");
    case rules::LibraryQuestion::kEmptyList:
      return no_match("empty parameter list: the service never matches a rule without parameters");
    case rules::LibraryQuestion::kNoContentWord:
      return no_match(
          "no content parameter (md5, crc32, bininstream, textinstream, exportfunc, authx509) "
          "left after the size entries: the service never matches such a rule");
    case rules::LibraryQuestion::kAsked:
      break;
  }
  return true;
}

void RunCheck(const CheckOptions& options, ToolContext& ctx) {
  std::error_code ec;
  if (!std::filesystem::exists(options.file, ec)) {
    throw Error(options.file + ": no such file; give the host path of the file to test");
  }
  const std::string file = std::filesystem::absolute(options.file, ec).string();
  // The library reads the switch when it first runs.
  if (options.trace) ::setenv("KX_ADVCHECK_TRACE", "1", 1);
  const std::string path = options.library.empty()
                               ? InstalledFallback(platform::ExecutableFolder() + "advcheck.so",
                                                   build_info::kInstalledCheckLibrary)
                               : options.library;
  std::string error;
  const auto library = rules::LoadAdvancedCheckLibrary(path, &error);
  if (!library) {
    throw Error("cannot load the check library " + path + " (" + error +
                "); build it (cmake --build build --target advcheck) or name it with --library");
  }
  if (!library->HasAdvancedCheck() && !library->HasAdvancedCheckEx()) {
    throw Error(path +
                " exports neither AdvancedCheck nor AdvancedCheckEx; name a check "
                "library with --library");
  }
  // The machine's versions (winver, iever, build) come from the settings,
  // as the service configures the library.
  const std::string settings = ctx.SettingsPath();
  if (std::filesystem::exists(settings, ec)) library->Configure(settings);

  std::string parameters = options.params;
  const bool match = PassesServiceSteps(options, file, parameters) &&
                     rules::RunAdvancedCheck(
                         library.get(), static_cast<uint8_t>(options.scanner_id), file, parameters);
  std::cout << (match ? "match" : "no match") << "\n";
  ctx.exit_code = match ? 0 : 1;
}

}  // namespace

void AddCheckCommands(CLI::App& app, ToolContext& ctx) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check",
      "Test a file against a rule's advanced parameters as the service does: size entries "
      "against the file's size, then the check library with the rest (a list with no content "
      "parameter left never matches). Prints \"match\" (exit 0) or \"no match\" (exit 1).");
  check->add_option("FILE", options->file, "host path of the file to test")->required();
  check
      ->add_option("PARAMS", options->params,
                   "the parameter list, e.g. "
                   "\"filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548\"")
      ->required();
  check->add_option("--library", options->library,
                    std::string("the check library (default: advcheck.so beside kxtool, else ") +
                        build_info::kInstalledCheckLibrary + ")");
  check
      ->add_option("--scanner-id", options->scanner_id,
                   "the scanner the list is checked for (default 2, this service)")
      ->check(CLI::Range(0, 255));
  check->add_flag("--trace", options->trace,
                  "print why each parameter failed or was skipped (standard error)");
  check->callback([options, &ctx] { RunCheck(*options, ctx); });
}

}  // namespace kx::tools
