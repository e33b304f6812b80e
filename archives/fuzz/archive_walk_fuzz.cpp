// Walks arbitrary bytes as an archive under small limits and checks what
// the walker promises whatever the input: every member handed over holds
// exactly its size and MD5, no chain is deeper than the depth limit, no
// more is inflated than the scan size allows, and the walk that inflates a
// bare gzip stream in one call, from a descriptor or from memory, sees
// exactly what libarchive's stream decoder sees.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_walker.h"
#include "digests/digests.h"
#include "platform/anonymous_file.h"
#include "tests/support/fuzz_check.h"

using kx::testing::Check;

namespace {

kx::archives::ArchiveLimits FuzzLimits() {
  kx::archives::ArchiveLimits limits;
  limits.max_depth = 4;
  limits.max_files = 64;
  limits.max_file_size = 1 << 20;
  limits.max_scan_size = 4 << 20;
  return limits;
}

// The member's bytes as its descriptor gives them.
std::string ReadBack(int fd, uint64_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::archives;
  static const ArchiveLimits limits = FuzzLimits();
  // The extension sends every input to libarchive, not only what the
  // sniff selects, and names a bare stream's member.
  static const ArchiveWalker walker(limits, {"GZ"});
  static const ArchiveWalker reference = [] {
    ArchiveWalker stream_decoder_only(limits, {"GZ"});
    stream_decoder_only.UseStreamDecoderOnly();
    return stream_decoder_only;
  }();
  static kx::platform::AnonymousFile* const file = new kx::platform::AnonymousFile("fuzz input");
  file->Clear();
  file->Write(std::string_view(reinterpret_cast<const char*>(data), size));

  // Each member as its chain and MD5, each event as its chain and reason.
  std::vector<std::string> seen;
  const auto joined = [](const std::vector<std::string>& chain) {
    std::string out;
    for (const std::string& name : chain) out += name + '\0';
    return out;
  };
  const Visitor visit = [&](const Member& member) {
    Check(!member.chain.empty() && member.chain.size() <= static_cast<size_t>(limits.max_depth));
    Check(member.size == member.File().size() && member.size <= limits.max_file_size);
    const std::string bytes = ReadBack(member.File().Descriptor(), member.size);
    Check(bytes.size() == member.size);
    Check(kx::digests::DigestStringMD5(bytes) == member.Md5());
    seen.push_back("member " + joined(member.chain) + kx::digests::DigestBytes(member.Md5()));
    return VisitAnswer::kContinue;
  };
  const NotScannedReport report = [&](const NotScanned& event) {
    Check(event.chain.size() <= static_cast<size_t>(limits.max_depth));
    Check(!event.reason.empty());
    seen.push_back("event " + joined(event.chain) + event.reason);
  };
  const WalkResult result = reference.Walk(file->Descriptor(), "input.gz", visit, report);
  Check(result.bytes <= limits.max_scan_size);
  Check(result.visited <= limits.max_files);
  const std::vector<std::string> expected = std::move(seen);

  const auto same = [&](const WalkResult& other) {
    Check(seen == expected);
    Check(other.archive == result.archive && other.visited == result.visited &&
          other.bytes == result.bytes);
    seen.clear();
  };
  seen.clear();
  same(walker.Walk(file->Descriptor(), "input.gz", visit, report));
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  same(walker.Walk(bytes, "input.gz", walker.SelectBytes(bytes, "input.gz"), visit, report));
  return 0;
}
