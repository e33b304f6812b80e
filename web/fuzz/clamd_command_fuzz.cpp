// Feeds arbitrary bytes to clamd's command framing and INSTREAM's chunk
// decoding, once whole and once in pieces whose size the first byte picks,
// and checks what both promise whatever the input: the same commands and
// the same end either way, no command longer than the limit, no name that
// holds its terminator or a blank, and a stream that never holds more than
// its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fuzz_check.h"
#include "web/clamd_protocol.h"

using kx::testing::Check;
namespace clamd = kx::web::clamd;

namespace {

constexpr size_t kMaxCommand = 64;
constexpr int64_t kMaxStream = 256;

struct Commands {
  std::vector<clamd::Command> commands;
  bool too_long = false;
  std::string rest;
};

Commands Frame(std::string_view bytes, size_t piece) {
  Commands result;
  clamd::CommandReader reader(kMaxCommand);
  for (size_t at = 0; at < bytes.size() && !result.too_long; at += piece) {
    reader.Feed(bytes.substr(at, piece));
    for (;;) {
      clamd::Command command;
      const clamd::CommandReader::Result r = reader.Next(command);
      if (r == clamd::CommandReader::Result::kNeedMore) break;
      if (r == clamd::CommandReader::Result::kTooLong) {
        result.too_long = true;
        break;
      }
      const char end = command.form == clamd::Form::kNul ? '\0' : '\n';
      Check(command.name.find(end) == std::string::npos);
      Check(command.name.find(' ') == std::string::npos);
      Check(command.argument.find(end) == std::string::npos);
      Check(command.name.size() + command.argument.size() <= kMaxCommand);
      result.commands.push_back(std::move(command));
    }
  }
  if (!result.too_long) result.rest = reader.TakeRest();
  return result;
}

struct Stream {
  clamd::ChunkReader::Status status = clamd::ChunkReader::Status::kMore;
  std::string data;
  size_t left = 0;  // bytes not taken at the end
};

Stream Decode(std::string_view bytes, size_t piece) {
  Stream result;
  clamd::ChunkReader reader(kMaxStream);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    std::string_view in = bytes.substr(at, piece);
    result.status = reader.Feed(in, result.data);
    Check(static_cast<int64_t>(result.data.size()) == reader.total());
    Check(reader.total() <= kMaxStream);
    if (result.status != clamd::ChunkReader::Status::kMore) {
      result.left = in.size() + (bytes.size() - std::min(bytes.size(), at + piece));
      break;
    }
    Check(in.empty());
  }
  return result;
}

bool Same(const clamd::Command& a, const clamd::Command& b) {
  return a.form == b.form && a.name == b.name && a.argument == b.argument;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Commands whole = Frame(bytes, bytes.size() + 1);
  const Commands pieces = Frame(bytes, piece);
  // In pieces, a command over the limit may be noticed before its end
  // arrives, and so before commands the whole input would still yield.
  Check(whole.too_long == pieces.too_long);
  if (!whole.too_long) {
    Check(whole.commands.size() == pieces.commands.size());
    for (size_t i = 0; i < whole.commands.size(); ++i) {
      Check(Same(whole.commands[i], pieces.commands[i]));
    }
    Check(whole.rest == pieces.rest);
  }

  const Stream one = Decode(bytes, bytes.size() + 1);
  const Stream many = Decode(bytes, piece);
  Check(one.status == many.status);
  Check(one.data == many.data);
  Check(one.left == many.left);
  return 0;
}
