// File rules and the two lists that hold a rule database.
//
// A rule file, once decoded (rules/brxIncludeFile.h), is a run of sections:
//
//   :: Product name|anything           product header
//   // {Cat:Spyware}                    category of the rules that follow
//   // {Det:author,2008-01-31}          author and date
//   File:"<$FILE_DATA>","<$WINDIR>\Malware.txt","filesize=182,md5=83C3..."
//   0x00012345:NTFile:"<$FILE_EXE>","<$SYSDIR>\bad.exe"
//   DownloadFile:"setup.exe","md5=..."
//   HostRedirect:"*.ads.example",,"killlocal"
//   // any other comment
//
// The file rules are File and NTFile (description, file name, parameters)
// and DownloadFile and TempFile (file name, parameters; the file name gets
// "*\" in front). Lines without ":", other commands and command words in
// another letter case are no rules.
//
// Two containers:
//   TFileScanList             every rule parsed at load time, with category,
//                             date and author from the comments;
//   TAlternativeFileScanList  only the raw file-rule lines and product
//                             headers, stored compactly; a rule is parsed
//                             from its line when it is needed (the file
//                             checker does this), without comment data.
// Both load their host rules (rules/host_scan_list.h) into Hosts() when asked.
//
// Loading never throws for a bad rule file: a file that cannot be read or
// decoded adds nothing and is recorded in the RuleLoadReport. Only a mask
// that is an invalid "<regexpr>" throws (matching::RegexError). The lists
// have no lock of their own: loading is for one thread; once loaded, their
// const members may be read from any number of threads at once (the file
// checker shares a loaded rule set between its scans).
#ifndef KX_RULES_FILE_SCAN_LIST_H_
#define KX_RULES_FILE_SCAN_LIST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/brxIncludeFile.h"
#include "rules/host_scan_list.h"
#include "rules/rdi_item.h"

namespace kx::platform {
class FileSystem;
}

namespace kx::rules {

// Replaces the path variables in a text ("<$WINDIR>\x" to "C:\Windows\x").
// An empty function stands for the process-wide tables
// (paths::ExpandPathVariables).
using PathExpander = std::function<std::string(std::string_view)>;

// What the loaders make of a rule line with this command word (compared
// exactly): a file rule (File, NTFile, DownloadFile, TempFile), a host rule
// (HostRedirect, when host rules are asked for), or nothing.
enum class CommandUse { kIgnored, kFileRule, kHostRule };
CommandUse LoaderUseOfCommand(std::string_view command);

// The command word of a rule line as the line list reads it: the first 11
// characters go when the line starts with "0x" (a well-formed prefix is
// "0x" + 8 digits + ":"), then the text before the first ":"; empty when
// there is none.
std::string_view RuleCommandOf(std::string_view line);

// The advanced parameters of a file-rule line, exactly as
// TFileScanItem::ParseRuleFields would set Parameter(), without parsing or
// copying the rest of the line: nullopt when the line is no file rule. The
// view points into `line` or, when the field holds a doubled double quote,
// into `scratch`.
std::optional<std::string_view> FileRuleParameterOf(std::string_view line, std::string& scratch);

// Why one file or one line did not load. Line numbers are 1-based positions
// in the file's decoded lines.
struct RuleFileProblem {
  std::string file;
  std::string reason;
};
struct IgnoredRuleLine {
  std::string file;
  size_t line_number = 0;
  std::string text;
  std::string reason;
};

// What the line list noticed in one file that loaded: the lines it ignored
// (as ignored_lines would list them, less lines of commands the scanner does
// not read on purpose and the "##" and "#%" lines that rule authors keep as
// notes), and whether the file ends inside a line, with no
// line break after its last one (the writers always end it; a file cut
// short does not).
struct RuleFileNotes {
  std::string file;
  size_t ignored_lines = 0;
  size_t first_ignored_line = 0;  // 1-based
  std::string first_reason;
  size_t lines = 0;
  bool ends_inside_a_line = false;
};

// Filled by the loaders: a rule folder that could not be listed (empty when
// it was listed: "<folder>: <why>"), every file that could not be read, and,
// when collect_ignored_lines is set (the line list only), every line that
// will never be a rule, with the reason. Blank lines and comments are not
// listed. The line list also fills `notes`, whatever collect_ignored_lines
// says, for every file that gives cause.
struct RuleLoadReport {
  bool collect_ignored_lines = false;
  std::string unlistable_folder;
  std::vector<RuleFileProblem> unreadable_files;
  std::vector<IgnoredRuleLine> ignored_lines;
  std::vector<RuleFileNotes> notes;
};

// One text naming each file of `notes`: how many lines it ignored and the
// first one's reason, and a file that ends inside a line; empty when there
// are none. For the line that says a reload took place.
std::string DescribeRuleFileNotes(const std::vector<RuleFileNotes>& notes);

// Where the loaders find their rule files and how they read them: folder
// listings, host paths and the files' bytes through `fs`, each file through
// a fresh include file reader with `keys`. Keeps a reference to `fs`, which
// must outlive it.
class RuleFileReader {
 public:
  RuleFileReader(const platform::FileSystem& fs, IncludeFileKeys keys);
  RuleFileReader(const RuleFileReader&) = default;
  RuleFileReader& operator=(const RuleFileReader&) = delete;

  // The files the mask selects, in the order the folder lists them. With
  // `unlistable`: empty, or "<folder>: <why>" when the folder cannot be
  // listed (missing, no folder, not searchable), which selects nothing.
  std::vector<std::string> ListRuleFiles(std::string_view mask,
                                         std::string* unlistable = nullptr) const;
  // The decoded lines of a file; none when it does not exist. Throws what
  // the include reader throws (IncludeFileError, FileError, ...).
  std::vector<std::string> ReadLines(std::string_view file_name) const;
  // The same one line at a time, as they are decoded; false when the file
  // does not exist. When it throws, the sink may have had some lines. With
  // `ends_inside_a_line`: whether the last line had no line break.
  bool ForEachLine(std::string_view file_name, const LineSink& sink,
                   bool* ends_inside_a_line = nullptr) const;

 private:
  const platform::FileSystem& fs_;
  IncludeFileKeys keys_;
};

// One file rule.
class TFileScanItem : public TRDIItem {
 public:
  TFileScanItem() = default;
  TFileScanItem(const TFileScanItem&) = default;
  TFileScanItem& operator=(const TFileScanItem&) = default;
  TFileScanItem(TFileScanItem&&) = default;
  TFileScanItem& operator=(TFileScanItem&&) = default;

  // The file name as written in the rule, path variables included.
  const std::string& RawFilename() const { return raw_filename_; }
  // The advanced file parameters, unchanged; empty when the rule has none.
  const std::string& Parameter() const { return parameter_; }
  TDetectionLevel Level() const { return level_; }
  void SetLevel(TDetectionLevel value) { level_ = value; }

  // RawFilename with each path variable replaced by its single value,
  // resolved on the first call (with `expand`, or the process-wide tables)
  // and kept; while the result is empty, later calls resolve again.
  const std::string& Filename(const PathExpander& expand = nullptr);
  // Every path RawFilename stands for (paths::ExpandPathVariants), resolved
  // on the first call and kept.
  const std::vector<std::string>& Filenames();

  // Fills the rule from a rule line and answers whether it is a file rule:
  // a File or NTFile line with at least 2 fields, or a DownloadFile or
  // TempFile line with at least 1. Sets the description, the raw file name,
  // the parameters and the identities; Product, Category, Date and Detective
  // stay as they were. For any other line nothing changes.
  bool ParseRuleLine(std::string_view line);
  // The same without the identities (no CRC is computed).
  bool ParseRuleFields(std::string_view line);

  // The answer lines: product, description, category, ruleid and
  // "level=full" or "level=suspicious", each ended by CR LF.
  std::string RuleLines() const;

  // Description, or "TFileScanItem" when there is none.
  std::string DisplayName() const override;

 private:
  bool ParseFields(const RuleLineParts& parts);

  std::string raw_filename_;
  std::string parameter_;
  std::string filename_;  // cache of Filename()
  std::vector<std::string> filenames_;
  TDetectionLevel level_ = dlFullMatch;
};

// Every file rule of the loaded files, parsed, in load order, with the host
// rules beside them. Rules keep their address while they are in the list.
// Not copyable; movable.
//
// The checker's collection mode (FileCheckerOptions::use_alternative false)
// and the tests and benchmarks that compare the two forms use this list; the
// service always runs on the line list below (TAlternativeFileScanList),
// which keeps each rule as its unparsed line.
class TFileScanList {
 public:
  TFileScanList() = default;
  TFileScanList(const TFileScanList&) = delete;
  TFileScanList& operator=(const TFileScanList&) = delete;
  TFileScanList(TFileScanList&&) = default;
  TFileScanList& operator=(TFileScanList&&) = default;

  // Appends a new empty rule and returns it.
  TFileScanItem& Add();
  // Frees the file rules; the host rules are cleared separately.
  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  // REQUIRES: index < Count().
  TFileScanItem& Items(size_t index) { return *items_[index]; }
  const TFileScanItem& Items(size_t index) const { return *items_[index]; }
  THostScanList& Hosts() { return hosts_; }
  const THostScanList& Hosts() const { return hosts_; }

  // Appends the rules of one file (its host rules too with `with_hosts`).
  // A file that does not exist adds nothing; one that cannot be read adds
  // nothing and goes into `report` when given.
  void LoadRuleFile(const RuleFileReader& reader, std::string_view file_name, bool with_hosts,
                    RuleLoadReport* report = nullptr);
  // LoadRuleFile for every file the mask selects, in listing order.
  void LoadRuleFolder(const RuleFileReader& reader, std::string_view mask, bool with_hosts,
                      RuleLoadReport* report = nullptr);

 private:
  void AddLines(const std::vector<std::string>& lines, bool with_hosts);

  std::vector<std::unique_ptr<TFileScanItem>> items_;
  THostScanList hosts_;
};

// The file-rule lines and product headers of the loaded files, unparsed, in
// load order, with the host rules (parsed) beside them; the list the service
// runs on. Lines are kept in large blocks with one 8-byte position each, so
// a million rules take little more than their text. A view returned by
// Strings() stays valid until Clear(). Not copyable; movable.
class TAlternativeFileScanList {
 public:
  TAlternativeFileScanList();
  ~TAlternativeFileScanList();
  TAlternativeFileScanList(const TAlternativeFileScanList&) = delete;
  TAlternativeFileScanList& operator=(const TAlternativeFileScanList&) = delete;
  TAlternativeFileScanList(TAlternativeFileScanList&&) noexcept;
  TAlternativeFileScanList& operator=(TAlternativeFileScanList&&) noexcept;

  // Appends a line as it is; the counts do not change.
  void Add(std::string_view line);
  // Removes every line and sets both counts to 0; the host rules are
  // cleared separately.
  void Clear();
  size_t Count() const { return count_; }
  // REQUIRES: index < Count().
  std::string_view Strings(size_t index) const;
  std::string_view operator[](size_t index) const { return Strings(index); }

  // Lines added as file rules and as product headers by the loaders.
  size_t FileCount() const { return file_count_; }
  size_t ProductCount() const { return product_count_; }
  THostScanList& Hosts() { return hosts_; }
  const THostScanList& Hosts() const { return hosts_; }

  // Appends the file-rule lines and product headers of one file, and its
  // host rules with `with_hosts`. File-rule lines are recognised by their
  // command word alone; a line with too few fields is kept and counted (it
  // never parses into a rule). A file that does not exist adds nothing; one
  // that cannot be read adds nothing and goes into `report` when given.
  void LoadRuleFile(const RuleFileReader& reader, std::string_view file_name, bool with_hosts,
                    RuleLoadReport* report = nullptr);
  void LoadRuleFolder(const RuleFileReader& reader, std::string_view mask, bool with_hosts,
                      RuleLoadReport* report = nullptr);

  // Bytes held for the lines and their positions.
  size_t MemoryBytes() const;

 private:
  // Stores line `index` (0-based) of a file if it is a file rule or a
  // product header, or parses it into Hosts(); `product` carries the last
  // header's product from line to line.
  void AddLine(std::string_view file_name, size_t index, std::string_view line, bool with_hosts,
               RuleLoadReport* report, std::string& product);

  // Removes the lines from `count` on, and their text.
  void Truncate(size_t count);
  // Line positions are kept in pages: a growing list never copies them (a
  // vector that doubles holds old and new at once, and up to twice what it
  // needs after), and at most one page is partly unused.
  static constexpr unsigned kStartsPageBits = 16;
  static constexpr size_t kStartsPerPage = size_t{1} << kStartsPageBits;
  // The packed position of line `index` (below).
  uint64_t Start(size_t index) const {
    return start_pages_[index >> kStartsPageBits][index & (kStartsPerPage - 1)];
  }

  // Line i is at blocks_[Start(i) >> 32] from offset (Start(i) & 0xFFFFFFFF)
  // up to the next line's start in the same block, or the block's end. A
  // block is reserved once and never grows past its capacity, so views into
  // it stay valid and loading never copies the text already stored.
  std::vector<std::string> blocks_;
  std::vector<std::unique_ptr<uint64_t[]>> start_pages_;
  size_t count_ = 0;
  size_t file_count_ = 0;
  size_t product_count_ = 0;
  THostScanList hosts_;
};

}  // namespace kx::rules

#endif  // KX_RULES_FILE_SCAN_LIST_H_
