// Byte-text helpers shared by the matching units; not a public header.
#ifndef KX_MATCHING_TEXT_OPS_H_
#define KX_MATCHING_TEXT_OPS_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "digests/ascii.h"
#include "matching/constants.h"

namespace kx::matching::internal {

using FoldTable = std::array<unsigned char, 256>;

// digests::AsciiUpper as a table, so the hot loops fold with one load.
const FoldTable& UpperTable();

// A text upper-cased (ASCII only) into a buffer on the stack, or on the heap
// when longer than kFoldBufferSize. Not copyable: view() points into it.
class FoldedText {
 public:
  explicit FoldedText(std::string_view text);
  FoldedText(const FoldedText&) = delete;
  FoldedText& operator=(const FoldedText&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::array<char, kFoldBufferSize> buffer_;  // only the first view_.size() bytes are set
  std::string heap_;
  std::string_view view_;
};

// The text up to its first NUL byte (all of it when there is none).
std::string_view UpToNul(std::string_view text);

// Classic glob over bytes, compared exactly: "*" any run (also empty), "?"
// one character, the whole text must match.
bool Glob(std::string_view text, std::string_view pattern);

}  // namespace kx::matching::internal

#endif  // KX_MATCHING_TEXT_OPS_H_
