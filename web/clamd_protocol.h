// clamd's protocol (clamd(8)), the pure part: command framing, INSTREAM's
// chunks, the reply lines, and the translation of the service's own reply
// lines ("result=", "status=", "product=", ...) into clamd's forms. No
// sockets here; web/clamd_listener.h serves it.
//
// Commands come in three forms: "zCMD arg\0" (the NUL form), "nCMD arg\n"
// (the newline form) and the plain legacy "CMD arg\n". A reply ends as its
// command did: NUL for the NUL form, newline otherwise. Inside an IDSESSION
// each reply starts with the command's number, "N: ", counted from 1.
//
// INSTREAM's data follows the command on the same connection as chunks: a
// 4-byte length in network byte order, then that many bytes; a chunk of
// length 0 ends the stream.
#ifndef KX_WEB_CLAMD_PROTOCOL_H_
#define KX_WEB_CLAMD_PROTOCOL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::web::clamd {

enum class Form { kNul, kNewline, kLegacy };

struct Command {
  Form form = Form::kLegacy;
  std::string name;      // "SCAN", as sent (compared case-sensitively, as clamd does)
  std::string argument;  // the text after the first blank; empty when none
};

// Splits the bytes a client sends into commands.
class CommandReader {
 public:
  enum class Result {
    kCommand,   // `out` holds the next command
    kNeedMore,  // no whole command yet
    kTooLong,   // a command longer than the limit: the connection ends
  };
  explicit CommandReader(size_t max_command_bytes);
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  Result Next(Command& out);
  // Bytes received after the last command taken (INSTREAM's chunks arrive
  // right behind their command); the reader holds none afterwards.
  std::string TakeRest();
  bool empty() const { return buffer_.empty(); }

 private:
  std::string buffer_;
  const size_t max_;
};

// INSTREAM's chunks, decoded as they arrive.
class ChunkReader {
 public:
  enum class Status {
    kMore,      // every byte fed was taken; the stream goes on
    kEnd,       // the chunk of length 0 came; bytes after it stay in `in`
    kTooLarge,  // the stream (announced or sent) is over the limit
  };
  explicit ChunkReader(int64_t max_bytes) : max_(max_bytes) {}
  // Takes bytes from the front of `in`, appending chunk data to `out`.
  Status Feed(std::string_view& in, std::string& out);
  int64_t total() const { return total_; }

 private:
  const int64_t max_;
  int64_t total_ = 0;
  std::string length_bytes_;  // of the next chunk's length, fewer than 4
  uint64_t left_ = 0;         // of the current chunk
};

// One reply as it goes on the wire: "N: " in a session (`session_number`
// above 0), the text, and the terminator of `form`.
std::string Reply(Form form, uint64_t session_number, std::string_view text);

// What a scan of the service answered, in clamd's words.
struct Verdict {
  enum class Kind { kOk, kFound, kError };
  Kind kind = Kind::kOk;
  std::string text;  // "OK", "NAME FOUND" or "MESSAGE ERROR"
};

// The verdict of the service's reply lines (CR LF ended "key=value"): a
// detection names the rule's product; a clean answer with parts not
// scanned ("skipped=") is an error that names them, never OK; an answer
// as for a name that names nothing is clamd's missing-file error.
Verdict VerdictOf(std::string_view lines);

// A chunk's 4-byte length prefix, for clients and tests.
std::string ChunkPrefix(uint32_t length);

}  // namespace kx::web::clamd

#endif  // KX_WEB_CLAMD_PROTOCOL_H_
