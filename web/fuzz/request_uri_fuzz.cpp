// Takes arbitrary bytes as a request URI and reads it the way the scan
// service does: command and parameters, percent-decoding of the file, host
// and address, the echo escape of reply values and the LASSH calculation
// from the parameters.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lassh/brxLasshCalc.h"
#include "tests/support/fuzz_check.h"
#include "web/scan_protocol.h"

namespace {

using kx::testing::Check;

// Whether PercentDecode(PercentEncode(text)) must give `text` back.
bool EncodesExactly(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<uint8_t>(text[i]) < 10) return false;
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<uint8_t>(text[i + 1])) &&
        std::isxdigit(static_cast<uint8_t>(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::web;
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  const size_t question = uri.find('?');
  const std::string_view command = uri.substr(0, question);
  if (question == std::string_view::npos) return 0;

  const kx::platform::NameValueList params = ParseRequestParameters(uri.substr(question + 1));
  for (const char* name : {"filename", "host", "ip"}) {
    const std::string decoded = PercentDecode(params.Value(name));
    Check(decoded.size() <= params.Value(name).size());
    const std::string echoed = EscapeReplyValue(decoded);
    Check(echoed.find_first_of("\r\n") == std::string::npos);
  }
  Check(EscapeReplyValue(params.Value("lassh")).find_first_of("\r\n") == std::string::npos);
  if (command == "lasshcalc") {
    const std::string code = kx::lassh::CalculateLasshCode(params.Value("type"), params);
    Check(code.size() == 32 || code.empty());
  }

  // The client's escape is exact wherever the server's decoding allows it.
  const std::string_view raw = uri.substr(question + 1);
  if (EncodesExactly(raw)) Check(PercentDecode(PercentEncode(raw)) == raw);
  return 0;
}
