// kxtool rdi: read and write the include files of the rule database.
//   kxtool rdi cat FILE                 print the lines the service would read
//   kxtool rdi pack --container IN OUT  write a container include file
//   kxtool rdi pack --lines IN OUT      write a line-form include file
// Keys come from the [keys] section of the settings.
#include <CLI/CLI.hpp>

#include <iostream>

#include "platform/error.h"
#include "platform/file_system.h"
#include "rules/brxIncludeFile.h"
#include "tools/progress.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

void Cat(ToolContext& ctx, const std::string& path) {
  const rules::IncludeFileKeys keys = rules::IncludeFileKeys::FromSettings(ctx.settings());
  rules::TIncludeFile reader(keys);
  std::vector<std::string> lines;
  bool found = false;
  {
    Progress progress("reading " + path, 0);
    found = reader.LoadFromFile(path, lines);
  }
  if (!found) throw FileError(path + " does not exist; give the path of an include file");
  for (const std::string& line : lines) std::cout << line << '\n';
  std::cout.flush();
  if (!std::cout) throw FileError("cannot write the lines to standard output");
}

void Pack(ToolContext& ctx, bool container, const std::string& in, const std::string& out) {
  const rules::IncludeFileKeys keys = rules::IncludeFileKeys::FromSettings(ctx.settings());
  const std::optional<std::string> text = platform::ReadWholeFile(in);
  if (!text) throw FileError("cannot read " + in + "; give a readable text file");
  // Readers end the text at the first NUL: refuse it rather than drop the rest.
  if (const size_t nul = text->find('\0'); nul != std::string::npos) {
    throw FileError(in + " holds a NUL byte at offset " + std::to_string(nul) +
                    "; include files cannot carry it, remove it");
  }
  const std::vector<std::string> lines = rules::TextToLines(*text);
  Progress progress("writing " + out, 0);
  if (container) {
    rules::WriteContainerFile(out, lines, keys);
  } else {
    rules::WriteLineFormFile(out, lines, keys);
  }
}

}  // namespace

void AddRdiCommands(CLI::App& app, ToolContext& ctx) {
  auto* rdi = app.add_subcommand("rdi", "include files (*.rdi) of the rule database");
  rdi->require_subcommand(1);

  auto* cat = rdi->add_subcommand("cat", "print the lines of an include file, one per line");
  auto cat_path = std::make_shared<std::string>();
  cat->add_option("FILE", *cat_path, "include file")->required();
  cat->callback([&ctx, cat_path] { Cat(ctx, *cat_path); });

  auto* pack = rdi->add_subcommand(
      "pack",
      "write an include file from a text file; in the line form, lines beginning \"##\" are "
      "scrambled and lines beginning \"#%\" encrypted");
  struct PackArgs {
    bool container = false;
    bool lines = false;
    std::string in;
    std::string out;
  };
  auto args = std::make_shared<PackArgs>();
  auto* container_flag =
      pack->add_flag("--container", args->container, "compressed and encrypted as a whole");
  auto* lines_flag = pack->add_flag("--lines", args->lines, "line by line");
  container_flag->excludes(lines_flag);
  pack->add_option("IN", args->in, "text file to pack")->required();
  pack->add_option("OUT", args->out, "include file to write")->required();
  pack->callback([&ctx, args] {
    if (!args->container && !args->lines) {
      throw Error("rdi pack: choose the form with --container or --lines");
    }
    Pack(ctx, args->container, args->in, args->out);
  });
}

}  // namespace kx::tools
