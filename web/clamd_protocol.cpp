/*
 * Turns a client's bytes into clamd commands and INSTREAM data, and the service's answers into
 * reply text. CommandReader buffers what it is fed and gives out one command per call to Next;
 * TakeRest then yields the bytes behind an INSTREAM command, ready for ChunkReader, which strips
 * the length prefixes and enforces the size limit. VerdictOf chooses the wording of a scan's
 * answer, and Reply adds the session number and the terminator.
 */
#include "web/clamd_protocol.h"

#include <algorithm>

#include "web/clamd_constants.h"

namespace kx::web::clamd {

CommandReader::CommandReader(size_t max_command_bytes) : max_(max_command_bytes) {}

// On kNeedMore and kTooLong both `out` and the buffer stay as they were, so a partial command is
// simply looked at again after the next Feed.
CommandReader::Result CommandReader::Next(Command& out) {
  if (buffer_.empty()) return Result::kNeedMore;
  Form form = Form::kLegacy;
  char end = '\n';
  size_t start = 0;
  if (buffer_[0] == 'z') {
    form = Form::kNul;
    end = '\0';
    start = 1;
  } else if (buffer_[0] == 'n') {
    form = Form::kNewline;
    start = 1;
  }
  const size_t at = buffer_.find(end, start);
  if (at == std::string::npos) {
    return buffer_.size() > max_ ? Result::kTooLong : Result::kNeedMore;
  }
  // Catches an overlong command that arrived together with its terminator. The position counts the
  // prefix letter: under a limit of 8, "zPING" ends at 5 and passes.
  if (at > max_) return Result::kTooLong;
  std::string_view text(buffer_.data() + start, at - start);
  // A legacy client may end its line with CR LF.
  if (form == Form::kLegacy && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  const size_t blank = text.find(' ');
  out.form = form;
  out.name = std::string(text.substr(0, blank));
  out.argument =
      blank == std::string_view::npos ? std::string() : std::string(text.substr(blank + 1));
  buffer_.erase(0, at + 1);
  return Result::kCommand;
}

std::string CommandReader::TakeRest() {
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

ChunkReader::Status ChunkReader::Feed(std::string_view& in, std::string& out) {
  while (!in.empty()) {
    // With left_ at 0 the next bytes belong to a length, which may itself arrive split over
    // several calls.
    if (left_ == 0) {
      const size_t taking = std::min(in.size(), 4 - length_bytes_.size());
      length_bytes_.append(in.substr(0, taking));
      in.remove_prefix(taking);
      if (length_bytes_.size() < 4) return Status::kMore;
      uint32_t length = 0;
      // The cast keeps bytes above 0x7f from sign-extending; 00 00 01 02 gives 258.
      for (const char c : length_bytes_) length = (length << 8) | static_cast<unsigned char>(c);
      length_bytes_.clear();
      if (length == 0) return Status::kEnd;
      // Judged on the announced length, before any of the chunk's data is taken; the sum is
      // 64-bit, so a length near 4 GiB does not wrap.
      if (total_ + static_cast<int64_t>(length) > max_) return Status::kTooLarge;
      left_ = length;
      continue;
    }
    const size_t taking = static_cast<size_t>(std::min<uint64_t>(in.size(), left_));
    out.append(in.substr(0, taking));
    in.remove_prefix(taking);
    left_ -= taking;
    total_ += static_cast<int64_t>(taking);
  }
  return Status::kMore;
}

std::string Reply(Form form, uint64_t session_number, std::string_view text) {
  std::string line;
  if (session_number > 0) line = std::to_string(session_number) + ": ";
  line.append(text);
  line.push_back(form == Form::kNul ? '\0' : '\n');
  return line;
}

namespace {

// The value of the first "key=" line, or nothing.
std::string_view ValueOf(std::string_view lines, std::string_view key, bool* present = nullptr) {
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The size test comes first so that the index is valid; requiring '=' right there keeps a key
    // from matching a longer one.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      if (present != nullptr) *present = true;
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  if (present != nullptr) *present = false;
  return {};
}

}  // namespace

Verdict VerdictOf(std::string_view lines) {
  const std::string_view result = ValueOf(lines, "result");
  Verdict verdict;
  if (result == "1") {
    verdict.kind = Verdict::Kind::kFound;
    std::string_view product = ValueOf(lines, "product");
    if (product.empty()) product = kUnnamedDetection;
    verdict.text = std::string(product) + " FOUND";
    return verdict;
  }
  if (result == "0") {
    bool skipped = false;
    const std::string_view what = ValueOf(lines, "skipped", &skipped);
    // Presence decides, not the value: even an empty "skipped=" must not come out as OK.
    if (!skipped) {
      verdict.text = "OK";
      return verdict;
    }
    verdict.kind = Verdict::Kind::kError;
    verdict.text = std::string(kNotScannedPrefix) + std::string(what) + " ERROR";
    return verdict;
  }
  // Any other result lands here, a missing one included, so an answer that cannot be understood is
  // an error.
  verdict.kind = Verdict::Kind::kError;
  bool has_status = false;
  ValueOf(lines, "status", &has_status);
  if (!has_status) {
    verdict.text = std::string(kMissingFileError) + " ERROR";
    return verdict;
  }
  std::string_view reason = ValueOf(lines, "reason");
  if (reason.empty()) reason = ValueOf(lines, "status");
  verdict.text = std::string(reason) + " ERROR";
  return verdict;
}

std::string ChunkPrefix(uint32_t length) {
  std::string prefix(4, '\0');
  // Filled from the last byte back, low bits first: 258 becomes 00 00 01 02.
  for (int i = 3; i >= 0; --i) {
    prefix[static_cast<size_t>(i)] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  return prefix;
}

}  // namespace kx::web::clamd
