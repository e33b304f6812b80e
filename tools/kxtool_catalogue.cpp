// kxtool rules catalogue: the rule language as the catalogue
// (rules/rule_catalogue.h) holds it, with what the service and the check
// library make of each command and parameter.
//
//   kxtool rules catalogue [--json | --markdown] [--library FILE]
//
// Commands with their fields, syntax, example, help and group, and whether
// the service loads them (rules/file_scan_list.h); parameters with their value
// syntax, length, pattern, help and group, whether the service tests them
// itself or lets them admit a rule (rules/advanced_params.h), and how the
// check library treats them, in the library's own words
// (AdvancedCheckParameterSupport); the long and short name pairs; the names
// outside the catalogue that the service or the library know; categories,
// special comment lines, content words and fixed-folder commands.
// --markdown writes the reference part of docs/rules.md (scripts/
// rules-reference puts it there).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "rules/advanced_check_library.h"
#include "rules/advanced_params.h"
#include "rules/file_scan_list.h"
#include "rules/rule_catalogue.h"
#include "tools/json.h"
#include "tools/tool_context.h"

namespace kx::tools {
namespace {

using rules::TValidAdvancedParam;
using rules::TValidRdiCommand;

// What the check library says about parameter names, or why it cannot.
class LibraryAnswers {
 public:
  // Takes over the library. A null pointer is allowed and means that none could be loaded; the
  // writers then need no path of their own, because each answer comes out as unknown.
  explicit LibraryAnswers(std::unique_ptr<rules::AdvancedCheckLibrary> library)
      : library_(std::move(library)) {}

  bool loaded() const { return library_ != nullptr; }

  // Two cases give an "unknown: ..." answer about the library itself: there is none, or it returns
  // no value for the name. They differ from kUnknown, where the library did answer and does not
  // know the name, so that a list holding it fails.
  std::string Of(std::string_view name) const {
    if (!library_) return "unknown: no check library";
    const std::optional<rules::ParameterSupport> support = library_->SupportOf(std::string(name));
    if (!support) return "unknown: the check library does not say";
    switch (*support) {
      case rules::ParameterSupport::kEvaluated:
        return "evaluated";
      case rules::ParameterSupport::kSkipped:
        return "skipped";
      case rules::ParameterSupport::kUnsupported:
        return "fails the list: not supported";
      case rules::ParameterSupport::kUnknown:
        // Leaves the switch for the final return, which also gives a defined answer for a value
        // outside the listed cases.
        break;
    }
    return "fails the list: unknown name";
  }

 private:
  std::unique_ptr<rules::AdvancedCheckLibrary> library_;
};

// What the service itself does with a parameter name before it asks the
// library: tests and removes a size entry; lets a content word admit the
// rule (the word anywhere in the name counts, as in the list).
std::string ServiceUseOfParameter(std::string_view name) {
  // The size test comes first because the service removes size entries before it looks for content
  // words. A name that passed both tests would therefore be reported as a size entry only.
  if (rules::SizeTestOfName(name) != rules::SizeTest::kNone) return "size entry";
  if (rules::HasContentParameter(name)) return "content word";
  return "";
}

// An ignored command gives an empty text. The text and Markdown writers then leave the remark out,
// while JSON writes an empty string.
std::string ServiceUseOfCommand(std::string_view command) {
  switch (rules::LoaderUseOfCommand(command)) {
    case rules::CommandUse::kFileRule:
      return "file rule";
    case rules::CommandUse::kHostRule:
      return "host rule";
    case rules::CommandUse::kIgnored:
      break;
  }
  return "";
}

// The table may mark a missing example by an empty text or by "n/a". Both count as absent, so that
// no writer prints "n/a" as if it were a rule line; JSON gives null for them.
bool IsAbsent(std::string_view example) { return example.empty() || example == "n/a"; }

std::string FieldCountText(const TValidRdiCommand& command) {
  const std::string low = std::to_string(command.MinFields);
  // The marker for an open upper bound must be tested before the other cases, or it would be
  // printed as a number. Minimum 2 with this marker gives "2 or more fields", 1 and 1 give "1
  // field", 2 and 5 give "2 to 5 fields".
  if (command.MaxFields == rules::kAnyFieldCount) return low + " or more fields";
  if (command.MaxFields == command.MinFields) {
    return low + (command.MinFields == 1 ? " field" : " fields");
  }
  return low + " to " + std::to_string(command.MaxFields) + " fields";
}

// Where a command's fields stand, counted from 1 as rule authors count.
std::string FieldPlacesText(const TValidRdiCommand& command) {
  // The order of this array is the order in the output, whatever the positions are. Each label
  // ends in a space because the number is appended directly to it.
  const std::pair<int32_t, const char*> places[] = {
      {command.DescriptionField, "description tag "},
      {command.FileNameField, "file name "},
      {command.AdvancedFileField, "advanced file parameters "},
      {command.AdvancedRegistryField, "advanced registry parameters "},
      {command.AdvancedBuildField, "build parameters from "},
  };
  std::string text;
  for (const auto& [index, what] : places) {
    if (index == rules::kNoField) continue;
    if (!text.empty()) text += ", ";
    // The table counts from 0, hence the + 1. A description at index 0 and a file name at index 2,
    // with the other places unset, give "description tag 1, file name 3".
    text += what + std::to_string(index + 1);
  }
  return text;
}

// Works like FieldCountText, with the open bound tested first and the singular used only for
// exactly one: 32 and 32 give "32 characters", 1 and 1 give "1 character", 0 and 8 give "0 to 8
// characters".
std::string LengthText(const TValidAdvancedParam& param) {
  const std::string low = std::to_string(param.MinLength);
  if (param.MaxLength == rules::kNoMaxLength) return low + " or more characters";
  if (param.MaxLength == param.MinLength) {
    return low + (param.MinLength == 1 ? " character" : " characters");
  }
  return low + " to " + std::to_string(param.MaxLength) + " characters";
}

// Groups in the order the table first names them.
template <typename Row>
std::vector<std::string_view> GroupsOf(const Row& rows) {
  std::vector<std::string_view> groups;
  for (const auto& row : rows) {
    // A linear search keeps the order of first appearance, which a sorted set would lose. Rows
    // with the groups A, B, A give A, B.
    if (std::find(groups.begin(), groups.end(), row.Group) == groups.end()) {
      groups.push_back(row.Group);
    }
  }
  return groups;
}

// Names the service or the check library know that have no catalogue row:
// the service's size names that the catalogue lacks, then the names of the
// pair table without a row of their own.
std::vector<std::string> NamesWithoutRow() {
  std::vector<std::string> names;
  // Holds views and not copies, so every text put in here must stay alive and unmoved until the
  // function returns. It starts with the catalogue's own names, which is what keeps them out of
  // the result.
  std::set<std::string_view> seen;
  for (const TValidAdvancedParam& param : rules::ValidAdvancedParams) seen.insert(param.Name);
  auto add = [&](std::string_view name) {
    // insert reports false for a name already seen, so a name that is both a size name and part of
    // a pair is listed once, at its first place. The comparison is exact, including upper and
    // lower case.
    if (seen.insert(name).second) names.emplace_back(name);
  };
  // Kept in a variable of its own because `seen` holds views into these strings while the pairs
  // below are added. Looping over a temporary would leave those views dangling.
  const std::vector<std::string> size_names = rules::SizeEntryNames();
  for (const std::string& name : size_names) add(name);
  // Either half of a pair can be missing from the catalogue on its own. If only the long name has
  // a row, only the short one is added.
  for (const auto& pair : rules::AdvParamConvertPairs) {
    add(pair.LongName);
    add(pair.ShortName);
  }
  return names;
}

// --- Plain text ------------------------------------------------------------

void WriteText(std::ostream& out, const LibraryAnswers& library) {
  out << "Commands (" << rules::ValidRdiCommands.size() << ")\n";
  for (const TValidRdiCommand& command : rules::ValidRdiCommands) {
    out << "\n" << command.Name << " [" << command.Group << "], " << FieldCountText(command);
    if (const std::string use = ServiceUseOfCommand(command.Name); !use.empty()) {
      out << "; the service loads it as a " << use;
    }
    out << "\n  syntax   " << command.Syntax << "\n";
    if (const std::string places = FieldPlacesText(command); !places.empty()) {
      out << "  fields   " << places << "\n";
    }
    if (!IsAbsent(command.Example)) out << "  example  " << command.Example << "\n";
    out << "  " << command.Help << "\n";
  }

  out << "\nParameters (" << rules::ValidAdvancedParams.size() << ")\n";
  for (const TValidAdvancedParam& param : rules::ValidAdvancedParams) {
    out << "\n"
        << param.Name << " [" << param.Group << "], " << LengthText(param)
        << "; check library: " << library.Of(param.Name);
    if (const std::string use = ServiceUseOfParameter(param.Name); !use.empty()) {
      out << "; " << use;
    }
    out << "\n  syntax   " << param.Syntax << "\n";
    if (!param.Pattern.empty()) out << "  pattern  " << param.Pattern << "\n";
    out << "  " << param.Help << "\n";
  }

  out << "\nLong and short names (" << rules::AdvParamConvertPairs.size() << ")\n";
  for (const auto& pair : rules::AdvParamConvertPairs) {
    out << "  " << pair.LongName << " = " << pair.ShortName << "\n";
  }
  out << "\nNames without a catalogue row\n";
  for (const std::string& name : NamesWithoutRow()) {
    out << "  " << name << ": check library: " << library.Of(name);
    if (const std::string use = ServiceUseOfParameter(name); !use.empty()) out << "; " << use;
    out << "\n";
  }
  out << "\nContent words:";
  for (const std::string_view word : rules::ContentWords()) out << " " << word;
  out << "\nCategories:";
  for (const std::string_view category : rules::RuleCategories) out << " " << category;
  out << "\nComment lines:";
  for (const std::string_view mask : rules::RuleCommentMasks) out << "  " << mask;
  out << "\nCommands bound to fixed folders:";
  for (const std::string_view command : rules::FixedLocationCommands) out << " " << command;
  out << "\n";
}

// --- JSON ------------------------------------------------------------------

std::string JsonIndex(int32_t value, int32_t none) {
  // `none` is passed in because field places, field counts and lengths have different markers for
  // "not set". Indexes stay as the table counts them: a file name field at index 1 is 1 here but
  // "file name 2" in FieldPlacesText.
  return value == none ? "null" : std::to_string(value);
}

std::string JsonStrings(const auto& texts) {
  std::string json = "[";
  for (const auto& text : texts) {
    // A length above 1 means that something already follows the opening bracket, so a separator is
    // due. An empty list gives [] and the two texts a and b give ["a", "b"].
    if (json.size() > 1) json += ", ";
    json += JsonString(text);
  }
  return json + "]";
}

void WriteJson(std::ostream& out, const LibraryAnswers& library, const std::string& library_path,
               const std::string& library_problem) {
  out << "{\n  \"check_library\": {\"path\": " << JsonString(library_path)
      << ", \"loaded\": " << (library.loaded() ? "true" : "false");
  // The key appears only after a failed load, since RunCatalogue passes an empty text when the
  // library is loaded.
  if (!library_problem.empty()) out << ", \"problem\": " << JsonString(library_problem);
  out << "},\n  \"commands\": [\n";
  // The loop counts by index so that it can recognise the last row: JSON allows no comma after the
  // final element. The other arrays in this function are closed in the same way.
  for (size_t i = 0; i < rules::ValidRdiCommands.size(); ++i) {
    const TValidRdiCommand& c = rules::ValidRdiCommands[i];
    const int32_t none = rules::kNoField;
    out << "    {\"name\": " << JsonString(c.Name) << ", \"group\": " << JsonString(c.Group)
        << ", \"min_fields\": " << c.MinFields
        << ", \"max_fields\": " << JsonIndex(c.MaxFields, rules::kAnyFieldCount)
        << ", \"file_name_field\": " << JsonIndex(c.FileNameField, none)
        << ", \"advanced_file_field\": " << JsonIndex(c.AdvancedFileField, none)
        << ", \"advanced_registry_field\": " << JsonIndex(c.AdvancedRegistryField, none)
        << ", \"advanced_build_field\": " << JsonIndex(c.AdvancedBuildField, none)
        << ", \"description_field\": " << JsonIndex(c.DescriptionField, none)
        << ", \"tag\": " << c.Tag << ", \"syntax\": " << JsonString(c.Syntax)
        << ", \"example\": " << (IsAbsent(c.Example) ? "null" : JsonString(c.Example))
        << ", \"help\": " << JsonString(c.Help)
        << ", \"service\": " << JsonString(ServiceUseOfCommand(c.Name)) << "}"
        << (i + 1 < rules::ValidRdiCommands.size() ? ",\n" : "\n");
  }
  out << "  ],\n  \"parameters\": [\n";
  for (size_t i = 0; i < rules::ValidAdvancedParams.size(); ++i) {
    const TValidAdvancedParam& p = rules::ValidAdvancedParams[i];
    out << "    {\"name\": " << JsonString(p.Name) << ", \"group\": " << JsonString(p.Group)
        << ", \"min_length\": " << p.MinLength
        << ", \"max_length\": " << JsonIndex(p.MaxLength, rules::kNoMaxLength)
        << ", \"syntax\": " << JsonString(p.Syntax) << ", \"pattern\": " << JsonString(p.Pattern)
        << ", \"help\": " << JsonString(p.Help)
        << ", \"service\": " << JsonString(ServiceUseOfParameter(p.Name))
        << ", \"check_library\": " << JsonString(library.Of(p.Name)) << "}"
        << (i + 1 < rules::ValidAdvancedParams.size() ? ",\n" : "\n");
  }
  out << "  ],\n  \"name_pairs\": [\n";
  for (size_t i = 0; i < rules::AdvParamConvertPairs.size(); ++i) {
    const auto& pair = rules::AdvParamConvertPairs[i];
    out << "    {\"long\": " << JsonString(pair.LongName)
        << ", \"short\": " << JsonString(pair.ShortName) << "}"
        << (i + 1 < rules::AdvParamConvertPairs.size() ? ",\n" : "\n");
  }
  out << "  ],\n  \"names_without_row\": [\n";
  // Built once and kept, because the loop needs the total to place the commas and reads each name
  // three times.
  const std::vector<std::string> others = NamesWithoutRow();
  for (size_t i = 0; i < others.size(); ++i) {
    out << "    {\"name\": " << JsonString(others[i])
        << ", \"service\": " << JsonString(ServiceUseOfParameter(others[i]))
        << ", \"check_library\": " << JsonString(library.Of(others[i])) << "}"
        << (i + 1 < others.size() ? ",\n" : "\n");
  }
  out << "  ],\n  \"content_words\": " << JsonStrings(rules::ContentWords())
      << ",\n  \"categories\": " << JsonStrings(rules::RuleCategories)
      << ",\n  \"comment_masks\": " << JsonStrings(rules::RuleCommentMasks)
      << ",\n  \"fixed_location_commands\": " << JsonStrings(rules::FixedLocationCommands)
      << "\n}\n";
}

// --- Markdown --------------------------------------------------------------

// Plain text with every character Markdown could read as markup escaped.
std::string MdText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The pipe is in the set because this text also fills table cells, where a bare one would
    // start a new column. The angle bracket and the ampersand keep HTML tags and entities from
    // forming. For example, a|b becomes a\|b.
    if (std::string_view("\\`*_<>[]&|#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A code span. In a table a "|" would end the cell, so there it is escaped
// (tables read "\|" in a code span as "|").
std::string MdCode(std::string_view text, bool in_table = false) {
  size_t longest = 0, run = 0;
  for (const char c : text) {
    // Finds the longest unbroken run of backticks. The fence is made one longer, so that no run
    // inside the text can close the span: a text holding two in a row gets a fence of three, one
    // without any gets a single backtick.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A backtick at either end would merge with the fence, and Markdown strips one space from each
  // end when both ends have one. The added spaces are the ones it strips, so the text itself comes
  // through unchanged.
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`' ||
                                     text.front() == ' ' || text.back() == ' ');
  std::string body;
  for (const char c : text) {
    if (in_table && c == '|') body += '\\';
    body += c;
  }
  return fence + (pad ? " " : "") + body + (pad ? " " : "") + fence;
}

void WriteMarkdown(std::ostream& out, const LibraryAnswers& library) {
  out << "### Commands\n\n"
      << rules::ValidRdiCommands.size()
      << " commands. Fields count from 1 after the colon. The service loads only the "
         "commands marked as file rules or host rules; it ignores lines of the others.\n";
  // The whole table is scanned once for each group, so a group whose rows are not adjacent still
  // gets a single heading. Within a group the rows keep the order of the table.
  for (const std::string_view group : GroupsOf(rules::ValidRdiCommands)) {
    out << "\n#### " << MdText(group) << "\n\n";
    for (const TValidRdiCommand& c : rules::ValidRdiCommands) {
      if (c.Group != group) continue;
      out << "- **" << MdCode(c.Name) << "**, " << FieldCountText(c);
      if (const std::string use = ServiceUseOfCommand(c.Name); !use.empty()) {
        out << "; **loaded by the service as a " << use << "**";
      }
      // A backslash at the end of a line is a hard line break in Markdown. The two spaces after it
      // keep the next line inside the same list item.
      out << ". " << MdText(c.Help) << "\\\n  Syntax: " << MdCode(c.Syntax);
      if (const std::string places = FieldPlacesText(c); !places.empty()) {
        out << "\\\n  Fields: " << places << ".";
      }
      if (!IsAbsent(c.Example)) out << "\\\n  Example: " << MdCode(c.Example);
      out << "\n";
    }
  }

  out << "\n### Parameters\n\n"
      << rules::ValidAdvancedParams.size()
      << " parameters. \"Check library\" is the library's own answer for the name: "
         "*evaluated* (tested against the file or the machine), *skipped* (accepted; holds "
         "for every file), *fails the list* (a list that holds it never matches). "
         "\"Service\": a *size entry* is tested by the service itself and removed from the "
         "list; a *content word* lets the rule reach the check library.\n";
  for (const std::string_view group : GroupsOf(rules::ValidAdvancedParams)) {
    // The blank line before the header row matters: without it the table could be read as part of
    // the text above.
    out << "\n#### " << MdText(group) << "\n\n"
        << "| Parameter | Value | Check library | Service | Meaning |\n"
        << "|---|---|---|---|---|\n";
    for (const TValidAdvancedParam& p : rules::ValidAdvancedParams) {
      if (p.Group != group) continue;
      // These spans stand in table cells, so MdCode is told to escape pipes; the command list
      // above is no table and leaves them as they are.
      out << "| " << MdCode(p.Name, true) << " | " << MdCode(p.Syntax, true) << ", "
          << LengthText(p);
      if (!p.Pattern.empty()) out << ", pattern " << MdCode(p.Pattern, true);
      // The service text may be empty. The cell is still written, so that the row keeps its five
      // columns.
      out << " | " << library.Of(p.Name) << " | " << ServiceUseOfParameter(p.Name) << " | "
          << MdText(p.Help) << " |\n";
    }
  }

  out << "\n### Long and short names\n\n"
      << "The catalogue's bracketed long names and the older short names mean the same "
         "parameter.\n\n"
      << "| Long name | Short name | Check library (long) | Check library (short) | "
         "Service (short) |\n"
      << "|---|---|---|---|---|\n";
  // The library is asked for both names because its answers may differ between the two spellings.
  // The service column covers the short name only, as its heading says.
  for (const auto& pair : rules::AdvParamConvertPairs) {
    out << "| " << MdCode(pair.LongName, true) << " | " << MdCode(pair.ShortName, true) << " | "
        << library.Of(pair.LongName) << " | " << library.Of(pair.ShortName) << " | "
        << ServiceUseOfParameter(pair.ShortName) << " |\n";
  }

  out << "\n### Names without a catalogue row\n\n"
      << "The service or the check library also know these names.\n\n"
      << "| Name | Check library | Service |\n|---|---|---|\n";
  for (const std::string& name : NamesWithoutRow()) {
    out << "| " << MdCode(name, true) << " | " << library.Of(name) << " | "
        << ServiceUseOfParameter(name) << " |\n";
  }

  // Joins the texts as code spans separated by commas. It is used outside tables only, so pipes
  // need no escaping here.
  auto codes = [](const auto& texts) {
    std::string line;
    for (const auto& text : texts) line += (line.empty() ? "" : ", ") + MdCode(text);
    return line;
  };
  out << "\n### Content words\n\n"
      << codes(rules::ContentWords()) << "\n"
      << "\n### Categories\n\n"
      << codes(rules::RuleCategories) << "\n"
      << "\n### Special comment lines\n\n"
      << "Wildcard masks (`?` one character, `*` any run): " << codes(rules::RuleCommentMasks)
      << "\n\n### Commands bound to fixed folders\n\n"
      << codes(rules::FixedLocationCommands) << "\n";
}

// Filled by the parser and read by RunCatalogue once parsing is done.
struct CatalogueOptions {
  bool json = false;
  bool markdown = false;
  std::string library;
  // Not owned here: the subcommand owns the option. It must be set before RunCatalogue runs, which
  // uses it without a null check.
  CLI::Option* library_option = nullptr;
};

void RunCatalogue(const CatalogueOptions& options) {
  // Whether the option was given decides how a failed load is handled. A library the user named
  // must load or the command ends with an error; the default one may be missing, and the catalogue
  // is still written with unknown answers.
  const bool named = options.library_option->count() > 0;
  const std::string path = named ? options.library
                                 : InstalledFallback(platform::ExecutableFolder() + "advcheck.so",
                                                     build_info::kInstalledCheckLibrary);
  std::string error;
  std::unique_ptr<rules::AdvancedCheckLibrary> library =
      rules::LoadAdvancedCheckLibrary(path, &error);
  if (!library) {
    if (named) {
      throw Error("cannot load the check library " + path + " (" + error +
                  "); name a check library that loads, or leave --library out");
    }
    // Goes to standard error, so that standard output holds nothing but the catalogue and can be
    // redirected to a file or piped into a JSON reader.
    std::cerr << "kxtool: warning: no check library (" << error
              << "): its column says unknown; name one with --library\n";
  }
  // `library` is null from here on. Later code has to ask answers.loaded() to learn whether the
  // load worked.
  const LibraryAnswers answers(std::move(library));
  if (options.json) {
    WriteJson(std::cout, answers, path, answers.loaded() ? "" : error);
  } else if (options.markdown) {
    WriteMarkdown(std::cout, answers);
  } else {
    WriteText(std::cout, answers);
  }
  // Output may still sit in the buffer, and an error such as a full disk can show only when it is
  // written out. The flush therefore has to come before the stream is tested.
  std::cout.flush();
  if (!std::cout) throw FileError("cannot write the catalogue to standard output");
}

}  // namespace

void AddRulesCatalogueCommand(CLI::App& rules, ToolContext& /*ctx*/) {
  // The parser keeps references to these fields after this function has returned. The copy of the
  // pointer held by the callback keeps them alive as long as the subcommand exists.
  auto options = std::make_shared<CatalogueOptions>();
  auto* catalogue = rules.add_subcommand(
      "catalogue",
      "every command and parameter of the rule language: syntax, value range, meaning, group, "
      "what the service does with it and how the check library treats it (as the library "
      "says). JSON: field indexes count from 0, null for none or no bound");
  auto* json = catalogue->add_flag("--json", options->json, "print JSON");
  auto* markdown = catalogue->add_flag(
      "--markdown", options->markdown,
      "print the reference part of docs/rules.md (scripts/rules-reference puts it there)");
  // The parser rejects the two flags together, so the order in which RunCatalogue tests them never
  // decides between them.
  json->excludes(markdown);
  options->library_option = catalogue->add_option(
      "--library", options->library,
      std::string("the check library to ask (default: advcheck.so beside kxtool, else ") +
          build_info::kInstalledCheckLibrary + ")");
  catalogue->callback([options] { RunCatalogue(*options); });
}

}  // namespace kx::tools
