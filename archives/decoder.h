// The contract of a container decoder: a format that is not read through
// libarchive (mail, compound documents, PDF) turned into members for the
// walk. A decoder is chosen by the content's first bytes (its sniff); it
// gets the whole container in memory and hands each member it finds to a
// MemberSink, which visits it as the walk visits a libarchive member: the
// same limits, chain, not-scanned events and visitor answers.
//
//   void DecodeMail(std::string_view content, MemberSink& sink) {
//     for (...each part...) {
//       if (!sink.Add(name, bytes)) return;  // the walk ended
//     }
//   }
//
// Adding a format: one file with its sniff and decode function, one line in
// the table of decoders.cpp.
//
// A decoder is a parser of hostile bytes: it never throws for bad input
// (it reports it with sink.Damaged and goes on or stops), it bounds what it
// inflates by sink.Budget() before it holds it, and it lets the sink's
// exceptions (the visitor's: a cancelled scan) pass through, with its own
// resources released. Exceptions must not cross a C library's frames:
// decoders over C libraries collect first, then hand members on.
#ifndef KX_ARCHIVES_DECODER_H_
#define KX_ARCHIVES_DECODER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "archives/archive_walker.h"

namespace kx::archives {

// Where a decoder hands its members. Made by the walk, one per container.
class MemberSink {
 public:
  virtual ~MemberSink() = default;

  // A member: `name` its path in the container, `bytes` all of them. The
  // sink counts it against the limits (an over-size one is reported and
  // passed by), visits it and opens it in turn when it is a container.
  // `note` not empty: said with the member (as a failed CRC is), e.g. a
  // stream scanned raw. False when the walk has ended (a limit, the
  // visitor's stop): the decoder returns.
  virtual bool Add(std::string_view name, std::string_view bytes, std::string_view note = {}) = 0;

  // The most bytes a member may still inflate to before a limit cuts it
  // off: the member size, what the scan size leaves, and the ratio against
  // the container's size. A decoder stops inflating past it and calls
  // TooLarge.
  virtual uint64_t Budget() const = 0;

  // A member named `name` was not inflated: it would pass Budget().
  // Reports the limit concerned; false when the walk has ended.
  virtual bool TooLarge(std::string_view name, uint64_t at_least) = 0;

  // The container, or the member `name` of it (empty: the container
  // itself), cannot be read: `why` says how (a "damaged archive: " line).
  virtual void Damaged(std::string_view name, std::string_view why) = 0;

  // A member passed by for a reason of the format (`why`, e.g.
  // "unsupported compression method 9"): a skipped line, no detection.
  virtual void NotRead(std::string_view name, std::string_view why) = 0;
};

struct Decoder {
  // A short name ("mail", "ole2"), for messages and tests.
  std::string_view name;
  // Whether the first bytes (up to kSniffHeadBytes) are of this format.
  // Called on every file the walker is asked about: a few comparisons.
  bool (*sniff)(std::string_view head);
  // Hands the members of `content` to `sink`. Null: the format is read by
  // the walk's own streaming libarchive reader.
  void (*decode)(std::string_view content, MemberSink& sink);
};

// The decoder whose sniff takes `head`, or null. Decoders are tried in the
// table's order; the libarchive entry (its sniff archives/sniff.h) first.
const Decoder* FindDecoder(std::string_view head);

// Every decoder, in the table's order (for tests and the README's list).
std::span<const Decoder* const> AllDecoders();

}  // namespace kx::archives

#endif  // KX_ARCHIVES_DECODER_H_
