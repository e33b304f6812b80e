// kxtool rules: the rule database as the service loads it.
//
//   kxtool rules check FOLDER   load FOLDER/*.rdi as the service does (the
//                               line list, with host rules), print every
//                               file it cannot read and every line it
//                               ignores with the reason, then the counts;
//                               exit 1 when anything was printed before
//                               the counts
//   kxtool rules catalogue      the rule language (kxtool_catalogue.cpp)
//
// Keys come from the [keys] section of the settings.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_system.h"
#include "rules/brxIncludeFile.h"
#include "rules/file_scan_list.h"
#include "tools/progress.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

// What one file left in the report: [begin, end) of each list.
struct FileFindings {
  size_t unreadable_begin, unreadable_end;
  size_t ignored_begin, ignored_end;
};

void Check(ToolContext& ctx, const std::string& folder) {
  const auto fs = platform::NewNativeFileSystem();
  if (!fs->DirectoryExists(folder)) {
    throw Error(folder + " is not a folder; give the folder that holds the rule files (*.rdi)");
  }
  const rules::RuleFileReader reader(*fs, rules::IncludeFileKeys::FromSettings(ctx.settings()));
  const std::string mask = folder + (folder.ends_with('/') ? "" : "/") + "*.rdi";
  std::string unlistable;
  const std::vector<std::string> files = reader.ListRuleFiles(mask, &unlistable);
  if (!unlistable.empty()) {
    throw Error(unlistable + ": the folder cannot be listed; give a folder this user may read");
  }
  if (files.empty()) std::cerr << "kxtool: warning: no rule files (*.rdi) in " << folder << "\n";

  rules::TAlternativeFileScanList list;
  rules::RuleLoadReport report;
  report.collect_ignored_lines = true;
  std::vector<FileFindings> findings;
  {
    Progress progress("loading rule files", files.size());
    for (const std::string& file : files) {
      FileFindings found{report.unreadable_files.size(), 0, report.ignored_lines.size(), 0};
      list.LoadRuleFile(reader, file, true, &report);
      found.unreadable_end = report.unreadable_files.size();
      found.ignored_end = report.ignored_lines.size();
      findings.push_back(found);
      progress.Advance();
    }
  }

  // In load order, file by file.
  for (const FileFindings& found : findings) {
    for (size_t i = found.unreadable_begin; i < found.unreadable_end; ++i) {
      const rules::RuleFileProblem& problem = report.unreadable_files[i];
      std::cout << problem.file << ": not loaded: " << problem.reason << "\n";
    }
    for (size_t i = found.ignored_begin; i < found.ignored_end; ++i) {
      const rules::IgnoredRuleLine& line = report.ignored_lines[i];
      std::cout << line.file << ":" << line.line_number << ": " << line.reason << ": " << line.text
                << "\n";
    }
  }
  // The writers end every line: a file that ends inside one may be cut short.
  size_t cut = 0;
  for (const rules::RuleFileNotes& notes : report.notes) {
    if (!notes.ends_inside_a_line) continue;
    ++cut;
    std::cout << notes.file << ":" << notes.lines
              << ": no line break after the last line: the file may be cut short\n";
  }
  std::cout << "file rule lines: " << list.FileCount() << "\n"
            << "products: " << list.ProductCount() << "\n"
            << "host rules: " << list.Hosts().Count() << "\n";
  std::cout.flush();
  if (!std::cout) throw FileError("cannot write the report to standard output");
  const bool clean = report.unreadable_files.empty() && report.ignored_lines.empty() && cut == 0;
  ctx.exit_code = clean ? 0 : 1;
}

}  // namespace

void AddRulesCommands(CLI::App& app, ToolContext& ctx) {
  auto* rules = app.add_subcommand("rules", "the rule database as the service loads it");
  rules->require_subcommand(1);

  auto* check = rules->add_subcommand(
      "check",
      "load FOLDER/*.rdi as the service does; print each file it cannot read and each line it "
      "ignores with the reason (exit 1 when there is any), then the counts");
  auto folder = std::make_shared<std::string>();
  check->add_option("FOLDER", *folder, "folder of the rule files")->required();
  check->callback([&ctx, folder] { Check(ctx, *folder); });

  AddRulesCatalogueCommand(*rules, ctx);
}

}  // namespace kx::tools
