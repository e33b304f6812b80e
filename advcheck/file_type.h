// File types by content (libmagic), named as the rule language names them.
//
// DetectFileType asks libmagic for the description and the MIME type of a
// file's first bytes; IsOfType maps them onto the type names of the
// "filetype" parameter (PE, Zip, HTML, Text ...). A few script kinds that
// libmagic sees only as plain text (Basic, VisualBasicScript, SQL, Tab ...)
// are told by the file name's extension, and only when the content is text.
// libmagic is not thread-safe: one handle serves the process under a lock.
// Neither function throws for any input other than std::bad_alloc.
#ifndef KX_ADVCHECK_FILE_TYPE_H_
#define KX_ADVCHECK_FILE_TYPE_H_

#include <optional>
#include <string>
#include <string_view>

namespace kx::advcheck {

struct FileTypeInfo {
  std::string description;  // "PE32 executable (GUI) Intel 80386, for MS Windows"
  std::string mime;         // "application/vnd.microsoft.portable-executable"
};

// Empty texts when libmagic or its database is not available.
FileTypeInfo DetectFileType(std::string_view head);

// Whether a file of that type and name is of the rule language's type
// `type_name` (compared without regard to ASCII case); nullopt when the
// rule language has no such type.
std::optional<bool> IsOfType(const FileTypeInfo& info, std::string_view file_name,
                             std::string_view type_name);

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_FILE_TYPE_H_
