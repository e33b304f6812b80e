// The "Package" object of OLE: how Office embeds an arbitrary file (an OLE2
// Ole10Native stream holds one behind a 32-bit size; an RTF object of class
// "Package" holds one bare). Pure function; any thread.
#ifndef KX_ARCHIVES_OLE_PACKAGE_H_
#define KX_ARCHIVES_OLE_PACKAGE_H_

#include <string>
#include <string_view>

namespace kx::archives {

// The file a package wraps: a 16-bit kind, the label and the original path
// (NUL-ended), 32 reserved bits, the temporary path with its 32-bit length,
// then the file's 32-bit size and its bytes. False when `package` is not of
// that form.
bool UnwrapPackage(std::string_view package, std::string* label, std::string_view* file);

}  // namespace kx::archives

#endif  // KX_ARCHIVES_OLE_PACKAGE_H_
