// kxtool rules: the rule database as the service loads it.
//
//   kxtool rules check FOLDER   load FOLDER/*.rdi as the service does (the
//                               line list, with host rules), print every
//                               file it cannot read and every line it
//                               ignores with the reason, then the counts;
//                               exit 1 when anything was printed before
//                               the counts
//   kxtool rules catalogue      the rule language (kxtool_catalogue.cpp)
//   kxtool rules import-hashes [--format hdb|csv] [--product NAME] [--lines] IN OUT
//                               a public hash list to a rule file: each MD5
//                               with its size to a File rule with a size
//                               entry and the digest, one without a size to a
//                               rule of the digest alone, products from the
//                               list's names (or NAME); every line not taken
//                               is counted and the first few shown with why
//
// Keys come from the [keys] section of the settings.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "digests/hex.h"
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

// ---------------------------------------------------------------------------
// import-hashes

struct ImportArgs {
  std::string format;  // empty: from the input's name
  std::string product;
  bool lines = false;
  std::string in;
  std::string out;
};

// One entry of a hash list: the digest as written, the size (empty when the
// list gives none) and the name.
struct HashEntry {
  std::string_view digest;
  std::string_view size;
  std::string_view name;
};

// The most a size entry holds (its value is 32-bit signed).
constexpr uint64_t kMaxRuleSize = 0x7FFFFFFF;
// Lines not taken that are shown one by one; the rest are only counted.
constexpr size_t kShownRefusals = 5;
constexpr std::string_view kDescription = "<$FILE_DATA>";

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The fields of a CSV line: separated by commas, each trimmed of blanks,
// a field in double quotes unquoted ("" stands for one quote).
std::vector<std::string> CsvFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::string field;
    if (at < line.size() && line[at] == '"') {
      for (++at; at < line.size(); ++at) {
        if (line[at] == '"') {
          if (at + 1 < line.size() && line[at + 1] == '"') {
            field += '"';
            ++at;
            continue;
          }
          ++at;
          break;
        }
        field += line[at];
      }
      const size_t comma = line.find(',', at);
      at = comma == std::string_view::npos ? line.size() : comma;
    } else {
      const size_t comma = line.find(',', at);
      const size_t end = comma == std::string_view::npos ? line.size() : comma;
      field = std::string(Trimmed(line.substr(at, end - at)));
      at = end;
    }
    fields.push_back(std::move(field));
    if (at >= line.size()) break;
    ++at;  // the comma
  }
  return fields;
}

// Why an entry's digest is not one a rule can test, or empty.
std::string DigestRefusal(std::string_view digest) {
  if (digests::Md5FromHex(digest)) return {};
  const bool hex = !digest.empty() &&
                   digest.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (hex && digest.size() == 64) return "a SHA-256 digest: rules test MD5 digests only";
  if (hex && digest.size() == 40) return "a SHA-1 digest: rules test MD5 digests only";
  return "no MD5 digest (32 hexadecimal digits) in the digest field";
}

// The columns of a CSV export, from its header: the MD5, the size and the
// name (a "signature" column before any other name).
struct CsvColumns {
  size_t md5 = SIZE_MAX;
  size_t size = SIZE_MAX;
  size_t name = SIZE_MAX;
};

std::optional<CsvColumns> ColumnsOfHeader(const std::vector<std::string>& header) {
  CsvColumns columns;
  size_t other_name = SIZE_MAX;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string column = digests::AsciiLower(header[i]);
    if (column.find("md5") != std::string::npos && columns.md5 == SIZE_MAX) columns.md5 = i;
    if (column.find("size") != std::string::npos && columns.size == SIZE_MAX) columns.size = i;
    if (column.find("signature") != std::string::npos && columns.name == SIZE_MAX) {
      columns.name = i;
    }
    if (column.find("name") != std::string::npos && other_name == SIZE_MAX) other_name = i;
  }
  if (columns.md5 == SIZE_MAX) return std::nullopt;
  if (columns.name == SIZE_MAX) columns.name = other_name;
  return columns;
}

void ImportHashes(ToolContext& ctx, const ImportArgs& args) {
  const auto started = std::chrono::steady_clock::now();
  std::string format = args.format;
  if (format.empty()) format = digests::AsciiLower(args.in).ends_with(".csv") ? "csv" : "hdb";
  if (format != "hdb" && format != "csv") {
    throw Error("unknown --format " + format + "; give hdb (md5:size:name lines) or csv");
  }
  const rules::IncludeFileKeys keys = rules::IncludeFileKeys::FromSettings(ctx.settings());
  const std::optional<std::string> text = platform::ReadWholeFile(args.in);
  if (!text) throw FileError("cannot read " + args.in + "; give a readable hash list");
  if (text->find('\0') != std::string::npos) {
    throw FileError(args.in + " holds a NUL byte; give a text hash list");
  }

  const std::string empty_md5 =
      digests::AsciiUpper(digests::DigestToHex(digests::DigestStringMD5("")));
  std::vector<std::string> lines;
  std::string product;  // of the last header written
  size_t sized = 0, unsized = 0, products = 0, refused = 0, line_number = 0;
  std::vector<std::string> shown;
  const auto refuse = [&](std::string_view line, const std::string& why) {
    if (refused++ < kShownRefusals) {
      shown.push_back("line " + std::to_string(line_number) + ": " + why + ": " +
                      std::string(line.substr(0, 120)));
    }
  };
  std::optional<CsvColumns> columns;
  Progress progress("importing " + args.in, text->size());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    const size_t consumed = end == std::string_view::npos ? rest.size() : end + 1;
    rest.remove_prefix(consumed);
    progress.Advance(consumed);
    ++line_number;
    const std::string_view line = Trimmed(raw);
    if (line.empty()) continue;

    HashEntry entry;
    std::vector<std::string> fields;
    if (format == "hdb") {
      if (line.starts_with('#')) continue;
      const size_t first = line.find(':');
      entry.digest = line.substr(0, first);
      if (first != std::string_view::npos) {
        const std::string_view after = line.substr(first + 1);
        const size_t second = after.find(':');
        entry.size = after.substr(0, second);
        if (second != std::string_view::npos) {
          entry.name = after.substr(second + 1);
          // Engine levels may follow the name (":73" or ":73:99"); a colon
          // followed by anything else is part of the name.
          const size_t third = entry.name.find(':');
          if (third != std::string_view::npos &&
              entry.name.find_first_not_of("0123456789:", third) == std::string_view::npos) {
            entry.name = entry.name.substr(0, third);
          }
        }
      }
    } else {
      if (!columns) {
        // The header: the first line, a leading "#" and blanks aside (as
        // the exports that comment it out write it).
        std::string_view header = line;
        while (header.starts_with('#')) header.remove_prefix(1);
        columns = ColumnsOfHeader(CsvFields(header));
        if (!columns) {
          throw Error(args.in + " line " + std::to_string(line_number) +
                      ": the header names no md5 column; give a CSV export whose first line "
                      "names its columns");
        }
        continue;
      }
      if (line.starts_with('#')) continue;
      fields = CsvFields(line);
      if (columns->md5 >= fields.size()) {
        refuse(line, "no field in the md5 column");
        continue;
      }
      entry.digest = fields[columns->md5];
      if (columns->size < fields.size()) entry.size = fields[columns->size];
      if (columns->name < fields.size()) entry.name = fields[columns->name];
    }
    entry.digest = Trimmed(entry.digest);
    entry.size = Trimmed(entry.size);
    entry.name = Trimmed(entry.name);

    if (const std::string why = DigestRefusal(entry.digest); !why.empty()) {
      refuse(line, why);
      continue;
    }
    const std::string md5 = digests::AsciiUpper(entry.digest);
    if (md5 == empty_md5) {
      refuse(line, "the empty file's digest: the rule would detect every empty file");
      continue;
    }
    // "*" and an empty field stand for no size in hash lists.
    std::optional<uint64_t> size;
    if (!entry.size.empty() && entry.size != "*") {
      if (entry.size.size() > 19 ||
          entry.size.find_first_not_of("0123456789") != std::string_view::npos) {
        refuse(line, "the size is no decimal number");
        continue;
      }
      size = std::stoull(std::string(entry.size));
      if (*size > kMaxRuleSize) {
        refuse(line, "the size is beyond " + std::to_string(kMaxRuleSize) +
                         ", the most a size entry holds");
        continue;
      }
      if (*size == 0) {
        refuse(line, "a size of 0 with another digest than the empty file's: it matches no file");
        continue;
      }
    }
    const std::string name = args.product.empty() ? std::string(entry.name) : args.product;
    if (name.empty()) {
      refuse(line, "no name: give --product NAME for lists without one");
      continue;
    }
    if (name.find('|') != std::string::npos) {
      refuse(line, "the name holds a |, which ends a product name");
      continue;
    }
    if (products == 0 || name != product) {
      lines.push_back(":: " + name);
      product = name;
      ++products;
    }
    std::string parameters =
        size ? "filesize=" + std::to_string(*size) + ",md5=" + md5 : "md5=" + md5;
    lines.push_back("File:\"" + std::string(kDescription) + "\",\"*\",\"" + parameters + "\"");
    ++(size ? sized : unsized);
  }
  if (format == "csv" && !columns)
    throw Error(args.in + " is empty; give a CSV export with a header");
  if (sized + unsized == 0) {
    throw Error("no line of " + args.in + " was taken (" + std::to_string(refused) + " refused" +
                (shown.empty() ? "" : ", the first " + shown.front()) + "); check --format");
  }
  if (args.lines) {
    rules::WriteLineFormFile(args.out, lines, keys);
  } else {
    rules::WriteContainerFile(args.out, lines, keys);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.2f", seconds);
  std::cout << "wrote " << sized + unsized << " rules (" << sized << " with a size, " << unsized
            << " without) in " << products << (products == 1 ? " product" : " products") << " to "
            << args.out << " in " << took << " s; " << refused
            << (refused == 1 ? " line" : " lines") << " not taken\n";
  for (const std::string& line : shown) std::cout << "  " << line << "\n";
  if (refused > shown.size()) std::cout << "  ... and " << refused - shown.size() << " more\n";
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

  auto import_args = std::make_shared<ImportArgs>();
  auto* import_hashes = rules->add_subcommand(
      "import-hashes",
      "write a rule file from a public hash list: md5:size:name lines (hdb) or a CSV export");
  import_hashes
      ->add_option("--format", import_args->format,
                   "hdb (md5:size:name lines) or csv (a header naming the md5, size and "
                   "signature or name columns); default: csv for a name ending .csv, else hdb")
      ->check(CLI::IsMember({"hdb", "csv"}));
  import_hashes->add_option("--product", import_args->product,
                            "put every rule under this product instead of the list's names");
  import_hashes->add_flag("--lines", import_args->lines,
                          "write the line form (default: the container form)");
  import_hashes->add_option("IN", import_args->in, "hash list to read")->required();
  import_hashes->add_option("OUT", import_args->out, "rule file (*.rdi) to write")->required();
  import_hashes->callback([&ctx, import_args] { ImportHashes(ctx, *import_args); });

  AddRulesCatalogueCommand(*rules, ctx);
}

}  // namespace kx::tools
