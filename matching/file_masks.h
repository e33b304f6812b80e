// File masks: one folder's files chosen by a path whose last part names them.
//
// A mask has one of three forms:
//
//   plain                "C:\KX\Includes\*.rdi"
//       The folder part (up to the last "\", "/" or ":") is listed and each
//       name is matched with the last part as a Windows directory search
//       does: "*" any run, "?" one character, letter case ignored, and a
//       trailing ".*" also matching names without a dot ("*.*" is every
//       name). Short 8.3 names and the other DOS wildcard quirks are not
//       modelled.
//   prefixed             "<wc>C:\KX\Includes\*.rdi", "<substr>C:\KX\Includes\qa"
//       Everything after the first ">" up to its last "\", "/" or ":" is the
//       folder; every entry's full path (folder + name) is compared with the
//       whole mask by MatchesPattern, ignoring case, wildcards by default.
//   regular expression   "<regexpr>C:\\KX\\Includes\\.*\.rdi$"
//       Folder separators are escaped backslashes; the folder is the text up
//       to the last "\\" with its escapes undone (without any "\\", up to the
//       last "/"). The expression is searched, unanchored and ignoring case,
//       in every entry's full path.
//
// Entry names are trimmed of leading and trailing blanks and control
// characters. Results keep the order of the folder listing. A missing or
// unreadable folder gives an empty list; an invalid expression in a
// "<regexpr>" mask throws RegexError. Stateless: any thread may call.
#ifndef KX_MATCHING_FILE_MASKS_H_
#define KX_MATCHING_FILE_MASKS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace kx::matching {

// How ListFolderEntries names what it finds.
enum class NameForm : uint8_t {
  kBareName = 0,  // "x.rdi"
  kFullPath = 1,  // folder part of the mask + name: "C:\KX\Includes\x.rdi"
};

// The files (never folders) of the mask's folder that the mask selects, as
// full paths. With `error`: 0, or the errno value of a folder that cannot be
// listed (platform::FileSystem::ListFolder), which selects nothing.
std::vector<std::string> FindFilesByMask(const platform::FileSystem& fs, std::string_view mask,
                                         int* error = nullptr);

// The entries of the mask's folder that the mask selects: files when
// `include_files`, folders when `include_folders`. `error` as above.
std::vector<std::string> ListFolderEntries(const platform::FileSystem& fs, std::string_view mask,
                                           bool include_files, bool include_folders, NameForm form,
                                           int* error = nullptr);

// The folder a mask lists, as it is put in front of the names:
// "C:\KX\Includes\" for all three example masks above; empty when the mask
// names no folder (the current folder is then listed).
std::string MaskFolder(std::string_view mask);

// Whether `name` fits the last part of a plain mask, by the directory-search
// rules above.
bool MatchesDirectorySearch(std::string_view name, std::string_view name_pattern);

}  // namespace kx::matching

#endif  // KX_MATCHING_FILE_MASKS_H_
