/*
 * Turns decoded rule-file text into lists of file rules and host rules, in two forms that are
 * filled differently from the same files. The reader expands a mask into file names and decodes
 * each file with a fresh cipher chain. One list collects a file's lines first and parses each rule
 * at once, carrying product, category, date and author from line to line; the other takes lines as
 * they are decoded, packs rule lines and headers into large text blocks and leaves parsing for
 * later. Because the second form stores before it knows that the file decodes to its end, it notes
 * its sizes beforehand and rolls back on an exception.
 */
#include "rules/file_scan_list.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>

#include "digests/ascii.h"
#include "digests/hex.h"
#include "matching/file_masks.h"
#include "paths/brxFilesPathsSolve.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "rules/comma_text.h"
#include "rules/rule_catalogue.h"

namespace kx::rules {
namespace {

// The command words are compared byte for byte, so "file" or "FILE" is no rule command;
// UnknownCommandReason folds the case just to explain such a line.
constexpr std::string_view kFileCommand = "File";
constexpr std::string_view kNTFileCommand = "NTFile";
constexpr std::string_view kDownloadFileCommand = "DownloadFile";
constexpr std::string_view kTempFileCommand = "TempFile";
constexpr std::string_view kHostRedirectCommand = "HostRedirect";

constexpr std::string_view kProductHeader = ":: ";
constexpr std::string_view kCategoryComment = "// {Cat:";
constexpr std::string_view kAuthorComment = "// {Det:";
constexpr std::string_view kComment = "//";
// Before the first product header of the collection's file.
constexpr std::string_view kUnknownProduct = "Unknown";

// The description tags of the rules whose lines carry no description, and
// the folder wildcard in front of their file names: those files are looked
// for in every download or temporary folder.
constexpr std::string_view kInstallerDescription = "<$FILE_INSTALLER>";
constexpr std::string_view kTempDescription = "<$FILE_TEMP>";
constexpr std::string_view kAnyFolder = "*\\";

// "0x", eight digits and ":": what RuleCommandOf cuts off.
constexpr size_t kPrefixLength = 11;
constexpr std::string_view kBadPrefixReason =
    "bad prefix: an identity prefix is \"0x\" (lower-case x), eight hexadecimal digits and \":\"";

// Line positions pack the block number into the high word.
constexpr size_t kBlockSize = size_t{1} << 20;
// Low word of a packed position: the offset inside a block. A block index sits above it, so an
// offset must stay below 2^32.
constexpr uint64_t kOffsetMask = 0xFFFFFFFFu;

bool IsFileRuleCommand(std::string_view command) {
  return command == kFileCommand || command == kNTFileCommand || command == kDownloadFileCommand ||
         command == kTempFileCommand;
}

// Fields a command needs before its line is a rule.
size_t MinimumFields(std::string_view command) {
  // Description and file name for File and NTFile, the file name alone for the other two;
  // parameters are optional for all four.
  return command == kFileCommand || command == kNTFileCommand ? 2 : 1;
}

// The cast matters where char is signed: a byte of 128 or more would be negative there and pass as
// blank. An empty line counts as blank too.
bool IsBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

// For "0x00012345:File:..." the colon must be character 10 and the eight characters from position
// 2 must be hexadecimal digits. The length test comes first, so the fixed index stays inside the
// line.
bool IsWellFormedPrefix(std::string_view line) {
  if (line.size() < kPrefixLength || !line.starts_with("0x") || line[kPrefixLength - 1] != ':') {
    return false;
  }
  return digests::IsHexDigits(line.substr(2, kPrefixLength - 3), kPrefixLength - 3);
}

// Why the line list drops a line that holds ":" and is neither a comment
// nor a header.
std::string UnknownCommandReason(std::string_view line, std::string_view command) {
  // The prefix is judged before the command, because a malformed prefix shifts what RuleCommandOf
  // takes for the command word and a message about that word would mislead.
  if ((line.starts_with("0x") || line.starts_with("0X")) && !IsWellFormedPrefix(line)) {
    return std::string(kBadPrefixReason);
  }
  const std::string folded = digests::AsciiUpper(command);
  for (const std::string_view known : {kFileCommand, kNTFileCommand, kDownloadFileCommand,
                                       kTempFileCommand, kHostRedirectCommand}) {
    if (folded == digests::AsciiUpper(known)) {
      return "command \"" + std::string(command) + "\" in the wrong letter case: write " +
             std::string(known);
    }
  }
  if (FindRdiCommand(command) != nullptr) {
    return "command \"" + std::string(command) + "\" is not one the scanner reads";
  }
  return "unknown command \"" + std::string(command) + "\"";
}

// Why a stored file-rule line never parses into a rule.
std::string UnparsedFileRuleReason(std::string_view line) {
  // AddLine chose this line by RuleCommandOf, which cuts 11 characters without looking at them.
  // When SplitRuleLine finds no file command in the same line, the two read the prefix
  // differently, so the prefix is the reason given; otherwise the field count is.
  const RuleLineParts parts = SplitRuleLine(line, false);
  if (!IsFileRuleCommand(parts.command)) return std::string(kBadPrefixReason);
  return "too few fields: " + std::string(parts.command) + " needs at least " +
         std::to_string(MinimumFields(parts.command));
}

// Takes a 0-based index and records it 1-based. The report must not be null.
void NoteIgnored(RuleLoadReport* report, std::string_view file, size_t index, std::string_view line,
                 std::string reason) {
  report->ignored_lines.push_back(
      {std::string(file), index + 1, std::string(line), std::move(reason)});
}

RuleFileNotes NotesOf(std::string_view file_name) {
  RuleFileNotes notes;
  notes.file = std::string(file_name);
  return notes;
}

// Reads a file's lines; a failure is recorded and gives no lines.
std::vector<std::string> ReadOrReport(const RuleFileReader& reader, std::string_view file_name,
                                      RuleLoadReport* report) {
  // The lines are gathered inside the reader call, so an exception halfway discards those already
  // decoded and the caller sees an empty file. Without a report the failure leaves no trace.
  try {
    return reader.ReadLines(file_name);
  } catch (const std::exception& e) {
    if (report != nullptr) report->unreadable_files.push_back({std::string(file_name), e.what()});
  }
  return {};
}

}  // namespace

CommandUse LoaderUseOfCommand(std::string_view command) {
  if (IsFileRuleCommand(command)) return CommandUse::kFileRule;
  if (command == kHostRedirectCommand) return CommandUse::kHostRule;
  return CommandUse::kIgnored;
}

std::string_view RuleCommandOf(std::string_view line) {
  // "0x00012345:NTFile:..." becomes "NTFile:..." and gives "NTFile". The digits are not checked
  // here. The minimum keeps a line shorter than 11 characters from being cut past its end, which
  // is undefined for a string_view.
  if (line.starts_with("0x")) line.remove_prefix(std::min(kPrefixLength, line.size()));
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

std::optional<std::string_view> FileRuleParameterOf(std::string_view line, std::string& scratch) {
  // The same fields as TFileScanItem::ParseFields reads.
  const RuleLineParts parts = SplitRuleLine(line, false);
  if (!IsFileRuleCommand(parts.command)) return std::nullopt;
  // Zero-based position of the parameters: third field after description and file name, or second
  // where the line has no description.
  const size_t parameter_field =
      parts.command == kFileCommand || parts.command == kNTFileCommand ? 2 : 1;
  const std::string_view text = parts.field_text;
  size_t fields = 0;
  std::string_view parameter;
  ForEachCommaEntry(text, [&](std::string_view entry) {
    // Counts the entry and passes over those before the parameters. For a File line with three or
    // more entries the third call sees 2 < 2 fail, takes the entry and stops with fields at 3;
    // with two entries the walk ends with fields at 2 and an empty parameter.
    if (fields++ < parameter_field) return true;
    // A view into the line stays valid; an unquoted copy would not.
    const std::less<const char*> before;
    // std::less orders pointers into unrelated buffers, for which the plain operators promise no
    // result. The end of the text counts as inside, so an empty last entry needs no copy.
    const bool in_text =
        !before(entry.data(), text.data()) && !before(text.data() + text.size(), entry.data());
    if (in_text) {
      parameter = entry;
    } else {
      scratch.assign(entry);
      parameter = scratch;
    }
    return false;
  });
  // A rule without parameters gives an empty view, not nullopt; nullopt is kept for lines that
  // ParseFields would refuse too.
  if (fields < MinimumFields(parts.command)) return std::nullopt;
  return parameter;
}

// ---------------------------------------------------------------------------
// RuleFileReader

RuleFileReader::RuleFileReader(const platform::FileSystem& fs, IncludeFileKeys keys)
    : fs_(fs), keys_(std::move(keys)) {}

std::vector<std::string> RuleFileReader::ListRuleFiles(std::string_view mask,
                                                       std::string* unlistable) const {
  int error = 0;
  std::vector<std::string> files = matching::FindFilesByMask(fs_, mask, &error);
  if (unlistable != nullptr) {
    // Cleared on each call, so a report used for several folders tells about the last one listed
    // and not an earlier failure.
    unlistable->clear();
    if (error != 0) {
      const std::string folder = matching::MaskFolder(mask);
      // A mask without a folder part is reported as the current folder. If the host path comes out
      // empty, the folder is named as the mask wrote it.
      std::string native = fs_.NativePath(folder.empty() ? "." : folder);
      if (native.empty()) native = folder;
      *unlistable = native + ": " + ErrnoText(error);
    }
  }
  return files;
}

// Drops the found flag of ForEachLine, so a missing file and an empty one look alike to the
// caller.
std::vector<std::string> RuleFileReader::ReadLines(std::string_view file_name) const {
  std::vector<std::string> lines;
  ForEachLine(file_name, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

bool RuleFileReader::ForEachLine(std::string_view file_name, const LineSink& sink,
                                 bool* ends_inside_a_line) const {
  // One reader per file: the line cipher is one chain per file.
  TIncludeFile include_file(keys_);
  const bool found = include_file.LoadFromFile(fs_, fs_.NativePath(file_name), sink);
  // Reached only when decoding did not throw; after an exception the caller's flag still holds its
  // old value.
  if (ends_inside_a_line != nullptr) *ends_inside_a_line = include_file.EndedInsideALine();
  return found;
}

// ---------------------------------------------------------------------------
// TFileScanItem

const std::string& TFileScanItem::Filename(const PathExpander& expand) {
  // The first non-empty result wins: a later call with another expander gets the kept text. The
  // call writes to the item, so one item must not be resolved from two threads at once.
  if (filename_.empty()) {
    filename_ = expand ? expand(raw_filename_) : paths::ExpandPathVariables(raw_filename_);
  }
  return filename_;
}

const std::vector<std::string>& TFileScanItem::Filenames() {
  if (filenames_.empty()) paths::ExpandPathVariants(raw_filename_, filenames_);
  return filenames_;
}

// Both checks come before the first assignment, which is what leaves the item untouched when the
// line is refused.
bool TFileScanItem::ParseFields(const RuleLineParts& parts) {
  if (!IsFileRuleCommand(parts.command)) return false;
  std::vector<std::string> fields = SplitCommaText(parts.field_text);
  if (fields.size() < MinimumFields(parts.command)) return false;
  // Fields beyond the parameters are ignored.
  if (parts.command == kFileCommand || parts.command == kNTFileCommand) {
    SetDescription(fields[0]);
    raw_filename_ = std::move(fields[1]);
    parameter_ = fields.size() > 2 ? std::move(fields[2]) : std::string();
  } else {
    SetDescription(parts.command == kDownloadFileCommand ? kInstallerDescription
                                                         : kTempDescription);
    // "setup.exe" becomes "*\setup.exe", so the rule matches by name in whichever folder is
    // searched.
    raw_filename_ = std::string(kAnyFolder) + fields[0];
    parameter_ = fields.size() > 1 ? std::move(fields[1]) : std::string();
  }
  return true;
}

bool TFileScanItem::ParseRuleLine(std::string_view line) {
  const RuleLineParts parts = SplitRuleLine(line);
  if (!ParseFields(parts)) return false;
  // Set after the fields are accepted, so a refused line cannot leave its identities on the item.
  SetIdentity(parts);
  return true;
}

bool TFileScanItem::ParseRuleFields(std::string_view line) {
  return ParseFields(SplitRuleLine(line, false));
}

std::string TFileScanItem::RuleLines() const {
  std::string lines = CommonRuleLines(*this);
  // Any level other than dlFullMatch is written as suspicious.
  lines.append(level_ == dlFullMatch ? "level=full\r\n" : "level=suspicious\r\n");
  return lines;
}

std::string TFileScanItem::DisplayName() const {
  return Description().empty() ? std::string("TFileScanItem") : Description();
}

// ---------------------------------------------------------------------------
// TFileScanList

TFileScanItem& TFileScanList::Add() {
  // Each rule has its own allocation, so the returned reference survives later growth of the
  // vector.
  items_.push_back(std::make_unique<TFileScanItem>());
  return *items_.back();
}

void TFileScanList::LoadRuleFile(const RuleFileReader& reader, std::string_view file_name,
                                 bool with_hosts, RuleLoadReport* report) {
  AddLines(ReadOrReport(reader, file_name, report), with_hosts);
}

void TFileScanList::LoadRuleFolder(const RuleFileReader& reader, std::string_view mask,
                                   bool with_hosts, RuleLoadReport* report) {
  for (const std::string& file :
       reader.ListRuleFiles(mask, report != nullptr ? &report->unlistable_folder : nullptr)) {
    LoadRuleFile(reader, file, with_hosts, report);
  }
}

// The header and comment state is local to the call, so nothing carries over from one file to the
// next.
void TFileScanList::AddLines(const std::vector<std::string>& lines, bool with_hosts) {
  std::string product(kUnknownProduct);
  std::string category, date, author;
  for (const std::string& text : lines) {
    const std::string_view line = text;
    // Headers, the two tagged comments and every command need a colon, so a line without one can
    // be dropped before the prefix tests.
    if (line.find(':') == std::string_view::npos) continue;
    if (line.starts_with(kProductHeader)) {
      const std::string_view name = line.substr(kProductHeader.size());
      // ":: Name|extra" gives "Name"; without a "|" find returns npos and substr keeps the whole
      // rest.
      product = std::string(name.substr(0, name.find('|')));
      // Category, date and author belong to the product above them; without the reset, rules of
      // the next product would inherit them.
      category.clear();
      date.clear();
      author.clear();
    } else if (line.starts_with(kCategoryComment)) {
      const std::string_view rest = line.substr(kCategoryComment.size());
      category = std::string(rest.substr(0, rest.find('}')));
    } else if (line.starts_with(kAuthorComment)) {
      // "// {Det:author,date}"; without a comma the whole rest, brace and
      // all, is the author and the date stays.
      const std::string_view rest = line.substr(kAuthorComment.size());
      const size_t comma = rest.find(',');
      if (comma == std::string_view::npos) {
        author = std::string(rest);
      } else {
        author = std::string(rest.substr(0, comma));
        // For "// {Det:author,2008-01-31}" the tag takes 8 characters and the comma is at 6 in the
        // rest, so the date starts at 15 and runs to the brace.
        const std::string_view after = line.substr(kAuthorComment.size() + comma + 1);
        date = std::string(after.substr(0, after.find('}')));
      }
    }
    // Comes after the tag branches, since the tagged lines are comments themselves and would
    // otherwise never be read.
    if (line.starts_with(kComment)) continue;

    // A product header reaches here too; its command word is empty.
    const std::string_view command = SplitRuleLine(line, false).command;
    if (IsFileRuleCommand(command)) {
      auto rule = std::make_unique<TFileScanItem>();
      if (!rule->ParseRuleLine(line)) continue;
      // ParseRuleLine leaves these four fields alone, so they are filled in from the lines above
      // the rule.
      rule->SetProduct(product);
      rule->SetCategory(category);
      rule->SetDate(date);
      rule->SetDetective(author);
      items_.push_back(std::move(rule));
    } else if (with_hosts && command == kHostRedirectCommand) {
      // Parsed in a local item first, so a refused line adds no empty entry to the host list.
      THostScanItem rule;
      if (!rule.ParseHostRuleLine(line)) continue;
      rule.SetProduct(product);
      rule.SetCategory(category);
      rule.SetDate(date);
      rule.SetDetective(author);
      hosts_.Add() = std::move(rule);
    }
  }
}

// ---------------------------------------------------------------------------
// TAlternativeFileScanList

TAlternativeFileScanList::TAlternativeFileScanList() = default;
TAlternativeFileScanList::~TAlternativeFileScanList() = default;
TAlternativeFileScanList::TAlternativeFileScanList(TAlternativeFileScanList&&) noexcept = default;
TAlternativeFileScanList& TAlternativeFileScanList::operator=(TAlternativeFileScanList&&) noexcept =
    default;

void TAlternativeFileScanList::Add(std::string_view line) {
  // A line never spans two blocks: when the rest of the current one is too short, that rest stays
  // unused and a new block is opened. A line longer than kBlockSize gets a block of its own
  // length.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < line.size()) {
    std::string block;
    block.reserve(std::max(kBlockSize, line.size()));
    blocks_.push_back(std::move(block));
  }
  std::string& block = blocks_.back();
  // The new page is left uninitialised; slots from count_ on hold no position and must not be
  // read.
  if (count_ % kStartsPerPage == 0) {
    start_pages_.push_back(std::make_unique_for_overwrite<uint64_t[]>(kStartsPerPage));
  }
  // The position is taken before the append, while the block's size is still the line's start.
  // Block 2 at offset 300 packs to (2 << 32) | 300.
  start_pages_.back()[count_ % kStartsPerPage] =
      (static_cast<uint64_t>(blocks_.size() - 1) << 32) | block.size();
  ++count_;
  block.append(line);
}

void TAlternativeFileScanList::Clear() {
  // Give the memory back: a reload fills the list again from nothing.
  std::vector<std::string>().swap(blocks_);
  std::vector<std::unique_ptr<uint64_t[]>>().swap(start_pages_);
  count_ = 0;
  file_count_ = 0;
  product_count_ = 0;
}

void TAlternativeFileScanList::Truncate(size_t count) {
  if (count >= count_) return;
  const uint64_t end = Start(count);  // where the first line removed begins
  count_ = count;
  start_pages_.resize((count + kStartsPerPage - 1) / kStartsPerPage);
  // The block where the first removed line began stays, cut back to that offset, so Add can go on
  // filling it. The file and product counts are left to the caller.
  blocks_.resize(static_cast<size_t>(end >> 32) + 1);
  blocks_.back().resize(static_cast<size_t>(end & kOffsetMask));
}

std::string_view TAlternativeFileScanList::Strings(size_t index) const {
  const uint64_t start = Start(index);
  const std::string& block = blocks_[static_cast<size_t>(start >> 32)];
  const size_t offset = static_cast<size_t>(start & kOffsetMask);
  size_t end = block.size();
  if (index + 1 < count_) {
    const uint64_t next = Start(index + 1);
    if ((next >> 32) == (start >> 32)) end = static_cast<size_t>(next & kOffsetMask);
  }
  return std::string_view(block).substr(offset, end - offset);
}

// Counts capacity, not use: the unused tails of blocks and the whole of the last page are
// included, the host rules are not.
size_t TAlternativeFileScanList::MemoryBytes() const {
  size_t bytes = start_pages_.capacity() * sizeof(start_pages_[0]) +
                 start_pages_.size() * kStartsPerPage * sizeof(uint64_t) +
                 blocks_.capacity() * sizeof(std::string);
  for (const std::string& block : blocks_) bytes += block.capacity();
  return bytes;
}

void TAlternativeFileScanList::LoadRuleFile(const RuleFileReader& reader,
                                            std::string_view file_name, bool with_hosts,
                                            RuleLoadReport* report) {
  // Lines are stored as the reader decodes them, so that a large file's
  // text is never held beside the list. A file that fails on the way is
  // taken back out whole: a file adds all its lines or none.
  const size_t lines_before = count_;
  const size_t file_count_before = file_count_;
  const size_t product_count_before = product_count_;
  const size_t hosts_before = hosts_.Count();
  const size_t ignored_before = report != nullptr ? report->ignored_lines.size() : 0;
  const size_t notes_before = report != nullptr ? report->notes.size() : 0;
  // Unlike the collection, the line list starts every file without a product.
  std::string product;
  // Advances for every decoded line, kept or not, so reported numbers are positions in the file;
  // at the end it is the file's line count.
  size_t index = 0;
  bool ends_inside_a_line = false;
  try {
    reader.ForEachLine(
        file_name,
        [&](std::string_view line) {
          AddLine(file_name, index++, line, with_hosts, report, product);
        },
        &ends_inside_a_line);
  } catch (const std::exception& e) {
    // Undoes exactly what this file added, in the lines, counts, host rules and report, so the
    // files loaded before it keep theirs. The unreadable entry is added after the cut and survives
    // it.
    Truncate(lines_before);
    file_count_ = file_count_before;
    product_count_ = product_count_before;
    hosts_.Truncate(hosts_before);
    if (report != nullptr) {
      report->ignored_lines.resize(ignored_before);
      report->notes.resize(notes_before);
      report->unreadable_files.push_back({std::string(file_name), e.what()});
    }
    return;
  }
  if (report != nullptr && ends_inside_a_line) {
    // AddLine may already have opened a note for this file; a second one is made only when it has
    // not.
    if (report->notes.size() == notes_before) report->notes.push_back(NotesOf(file_name));
    report->notes.back().ends_inside_a_line = true;
  }
  if (report != nullptr && report->notes.size() > notes_before) report->notes.back().lines = index;
}

void TAlternativeFileScanList::LoadRuleFolder(const RuleFileReader& reader, std::string_view mask,
                                              bool with_hosts, RuleLoadReport* report) {
  for (const std::string& file :
       reader.ListRuleFiles(mask, report != nullptr ? &report->unlistable_folder : nullptr)) {
    LoadRuleFile(reader, file, with_hosts, report);
  }
}

void TAlternativeFileScanList::AddLine(std::string_view file_name, size_t i, std::string_view line,
                                       bool with_hosts, RuleLoadReport* report,
                                       std::string& product) {
  // Every ignored line is counted, but for the notes a rule author keeps
  // scrambled or encrypted; its reason is made only where it is kept.
  const auto ignore = [&](const auto& reason) {
    if (report == nullptr) return;
    if (line.starts_with("##") || line.starts_with("#%")) {
      if (report->collect_ignored_lines) NoteIgnored(report, file_name, i, line, reason());
      return;
    }
    // Files load one after another, so the last note is the only one that can belong to the
    // current file. It is created at the first counted line, and a file without cause gets none.
    if (report->notes.empty() || report->notes.back().file != file_name) {
      report->notes.push_back(NotesOf(file_name));
    }
    RuleFileNotes& notes = report->notes.back();
    // Just the first reason is built and kept; later lines raise the count without the cost of
    // making a text, unless ignored lines are collected.
    if (++notes.ignored_lines == 1) {
      notes.first_ignored_line = i + 1;
      notes.first_reason = reason();
    }
    if (report->collect_ignored_lines) NoteIgnored(report, file_name, i, line, reason());
  };
  if (line.find(':') == std::string_view::npos) {
    if (!IsBlankLine(line) && !line.starts_with(kComment)) {
      ignore([] { return std::string("no \":\""); });
    }
    return;
  }
  if (line.starts_with(kProductHeader)) {
    Add(line);
    // The product keeps a "|" and what follows it here.
    product = std::string(line.substr(kProductHeader.size()));
    ++product_count_;
    return;
  }
  const std::string_view command = RuleCommandOf(line);
  if (IsFileRuleCommand(command)) {
    // Stored before its fields are looked at, so the list and its count do not depend on whether a
    // report was passed. The check below serves the report alone.
    Add(line);
    ++file_count_;
    if (report != nullptr) {
      std::string scratch;
      if (!FileRuleParameterOf(line, scratch)) ignore([&] { return UnparsedFileRuleReason(line); });
    }
    return;
  }
  // With host rules switched off the line is passed over without a note, since the caller did not
  // ask for it.
  if (command == kHostRedirectCommand) {
    if (!with_hosts) return;
    THostScanItem rule;
    if (rule.ParseHostRuleLine(line)) {
      rule.SetProduct(product);
      hosts_.Add() = std::move(rule);
    } else {
      ignore([] { return std::string("too few fields: HostRedirect needs at least 1"); });
    }
    return;
  }
  // Comments are not kept, so rules from this list have no category,
  // date or author.
  if (line.starts_with(kComment) || report == nullptr) return;
  // A command of the rule language that the scanner leaves to others is
  // no loss; only the lint lists it.
  const bool on_purpose =
      FindRdiCommand(command) != nullptr &&
      !((line.starts_with("0x") || line.starts_with("0X")) && !IsWellFormedPrefix(line));
  // A known command behind a malformed prefix is not excused: "0x0001234G:" before such a command
  // still counts as an ignored line, with the prefix as its reason. An excused line goes into the
  // collected list but never into the notes.
  if (on_purpose) {
    if (report->collect_ignored_lines) {
      NoteIgnored(report, file_name, i, line, UnknownCommandReason(line, command));
    }
    return;
  }
  ignore([&] { return UnknownCommandReason(line, command); });
}

std::string DescribeRuleFileNotes(const std::vector<RuleFileNotes>& notes) {
  std::string text;
  for (const RuleFileNotes& file : notes) {
    // A note with neither cause would add a bare file name, so it is left out of the text.
    if (file.ignored_lines == 0 && !file.ends_inside_a_line) continue;
    if (!text.empty()) text += "; ";
    text += file.file + ":";
    if (file.ignored_lines > 0) {
      text += " " + std::to_string(file.ignored_lines) +
              (file.ignored_lines == 1 ? " line" : " lines") + " ignored, the first (line " +
              std::to_string(file.first_ignored_line) + ") for " + file.first_reason;
    }
    if (file.ends_inside_a_line) {
      if (file.ignored_lines > 0) text += ",";
      text += " ends inside line " + std::to_string(file.lines) +
              " (no line break after it): it may be cut short";
    }
  }
  return text;
}

}  // namespace kx::rules
