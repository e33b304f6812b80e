// Streamed scans: bytes a client sends, scanned as asscan scans a file
// holding them, under the name the client gave.
//
//   StreamedBytes stream = scanner.StartStream(name, announced_length);
//   while (piece...) stream.Add(piece);   // as the bytes arrive
//   stream.Finish();                      // all of them are in
//   ScanResult r = scanner.Scan(ScanRequest::OfStream(name, stream));
//
// The bytes are hashed as they arrive. They are held, in memory and never
// in the file system, only when the decision will read them: when the
// check library is to be asked about a list for a subject of this size,
// or when the first bytes make it an archive. That is known once the
// first kDecideBytes have come (the archive sniff's reach) or the stream
// ended; until then they are held here, and after it they go to an
// anonymous file that the check library and the archive walker open by its
// path. The members of an archive are named, and their paths given to the
// check library, as those of a file of the stream's name would be ("x.gz"
// holds "x").
//
// One thread at a time. Add and Finish throw rules::ScanCancelled once the
// scanner was cancelled, and FileError when the system refuses the
// anonymous file or its memory.
#ifndef KX_SCAN_STREAM_SCAN_H_
#define KX_SCAN_STREAM_SCAN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "digests/digests.h"
#include "platform/anonymous_file.h"
#include "rules/vnqkFileScan.h"

namespace kx::scan {

struct ScanParts;

class StreamedBytes {
 public:
  StreamedBytes(ScanParts& parts, std::string name, std::optional<uint64_t> announced);
  ~StreamedBytes();
  StreamedBytes(StreamedBytes&&) noexcept;
  StreamedBytes& operator=(StreamedBytes&&) = delete;
  StreamedBytes(const StreamedBytes&) = delete;
  StreamedBytes& operator=(const StreamedBytes&) = delete;

  // The next bytes of the stream.
  void Add(std::string_view bytes);
  // The stream ended with every byte in: the bytes are fixed from here on
  // (the check library may keep what it reads of them).
  void Finish();

  // --- For the scanner, once finished.

  // The subject the bytes make (its path empty when no bytes are held).
  rules::ScanSubject Subject() const;
  // Whether the first bytes make the subject an archive.
  bool archive() const { return archive_; }
  // The rules taken for the decision when the first bytes came.
  const std::shared_ptr<const rules::TVornakFileChecker::RuleSet>& rules() const { return rules_; }
  const std::string& name() const { return name_; }

 private:
  // Whether the bytes must be held; `total` the whole size when known.
  void Decide(std::optional<uint64_t> total);

  ScanParts* parts_;
  std::string name_;
  std::optional<uint64_t> announced_;
  std::string head_;  // the first bytes, until the decision
  std::optional<platform::AnonymousFile> file_;
  std::shared_ptr<const rules::TVornakFileChecker::RuleSet> rules_;
  bool archive_ = false;
  bool decided_ = false;
  uint64_t size_ = 0;
  digests::Md5 md5_;
  digests::Md5Digest digest_{};
};

struct ScanResult;

// For the scanner: the decision about finished streamed bytes, into
// `result` (whose name is set).
void ScanStream(ScanParts& parts, const StreamedBytes& stream, ScanResult& result);

}  // namespace kx::scan

#endif  // KX_SCAN_STREAM_SCAN_H_
