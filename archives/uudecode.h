// uuencode, the encoding of mail before MIME: "begin <mode> <name>", lines
// of 4-character groups led by a length character, "end". Small and public,
// so read here by hand. Pure functions but for the sink; any thread.
#ifndef KX_ARCHIVES_UUDECODE_H_
#define KX_ARCHIVES_UUDECODE_H_

#include <string_view>

#include "archives/decoder.h"

namespace kx::archives {

// Whether `text` starts with a "begin" line (mode in octal, a name).
bool IsUuencodeStart(std::string_view text);
// Whether a "begin" line starts any line of `text`.
bool HasUuencodeBlock(std::string_view text);
// Hands every uuencoded block of `text` to `sink` as a member named
// `prefix` + its name; false when the walk ended.
bool DecodeUuencodeBlocks(std::string_view text, std::string_view prefix, MemberSink& sink);

}  // namespace kx::archives

#endif  // KX_ARCHIVES_UUDECODE_H_
