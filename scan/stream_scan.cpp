/*
 * Add hashes and counts each piece and gathers the opening bytes in head_. Decide runs once, from
 * Add when head_ is full or from Finish for a shorter stream, and fixes the rules, the archive
 * flag and whether file_ exists. ScanStream needs Finish first, which sets the digest.
 */
#include "scan/stream_scan.h"

#include <algorithm>

#include "archives/constants.h"
#include "scan/scan_parts.h"

namespace kx::scan {
namespace {

// The bytes whose arrival settles whether the stream is held: the archive
// sniff's reach.
constexpr uint64_t kDecideBytes = archives::kIso9660MagicOffset + archives::kIsoMagicBytes;

}  // namespace

StreamedBytes::StreamedBytes(ScanParts& parts, std::string name, std::optional<uint64_t> announced)
    : parts_(&parts), name_(std::move(name)), announced_(announced) {}

StreamedBytes::~StreamedBytes() = default;
StreamedBytes::StreamedBytes(StreamedBytes&&) noexcept = default;

void StreamedBytes::Decide(std::optional<uint64_t> total) {
  const rules::TVornakFileChecker& checker = *parts_->checker;
  decided_ = true;
  // Kept for ScanStream, so the holding choice and the answer rest on one rule set.
  rules_ = parts_->reloader->RulesForScan();
  // substr throws when it starts past the end, so a short head gives an empty view.
  const std::string_view at_iso =
      head_.size() > archives::kIso9660MagicOffset
          ? std::string_view(head_).substr(archives::kIso9660MagicOffset)
          : std::string_view();
  archive_ =
      parts_->archives_enabled &&
      parts_->walker
          .Select(std::string_view(head_).substr(0, archives::kSniffHeadBytes), at_iso, name_)
          .selected;
  // An unknown size forces holding; the order also keeps *total from being read when empty.
  if (archive_ || !total || checker.AsksTheLibrary(*rules_, *total)) {
    file_.emplace("stream");
    file_->Write(head_);
  }
  head_.clear();
  head_.shrink_to_fit();
}

void StreamedBytes::Add(std::string_view bytes) {
  if (parts_->checker->Cancelled()) throw rules::ScanCancelled();
  md5_.Update(bytes);
  size_ += bytes.size();
  if (!decided_) {
    // With 10 bytes still missing and 25 arriving, 10 go to head_ and 15 stay for file_.
    const size_t taking =
        static_cast<size_t>(std::min<uint64_t>(bytes.size(), kDecideBytes - head_.size()));
    head_.append(bytes.substr(0, taking));
    bytes.remove_prefix(taking);
    if (head_.size() == kDecideBytes) Decide(announced_);
  }
  // Without file_ the rest is dropped, already hashed and counted.
  if (file_) file_->Write(bytes);
}

void StreamedBytes::Finish() {
  if (parts_->checker->Cancelled()) throw rules::ScanCancelled();
  // The counted size replaces the announced one.
  if (!decided_) Decide(size_);
  // Fixed from here on: the check library may keep what it reads of them.
  if (file_) file_->Seal();
  digest_ = md5_.Finish();
}

rules::ScanSubject StreamedBytes::Subject() const {
  rules::ScanSubject subject;
  subject.name = name_;
  // Without held bytes the decision opens nothing (see the header).
  if (file_) subject.native_path = file_->Path();
  subject.size = size_;
  subject.md5 = digest_;
  subject.md5_is_current = true;
  return subject;
}

void ScanStream(ScanParts& parts, const StreamedBytes& stream, ScanResult& result) {
  const rules::ScanSubject subject = stream.Subject();
  AnswerSubject(
      parts, Command::kAsscan, subject, stream.name(),
      stream.archive() ? subject.native_path : std::string(), [] { return true; }, nullptr,
      stream.rules(), result);
}

}  // namespace kx::scan
