// Fixed texts and bounds of the path variables, each with its reason.
#ifndef KX_PATHS_CONSTANTS_H_
#define KX_PATHS_CONSTANTS_H_

#include <cstddef>
#include <string_view>

namespace kx::paths {

// The Control Panel's class key; its default value is the folder's localized
// name. Without one, the German name that rule files were written against.
inline constexpr std::string_view kControlPanelClassKey =
    "Software\\CLASSES\\CLSID\\{21EC2020-3AEA-1069-A2DD-08002B30309D}\\";
inline constexpr std::string_view kDefaultControlPanelName = "Systemsteuerung";
// What GetControlPanelFolder answers when the lookup itself fails.
inline constexpr std::string_view kControlPanelFolderOnError = "C:\\Windows\\Systemsteuerung";

// Appended to the application-data folders for the quick-launch variables.
inline constexpr std::string_view kQuickLaunchTail = "\\Microsoft\\Internet Explorer\\Quick Launch";

// A text marks itself as a regular expression with this prefix (at its
// start, or after "=" in a name=value text); substituted folders are then
// escaped.
inline constexpr std::string_view kRegExprPrefix = "<regexpr>";

// Bounds of one ExpandPathVariants call. A folder value that names a
// variable (a registry value "<$PATH>\x" is enough) would otherwise expand
// forever. Real texts stay far below: a cycle expands one variable of one
// entry, and even "<$FIXEDDRIVES>" three times over (21 drives) takes 463
// cycles and 9261 entries. When either bound is reached the expansion stops
// and the remaining entries keep their variables, as an unknown variable
// does.
inline constexpr size_t kMaxVariantEntries = 1 << 16;
inline constexpr size_t kMaxVariantCycles = 1024;

}  // namespace kx::paths

#endif  // KX_PATHS_CONSTANTS_H_
