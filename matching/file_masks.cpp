#include "matching/file_masks.h"

#include <cctype>

#include "matching/constants.h"
#include "matching/text_ops.h"
#include "matching/utStringCompare.h"

namespace kx::matching {
namespace {

enum class MaskForm { kPlain, kPrefixed, kRegularExpression };

MaskForm FormOf(std::string_view mask) {
  if (mask.starts_with(kPrefixRegularExpression)) return MaskForm::kRegularExpression;
  if (mask.starts_with('<')) return MaskForm::kPrefixed;
  return MaskForm::kPlain;
}

// Up to and including the last separator. "/" counts beside "\" and ":"
// because masks may carry host paths ("/opt/kx/Includes\*.rdi"); a name can
// contain none of the three.
std::string_view FolderPart(std::string_view path) {
  const size_t last = path.find_last_of("\\/:");
  return last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
}

// The folder of a "<regexpr>" mask (prefix removed): the text up to the last
// escaped backslash "\\", with its escapes undone. Escapes are read in pairs
// from the left, so "\\\." is a backslash and a dot, not "\" + "\\.". Path
// variables escape ".", "(" and ")" in the folders they insert; those are
// undone too, so that "C:\\Program Files \(x86\)\\" lists the folder it
// names. Without any "\\" the last "/" ends the folder.
std::string RegexFolder(std::string_view expression) {
  size_t end = 0;
  size_t last_slash = 0;
  for (size_t i = 0; i < expression.size(); ++i) {
    if (expression[i] == '\\') {
      if (i + 1 < expression.size() && expression[i + 1] == '\\') end = i + 2;
      ++i;
    } else if (expression[i] == '/') {
      last_slash = i + 1;
    }
  }
  if (end == 0) end = last_slash;
  std::string folder;
  folder.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    const char c = expression[i];
    // "\d", "\w" and the like are no literal text and stay as written.
    if (c == '\\' && i + 1 < end && !std::isalnum(static_cast<unsigned char>(expression[i + 1]))) {
      folder += expression[++i];
    } else {
      folder += c;
    }
  }
  return folder;
}

// Trim as the directory search's callers always did: blanks and control
// characters (every byte up to 0x20) at both ends.
std::string_view TrimName(std::string_view name) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  return name;
}

}  // namespace

std::string MaskFolder(std::string_view mask) {
  switch (FormOf(mask)) {
    case MaskForm::kPlain:
      return std::string(FolderPart(mask));
    case MaskForm::kPrefixed: {
      const size_t close = mask.find('>');
      // "<" without ">": the whole mask stands for the rest.
      const std::string_view rest = close == std::string_view::npos ? mask : mask.substr(close + 1);
      return std::string(FolderPart(rest));
    }
    case MaskForm::kRegularExpression:
      return RegexFolder(mask.substr(kPrefixRegularExpression.size()));
  }
  return std::string();
}

bool MatchesDirectorySearch(std::string_view name, std::string_view name_pattern) {
  const internal::FoldedText n(name);
  const internal::FoldedText p(name_pattern);
  if (internal::Glob(n.view(), p.view())) return true;
  // A trailing ".*" also fits where the name ends: "*.*" is every name, and
  // "readme.*" fits "README" too.
  const std::string_view folded = p.view();
  return folded.ends_with(".*") && internal::Glob(n.view(), folded.substr(0, folded.size() - 2));
}

std::vector<std::string> ListFolderEntries(const platform::FileSystem& fs, std::string_view mask,
                                           bool include_files, bool include_folders, NameForm form,
                                           int* error) {
  const MaskForm mask_form = FormOf(mask);
  const std::string folder = MaskFolder(mask);
  // Only the plain form filters by name here; the others list everything and
  // compare each full path with the whole mask.
  const std::string_view name_pattern =
      mask_form == MaskForm::kPlain ? mask.substr(folder.size()) : std::string_view();

  std::vector<std::string> result;
  std::vector<platform::DirEntry> entries;
  const int listed = fs.ListFolder(folder.empty() ? "." : folder, entries);
  if (error != nullptr) *error = listed;
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_directory ? !include_folders : !include_files) continue;
    if (mask_form == MaskForm::kPlain && !MatchesDirectorySearch(entry.name, name_pattern)) {
      continue;
    }
    const std::string_view name = TrimName(entry.name);
    std::string path = folder + std::string(name);
    if (mask_form != MaskForm::kPlain &&
        !MatchesPattern(path, mask, true, CompareKind::kWildcard)) {
      continue;
    }
    result.push_back(form == NameForm::kFullPath ? std::move(path) : std::string(name));
  }
  return result;
}

std::vector<std::string> FindFilesByMask(const platform::FileSystem& fs, std::string_view mask,
                                         int* error) {
  // The mask goes on unchanged. Splitting it and joining the parts again
  // would give the same text for every plain and prefixed mask, and would
  // corrupt a "<regexpr>" mask whose folder holds escapes other than "\\".
  return ListFolderEntries(fs, mask, true, false, NameForm::kFullPath, error);
}

}  // namespace kx::matching
