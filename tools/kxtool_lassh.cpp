// kxtool lassh: LASSH codes of autostart items and the LASSH database.
//
//   kxtool lassh calc TYPE NAME=VALUE...   the code of one item
//   kxtool lassh build OUT [IN]            a database from "CODE STATUS" lines
//   kxtool lassh status FILE CODE          the status a database gives a code
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "digests/ascii.h"
#include "digests/hex.h"
#include "lassh/brxLassh.h"
#include "lassh/brxLasshCalc.h"
#include "lassh/lassh_listing.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/name_value_list.h"
#include "platform/str_to_int.h"
#include "tools/progress.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

// Serves both the help text and the error message for an unknown type. The kinds are listed by
// hand, so a new one has to be added here to show up in either; kNone stays out because it stands
// for an unrecognised name.
std::string KindNameList() {
  std::string names;
  for (const auto kind :
       {lassh::LasshKind::kDpf, lassh::LasshKind::kBho, lassh::LasshKind::kLsp,
        lassh::LasshKind::kTask, lassh::LasshKind::kService, lassh::LasshKind::kStartup}) {
    if (!names.empty()) names += ", ";
    names += lassh::LasshKindName(kind);
  }
  return names;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return digests::AsciiUpper(a) == digests::AsciiUpper(b);
}

void Calc(const std::string& type, const std::vector<std::string>& assignments) {
  const lassh::LasshKind kind = lassh::LasshKindFromName(type);
  if (kind == lassh::LasshKind::kNone) {
    throw Error("unknown LASSH type \"" + type + "\"; use one of " + KindNameList() +
                " (lower case)");
  }
  const auto known = lassh::LasshFieldNames(kind);
  std::string known_list;
  for (const auto name : known) known_list += (known_list.empty() ? "" : ", ") + std::string(name);

  platform::NameValueList fields;
  for (const std::string& assignment : assignments) {
    // Only the first equals sign separates, so a value may contain more of them: Args=/x=1 gives
    // the name Args and the value /x=1. Nothing after the sign gives an empty value.
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
      // Takes the type's first field as the example, which requires that each kind has at least
      // one field name.
      throw Error("field \"" + assignment + "\" is not NAME=VALUE; write it as, for example, " +
                  std::string(known.front()) + "=...");
    }
    const std::string_view name = std::string_view(assignment).substr(0, eq);
    const std::string_view value = std::string_view(assignment).substr(eq + 1);
    // A misspelt name would silently read as an empty field and give a
    // different code, so say so.
    if (std::none_of(known.begin(), known.end(),
                     [&](std::string_view k) { return SameNameIgnoringCase(k, name); })) {
      // Only a note: the field is still added below, and the code is calculated and printed.
      std::cerr << "kxtool: note: type " << type << " does not use the field \"" << name
                << "\"; its fields are " << known_list << "\n";
    }
    // Converting with two different defaults tells a failed conversion from a real zero. The text
    // 0 gives 0 both times, abc gives 0 and then 1, and 5 gives 5 both times; only abc gets the
    // note.
    if (SameNameIgnoringCase(name, "Filesize") && platform::StrToIntDef(value, 0) == 0 &&
        platform::StrToIntDef(value, 1) == 1) {
      std::cerr << "kxtool: note: Filesize \"" << value
                << "\" is no 32-bit integer and counts as 0\n";
    }
    fields.Add(name, value);
  }
  std::cout << lassh::CalculateLasshCode(type, fields) << "\n";
}

// `size` only feeds the progress display. Build passes 0 for standard input, whose length is not
// known beforehand.
std::vector<lassh::LasshRecord> ReadListing(std::istream& in, const std::string& source,
                                            uint64_t size) {
  lassh::LasshListingReader reader(source);
  Progress progress("reading " + source, size);
  std::string line;
  while (std::getline(in, line)) {
    reader.AddLine(line);
    // The extra byte is the line feed that getline removed.
    progress.Advance(line.size() + 1);
  }
  // getline ends the loop at the end of the input and on a read error alike. Without this test a
  // listing cut short by an error would become a database that lacks records.
  if (in.bad()) throw FileError("cannot read " + source + "; check the file and try again");
  return reader.TakeRecords();
}

void Build(ToolContext& ctx, const std::string& out_path, const std::string& in_path) {
  // The key is fetched before any input is read, so a problem with the settings ends the command
  // before a long listing is worked through.
  const lassh::LasshKey key = lassh::LasshKeyFromSettings(ctx.settings());
  std::vector<lassh::LasshRecord> records;
  if (in_path.empty() || in_path == "-") {
    records = ReadListing(std::cin, "<stdin>", 0);
  } else {
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
      throw FileError("cannot open " + in_path + ": " + ErrnoText(errno) +
                      "; check the path of the code listing");
    }
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0);
    records = ReadListing(in, in_path, size);
  }
  try {
    platform::WriteFileAtomic(out_path, lassh::EncodeLasshDatabase(records, key));
  } catch (const FileError& e) {
    // The new message keeps the original reason and adds what to check. Other kinds of exception
    // pass through unchanged to the handlers in main.
    throw FileError(std::string(e.what()) + "; check that the folder of " + out_path +
                    " exists and is writable");
  }
  std::cout << "wrote " << records.size() << (records.size() == 1 ? " record" : " records")
            << " to " << out_path << "\n";
}

// The status as one printable character, or \xNN for a byte that is none.
std::string Printable(uint8_t status) {
  // Covers 33 to 126. The space, 32, is left out because it would be invisible in the output, so
  // it takes the \x form; 65 prints as A.
  if (status > 32 && status < 127) return std::string(1, static_cast<char>(status));
  return "\\x" + digests::ByteToHex(status);
}

void Status(ToolContext& ctx, const std::string& file, const std::string& code) {
  // Tested before the settings and the database are touched. A mistyped code is thus an error, and
  // not a "?" that would look like a code missing from the database.
  if (!digests::IsHexDigits(code, 32)) {
    throw Error("code \"" + code +
                "\" is not 32 hexadecimal digits; give a LASSH code as "
                "kxtool lassh calc prints it");
  }
  const lassh::LasshKey key = lassh::LasshKeyFromSettings(ctx.settings());
  const std::optional<std::string> bytes = platform::ReadWholeFile(file);
  if (!bytes) throw FileError("cannot read " + file + "; check the path of the LASSH database");
  lassh::LasshDatabase db;
  const lassh::LasshLoadReport report = db.Assign(*bytes, key);
  // Load problems do not stop the command. The lookup still runs on what was loaded, so the answer
  // has to be read together with these warnings.
  for (const std::string& problem : lassh::LasshLoadProblems(report, file)) {
    std::cerr << "kxtool: warning: " << problem << "\n";
  }
  const std::optional<uint8_t> status = db.Find(code);
  // A stored status of 63 also prints as "?", so only the exit code, 1 for not listed, tells the
  // two cases apart for certain.
  std::cout << (status ? Printable(*status) : std::string("?")) << "\n";
  if (!status) ctx.exit_code = 1;
}

}  // namespace

void AddLasshCommands(CLI::App& app, ToolContext& ctx) {
  auto* group = app.add_subcommand("lassh", "LASSH codes of autostart items and their database");
  group->require_subcommand(1);

  auto* calc = group->add_subcommand("calc", "print the LASSH code of an item from its fields");
  // The parser writes into these strings after this function has returned, so they live on the
  // heap and the callback's copies of the pointers keep them alive. The other two subcommands do
  // the same.
  auto type = std::make_shared<std::string>();
  auto assignments = std::make_shared<std::vector<std::string>>();
  calc->add_option("TYPE", *type, "item type: " + KindNameList())->required();
  // Not required: with the type alone, Calc works on an empty field list.
  calc->add_option("NAME=VALUE", *assignments, "the item's fields, e.g. Filename=C:\\x.exe");
  // Calc uses neither settings nor a key, so the context is not captured.
  calc->callback([type, assignments] { Calc(*type, *assignments); });

  auto* build = group->add_subcommand(
      "build", "write a LASSH database from lines \"CODE STATUS\" (key: [keys] lassh_key)");
  auto out_path = std::make_shared<std::string>();
  auto in_path = std::make_shared<std::string>();
  build->add_option("OUT", *out_path, "database file to write")->required();
  build->add_option("IN", *in_path, "code listing to read (default: standard input)");
  // Holding the context by reference works because main's object outlives the parse call in which
  // the callbacks run.
  build->callback([&ctx, out_path, in_path] { Build(ctx, *out_path, *in_path); });

  auto* status = group->add_subcommand(
      "status", "print the status a LASSH database gives a code (exit 1: not listed)");
  auto file = std::make_shared<std::string>();
  auto code = std::make_shared<std::string>();
  status->add_option("FILE", *file, "LASSH database file")->required();
  status->add_option("CODE", *code, "LASSH code, 32 hexadecimal digits")->required();
  status->callback([&ctx, file, code] { Status(ctx, *file, *code); });
}

}  // namespace kx::tools
