// Feeds arbitrary bytes to the request parser, whole and cut into pieces at
// places the input chooses, and checks that the outcome never depends on how
// the bytes arrive and that the caps hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/fuzz_check.h"
#include "web/constants.h"
#include "web/http_request_parser.h"

using kx::testing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kx::web::HttpRequestParser;
  if (size == 0) return 0;
  // The first byte picks the piece size of the second feeding.
  const size_t piece = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  HttpRequestParser whole;
  const size_t taken = whole.Feed(text);
  Check(taken <= text.size());
  if (!whole.complete() && !whole.rejected()) Check(taken == text.size());

  HttpRequestParser split;
  size_t split_taken = 0;
  for (size_t at = 0; at < text.size() && !split.complete() && !split.rejected(); at += piece) {
    split_taken += split.Feed(text.substr(at, piece));
  }
  Check(split.state() == whole.state());
  Check(split_taken == taken);
  Check(split.lines_received() == whole.lines_received());

  if (whole.complete()) {
    const auto& a = whole.request();
    const auto& b = split.request();
    Check(a.method == b.method && a.uri == b.uri && a.protocol == b.protocol);
    Check(a.headers == b.headers && a.content_length == b.content_length && a.body == b.body);
    Check(a.headers.size() <= kx::web::kMaxHeaderLines);
    size_t header_bytes = 0;
    for (const auto& line : a.headers) header_bytes += line.size();
    Check(header_bytes <= kx::web::kMaxHeaderBytes);
    Check(a.content_length <= kx::web::kMaxContentLength);
    if (a.content_length >= 0) Check(a.body.size() == static_cast<size_t>(a.content_length));
  }
  // Stopped at the header's end and then read on, the parser ends as one
  // that never stopped, having taken the same bytes.
  HttpRequestParser stopped;
  stopped.StopAtBody();
  size_t stopped_taken = stopped.Feed(text);
  if (stopped.header_done()) {
    stopped.ReadBody();
    stopped_taken += stopped.Feed(text.substr(stopped_taken));
  }
  Check(stopped.state() == whole.state());
  Check(stopped_taken == taken);
  if (whole.complete()) Check(stopped.request().body == whole.request().body);

  // The content-length reader meets raw bytes too.
  (void)kx::web::ParseContentLength(text);
  return 0;
}
