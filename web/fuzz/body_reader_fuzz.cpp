// Feeds arbitrary bytes to the streamed body reader through a socket pair,
// under a limit, announced length and split between the bytes that came
// with the header and those read later, all chosen by the input, and checks
// that the pieces are exactly the body's bytes, never beyond its length or
// limit, and that the way it ends matches what was sent.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "tests/support/fuzz_check.h"
#include "web/brxWebThreads.h"

using kx::testing::Check;
using Status = kx::web::RequestBodyReader::Status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Byte 0: the limit; byte 1: the announced length (bit 7 of byte 3: none);
  // byte 2: how many bytes came with the header; byte 3 bit 0: the client
  // ends its sending side, bit 1: the announced length is malformed, bit 2:
  // the header names a Transfer-Encoding.
  const int64_t limit = data[0];
  const bool length_given = (data[3] & 0x80) == 0;
  const bool malformed = length_given && (data[3] & 2) != 0;
  const int64_t length = malformed ? -1 : data[1];
  const bool half_close = (data[3] & 1) != 0;
  const bool encoded = (data[3] & 4) != 0;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t with_header = std::min<size_t>(data[2], sent.size());

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  kx::platform::Socket server(fds[0]);
  kx::platform::Socket client(fds[1]);
  // Fuzz inputs are a few kilobytes: the socket's buffer takes them whole.
  if (!client.Send(sent.substr(with_header))) return 0;
  if (half_close) client.ShutdownSend();

  kx::web::RequestBodyReader reader(server, limit, length, length_given, true, 0,
                                    std::string(sent.substr(0, with_header)), encoded);
  std::string body;
  kx::web::RequestBodyReader::Piece piece;
  while ((piece = reader.Next()).status == Status::kData) {
    Check(!piece.bytes.empty());
    body += piece.bytes;
    Check(static_cast<int64_t>(body.size()) <= limit);
  }
  Check(reader.Next().status == piece.status);  // the end is final
  Check(reader.received() == static_cast<int64_t>(body.size()));
  Check(sent.starts_with(body));

  const int64_t available = static_cast<int64_t>(sent.size());
  if (encoded) {
    Check(piece.status == Status::kEncoded && body.empty());
  } else if (malformed) {
    Check(piece.status == Status::kMalformed && body.empty());
  } else if (length_given) {
    if (length > limit) {
      Check(piece.status == Status::kTooLarge && body.empty());
    } else if (available >= length) {
      Check(piece.status == Status::kEnd && static_cast<int64_t>(body.size()) == length);
    } else {
      Check(piece.status == (half_close ? Status::kCut : Status::kTimedOut));
    }
  } else if (available > limit) {
    Check(piece.status == Status::kTooLarge);
  } else {
    Check(piece.status == (half_close ? Status::kEnd : Status::kTimedOut));
    if (half_close) Check(body == sent);
  }
  return 0;
}
