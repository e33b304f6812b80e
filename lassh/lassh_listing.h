// The text form of a LASSH database, as `kxtool lassh build` reads it.
//
// One record per line: the code (32 hexadecimal digits, either case), one or
// more blanks, and the status, a single character (byte) that is no blank.
// Blanks around the line, a CR before its LF, empty lines and lines starting
// with "#" are ignored. A code listed twice with one status is kept once;
// with two different statuses it is an error.
#ifndef KX_LASSH_LASSH_LISTING_H_
#define KX_LASSH_LASSH_LISTING_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lassh/brxLassh.h"

namespace kx::lassh {

// Reads a listing line by line. Not copyable; movable. One thread at a time.
class LasshListingReader {
 public:
  // `source` names the input in error messages ("codes.txt", "<stdin>").
  explicit LasshListingReader(std::string source) : source_(std::move(source)) {}
  LasshListingReader(const LasshListingReader&) = delete;
  LasshListingReader& operator=(const LasshListingReader&) = delete;
  LasshListingReader(LasshListingReader&&) = default;
  LasshListingReader& operator=(LasshListingReader&&) = default;

  // Takes the next line, without its LF. Throws kx::Error
  // "SOURCE:LINE: what is wrong; what to do" for a malformed line.
  void AddLine(std::string_view line);

  // The records read, sorted by code, duplicates dropped. Throws kx::Error
  // naming both lines when one code was given two statuses.
  std::vector<LasshRecord> TakeRecords();

 private:
  std::string source_;
  size_t line_number_ = 0;
  // Each record with the line it came from, for duplicate messages.
  std::vector<std::pair<LasshRecord, size_t>> records_;
};

// The records of a whole listing text (lines end at LF).
std::vector<LasshRecord> ParseLasshListing(std::string_view text, std::string source);

}  // namespace kx::lassh

#endif  // KX_LASSH_LASSH_LISTING_H_
