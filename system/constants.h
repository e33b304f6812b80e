// Fixed texts and numbers of the system helpers, each with its reason.
#ifndef KX_SYSTEM_CONSTANTS_H_
#define KX_SYSTEM_CONSTANTS_H_

#include <cstdint>
#include <string_view>

namespace kx::system {

// The event source registered at every start, below
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>. The names
// are what the product's event viewer filters and installers expect.
inline constexpr std::string_view kEventLogName = "Application";
inline constexpr std::string_view kEventSourceName = "BRX VudeRozazur";
// The source has no message file of its own; two categories; error, warning
// and information events (1 | 2 | 4).
inline constexpr std::string_view kEventMessageFile = "";
inline constexpr int32_t kEventCategoryCount = 2;
inline constexpr int32_t kEventTypesSupported = 7;

// The product's registry key is \Software\<company>\<product>\ ; other
// components of the product read the counters written there.
inline constexpr std::string_view kCompanyName = "Brannoch Limited";
inline constexpr std::string_view kProductName = "Vornak - Quellmark 2";

// Messages the registry helpers raise; callers and logs of the product
// match these texts.
inline constexpr std::string_view kBadViewMessage =
    "Windows Registry only supported with 32 or 64 bits!";
inline constexpr std::string_view kInvalidDataTypeFormat = "Invalid data type for '%s'";

// Masks of a reading key opening, tried in this order: full read rights,
// then without KEY_NOTIFY (query, enumerate, read control), then query only,
// so that a key readable only with fewer rights still opens.
inline constexpr uint32_t kReducedReadMask = 0x20009;

}  // namespace kx::system

#endif  // KX_SYSTEM_CONSTANTS_H_
